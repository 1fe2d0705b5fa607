# Sourced by scripts/wine-run and scripts/wine-server: which wine server serves $WINEPREFIX,
# and the persistent one that a test run keeps for the prefix. A prefix's server lives in
# a folder named for the prefix's device and inode numbers, and is the one wine server
# process whose working folder that is.

# The server folder of $WINEPREFIX, or nothing while no server has made one.
lm_server_dir() {
  local dev ino name dir
  read -r dev ino < <(stat -Lc '%d %i' "$WINEPREFIX" 2>/dev/null) || return 0
  printf -v name 'server-%x-%x' "$dev" "$ino"
  for dir in "/tmp/.wine-$(id -u)/$name" /tmp/wine-*/"$name"; do
    if [ -d "$dir" ]; then
      echo "$dir"
      return 0
    fi
  done
}

# The process id of the server now serving $WINEPREFIX, or nothing.
lm_server_pid() {
  local dir pid
  dir=$(lm_server_dir)
  [ -n "$dir" ] || return 0
  for pid in $(pgrep -x wineserver32) $(pgrep -x wineserver64) $(pgrep -x wineserver); do
    if [ "$(readlink "/proc/$pid/cwd" 2>/dev/null)" = "$dir" ]; then
      echo "$pid"
      return 0
    fi
  done
}

# A process's state letter (R, S, D, Z, ...), or nothing once it is gone.
lm_process_state() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  echo "${stat%% *}"
}

# Where a test run notes the process id of its persistent server.
lm_persistent_file() { echo "$WINEPREFIX/.lm-test-server"; }

# The persistent server's process id while a test run keeps one, else nothing.
lm_persistent_server_pid() {
  local file
  file=$(lm_persistent_file)
  [ -f "$file" ] && cat "$file"
  return 0
}

# Starts a persistent server when none runs, and notes it when a test run keeps one.
lm_start_persistent_server() {
  wineserver -p </dev/null >/dev/null 2>&1 || true
  local pid="" n
  for n in $(seq 100); do
    pid=$(lm_server_pid)
    [ -n "$pid" ] && break
    sleep 0.05
  done
  echo "$pid" >"$(lm_persistent_file)"
}

# After a server ended under a program: a new persistent one when the run keeps one.
lm_restart_persistent_server() {
  [ -f "$(lm_persistent_file)" ] && lm_start_persistent_server
  return 0
}

# True while a process is still wine's launcher: it has not yet become the program (whose
# command line wine rewrites), as when it waits for good on a server that never answered.
lm_still_launching() {
  local cmdline
  cmdline=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null) || return 1
  case "$cmdline" in /usr/lib/wine/wine\ * | */wine\ * | wine\ *) return 0 ;; esac
  return 1
}

# The wine processes of $WINEPREFIX (the server aside), one process id a line.
lm_prefix_processes() {
  local pid exe
  for pid in $(pgrep -u "$(id -u)" -f 'wine|\.exe'); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case "$exe" in */wine-preloader | */wine | */wine64-preloader | */wine64) ;; *) continue ;; esac
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
      echo "$pid"
  done
  return 0
}

# Ends the wine processes of $WINEPREFIX that no server serves any more: a server that
# crashed leaves its session's processes (services.exe, explorer.exe, ...) waiting for good.
lm_end_orphans() {
  local pids
  pids=$(lm_prefix_processes)
  [ -n "$pids" ] && kill -9 $pids 2>/dev/null
  return 0
}
