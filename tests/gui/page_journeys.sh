#!/usr/bin/env bash
# Runs the page journeys: the real velna window on a virtual display of its
# own with a private session bus and a network of its own, driven through
# WebKitGTK's WebDriver.
#
#   page_journeys.sh PATH/TO/velna PATH/TO/velna-cli SCREENSHOT_DIR [GROUP | JOURNEY]...
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
  --inner) shift; exec /usr/bin/python3 "$here/page_journeys.py" "$@" ;;
  --own-network)
    shift
    ip link set lo up || exit 1
    exec dbus-run-session --config-file="$here/session_bus.conf" -- "$0" --inner "$@" ;;
esac
# Xvfb picks a free display itself and says which once it takes connections
# (several runs at once never race for one number, as with xvfb-run -a). It
# starts before the run moves to a network of its own: it finds the displays
# in use by their abstract sockets, which each network has apart; the window
# then reaches it through the socket file.
tmp=$(mktemp -d)
# After a failure, what became of the display: a window that "cannot open the
# display" is told apart from a slow page by these lines.
display_state() {
  echo "--- the virtual display :$own_display after the failure"
  if kill -0 "$xvfb" 2>/dev/null; then echo "Xvfb still runs"; else echo "Xvfb has ended"; fi
  ls -li "/tmp/.X11-unix/X$own_display" 2>&1
  tail -n 20 "$tmp/xvfb.log"
}
trap 'status=$?; [ $status -eq 0 ] || [ -z "${own_display:-}" ] || display_state >&2
      kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$tmp"' EXIT
# -noreset: by default the server resets when its last client leaves, and a
# client that connected meanwhile is dropped before its setup is answered. A
# journey's next window, started as the last one closed, then ended at once
# with "cannot open the display" on a busy machine.
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp -noreset 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
for _ in $(seq 600); do
  [ -s "$tmp/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || { cat "$tmp/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$tmp/display" ] || { echo "Xvfb gave no display within 60 s" >&2; exit 1; }
own_display=$(head -n1 "$tmp/display")
export DISPLAY=":$own_display"
export NO_AT_BRIDGE=1
# A network of its own, with only a loopback: the WebDriver hands each window
# a TCP port it found free and let go of, and the window listens on it only
# once it has started. Beside other runs, another driver could be handed the
# same port, or a connection take it, in the meantime, and the driver would
# wait for a window it never reaches. Here only this run's driver and window
# use ports, one window at a time.
if [ "$(id -u)" -eq 0 ]; then isolate=(unshare --net); else isolate=(unshare --user --map-root-user --net); fi
if "${isolate[@]}" true 2>/dev/null; then
  "${isolate[@]}" -- "$0" --own-network "$@"
else
  echo "note: no network namespace here (${isolate[*]} failed); the journeys share the machine's ports" >&2
  dbus-run-session --config-file="$here/session_bus.conf" -- "$0" --inner "$@"
fi
