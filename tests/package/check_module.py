#!/usr/bin/env python3
"""Checks a built plug-in module file with llvm-readobj: its export names and which routine
each names, its import modules, its preferred load address, that it has no TLS directory,
and the bytes of every resource. The expected values are written out here as literals.

Usage: check_module.py <module file> <60|50> [llvm-readobj]
Prints one line per failed check and ends with "N passed, N failed".
"""
import re
import struct
import subprocess
import sys
from pathlib import Path

BUILDS = {
    '60': dict(file='Quillmere60.bpl', stem='Quillmere', base=0x01480000,
               imports=['rtl60.bpl', 'designide60.bpl', 'vcl60.bpl', 'bccide.dll',
                        'kernel32.dll', 'user32.dll'],
               requires=['designide60.bpl', 'rtl60.bpl'], package_name='Quillmere',
               last_compiled=False),
    '50': dict(file='Quillmere50.bpl', stem='Quillmere50', base=0x01500000,
               imports=['Vcl50.bpl', 'bccide.dll', 'kernel32.dll', 'user32.dll'],
               requires=['Vcl50'], package_name=None, last_compiled=True),
}
VERSION_KEYS = ['CompanyName', 'FileDescription', 'FileVersion', 'InternalName',
                'LegalCopyright', 'LegalTrademarks', 'OriginalFilename', 'ProductName',
                'ProductVersion', 'Comments']
NEUTRAL, GERMAN = 0, 0x0407


class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def expect(self, condition, what):
        if condition:
            self.passed += 1
        else:
            self.failed += 1
            print(f'FAILED: {what}')


def readobj(tool, option, module):
    return subprocess.run([tool, option, str(module)], check=True, capture_output=True,
                          text=True).stdout


def exports(text):
    """name -> RVA"""
    names = re.findall(r'Name: (\S+)\n\s+RVA: (0x[0-9A-Fa-f]+)', text)
    return {name: int(rva, 16) for name, rva in names}


def imports(text):
    return re.findall(r'Import \{\n\s+Name: (\S+)', text)


def imported_symbols(text, module):
    block = re.search(r'Import \{\n\s+Name: ' + re.escape(module) + r'\n(.*?)\n\}', text, re.S)
    return re.findall(r'Symbol: (\S+) \(', block.group(1)) if block else []


def header_value(text, key):
    return int(re.search(rf'{key}: (0x[0-9A-Fa-f]+)', text).group(1), 16)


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
        while data[key_end:key_end + 2] != b'\0\0':
            key_end += 2
        key = data[at + 6:key_end].decode('utf-16-le')
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if value_type == 1 else value_length
        value = data[value_at:value_at + value_size]
        children_at = (value_at + value_size + 3) & ~3
        children = list(version_nodes(data, children_at, at + length))
        yield key, value, value_type, children
        at = (at + length + 3) & ~3


