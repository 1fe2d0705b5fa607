// Keys for the fuzzers: real project paths (the checked-in list and any captured traces),
// and keys derived from them that collide on purpose. A plain sum hash puts every key of
// one length and one byte sum into one chain, so the derived keys keep both and change only
// which bytes stand where; that is what makes the chain walks and byte comparisons work.
#pragma once
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"

// A key as a zero-terminated path standing inside a larger buffer, the way a caller's path
// may: at any alignment, with non-zero bytes right before it and, unless it ends its buffer,
// right after its terminating zero. A key pass that reads whole words must mask both off
// exactly. Now and then the path stands instead right after an inaccessible page (its first
// byte the page's first) or ends right before one (its zero the last byte of a page): a pass
// that reads a byte before the start or past the zero's aligned block then faults. Those
// pages are one arena, so only one such path exists at a time.
class PlacedPath {
public:
  PlacedPath(const std::string& key, FuzzInput& in);
  ~PlacedPath();
  PlacedPath(const PlacedPath&) = delete;
  PlacedPath& operator=(const PlacedPath&) = delete;
  const char* c_str() const { return text_; }

private:
  std::vector<char> buffer_;
  char* text_;
  bool in_arena_ = false;
};

class KeyPool {
public:
  // The paths, read once from the files named at build time.
  static const KeyPool& Get();

  // A key chosen by the input. recent holds the keys used so far in this run, so that the
  // input can come back to them. Keys hold no zero byte unless allow_zero is set.
  std::string Pick(FuzzInput& in, std::vector<std::string>& recent, bool allow_zero) const;

  size_t size() const { return paths_.size(); }

private:
  KeyPool();
  const std::string& Path(FuzzInput& in) const { return paths_[in.Below(paths_.size())]; }

  std::vector<std::string> paths_;
};
