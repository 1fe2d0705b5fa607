// Everything in which the two builds of the plug-in differ, selected by LM_HOST_VERSION
// (60: the module for host version 6; 50: host version 5). Every other source is the same
// for both builds. The resource compiler reads this file too (RC_INVOKED), so everything
// beyond the C++-only includes is a macro.
#pragma once
#if !defined(RC_INVOKED)
#include "abi/guid.h"
#endif
#include "abi/host_names.h"
#include "abi/package_info.h"

#if !defined(LM_HOST_VERSION) || (LM_HOST_VERSION != 60 && LM_HOST_VERSION != 50)
#error "LM_HOST_VERSION must be 60 or 50"
#endif

#define LM_DISPLAY_NAME "Lorrimond"
#define LM_MAIN_UNIT "Quillmere_Main"
// The main unit as the names of its exported start-up and shut-down routines spell it.
#define LM_MAIN_UNIT_SYMBOL "Quillmere_main"

#if LM_HOST_VERSION == 60
#define LM_MODULE_FILE "Quillmere60.bpl"
#define LM_PACKAGE_STEM "Quillmere"
#define LM_CORE_MODULE "coreide60.bpl"
#define LM_IMAGE_BASE 0x01480000
// {577ECE00-59EE-4F21-8190-9FD8A45FE550}
#define LM_SERVICES_GUID_INIT {0x577ECE00, 0x59EE, 0x4F21, {0x81, 0x90, 0x9F, 0xD8, 0xA4, 0x5F, 0xE5, 0x50}}
// The host units the main unit depends on, in start-up order, as the build tool lists them in
// the unit table: System, Sysutils, Variants, Classes from rtl60.bpl; Graphics, Controls,
// Forms from vcl60.bpl; Toolsapi from designide60.bpl.
#define LM_HOST_UNITS(X) \
  X(System) X(Sysutils) X(Variants) X(Classes) X(Graphics) X(Controls) X(Forms) X(Toolsapi)
// PACKAGEINFO: the required packages, and the package name, which only this build tool writes.
#define LM_REQUIRED_PACKAGE_COUNT 2
#define LM_REQUIRED_PACKAGES_RC LM_PI_NAME("designide60.bpl"), LM_PI_NAME("rtl60.bpl")
#define LM_PACKAGE_NAME_RC , LM_PI_NAME(LM_PACKAGE_STEM)
// This runtime's module start-up only registers the module.
#define LM_SYSINIT_LOADS_RESOURCE_MODULE 0
#define LM_VERSION_HAS_LAST_COMPILED 0
#else
#define LM_MODULE_FILE "Quillmere50.bpl"
#define LM_PACKAGE_STEM "Quillmere50"
#define LM_CORE_MODULE "coride50.bpl"
#define LM_IMAGE_BASE 0x01500000
// {7FD1CE91-E053-11D1-AB0B-00C04FB16FB3}
#define LM_SERVICES_GUID_INIT {0x7FD1CE91, 0xE053, 0x11D1, {0xAB, 0x0B, 0x00, 0xC0, 0x4F, 0xB1, 0x6F, 0xB3}}
// All of them from Vcl50.bpl, which holds the runtime, the class library and Toolsapi.
#define LM_HOST_UNITS(X) \
  X(System) X(Sysutils) X(Classes) X(Graphics) X(Controls) X(Forms) X(Toolsapi)
#define LM_REQUIRED_PACKAGE_COUNT 1
#define LM_REQUIRED_PACKAGES_RC LM_PI_NAME("Vcl50")
#define LM_PACKAGE_NAME_RC
// This runtime's module start-up also looks for a language resource module.
#define LM_SYSINIT_LOADS_RESOURCE_MODULE 1
#define LM_VERSION_HAS_LAST_COMPILED 1
#endif

// The contained units of PACKAGEINFO, the same list in both builds: the package unit
// (marked), the main unit, and SysInit, which every module carries for itself.
#define LM_CONTAINED_UNIT_COUNT 3
#define LM_CONTAINED_UNITS_RC                                     \
  LM_PI_UNIT(LM_UNIT_FLAG_PACKAGE_UNIT_RC, LM_PACKAGE_STEM),      \
      LM_PI_UNIT(LM_UNIT_FLAG_NONE_RC, LM_MAIN_UNIT),             \
      LM_PI_UNIT(LM_UNIT_FLAG_PER_MODULE_RC, "SysInit")

// {E052204F-ECE9-11D1-AB19-00C04FB16FB3}, the same in both builds.
#define LM_NOTIFIER_GUID_INIT {0xE052204F, 0xECE9, 0x11D1, {0xAB, 0x19, 0x00, 0xC0, 0x4F, 0xB1, 0x6F, 0xB3}}

// The message box shown when the host core module lacks the function that leads to the
// callback record.
#define LM_MESSAGE_CAPTION LM_DISPLAY_NAME
#define LM_MISSING_SYMBOL_TEXT                                                          \
  LM_DISPLAY_NAME " could not be installed because the Symbol'" LM_NAME_CPP_COMPILER_INIT \
                  "' was not found in " LM_CORE_MODULE

// The message box shown when the host core module has the function but its code is not of
// the form through which the plug-in finds the callback record; the compiler is left alone.
#define LM_UNEXPECTED_SYMBOL_TEXT                                                         \
  LM_DISPLAY_NAME " could not be installed because the Symbol'" LM_NAME_CPP_COMPILER_INIT \
                  "' was found in " LM_CORE_MODULE " but not in the expected form"
