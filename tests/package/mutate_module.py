#!/usr/bin/env python3
"""Shows that check_module.py refuses broken modules: makes mutated copies of a built module
and of its debug file (each with one fault written straight into the PE bytes), runs the
check on each, and fails unless the check passes the unchanged copy, refuses every mutant,
names the expected row among its failures, and never ends in a traceback.

Usage: mutate_module.py MODULE 60|50 [LLVM-READOBJ [LLVM-OBJDUMP]]
"""
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import check_module as cm  # noqa: E402


class Pe:
    """Offsets of the header fields and section headers that the mutations edit."""

    def __init__(self, data):
        self.data = data
        self.pe = struct.unpack_from('<I', data, 0x3C)[0]
        self.coff = self.pe + 4
        self.opt = self.coff + 20
        self.sections_at = self.opt + struct.unpack_from('<H', data, self.coff + 16)[0]

    def u16(self, at):
        return struct.unpack_from('<H', self.data, at)[0]

    def u32(self, at):
        return struct.unpack_from('<I', self.data, at)[0]

    def directory(self, n):
        return self.opt + 96 + 8 * n

    def sections(self):
        for n in range(self.u16(self.coff + 2)):
            at = self.sections_at + 40 * n
            yield dict(at=at, name=self.data[at:at + 8].rstrip(b'\0').decode(),
                       vsize=self.u32(at + 8), va=self.u32(at + 12), rawsize=self.u32(at + 16),
                       raw=self.u32(at + 20))

    def section(self, name):
        return next(s for s in self.sections() if s['name'] == name)

    def offset(self, rva):
        s = next(s for s in self.sections() if s['va'] <= rva < s['va'] + s['rawsize'])
        return s['raw'] + rva - s['va']


def only(data, needle):
    found = cm.occurrences(bytes(data), needle)
    if len(found) != 1:
        raise AssertionError(f'{needle!r} occurs {len(found)} times in the module, not once')
    return found[0]


def replace_once(data, old, new):
    assert len(old) == len(new)
    at = only(data, old)
    data[at:at + len(old)] = new


def set_u16(data, at, value):
    struct.pack_into('<H', data, at, value)


def set_u32(data, at, value):
    struct.pack_into('<I', data, at, value)


# --- the mutations: each edits DATA (a bytearray of the module) in place. --------------------

def text_writable(data, ctx):
    p = Pe(data)
    at = p.section('.text')['at'] + 36
    set_u32(data, at, p.u32(at) | cm.SCN_WRITE)


def relocation_directory_emptied(data, ctx):
    p = Pe(data)
    set_u32(data, p.directory(5), 0)
    set_u32(data, p.directory(5) + 4, 0)


def relocations_stripped_flag(data, ctx):
    p = Pe(data)
    set_u16(data, p.coff + 18, p.u16(p.coff + 18) | cm.FILE_RELOCS_STRIPPED)


def one_relocation_dropped(data, ctx):
    """The relocation of the first absolute operand in the code turned into padding."""
    p = Pe(data)
    rva, size = p.u32(p.directory(5)), p.u32(p.directory(5) + 4)
    at, end = p.offset(rva), p.offset(rva) + size
    text = p.section('.text')
    while at < end:
        page, block = p.u32(at), p.u32(at + 4)
        for entry in range(at + 8, at + block, 2):
            value = p.u16(entry)
            if value >> 12 == 3 and text['va'] <= page + (value & 0xFFF) < text['va'] + text['vsize']:
                set_u16(data, entry, 0)
                return
        at += block
    raise AssertionError('no relocation in .text')


def kernel32_import_renamed(data, ctx):
    replace_once(data, b'GetFileAttributesA\0', b'GetFileAttributesW\0')


def dll_flag_cleared(data, ctx):
    p = Pe(data)
    set_u16(data, p.coff + 18, p.u16(p.coff + 18) & ~cm.FILE_DLL)


def machine_amd64(data, ctx):
    set_u16(data, Pe(data).coff, 0x8664)


def entry_point_moved(data, ctx):
    p = Pe(data)
    set_u32(data, p.opt + 16, p.u32(p.opt + 16) + 0x10)


def image_base_moved(data, ctx):
    p = Pe(data)
    set_u32(data, p.opt + 28, p.u32(p.opt + 28) + 0x10000)


def console_subsystem(data, ctx):
    set_u16(data, Pe(data).opt + 68, 3)


def tls_directory(data, ctx):
    """A TLS directory pointing into .rdata."""
    p = Pe(data)
    set_u32(data, p.directory(9), p.section('.rdata')['va'])
    set_u32(data, p.directory(9) + 4, 24)


def constructor_listed(data, ctx):
    """The constructor list holds a routine (the entry point) before its terminator."""
    at = Pe(data).offset(ctx['symbols']['___CTOR_LIST__'] - ctx['base'] + 4)
    set_u32(data, at, ctx['base'] + Pe(data).u32(Pe(data).opt + 16))


