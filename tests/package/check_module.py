#!/usr/bin/env python3
"""Checks a built plug-in module file as the host and the operating system see it, reading it
only from outside (llvm-readobj, llvm-objdump, and the file's own bytes): the headers, the
sections and their permissions, the base relocations against every absolute address in the
code and data, the export and import tables, TLS and constructor tables, the resources, the
texts and GUIDs stored in the image, and how every routine that the host or the compiler
calls returns. Every expected value is written out here as a literal.

The routines that no export names (the caching wrappers, the notifier's operations) are found
through the symbols in the module's debug file, FILE.debug beside the module.

Usage: check_module.py MODULE 60|50 [LLVM-READOBJ [LLVM-OBJDUMP]] [--debug-file FILE]
Prints "FAILED [row]: what is wrong" for each failed check and a summary line; exits 1 when
any check fails, also when the file cannot be read at all.
"""
import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
from pathlib import Path

# ---------------------------------------------------------------------------------------------
# What the files must hold.

SYMBOL = '@Cominout@CPPCompilerInit$qqrpqqsr22Cominout@TCppCallbacks$v'
CAPTION = 'Lorrimond'
NOTIFIER_GUID = '{E052204F-ECE9-11D1-AB19-00C04FB16FB3}'


def missing_text(core):
    return ("Lorrimond could not be installed because the Symbol'" + SYMBOL +
            "' was not found in " + core)


def unexpected_text(core):
    return ("Lorrimond could not be installed because the Symbol'" + SYMBOL +
            "' was found in " + core + " but not in the expected form")


# The import table, exactly: module as spelled in the file -> the functions imported from it.
# Both builds import the OS functions through the same import libraries, so their modules are
# spelled KERNEL32.dll and USER32.dll.
IMPORTS_60 = {
    'rtl60.bpl': [
        '@Classes@Finalization$qqrv', '@Classes@initialization$qqrv',
        '@System@@FreeMem$qqrpv', '@System@@GetMem$qqri', '@System@@IntfCast$qqrpvrx5_GUIDppv',
        '@System@Finalization$qqrv', '@System@initialization$qqrv',
        '@System@PackageLoad$qqrpx23System@PackageInfoTable',
        '@System@PackageUnload$qqrpx23System@PackageInfoTable',
        '@System@RegisterModule$qqrp17System@TLibModule',
        '@System@UnregisterModule$qqrp17System@TLibModule',
        '@System@TInterfacedObject@QueryInterface$qqsrx5_GUIDpv',
        '@System@TInterfacedObject@_AddRef$qqsv', '@System@TInterfacedObject@_Release$qqsv',
        '@System@TObject@$bdtr$qqrv',
        '@Sysutils@Finalization$qqrv', '@Sysutils@initialization$qqrv',
        '@Variants@Finalization$qqrv', '@Variants@initialization$qqrv'],
    'designide60.bpl': [
        '@Toolsapi@BorlandIDEServices',
        '@Toolsapi@Finalization$qqrv', '@Toolsapi@initialization$qqrv',
        '@Toolsapi@TNotifierObject@AfterSave$qqrv', '@Toolsapi@TNotifierObject@BeforeSave$qqrv',
        '@Toolsapi@TNotifierObject@Destroyed$qqrv', '@Toolsapi@TNotifierObject@Modified$qqrv'],
    'vcl60.bpl': [
        '@Controls@Finalization$qqrv', '@Controls@initialization$qqrv',
        '@Forms@Finalization$qqrv', '@Forms@initialization$qqrv',
        '@Graphics@Finalization$qqrv', '@Graphics@initialization$qqrv'],
    'bccide.dll': ['CppInitialize'],
    'KERNEL32.dll': ['GetFileAttributesA', 'GetModuleFileNameA', 'GetModuleHandleA',
                     'GetProcAddress', 'LoadLibraryA', 'VirtualQuery'],
    'USER32.dll': ['MessageBoxA'],
}

IMPORTS_50 = {
    'Vcl50.bpl': [
        '@Classes@Finalization$qqrv', '@Classes@initialization$qqrv',
        '@Controls@Finalization$qqrv', '@Controls@initialization$qqrv',
        '@Forms@Finalization$qqrv', '@Forms@initialization$qqrv',
        '@Graphics@Finalization$qqrv', '@Graphics@initialization$qqrv',
        '@System@@FreeMem$qqrpv', '@System@@GetMem$qqri', '@System@@IntfCast$qqrpvrx5_GUIDppv',
        '@System@Finalization$qqrv', '@System@initialization$qqrv',
        '@System@LoadResourceModule$qqrpc',
        '@System@PackageLoad$qqrpx23System@PackageInfoTable',
        '@System@PackageUnload$qqrpx23System@PackageInfoTable',
        '@System@RegisterModule$qqrp17System@TLibModule',
        '@System@UnregisterModule$qqrp17System@TLibModule',
        '@System@TInterfacedObject@QueryInterface$qqsrx5_GUIDpv',
        '@System@TInterfacedObject@_AddRef$qqsv', '@System@TInterfacedObject@_Release$qqsv',
        '@System@TObject@$bdtr$qqrv',
        '@Sysutils@Finalization$qqrv', '@Sysutils@initialization$qqrv',
        '@Toolsapi@BorlandIDEServices',
        '@Toolsapi@Finalization$qqrv', '@Toolsapi@initialization$qqrv',
        '@Toolsapi@TNotifierObject@AfterSave$qqrv', '@Toolsapi@TNotifierObject@BeforeSave$qqrv',
        '@Toolsapi@TNotifierObject@Destroyed$qqrv', '@Toolsapi@TNotifierObject@Modified$qqrv'],
    'bccide.dll': ['CppInitialize'],
    'KERNEL32.dll': ['FreeLibrary', 'GetFileAttributesA', 'GetModuleFileNameA', 'GetModuleHandleA',
                     'GetProcAddress', 'LoadLibraryA', 'VirtualQuery'],
    'USER32.dll': ['MessageBoxA'],
}

