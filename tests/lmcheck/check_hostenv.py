#!/usr/bin/env python3
"""lmcheck.exe under wine against the stand-in host's folders and damaged copies of them.

For every case lmcheck's verdict and exit code are checked, and where the case is one the
stand-in host can run, the plug-in itself is loaded in the same folder (lmhost session) to
show that what lmcheck predicts is what happens: will install = the compiler is on the
plug-in's record with no message box; message box = exactly one; will not load = the
package loader fails. File offsets for the damage come from objdump, not from lmcheck.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

from wine_program import run_program

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what)


def run(wine_run, exe, *args):
    code, out, err = run_program(wine_run, exe, args, 120)
    if code is None:
        raise RuntimeError("%s %s: %s" % (exe, " ".join(args), err))
    return code, out, err


def section_offset(objdump, path, address):
    """The file offset of a virtual address, from objdump's section table."""
    out = subprocess.run([objdump, "-h", path], capture_output=True, text=True, check=True).stdout
    for m in re.finditer(r"^\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)", out, re.M):
        size, vma, fileoff = int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16)
        if vma <= address < vma + size:
            return fileoff + address - vma
    raise RuntimeError("no section of %s holds 0x%x" % (path, address))


def image_end(objdump, path):
    out = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", out, re.M).group(1), 16)
    size = int(re.search(r"^SizeOfImage\s+([0-9a-f]+)", out, re.M).group(1), 16)
    return base + size


def image_base(objdump, path):
    out = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^ImageBase\s+([0-9a-f]+)", out, re.M).group(1), 16)


def headers_size(objdump, path):
    out = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^SizeOfHeaders\s+([0-9a-f]+)", out, re.M).group(1), 16)


def export_rva(objdump, path):
    out = subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^Entry 0 ([0-9a-f]+)", out, re.M).group(1), 16)


def patch(path, offset, data):
    with open(path, "r+b") as f:
        f.seek(offset)
        f.write(data)


