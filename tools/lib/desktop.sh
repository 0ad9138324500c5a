#!/usr/bin/env bash
# The desktop of tools/desktop, where Qt 6.8 is (in the build root, or on
# the host): desktop.sh USER COMMAND [ARG...]. It starts an X server, makes
# Chromium through WebDriver (tests/auto/systembrowser/signinbrowser.py) the
# default browser for http and https, with a plan that signs USER in on
# every page it is opened with, and runs the command in a private D-Bus
# session with a Secret Service (tests/auto/session/withkeyring.sh).
set -euo pipefail
checkout=$(cd "$(dirname "$0")/../.." && pwd -P)
user=$1
shift
die() { echo "tools/desktop: $*" >&2; exit 2; }

case $1 in
*/*) [ -e "$1" ] || die "$1: not found; a directory outside the checkout needs --bind DIR" ;;
*) command -v "$1" >/dev/null || die "$1: no such command" ;;
esac

desk=$(mktemp -d "${TMPDIR:-/tmp}/hv-desktop.XXXXXX")
x_server=
# Whatever the command leaves running (in its session) ends with it;
# processes that have ended already and wait to be reaped do not count.
end_session() {
    local leader left
    leader=$(cat "$desk/session" 2>/dev/null) || return 0
    left=$(pgrep -r D,R,S,T,t -l -s "$leader" | awk '$2 != "dbus-daemon" { print $2 }' | sort -u | tr '\n' ' ') || true
    [ -z "$left" ] || echo "tools/desktop: ending what the command left running: $left" >&2
    pkill -r D,R,S,T,t -TERM -s "$leader" 2>/dev/null || true
    for _ in $(seq 1 20); do
        pgrep -r D,R,S,T,t -s "$leader" >/dev/null || return 0
        sleep 0.1
    done
    pkill -KILL -s "$leader" 2>/dev/null || true
}
# The browsers of this desktop, wherever the application started them: the
# processes that write their reports into it.
desktop_browsers() {
    grep -lzx "HV_BROWSER_REPORTS=$desk/reports" /proc/[0-9]*/environ 2>/dev/null \
        | cut -d/ -f3 || true
}
# An application may be signed in before its browser has written what it
# saw: a browser still at work finishes first (30 s at most), then ends.
finish_browsers() {
    for _ in $(seq 1 300); do
        [ -n "$(desktop_browsers)" ] || return 0
        sleep 0.1
    done
    # shellcheck disable=SC2046
    kill $(desktop_browsers) 2>/dev/null || true
}
trap 'end_session; finish_browsers; [ -z "$x_server" ] || kill "$x_server" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$desk"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$desk/config" "$desk/data/applications" "$desk/reports" "$desk/cache" "$desk/bin"

# The sample user's password, from the users file that comes with the
# provider: the browser types it as a person would.
python3 - "$checkout/identityprovider/sample-users.json" "$user" "$desk/plan.json" <<'PLAN' \
    || die "--user $user: not a sample user (ada, grace)"
import json, sys
users = {u["userName"]: u["password"] for u in json.load(open(sys.argv[1]))["users"]}
if sys.argv[2] not in users:
    sys.exit(1)
# One sign-in for each page the browser is opened with.
json.dump([[{"user": sys.argv[2], "password": users[sys.argv[2]]}]] * 100, open(sys.argv[3], "w"))
PLAN

cat >"$desk/data/applications/hv-desktop-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Chromium through WebDriver
Exec=$checkout/tests/auto/systembrowser/signinbrowser.py %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
printf '[Default Applications]\nx-scheme-handler/http=hv-desktop-browser.desktop\nx-scheme-handler/https=hv-desktop-browser.desktop\n' \
    >"$desk/config/mimeapps.list"
cat >"$desk/bin/desktop-screenshot" <<'SCREENSHOT'
#!/bin/sh
# desktop-screenshot FILE [WINDOW]: a PNG of the screen, or of one window
# (an id from xdotool).
[ $# -ge 1 ] || { echo "usage: desktop-screenshot FILE [WINDOW]" >&2; exit 2; }
exec import -window "${2:-root}" "png:$1"
SCREENSHOT
# The bus's daemon, without its complaint that a chroot keeps it from
# raising its file limit.
printf '#!/bin/sh\nexec dbus-daemon "$@" 2>/dev/null\n' >"$desk/dbus-daemon"
chmod +x "$desk/bin/desktop-screenshot" "$desk/dbus-daemon"

Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x800x24 >"$desk/display" 2>"$desk/xvfb.log" &
x_server=$!
for _ in $(seq 1 100); do
    [ -s "$desk/display" ] && break
    kill -0 "$x_server" 2>/dev/null || die "the X server did not start: $(cat "$desk/xvfb.log")"
    sleep 0.1
done
[ -s "$desk/display" ] || die "the X server did not start in 10 s"

status=0
DISPLAY=":$(head -n 1 "$desk/display")" QT_QPA_PLATFORM=xcb \
    XDG_CONFIG_HOME="$desk/config" XDG_DATA_HOME="$desk/data" \
    XDG_CACHE_HOME="${XDG_CACHE_HOME:-$desk/cache}" BROWSER= \
    HV_BROWSER_PLAN="$desk/plan.json" HV_BROWSER_REPORTS="$desk/reports" \
    PATH="$desk/bin:$PATH" \
    setsid sh -c 'echo $$ >"$0"; exec "$@"' "$desk/session" \
    dbus-run-session --dbus-daemon="$desk/dbus-daemon" -- \
    sh "$checkout/tests/auto/session/withkeyring.sh" "$@" || status=$?
finish_browsers
end_session
pages=$(find "$desk/reports" -name 'report-*.json' | wc -l)
echo "tools/desktop: the browser signed $user in on $pages sign-in pages" >&2
exit "$status"
