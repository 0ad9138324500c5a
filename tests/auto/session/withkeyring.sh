#!/bin/sh
# Runs a command with a real Secret Service of its own: gnome-keyring in the
# private D-Bus session that dbus-run-session starts, unlocked with a
# password of this script's own, with keyrings in a directory of its own.
# The daemon stays in the foreground, in this process group, so that it
# ends with the command, or with whatever ends the group.
#   dbus-run-session -- sh withkeyring.sh COMMAND [ARG...]
set -e
keyrings=$(mktemp -d)
printf 'session-test-keyring' | XDG_DATA_HOME=$keyrings \
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null &
daemon=$!
trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; rm -rf "$keyrings"' EXIT
trap 'exit 130' INT TERM
# Ready once the Secret Service has its name on the bus.
for _ in $(seq 1 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
        | grep -q "boolean true" && break
    sleep 0.05
done
"$@"
