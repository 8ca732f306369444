#!/usr/bin/env bash
# The Windows tool (under Wine) and the Linux tool exchange requests both ways,
# over loopback TCP and through a shared directory (the Windows side writes
# CR LF files, the Linux side LF), inside a network namespace that holds only
# loopback. Usage: cmake/wine-interop.sh LINUX_BUILD WINDOWS_BUILD
# Exits 0 when every answer came back whole.
set -euo pipefail
lnx=$(cd "$1" && pwd)
win=$(cd "$2" && pwd)
export WINEPREFIX="$win/wineprefix" WINEARCH=win32 WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=;mshtml=;winemenubuilder.exe=d"
export WINEPATH="Z:${win//\//\\}"
export LX="$lnx/tools/kivtrans2/kivtrans2" WX="$win/tools/kivtrans2/kivtrans2.exe"
unset DISPLAY WAYLAND_DISPLAY
inner='
  set -euo pipefail
  ip link set lo up
  if [ ! -f "$WINEPREFIX/system.reg" ]; then wineboot -i >/dev/null 2>&1; wineserver -w; fi
  wineserver -p >/dev/null 2>&1
  wine cmd /c exit >/dev/null 2>&1 </dev/null
  work=$(mktemp -d); trap "wineserver -k >/dev/null 2>&1 || true; rm -rf \"\$work\"" EXIT
  B="--broadcast 127.255.255.255"
  failed=0
  # wait_ready FILE: until the server has said "ready" (at most 60 s)
  wait_ready() { for _ in $(seq 600); do grep -q "^ready" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
  # exchange NAME SERVER... -- CLIENT...: starts the server, sends "one two", checks the answer
  exchange() {
    local name=$1; shift
    local server=() client=()
    while [ "$1" != "--" ]; do server+=("$1"); shift; done; shift
    client=("$@")
    "${server[@]}" >"$work/server.out" 2>&1 </dev/null &
    local pid=$!
    local got=""
    if wait_ready "$work/server.out"; then
      got=$(timeout 60 "${client[@]}" one two 2>&1 | tr -d "\r" | tr "\n" " " || true)
    fi
    kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
    if [ "$got" = "one two " ]; then echo "[interop] $name: ok"; else
      echo "[interop] $name: FAILED (answer: \"$got\")"; cat "$work/server.out"; failed=1; fi
  }
  mkdir -p "$work/share"
  exchange "Linux client, Windows server, TCP" wine "$WX" serve --port 2346 $B -- "$LX" request --port 2346 $B
  exchange "Windows client, Linux server, TCP" "$LX" serve --port 2347 $B -- wine "$WX" request --port 2347 $B
  exchange "Linux client, Windows server, directory" wine "$WX" serve --dir "$work/share" $B -- "$LX" request --dir "$work/share" $B
  exchange "Windows client, Linux server, directory" "$LX" serve --dir "$work/share" $B -- wine "$WX" request --dir "$work/share" $B
  exit $failed'
if unshare -n true 2>/dev/null; then
  exec unshare -n -- bash -c "$inner"
else
  exec unshare -rn -- bash -c "$inner"
fi