def replace_bytes(path, old, new):
    with open(path, "rb") as f:
        data = f.read()
    assert len(old) == len(new) and data.count(old) >= 1, (path, old)
    with open(path, "wb") as f:
        f.write(data.replace(old, new))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--lmcheck", required=True)
    ap.add_argument("--hostenv", required=True)
    ap.add_argument("--version", required=True, choices=["60", "50"])
    a = ap.parse_args()
    v = a.version
    core = "coreide60.bpl" if v == "60" else "coride50.bpl"
    toolsapi = "designide60.bpl" if v == "60" else "Vcl50.bpl"
    module = "Quillmere%s.bpl" % v
    source = os.path.join(a.hostenv, "v" + v)
    work = tempfile.mkdtemp(prefix="lmcheck-v%s-" % v)

    def copy_of(case):
        # The host's modules, our module and the stand-in host program; no test programs.
        folder = os.path.join(work, case)
        os.mkdir(folder)
        for name in os.listdir(source):
            if name.lower().endswith((".bpl", ".dll")) or name == "lmhost.exe":
                shutil.copy(os.path.join(source, name), folder)
        return folder

    def lmcheck(folder, *extra):
        code, out, err = run(a.wine_run, a.lmcheck, "--json", "--version", v,
                             "--module", os.path.join(folder, module), *extra, folder)
        try:
            doc = json.loads(out)
        except ValueError:
            doc = None
        return code, doc, err

    def session(folder):
        code, out, err = run(a.wine_run, os.path.join(folder, "lmhost.exe"), "session")
        boxes = re.search(r"message boxes (\d+)", out)
        return code, int(boxes.group(1)) if boxes else None, out + err

    # The intact folder. Where CPPCompilerInit's code is comes from lmcheck's report; the
    # bytes there are then read from the file through objdump's section table.
    # Its name is not ASCII: paths are read from the wide command line.
    intact = copy_of("intact J\u00f6rg")
    code, doc, err = lmcheck(intact)
    check(code == 0, "v%s intact: exit 0, got %d (%s)" % (v, code, err))
    r = doc["versions"][0] if doc else {}
    check(r.get("verdict") == "will_install", "v%s intact: verdict will_install, got %r" % (v, r.get("verdict")))
    check(all(not i["missing"] for i in r.get("imports", [])), "v%s intact: nothing missing" % v)
    check(r.get("cpp_initialize", {}).get("exported") is True, "v%s intact: CppInitialize exported" % v)
    ci = r.get("compiler_init", {})
    check(ci.get("bytes", "").startswith("68 ") and ci.get("opcode_accepted") is True,
          "v%s intact: push imm32 accepted, got %r" % (v, ci.get("bytes")))
    check(ci.get("operand_section") == ".bss" and ci.get("record_fits") is True,
          "v%s intact: the record in .bss with 72 bytes to spare, got %r" % (v, ci))
    sc, boxes, out = session(intact)
    check(sc == 0 and boxes == 0 and "compiler on the plug-in's record: yes" in out,
          "v%s intact: the plug-in installs in the stand-in host: %s" % (v, out))

    init_offset = section_offset(a.objdump, os.path.join(intact, core), ci.get("address", 0))
    with open(os.path.join(intact, core), "rb") as f:
        f.seek(init_offset)
        check(f.read(5).hex(" ").upper() == ci.get("bytes"), "v%s: lmcheck's code bytes match the file" % v)

    # Damaged copies: (name, how to damage the folder, exit code, verdict, text in the
    # verdict, how many message boxes the plug-in then shows in the stand-in host, or None
    # where the stand-in host cannot show it: wine binds a missing import to a stub where
    # Windows refuses the module, and the stand-in host runs CPPCompilerInit itself at start,
    # so code whose first byte is changed breaks the stand-in host before the plug-in loads).
    unexpected = "was found in %s but not in the expected form" % core
    missing = "was not found in %s" % core

    def drop_export(folder):
        replace_bytes(os.path.join(folder, toolsapi), b"@Toolsapi@TNotifierObject@Modified$qqrv\0",
                      b"@Toolsapi@TNotifierObject@Modifiez$qqrv\0")

    def first_byte(folder):
        patch(os.path.join(folder, core), init_offset, b"\x90")

    def operand_outside(folder):
        outside = image_end(a.objdump, os.path.join(folder, core)) + 0x10000
        patch(os.path.join(folder, core), init_offset + 1, outside.to_bytes(4, "little"))

    def no_init(folder):
        shutil.copy(os.path.join(source, "no-compiler-init", core), os.path.join(folder, core))

    def init_address_zero(folder):
        # The export address table's entry for CPPCompilerInit, found in the export section.
        path = os.path.join(folder, core)
        offset = section_offset(a.objdump, path, image_base(a.objdump, path) + export_rva(a.objdump, path))
        with open(path, "rb") as f:
            data = f.read()
        at = data.find(ci.get("rva", 0).to_bytes(4, "little"), offset)
        assert at > 0, "CPPCompilerInit's address in the export table of " + path
        patch(path, at, b"\0\0\0\0")

    def record_in_headers(folder):
        # 72 zero bytes in the header page, past the section table: read-only, never filled.
        path = os.path.join(folder, core)
        with open(path, "rb") as f:
            headers = f.read(headers_size(a.objdump, path))
        at = headers.rfind(b"\0" * 72)
        assert at > 0x200, "72 zero bytes in the headers of " + path
        patch(path, init_offset + 1, (image_base(a.objdump, path) + at).to_bytes(4, "little"))

    def optional_header_too_long(folder):
        path = os.path.join(folder, core)
        with open(path, "rb") as f:
            data = f.read()
        pe = int.from_bytes(data[0x3C:0x40], "little")
        size = int.from_bytes(data[pe + 20:pe + 22], "little")
        patch(path, pe + 20, (size + 8).to_bytes(2, "little"))

    cases = [
        ("export-removed", drop_export, 2, "will_not_load",
         '"@Toolsapi@TNotifierObject@Modified$qqrv" is not exported by %s (' % toolsapi, None),
        ("first-byte", first_byte, 1, "message_box", unexpected, None),
        ("operand-outside", operand_outside, 1, "message_box", "points outside " + core, 1),
        ("no-compiler-init", no_init, 1, "message_box", missing, 1),
        ("init-address-zero", init_address_zero, 1, "message_box", missing + "\" because", 1),
        ("record-in-headers", record_in_headers, 1, "message_box", "in read-only pages ((headers), r--)", 1),
        # The stand-in host cannot start with such a core module: wine refuses to map it.
        ("optional-header-too-long", optional_header_too_long, 2, "will_not_load", "is refused by the loader", None),
    ]
    for name, damage, want_code, want_verdict, want_text, host_does in cases:
        folder = copy_of(name)
        damage(folder)
        code, doc, err = lmcheck(folder)
        r = doc["versions"][0] if doc else {}
        check(code == want_code, "v%s %s: exit %d, got %d (%s)" % (v, name, want_code, code, err))
        check(r.get("verdict") == want_verdict, "v%s %s: verdict %s, got %r" % (v, name, want_verdict, r.get("verdict")))
        check(want_text in r.get("verdict_text", ""), "v%s %s: %r in %r" % (v, name, want_text, r.get("verdict_text")))
        # The text report says the same in its one-line verdict.
        tc, text, _ = run(a.wine_run, a.lmcheck, "--version", v, "--module", os.path.join(folder, module), folder)
        line = [l for l in text.splitlines() if l.strip().startswith("verdict:")]
        check(tc == want_code and len(line) == 1 and want_text in line[0],
              "v%s %s: the text verdict line: %r" % (v, name, line))
        if host_does is not None:
            # The session's own exit code also judges the host's record, which a bogus operand
            # has already handed to the compiler: only the message boxes speak for the plug-in.
            _, boxes, out = session(folder)
            check(boxes == host_does, "v%s %s: %d message box(es) in the stand-in host, got %r: %s"
                  % (v, name, host_does, boxes, out))

    # Bad input: a clear message on stderr and exit 2, never a crash.
    not_pe = copy_of("not-a-module")
    with open(os.path.join(not_pe, core), "wb") as f:
        f.write(b"this is not a module\n" * 10)
    truncated = copy_of("truncated")
    with open(os.path.join(truncated, core), "r+b") as f:
        f.truncate(700)
    bad = [
        ("missing folder", [os.path.join(work, "no-such-folder")], "does not exist"),
        ("core not a module", [not_pe], "not a Windows module"),
        ("core truncated", [truncated], "truncated"),
    ]
    for name, folders, want in bad:
        code, out, err = run(a.wine_run, a.lmcheck, "--version", v, "--module",
                             os.path.join(source, module), *folders)
        check(code == 2, "v%s %s: exit 2, got %d" % (v, name, code))
        check(want in out + err, "v%s %s: %r in the output: %s%s" % (v, name, want, out, err))

    # lmcheck needs no module beyond the operating system's own.
    imports = subprocess.run([a.objdump, "-p", a.lmcheck], capture_output=True, text=True, check=True).stdout
    dlls = sorted(set(m.lower() for m in re.findall(r"DLL Name: (\S+)", imports)))
    check(dlls and set(dlls) <= {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll"},
          "lmcheck.exe imports only system modules, got %r" % dlls)

    shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("lmcheck v%s: every case as predicted" % v)
    return 0


if __name__ == "__main__":
    sys.exit(main())
