#!/usr/bin/env bash
# readme-consumer.sh: follows the README's "Building your application
# against HVAuthentication" word for word, from a temporary HOME outside the
# checkout: writes the files it shows (two applications) and runs its sh
# blocks in the checkout; a console block is for a person. Then checks that the build root keeps no mount point of that
# HOME. Exits non-zero when anything fails.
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
        target = (fence == "sh") ? script : (fence == "console") ? "/dev/null" : file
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
printf '%s\n' "$output" | grep -q "myapp: signed out" || {
    printf '%s\n' "$output" >&2
    hv_die "the application did not print \"myapp: signed out\""
}
if ! hv_host_can_build; then
    root=${HV_BUILD_ROOT:-$(hv_default_build_root)}
    [ ! -e "$root$HOME" ] || hv_die "the build root keeps $root$HOME"
fi
echo "readme-consumer: the README's application built and ran outside the checkout"
