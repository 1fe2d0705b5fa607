#!/usr/bin/env python3
"""lmcheck.exe run the way the README tells a host user to: from a folder that holds it and
both modules, naming only the host's folder in Windows form, without --version or --module.
On each stand-in host folder it must say "will install" for that folder's version alone and
exit 0; then the command line's own refusals and the files named like modules that are not.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile

from wine_program import run_program

FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL: " + what)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--lmcheck", required=True)
    ap.add_argument("--hostenv", required=True)
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="lmcheck-readme-")
    dist = os.path.join(work, "dist")
    os.mkdir(dist)
    shutil.copy(a.lmcheck, dist)
    for v in ("60", "50"):
        shutil.copy(os.path.join(a.hostenv, "v" + v, "Quillmere%s.bpl" % v), dist)
    exe = os.path.join(dist, os.path.basename(a.lmcheck))

    def lmcheck(*args):
        code, out, err = run_program(os.path.abspath(a.wine_run), exe, args, 120, cwd=dist)
        if code is None:
            raise RuntimeError("lmcheck %s: %s" % (" ".join(args), err))
        return code, out, err

    # The README's command on each stand-in host folder, as the tests build them.
    for v, other in (("60", "50"), ("50", "60")):
        folder = windows_path(os.path.join(a.hostenv, "v" + v))
        code, out, err = lmcheck(folder)
        check(code == 0, "v%s: the README's command exits 0, got %d: %s%s" % (v, code, out, err))
        check(("host version %s: " % v[0]) in out and ("host version %s: " % other[0]) not in out,
              "v%s: only the folder's own version is checked: %s" % (v, out))
        check(out.rstrip().endswith("verdict: will install"), "v%s: the verdict line last: %s" % (v, out))
        check(-1 < out.find("what will happen:") < out.find("verdict:"), "v%s: plain words first: %s" % (v, out))
        code, out, _ = lmcheck("--verbose", folder)
        check(code == 0 and "imports:" in out and "first instruction: 68 " in out,
              "v%s: --verbose gives the details: %s" % (v, out))
        check("/" not in out, "v%s: paths with one kind of separator: %s" % (v, out))
        code, out, _ = lmcheck("--json", folder)
        try:
            doc = json.loads(out)
        except ValueError:
            doc = {"versions": [], "exit_code": None}
        check(code == 0 and [r["version"] for r in doc["versions"]] == [int(v)] and doc["exit_code"] == 0,
              "v%s: --json checks the one version: %s" % (v, out))

    # Folders that hold neither core module, or files named like modules that are not ones.
    empty = os.path.join(work, "empty")
    os.mkdir(empty)
    random_core = os.path.join(work, "random-core")
    os.mkdir(random_core)
    with open(os.path.join(random_core, "coreide60.bpl"), "wb") as f:
        f.write(os.urandom(4096))
    folder_module = os.path.join(work, "folder-module")
    shutil.copytree(os.path.join(a.hostenv, "v60"), folder_module,
                    ignore=lambda d, names: [n for n in names if not n.lower().endswith((".bpl", ".dll"))])
    os.remove(os.path.join(folder_module, "rtl60.bpl"))
    os.mkdir(os.path.join(folder_module, "rtl60.bpl"))
    cases = [
        ("neither core module", [windows_path(empty)], 2,
         ["found neither host version 6's core module (coreide60.bpl) nor host version 5's (coride50.bpl)"]),
        ("a random file named like the core module", [windows_path(random_core)], 2,
         ["host version 6", "verdict: will not load because coreide60.bpl (", "not a Windows module"]),
        ("a folder named like a module", [windows_path(folder_module)], 2,
         ["rtl60.bpl (", "is a folder, not a module file"]),
        ("--module of the other version", ["--version", "60", "--module", windows_path(os.path.join(dist, "Quillmere50.bpl")),
                                           windows_path(os.path.join(a.hostenv, "v60"))], 2,
         ["is the module for host version 5, but --version 60 was given"]),
        ("/? is --help", ["/?"], 0, ["usage: lmcheck"]),
    ]
    for name, args, want_code, wants in cases:
        code, out, err = lmcheck(*args)
        check(code == want_code, "%s: exit %d, got %d: %s%s" % (name, want_code, code, out, err))
        verdicts = [l.strip() for l in out.splitlines() if l.strip().startswith("verdict:")]
        for want in wants:
            # Wanted in the verdict line itself where it says so, else anywhere.
            where = verdicts if want.startswith("verdict:") else [out + err]
            check(any(want in w for w in where), "%s: %r in %s%s" % (name, want, out, err))
        check("Is a directory" not in out + err and "cannot be read: cannot be read" not in out + err,
              "%s: no doubled or system-worded reasons: %s%s" % (name, out, err))

    # With --json, a run that checks nothing still gives a document.
    code, out, err = lmcheck("--json", windows_path(os.path.join(work, "no-such-folder")))
    try:
        doc = json.loads(out)
    except ValueError:
        doc = {}
    check(code == 2 and doc.get("exit_code") == 2 and "does not exist" in doc.get("error", ""),
          "--json with a missing folder: a JSON error object, exit 2: %r %r" % (out, err))

    shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("lmcheck as the README runs it: every case as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
