#!/usr/bin/env bash
# demo-selfcheck.sh BUILD_DIR: the demo's Session steps, as the demo runs
# them: the QML example signs in through Chromium, comes back signed in at
# its next start from the Secret Service without the browser, and signs out
# with revocation. Then the same steps end non-zero, and say why, when a
# sign-in fails: the provider fails every profile request, so the Session's
# sign-in shows no profile.
set -u
work=$(mktemp -d)
# A failed run keeps its logs and screenshots, beside the build.
kept=$1/demo-selfcheck-failed
rm -rf "$kept"
# A failed run prints every step's log in the test's own output (the build
# tree may go with the machine), and keeps them with the screenshots.
keep_on_failure() {
    local status=$?
    if [ "$status" -ne 0 ]; then
        find "$work" -name '*.log' -type f -size +0 | sort | while read -r log; do
            echo "== ${log#"$work"/} (its last 200 lines)" >&2
            tail -n 200 "$log" >&2
        done
        mv "$work" "$kept" && echo "demo-selfcheck: the logs are kept in $kept" >&2
    fi
    rm -rf "$work"
}
trap keep_on_failure EXIT
out=$work

HV_DEMO_BUILD_DIR=$1 HV_DEMO_OUT=$out/good HV_DEMO_ONLY=session \
    tools/lib/demo.sh >"$out/good.log" 2>&1 || {
    echo "demo-selfcheck: the Session's steps failed:" >&2
    cat "$out/good.log" >&2
    exit 1
}
for expected in "browser  opened once: the second start came back signed in without it" \
    "refresh token revoked for signin-example"; do
    grep -q "$expected" "$out/good.log" || {
        echo "demo-selfcheck: the demo did not show \"$expected\":" >&2
        cat "$out/good.log" >&2
        exit 1
    }
done
grep -q "SignedIn as Ada Lovelace, ada.lovelace@example.org, picture ready" \
    "$out/good/session-restore.log" || {
    echo "demo-selfcheck: the restored window did not show ada:" >&2
    cat "$out/good/session-restore.log" >&2
    exit 1
}

out=$out/failing
mkdir -p "$out"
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
echo "demo-selfcheck: the Session signs in, comes back at the next start and signs out;" \
    "a failed sign-in ends the demo with $status and says why"