# The sections of both builds in file order, with their characteristics: code is read and
# execute only; .bss, .idata (bound by the loader) and .rsrc are read and write; .reloc is
# discardable. A constructor or TLS section would appear here as an extra.
SECTIONS = [('.text', 0x60000020), ('.rdata', 0x40000040), ('.bss', 0xC0000080),
            ('.edata', 0x40000040), ('.idata', 0xC0000040), ('.rsrc', 0xC0000040),
            ('.reloc', 0x42000040)]

BUILDS = {
    '60': dict(file='Quillmere60.bpl', stem='Quillmere', base=0x01480000, core='coreide60.bpl',
               services_guid='{577ECE00-59EE-4F21-8190-9FD8A45FE550}', imports=IMPORTS_60,
               requires=['designide60.bpl', 'rtl60.bpl'], package_name='Quillmere',
               last_compiled=False, other='50'),
    '50': dict(file='Quillmere50.bpl', stem='Quillmere50', base=0x01500000, core='coride50.bpl',
               services_guid='{7FD1CE91-E053-11D1-AB0B-00C04FB16FB3}', imports=IMPORTS_50,
               requires=['Vcl50'], package_name=None, last_compiled=True, other='60'),
}

MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
SUBSYSTEM_WINDOWS_GUI = 2
FILE_RELOCS_STRIPPED, FILE_DLL = 0x0001, 0x2000
# Executable image, line numbers and local symbols stripped, 32-bit machine, debug
# information stripped, DLL.
FILE_CHARACTERISTICS = 0x230E
DLL_CHARACTERISTICS = 0x0140  # dynamic base, NX compatible
SCN_EXECUTE, SCN_WRITE = 0x20000000, 0x80000000

VERSION_KEYS = ['CompanyName', 'FileDescription', 'FileVersion', 'InternalName',
                'LegalCopyright', 'LegalTrademarks', 'OriginalFilename', 'ProductName',
                'ProductVersion', 'Comments']
LEGAL_COPYRIGHT = 'Copyright (C) 2026 the Lorrimond developers'
ICON_IMAGE_SHA256 = '053f7dd11079df050cbdeb065b102145a1c821624949c2ad02180c7364ba39c4'
NEUTRAL, GERMAN = 0, 0x0407

# How the routines that the host or the compiler calls must return: the convention and the
# bytes of stack arguments the routine removes. The entry point removes its three arguments;
# the wrappers their path; the notifier's operations as the host's interfaces declare them.
STDCALL, REGISTER = 'stack', 'register'
NOTIFIER_OPERATIONS = [
    ('QueryInterface', STDCALL, 12), ('_AddRef', STDCALL, 4), ('_Release', STDCALL, 4),
    ('AfterSave', REGISTER, 0), ('BeforeSave', REGISTER, 0), ('Destroyed', REGISTER, 0),
    ('Modified', REGISTER, 0), ('FileNotification', REGISTER, 4),
    ('BeforeCompile', REGISTER, 0), ('AfterCompile', REGISTER, 0)]
# Symbols (from the debug file) of what no export names.
WRAPPER_SYMBOLS = [('HookedLookup', '__Z12HookedLookupPKc@4'),
                   ('HookedQuery', '__Z11HookedQueryPKc@4')]
NOTIFIER_METHODS_SYMBOL = '__ZN12_GLOBAL__N_1L16kNotifierMethodsE'
NOTIFIER_CLASS_SYMBOL = '__ZN12_GLOBAL__N_1L24kCacheClearNotifierClassE'
CTOR_LISTS = ['___CTOR_LIST__', '___DTOR_LIST__']


# ---------------------------------------------------------------------------------------------
# Reading the file.

class Unreadable(Exception):
    """The file, or a part of it, cannot be read as the module it should be."""


def run_tool(tool, *args):
    try:
        done = subprocess.run([tool, *map(str, args)], capture_output=True, text=True,
                              errors='replace')
    except OSError as e:
        raise Unreadable(f'cannot run {tool}: {e}')
    if done.returncode != 0:
        raise Unreadable(f'{Path(tool).name} {" ".join(map(str, args[:-1]))} refused '
                         f'{Path(str(args[-1])).name}: {done.stderr.strip() or done.stdout.strip()}')
    return done.stdout


def field(text, key, where='headers'):
    m = re.search(rf'^\s*{key}: (?:\S+ \()?(0x[0-9A-Fa-f]+|\d+)\)?\s*$', text, re.M)
    if not m:
        raise Unreadable(f'no {key} among the {where}')
    return int(m.group(1), 0)


def flags(text, header):
    """The Characteristics of the named header block of llvm-readobj's --file-headers."""
    m = re.search(rf'{header} \{{.*?Characteristics \[ \((0x[0-9A-Fa-f]+)\)', text, re.S)
    if not m:
        raise Unreadable(f'no Characteristics in the {header}')
    return int(m.group(1), 16)


