# Sourced by the tools in this directory. Runs a command where Qt 6.8 is
# available: directly on a host that has it, otherwise inside a Debian 13
# build root that is provisioned once with debootstrap and reused.
#
#   hv_in_build_env COMMAND [ARG...]
#
# The command runs with the checkout as working directory. Settings:
#   HV_BUILD_ROOT   where the build root lives
#                   (default: /var/cache/hvauthentication/debian-13 for root,
#                   $XDG_CACHE_HOME/hvauthentication/debian-13 otherwise)
#   HV_USE_HOST=1   never use a build root; fail if the host lacks Qt 6.8
#   HV_SUITE        the Debian suite of the build root (default: trixie, with
#                   Qt 6.8; tools/check-newest-qt uses forky, Debian testing)

HV_SOURCE_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
HV_PACKAGE_LIST="$HV_SOURCE_DIR/tools/packages.txt"
HV_QT_MINIMUM=6.8
HV_SUITE=${HV_SUITE:-trixie}

hv_log() { printf '%s\n' "$*" >&2; }
hv_die() { printf '%s: %s\n' "$(basename "$0")" "$*" >&2; exit 1; }

hv_default_build_root() {
    local name=debian-13
    [ "$HV_SUITE" = trixie ] || name=debian-$HV_SUITE
    if [ "$(id -u)" -eq 0 ]; then
        printf '%s\n' "/var/cache/hvauthentication/$name"
    else
        printf '%s\n' "${XDG_CACHE_HOME:-$HOME/.cache}/hvauthentication/$name"
    fi
}

