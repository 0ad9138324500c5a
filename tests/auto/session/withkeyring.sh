#!/bin/sh
# Runs a command with a real Secret Service of its own: gnome-keyring in the
# private D-Bus session that dbus-run-session starts, unlocked with a
# password of this script's own, and keyrings in a directory of its own.
#   dbus-run-session -- sh withkeyring.sh COMMAND [ARG...]
set -e
keyrings=$(mktemp -d)
trap 'rm -rf "$keyrings"' EXIT
printf 'session-test-keyring' \
    | XDG_DATA_HOME=$keyrings gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$@"
