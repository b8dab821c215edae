#!/usr/bin/env bash
# Runs the page journeys: the real velna window on a virtual display of its
# own with a private session bus, driven through WebKitGTK's WebDriver.
#
#   page_journeys.sh PATH/TO/velna PATH/TO/velna-cli SCREENSHOT_DIR [GROUP | JOURNEY]...
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != "--inner" ]; then
  exec dbus-run-session --config-file="$here/session_bus.conf" -- "$0" --inner "$@"
fi
shift
# Xvfb picks a free display itself and says which once it takes connections
# (several runs at once never race for one number, as with xvfb-run -a).
tmp=$(mktemp -d)
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$tmp"' EXIT
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
for _ in $(seq 600); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "Xvfb gave no display within 60 s" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"
export NO_AT_BRIDGE=1
/usr/bin/python3 "$here/page_journeys.py" "$@"
