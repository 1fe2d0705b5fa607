#!/usr/bin/env bash
# The main job: installs what the machine lacks, builds both plug-in modules and the
# stand-in host, puts the modules into dist/, and runs the tests of the Windows build.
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

ctest --preset win32 -j"$jobs"
