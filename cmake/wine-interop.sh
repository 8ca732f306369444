#!/usr/bin/env bash
# The Windows tool (under Wine) and the Linux tool exchange requests both ways,
# over loopback TCP and through a shared directory (the Windows side writes
# CR LF files, the Linux side LF). Exits 0 when every answer came back whole.
#
#   cmake/wine-interop.sh LINUX_TOOL WINDOWS_BUILD
#       on its own: in a network namespace that holds only loopback, with a
#       wineserver of its own for the Windows build's Wine prefix
#   cmake/wine-interop.sh --inside LINUX_TOOL WINDOWS_TOOL
#       as a test of a Windows build's suite, run by cmake/wine-ctest.sh: the
#       namespace, the prefix and the wineserver are the suite's
# LINUX_TOOL may also be a Linux build folder (its tools/kivtrans2/kivtrans2).
# Exits 77 (skipped) when the Linux tool is not built.
set -euo pipefail
inside=0
if [ "${1:-}" = "--inside" ]; then inside=1; shift; fi
[ $# -eq 2 ] || { echo "usage: $0 [--inside] LINUX_TOOL WINDOWS_BUILD|WINDOWS_TOOL" >&2; exit 2; }
LX=$1
[ -d "$LX" ] && LX="$LX/tools/kivtrans2/kivtrans2"
if [ ! -x "$LX" ]; then
  echo "[interop] skipped: the Linux tool $LX is not built (./run build builds it)"
  exit 77
fi
export LX
body='
  set -euo pipefail
  work=$(mktemp -d)
  trap "rm -rf \"\$work\"" EXIT
  B="--broadcast 127.255.255.255"
  failed=0 exchanges=0
  # wait_ready FILE: until the server has said "ready" (at most 60 s)
  wait_ready() { for _ in $(seq 600); do grep -q "^ready" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
  # exchange NAME TRANSPORT SERVER... -- CLIENT...: starts the server on the
  # transport (a free port it names, or the shared directory), sends "one two"
  # and checks the answer
  exchange() {
    local name=$1 transport=$2; shift 2
    local out="$work/server-$((++exchanges)).out"
    local server=() client=()
    while [ "$1" != "--" ]; do server+=("$1"); shift; done; shift
    client=("$@")
    local where=(--dir "$work/share")
    [ "$transport" = tcp ] && where=(--port 0)
    "${server[@]}" serve "${where[@]}" $B >"$out" 2>&1 </dev/null &
    local pid=$!
    local got=""
    if wait_ready "$out"; then
      if [ "$transport" = tcp ]; then
        where=(--port "$(sed -n "s/^ready port=\([0-9]*\).*/\1/p" "$out" | head -n 1)")
      fi
      got=$(timeout 60 "${client[@]}" request "${where[@]}" $B one two 2>&1 | tr -d "\r" | tr "\n" " " || true)
    fi
    kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
    if [ "$got" = "one two " ]; then echo "[interop] $name: ok"; else
      echo "[interop] $name: FAILED (answer: \"$got\"); the server said:"; cat "$out"; failed=1; fi
  }
  mkdir -p "$work/share"
  exchange "Linux client, Windows server, TCP" tcp wine "$WX" -- "$LX"
  exchange "Windows client, Linux server, TCP" tcp "$LX" -- wine "$WX"
  exchange "Linux client, Windows server, directory" dir wine "$WX" -- "$LX"
  exchange "Windows client, Linux server, directory" dir "$LX" -- wine "$WX"
  exit $failed'
if [ "$inside" = 1 ]; then
  export WX=$2
  exec bash -c "$body"
fi
win=$(cd "$2" && pwd)
export WINEPREFIX="$win/wineprefix" WINEARCH=win32 WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=;mshtml=;winemenubuilder.exe=d"
export WINEPATH="Z:${win//\//\\}"
export WX="$win/tools/kivtrans2/kivtrans2.exe"
unset DISPLAY WAYLAND_DISPLAY
inner='
  set -euo pipefail
  ip link set lo up
  if [ ! -f "$WINEPREFIX/system.reg" ]; then wineboot -i >/dev/null 2>&1; wineserver -w; fi
  wineserver -p >/dev/null 2>&1
  wine cmd /c exit >/dev/null 2>&1 </dev/null
  rc=0; bash -c "$0" || rc=$?
  wineserver -k >/dev/null 2>&1 || true
  exit $rc'
if unshare -n true 2>/dev/null; then
  exec unshare -n -- bash -c "$inner" "$body"
else
  exec unshare -rn -- bash -c "$inner" "$body"
fi
