#!/usr/bin/env bash
# demo-selfcheck.sh BUILD_DIR: tools/demo ends non-zero, and says why, when a
# sign-in of it fails: here the provider fails every profile request, so the
# Session's sign-in shows no profile.
set -u
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
HV_DEMO_BUILD_DIR=$1 HV_DEMO_OUT=$out HV_DEMO_ONLY=session \
    HV_DEMO_PROVIDER_ARGUMENTS="--fail /userprofile/v1/users/@me=500" \
    tools/lib/demo.sh >"$out/demo.log" 2>&1 || status=$?
if [ "$status" -eq 0 ]; then
    echo "demo-selfcheck: a demo whose sign-in failed ended with 0:" >&2
    cat "$out/demo.log" >&2
    exit 1
fi
grep -q "the sign-in through the Session failed" "$out/demo.log" || {
    echo "demo-selfcheck: the demo did not say which sign-in failed:" >&2
    cat "$out/demo.log" >&2
    exit 1
}
grep -q "The identity service did not return your profile" "$out/session-sign-in.log" || {
    echo "demo-selfcheck: the window did not show why:" >&2
    cat "$out/session-sign-in.log" >&2
    exit 1
}
echo "demo-selfcheck: a failed sign-in ends the demo with $status and says why"