def guid_bytes(text):
    parts = text.strip('{}').split('-')
    return struct.pack('<IHH', int(parts[0], 16), int(parts[1], 16), int(parts[2], 16)) + \
        bytes.fromhex(parts[3] + parts[4])


class Image:
    """A module file: its bytes, headers and sections, and reads at virtual addresses."""

    def __init__(self, path, readobj, objdump=None):
        self.path = Path(path)
        self.objdump = objdump
        try:
            self.data = self.path.read_bytes()
        except OSError as e:
            raise Unreadable(f'cannot read {self.path}: {e.strerror}')
        self.readobj = readobj
        self.headers = run_tool(readobj, '--file-headers', self.path)
        self.base = field(self.headers, 'ImageBase')
        self.size = field(self.headers, 'SizeOfImage')
        self.sections = []
        text = run_tool(readobj, '--sections', self.path)
        for block in re.findall(r'Section \{(.*?)\n  \}', text, re.S):
            name = re.search(r'Name: (\S+)', block)
            if not name:
                raise Unreadable('a section without a name')
            self.sections.append(dict(
                name=name.group(1), va=field(block, 'VirtualAddress', 'section headers'),
                vsize=field(block, 'VirtualSize', 'section headers'),
                raw=field(block, 'PointerToRawData', 'section headers'),
                rawsize=field(block, 'RawDataSize', 'section headers'),
                flags=int(re.search(r'Characteristics \[ \((0x[0-9A-Fa-f]+)\)', block).group(1), 16)))

    def section(self, name):
        return next((s for s in self.sections if s['name'] == name), None)

    def section_of(self, rva):
        return next((s for s in self.sections if s['va'] <= rva < s['va'] + max(s['vsize'], 1)), None)

    def bytes_at(self, va, n):
        rva = va - self.base
        s = self.section_of(rva)
        if s is None or rva + n > s['va'] + s['rawsize']:
            raise Unreadable(f'0x{va:X} is not in the file data of any section')
        at = s['raw'] + rva - s['va']
        if at + n > len(self.data):
            raise Unreadable(f'0x{va:X} lies beyond the end of the file')
        return self.data[at:at + n]

    def word(self, va):
        return struct.unpack('<I', self.bytes_at(va, 4))[0]

    def in_image(self, value):
        return self.base <= value < self.base + self.size


def exports(text):
    """name -> RVA"""
    return {name: int(rva, 16) for name, rva in
            re.findall(r'Name: (\S+)\n\s+RVA: (0x[0-9A-Fa-f]+)', text)}


def imports(text):
    """[(module, IAT RVA, [function names])] in file order."""
    out = []
    for block in re.findall(r'Import \{\n(.*?)\n\}', text, re.S):
        name = re.search(r'Name: (\S+)', block).group(1)
        iat = int(re.search(r'ImportAddressTableRVA: (0x[0-9A-Fa-f]+)', block).group(1), 16)
        out.append((name, iat, re.findall(r'Symbol: (\S+) \(', block)))
    return out


def resources(text):
    """(type, name, language) -> bytes, from llvm-readobj's resource dump."""
    out = {}
    kind = name = language = None
    data = None
    for line in text.splitlines():
        s = line.strip()
        if s.startswith('Type: '):
            kind = s[len('Type: '):].split(' (')[0].rstrip(' [')
        elif s.startswith('Name: '):
            name = s[len('Name: '):].rstrip(' [')
            m = re.match(r'\(ID (\d+)\)', name)
            name = int(m.group(1)) if m else name
        elif s.startswith('Language: '):
            language = int(re.search(r'ID (\d+)', s).group(1))
        elif s == 'Data (':
            data = bytearray()
        elif s == ')' and data is not None:
            out[(kind, name, language)] = bytes(data)
            data = None
        elif data is not None:
            hexpart = s.split(':', 1)[1].split('|')[0]
            data += bytes.fromhex(hexpart.replace(' ', ''))
    return out


def disassemble(objdump, path):
    """[(va, instruction bytes, mnemonic, operands)] of .text, in address order."""
    text = run_tool(objdump, '-d', '--x86-asm-syntax=intel', '--print-imm-hex', '-j', '.text', path)
    out = []
    for m in re.finditer(r'^\s*([0-9a-f]+):\s((?:[0-9a-f]{2} ?)+)\s*\t(\S+)(?:\t(.*))?$', text, re.M):
        operands = re.sub(r'\s*<[^>]*>', '', m.group(4) or '')
        out.append((int(m.group(1), 16), bytes.fromhex(m.group(2).replace(' ', '')), m.group(3),
                    operands))
    lines = len(re.findall(r'^\s*[0-9a-f]+:\s', text, re.M))
    if len(out) != lines:
        raise Unreadable(f'{lines - len(out)} of the {lines} lines of the disassembly not understood')
    if not out:
        raise Unreadable('llvm-objdump found no instructions in .text')
    return out


def debug_symbols(readobj, path, sections):
    """name -> virtual address, and the sorted addresses of the code symbols, from the COFF
    symbol table of the debug file."""
    text = run_tool(readobj, '--symbols', path)
    base = field(run_tool(readobj, '--file-headers', path), 'ImageBase')
    by_number = {i + 1: s for i, s in enumerate(sections)}
    names = {}
    code = set()
    for name, value, number in re.findall(
            r'Symbol \{\n\s+Name: (\S+)\n\s+Value: (\d+)\n\s+Section: \S+ \((-?\d+)\)', text):
        s = by_number.get(int(number))
        if s is None:
            continue
        va = base + s['va'] + int(value)
        names.setdefault(name, va)
        if s['name'] == '.text':
            code.add(va)
    return names, sorted(code), base


