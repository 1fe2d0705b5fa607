// The module-file reader. Layout offsets are those of the PE32 format: the DOS header's
// pointer to the "PE\0\0" signature at 0x3C, the 20-byte file header, the optional header
// (magic 0x10B) with its data directories, then the section table of 40-byte entries.
#include "lmcheck/pe_image.h"

#include <algorithm>
#include <cstring>

namespace pe {
namespace {

const uint16_t kOptionalMagicPe32 = 0x10B;
const uint32_t kOptionalHeaderFixedBytes = 96;  // up to the data directories
const uint32_t kSectionEntryBytes = 40;
const uint32_t kExportDirectoryBytes = 40;
const uint32_t kImportDescriptorBytes = 20;
const uint32_t kDirectoryExports = 0;
const uint32_t kDirectoryImports = 1;
const uint32_t kOrdinalFlag = 0x80000000u;

std::string Hex(uint32_t value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) text += digits[(value >> shift) & 0xF];
  return text;
}

uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  if (alignment <= 1) return value;
  const uint64_t up = (uint64_t(value) + alignment - 1) / alignment * alignment;
  return up > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(up);
}

// Bounds-checked little-endian reads at file offsets.
class FileBytes {
 public:
  FileBytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Has(uint64_t offset, uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  bool U16(uint64_t offset, uint16_t& out) const {
    if (!Has(offset, 2)) return false;
    out = uint16_t(data_[offset] | (data_[offset + 1] << 8));
    return true;
  }
  bool U32(uint64_t offset, uint32_t& out) const {
    if (!Has(offset, 4)) return false;
    out = uint32_t(data_[offset]) | (uint32_t(data_[offset + 1]) << 8) |
          (uint32_t(data_[offset + 2]) << 16) | (uint32_t(data_[offset + 3]) << 24);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace

bool Image::Parse(const uint8_t* data, size_t size, std::string& error) {
  *this = Image();
  data_ = data;
  size_ = size;
  return ParseHeaders(error);
}

bool Image::ParseHeaders(std::string& error) {
  const FileBytes file(data_, size_);
  if (size_ < 64 || data_[0] != 'M' || data_[1] != 'Z') {
    error = "not a Windows module: it does not begin with the \"MZ\" header";
    return false;
  }
  uint32_t pe_offset = 0;
  file.U32(0x3C, pe_offset);
  if (!file.Has(pe_offset, 24) || std::memcmp(data_ + pe_offset, "PE\0\0", 4) != 0) {
    error = "not a Windows module: no \"PE\" signature at the offset its header gives (" +
            Hex(pe_offset) + ")";
    return false;
  }
  uint16_t section_count = 0, optional_size = 0;
  file.U16(pe_offset + 4, machine_);
  file.U16(pe_offset + 6, section_count);
  file.U16(pe_offset + 20, optional_size);
  file.U16(pe_offset + 22, file_characteristics_);
  const uint64_t optional = uint64_t(pe_offset) + 24;
  uint16_t magic = 0;
  if (optional_size < kOptionalHeaderFixedBytes || !file.Has(optional, optional_size) ||
      !file.U16(optional, magic)) {
    error = "truncated: the optional header runs past the end of the file or is too short";
    return false;
  }
  if (magic != kOptionalMagicPe32) {
    error = "not a 32-bit module: optional header magic " + Hex(magic) + " (PE32 is 0x0000010B)";
    return false;
  }
  uint32_t directory_count = 0;
  file.U32(optional + 28, image_base_);
  file.U32(optional + 32, section_alignment_);
  file.U32(optional + 56, size_of_image_);
  file.U32(optional + 60, size_of_headers_);
  file.U32(optional + 92, directory_count);
  const uint32_t directories_fit = (optional_size - kOptionalHeaderFixedBytes) / 8;
  directory_count = std::min(directory_count, directories_fit);

  if (!ParseSections(uint32_t(optional + optional_size), section_count, error)) return false;
  // Past this point the loader would not go: reading tables through such a section table
  // would judge bytes that are never mapped.
  error = LoaderRefusal();
  if (!error.empty()) {
    refused_ = true;
    return false;
  }

  uint32_t dir_rva[2] = {0, 0}, dir_size[2] = {0, 0};
  for (uint32_t i = 0; i < 2 && i < directory_count; ++i) {
    file.U32(optional + kOptionalHeaderFixedBytes + 8 * i, dir_rva[i]);
    file.U32(optional + kOptionalHeaderFixedBytes + 8 * i + 4, dir_size[i]);
  }
  if (dir_rva[kDirectoryExports] != 0 &&
      !ParseExports(dir_rva[kDirectoryExports], dir_size[kDirectoryExports], error))
    return false;
  if (dir_rva[kDirectoryImports] != 0 &&
      !ParseImports(dir_rva[kDirectoryImports], dir_size[kDirectoryImports], error))
    return false;
  return true;
}

bool Image::ParseSections(uint32_t table_offset, uint32_t count, std::string& error) {
  const FileBytes file(data_, size_);
  if (count == 0 || count > kMaxSections) {
    error = "hostile or damaged: the file header claims " + std::to_string(count) +
            " sections (1 to " + std::to_string(kMaxSections) + " expected)";
    return false;
  }
  if (!file.Has(table_offset, uint64_t(count) * kSectionEntryBytes)) {
    error = "truncated: the section table (" + std::to_string(count) + " entries at " +
            Hex(table_offset) + ") runs past the end of the file (" + std::to_string(size_) +
            " bytes)";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = table_offset + i * kSectionEntryBytes;
    Section s;
    const char* raw_name = reinterpret_cast<const char*>(data_ + at);
    s.name.assign(raw_name, strnlen(raw_name, 8));
    file.U32(at + 8, s.virtual_size);
    file.U32(at + 12, s.virtual_address);
    file.U32(at + 16, s.raw_size);
    file.U32(at + 20, s.raw_offset);
    file.U32(at + 36, s.characteristics);
    if (s.virtual_size == 0) s.virtual_size = s.raw_size;
    // Bytes beyond the mapped size are not loaded, so they need not be in the file either.
    const uint32_t loaded = std::min(s.raw_size, s.virtual_size);
    if (loaded != 0 && !file.Has(s.raw_offset, loaded)) {
      error = "truncated: section \"" + s.name + "\" has its data at " + Hex(s.raw_offset) +
              ".." + Hex(uint32_t(uint64_t(s.raw_offset) + loaded)) +
              ", past the end of the file (" + std::to_string(size_) + " bytes)";
      return false;
    }
    if (uint64_t(s.virtual_address) + s.virtual_size > 0xFFFFFFFFu) {
      error = "hostile or damaged: section \"" + s.name + "\" extends past 4 GiB";
      return false;
    }
    sections_.push_back(s);
  }
  return true;
}

std::string Image::LoaderRefusal() const {
  if (section_alignment_ == 0 || (section_alignment_ & (section_alignment_ - 1)) != 0)
    return "its section alignment " + Hex(section_alignment_) + " is not a power of two";
  const uint32_t image_end = AlignUp(size_of_image_, section_alignment_);
  uint32_t previous_end = 0;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Section& s = sections_[i];
    const std::string which = "section " + std::to_string(i + 1) + " (\"" + s.name + "\")";
    if (s.virtual_address % section_alignment_ != 0)
      return which + " begins at RVA " + Hex(s.virtual_address) +
             ", not a multiple of the section alignment " + Hex(section_alignment_);
    if (s.virtual_address < previous_end)
      return which + " begins at RVA " + Hex(s.virtual_address) + ", inside the section before it";
    previous_end = AlignUp(s.virtual_address + s.virtual_size, section_alignment_);
    if (previous_end > image_end)
      return which + " ends at RVA " + Hex(previous_end) + ", past the image's size " + Hex(image_end);
  }
  return std::string();
}

const Section* Image::SectionAt(uint32_t rva) const {
  for (const Section& s : sections_) {
    const uint32_t end = AlignUp(s.virtual_address + s.virtual_size, section_alignment_);
    if (rva >= s.virtual_address && rva < end) return &s;
  }
  return nullptr;
}

bool Image::ReadMapped(uint32_t rva, size_t length, uint8_t* out, Mapping mapping) const {
  size_t done = 0;
  while (done < length) {
    const uint64_t at64 = uint64_t(rva) + done;
    if (at64 > 0xFFFFFFFFu) return false;
    const uint32_t at = uint32_t(at64);
    if (at < size_of_headers_ && at < size_) {
      // The headers are mapped too, from the start of the file.
      const size_t n = std::min<size_t>(length - done, std::min<size_t>(size_of_headers_, size_) - at);
      std::memcpy(out + done, data_ + at, n);
      done += n;
      continue;
    }
    const Section* s = SectionAt(at);
    if (s == nullptr) return false;
    const uint32_t offset_in = at - s->virtual_address;
    const uint32_t extent = AlignUp(s->virtual_address + s->virtual_size, section_alignment_) -
                            s->virtual_address;
    const size_t n = std::min<size_t>(length - done, extent - offset_in);
    uint64_t from = s->raw_offset, initialised = std::min(s->raw_size, s->virtual_size);
    if (mapping == Mapping::kSectors) {
      const uint32_t sector = 0x1FF;
      from = s->raw_offset & ~sector;
      initialised = std::min<uint64_t>((uint64_t(s->raw_size) + (s->raw_offset & sector) + sector) & ~uint64_t(sector),
                                       extent);
    }
    for (size_t k = 0; k < n; ++k) {
      const uint64_t in = uint64_t(offset_in) + k;
      out[done + k] = in < initialised && from + in < size_ ? data_[from + in] : 0;
    }
    done += n;
  }
  return true;
}

bool Image::ReadMappedWord(uint32_t rva, uint32_t& value) const {
  uint8_t b[4];
  if (!ReadMapped(rva, 4, b)) return false;
  value = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
  return true;
}

bool Image::ReadMappedHalf(uint32_t rva, uint16_t& value) const {
  uint8_t b[2];
  if (!ReadMapped(rva, 2, b)) return false;
  value = uint16_t(b[0] | (b[1] << 8));
  return true;
}

bool Image::ReadMappedName(uint32_t rva, std::string& out) const {
  // Scans the initialised bytes of each region in one go: hostile tables may point many
  // names at the same long run of bytes.
  out.clear();
  uint64_t at = rva;
  while (out.size() < kMaxNameBytes && at <= 0xFFFFFFFFu) {
    const uint8_t* bytes = nullptr;
    uint64_t initialised = 0, mapped = 0;  // from `at` to the end of its region
    if (at < size_of_headers_ && at < size_) {
      bytes = data_ + at;
      initialised = mapped = std::min<uint64_t>(size_of_headers_, size_) - at;
    } else if (const Section* s = SectionAt(uint32_t(at))) {
      const uint64_t in = at - s->virtual_address;
      const uint64_t loaded = std::min(s->raw_size, s->virtual_size);
      mapped = AlignUp(s->virtual_address + s->virtual_size, section_alignment_) - at;
      if (in < loaded) {
        bytes = data_ + s->raw_offset + in;
        initialised = loaded - in;
      }
    } else {
      return false;
    }
    if (initialised == 0) return mapped != 0;  // zero-filled pages end the name
    const uint64_t n = std::min<uint64_t>(initialised, kMaxNameBytes - out.size());
    const void* zero = std::memchr(bytes, 0, size_t(n));
    if (zero != nullptr) {
      out.append(reinterpret_cast<const char*>(bytes), size_t(static_cast<const uint8_t*>(zero) - bytes));
      return true;
    }
    out.append(reinterpret_cast<const char*>(bytes), size_t(n));
    if (out.size() >= kMaxNameBytes) return false;  // no zero within kMaxNameBytes
    if (initialised < mapped) return true;           // the region's zero-filled tail ends it
    at += initialised;
  }
  return false;
}

bool Image::ParseExports(uint32_t rva, uint32_t size, std::string& error) {
  uint8_t dir[kExportDirectoryBytes];
  if (!ReadMapped(rva, sizeof dir, dir)) {
    error = "hostile or damaged: the export directory at RVA " + Hex(rva) +
            " lies outside the image";
    return false;
  }
  auto word = [&](size_t at) {
    return uint32_t(dir[at]) | (uint32_t(dir[at + 1]) << 8) | (uint32_t(dir[at + 2]) << 16) |
           (uint32_t(dir[at + 3]) << 24);
  };
  const uint32_t name_rva = word(12), base = word(16), function_count = word(20),
                 name_count = word(24), functions = word(28), names = word(32),
                 ordinals = word(36);
  if (function_count > kMaxExports || name_count > kMaxExports) {
    error = "hostile or damaged: the export directory claims " + std::to_string(function_count) +
            " functions and " + std::to_string(name_count) + " names (at most " +
            std::to_string(kMaxExports) + ")";
    return false;
  }
  if (name_rva != 0 && !ReadMappedName(name_rva, export_module_name_)) {
    error = "hostile or damaged: the export directory's module name at RVA " + Hex(name_rva) +
            " has no terminating zero within the image";
    return false;
  }
  const uint64_t dir_end = uint64_t(rva) + size;
  exports_.reserve(function_count);
  for (uint32_t i = 0; i < function_count; ++i) {
    uint32_t function_rva = 0;
    if (!ReadMappedWord(uint32_t(functions + uint64_t(i) * 4), function_rva)) {
      error = "hostile or damaged: the export address table at RVA " + Hex(functions) +
              " runs outside the image";
      return false;
    }
    Export e;
    e.ordinal = base + i;
    e.rva = function_rva;
    e.forwarder = function_rva >= rva && function_rva < dir_end;
    if (e.forwarder && !ReadMappedName(function_rva, e.forward_to)) {
      error = "hostile or damaged: the forwarder of export ordinal " + std::to_string(e.ordinal) +
              " has no terminating zero within the image";
      return false;
    }
    exports_.push_back(e);
  }
  names_by_position_.reserve(name_count);
  std::vector<bool> named(function_count, false);
  for (uint32_t i = 0; i < name_count; ++i) {
    uint32_t name_at = 0;
    uint16_t index = 0;
    if (!ReadMappedWord(uint32_t(names + uint64_t(i) * 4), name_at) ||
        !ReadMappedHalf(uint32_t(ordinals + uint64_t(i) * 2), index)) {
      error = "hostile or damaged: the export name table at RVA " + Hex(names) +
              " runs outside the image";
      return false;
    }
    if (index >= function_count) {
      error = "hostile or damaged: export name " + std::to_string(i) + " refers to function " +
              std::to_string(index) + " of " + std::to_string(function_count);
      return false;
    }
    std::string name;
    if (!ReadMappedName(name_at, name)) {
      error = "hostile or damaged: export name " + std::to_string(i) + " at RVA " + Hex(name_at) +
              " has no terminating zero within the image";
      return false;
    }
    // A function may carry several names; each is its own entry for lookups. Whether a
    // function has its first name is kept apart from its name, which may be empty.
    if (!named[index]) {
      named[index] = true;
      exports_[index].name = name;
      names_by_position_.push_back(index);
    } else {
      Export alias = exports_[index];
      alias.name = name;
      exports_.push_back(alias);
      names_by_position_.push_back(uint32_t(exports_.size() - 1));
    }
    const size_t position = names_by_position_.size() - 1;
    if (position > 0 && first_out_of_order_ == 0 &&
        std::strcmp(exports_[names_by_position_[position - 1]].name.c_str(), name.c_str()) > 0)
      first_out_of_order_ = position;
  }
  return true;
}

bool Image::ParseImports(uint32_t rva, uint32_t, std::string& error) {
  for (uint32_t d = 0;; ++d) {
    if (d >= kMaxImportModules) {
      error = "hostile or damaged: the import directory has no end within " +
              std::to_string(kMaxImportModules) + " modules";
      return false;
    }
    uint8_t desc[kImportDescriptorBytes];
    const uint64_t at = uint64_t(rva) + uint64_t(d) * kImportDescriptorBytes;
    if (at > 0xFFFFFFFFu || !ReadMapped(uint32_t(at), sizeof desc, desc)) {
      error = "hostile or damaged: the import directory at RVA " + Hex(rva) +
              " runs outside the image";
      return false;
    }
    auto word = [&](size_t o) {
      return uint32_t(desc[o]) | (uint32_t(desc[o + 1]) << 8) | (uint32_t(desc[o + 2]) << 16) |
             (uint32_t(desc[o + 3]) << 24);
    };
    const uint32_t lookup = word(0), name_rva = word(12), bound = word(16);
    if (lookup == 0 && name_rva == 0 && bound == 0) return true;
    ImportedModule m;
    if (!ReadMappedName(name_rva, m.module)) {
      error = "hostile or damaged: imported module name " + std::to_string(d) + " at RVA " +
              Hex(name_rva) + " has no terminating zero within the image";
      return false;
    }
    const uint32_t thunks = lookup != 0 ? lookup : bound;
    for (uint32_t t = 0;; ++t) {
      if (t >= kMaxImportsPerModule) {
        error = "hostile or damaged: the names imported from " + m.module + " have no end";
        return false;
      }
      uint32_t thunk = 0;
      if (!ReadMappedWord(uint32_t(thunks + uint64_t(t) * 4), thunk)) {
        error = "hostile or damaged: the names imported from " + m.module +
                " run outside the image";
        return false;
      }
      if (thunk == 0) break;
      ImportedName n{};
      if (thunk & kOrdinalFlag) {
        n.by_ordinal = true;
        n.ordinal = thunk & 0xFFFF;
      } else if (!ReadMappedHalf(thunk, n.hint) || uint64_t(thunk) + 2 > 0xFFFFFFFFu ||
                 !ReadMappedName(thunk + 2, n.name)) {
        error = "hostile or damaged: a name imported from " + m.module + " at RVA " + Hex(thunk) +
                " has no terminating zero within the image";
        return false;
      }
      m.names.push_back(n);
    }
    imports_.push_back(m);
  }
}

NameLookup Image::LookUp(const std::string& name, int hint) const {
  NameLookup result;
  const int count = int(names_by_position_.size());
  auto at = [&](int position) -> const Export& { return exports_[names_by_position_[size_t(position)]]; };
  if (hint >= 0 && hint < count && at(hint).name == name) {
    result.found = &at(hint);
    result.by_hint = true;
    return result;
  }
  // The search of the Windows loader and of wine's alike: both ends inclusive, the midpoint
  // rounded down, the table's name compared with the one looked for.
  int low = 0, high = count - 1;
  while (low <= high) {
    const int middle = (low + high) / 2;
    const int order = std::strcmp(at(middle).name.c_str(), name.c_str());
    if (order == 0) {
      result.found = &at(middle);
      break;
    }
    if (order > 0) high = middle - 1; else low = middle + 1;
  }
  // The search is sure to find a name in a sorted table, and to find the same function
  // whichever of its equal names it meets. Otherwise it can miss the name, or meet another
  // entry of that name, depending on the loader.
  std::vector<uint32_t> functions;  // the ordinals the table names `name` for
  for (int position = 0; position < count; ++position)
    if (at(position).name == name) functions.push_back(at(position).ordinal);
  std::sort(functions.begin(), functions.end());
  functions.erase(std::unique(functions.begin(), functions.end()), functions.end());
  if (functions.size() > 1) {
    result.loader_dependent = true;
    result.why = "holds the name for " + std::to_string(functions.size()) + " different functions";
  } else if (!functions.empty() && first_out_of_order_ != 0) {
    result.loader_dependent = true;
    result.why = "is out of order (\"" + at(int(first_out_of_order_)).name +
                 "\" follows \"" + at(int(first_out_of_order_) - 1).name + "\")";
  }
  if (result.loader_dependent) result.found = nullptr;
  return result;
}

const Export* Image::FindExportByOrdinal(uint32_t ordinal) const {
  for (const Export& e : exports_)
    if (e.ordinal == ordinal) return &e;
  return nullptr;
}

uint32_t PageProtection(uint32_t characteristics) {
  const bool r = (characteristics & kSectionRead) != 0;
  const bool w = (characteristics & kSectionWrite) != 0;
  const bool x = (characteristics & kSectionExecute) != 0;
  // Writable image pages are copy-on-write; a page that can be written can be read.
  if (x) return w ? 0x80 : (r ? 0x20 : 0x10);
  if (w) return 0x08;
  return r ? 0x02 : 0x01;
}

std::string PermissionText(uint32_t characteristics) {
  std::string text;
  text += (characteristics & kSectionRead) ? 'r' : '-';
  text += (characteristics & kSectionWrite) ? 'w' : '-';
  text += (characteristics & kSectionExecute) ? 'x' : '-';
  return text;
}

}  // namespace pe
