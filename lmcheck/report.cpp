#include "lmcheck/report.h"

#include <cstdio>

#include "hook/compiler_init_form.h"

namespace lmcheck {
namespace {

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string CodeBytes(const CompilerInitCheck& c) {
  std::string text;
  for (size_t i = 0; i < c.code_bytes && i < compiler_init_form::kInstructionBytes; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", c.code[i]);
    text += b;
  }
  return text;
}

const char* VerdictKey(Verdict v) {
  switch (v) {
    case Verdict::kWillInstall: return "will_install";
    case Verdict::kMessageBox: return "message_box";
    case Verdict::kWillNotLoad: return "will_not_load";
    default: return "cannot_tell";
  }
}

// Length of the well-formed UTF-8 sequence at `at` (no overlong forms, no surrogates, nothing
// past U+10FFFF), or 0.
size_t Utf8Sequence(const std::string& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  }
  if (length == 0 || at + length > text.size()) return 0;
  const unsigned char second = static_cast<unsigned char>(text[at + 1]);
  if (second < low || second > high) return 0;
  for (size_t k = 2; k < length; ++k)
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
  return length;
}

// A JSON string. Paths are UTF-8 and pass as they are; any other byte (a hostile module's
// names may hold anything) is written as the code point of that byte, so that the document
// is always well-formed.
std::string Json(const std::string& text) {
  std::string out = "\"";
  auto escape = [&out](unsigned char ch) {
    char esc[8];
    std::snprintf(esc, sizeof esc, "\\u%04x", ch);
    out += esc;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    const size_t n = ch >= 0x80 ? Utf8Sequence(text, i) : 1;
    if (ch >= 0x80 && n != 0) {
      out.append(text, i, n);
      i += n - 1;
    } else if (ch == '"' || ch == '\\') {
      out += '\\';
      out += char(ch);
    } else if (ch < 0x20 || ch >= 0x7F) {
      escape(ch);
    } else {
      out += char(ch);
    }
  }
  return out + "\"";
}

std::string Json(const char* text) { return Json(std::string(text)); }
std::string Json(bool value) { return value ? "true" : "false"; }
std::string JsonNumber(uint64_t value) { return std::to_string(value); }

std::string JsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + Json(items[i]);
  return out + "]";
}

}  // namespace

std::string TextReport(const VersionReport& r) {
  const HostVersion& v = *r.version;
  std::string out = std::string(v.label) + ": " + v.module_file + "\n";
  out += "  module: " + r.module_path + "\n";
  if (!r.module_error.empty()) return out + "  verdict: " + r.verdict_text + "\n";
  out += "  imports:\n";
  for (const ImportCheck& ic : r.imports) {
    out += "    " + ic.module + ": " + std::to_string(ic.names) + " name" + (ic.names == 1 ? "" : "s");
    if (!ic.checked) {
      out += ", not checked (a module of the operating system)\n";
      continue;
    }
    if (ic.problems.empty()) {
      out += ", all exported by " + ic.path + "\n";
      continue;
    }
    out += "\n";
    for (const std::string& p : ic.problems) out += "      MISSING: " + p + "\n";
  }
  out += "  " + std::string(v.cpp_initialize) + ": ";
  if (r.cpp_initialize_module.empty())
    out += "not imported by the module\n";
  else if (r.cpp_initialize_exported)
    out += "exported by " + r.cpp_initialize_module + "\n";
  else
    out += r.cpp_initialize_problem.empty() ? "not checked\n" : "MISSING: " + r.cpp_initialize_problem + "\n";

  const CompilerInitCheck& c = r.init;
  out += "  CPPCompilerInit in " + c.core_module + ": ";
  if (!c.export_found || !c.decided) {
    out += (c.export_found ? "not checked: " : "not found: ") + c.refusal + "\n";
  } else {
    out += "at " + Hex32(c.address) + " (RVA " + Hex32(c.rva) + ", " +
           (c.code_section.empty() ? "no section" : "section " + c.code_section + " " + c.code_permissions) +
           ")" + (c.resolved_in != c.core_module ? ", forwarded to " + c.resolved_in : "") + "\n";
    if (c.code_readable) {
      out += "    first instruction: " + CodeBytes(c) + "  " + c.instruction + "\n";
      out += std::string("    opcode accepted: ") + (c.opcode_accepted ? "yes" : "no") + "\n";
    }
    if (c.opcode_accepted) {
      out += "    operand " + Hex32(c.operand) + ": ";
      if (!c.operand_in_module)
        out += "outside the module\n";
      else if (c.operand_section.empty())
        out += "in no section\n";
      else
        out += "section " + c.operand_section + " " + c.operand_permissions + " (ends at " +
               Hex32(c.operand_section_end) + "); " +
               std::to_string(compiler_init_form::kRecordBytes) + " bytes " +
               (c.record_fits ? "fit there" : "do not fit there") +
               (c.record_readable ? ", readable" : ", not all readable") + "\n";
    }
    out += std::string("    accepted by the plug-in: ") + (c.accepted ? "yes" : "no, " + c.refusal) + "\n";
  }
  for (const std::string& note : r.notes) out += "  note: " + note + "\n";
  out += "  verdict: " + r.verdict_text + "\n";
  return out;
}

