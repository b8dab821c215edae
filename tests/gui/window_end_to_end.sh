#!/usr/bin/env bash
# End-to-end test of the window: starts velna on a virtual display with a
# private session bus and an empty home folder, lets the page run its
# self-test (bridge calls, the permission gate, an image through velna-file),
# forwards a deep link through a second start, then closes the window and
# checks that the desktop status file is gone.
#
#   window_end_to_end.sh PATH/TO/velna
set -uo pipefail

# -noreset: the server would reset as the first start's window leaves, and
# drop the second start's connection made meanwhile.
if [ "${1:-}" != "--inner" ]; then
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24 -noreset" "$0" --inner "$@"
fi
shift
velna="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

export HOME="$work/home"
export XDG_DATA_HOME="$work/data"
export NO_AT_BRIDGE=1
export VELNA_TEST_REPORT="$work/report.txt"
export VELNA_TEST_ROOT="$work/project"
mkdir -p "$HOME" "$work/project/pics"
# A red 3 x 2 PNG.
python3 - "$work/project/pics/red dot.png" <<'PY'
import struct, sys, zlib
def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
raw = b"".join(b"\x00" + b"\xff\x00\x00" * 3 for _ in range(2))
png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 3, 2, 8, 2, 0, 0, 0))
       + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))
open(sys.argv[1], "wb").write(png)
PY
echo "outside" > "$work/outside.png"

failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}
has_line() { grep -qxF -- "$1" "$VELNA_TEST_REPORT" 2>/dev/null; }

"$velna" > "$work/first.log" 2>&1 &
pid=$!

check "the page finished its self-test" wait_for 120 has_line "selftest-done"
check "get_app_version through the bridge" has_line "app-version 1.0.5"
check "get_platform through the bridge" has_line "platform linux"
check "a granted window command" has_line "set-title Velna self-test"
check "a refused window command" has_line "minimize-error Command plugin:window|minimize not allowed by ACL"
check "an unknown command" has_line "unknown-error Command no_such_command not found"
check "an image through velna-file" has_line "image 3x2"
check "a fetch through velna-file" has_line "fetch 200 image/png $(stat -c %s "$work/project/pics/red dot.png")"
check "a missing project file" has_line "missing 404 File not found: No such file or directory (os error 2)"
check "a path leaving the project" has_line "outside 404"
check "the desktop status file is written" wait_for 30 test -f "$HOME/.velna/desktop_status.json"
check "the deep-link scheme is registered" wait_for 60 test -f "$XDG_DATA_HOME/applications/app.velna.desktop.desktop"
check "the entry handles velna:// URLs" \
  wait_for 60 grep -q "x-scheme-handler/velna=app.velna.desktop.desktop" "$HOME/.config/mimeapps.list"

"$velna" "velna://open/doc?token=secret" > "$work/second.log" 2>&1
second=$?
check "a second start exits 0" test "$second" -eq 0
check "the deep link reaches the page" wait_for 30 has_line "event single-instance-deep-link velna://open/doc?token=secret"

kill -TERM "$pid"
wait_for 30 bash -c "! kill -0 $pid 2>/dev/null"
wait "$pid"
first=$?
check "closing the window ends the process with 0" test "$first" -eq 0
check "closing the window deletes the desktop status" test ! -e "$HOME/.velna/desktop_status.json"

if [ "$failures" -ne 0 ]; then
  echo "--- report"; cat "$VELNA_TEST_REPORT" 2>/dev/null
  echo "--- first start"; cat "$work/first.log"
  echo "--- second start"; cat "$work/second.log"
  exit 1
fi
echo "window end-to-end: all checks passed"
