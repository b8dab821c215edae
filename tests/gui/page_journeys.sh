#!/usr/bin/env bash
# Runs the page journeys: the real velna window on a virtual display with a
# private session bus, driven through WebKitGTK's WebDriver.
#
#   page_journeys.sh PATH/TO/velna PATH/TO/velna-cli SCREENSHOT_DIR
set -uo pipefail
if [ "${1:-}" != "--inner" ]; then
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$0" --inner "$@"
fi
shift
export NO_AT_BRIDGE=1
exec /usr/bin/python3 "$(dirname "$0")/page_journeys.py" "$@"
