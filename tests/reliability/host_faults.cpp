#include "tests/reliability/host_faults.h"

#include <psapi.h>

#include <iterator>

namespace faults {
namespace {

int64_t g_message_boxes = 0;
void* g_released_page = nullptr;  // an address in no mapping
void* g_zero_code = nullptr;      // readable bytes that are no routine of the expected form

HMODULE WINAPI FaultyGetModuleHandle(LPCSTR name) {
  const LmFaultKind fault = FaultOnEntry(kFaultGetModuleHandle);
  HMODULE module = GetModuleHandleA(name);
  if (fault == kFaultRaiseAfter) FaultRaise();
  if (fault == kFaultAnswer) return reinterpret_cast<HMODULE>(static_cast<uintptr_t>(FaultValue()));
  if (fault == kFaultMisbehave) return GetModuleHandleA("kernel32.dll");  // another module
  return module;
}

FARPROC WINAPI FaultyGetProcAddress(HMODULE module, LPCSTR name) {
  const LmFaultKind fault = FaultOnEntry(kFaultGetProcAddress);
  FARPROC found = GetProcAddress(module, name);
  if (fault == kFaultRaiseAfter) FaultRaise();
  if (fault == kFaultAnswer) return reinterpret_cast<FARPROC>(static_cast<uintptr_t>(FaultValue()));
  if (fault == kFaultMisbehave) {
    return reinterpret_cast<FARPROC>(FaultValue() == 1 ? g_released_page : g_zero_code);
  }
  return found;
}

SIZE_T WINAPI FaultyVirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T length) {
  const LmFaultKind fault = FaultOnEntry(kFaultVirtualQuery);
  const SIZE_T n = VirtualQuery(address, info, length);
  if (fault == kFaultRaiseAfter) FaultRaise();
  if (fault == kFaultAnswer) return FaultValue();
  if (fault == kFaultMisbehave && n == sizeof *info) {
    info->RegionSize = FaultValue() == 1 ? 0 : 0xFFFFF000u;  // no progress, or past the top
  }
  return n;
}

DWORD WINAPI FaultyGetFileAttributes(LPCSTR path) {
  const LmFaultKind fault = FaultOnEntry(kFaultGetFileAttributes);
  const DWORD attributes = GetFileAttributesA(path);
  if (fault == kFaultRaiseAfter) FaultRaise();
  if (fault == kFaultAnswer) return FaultValue();
  return attributes;
}

int WINAPI FaultyMessageBox(HWND, LPCSTR, LPCSTR, UINT) {
  const LmFaultKind fault = FaultOnEntry(kFaultMessageBox);
  ++g_message_boxes;  // recorded, never shown
  if (fault == kFaultRaiseAfter) FaultRaise();
  if (fault == kFaultAnswer) return static_cast<int>(FaultValue());
  return IDOK;
}

struct OsSlot {
  const char* dll;
  const char* function;
  void* replacement;
};

const OsSlot kOsSlots[] = {
    {"kernel32.dll", "GetModuleHandleA", reinterpret_cast<void*>(&FaultyGetModuleHandle)},
    {"kernel32.dll", "GetProcAddress", reinterpret_cast<void*>(&FaultyGetProcAddress)},
    {"kernel32.dll", "VirtualQuery", reinterpret_cast<void*>(&FaultyVirtualQuery)},
    {"kernel32.dll", "GetFileAttributesA", reinterpret_cast<void*>(&FaultyGetFileAttributes)},
    {"user32.dll", "MessageBoxA", reinterpret_cast<void*>(&FaultyMessageBox)},
};
const int kOsSlotCount = sizeof kOsSlots / sizeof kOsSlots[0];
static_assert(kOsSlotCount == 5, "one patch per slot");

}  // namespace

void FaultyOs::Prepare() {
  g_released_page = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  VirtualFree(g_released_page, 0, MEM_RELEASE);
  g_zero_code = VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

int64_t FaultyOs::MessageBoxes() { return g_message_boxes; }

void FaultyOs::Attach(HMODULE module) {
  for (int i = 0; i < kOsSlotCount; ++i)
    patches_[i].Apply(module, kOsSlots[i].dll, kOsSlots[i].function, kOsSlots[i].replacement);
}

void FaultyOs::Detach() {
  for (lmhost::ImportPatch& patch : patches_) patch.Restore();
}

void Switches::Find() {
  HMODULE modules[256];
  DWORD bytes = 0;
  EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &bytes);
  for (DWORD i = 0; i < bytes / sizeof(HMODULE); ++i) {
    auto a = reinterpret_cast<LmFaultArmFn>(
        reinterpret_cast<void*>(GetProcAddress(modules[i], LM_FAULT_ARM)));
    auto s = reinterpret_cast<LmFaultGetStatsFn>(
        reinterpret_cast<void*>(GetProcAddress(modules[i], LM_FAULT_GET_STATS)));
    if (a == nullptr || s == nullptr) continue;
    arm.push_back(a);
    stats.push_back(s);
  }
}

void Switches::Arm(const LmFaultPlan& plan) const {
  for (LmFaultArmFn a : arm) a(&plan);
}