# ---------------------------------------------------------------------------------------------
# The checks.

class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, row, condition, what):
        if condition:
            self.passed += 1
        else:
            self.failed += 1
            print(f'FAILED [{row}]: {what}')
        return condition


def occurrences(data, needle):
    at, out = data.find(needle), []
    while at >= 0:
        out.append(at)
        at = data.find(needle, at + 1)
    return out


def c_strings(data, text):
    """Places where TEXT is stored as a zero-terminated string of its own (not the tail of a
    longer text)."""
    needle = text.encode('ascii') + b'\0'
    return [at for at in occurrences(data, needle)
            if at == 0 or not 0x20 <= data[at - 1] < 0x7F]


def check_headers(c, img, build, ex):
    machine = field(img.headers, 'Machine')
    c.expect('machine', machine == MACHINE_I386, f'machine 0x{machine:X}, not i386 (0x14C)')
    magic = field(img.headers, 'Magic')
    c.expect('pe32', magic == PE32_MAGIC, f'optional header magic 0x{magic:X}, not PE32 (0x10B)')
    file_flags = flags(img.headers, 'ImageFileHeader')
    c.expect('dll flag', file_flags & FILE_DLL, f'characteristics 0x{file_flags:X} lack the DLL flag')
    c.expect('file characteristics', file_flags == FILE_CHARACTERISTICS,
             f'characteristics 0x{file_flags:X}, not 0x{FILE_CHARACTERISTICS:X}')
    subsystem = field(img.headers, 'Subsystem')
    c.expect('subsystem', subsystem == SUBSYSTEM_WINDOWS_GUI, f'subsystem {subsystem}, not 2 (GUI)')
    dll = flags(img.headers, 'ImageOptionalHeader')
    c.expect('dll characteristics', dll == DLL_CHARACTERISTICS,
             f'DLL characteristics 0x{dll:X}, not 0x{DLL_CHARACTERISTICS:X}')
    c.expect('image base', img.base == build['base'],
             f'preferred load address 0x{img.base:X}, not 0x{build["base"]:X}')
    entry = field(img.headers, 'AddressOfEntryPoint')
    init = ex.get(f'@{build["stem"]}@initialization$qqrv')
    c.expect('entry point', init is not None and entry == init,
             f'entry point 0x{entry:X} is not the exported initialization routine '
             f'({"missing" if init is None else hex(init)})')
    symbols = (field(img.headers, 'PointerToSymbolTable'), field(img.headers, 'SymbolCount'))
    end = max((s['raw'] + s['rawsize'] for s in img.sections), default=0)
    c.expect('symbol table', symbols == (0, 0) and len(img.data) == end,
             f'symbol table at 0x{symbols[0]:X} with {symbols[1]} symbols, '
             f'{len(img.data) - end} bytes after the last section')
    tls = (field(img.headers, 'TLSTableRVA'), field(img.headers, 'TLSTableSize'))
    c.expect('tls', tls == (0, 0) and img.section('.tls') is None, 'the module has a TLS directory')


def check_sections(c, img):
    have = [(s['name'], s['flags']) for s in img.sections]
    c.expect('sections', have == SECTIONS,
             'sections ' + ', '.join(f'{n} 0x{f:08X}' for n, f in have))
    for s in img.sections:
        both = s['flags'] & SCN_EXECUTE and s['flags'] & SCN_WRITE
        c.expect('writable and executable', not both,
                 f'section {s["name"]} is both writable and executable (0x{s["flags"]:08X})')
    c.expect('constructor tables',
             not any(s['name'].startswith(('.ctors', '.dtors', '.CRT')) for s in img.sections),
             'the module has constructor sections')


def relocation_sites(img):
    text = run_tool(img.readobj, '--coff-basereloc', img.path)
    entries = re.findall(r'Type: (\S+)\n\s+Address: (0x[0-9A-Fa-f]+)', text)
    return [(kind, int(rva, 16)) for kind, rva in entries]


