# shellcheck shell=bash
# The environment of the project's wine prefix, sourced by every script that runs wine
# (install-deps.sh, wine-run, wine-server; tools/replay/replay asks it for the prefix): a prefix of
# our own unless WINEPREFIX names another, 32-bit, quiet unless WINEDEBUG says otherwise,
# and, unless WINEDLLOVERRIDES says otherwise, without the .NET and HTML engines, whose
# absence would otherwise bring up an install dialog.
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-lorrimond}"
export WINEARCH=win32
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