def check(module, version, tool):
    c = Checks()
    build = BUILDS[version]
    c.expect(Path(module).name == build['file'], f'module file name {Path(module).name}')
    headers = readobj(tool, '--file-headers', module)
    c.expect(header_value(headers, 'ImageBase') == build['base'], 'preferred load address')
    c.expect(header_value(headers, 'TLSTableRVA') == 0 and header_value(headers, 'TLSTableSize') == 0,
             'no TLS directory')
    sections = re.findall(r'Name: (\S+) \(', readobj(tool, '--sections', module))
    c.expect('.tls' not in sections, 'no .tls section')
    # No static constructors or C runtime start-up tables: the module is freestanding.
    c.expect(not any(s.startswith(('.ctors', '.dtors', '.CRT')) for s in sections),
             f'no constructor tables among the sections {sections}')

    stem = build['stem']
    ex = exports(readobj(tool, '--coff-exports', module))
    expected = {'Initialize', f'@{stem}@@PackageLoad$qqrv', 'Finalize',
                f'@{stem}@@PackageUnload$qqrv', '@GetPackageInfoTable',
                f'@{stem}@@GetPackageInfoTable$qqrv', f'@{stem}@initialization$qqrv',
                '@Quillmere_main@initialization$qqrv', '@Quillmere_main@Finalization$qqrv'}
    c.expect(set(ex) == expected, f'export names {sorted(ex)}')
    if set(ex) == expected:
        for a, b in [('Initialize', f'@{stem}@@PackageLoad$qqrv'),
                     ('Finalize', f'@{stem}@@PackageUnload$qqrv'),
                     ('@GetPackageInfoTable', f'@{stem}@@GetPackageInfoTable$qqrv')]:
            c.expect(ex[a] == ex[b], f'{a} and {b} name the same routine')
        c.expect(len({ex['Initialize'], ex['Finalize'], ex['@GetPackageInfoTable'],
                      ex[f'@{stem}@initialization$qqrv'],
                      ex['@Quillmere_main@initialization$qqrv'],
                      ex['@Quillmere_main@Finalization$qqrv']}) == 6, 'six distinct routines')
        c.expect(header_value(headers, 'AddressOfEntryPoint') == ex[f'@{stem}@initialization$qqrv'],
                 'the entry point is the exported initialization routine')

    import_text = readobj(tool, '--coff-imports', module)
    im = imports(import_text)
    c.expect(sorted(m.lower() for m in im) == sorted(m.lower() for m in build['imports']),
             f'import modules {im}')
    # The runtime modules are named as the host's files are spelled.
    for m in build['imports']:
        if m.endswith('.bpl'):
            c.expect(m in im, f'import of {m} spelled exactly')

    if version == '60':
        # The class library is reached only for the unit table's routines of its units.
        vcl = imported_symbols(import_text, 'vcl60.bpl')
        c.expect(bool(vcl) and all(re.fullmatch(r'@[A-Za-z]+@(initialization|Finalization)\$qqrv', v)
                                   for v in vcl), f'vcl60.bpl imports only unit routines: {vcl}')

    res = resources(readobj(tool, '--coff-resources', module))
    keys = set(res)
    c.expect(keys == {('RCDATA', 'DESCRIPTION', NEUTRAL), ('RCDATA', 'PACKAGEINFO', NEUTRAL),
                      ('RCDATA', 'PACKAGEOPTIONS', NEUTRAL), ('ICON', 1, GERMAN),
                      ('GROUP_ICON', 'MAINICON', GERMAN), ('VERSIONINFO', 1, GERMAN)},
             f'resources and their languages {sorted(map(str, keys))}')
    description = res.get(('RCDATA', 'DESCRIPTION', NEUTRAL), b'')
    text = 'Lorrimond\0'.encode('utf-16-le')
    c.expect(description == text + b'\0' * (-len(text) % 4), f'DESCRIPTION {description!r}')
    info = res.get(('RCDATA', 'PACKAGEINFO', NEUTRAL), b'')
    c.expect(info == package_info_bytes(build), f'PACKAGEINFO {info!r}')
    options = res.get(('RCDATA', 'PACKAGEOPTIONS', NEUTRAL), b'').split(b'\0')
    c.expect(f'ImageBase=0x{build["base"]:08X}'.encode() in options, f'PACKAGEOPTIONS load address {options}')
    c.expect(b'Description=Lorrimond' in options, 'PACKAGEOPTIONS display name')

    group = res.get(('GROUP_ICON', 'MAINICON', GERMAN), b'')
    c.expect(len(group) == 6 + 14 and struct.unpack_from('<HHH', group) == (0, 1, 1),
             'MAINICON holds one image')
    if len(group) == 20:
        w, h, colours, _, planes, bits, size, ident = struct.unpack_from('<BBBBHHIH', group, 6)
        c.expect((w, h, colours, planes, bits, ident) == (32, 32, 16, 1, 4, 1),
                 'MAINICON: a 32x32 16-colour image')
        image = res.get(('ICON', ident, GERMAN), b'')
        c.expect(len(image) == size, 'icon image size as the group says')
        if len(image) >= 40:
            _, bw, bh, bplanes, bbits = struct.unpack_from('<IiiHH', image)
            c.expect((bw, bh, bplanes, bbits) == (32, 64, 1, 4), 'icon bitmap 32x32, 4 bits')
            c.expect(len(image) == 40 + 16 * 4 + 32 * 16 + 32 * 4, 'icon bitmap with palette and mask')
            c.expect(len(set(image[104:104 + 512])) > 2, 'the icon has a picture')

    version_block = res.get(('VERSIONINFO', 1, GERMAN), b'')
    nodes = list(version_nodes(version_block))
    c.expect(len(nodes) == 1 and nodes[0][0] == 'VS_VERSION_INFO', 'version block root')
    if nodes:
        _, fixed, _, children = nodes[0]
        sig, _, ms, ls, pms, pls, _, _, _, ftype = struct.unpack_from('<10I', fixed)
        c.expect(sig == 0xFEEF04BD, 'fixed file info')
        c.expect((ms, ls, pms, pls) == (0x10000, 0, 0x10000, 0), 'file and product version 1.0.0.0')
        c.expect(ftype == 2, 'file type: a dynamic-link library')
        tables = {k: ch for k, _, _, ch in children}
        strings = {t: ch for t, _, _, ch in
                   next((ch for k, _, _, ch in children if k == 'StringFileInfo'), [])}
        c.expect(list(strings) == ['040704E4'], f'one string table "040704E4": {list(strings)}')
        entries = {k: v.decode('utf-16-le').rstrip('\0') for k, v, _, _ in strings.get('040704E4', [])}
        want = VERSION_KEYS + (['LastCompiled'] if build['last_compiled'] else [])
        c.expect(sorted(entries) == sorted(want), f'version keys {sorted(entries)}')
        for key in VERSION_KEYS:
            value = entries.get(key)
            if key in ('FileVersion', 'ProductVersion'):
                c.expect(value == '1.0.0.0', f'{key} {value!r}')
            elif key == 'ProductName':
                c.expect(value == 'Lorrimond', f'{key} {value!r}')
            elif key == 'LegalCopyright':
                c.expect(bool(value), 'LegalCopyright has a text')
            else:
                c.expect(value == '', f'{key} is empty, not {value!r}')
        if build['last_compiled']:
            stamp = entries.get('LastCompiled', '')
            c.expect(re.fullmatch(r'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d', stamp) is not None,
                     f'LastCompiled {stamp!r}')
        translation = next((v for k, v, _, _ in tables.get('VarFileInfo', []) if k == 'Translation'), b'')
        c.expect(translation == struct.pack('<HH', 0x0407, 1252), 'translation 0x0407, code page 1252')

    print(f'{Path(module).name}: {c.passed} passed, {c.failed} failed')
    return c.failed == 0


if __name__ == '__main__':
    tool = sys.argv[3] if len(sys.argv) > 3 else 'llvm-readobj'
    sys.exit(0 if check(sys.argv[1], sys.argv[2], tool) else 1)