def check_relocations(c, img, code):
    file_flags = flags(img.headers, 'ImageFileHeader')
    directory = (field(img.headers, 'BaseRelocationTableRVA'),
                 field(img.headers, 'BaseRelocationTableSize'))
    c.expect('relocations', not file_flags & FILE_RELOCS_STRIPPED,
             'the header says the relocations are stripped')
    c.expect('relocations', directory[0] != 0 and directory[1] != 0,
             'the module has no base relocation directory')
    entries = relocation_sites(img) if directory[0] else []
    c.expect('relocations', entries, 'the base relocation table holds no entries')
    sites = set()
    for kind, rva in entries:
        if kind == 'ABSOLUTE':
            continue
        if not c.expect('relocations', kind == 'HIGHLOW', f'relocation of type {kind} at 0x{rva:X}'):
            continue
        sites.add(rva)
        try:
            value = img.word(img.base + rva)
        except Unreadable as e:
            c.expect('relocations', False, f'relocation at 0x{rva:X}: {e}')
            continue
        c.expect('relocations', img.in_image(value),
                 f'relocation at 0x{rva:X} applies to 0x{value:X}, outside the image')

    # Every absolute address of the image in the code: each operand that names one must lie
    # under a relocation, or the code breaks when the module is loaded elsewhere.
    uncovered = []
    for va, raw, mnemonic, operands in code:
        relative_branch = (mnemonic in ('call', 'jmp', 'jecxz', 'loop') or
                           mnemonic.startswith('j')) and 'ptr' not in operands and '[' not in operands
        if relative_branch:
            continue
        for number in re.findall(r'0x[0-9a-f]+', operands):
            value = int(number, 16)
            if not img.in_image(value):
                continue
            places = occurrences(raw, struct.pack('<I', value))
            if not places:
                uncovered.append(f'0x{va:X} {mnemonic} {operands} (operand not found in its bytes)')
            for at in places:
                if va + at - img.base not in sites:
                    uncovered.append(f'0x{va:X} {mnemonic} {operands}')
    # And every address stored in the data that the image itself uses (the export, import and
    # resource tables hold offsets, not addresses).
    for s in img.sections:
        if s['name'] in ('.text', '.edata', '.idata', '.rsrc', '.reloc') or not s['rawsize']:
            continue
        data = img.data[s['raw']:s['raw'] + min(s['vsize'], s['rawsize'])]
        for at in range(0, len(data) - 3, 4):
            value = struct.unpack_from('<I', data, at)[0]
            if img.in_image(value) and s['va'] + at not in sites:
                uncovered.append(f'{s["name"]}+0x{at:X} holds 0x{value:X}')
    c.expect('relocation coverage', not uncovered,
             f'{len(uncovered)} absolute addresses without a relocation: ' + '; '.join(uncovered[:5]))


def check_exports(c, img, build, ex):
    stem = build['stem']
    text = run_tool(img.objdump, '-p', img.path)
    name = re.search(r'^ DLL name: (\S+)', text, re.M)
    name = name.group(1) if name else None
    c.expect('export table', name == build['file'], f'the export table names the module {name}')
    expected = {'Initialize', f'@{stem}@@PackageLoad$qqrv', 'Finalize',
                f'@{stem}@@PackageUnload$qqrv', '@GetPackageInfoTable',
                f'@{stem}@@GetPackageInfoTable$qqrv', f'@{stem}@initialization$qqrv',
                '@Quillmere_main@initialization$qqrv', '@Quillmere_main@Finalization$qqrv'}
    c.expect('export table', set(ex) == expected,
             f'export names: missing {sorted(expected - set(ex))}, extra {sorted(set(ex) - expected)}')
    if set(ex) != expected:
        return
    for a, b in [('Initialize', f'@{stem}@@PackageLoad$qqrv'),
                 ('Finalize', f'@{stem}@@PackageUnload$qqrv'),
                 ('@GetPackageInfoTable', f'@{stem}@@GetPackageInfoTable$qqrv')]:
        c.expect('export table', ex[a] == ex[b], f'{a} and {b} name different routines')
    distinct = {ex['Initialize'], ex['Finalize'], ex['@GetPackageInfoTable'],
                ex[f'@{stem}@initialization$qqrv'], ex['@Quillmere_main@initialization$qqrv'],
                ex['@Quillmere_main@Finalization$qqrv']}
    c.expect('export table', len(distinct) == 6, 'the six exported routines are not distinct')
    text_section = img.section('.text')
    c.expect('export table', all(img.section_of(rva) is text_section for rva in distinct),
             'an exported routine lies outside .text')


def check_imports(c, img, build):
    have = imports(run_tool(img.readobj, '--coff-imports', img.path))
    modules = [module for module, _, _ in have]
    want = build['imports']
    c.expect('import table', sorted(set(modules)) == sorted(want),
             f'import modules: missing {sorted(set(want) - set(modules))}, '
             f'extra {sorted(set(modules) - set(want))}')
    c.expect('import table', len(set(modules)) == len(modules),
             f'modules imported more than once: {sorted({m for m in modules if modules.count(m) > 1})}')
    for module, functions in want.items():
        got = [f for m, _, names in have if m == module for f in names]
        c.expect('import table', sorted(got) == sorted(functions),
                 f'{module}: missing {sorted(set(functions) - set(got))}, '
                 f'extra {sorted(set(got) - set(functions))}')
    return have


def package_info_bytes(build):
    def name(n):
        return n.encode() + b'\0'
    out = struct.pack('<I', 0x4C000003) + struct.pack('<I', len(build['requires']))
    out += b''.join(name(r) for r in build['requires'])
    units = [(0x01, build['stem']), (0x00, 'Quillmere_Main'), (0x02, 'SysInit')]
    out += struct.pack('<I', len(units)) + b''.join(bytes([f]) + name(u) for f, u in units)
    if build['package_name']:
        out += name(build['package_name'])
    return out


def version_nodes(data, at=0, end=None):
    """Parses VS_VERSIONINFO-shaped nodes: yields (key, value bytes, value type, children)."""
    end = len(data) if end is None else end
    while at + 6 <= end:
        length, value_length, value_type = struct.unpack_from('<HHH', data, at)
        if length == 0:
            break
        key_end = at + 6
        while data[key_end:key_end + 2] not in (b'\0\0', b''):
            key_end += 2
        key = data[at + 6:key_end].decode('utf-16-le', 'replace')
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if value_type == 1 else value_length
        value = data[value_at:value_at + value_size]
        children_at = (value_at + value_size + 3) & ~3
        children = list(version_nodes(data, children_at, at + length))
        yield key, value, value_type, children
        at = (at + length + 3) & ~3


