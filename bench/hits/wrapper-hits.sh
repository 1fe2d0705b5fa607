#!/usr/bin/env bash
# Time per remembered answer of the module's two wrappers under wine: lmhits.exe (bench/hits)
# (win32 build) on a trace's failed lookups and queried paths.
#   bench/hits/wrapper-hits.sh [TRACE] [ROUNDS] [VERSION]     (defaults: googletest trace, 20, 60)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
trace="${1:-$root/bench/traces/googletest.trace.gz}"
rounds="${2:-20}"
version="${3:-60}"
folder="${LM_WIN32_BUILD:-$root/build/win32}/hostenv/v$version"
[ -f "$folder/lmhits.exe" ] || { echo "build first: cmake --preset win32 && cmake --build --preset win32" >&2; exit 2; }
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
gzip -dcf "$trace" >"$tmp/trace.txt"
"$root/scripts/wine-run" "$folder/lmhits.exe" --plugin "Z:${folder//\//\\}\\Quillmere$version.bpl" \
  --rounds "$rounds" "Z:${tmp//\//\\}\\trace.txt"
