#!/usr/bin/env bash
# The main job: installs what the machine lacks, builds both plug-in modules and the
# stand-in host, puts the modules into dist/, runs one session of each module in the stand-in
# host (load, a compile over a few real paths between the two compile notifications,
# unload), and runs the tests of the Windows build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j"$jobs"

mkdir -p dist
for version in 60 50; do
  module="build/win32/hostenv/v$version/Quillmere$version.bpl"
  if [ ! -f "$module" ]; then
    echo "demo: $module was not built" >&2
    exit 1
  fi
  cp "$module" dist/
done
echo "demo: dist/ holds $(cd dist && ls Quillmere*.bpl | tr '\n' ' ')"

for version in 60 50; do
  folder="build/win32/hostenv/v$version"
  echo "== host version ${version:0:1}: a compile through Quillmere$version.bpl"
  scripts/wine-run "$folder/lmhost.exe" session "$folder/bccide.dll" "$folder" "$folder/absent.h"
done

ctest --preset win32 -j"$jobs"
