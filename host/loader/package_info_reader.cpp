#include "host/loader/package_info_reader.h"

#include "abi/package_info.h"

namespace {

// A cursor over the resource's bytes that refuses to step past the end.
class Reader {
public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Word(uint32_t* out) {
    if (size_ - at_ < 4) return false;
    *out = uint32_t(data_[at_]) | uint32_t(data_[at_ + 1]) << 8 | uint32_t(data_[at_ + 2]) << 16 |
           uint32_t(data_[at_ + 3]) << 24;
    at_ += 4;
    return true;
  }
  bool Byte(uint8_t* out) {
    if (at_ == size_) return false;
    *out = data_[at_++];
    return true;
  }
  // A zero-terminated name; the terminator must lie inside the resource.
  bool Name(std::string* out) {
    for (size_t end = at_; end < size_; ++end) {
      if (data_[end] == 0) {
        out->assign(reinterpret_cast<const char*>(data_ + at_), end - at_);
        at_ = end + 1;
        return true;
      }
    }
    return false;
  }
  size_t Remaining() const { return size_ - at_; }

private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

bool PackageInfo::IsPackage() const {
  return (flags & LM_PACKAGE_KIND_MASK) == LM_PACKAGE_KIND_PACKAGE;
}

std::optional<PackageInfo> ParsePackageInfo(const uint8_t* data, size_t size, std::string* error) {
  Reader in(data, size);
  PackageInfo info;
  uint32_t count = 0;
  auto fail = [&](const char* why) {
    *error = why;
    return std::optional<PackageInfo>();
  };
  if (!in.Word(&info.flags)) return fail("no flags word");
  if (!in.Word(&count)) return fail("no count of required packages");
  // Each entry takes at least one byte, so a count beyond the remaining bytes is a lie.
  if (count > in.Remaining()) return fail("more required packages than bytes");
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    if (!in.Name(&name)) return fail("a required package's name runs off the end");
    info.requires_packages.push_back(name);
  }
  if (!in.Word(&count)) return fail("no count of contained units");
  if (count > in.Remaining() / 2) return fail("more contained units than bytes");
  for (uint32_t i = 0; i < count; ++i) {
    ContainedUnit unit;
    if (!in.Byte(&unit.flags) || !in.Name(&unit.name))
      return fail("a contained unit runs off the end");
    if (unit.name.empty()) return fail("a contained unit without a name");
    info.contains.push_back(unit);
  }
  if (in.Remaining() > 0) {
    std::string name;
    if (!in.Name(&name)) return fail("the package name runs off the end");
    if (in.Remaining() > 0) return fail("bytes after the package name");
    info.package_name = name;
  }
  return info;
}
