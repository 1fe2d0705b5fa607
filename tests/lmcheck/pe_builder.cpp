#include "tests/lmcheck/pe_builder.h"

#include <algorithm>

namespace pe_test {
namespace {

const uint32_t kPage = 0x1000;
const uint32_t kFileAlignment = 0x200;
const uint32_t kHeaderBytes = 0x400;
const uint32_t kOptionalBytes = 224;

uint32_t AlignUp(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

void PutString(std::vector<uint8_t>& bytes, size_t at, const std::string& text) {
  std::copy(text.begin(), text.end(), bytes.begin() + long(at));
  bytes[at + text.size()] = 0;
}

uint32_t Extent(const std::vector<uint8_t>& data, uint32_t virtual_size) {
  return AlignUp(std::max<uint32_t>({uint32_t(data.size()), virtual_size, 1}), kPage);
}

}  // namespace

void Put16(std::vector<uint8_t>& bytes, size_t at, uint16_t value) {
  bytes[at] = uint8_t(value);
  bytes[at + 1] = uint8_t(value >> 8);
}

void Put32(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (8 * i));
}

uint32_t Get32(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | (uint32_t(bytes[at + 1]) << 8) | (uint32_t(bytes[at + 2]) << 16) |
         (uint32_t(bytes[at + 3]) << 24);
}

uint32_t PeBuilder::NextRva() const {
  uint32_t rva = kPage;
  for (const SectionPlan& s : sections_)
    if (!s.after_tables) rva += Extent(s.data, s.virtual_size);
  return rva;
}

uint32_t PeBuilder::AddSection(const std::string& name, uint32_t characteristics,
                               std::vector<uint8_t> data, uint32_t virtual_size, bool after_tables) {
  const uint32_t rva = after_tables ? 0 : NextRva();
  sections_.push_back({name, characteristics, std::move(data), virtual_size, after_tables});
  return rva;
}

void PeBuilder::Export(const std::string& name, uint32_t rva) { exports_.push_back({name, rva, ""}); }

void PeBuilder::ExportForwarder(const std::string& name, const std::string& target) {
  exports_.push_back({name, 0, target});
}

void PeBuilder::Import(const std::string& module, const std::string& name) {
  for (ImportPlan& i : imports_)
    if (i.module == module) {
      i.names.push_back(name);
      return;
    }
  imports_.push_back({module, {name}});
}

void PeBuilder::ImportOrdinal(const std::string& module, uint32_t ordinal) {
  Import(module, "#" + std::to_string(ordinal));
}

std::vector<uint8_t> PeBuilder::Build(Layout* out_layout) const {
  Layout layout;
  std::vector<SectionPlan> all;
  for (const SectionPlan& s : sections_)
    if (!s.after_tables) all.push_back(s);
  uint32_t rva = NextRva();

  // The export section: directory, address table, name table, ordinal table, then strings.
  uint32_t export_bytes = 0;  // the directory's size: forwarders are the addresses inside it
  if (!exports_.empty()) {
    std::vector<ExportPlan> sorted = exports_;
    std::sort(sorted.begin(), sorted.end(),
              [](const ExportPlan& a, const ExportPlan& b) { return a.name < b.name; });
    const uint32_t n = uint32_t(sorted.size());
    const uint32_t functions = 40, names = functions + 4 * n, ordinals = names + 4 * n;
    uint32_t strings = ordinals + 2 * n;
    std::vector<uint8_t> data(strings, 0);
    auto add_string = [&](const std::string& text) {
      const uint32_t at = uint32_t(data.size());
      data.resize(data.size() + text.size() + 1, 0);
      PutString(data, at, text);
      return rva + at;
    };
    Put32(data, 12, add_string("module.dll"));
    Put32(data, 16, 1);
    Put32(data, 20, n);
    Put32(data, 24, n);
    Put32(data, 28, rva + functions);
    Put32(data, 32, rva + names);
    Put32(data, 36, rva + ordinals);
    for (uint32_t i = 0; i < n; ++i) {
      Put32(data, names + 4 * i, add_string(sorted[i].name));
      Put16(data, ordinals + 2 * i, uint16_t(i));
      Put32(data, functions + 4 * i,
            sorted[i].forward_to.empty() ? sorted[i].rva : add_string(sorted[i].forward_to));
    }
    layout.export_directory_rva = rva;
    export_bytes = uint32_t(data.size());
    all.push_back({".edata", 0x40000040, data, 0, false});
    rva += Extent(data, 0);
  }

  // The import section: descriptors, then per module its lookup and address tables, then
  // hint/name entries and module names.
  if (!imports_.empty()) {
    uint32_t at = uint32_t(20 * (imports_.size() + 1));
    std::vector<uint32_t> lookup(imports_.size());
    for (size_t m = 0; m < imports_.size(); ++m) {
      lookup[m] = at;
      at += uint32_t(8 * (imports_[m].names.size() + 1));  // lookup table and address table
    }
    std::vector<uint8_t> data(at, 0);
    auto add_bytes = [&](const std::string& text, bool hinted) {
      const uint32_t start = uint32_t(data.size());
      data.resize(data.size() + (hinted ? 2 : 0) + text.size() + 1 + 1, 0);
      PutString(data, start + (hinted ? 2 : 0), text);
      return rva + start;
    };
    for (size_t m = 0; m < imports_.size(); ++m) {
      const ImportPlan& plan = imports_[m];
      const uint32_t count = uint32_t(plan.names.size());
      const uint32_t iat = lookup[m] + 4 * (count + 1);
      Put32(data, 20 * m + 0, rva + lookup[m]);
      Put32(data, 20 * m + 12, add_bytes(plan.module, false));
      Put32(data, 20 * m + 16, rva + iat);
      for (uint32_t k = 0; k < count; ++k) {
        const std::string& name = plan.names[k];
        const uint32_t thunk = name[0] == '#' ? 0x80000000u | uint32_t(std::stoul(name.substr(1)))
                                              : add_bytes(name, true);
        Put32(data, lookup[m] + 4 * k, thunk);
        Put32(data, iat + 4 * k, thunk);
      }
    }
    layout.import_directory_rva = rva;
    all.push_back({".idata", 0xC0000040, data, 0, false});
    rva += Extent(data, 0);
  }
  for (const SectionPlan& s : sections_)
    if (s.after_tables) all.push_back(s);

  // Headers.
  const uint32_t count = uint32_t(all.size());
  std::vector<uint8_t> file(kHeaderBytes, 0);
  file[0] = 'M';
  file[1] = 'Z';
  layout.pe_offset = 0x40;
  Put32(file, 0x3C, layout.pe_offset);
  PutString(file, layout.pe_offset, "PE");
  const uint32_t fh = layout.pe_offset + 4;
  Put16(file, fh + 0, 0x14C);
  Put16(file, fh + 2, uint16_t(count));
  Put16(file, fh + 16, kOptionalBytes);
  Put16(file, fh + 18, 0x2102);  // a DLL, 32-bit, executable image
  const uint32_t opt = fh + 20;
  layout.optional_offset = opt;
  layout.section_table_offset = opt + kOptionalBytes;
  Put16(file, opt + 0, 0x10B);
  Put32(file, opt + 28, image_base_);
  Put32(file, opt + 32, kPage);
  Put32(file, opt + 36, kFileAlignment);
  Put16(file, opt + 40, 4);  // operating-system and subsystem versions
  Put16(file, opt + 48, 4);
  Put32(file, opt + 60, kHeaderBytes);
  Put16(file, opt + 68, 2);  // GUI subsystem
  Put32(file, opt + 92, 16);
  Put32(file, opt + 96, layout.export_directory_rva);
  Put32(file, opt + 100, export_bytes);
  Put32(file, opt + 104, layout.import_directory_rva);
  Put32(file, opt + 108, layout.import_directory_rva ? kPage : 0);

  uint32_t section_rva = kPage;
  std::vector<uint32_t> rvas, offsets;
  for (uint32_t i = 0; i < count; ++i) {
    const SectionPlan& s = all[i];
    const uint32_t entry = layout.section_table_offset + 40 * i;
    for (size_t c = 0; c < s.name.size() && c < 8; ++c) file[entry + c] = uint8_t(s.name[c]);
    const uint32_t raw_offset = uint32_t(file.size());
    const uint32_t raw_size = AlignUp(uint32_t(s.data.size()), kFileAlignment);
    Put32(file, entry + 8, std::max<uint32_t>(s.virtual_size, uint32_t(s.data.size())));
    Put32(file, entry + 12, section_rva);
    Put32(file, entry + 16, raw_size);
    Put32(file, entry + 20, raw_size ? raw_offset : 0);
    Put32(file, entry + 36, s.characteristics);
    file.insert(file.end(), s.data.begin(), s.data.end());
    file.resize(raw_offset + raw_size, 0);
    rvas.push_back(section_rva);
    offsets.push_back(raw_offset);
    if (s.name == ".edata") layout.export_directory_offset = raw_offset;
    if (s.name == ".idata") layout.import_directory_offset = raw_offset;
    section_rva += Extent(s.data, s.virtual_size);
  }
  layout.size_of_image = section_rva;
  Put32(file, opt + 56, section_rva);

  // User sections in the order they were added.
  size_t before = 0, after = 0;
  for (const SectionPlan& s : sections_) (s.after_tables ? after : before)++;
  const size_t tables = count - before - after;
  size_t next_before = 0, next_after = before + tables;
  for (const SectionPlan& s : sections_) {
    const size_t at = s.after_tables ? next_after++ : next_before++;
    layout.section_rvas.push_back(rvas[at]);
    layout.section_offsets.push_back(offsets[at]);
  }
  if (out_layout) *out_layout = layout;
  return file;
}

}  // namespace pe_test
