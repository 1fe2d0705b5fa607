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

// How a section's bytes past its virtual size (within its last page) are mapped. kExact:
// the file's bytes up to the smaller of the raw and the virtual size, zeros after them, as
// the format's description has it and as a loader that copies that many bytes does.
// kSectors: the file's bytes up to the raw size rounded up to 512-byte sectors (from the raw
// offset rounded down to one), within the page-rounded virtual size, as wine maps an image.
enum class Mapping { kExact, kSectors };

// What the loader finds when it looks a name up in a module's export name table.
struct NameLookup {
  const Export* found = nullptr;  // null when the loader answers "not found"
  bool by_hint = false;           // found at the importer's hint, whatever the table's order
  // The table is out of order or holds the name more than once for different functions, so
  // what the loader finds depends on how that loader searches: no answer can be given.
  bool loader_dependent = false;
  std::string why;  // for loader_dependent: what is wrong with the table
};

// One parsed module file. Parse() fills it or says why it cannot.
class Image {
 public:
  // Takes the file's bytes apart. On failure returns false with `error` set to one sentence
  // naming what is wrong (the caller adds which file).
  bool Parse(const uint8_t* data, size_t size, std::string& error);

  // After a failed Parse(): true when the loader itself refuses to map the file (the error
  // says why), rather than the file being unreadable to this reader.
  bool refused() const { return refused_; }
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

  // Why the loader refuses to map this image ("" when it maps it): a section whose address
  // is not a multiple of the section alignment, that begins inside the one before it, or
  // that ends past the image's size.
  std::string LoaderRefusal() const;

  // The section that holds `rva` in the mapped image (its extent rounded up to the section
  // alignment, as the pages are), or null.
  const Section* SectionAt(uint32_t rva) const;
  // Copies `length` bytes at `rva` as the mapped image holds them (beyond a section's
  // initialised bytes: zeros). False when any byte lies outside the headers and every section.
  bool ReadMapped(uint32_t rva, size_t length, uint8_t* out, Mapping mapping = Mapping::kExact) const;

  // The export of that name as the loader finds it: the entry of the name table that the
  // importer's hint indexes when it holds that very name, else the loader's binary search of
  // the name table (see NameLookup). A hint of -1 is none (GetProcAddress gives none).
  NameLookup LookUp(const std::string& name, int hint = -1) const;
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
  bool refused_ = false;
  uint16_t file_characteristics_ = 0;
  uint32_t image_base_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t size_of_headers_ = 0;
  uint32_t section_alignment_ = 0;
  std::vector<Section> sections_;
  std::vector<Export> exports_;
  std::vector<uint32_t> names_by_position_;  // indexes into exports_, in name-table order
  size_t first_out_of_order_ = 0;            // position of the first name below its predecessor; 0: none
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