def check_resources(c, img, build):
    res = resources(run_tool(img.readobj, '--coff-resources', img.path))
    keys = set(res)
    c.expect('resources', keys == {('RCDATA', 'DESCRIPTION', NEUTRAL), ('RCDATA', 'PACKAGEINFO', NEUTRAL),
                                   ('RCDATA', 'PACKAGEOPTIONS', NEUTRAL), ('ICON', 1, GERMAN),
                                   ('GROUP_ICON', 'MAINICON', GERMAN), ('VERSIONINFO', 1, GERMAN)},
             f'resources and their languages {sorted(map(str, keys))}')
    description = res.get(('RCDATA', 'DESCRIPTION', NEUTRAL), b'')
    text = 'Lorrimond\0'.encode('utf-16-le')
    c.expect('resource DESCRIPTION', description == text + b'\0' * (-len(text) % 4),
             f'DESCRIPTION {description!r}')
    info = res.get(('RCDATA', 'PACKAGEINFO', NEUTRAL), b'')
    c.expect('resource PACKAGEINFO', info == package_info_bytes(build), f'PACKAGEINFO {info!r}')
    options = res.get(('RCDATA', 'PACKAGEOPTIONS', NEUTRAL), b'')
    want = (f'HostVersion={build["file"][9:11]}\0ImageBase=0x{build["base"]:08X}\0'
            'Description=Lorrimond\0DesignOnly=1\0ImplicitBuild=0\0\0').encode()
    c.expect('resource PACKAGEOPTIONS', options == want, f'PACKAGEOPTIONS {options!r}')

    group = res.get(('GROUP_ICON', 'MAINICON', GERMAN), b'')
    c.expect('resource icon', len(group) == 6 + 14 and struct.unpack_from('<HHH', group) == (0, 1, 1),
             'MAINICON does not hold one image')
    if len(group) == 20:
        w, h, colours, _, planes, bits, size, ident = struct.unpack_from('<BBBBHHIH', group, 6)
        c.expect('resource icon', (w, h, colours, planes, bits, ident) == (32, 32, 16, 1, 4, 1),
                 'MAINICON is not one 32x32 16-colour image')
        image = res.get(('ICON', ident, GERMAN), b'')
        c.expect('resource icon', len(image) == size, 'icon image size differs from the group')
        if len(image) >= 40:
            _, bw, bh, bplanes, bbits = struct.unpack_from('<IiiHH', image)
            c.expect('resource icon', (bw, bh, bplanes, bbits) == (32, 64, 1, 4),
                     'icon bitmap not 32x32 at 4 bits')
            c.expect('resource icon', len(image) == 40 + 16 * 4 + 32 * 16 + 32 * 4,
                     'icon bitmap without palette and mask')
        c.expect('resource icon', hashlib.sha256(image).hexdigest() == ICON_IMAGE_SHA256,
                 'the icon image is not the project\'s picture')

    version_block = res.get(('VERSIONINFO', 1, GERMAN), b'')
    nodes = list(version_nodes(version_block))
    if not c.expect('resource version', len(nodes) == 1 and nodes[0][0] == 'VS_VERSION_INFO'
                    and len(nodes[0][1]) >= 40, 'no version block root'):
        return
    _, fixed, _, children = nodes[0]
    sig, _, ms, ls, pms, pls, _, _, _, ftype = struct.unpack_from('<10I', fixed)
    c.expect('resource version', sig == 0xFEEF04BD, 'no fixed file info')
    c.expect('resource version', (ms, ls, pms, pls) == (0x10000, 0, 0x10000, 0),
             'file or product version not 1.0.0.0')
    c.expect('resource version', ftype == 2, 'file type not a dynamic-link library')
    tables = {k: ch for k, _, _, ch in children}
    strings = {t: ch for t, _, _, ch in tables.get('StringFileInfo', [])}
    c.expect('resource version', list(strings) == ['040704E4'],
             f'string tables {list(strings)}, not one "040704E4"')
    entries = {k: v.decode('utf-16-le', 'replace').rstrip('\0') for k, v, _, _ in strings.get('040704E4', [])}
    want = VERSION_KEYS + (['LastCompiled'] if build['last_compiled'] else [])
    c.expect('resource version', sorted(entries) == sorted(want), f'version keys {sorted(entries)}')
    values = {'FileVersion': '1.0.0.0', 'ProductVersion': '1.0.0.0', 'ProductName': 'Lorrimond',
              'LegalCopyright': LEGAL_COPYRIGHT}
    for key in VERSION_KEYS:
        value = entries.get(key)
        c.expect('resource version', value == values.get(key, ''), f'{key} {value!r}')
    if build['last_compiled']:
        stamp = entries.get('LastCompiled', '')
        c.expect('resource version', re.fullmatch(r'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d', stamp) is not None,
                 f'LastCompiled {stamp!r}')
    translation = next((v for k, v, _, _ in tables.get('VarFileInfo', []) if k == 'Translation'), b'')
    c.expect('resource version', translation == struct.pack('<HH', 0x0407, 1252),
             'translation not 0x0407, code page 1252')


