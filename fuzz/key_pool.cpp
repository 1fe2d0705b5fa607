#include "fuzz/key_pool.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Each line of each file is one path; a trailing carriage return is not part of it.
void ReadPaths(const std::string& file, std::vector<std::string>& paths) {
  std::ifstream in(file, std::ios::binary);
  if (!in) std::fprintf(stderr, "key pool: cannot read %s\n", file.c_str());
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.find('\0') == std::string::npos) paths.push_back(line);
  }
}

std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> items;
  std::stringstream stream(list);
  std::string item;
  while (std::getline(stream, item, ';')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Same length, same bytes, another order: always the same chain.
std::string Reordered(std::string key, FuzzInput& in) {
  if (key.size() < 2) return key;
  switch (in.Byte() % 3) {
    case 0: std::swap(key[in.Below(key.size())], key[in.Below(key.size())]); break;
    case 1: std::reverse(key.begin(), key.end()); break;
    default: std::rotate(key.begin(), key.begin() + in.Below(key.size()), key.end()); break;
  }
  return key;
}

// Same length and byte sum, other bytes: one byte up and another down by the same amount,
// staying within 1..255 so that no zero byte appears.
std::string SumKept(std::string key, FuzzInput& in) {
  if (key.size() < 2) return key;
  const size_t up = in.Below(key.size());
  const size_t down = in.Below(key.size());
  if (up == down) return key;
  const unsigned a = static_cast<unsigned char>(key[up]);
  const unsigned b = static_cast<unsigned char>(key[down]);
  const unsigned room = std::min(255u - a, b - 1u);
  if (room == 0) return key;
  const unsigned delta = 1 + in.Below(room);
  key[up] = static_cast<char>(a + delta);
  key[down] = static_cast<char>(b - delta);
  return key;
}

std::string CaseFlipped(std::string key, FuzzInput& in) {
  if (key.empty()) return key;
  char& c = key[in.Below(key.size())];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return key;
}

// Short keys over a tiny alphabet: many equal lengths and sums, many equal keys.
std::string Tiny(FuzzInput& in) {
  static const char kAlphabet[] = {'a', 'b', 'c', '\x80', '\xff'};
  std::string key(in.Below(5), 'a');
  for (char& c : key) c = kAlphabet[in.Below(sizeof kAlphabet)];
  return key;
}

std::string WithoutZeros(std::string key) {
  std::replace(key.begin(), key.end(), '\0', '\x01');
  return key;
}

}  // namespace

namespace {

// Readable pages between two inaccessible ones, made once: room for the longest key the pool
// makes and its zero.
class GuardedArena {
public:
  static GuardedArena& Get() {
    static GuardedArena arena;
    return arena;
  }
  char* begin() const { return begin_; }
  char* end() const { return begin_ + size_; }
  size_t size() const { return size_; }
  bool busy = false;

private:
  GuardedArena() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const size_t page = info.dwPageSize;
#else
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
    size_ = ((8192 + page - 1) / page) * page;
#ifdef _WIN32
    char* base = static_cast<char*>(VirtualAlloc(nullptr, size_ + 2 * page, MEM_RESERVE, PAGE_NOACCESS));
    if (base == nullptr || VirtualAlloc(base + page, size_, MEM_COMMIT, PAGE_READWRITE) == nullptr) std::abort();
#else
    char* base = static_cast<char*>(mmap(nullptr, size_ + 2 * page, PROT_NONE,
                                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base == MAP_FAILED || mprotect(base + page, size_, PROT_READ | PROT_WRITE) != 0) std::abort();
#endif
    begin_ = base + page;
  }
  char* begin_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

PlacedPath::PlacedPath(const std::string& key, FuzzInput& in) {
  const uint8_t placement = in.Byte();
  const uint8_t fill = in.Byte();
  const char filler = static_cast<char>(fill == 0 ? 0xFF : fill);
  GuardedArena& arena = GuardedArena::Get();
  if (placement % 8 < 2 && key.size() + 1 <= arena.size() && !arena.busy) {
    arena.busy = in_arena_ = true;
    std::memset(arena.begin(), filler, arena.size());
    text_ = placement % 8 == 0 ? arena.begin() : arena.end() - key.size() - 1;
    std::memcpy(text_, key.data(), key.size());
    text_[key.size()] = '\0';
    return;
  }
  const size_t offset = in.Below(16);
  // Up to 16 bytes after the terminating zero, or none: a path that ends where its block
  // ends is where a word-wise pass would overrun a checked allocation.
  const size_t after = in.Below(17);
  buffer_.assign(offset + key.size() + 1 + after, filler);
  std::copy(key.begin(), key.end(), buffer_.begin() + offset);
  buffer_[offset + key.size()] = '\0';
  text_ = buffer_.data() + offset;
}

PlacedPath::~PlacedPath() {
  if (in_arena_) GuardedArena::Get().busy = false;
}

KeyPool::KeyPool() {
  for (const std::string& file : SplitList(LM_FUZZ_PATH_FILES)) ReadPaths(file, paths_);
  if (paths_.empty()) paths_ = {"C:\\Projects\\a.h", "..\\b.h", "c.h"};
}

const KeyPool& KeyPool::Get() {
  static const KeyPool pool;
  return pool;
}

std::string KeyPool::Pick(FuzzInput& in, std::vector<std::string>& recent, bool allow_zero) const {
  std::string key;
  switch (in.Byte() % 9) {
    case 0: key = Path(in); break;
    case 1: key = Reordered(Path(in), in); break;
    case 2: key = SumKept(Path(in), in); break;
    case 3:
    case 4: key = recent.empty() ? Path(in) : recent[in.Below(recent.size())]; break;
    case 5: key = CaseFlipped(recent.empty() ? Path(in) : recent[in.Below(recent.size())], in); break;
    case 6: key = allow_zero ? in.Bytes(48) : WithoutZeros(in.Bytes(48)); break;
    case 7: key = Tiny(in); break;
    default: {
      // Long keys: a path repeated past a few thousand bytes.
      const std::string& path = Path(in);
      const size_t length = 256 + in.Below(6000);
      while (key.size() < length) key += path;
      key.resize(length);
      break;
    }
  }
  if (recent.size() < 64) recent.push_back(key);
  else recent[in.Below(recent.size())] = key;
  return key;
}
