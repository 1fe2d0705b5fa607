#!/usr/bin/env python3
"""The user's read-me: README.md still begins with its two commands; READ-ME.txt, made from
its section for the host's users, is plain ASCII text with Windows line endings, no Markdown
marks, and the message box's texts exactly as the modules spell them.
Usage: check_readme_text.py README.md readme-text.py message_texts_program"""
import os
import re
import subprocess
import sys
import tempfile

readme, generator, texts_program = sys.argv[1:4]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)


with open(readme, encoding="utf-8") as f:
    markdown = f.read()
check(markdown.startswith("# Lorrimond\n\n    bash scripts/demo.sh\n    bash scripts/test.sh\n"),
      "README.md begins with its two commands")

out = os.path.join(tempfile.mkdtemp(), "READ-ME.txt")
subprocess.run([sys.executable, generator, readme, out], check=True)
with open(out, "rb") as f:
    raw = f.read()
check(all(b < 0x80 for b in raw), "READ-ME.txt is ASCII")
check(raw.count(b"\n") == raw.count(b"\r\n") and raw.endswith(b"\r\n"), "Windows line endings throughout")
text = raw.decode("ascii", "replace")
check(text.startswith("Lorrimond: using it in the host\r\n"), "the title comes first")
for mark in ("`", "](", "###", "**"):
    check(mark not in text, "no Markdown mark %r" % mark)
for name in ("Quillmere60.bpl", "Quillmere50.bpl", "lmcheck", "SHA256SUMS", "Install Packages"):
    check(name in text, "%s is named" % name)
# "What you get" lists every file that dist/ and the zip hold, and the plug-in's version as
# the modules' own version block gives it.
shipped = text[text.index("What you get"):text.index("Use the module of your host version only")]
for name in ("Quillmere60.bpl", "Quillmere60.bpl.debug", "Quillmere50.bpl", "Quillmere50.bpl.debug",
             "lmcheck.exe", "READ-ME.txt", "SHA256SUMS"):
    check("\r\n    " + name + " " in shipped, "What you get lists %s" % name)
with open(os.path.join(os.path.dirname(readme), "package", "resources.rc"), encoding="utf-8") as f:
    file_version = re.search(r'VALUE "FileVersion", "([0-9.]+)', f.read()).group(1)
check("version " + file_version in shipped, "What you get gives the version %s" % file_version)
# Every verdict lmcheck prints is explained, with its exit code.
for verdict, code in (("will install", 0), ("will load but show the message box", 1),
                      ("will not load because", 2), ("cannot tell:", 2)):
    check(re.search(r"verdict: " + re.escape(verdict) + r".* exit code %d\r\n" % code, text) is not None,
          "the verdict %r is documented with exit code %d" % (verdict, code))
check("## Layout" not in markdown[markdown.index("## Using it in the host"):].split("\n## ")[0],
      "the section ends before the next one")
check("Building by hand" not in text, "nothing of the developers' part")

v60_missing, v60_unexpected, v50_missing, v50_unexpected = subprocess.run(
    [texts_program], capture_output=True, text=True, check=True).stdout.splitlines()
for shown in (v60_missing, v60_unexpected):
    check(shown in text.replace("\r\n", "\n"), "the message text %r appears as the module shows it" % shown)
# The read-me gives version 6's texts and says that version 5's differ only in the module.
check(v50_missing == v60_missing.replace("coreide60.bpl", "coride50.bpl") and
      v50_unexpected == v60_unexpected.replace("coreide60.bpl", "coride50.bpl"),
      "version 5's texts name coride50.bpl where version 6's name coreide60.bpl")

sys.exit(1 if failures else 0)
