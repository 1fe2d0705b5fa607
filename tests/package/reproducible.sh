#!/usr/bin/env bash
# Builds both plug-in modules and lmcheck twice, from two copies of the source tree at
# different paths with the same SOURCE_DATE_EPOCH, packs each build as a user receives it
# (scripts/make-dist.sh: dist/ and its zip, made minutes apart), and fails unless the modules,
# their debug files, lmcheck and the zip are byte for byte the same. Only those targets (and
# the import libraries they link against) are built.
# Usage: reproducible.sh SOURCE_DIR [JOBS]
set -euo pipefail
src=$(cd "$1" && pwd)
jobs=${2:-4}
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-1700000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree as it is checked out, changes not yet committed included; nothing built.
copy_tree() {
  mkdir -p "$2"
  (cd "$1" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
     tar --null -T - -cf -) | tar -xf - -C "$2"
}

trees=("$work/a/lorrimond" "$work/second/copy/at/a/longer/path")
for tree in "${trees[@]}"; do
  copy_tree "$src" "$tree"
  (cd "$tree" && cmake --preset win32 >/dev/null &&
     cmake --build --preset win32 -j"$jobs" --target lm_quillmere60 lm_quillmere50 lmcheck >/dev/null &&
     bash scripts/make-dist.sh build/win32 >/dev/null)
done

status=0
zip=$(cd "${trees[0]}" && ls build/Lorrimond-*.zip)
for file in build/win32/hostenv/v60/Quillmere60.bpl build/win32/hostenv/v60/Quillmere60.bpl.debug \
            build/win32/hostenv/v50/Quillmere50.bpl build/win32/hostenv/v50/Quillmere50.bpl.debug \
            build/win32/lmcheck/lmcheck.exe "$zip"; do
  one=${trees[0]}/$file
  two=${trees[1]}/$file
  if cmp -s "$one" "$two"; then
    echo "same      $(sha256sum < "$one" | cut -c1-16)  $(stat -c %s "$one") bytes  $file"
  else
    echo "DIFFERENT $file: $(cmp "$one" "$two" 2>&1 | head -1)"
    status=1
  fi
done
exit $status
