"""Running one of our Windows programs under wine for the lmcheck tests.

lmcheck and the stand-in host both print before they do anything that can fail, so a run that
ends with status 0 and no output at all never ran: wine's session ended under it (a known
failing of wine's server, which the test run's server fixture also reports). Such a run is
made again, twice at most, and says so on standard error."""
import os
import subprocess
import sys
from pathlib import Path


def run_program(wine_run, exe, args, timeout, cwd=None, debug=None, overrides=None):
    env = dict(os.environ)
    if debug:
        env['WINEDEBUG'] = debug
    if overrides:
        env['WINEDLLOVERRIDES'] = overrides  # e.g. no debugger to wait on after a crash
    for _ in range(3):
        try:
            # The stand-in host prints paths in the console code page: never fail on its bytes.
            p = subprocess.run(['bash', str(wine_run), str(exe), *args], capture_output=True,
                               encoding='utf-8', errors='replace', timeout=timeout, cwd=cwd, env=env)
        except subprocess.TimeoutExpired:
            return None, '', 'timed out after %d s' % timeout
        if p.returncode != 0 or p.stdout.strip():
            break
        print('note: %s %s ended with status 0 and no output: run again' % (Path(exe).name, ' '.join(args)),
              file=sys.stderr)
    return p.returncode, p.stdout, p.stderr
