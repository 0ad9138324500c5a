#!/usr/bin/env bash
# selfcheck.sh BENCH_LATENCY HV_IDENTITY_SERVICE USERS LINK_LIBRARY: what
# tools/bench relies on when a measurement fails. A benchmark whose sign-ins
# fail ends non-zero, says why and prints no figure; a link that cannot be
# set up says what is missing and fails, and nothing measures on loopback
# in its place.
set -u
bench=$1 service=$2 users=$3 link_library=$4
dir=$(mktemp -d)
service_pid=""
trap '[ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null; rm -rf "$dir"' EXIT
fail() { echo "selfcheck: $*" >&2; exit 1; }

"$service" --users "$users" --client bench=http://127.0.0.1/bench/callback --sign-in-port 0 \
    --ca-certificate "$dir/ca.pem" --fail /userprofile/v1/users/@me=500 >"$dir/service.log" 2>&1 &
service_pid=$!
for _ in $(seq 1 100); do
    grep -q "sign-in at" "$dir/service.log" && break
    sleep 0.1
done
proxy=$(sed -n 's/^hv-identity-service: proxy \([^,]*\),.*/\1/p' "$dir/service.log")
sign_in_url=$(sed -n 's/^hv-identity-service: sign-in at //p' "$dir/service.log")
[ -n "$proxy" ] && [ -n "$sign_in_url" ] || fail "the service did not start: $(cat "$dir/service.log")"

status=0
"$bench" --proxy "$proxy" --ca-certificates "$dir/ca.pem" --users "$users" \
    --sign-in-url "$sign_in_url" --label "a service that fails the profile" --rounds 1 --only open \
    >"$dir/figures" 2>"$dir/errors" || status=$?
[ "$status" -ne 0 ] || fail "a run whose sign-ins failed ended with 0: $(cat "$dir/figures")"
! grep -q "^  .* median " "$dir/figures" || fail "a failed run printed a figure: $(cat "$dir/figures")"
grep -q "^bench: HVAuthentication: a sign-in failed" "$dir/errors" \
    || fail "a failed run did not say why: $(cat "$dir/errors")"

# Without the VDE tools there is no link, and hv_link_up says so.
if (PATH=$dir/no-tools; . "$link_library"; hv_link_up "$dir/link" 5) 2>"$dir/link-errors"; then
    fail "a link was set up without the tools it needs"
fi
grep -q "is missing" "$dir/link-errors" || fail "hv_link_up did not say what is missing: $(cat "$dir/link-errors")"
echo "selfcheck: a failed run ends non-zero with no figure; a missing link is reported"
