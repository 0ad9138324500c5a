#!/usr/bin/env bash
# The demo's steps, run where Qt 6.8 is available (see tools/demo).
set -euo pipefail

# HV_DEMO_BUILD_DIR: an existing build to run instead of building the dev
# preset; HV_DEMO_PROVIDER_ARGUMENTS: more arguments for the provider (the
# self-check scripts a failure with --fail); HV_DEMO_ONLY=session: only the
# session's steps.
out=${HV_DEMO_OUT:-build/demo}
build=${HV_DEMO_BUILD_DIR:-build/dev}
provider_log=$out/identity-provider.log
users=identityprovider/sample-users.json
client_id=signin-example
redirect_uri=http://127.0.0.1/signin-example/callback

step() { printf '\n== %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

if [ -z "${HV_DEMO_BUILD_DIR:-}" ]; then
    step "Building (preset dev)"
    cmake --preset dev >/dev/null || die "configuring failed"
    cmake --build --preset dev || die "the build failed"
fi

mkdir -p "$out"
rm -f "$out"/*.png "$provider_log"

step "Starting the local identity provider with the sample users ($users)"
# The log exists before the provider starts, so that it can be read at once.
: >"$provider_log"
# shellcheck disable=SC2086
"$build/identityprovider/hv-identity-service" \
    --users "$users" --client "$client_id=$redirect_uri" --sign-in-port 0 \
    --client devicesignin-example=http://127.0.0.1/devicesignin-example/callback \
    --ca-certificate "$out/test-ca.pem" ${HV_DEMO_PROVIDER_ARGUMENTS:-} >"$provider_log" 2>&1 &
provider=$!
trap 'kill "$provider" 2>/dev/null || true; wait "$provider" 2>/dev/null || true' EXIT

proxy="" sign_in_url=""
# The provider prints its addresses once it listens; a loaded machine may take
# a while to start it.
for _ in $(seq 1 300); do
    proxy=$(sed -n 's/^hv-identity-service: proxy \([^,]*\),.*/\1/p' "$provider_log")
    sign_in_url=$(sed -n 's/^hv-identity-service: sign-in at //p' "$provider_log")
    [ -n "$proxy" ] && [ -n "$sign_in_url" ] && break
    kill -0 "$provider" 2>/dev/null || die "the identity provider did not start: $(cat "$provider_log")"
    sleep 0.1
done
[ -n "$proxy" ] && [ -n "$sign_in_url" ] \
    || die "the identity provider did not report its addresses in 30 s: $(cat "$provider_log")"
head -n 2 "$provider_log"
issuer=${sign_in_url%/authorize}

chromium_flags="--disable-gpu"
[ "$(id -u)" -eq 0 ] && chromium_flags="$chromium_flags --no-sandbox"
show_run() {
    sed -n -e 's/^== /\n-- /p' -e 's/^page: /page     /p' -e 's/^answer: /answer   /p' \
        -e 's/^warning: /warning  /p' -e 's/^shown \([^:]*\): \(..*\)/shown    \1: \2/p' \
        -e 's/^screenshot: /saved    /p' -e 's/^qml: signin: /session  /p' "$1"
}

if [ "${HV_DEMO_ONLY:-}" != session ]; then
step "Signing in through the browser engine: ada, then grace, then signing out"
# The user names and passwords of the sample file; the example types them
# into the sign-in page and prints neither.
status=0
QT_QPA_PLATFORM=offscreen QML_IMPORT_PATH="$build/qml" \
    QTWEBENGINE_CHROMIUM_FLAGS="$chromium_flags" \
    "$build/examples/embeddedsignin/embeddedsignin" \
    --authorization-url "$sign_in_url" --proxy "$proxy" --ca-certificates "$out/test-ca.pem" \
    --sign-in ada:analytical-engine --sign-in grace:compiler-1952 --sign-out \
    --screenshots "$out" --timeout 60000 >"$out/signin.log" 2>"$out/signin-errors.log" || status=$?
show_run "$out/signin.log"
[ "$status" -eq 0 ] || die "the sign-in journey failed (exit $status); see $out/signin.log"
[ -s "$out/signin-page.png" ] && [ -s "$out/step-1.png" ] || die "no screenshots were written"
fi

step "Signing in with the Session: Chromium, headless, is the desktop's default browser"
# The sign-in example is a QML Session. It opens the sign-in page with
# QDesktopServices::openUrl; Qt's xcb platform plugin (under an X server of
# the demo's own) runs xdg-open, which opens the default browser: Chromium,
# driven through WebDriver, types ada's name and password. The session
# exchanges the code (PKCE, QtNetworkAuth) and keeps the sign-in in the
# Secret Service: gnome-keyring in a D-Bus session of the demo's own.
browser=$out/system-browser
rm -rf "$browser"
rm -rf "$out/session"
mkdir -p "$browser/config" "$browser/data/applications" "$browser/reports" \
    "$out/session/first-start" "$out/session/second-start"
cat >"$browser/data/applications/demo-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Chromium through WebDriver
Exec=$PWD/tests/auto/systembrowser/signinbrowser.py %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
printf '[Default Applications]\nx-scheme-handler/http=demo-browser.desktop\n' \
    >"$browser/config/mimeapps.list"
printf '[[{"user": "ada", "password": "analytical-engine"}]]\n' >"$browser/plan.json"
Xvfb -displayfd 1 -nolisten tcp -screen 0 1024x768x24 >"$browser/display" 2>"$browser/xvfb.log" &
x_server=$!
trap 'kill "$provider" "$x_server" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
    [ -s "$browser/display" ] && break
    kill -0 "$x_server" 2>/dev/null || die "the X server did not start: $(cat "$browser/xvfb.log")"
    sleep 0.1
done
# run NAME SCREENSHOTS ARGUMENTS...: the example once, in the shared D-Bus
# session, with its screenshots in their own directory.
run_example() {
    local name=$1 screenshots=$2
    shift 2
    DISPLAY=":$(head -n 1 "$browser/display")" QT_QPA_PLATFORM=xcb QML_IMPORT_PATH="$build/qml" \
        XDG_CONFIG_HOME="$browser/config" XDG_DATA_HOME="$browser/data" BROWSER= \
        HV_BROWSER_PLAN="$browser/plan.json" HV_BROWSER_REPORTS="$browser/reports" \
        HV_BROWSER_SCREENSHOTS="$out" \
        timeout 120 "$build/examples/signin/signin" \
        --issuer "$issuer" --proxy "$proxy" --ca-certificates "$out/test-ca.pem" \
        --screenshots "$screenshots" "$@" >"$out/$name.log" 2>&1
}
export -f run_example
export browser build issuer proxy out
status=0
# bash, not sh: the exported function must reach the inner shell.
dbus-run-session -- bash tests/auto/session/withkeyring.sh bash -c '
    run_example session-sign-in "$out/session/first-start" --sign-in || exit 10
    # The application starts again: the remembered sign-in comes back, and
    # signs out.
    run_example session-restore "$out/session/second-start" --sign-out || exit 11
' 2>"$out/session-errors.log" || status=$?
show_run "$out/session-sign-in.log"
[ -s "$browser/reports/report-0.json" ] && python3 - "$browser/reports/report-0.json" <<'REPORT'
import json, sys, urllib.parse
report = json.load(open(sys.argv[1]))
opened = urllib.parse.urlsplit(report["opened"])
items = dict(urllib.parse.parse_qsl(opened.query))
print("browser  opened %s with %s" % (opened.path, ", ".join(sorted(items))))
print("browser  code_challenge_method=%s, redirect_uri=%s"
      % (items.get("code_challenge_method"), items.get("redirect_uri")))
print("browser  came back to %s with %s" % (report.get("landed"), ", ".join(report.get("landedWith", []))))
print("browser  showed: %s" % report.get("text", report.get("error")))
REPORT
[ "$status" -ne 10 ] || die "the sign-in through the Session failed; see $out/session-sign-in.log"
echo "-- started again"
show_run "$out/session-restore.log"
[ "$status" -eq 0 ] || die "the restored session failed (exit $status); see $out/session-restore.log"
opened=$(find "$browser/reports" -name 'claim-*' | wc -l)
[ "$opened" -eq 1 ] || die "the browser was opened $opened times; once was expected"
echo "browser  opened once: the second start came back signed in without it"
mv "$out/browser-1.png" "$out/system-browser-page.png" 2>/dev/null \
    || die "Chromium saved no screenshot"

if [ "${HV_DEMO_ONLY:-}" != session ] && [ -x "$build/examples/devicesignin/devicesignin" ]; then
step "Signing in on another device: the screen shows a code, Chromium is the phone"
# The device sign-in example, full screen under the demo's X server, shows
# a code and its QR code (RFC 8628). The phone reads the QR code off the
# screen with zbarimg, as a camera would, opens the address in Chromium,
# signs ada in and allows the device; the example, polling the token
# endpoint, then shows her.
rm -rf "$out/device"
mkdir -p "$out/device"
export out build issuer proxy browser
status=0
dbus-run-session -- sh tests/auto/session/withkeyring.sh bash -c '
    DISPLAY=":$(head -n 1 "$browser/display")" QT_QPA_PLATFORM=xcb QML_IMPORT_PATH="$build/qml" \
        timeout 120 "$build/examples/devicesignin/devicesignin" --issuer "$issuer" \
        --proxy "$proxy" --ca-certificates "$out/test-ca.pem" --screenshots "$out/device" \
        >"$out/device-signin.log" 2>&1 &
    screen=$!
    for _ in $(seq 1 600); do
        [ -s "$out/device/code.png" ] && break
        kill -0 "$screen" 2>/dev/null || exit 20
        sleep 0.1
    done
    url=$(zbarimg --quiet --raw "$out/device/code.png") || exit 21
    echo "phone    read the QR code: ${url%%\?*} with the code filled in"
    HV_PHONE_SCREENSHOTS="$out/device" python3 tests/auto/devicesignin/phone.py \
        "$url" ada analytical-engine approve >"$out/device-phone.json" || exit 22
    wait "$screen" || exit 23
' 2>"$out/device-errors.log" || status=$?
[ -s "$out/device-phone.json" ] && python3 - "$out/device-phone.json" <<'PHONE'
import json, sys
print("phone    showed: " + json.load(open(sys.argv[1]))["pages"][-1].replace("\n", " "))
PHONE
sed -n 's/^qml: devicesignin: /screen   /p' "$out/device-signin.log"
case $status in
0) ;;
20) die "the device sign-in example showed no code; see $out/device-signin.log" ;;
21) die "zbarimg read no QR code from $out/device/code.png" ;;
22) die "the phone could not sign in; see $out/device-errors.log" ;;
*) die "the device sign-in did not end signed in (exit $status); see $out/device-signin.log" ;;
esac
fi

step "What the identity provider saw"
sed -n '3,$p' "$provider_log"

step "Done"
echo "Screenshots: $out/signin-page.png (the sign-in page in the embedded example's view),"
echo "  $out/step-1.png (signed in there as ada), $out/system-browser-page.png (the page in Chromium),"
echo "  $out/session/first-start/signing-in.png and signed-in.png (the Session example's first start),"
echo "  $out/session/second-start/signed-in.png (restored at the next start) and signed-out.png"
if [ -d "$out/device" ]; then
    echo "  $out/device/code.png (the code and its QR code on the screen), phone-page.png and"
    echo "  phone-done.png (the phone), signed-in.png (the screen, signed in on the phone)"
fi
