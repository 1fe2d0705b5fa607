// A reader of 32-bit Windows module files (PE32) over a byte buffer: headers, the section
// table, the export directory and the import directory, as the loader maps them at the
// module's preferred base. Every read is bounds-checked against the buffer, every count is
// capped before anything is sized by it, and a file that the reader cannot take apart gives
// a message that says what is wrong and where, never a fault. Portable: no OS call, so the
// same code runs in lmcheck, in native unit tests under the sanitizers and under libFuzzer.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pe {

// Section characteristics that decide how the loader maps a section's pages.
const uint32_t kSectionExecute = 0x20000000;
const uint32_t kSectionRead = 0x40000000;
const uint32_t kSectionWrite = 0x80000000;

// Limits beyond which a file is refused as hostile rather than read further. Ordinals are 16
// bits wide, so no module exports more than 65536 functions.
const uint32_t kMaxSections = 96;
const uint32_t kMaxExports = 65536;
const uint32_t kMaxImportModules = 4096;
const uint32_t kMaxImportsPerModule = 65536;
const size_t kMaxNameBytes = 4096;

struct Section {
  std::string name;          // the 8-byte name field up to its first zero
  uint32_t virtual_address;  // RVA of the section's first byte
  uint32_t virtual_size;     // bytes mapped (the raw size when the field is 0)
  uint32_t raw_offset;       // file offset of its initialised bytes
  uint32_t raw_size;         // initialised bytes in the file (the rest of it reads as zero)
  uint32_t characteristics;
};

struct Export {
  std::string name;      // empty for an export by ordinal only
  uint32_t ordinal;      // biased by the directory's base, as importers name it
  uint32_t rva;          // the function's RVA; for a forwarder, its text's RVA
  bool forwarder;        // the RVA points into the export directory: "Module.Name"
  std::string forward_to;
};

struct ImportedName {
  bool by_ordinal;
  uint32_t ordinal;  // when by_ordinal
  uint16_t hint;     // index into the exporter's name table that the linker expected
  std::string name;  // when not by_ordinal
};

struct ImportedModule {
  std::string module;
  std::vector<ImportedName> names;
};

// One parsed module file. Parse() fills it or says why it cannot.
class Image {
 public:
  // Takes the file's bytes apart. On failure returns false with `error` set to one sentence
  // naming what is wrong (the caller adds which file).
  bool Parse(const uint8_t* data, size_t size, std::string& error);

  uint16_t machine() const { return machine_; }
  bool is_dll() const { return (file_characteristics_ & 0x2000) != 0; }
  uint32_t image_base() const { return image_base_; }
  uint32_t size_of_image() const { return size_of_image_; }
  uint32_t size_of_headers() const { return size_of_headers_; }
  uint32_t section_alignment() const { return section_alignment_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Export>& exports() const { return exports_; }
  const std::vector<ImportedModule>& imports() const { return imports_; }
  // The module's own name as its export directory gives it (may be empty).
  const std::string& export_module_name() const { return export_module_name_; }

  // The section that holds `rva` in the mapped image (its extent rounded up to the section
  // alignment, as the pages are), or null.
  const Section* SectionAt(uint32_t rva) const;
  // Copies `length` bytes at `rva` as the mapped image holds them (beyond a section's
  // initialised bytes: zeros). False when any byte lies outside the headers and every section.
  bool ReadMapped(uint32_t rva, size_t length, uint8_t* out) const;

  // The export of that name as the loader finds it: a binary search of the sorted name
  // table. Null when absent. `out_of_order` is set when the name is in the table but the
  // table is not sorted, so the loader's search may miss it.
  const Export* FindExport(const std::string& name, bool* out_of_order = nullptr) const;
  const Export* FindExportByOrdinal(uint32_t ordinal) const;

 private:
  bool ParseHeaders(std::string& error);
  bool ParseSections(uint32_t table_offset, uint32_t count, std::string& error);
  bool ParseExports(uint32_t rva, uint32_t size, std::string& error);
  bool ParseImports(uint32_t rva, uint32_t size, std::string& error);
  bool ReadMappedWord(uint32_t rva, uint32_t& value) const;
  bool ReadMappedHalf(uint32_t rva, uint16_t& value) const;
  // A zero-terminated name at `rva`; false when it has no terminating zero within the
  // mapped image or within kMaxNameBytes.
  bool ReadMappedName(uint32_t rva, std::string& out) const;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint16_t machine_ = 0;
  uint16_t file_characteristics_ = 0;
  uint32_t image_base_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t size_of_headers_ = 0;
  uint32_t section_alignment_ = 0;
  std::vector<Section> sections_;
  std::vector<Export> exports_;
  std::vector<uint32_t> names_by_position_;  // indexes into exports_, in name-table order
  std::vector<ImportedModule> imports_;
  std::string export_module_name_;
};

// The page protection the loader gives a section of these characteristics, in the operating
// system's encoding (PAGE_READONLY 0x02, PAGE_READWRITE 0x04, PAGE_WRITECOPY 0x08,
// PAGE_EXECUTE 0x10, PAGE_EXECUTE_READ 0x20, PAGE_EXECUTE_READWRITE 0x40,
// PAGE_EXECUTE_WRITECOPY 0x80, PAGE_NOACCESS 0x01).
uint32_t PageProtection(uint32_t characteristics);
// "r-x" and the like, for reports.
std::string PermissionText(uint32_t characteristics);

}  // namespace pe
