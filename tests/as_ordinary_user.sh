#!/bin/sh
# Runs a test program as an ordinary user, for the tests whose faults hide
# behind root's rights: people run Velna as themselves, and a check the
# system makes only of other users (a file's or folder's permissions, the
# owner of a lock or of the Trash) is one root passes. As root it runs the
# program as the user "velnatest" (made here when missing: a locked account
# that cannot log in); as anyone else it exits 77, which the tests registered
# through it take as skipped (their plain run already is an ordinary user's).
#   tests/as_ordinary_user.sh PROGRAM ARGS...
set -eu
user=velnatest
if [ "$(id -u)" -ne 0 ]; then
  echo "as_ordinary_user: already an ordinary user; the plain test covers this" >&2
  exit 77
fi
if ! id -u "$user" >/dev/null 2>&1; then
  # Tests started together make the user once.
  flock /tmp/.velna-test-user.lock sh -c \
    "id -u $user >/dev/null 2>&1 || useradd --create-home --user-group --shell /usr/sbin/nologin $user"
fi
home=$(getent passwd "$user" | cut -d: -f6)
as_user() { setpriv --reuid "$user" --regid "$user" --init-groups "$@"; }
# Every file named on the command line must be open to the user: a checkout
# under a closed folder (root's home) cannot be tested this way.
for arg in "$@"; do
  case "$arg" in
    /*)
      if [ -e "$arg" ] && ! as_user test -r "$arg"; then
        echo "as_ordinary_user: $user cannot read $arg (a folder above it is closed to other users)" >&2
        exit 1
      fi ;;
  esac
done
exec setpriv --reuid "$user" --regid "$user" --init-groups \
  env -u XDG_RUNTIME_DIR -u XDG_CONFIG_HOME -u XDG_DATA_HOME HOME="$home" USER="$user" LOGNAME="$user" "$@"
