#!/usr/bin/env bash
# Memory growth over many calls in one session, Velkor beside linphone-cli, in
# one run against the local service: each phone places CALLS calls to the far
# end (it rings 1 s, answers; the call lasts TALK_S, then the phone hangs up).
# Whole process tree PSS after the first call and after the last, and the
# growth in per cent (goal: within 5 %).
#
#   bench/call_growth.sh BUILD_DIR [CALLS] [TALK_S] [PEERS]   (defaults 100, 1, "linphone")
#
# Velkor is driven as a user drives it (xdotool on an Xvfb display of the
# script's own: the number typed into the number box, Enter, the hang-up
# button). Runs under the lock the local-service tests take (fixed ports).
set -euo pipefail
BUILD=$(cd "${1:?usage: call_growth.sh BUILD_DIR [CALLS] [TALK_S] [PEERS]}" && pwd)
CALLS=${2:-100}; TALK=${3:-1}; PEERS=${4-linphone}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VELKOR_BENCH_LOCKED:-}" ]; then
    export VELKOR_BENCH_LOCKED=1
    exec flock /tmp/velkor-ctest.lock "$0" "$@"
fi
WORK=$(mktemp -d)
source "$ROOT/bench/phones.sh"
trap cleanup EXIT

install_bench_packages linphone-cli xvfb xdotool python3
start_display
start_service

# Calls with the phone's call and hang-up functions; prints "first last" PSS (KiB).
run_calls() {  # phone pid call-fn hang-up-fn
    local first last n
    for n in $(seq "$CALLS"); do
        "$3" 0123
        sleep "$TALK"
        "$4"
        if [ "$n" = 1 ]; then
            sleep 2  # the call's end settles
            first=$($PROC pss "$2")
        fi
        [ $((n % 10)) = 0 ] && log "$1: $n calls, PSS $(($($PROC pss "$2") / 1024)) MiB"
    done
    sleep 2
    last=$($PROC pss "$2")
    echo "$first $last"
}

report() {  # phone first last
    awk -v n="$1" -v a="$2" -v b="$3" -v c="$CALLS" 'BEGIN {
        printf "%-13s PSS after call 1: %.1f MiB, after call %d: %.1f MiB, growth %+.1f %% (goal within 5 %%)\n",
            n, a / 1024, c, b / 1024, 100 * (b - a) / a }'
}

log "Velkor: $CALLS calls"
velkor_start
sleep 3
read -r vf vl < <(run_calls velkor "$VELKOR_PID" velkor_call velkor_hang_up)
velkor_stop
out=$(report velkor "$vf" "$vl")

for peer in $PEERS; do
    [ "$peer" = linphone ] || continue
    log "linphone-cli: $CALLS calls"
    linphone_start
    read -r lf ll < <(run_calls linphone-cli "$LINPHONE_PID" linphone_call linphone_hang_up)
    linphone_stop
    out+=$'\n'$(report linphone-cli "$lf" "$ll")
done
echo
echo "$out"
