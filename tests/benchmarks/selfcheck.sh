#!/usr/bin/env bash
# selfcheck.sh BENCH_LATENCY BENCH_SIGNIN HV_IDENTITY_SERVICE USERS TOOLS_LIB:
# what tools/bench relies on when a measurement fails, or ends early. A
# benchmark whose sign-ins fail ends non-zero, says why and prints no figure;
# a link that cannot be set up says what is missing and fails, and nothing
# measures on loopback in its place; and no run leaves a process behind.
set -u
bench=$1 bench_signin=$2 service=$3 users=$4 tools_lib=$5
link_library=$tools_lib/latency-link.sh
. "$tools_lib/marked-processes.sh"
hv_mark_processes selfcheck
dir=$(mktemp -d)
service_pid=""
trap '[ -n "$service_pid" ] && kill "$service_pid" 2>/dev/null; hv_end_marked_processes; rm -rf "$dir"' EXIT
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

# A memory run that stops after a stage leaves at once, without any
# destructor: its service ends with it all the same.
"$bench_signin" --memory-only --stop-after warm-up >"$dir/memory" 2>&1 \
    || fail "the memory run did not stop cleanly: $(cat "$dir/memory")"
kill "$service_pid" && wait "$service_pid" 2>/dev/null
service_pid=""
for _ in $(seq 1 50); do
    [ -z "$(hv_marked_processes)" ] && break
    sleep 0.1
done
left=$(hv_marked_processes)
[ -z "$left" ] || fail "processes left behind: $(for pid in $left; do tr '\0' ' ' <"/proc/$pid/cmdline"; echo; done)"
echo "selfcheck: a failed run ends non-zero with no figure; a missing link is reported;" \
    "no run leaves a process behind"