def core_module_name_byte(data, ctx):
    """The module name looked up at run time, not the one inside the message text."""
    places = cm.c_strings(bytes(data), ctx['build']['core'])
    assert len(places) == 1
    data[places[0]] ^= 0x20


def notifier_guid_byte(data, ctx):
    data[only(data, cm.guid_bytes(cm.NOTIFIER_GUID)) + 15] ^= 0x01


def services_guid_byte(data, ctx):
    data[only(data, cm.guid_bytes(ctx['build']['services_guid'])) + 4] ^= 0x01


def other_builds_services_guid(data, ctx):
    other = cm.BUILDS[ctx['build']['other']]['services_guid']
    replace_once(data, cm.guid_bytes(ctx['build']['services_guid']), cm.guid_bytes(other))


def message_text_byte(data, ctx):
    text = cm.missing_text(ctx['build']['core']).encode() + b'\0'
    data[only(data, text) + len('Lorrimond c')] ^= 0x20


def resource_byte(data, ctx):
    """The PACKAGEINFO flags word: no longer design-time only."""
    flags = struct.pack('<II', 0x4C000003, len(ctx['build']['requires']))
    data[only(data, flags)] ^= 0x02


def icon_pixel(data, ctx):
    """One pixel of the icon's picture (past the bitmap header and palette)."""
    data[only(data, ctx['icon']) + 40 + 16 * 4 + 100] ^= 0x11


def wrapper_ret4_to_ret(data, ctx):
    """HookedLookup's first `ret 4` becomes `ret` and two `nop`s."""
    start = ctx['symbols'][cm.WRAPPER_SYMBOLS[0][1]]
    end = min(s for s in ctx['code_symbols'] if s > start)
    for va, raw, mnemonic, operands in ctx['code']:
        if start <= va < end and raw == b'\xc2\x04\x00':
            at = Pe(data).offset(va - ctx['base'])
            data[at:at + 3] = b'\xc3\x90\x90'
            return
    raise AssertionError('HookedLookup has no ret 4')


def export_renamed(data, ctx):
    replace_once(data, b'\0Finalize\0', b'\0Finalise\0')


def with_symbol_table(data, ctx):
    """A leftover symbol table after the sections."""
    p = Pe(data)
    set_u32(data, p.coff + 8, len(data))
    set_u32(data, p.coff + 12, 1)
    data += b'.file\0\0\0' + bytes(10) + b'\0\0\0\0'


def compiler_identification(data, ctx):
    """The compiler's version text in the zero padding after .rdata's contents."""
    s = Pe(data).section('.rdata')
    text = b'GCC: (GNU) 12-posix\0'
    assert s['rawsize'] - s['vsize'] >= len(text) + 4
    at = s['raw'] + s['vsize'] + 4
    data[at:at + len(text)] = text


