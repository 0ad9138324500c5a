#!/bin/sh
# Runs a command with a real Secret Service of its own: gnome-keyring in the
# private D-Bus session that dbus-run-session starts, unlocked with a
# password of this script's own.
#   dbus-run-session -- sh withkeyring.sh COMMAND [ARG...]
set -e
printf 'session-test-keyring' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
exec "$@"