# The Debian mirror the host's own apt uses.
hv_host_mirror() {
    { sed -n 's/^URIs:[[:space:]]*\([^[:space:]]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null || true
      sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' \
          /etc/apt/sources.list 2>/dev/null || true; } | grep -v security | head -n 1 || true
}

# The package list, less the lines marked "# only: SUITE" for another suite.
hv_packages() {
    awk -v suite="$HV_SUITE" '
        match($0, /# only: [a-z]+/) && substr($0, RSTART + 8, RLENGTH - 8) != suite { next }
        { sub(/#.*/, ""); gsub(/[[:space:]]/, "") }
        $0 != "" { print }' "$HV_PACKAGE_LIST"
}

hv_version_at_least() {
    [ "$(printf '%s\n%s\n' "$2" "$1" | sort -V | head -n 1)" = "$2" ]
}

# Prints the path of a qmake for Qt 6.8 or later on this host, if any.
hv_host_qmake() {
    local candidate version
    for candidate in qmake6 qmake-qt6 qmake /usr/lib/qt6/bin/qmake /usr/lib64/qt6/bin/qmake; do
        command -v "$candidate" >/dev/null 2>&1 || continue
        version=$("$candidate" -query QT_VERSION 2>/dev/null) || continue
        case "$version" in 6.*) ;; *) continue ;; esac
        if hv_version_at_least "$version" "$HV_QT_MINIMUM"; then
            command -v "$candidate"
            return 0
        fi
    done
    return 1
}

hv_host_can_build() {
    hv_host_qmake >/dev/null && command -v cmake >/dev/null 2>&1 \
        && command -v ninja >/dev/null 2>&1 && command -v c++ >/dev/null 2>&1
}

hv_cannot_build() {
    cat >&2 <<EOF
$(basename "$0"): this host has no Qt $HV_QT_MINIMUM or later, and no Debian 13 build root can be provisioned here (that needs root on a Debian-based host with debootstrap available). Either install Qt $HV_QT_MINIMUM or later with its development files (Core, Network, Qml, Quick, QML tools), CMake, Ninja and a C++17 compiler, and run this again, or run it as root on Debian, where it provisions the build root itself. The packages a Debian 13 host needs are listed in tools/packages.txt.
EOF
    exit 1
}

hv_stamp() {
    sha256sum "$HV_PACKAGE_LIST" | cut -d' ' -f1
}

# Directories of the host that commands in the build root see at the same
# path, besides the checkout (tools/shell --bind).
HV_BINDS=()

# Runs COMMAND inside ROOT in a private mount namespace; every mount ends
# with the namespace, and the mount points it had to make in the root go
# with it, unless another run is still inside: removing a directory that is
# a mount point in another namespace detaches that mount there, and would
# pull the checkout out from under that run. Runs side by side hold a shared
# lock on ROOT/.hv-runs.lock and list the mount points they made in
# ROOT/.hv-mount-points; the last one out removes them all.
hv_chroot_run() {
    local root=$1
    shift
    # The project's own settings (HV_*) pass into the root; nothing else does.
    local settings
    settings=$(env | grep -E '^HV_[A-Z0-9_]*=' | tr '\n' ' ' || true)
    local dir made=() top
    for dir in "$HV_SOURCE_DIR" "${HV_BINDS[@]}"; do
        # The outermost directory that the mount point needs and the root
        # lacks, to be removed again afterwards.
        top=""
        while [ ! -e "$root$dir" ] && [ "$dir" != / ]; do
            top=$dir
            dir=$(dirname "$dir")
        done
        [ -n "$top" ] && made+=("$root$top")
    done
    local status=0 runs_lock
    exec {runs_lock}>"$root/.hv-runs.lock"
    flock --shared "$runs_lock"
    [ ${#made[@]} -eq 0 ] || printf '%s\n' "${made[@]}" >>"$root/.hv-mount-points"
    unshare --mount --propagation private -- /bin/bash -euc '
        root=$1 settings=$2
        shift 2
        binds=()
        while [ "$1" != -- ]; do binds+=("$1"); shift; done
        shift
        mount --rbind /dev "$root/dev"
        mount -t proc proc "$root/proc"
        for dir in "${binds[@]}"; do
            mkdir -p "$root$dir"
            mount --bind "$dir" "$root$dir"
        done
        cp -L /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
        # npm in the root reaches its registry with the certificates the
        # host trusts, as the host'"'"'s own clients do.
        npm_cafile=
        if cp -L /etc/ssl/certs/ca-certificates.crt \
            "$root/etc/ssl/hv-host-ca-certificates.crt" 2>/dev/null; then
            npm_cafile=NPM_CONFIG_CAFILE=/etc/ssl/hv-host-ca-certificates.crt
        fi
        exec chroot "$root" /usr/bin/env -i \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" \
            DEBIAN_FRONTEND=noninteractive $npm_cafile $settings \
            /bin/bash -c "cd \"\$0\" && exec \"\$@\"" "${binds[0]}" "$@"
    ' hv-chroot "$root" "$settings" "$HV_SOURCE_DIR" "${HV_BINDS[@]}" -- "$@" \
        {runs_lock}>&- || status=$?
    # Only empty directories (what the mounts showed is the host's), and
    # only when no other run is inside.
    # No run may have needed a mount point of its own.
    if flock --exclusive --nonblock "$runs_lock" && [ -f "$root/.hv-mount-points" ]; then
        while IFS= read -r dir; do
            find "$dir" -depth -type d -empty -delete 2>/dev/null || true
        done <"$root/.hv-mount-points"
        rm -f "$root/.hv-mount-points"
    fi
    exec {runs_lock}>&-
    return "$status"
}

hv_install_packages() {
    local root=$1
    # shellcheck disable=SC2046
    # Packages that bring a service (nginx) must not start it: the root
    # shares the host's network.
    printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
    chmod 755 "$root/usr/sbin/policy-rc.d"
    hv_chroot_run "$root" /bin/sh -ec '
        apt-get update -q
        apt-get install -y -q --no-install-recommends "$@"
        apt-get clean
    ' hv-apt $(hv_packages)
}

hv_ensure_debootstrap() {
    command -v debootstrap >/dev/null 2>&1 && return 0
    command -v apt-get >/dev/null 2>&1 || return 1
    hv_log "Installing debootstrap on the host..."
    apt-get update -q >&2 && apt-get install -y -q debootstrap >&2
}

# Creates the build root, or brings its packages up to date.
hv_ensure_build_root() {
    local root=$1 stamp
    stamp=$(hv_stamp)
    mkdir -p "$(dirname "$root")"
    exec 9>"$root.lock"
    flock 9
    if [ -f "$root/.hv-stamp" ] && [ "$(cat "$root/.hv-stamp")" = "$stamp" ]; then
        exec 9>&-
        return 0
    fi
    if [ ! -f "$root/.hv-bootstrapped" ]; then
        hv_ensure_debootstrap || hv_cannot_build
        hv_log "Provisioning a Debian $HV_SUITE build root in $root (once; takes a few minutes)..."
        rm -rf "$root.partial"
        if [ -e "/usr/share/debootstrap/scripts/$HV_SUITE" ]; then
            debootstrap --variant=minbase "$HV_SUITE" "$root.partial" >&2 \
                || hv_die "debootstrap failed; the partial root is in $root.partial"
        else
            # An older debootstrap has no script for a newer suite under
            # its name; the one for sid serves.
            local mirror
            mirror=$(hv_host_mirror)
            [ -n "$mirror" ] || hv_die "no Debian mirror in the host's apt sources"
            debootstrap --variant=minbase "$HV_SUITE" "$root.partial" "$mirror" \
                /usr/share/debootstrap/scripts/sid >&2 \
                || hv_die "debootstrap failed; the partial root is in $root.partial"
        fi
        # The root's apt checks release dates as the host's does (a dated
        # snapshot, for instance, must not read as expired there either).
        apt-config dump 2>/dev/null | grep -E '^Acquire::Check-(Valid-Until|Date) ' \
            >"$root.partial/etc/apt/apt.conf.d/99hv-host" || true
        touch "$root.partial/.hv-bootstrapped"
        rm -rf "$root"
        mv "$root.partial" "$root"
    fi
    hv_log "Installing the project's packages into the build root..."
    hv_install_packages "$root" || hv_die "installing packages into $root failed"
    printf '%s\n' "$stamp" >"$root/.hv-stamp"
    exec 9>&-
}

hv_in_build_env() {
    if [ "${HV_INSIDE_BUILD_ROOT:-}" = 1 ] || hv_host_can_build; then
        (cd "$HV_SOURCE_DIR" && "$@")
        return
    fi
    [ "${HV_USE_HOST:-}" = 1 ] && hv_cannot_build
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null 2>&1; then
        hv_cannot_build
    fi
    local root=${HV_BUILD_ROOT:-$(hv_default_build_root)}
    hv_ensure_build_root "$root"
    hv_chroot_run "$root" /usr/bin/env HV_INSIDE_BUILD_ROOT=1 "$@"
}
