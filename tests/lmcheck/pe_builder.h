// Makes small PE32 module files for tests and fuzz seeds: sections of given bytes and
// permissions, an export directory (names sorted as a linker writes them, forwarders among
// them) and an import directory, laid out as a linker would, with the offsets of every part
// kept so that tests can damage exactly the part they mean to.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pe_test {

const uint32_t kCode = 0x60000020;      // code, execute, read
const uint32_t kData = 0xC0000040;      // initialised data, read, write
const uint32_t kReadOnly = 0x40000040;  // initialised data, read
const uint32_t kBss = 0xC0000080;       // uninitialised data, read, write

struct Layout {
  uint32_t pe_offset = 0;
  uint32_t optional_offset = 0;
  uint32_t section_table_offset = 0;
  uint32_t export_directory_rva = 0;
  uint32_t export_directory_offset = 0;  // file offset of the 40-byte directory
  uint32_t import_directory_rva = 0;
  uint32_t import_directory_offset = 0;
  std::vector<uint32_t> section_offsets;  // file offset of each section's data, in order
  std::vector<uint32_t> section_rvas;
  uint32_t size_of_image = 0;
};

class PeBuilder {
 public:
  explicit PeBuilder(uint32_t image_base = 0x10000000) : image_base_(image_base) {}

  // A section of `data` (virtual size at least the data's); returns its RVA. Sections come
  // one page apart in the order added; the export and import sections follow them, and
  // sections added with `after_tables` come last.
  uint32_t AddSection(const std::string& name, uint32_t characteristics,
                      std::vector<uint8_t> data, uint32_t virtual_size = 0, bool after_tables = false);
  void Export(const std::string& name, uint32_t rva);
  void ExportForwarder(const std::string& name, const std::string& target);
  void Import(const std::string& module, const std::string& name);
  void ImportOrdinal(const std::string& module, uint32_t ordinal);

  uint32_t image_base() const { return image_base_; }
  // The module file; `layout` (when given) says where its parts are.
  std::vector<uint8_t> Build(Layout* layout = nullptr) const;
  // The RVA the next section added (before the tables) will get.
  uint32_t NextRva() const;

 private:
  struct SectionPlan {
    std::string name;
    uint32_t characteristics;
    std::vector<uint8_t> data;
    uint32_t virtual_size;
    bool after_tables;
  };
  struct ExportPlan {
    std::string name;
    uint32_t rva;
    std::string forward_to;
  };
  struct ImportPlan {
    std::string module;
    std::vector<std::string> names;  // "#n" for an ordinal
  };

  uint32_t image_base_;
  std::vector<SectionPlan> sections_;
  std::vector<ExportPlan> exports_;
  std::vector<ImportPlan> imports_;
};

void Put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value);
void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value);
uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at);

}  // namespace pe_test