def add_import(module, function):
    """A further import descriptor for MODULE!FUNCTION, in a section of its own: the import
    directory is copied there with the new descriptor before its terminator."""
    def mutate(data, ctx):
        p = Pe(data)
        count = p.u16(p.coff + 2)
        header_end = p.sections_at + 40 * count
        assert header_end + 40 <= p.u32(p.opt + 60) and not any(data[header_end:header_end + 40])
        rva = p.u32(p.directory(1))
        descriptors, at = [], p.offset(rva)
        while any(data[at:at + 20]):
            descriptors.append(bytes(data[at:at + 20]))
            at += 20
        section_align, file_align = p.u32(p.opt + 32), p.u32(p.opt + 36)
        last = max(p.sections(), key=lambda s: s['va'])
        va = -(-(last['va'] + last['vsize']) // section_align) * section_align
        table = 20 * (len(descriptors) + 2)
        ilt, iat, hint = va + table, va + table + 8, va + table + 16
        name_rva = hint + 2 + len(function) + 1 + (len(function) + 1) % 2
        body = b''.join(descriptors)
        body += struct.pack('<IIIII', ilt, 0, 0, name_rva, iat) + bytes(20)
        body += struct.pack('<II', hint, 0) * 2
        body += struct.pack('<H', 0) + function.encode() + b'\0' * (1 + (len(function) + 1) % 2)
        body += module.encode() + b'\0'
        raw = -(-len(data) // file_align) * file_align
        size = -(-len(body) // file_align) * file_align
        data += bytes(raw - len(data)) + body + bytes(size - len(body))
        data[header_end:header_end + 40] = struct.pack(
            '<8sIIIIIIHHI', b'.idata2', len(body), va, size, raw, 0, 0, 0, 0, 0xC0000040)
        set_u16(data, p.coff + 2, count + 1)
        set_u32(data, p.opt + 56, -(-(va + len(body)) // section_align) * section_align)
        set_u32(data, p.directory(1), va)
        set_u32(data, p.directory(1) + 4, 20 * (len(descriptors) + 1))
    return mutate


def debug_layout_moved(data, ctx):
    """A debug file whose .text lies a page further on: it belongs to another module."""
    at = Pe(data).section('.text')['at'] + 12
    set_u32(data, at, struct.unpack_from('<I', data, at)[0] + 0x1000)


def truncated(data, ctx):
    del data[len(data) // 3:]


def not_a_module(data, ctx):
    data[:] = b'This is not a module.\n' * 50


# mutation, the row of the check that must name it.
MUTATIONS = [
    ('.text writable and executable', text_writable, 'writable and executable'),
    ('base relocation directory emptied', relocation_directory_emptied, 'relocations'),
    ('relocations-stripped flag set', relocations_stripped_flag, 'relocations'),
    ('one code relocation dropped', one_relocation_dropped, 'relocation coverage'),
    ('kernel32 import renamed', kernel32_import_renamed, 'import table'),
    ('extra kernel32 import', add_import('KERNEL32.dll', 'CreateFileA'), 'import table'),
    ('extra import module', add_import('ADVAPI32.dll', 'RegOpenKeyA'), 'import table'),
    ('DLL flag cleared', dll_flag_cleared, 'dll flag'),
    ('machine type AMD64', machine_amd64, 'machine'),
    ('entry point moved', entry_point_moved, 'entry point'),
    ('image base moved', image_base_moved, 'image base'),
    ('console subsystem', console_subsystem, 'subsystem'),
    ('TLS directory', tls_directory, 'tls'),
    ('a routine in the constructor list', constructor_listed, 'constructor tables'),
    ('byte of the core module name', core_module_name_byte, 'core module name'),
    ('byte of the notifier GUID', notifier_guid_byte, 'notifier guid'),
    ('byte of the services GUID', services_guid_byte, 'services guid'),
    ('the other build\'s services GUID', other_builds_services_guid, 'other build'),
    ('byte of the message text', message_text_byte, 'message text'),
    ('byte of a resource (PACKAGEINFO flags)', resource_byte, 'resource PACKAGEINFO'),
    ('a pixel of the icon', icon_pixel, 'resource icon'),
    ('HookedLookup ret 4 made ret', wrapper_ret4_to_ret, 'returns'),
    ('export renamed', export_renamed, 'export table'),
    ('symbol table left in', with_symbol_table, 'symbol table'),
    ('compiler identification text', compiler_identification, 'compiler identification'),
    ('file truncated', truncated, 'readable'),
    ('not a module at all', not_a_module, 'readable'),
]
# The same for the debug file beside the module.
DEBUG_MUTATIONS = [
    ('debug file of another layout', debug_layout_moved, 'debug file'),
]


def run_check(module, version, readobj, objdump):
    done = subprocess.run([sys.executable, str(HERE / 'check_module.py'), str(module), version,
                           readobj, objdump], capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def main(argv):
    module, version = Path(argv[0]), argv[1]
    readobj = argv[2] if len(argv) > 2 else 'llvm-readobj'
    objdump = argv[3] if len(argv) > 3 else readobj.replace('readobj', 'objdump')
    debug = Path(f'{module}.debug')
    names, code_symbols, base = cm.debug_symbols(readobj, debug, cm.Image(debug, readobj).sections)
    ctx = dict(build=cm.BUILDS[version], symbols=names, code_symbols=code_symbols, base=base,
               code=cm.disassemble(objdump, module),
               icon=cm.resources(cm.run_tool(readobj, '--coff-resources', module))[('ICON', 1, cm.GERMAN)])
    originals = {'module': module.read_bytes(), 'debug': debug.read_bytes()}
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        copies = {'module': Path(tmp) / module.name, 'debug': Path(tmp) / debug.name}
        for which, path in copies.items():
            path.write_bytes(originals[which])
        rc, out = run_check(copies['module'], version, readobj, objdump)
        if rc != 0:
            failures.append(f'the unchanged copy is refused:\n{out}')
        print(f'{"mutation":42} caught by')
        cases = [('module', *m) for m in MUTATIONS] + [('debug', *m) for m in DEBUG_MUTATIONS]
        for which, title, mutate, row in cases:
            for other, path in copies.items():
                path.write_bytes(originals[other])
            data = bytearray(originals[which])
            mutate(data, ctx)
            assert bytes(data) != originals[which], title
            copies[which].write_bytes(bytes(data))
            rc, out = run_check(copies['module'], version, readobj, objdump)
            rows = sorted({line.split(']')[0][len('FAILED ['):]
                           for line in out.splitlines() if line.startswith('FAILED [')})
            print(f'{title:42} {", ".join(rows) or "-"}')
            if rc == 0:
                failures.append(f'{title}: the check passed the mutant')
            if row not in rows:
                failures.append(f'{title}: expected row "{row}" among the failures:\n{out}')
            if 'Traceback' in out:
                failures.append(f'{title}: the check ended in a traceback:\n{out}')
    for f in failures:
        print(f'FAILED: {f}')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
