# Sourced by tools/bench and the benchmarks' self-check. Marks every process
# that a run starts, through an environment variable that they inherit (the
# build root receives it too, as an HV_ setting), so that whatever a run
# leaves behind can be found and ended.
#
#   hv_mark_processes NAME        # exports HV_PROCESS_MARKER, unique to this run
#   hv_marked_processes           # prints the PIDs that carry it, this shell aside
#   hv_end_marked_processes       # TERM to each, then KILL to what is left

hv_mark_processes() {
    HV_PROCESS_MARKER="$1-$$-$(date +%s%N)"
    export HV_PROCESS_MARKER
}

hv_marked_processes() {
    local entry pid
    for entry in /proc/[0-9]*/environ; do
        pid=${entry#/proc/}
        pid=${pid%/environ}
        [ "$pid" = "$$" ] || [ "$pid" = "$BASHPID" ] && continue
        grep -qzx "HV_PROCESS_MARKER=$HV_PROCESS_MARKER" "$entry" 2>/dev/null && echo "$pid"
    done
    return 0
}

hv_end_marked_processes() {
    local pids
    pids=$(hv_marked_processes)
    [ -n "$pids" ] || return 0
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null
    for _ in $(seq 1 20); do
        [ -n "$(hv_marked_processes)" ] || return 0
        sleep 0.1
    done
    pids=$(hv_marked_processes)
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
    return 0
}
