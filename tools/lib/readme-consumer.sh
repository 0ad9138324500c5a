#!/usr/bin/env bash
# readme-consumer.sh: follows the README's "Building your application
# against HVAuthentication" word for word, from a temporary HOME outside the
# checkout: writes the files it shows (two applications, and a script that
# drives one on tools/desktop) and runs its sh blocks in the checkout; a
# console block is for a person. Then checks what they printed, and that the
# build root keeps no mount point of that HOME. Exits non-zero when anything
# fails.
set -euo pipefail
. "$(dirname "$0")/buildenv.sh"
cd "$HV_SOURCE_DIR"

HOME=$(mktemp -d)
export HOME
trap 'rm -rf "$HOME"' EXIT
mkdir -p "$HOME/myapp" "$HOME/readinglist"

# The section's shell blocks, in order, and its files.
script=$HOME/readme-steps.sh
awk -v home="$HOME" -v script="$script" '
    /^## / { inside = ($0 == "## Building your application against HVAuthentication"); next }
    !inside { next }
    fence == "" && /^`\$HOME\/(myapp|readinglist)\/[^`]+`:/ {
        file = $0; sub(/^`/, "", file); sub(/`:.*$/, "", file); sub(/^\$HOME/, home, file); next
    }
    fence == "" && /^```/ {
        fence = substr($0, 4)
        # A block under a file name is that file, whatever its language.
        target = (file != "") ? file : (fence == "sh") ? script : (fence == "console") ? "/dev/null" : ""
        next
    }
    fence != "" && /^```$/ { fence = ""; file = ""; next }
    fence != "" { if (target == "") { print "a block without a file name" > "/dev/stderr"; exit 1 }
                  print >> target }
' README.md
for app in myapp readinglist; do
    for file in CMakeLists.txt main.cpp Main.qml; do
        [ -s "$HOME/$app/$file" ] || hv_die "the README section shows no $app/$file"
    done
done

output=$(bash -euo pipefail "$script" 2>&1) || {
    printf '%s\n' "$output" >&2
    hv_die "the README's steps failed"
}
# The section is meant to be copied as it stands: it configures and builds
# without a single warning.
if printf '%s\n' "$output" | grep -E -q "CMake Warning|[Ww]arning:"; then
    printf '%s\n' "$output" >&2
    hv_die "the README's steps printed a warning"
fi
for line in "myapp: signed out" "readinglist: signed in, out and in again across the provider's restart, restored, signed out" \
    "tools/desktop: the browser signed ada in on 2 sign-in pages"; do
    printf '%s\n' "$output" | grep -q -F "$line" || {
        printf '%s\n' "$output" >&2
        hv_die "the steps did not print \"$line\""
    }
done
[ -s "$HOME/readinglist/signed-in.png" ] || hv_die "the Reading list left no screenshot"
if ! hv_host_can_build; then
    root=${HV_BUILD_ROOT:-$(hv_default_build_root)}
    # The last tools/shell run out of the root removes the mount points:
    # once no other is inside (10 minutes at most).
    flock --exclusive --timeout 600 "$root/.hv-runs.lock" true \
        || hv_die "another tools/shell run stayed in the build root for 10 minutes"
    [ ! -e "$root$HOME" ] || hv_die "the build root keeps $root$HOME"
fi
echo "readme-consumer: the README's application built and ran outside the checkout"
