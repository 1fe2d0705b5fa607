// The runtime's package-information format: the PACKAGEINFO resource by which the host's
// package loader recognises a package module and learns what it contains. This header is
// read by the resource compiler as well as by C++, so it holds macros only.
//
// Layout (little-endian, byte-packed, no alignment or padding):
//
//   UInt32  Flags            LM_PACKAGE_FLAG_* bits below
//   UInt32  RequiresCount
//   RequiresCount times:
//     char  Name[]           a package that must be loaded first, zero-terminated
//   UInt32  ContainsCount
//   ContainsCount times:
//     Byte  UnitFlags        LM_UNIT_FLAG_* bits below
//     char  Name[]           a unit compiled into the module, zero-terminated
//   char    PackageName[]    zero-terminated; written by the version-6 build tool only, so a
//                            reader takes it as present exactly when bytes remain
//
// Names are 8-bit text compared without regard to letter case, as the host's unit names are.
#pragma once

// Flags word.
#define LM_PACKAGE_FLAG_NEVER_BUILD 0x00000001   // never rebuilt implicitly by the host
#define LM_PACKAGE_FLAG_DESIGN_ONLY 0x00000002   // loaded by the IDE only, never by programs
#define LM_PACKAGE_FLAG_RUN_ONLY 0x00000004      // loaded by programs only
#define LM_PACKAGE_PRODUCER_MASK 0x0C000000      // bits 26-27: the build tool that made it
#define LM_PACKAGE_PRODUCER_CPP 0x0C000000       //   3: the C++ package build tool
#define LM_PACKAGE_KIND_MASK 0xC0000000          // bits 30-31: what kind of module
#define LM_PACKAGE_KIND_PACKAGE 0x40000000       //   1: a package (0: a program, 2: a library)

// The flags of both builds of the plug-in: a design-time package of the C++ build tool that
// is never rebuilt implicitly. Spelled as one literal because the resource compiler needs
// it so; abi/package.h checks that it is the sum of the bits above.
#define LM_PLUGIN_PACKAGE_FLAGS 0x4C000003

// Unit flags byte, and the same values as string escapes for the resource compiler.
#define LM_UNIT_FLAG_PACKAGE_UNIT 0x01  // the package's own unit (one per package)
#define LM_UNIT_FLAG_PER_MODULE 0x02    // every module carries its own copy (SysInit): such a
                                        // unit never clashes with another package's
#define LM_UNIT_FLAG_NONE_RC "\000"
#define LM_UNIT_FLAG_PACKAGE_UNIT_RC "\001"
#define LM_UNIT_FLAG_PER_MODULE_RC "\002"

// Pieces of the resource as resource-compiler data items.
#define LM_RC_DWORD(value) LM_RC_DWORD_(value)
#define LM_RC_DWORD_(value) value##L
#define LM_PI_NAME(name) name "\0"
#define LM_PI_UNIT(flags_rc, name) flags_rc name "\0"