def check_texts(c, img, build):
    other = BUILDS[build['other']]
    core = build['core']
    for row, text in [('message text', missing_text(core)),
                      ('message text', unexpected_text(core)),
                      ('core module name', core), ('symbol name', SYMBOL), ('caption', CAPTION)]:
        found = len(c_strings(img.data, text))
        c.expect(row, found == 1, f'"{text}" stored {found} times, not once')
    for row, guid in [('notifier guid', NOTIFIER_GUID), ('services guid', build['services_guid'])]:
        found = len(occurrences(img.data, guid_bytes(guid)))
        c.expect(row, found == 1, f'{guid} stored {found} times, not once')
    c.expect('other build', other['core'].encode() not in img.data,
             f'the other build\'s core module "{other["core"]}" is in the image')
    c.expect('other build', guid_bytes(other['services_guid']) not in img.data,
             f'the other build\'s services GUID {other["services_guid"]} is in the image')
    c.expect('compiler identification', b'GCC: (' not in img.data,
             f'compiler identification text stored {len(occurrences(img.data, b"GCC: ("))} times')


class Returns:
    """Finds how a routine gives control back: every ret and every jump out of it."""

    def __init__(self, img, code, code_symbols, iat):
        self.img = img
        self.code = code
        self.at = {va: i for i, (va, _, _, _) in enumerate(code)}
        self.starts = code_symbols
        self.iat = iat  # IAT slot VA -> imported name
        self.notes = set()

    def extent_end(self, va):
        later = [s for s in self.starts if s > va]
        text = self.img.section('.text')
        return later[0] if later else self.img.base + text['va'] + text['vsize']

    def problems(self, va, kind, stack, seen=None):
        """What is wrong with how the routine at VA returns, as a list of texts."""
        seen = set() if seen is None else seen
        if va in seen:
            return []
        seen.add(va)
        if va not in self.at:
            return [f'0x{va:X} is not the start of an instruction']
        end = self.extent_end(va)
        out, exits = [], 0
        i = self.at[va]
        while i < len(self.code) and self.code[i][0] < end:
            at, _, mnemonic, operands = self.code[i]
            i += 1
            if mnemonic == 'ret':
                exits += 1
                removed = int(operands, 16) if operands else 0
                if removed != stack:
                    out.append(f'returns with ret {operands or ""} at 0x{at:X}, not '
                               f'{"ret " + hex(stack) if stack else "plain ret"}'.replace('  ', ' '))
            elif mnemonic == 'jmp' or (mnemonic.startswith('j') and '[' not in operands):
                memory = re.fullmatch(r'dword ptr \[(0x[0-9a-f]+)\]', operands)
                direct = re.fullmatch(r'0x[0-9a-f]+', operands)
                if memory:
                    exits += 1
                    name = self.iat.get(int(memory.group(1), 16))
                    if name is None:
                        out.append(f'jumps through 0x{memory.group(1)} at 0x{at:X}, not an import')
                    elif import_convention(name) != kind:
                        out.append(f'tail call at 0x{at:X} to {name}, which is not of the {kind} '
                                   'convention')
                elif direct:
                    target = int(operands, 16)
                    if not va <= target < end:
                        exits += 1
                        out += self.problems(target, kind, stack, seen)
                elif re.fullmatch(r'e[a-ds][xip]', operands):
                    # A tail call through a register (a virtual call): whom it reaches is
                    # decided at run time, so it is noted rather than followed.
                    exits += 1
                    self.notes.add(f'tail call through {operands} at 0x{at:X} not followed')
                else:
                    exits += 1
                    out.append(f'jumps to {operands} at 0x{at:X}, which cannot be followed')
        if not exits:
            out.append(f'no return found between 0x{va:X} and 0x{end:X}')
        return out


def import_convention(name):
    """The convention an imported routine's encoded name declares; the OS's take stack
    arguments."""
    if '$qqr' in name:
        return REGISTER
    if '$qqs' in name or '$' not in name:
        return STDCALL
    return None


