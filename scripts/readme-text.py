#!/usr/bin/env python3
"""Writes the README's section for the host's users as the plain-text READ-ME.txt that ships
in dist/, so that the two never drift: headings underlined, code marks and links dropped,
Windows line endings. Usage: readme-text.py README.md OUT.txt"""
import re
import sys

SECTION = "## Using it in the host"


def section_lines(markdown):
    lines = markdown.splitlines()
    start = lines.index(SECTION)
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start + 1:end]


def plain(line):
    line = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", line)  # [text](link) -> text
    return line.replace("`", "")


def text_of(markdown):
    title = "Lorrimond: using it in the host"
    out = [title, "=" * len(title)]
    for line in section_lines(markdown):
        if line.startswith("### "):
            heading = plain(line[4:])
            out += [heading, "-" * len(heading)]
        else:
            out.append(plain(line))
    while out and not out[-1].strip():
        out.pop()
    return "\r\n".join(out) + "\r\n"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = text_of(f.read())
    with open(sys.argv[2], "w", encoding="ascii", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()
