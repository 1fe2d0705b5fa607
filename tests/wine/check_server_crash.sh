#!/usr/bin/env bash
# scripts/wine-server in a prefix of its own: "stop" passes after a run whose server lasted,
# and fails, saying why, after one whose server crashed, even when a later program has
# started another server in its place. "start" finds its server's folder beside one that a
# deleted prefix with the same inode number left in /tmp.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
server="$root/scripts/wine-server"
export WINEPREFIX
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/lm-server-check.XXXXXX")
stale=$(mktemp -d /tmp/wine-000XXXXXX)
trap 'bash "$server" stop >/dev/null 2>&1; rm -rf "$WINEPREFIX" "$stale"' EXIT
mkdir "$stale/$(stat -Lc '%d %i' "$WINEPREFIX" | { read -r dev ino; printf 'server-%x-%x' "$dev" "$ino"; })"
program() { timeout 60 bash "$root/scripts/wine-run" cmd.exe /c exit; }

bash "$server" start
program
bash "$server" stop

bash "$server" start
program
read -r pid _ <"$WINEPREFIX/.lm-test-server"
kill -SEGV "$pid"
while kill -0 "$pid" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null; do
  sleep 0.05
done
program
if err=$(bash "$server" stop 2>&1); then
  echo "stop passed after the run's server had crashed: $err" >&2
  exit 1
fi
echo "$err"
grep -q "has gone" <<<"$err"