std::string JsonReport(const std::vector<VersionReport>& reports, const std::vector<std::string>& folders,
                       int exit_code) {
  std::string out = "{\n  \"folders\": " + JsonList(folders) + ",\n  \"versions\": [";
  for (size_t i = 0; i < reports.size(); ++i) {
    const VersionReport& r = reports[i];
    const CompilerInitCheck& c = r.init;
    out += i ? ",\n    {" : "\n    {";
    out += "\"version\": " + std::to_string(r.version->version);
    out += ", \"module\": " + Json(r.module_path);
    out += ", \"module_error\": " + Json(r.module_error);
    out += ",\n     \"imports\": [";
    for (size_t k = 0; k < r.imports.size(); ++k) {
      const ImportCheck& ic = r.imports[k];
      out += (k ? ",\n       {" : "\n       {");
      out += "\"module\": " + Json(ic.module) + ", \"path\": " + Json(ic.path) +
             ", \"system\": " + Json(ic.system) + ", \"checked\": " + Json(ic.checked) +
             ", \"names\": " + JsonNumber(ic.names) + ", \"missing\": " + JsonList(ic.problems) + "}";
    }
    out += "],\n     \"cpp_initialize\": {\"module\": " + Json(r.cpp_initialize_module) +
           ", \"exported\": " + Json(r.cpp_initialize_exported) +
           ", \"problem\": " + Json(r.cpp_initialize_problem) + "}";
    out += ",\n     \"compiler_init\": {\"core_module\": " + Json(c.core_module) +
           ", \"core_path\": " + Json(c.core_path) + ", \"found\": " + Json(c.export_found) +
           ", \"address\": " + JsonNumber(c.address) + ", \"rva\": " + JsonNumber(c.rva) +
           ", \"code_section\": " + Json(c.code_section) +
           ", \"code_permissions\": " + Json(c.code_permissions) +
           ", \"code_readable\": " + Json(c.code_readable) + ", \"bytes\": " + Json(CodeBytes(c)) +
           ", \"instruction\": " + Json(c.instruction) +
           ", \"opcode_accepted\": " + Json(c.opcode_accepted) +
           ", \"operand\": " + JsonNumber(c.operand) +
           ", \"operand_in_module\": " + Json(c.operand_in_module) +
           ", \"operand_section\": " + Json(c.operand_section) +
           ", \"operand_permissions\": " + Json(c.operand_permissions) +
           ", \"record_fits\": " + Json(c.record_fits) +
           ", \"record_readable\": " + Json(c.record_readable) +
           ", \"accepted\": " + Json(c.accepted) + ", \"refusal\": " + Json(c.refusal) + "}";
    out += ",\n     \"notes\": " + JsonList(r.notes);
    out += ",\n     \"verdict\": " + Json(VerdictKey(r.verdict)) +
           ", \"verdict_text\": " + Json(r.verdict_text) +
           ", \"exit_code\": " + std::to_string(ExitCode(r.verdict)) + "}";
  }
  out += "\n  ],\n  \"exit_code\": " + std::to_string(exit_code) + "\n}\n";
  return out;
}

}  // namespace lmcheck
