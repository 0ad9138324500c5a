#!/usr/bin/env bash
# The demo's steps, run where Qt 6.8 is available (see tools/demo).
set -euo pipefail

out=build/demo
provider_log=$out/identity-provider.log
users=examples/signin/sample-users.json
client_id=signin-example
redirect_uri=http://127.0.0.1/signin-example/callback

step() { printf '\n== %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

step "Building (preset dev)"
cmake --preset dev >/dev/null || die "configuring failed"
cmake --build --preset dev || die "the build failed"

mkdir -p "$out"
rm -f "$out"/*.png "$provider_log"

step "Starting the local identity provider with the sample users ($users)"
build/dev/identityprovider/hv-identity-service \
    --users "$users" --client "$client_id=$redirect_uri" --sign-in-port 0 \
    --ca-certificate "$out/test-ca.pem" >"$provider_log" 2>&1 &
provider=$!
trap 'kill "$provider" 2>/dev/null || true; wait "$provider" 2>/dev/null || true' EXIT

proxy="" sign_in_url=""
for _ in $(seq 1 100); do
    proxy=$(sed -n 's/^hv-identity-service: proxy \([^,]*\),.*/\1/p' "$provider_log")
    sign_in_url=$(sed -n 's/^hv-identity-service: sign-in at //p' "$provider_log")
    [ -n "$proxy" ] && [ -n "$sign_in_url" ] && break
    kill -0 "$provider" 2>/dev/null || die "the identity provider did not start: $(cat "$provider_log")"
    sleep 0.1
done
[ -n "$sign_in_url" ] || die "the identity provider did not report its addresses"
head -n 2 "$provider_log"

step "Signing in through the browser engine: ada, then grace, then signing out"
# The user names and passwords of the sample file; the example types them
# into the sign-in page and prints neither.
chromium_flags="--disable-gpu"
[ "$(id -u)" -eq 0 ] && chromium_flags="$chromium_flags --no-sandbox"
status=0
QT_QPA_PLATFORM=offscreen QML_IMPORT_PATH=build/dev/qml \
    QTWEBENGINE_CHROMIUM_FLAGS="$chromium_flags" \
    build/dev/examples/signin/signin \
    --authorization-url "$sign_in_url" --proxy "$proxy" --ca-certificates "$out/test-ca.pem" \
    --sign-in ada:analytical-engine --sign-in grace:compiler-1952 --sign-out \
    --screenshots "$out" --timeout 60000 >"$out/signin.log" 2>"$out/signin-errors.log" || status=$?

sed -n -e 's/^== /\n-- /p' -e 's/^page: /page     /p' -e 's/^answer: /answer   /p' \
    -e 's/^warning: /warning  /p' -e 's/^shown \([^:]*\): \(..*\)/shown    \1: \2/p' \
    -e 's/^screenshot: /saved    /p' "$out/signin.log"
step "What the identity provider saw"
sed -n '3,$p' "$provider_log"

[ "$status" -eq 0 ] || die "the sign-in journey failed (exit $status); see $out/signin.log"
[ -s "$out/signin-page.png" ] && [ -s "$out/step-1.png" ] || die "no screenshots were written"
step "Done"
echo "Screenshots: $out/signin-page.png (the sign-in page), $out/step-1.png (signed in as ada)"