def check_returns(c, img, build, ex, code, have_imports, symbols):
    iat = {}
    for module, rva, functions in have_imports:
        for n, name in enumerate(functions):
            iat[img.base + rva + 4 * n] = f'{module}!{name}'
    names, code_symbols = symbols if symbols else ({}, [])
    r = Returns(img, code, code_symbols, iat)
    stem = build['stem']
    routines = [(f'export {n}', img.base + ex[n], REGISTER, 0) for n in
                ('Initialize', 'Finalize', '@GetPackageInfoTable',
                 '@Quillmere_main@initialization$qqrv', '@Quillmere_main@Finalization$qqrv')
                if n in ex]
    if f'@{stem}@initialization$qqrv' in ex:
        routines.append(('the entry point', img.base + ex[f'@{stem}@initialization$qqrv'], STDCALL, 12))

    # The unit table, as the host's runtime reaches it: @GetPackageInfoTable loads its address
    # into EAX and returns.
    table = None
    if '@GetPackageInfoTable' in ex:
        start = r.at.get(img.base + ex['@GetPackageInfoTable'])
        first = code[start] if start is not None else None
        m = first and re.fullmatch(r'eax, (0x[0-9a-f]+)', first[3]) if first and first[2] == 'mov' else None
        if c.expect('unit table', m and code[start + 1][2] == 'ret',
                    '@GetPackageInfoTable does not return a fixed table address'):
            table = int(m.group(1), 16)
    if table is not None:
        try:
            count, entries = img.word(table), img.word(table + 4)
            pairs = [(img.word(entries + 8 * n), img.word(entries + 8 * n + 4)) for n in range(count)]
            main = (img.base + ex.get('@Quillmere_main@initialization$qqrv', 0),
                    img.base + ex.get('@Quillmere_main@Finalization$qqrv', 0))
            c.expect('unit table', 0 < count < 64 and pairs[-1] == main,
                     f'the unit table\'s last of {count} entries is not the main unit\'s routines')
            for n, pair in enumerate(pairs):
                for which, va in zip(('start-up', 'shut-down'), pair):
                    if va:
                        routines.append((f'unit table entry {n} {which}', va, REGISTER, 0))
        except Unreadable as e:
            c.expect('unit table', False, f'the unit table cannot be read: {e}')

    if c.expect('returns', symbols, 'the routines no export names need the debug file'):
        for label, symbol in WRAPPER_SYMBOLS:
            if c.expect('returns', symbol in names, f'no symbol {symbol} for {label}'):
                routines.append((label, names[symbol], STDCALL, 4))
        if c.expect('returns', NOTIFIER_METHODS_SYMBOL in names, 'no symbol for the notifier\'s methods'):
            at = names[NOTIFIER_METHODS_SYMBOL]
            for n, (op, kind, stack) in enumerate(NOTIFIER_OPERATIONS):
                routines.append((f'notifier operation {n + 1} {op}', img.word(at + 4 * n), kind, stack))
        if c.expect('returns', NOTIFIER_CLASS_SYMBOL in names, 'no symbol for the notifier\'s class'):
            routines.append(('the notifier\'s destructor', img.word(names[NOTIFIER_CLASS_SYMBOL] + 4),
                             REGISTER, 0))
    if not symbols:
        return  # without the routines' extents no exit can be told from the code after it
    for label, va, kind, stack in routines:
        wrong = r.problems(va, kind, stack)
        c.expect('returns', not wrong, f'{label} (0x{va:X}): ' + '; '.join(wrong))
    for note in sorted(r.notes):
        print(f'note [returns]: {note}')


def check_constructors(c, img, symbols):
    if not symbols:
        return
    names = symbols[0]
    for symbol in CTOR_LISTS:
        if symbol in names:
            words = (img.word(names[symbol]), img.word(names[symbol] + 4))
            c.expect('constructor tables', words == (0xFFFFFFFF, 0),
                     f'{symbol.strip("_")} is not empty: {words[0]:08X} {words[1]:08X}')


def read_debug_file(c, img, path, ex):
    """The debug file's symbols, when it belongs to this module: each of its sections lies
    where the module's section of that name lies, and its symbols of the exported routines
    name exported addresses. (Further sections or renamed exports of the module are the
    other rows' to report.)"""
    if not c.expect('debug file', path.is_file(), f'no debug file {path}'):
        return None
    try:
        debug = Image(path, img.readobj)
        names, code, base = debug_symbols(img.readobj, path, debug.sections)
    except Unreadable as e:
        c.expect('debug file', False, f'{path.name}: {e}')
        return None
    layout = {(s['name'], s['va'], s['vsize']) for s in img.sections}
    ok = c.expect('debug file', base == img.base and debug.sections and
                  all((s['name'], s['va'], s['vsize']) in layout for s in debug.sections),
                  f'{path.name} describes another layout than the module')
    exported = {img.base + rva for rva in ex.values()}
    routines = [names.get(s) for s in ('_PackageLoad', '_PackageUnload', '_GetPackageInfoTable')]
    ok = c.expect('debug file', all(va in exported for va in routines),
                  f'{path.name} does not name the exported routines where the module has them') and ok
    return (names, code) if ok else None


def check(module, version, readobj, objdump, debug_file=None):
    c = Checks()
    build = BUILDS[version]
    module = Path(module)
    c.expect('file name', module.name == build['file'], f'module file name {module.name}')
    try:
        img = Image(module, readobj, objdump)
        ex = exports(run_tool(readobj, '--coff-exports', module))
        check_headers(c, img, build, ex)
        check_sections(c, img)
        code = disassemble(objdump, module)
        check_relocations(c, img, code)
        check_exports(c, img, build, ex)
        have_imports = check_imports(c, img, build)
        check_resources(c, img, build)
        check_texts(c, img, build)
        symbols = read_debug_file(c, img, Path(debug_file or f'{module}.debug'), ex)
        check_constructors(c, img, symbols)
        check_returns(c, img, build, ex, code, have_imports, symbols)
    except Unreadable as e:
        c.expect('readable', False, str(e))
    except (ValueError, KeyError, IndexError, AttributeError, struct.error, TypeError) as e:
        c.expect('readable', False, f'{module.name} is not shaped as a module: {type(e).__name__} {e}')
    if c.failed:
        print(f'{module.name}: {c.failed} of {c.passed + c.failed} checks failed')
    else:
        print(f'{module.name}: all {c.passed} checks pass')
    return c.failed == 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('module')
    parser.add_argument('version', choices=sorted(BUILDS))
    parser.add_argument('readobj', nargs='?', default='llvm-readobj')
    parser.add_argument('objdump', nargs='?')
    parser.add_argument('--debug-file')
    args = parser.parse_args(argv)
    objdump = args.objdump or os.path.join(os.path.dirname(args.readobj),
                                           Path(args.readobj).name.replace('readobj', 'objdump'))
    return 0 if check(args.module, args.version, args.readobj, objdump, args.debug_file) else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