LmFaultStats Switches::Sum() const {
  LmFaultStats sum;
  for (LmFaultGetStatsFn s : stats) {
    LmFaultStats one;
    s(&one);
    for (int p = 0; p < kFaultPoints; ++p) sum.calls[p] += one.calls[p];
    sum.fired |= one.fired;
  }
  return sum;
}

const Variant kRaiseBefore = {kFaultRaiseBefore, 0, "raises before"};
const Variant kRaiseAfter = {kFaultRaiseAfter, 0, "raises after"};
const Variant kRaiseBeforeKeeping = {kFaultRaiseBefore, 0, "raises before", 1};
const Variant kRaiseAfterKeeping = {kFaultRaiseAfter, 0, "raises after", 1};

std::vector<PointCases> PointTable() {
  const Variant counts[] = {{kFaultAnswer, 0, "answers 0"}, {kFaultAnswer, 0xFFFFFFFFu, "answers -1"}};
  const Variant entry_odd[] = {{kFaultAnswer, 0xFFFFFFFFu, "answers -1"},
                               {kFaultAnswer, 0, "answers 0"},
                               {kFaultAnswer, 0x7FFFFFFFu, "answers 0x7FFFFFFF"},
                               {kFaultAnswer, 0x80000000u, "answers 0x80000000"},
                               {kFaultMisbehave, 1, "swaps two bytes of the path"},
                               {kFaultMisbehave, 2, "upper-cases the path"}};
  std::vector<PointCases> table = {
      {kFaultGetModuleHandle, "GetModuleHandleA",
       {kRaiseBefore, kRaiseAfter, {kFaultAnswer, 0, "answers null"},
        {kFaultAnswer, 0x7FFF0000u, "answers an unmapped address"},
        {kFaultMisbehave, 0, "answers another module"}}},
      {kFaultGetProcAddress, "GetProcAddress",
       {kRaiseBefore, kRaiseAfter, {kFaultAnswer, 0, "answers null"},
        {kFaultAnswer, 0xFFFFFFFFu, "answers -1"},
        {kFaultMisbehave, 1, "answers an unmapped address"},
        {kFaultMisbehave, 2, "answers zeroed memory"}}},
      {kFaultVirtualQuery, "VirtualQuery",
       {kRaiseBefore, kRaiseAfter, {kFaultAnswer, 0, "answers 0"},
        {kFaultAnswer, sizeof(MEMORY_BASIC_INFORMATION) + 4, "answers more than asked"},
        {kFaultMisbehave, 1, "describes a region of size 0"},
        {kFaultMisbehave, 2, "describes a region past the top"}}},
      {kFaultCppInitialize, "CppInitialize", {kRaiseBefore, kRaiseAfter}},
      {kFaultInterfaceCast, "the interface cast",
       {kRaiseBefore, kRaiseAfter, {kFaultAnswer, 0, "gives no reference and no error"}}},
      {kFaultAddNotifier, "AddNotifier",
       {kRaiseBefore, kRaiseAfter, {kFaultMisbehave, 1, "counts and gives back, then raises"},
        {kFaultAnswer, 0, "answers index 0"}, {kFaultAnswer, 0xFFFFFFFFu, "answers index -1"},
        {kFaultAnswer, 0x7FFFFFFFu, "answers index 0x7FFFFFFF"}}},
      {kFaultRemoveNotifier, "RemoveNotifier", {kRaiseBefore, kRaiseAfter}},
      {kFaultQueryInterface, "QueryInterface on the notifier",
       {kRaiseBefore, kRaiseAfterKeeping, {kFaultAnswer, 0x80004002u, "answers no-interface"}}},
      {kFaultAddRef, "_AddRef on the notifier",
       {kRaiseBefore, kRaiseAfterKeeping, counts[0], counts[1]}},
      {kFaultRelease, "_Release on the notifier",
       {kRaiseBeforeKeeping, kRaiseAfter, counts[0], counts[1]}},
      {kFaultEntry0, "entry 0", {kRaiseBefore, kRaiseAfter}},
      {kFaultEntry6, "entry 6", {kRaiseBefore, kRaiseAfter}},
      {kFaultGetFileAttributes, "GetFileAttributesA",
       {kRaiseBefore, kRaiseAfter, {kFaultAnswer, 0xFFFFFFFFu, "answers no attributes"},
        {kFaultAnswer, 0, "answers 0"}, {kFaultAnswer, 0x10, "answers a folder"},
        {kFaultAnswer, 0xFFFFFFFEu, "answers 0xFFFFFFFE"}}},
      {kFaultGetMem, "GetMem", {kRaiseBefore, kRaiseAfter, {kFaultAnswer, 0, "answers null"}}},
      {kFaultFreeMem, "FreeMem", {kRaiseBeforeKeeping, kRaiseAfter}},
      {kFaultMessageBox, "MessageBoxA",
       {kRaiseBefore, kRaiseAfter, {kFaultAnswer, 0, "answers 0"},
        {kFaultAnswer, 0xFFFFFFFFu, "answers -1"}},
       true},
  };
  for (PointCases& p : table) {
    if (p.point == kFaultEntry0 || p.point == kFaultEntry6)
      p.variants.insert(p.variants.end(), std::begin(entry_odd), std::end(entry_odd));
  }
  return table;
}

}  // namespace faults
