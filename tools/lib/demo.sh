#!/usr/bin/env bash
# The demo's steps, run where Qt 6.8 is available (see tools/demo).
set -euo pipefail

out=build/demo
service_log=$out/identity-service.log
screenshot=$out/signin.png

step() { printf '\n== %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

step "Building (preset dev)"
cmake --preset dev >/dev/null || die "configuring failed"
cmake --build --preset dev || die "the build failed"

mkdir -p "$out"
rm -f "$screenshot" "$service_log"
# A fresh token for this run; it is never printed.
token="demo-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"

step "Starting the local identity service (sample user from examples/signin)"
build/dev/identityprovider/hv-identity-service \
    --profile examples/signin/sample-profile.json \
    --analytics-id "an-7f3e91c2" \
    --token "$token" \
    --ca-certificate "$out/test-ca.pem" >"$service_log" 2>&1 &
service=$!
trap 'kill "$service" 2>/dev/null || true; wait "$service" 2>/dev/null || true' EXIT

proxy=""
for _ in $(seq 1 100); do
    proxy=$(sed -n 's/^hv-identity-service: proxy \([^,]*\),.*/\1/p' "$service_log")
    [ -n "$proxy" ] && break
    kill -0 "$service" 2>/dev/null || die "the identity service did not start: $(cat "$service_log")"
    sleep 0.1
done
[ -n "$proxy" ] || die "the identity service did not report its address"
head -n 1 "$service_log"

step "Signing in: the example hands the redirect URL to AuthenticationState.parseAccessToken"
status=0
QT_QPA_PLATFORM=offscreen QML_IMPORT_PATH=build/dev/qml \
    build/dev/examples/signin/signin \
    --proxy "$proxy" --ca-certificates "$out/test-ca.pem" \
    --redirect-url "https://app.example/callback#access_token=$token&token_type=Bearer&expires_in=3600" \
    --screenshot "$screenshot" --timeout 20000 >"$out/signin.log" 2>&1 || status=$?

sed -n 's/^qml: /signal  /p; s/^warning: /warning /p' "$out/signin.log"
step "What the window shows"
sed -n 's/^shown \([^:]*\): /\1: /p' "$out/signin.log"
step "What the identity service saw"
sed -n '2,$p' "$service_log"

[ "$status" -eq 0 ] || die "signing in failed (exit $status); see $out/signin.log"
[ -s "$screenshot" ] || die "no screenshot was written"
step "Done"
echo "Screenshot of the signed-in window: $screenshot"
