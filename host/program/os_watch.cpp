#include "host/program/os_watch.h"

namespace lmhost {
namespace {

std::vector<MessageBoxCall> g_message_boxes;
int64_t g_attribute_queries = 0;
std::vector<std::string> g_attribute_paths;

int WINAPI RecordingMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  g_message_boxes.push_back({owner, text ? text : "", caption ? caption : "", type});
  return IDOK;
}

DWORD WINAPI CountingGetFileAttributes(LPCSTR path) {
  ++g_attribute_queries;
  g_attribute_paths.push_back(path ? path : "");
  return GetFileAttributesA(path);
}

}  // namespace

bool MessageBoxWatch::Attach(HMODULE module) {
  g_message_boxes.clear();
  return patch_.Apply(module, "user32.dll", "MessageBoxA", reinterpret_cast<void*>(&RecordingMessageBox));
}
MessageBoxWatch::~MessageBoxWatch() { g_message_boxes.clear(); }
const std::vector<MessageBoxCall>& MessageBoxWatch::calls() const { return g_message_boxes; }

bool FileAttributeWatch::Attach(HMODULE module) {
  g_attribute_queries = 0;
  g_attribute_paths.clear();
  return patch_.Apply(module, "kernel32.dll", "GetFileAttributesA",
                      reinterpret_cast<void*>(&CountingGetFileAttributes));
}
FileAttributeWatch::~FileAttributeWatch() {
  g_attribute_queries = 0;
  g_attribute_paths.clear();
}
int64_t FileAttributeWatch::queries() const { return g_attribute_queries; }
const std::vector<std::string>& FileAttributeWatch::paths() const { return g_attribute_paths; }

}  // namespace lmhost
