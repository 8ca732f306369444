#!/usr/bin/env bash
# Runs ctest for a Windows build (mingw-w64, i686) under Wine, inside a network
# namespace that holds only loopback. Usage: cmake/wine-ctest.sh BUILD_DIR [ctest args...]
#
# Sockets are made by the wineserver, so they live in its namespace: the
# wineserver starts inside the namespace, with a Wine prefix of the build's
# own, before any test runs (and its helpers are started with their output
# away from ctest's pipes, which ctest would otherwise wait on). A test that
# crashes exits at once instead of waiting in the debugger; a missing DLL is
# named on stderr.
set -euo pipefail
build=$(cd "$1" && pwd); shift
export WINEPREFIX="$build/wineprefix" WINEARCH=win32 WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=;mshtml=;winemenubuilder.exe=d"
# The library's DLL and the run time's DLLs are in the build folder.
export WINEPATH="Z:${build//\//\\}"
unset DISPLAY WAYLAND_DISPLAY
inner='
  set -e
  ip link set lo up
  if [ ! -f "$WINEPREFIX/system.reg" ]; then wineboot -i >/dev/null 2>&1; wineserver -w; fi
  # this namespace gets its own, persistent wineserver; one still running for
  # the prefix (another run, or one left over) would hold every socket outside
  if ! wineserver -p >/dev/null 2>&1; then
    echo "a wineserver already runs for $WINEPREFIX; WINEPREFIX=$WINEPREFIX wineserver -k ends it" >&2
    exit 1
  fi
  wine cmd /c exit >/dev/null 2>&1 </dev/null   # start Wine services now, with stdio away from ctest pipes
  rc=0; ctest --test-dir "$0" "$@" || rc=$?
  wineserver -k || true
  exit $rc'
if unshare -n true 2>/dev/null; then
  exec unshare -n -- bash -c "$inner" "$build" "$@"
else
  exec unshare -rn -- bash -c "$inner" "$build" "$@"
fi
