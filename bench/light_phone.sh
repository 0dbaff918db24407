#!/usr/bin/env bash
# Memory and CPU of Velkor beside other softphones, in one run against the
# local service: each phone registers demo1001's SIP user, stays idle, then
# calls the far end (it answers and echoes) and stays in the call. Per round
# and phone: whole process tree PSS (every descendant; PSS so that shared
# libraries count once) idle and at the end of the call, CPU-seconds of the
# tree over the idle spell and over the call. Medians of the rounds, and the
# ratios to Velkor's. Twinkle (a Qt softphone) is measured idle only.
#
#   bench/light_phone.sh BUILD_DIR [ROUNDS] [IDLE_S] [CALL_S] [PEERS]
#   (defaults 3 rounds, 30 s idle, 60 s call, peers "linphone baresip twinkle")
#
# The idle spell starts SETTLE seconds (default 15) after the phone is up:
# Velkor draws its advertisement page in the first seconds after the login,
# which is start-up work, not idling. SETTLE=3 takes that in.
#
# Velkor runs on an Xvfb display of the script's own (software drawing, as on
# a desktop without GPU drivers); linphone-cli and baresip use no sound card
# (sound from and to files), as Velkor's null sound card. Runs under the lock
# the local-service tests take (the same fixed ports). Run as root or with
# sudo for the bench-only packages.
set -euo pipefail
BUILD=$(cd "${1:?usage: light_phone.sh BUILD_DIR [ROUNDS] [IDLE_S] [CALL_S] [PEERS]}" && pwd)
ROUNDS=${2:-3}; IDLE=${3:-30}; CALL=${4:-60}; PEERS=${5:-linphone baresip twinkle}; SETTLE=${SETTLE:-15}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${VELKOR_BENCH_LOCKED:-}" ]; then
    export VELKOR_BENCH_LOCKED=1
    exec flock /tmp/velkor-ctest.lock "$0" "$@"
fi
WORK=$(mktemp -d)
source "$ROOT/bench/phones.sh"
trap cleanup EXIT

install_bench_packages linphone-cli baresip twinkle xvfb xdotool python3
[ -x "$BUILD/app/velkor" ] || die "no $BUILD/app/velkor (build the velkor target)"
[ -x "$BUILD/tools/local-service/velkor-local-service" ] || die "build the velkor_local_service_launcher target"

start_display
start_service
results="$WORK/results"; : > "$results"
record() { echo "$1 $2 $3" >> "$results"; }  # phone figure value

# One phone through a round: idle figures, then a call's.
measure() {  # phone pid-variable-name
    local phone=$1 pid=$2
    sleep "$SETTLE"  # start-up settles (the page drawn, the registration done)
    record "$phone" idle_cpu "$($PROC cpu "$pid" "$IDLE")"
    record "$phone" idle_pss "$($PROC pss "$pid")"
}
in_call() {  # phone pid
    sleep 2  # the call's set-up settles
    record "$1" call_cpu "$($PROC cpu "$2" "$CALL")"
    record "$1" call_pss "$($PROC pss "$2")"
    record "$1" processes "$($PROC count "$2")"
}

for round in $(seq "$ROUNDS"); do
    log "round $round: Velkor"
    velkor_start
    measure velkor "$VELKOR_PID"
    velkor_call 0123
    in_call velkor "$VELKOR_PID"
    [ "$round" = 1 ] && $PROC detail "$VELKOR_PID" 12 > "$WORK/velkor-detail"
    velkor_hang_up
    velkor_stop
    for peer in $PEERS; do
        case $peer in
        linphone)
            log "round $round: linphone-cli"
            linphone_start
            measure linphone-cli "$LINPHONE_PID"
            linphone_call 0123
            in_call linphone-cli "$LINPHONE_PID"
            linphone_hang_up
            linphone_stop
            ;;
        baresip)
            log "round $round: baresip"
            baresip_start
            measure baresip "$BARESIP_PID"
            baresip_call 0123
            in_call baresip "$BARESIP_PID"
            baresip_hang_up
            baresip_stop
            ;;
        twinkle)
            command -v twinkle >/dev/null || continue
            log "round $round: Twinkle (idle)"
            twinkle_start
            sleep 5
            measure twinkle "$TWINKLE_PID"
            twinkle_stop
            ;;
        esac
    done
done

figure() { awk -v p="$1" -v f="$2" '$1 == p && $2 == f {print $3}' "$results" | median; }
rounds() { awk -v p="$1" -v f="$2" '$1 == p && $2 == f {printf "%s ", $3}' "$results"; }
echo
echo "Velkor's process tree in round 1 (PSS per process, largest mappings):"
cat "$WORK/velkor-detail"
echo
echo "Medians of $ROUNDS rounds (idle ${IDLE} s registered from ${SETTLE} s after the start, a ${CALL} s call to the local far end):"
printf '%-13s %14s %14s %16s %16s %6s\n' phone "idle PSS MiB" "call PSS MiB" "idle CPU-s" "call CPU-s" procs
for phone in velkor linphone-cli baresip twinkle; do
    v=$(figure $phone idle_pss); [ -n "$v" ] || continue
    c=$(figure $phone call_pss); ic=$(figure $phone idle_cpu); cc=$(figure $phone call_cpu)
    printf '%-13s %14.1f %14s %10s %5.2f%% %10s %5.2f%% %6s\n' "$phone" "$(echo "$v / 1024" | bc -l)" \
        "$([ -n "$c" ] && printf '%.1f' "$(echo "$c / 1024" | bc -l)" || echo -)" \
        "$ic" "$(echo "100 * $ic / $IDLE" | bc -l)" "${cc:--}" "$([ -n "$cc" ] && echo "100 * $cc / $CALL" | bc -l || echo 0)" \
        "$(figure $phone processes)"
done
echo
echo "CPU-seconds by round (idle / call):"
for phone in velkor linphone-cli baresip twinkle; do
    [ -n "$(figure $phone idle_cpu)" ] || continue
    printf '%-13s %s/ %s\n' "$phone" "$(rounds $phone idle_cpu)" "$(rounds $phone call_cpu)"
done
echo
vp=$(figure velkor call_pss); vc=$(figure velkor call_cpu); vi=$(figure velkor idle_cpu)
lc=$(figure linphone-cli call_cpu)
awk -v p="$vp" 'BEGIN {printf "goal 1: Velkor whole tree PSS in a call %.1f MiB (goal <= 100 MB = %.1f MiB)\n", p / 1024, 100e6 / 1048576}'
[ -n "$lc" ] && awk -v v="$vc" -v l="$lc" 'BEGIN {printf "goal 2: CPU in the call Velkor / linphone-cli = %.2f / %.2f s = %.2f (goal <= 1)\n", v, l, (l > 0 ? v / l : 0)}'
awk -v v="$vi" -v t="$IDLE" 'BEGIN {printf "goal 2: Velkor idle CPU %.2f %% of a core (goal <= 0.2 %%)\n", 100 * v / t}'
for phone in linphone-cli baresip twinkle; do
    o=$(figure $phone idle_pss); [ -n "$o" ] || continue
    awk -v a="$(figure velkor idle_pss)" -v b="$o" -v n="$phone" 'BEGIN {printf "idle PSS Velkor / %s = %.2f\n", n, a / b}'
done
