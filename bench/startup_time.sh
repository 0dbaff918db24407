#!/usr/bin/env bash
# Time from process start to the login window mapped on an X display, beside a
# bare Qt 6 dialog's, in the same run: the two alternate, round by round, on an
# Xvfb display of the script's own. A third program, the same dialog with one
# label and one edit in the login window's font, shows what first text costs by
# itself (for reading the ratio; the goal is against the bare dialog). Each
# start is bounded in time (map_time), so a program that ends early or never
# shows its window fails the run instead of hanging it.
# Usage: startup_time.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "$1" && pwd); runs=${2:-7}
limit=30  # seconds for one start

work=$(mktemp -d)
xvfb=
cleanup() {
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
# Xvfb writes its display number once it is ready.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do [ -f "$work/display" ] && [ "$(wc -l < "$work/display")" -ge 1 ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "startup_time.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"
# The program's runtime folder (its single-instance socket) and working folder.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR" "$work/cwd"
cd "$work/cwd"

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
export MAP_TIME_CPU=1  # map_time prints: wall ms, CPU ms used by then

: > "$work/velkor"; : > "$work/bare"; : > "$work/text"
for _ in $(seq "$runs"); do
    "$build/bench/map_time" $limit Velkor1.10 "$build/app/velkor" >> "$work/velkor"
    "$build/bench/map_time" $limit BareDialog "$build/bench/bare_dialog" >> "$work/bare"
    "$build/bench/map_time" $limit TextDialog "$build/bench/bare_dialog" --text >> "$work/text"
done
velkor=$(cut -d' ' -f1 "$work/velkor" | median); velkor_cpu=$(cut -d' ' -f2 "$work/velkor" | median)
bare=$(cut -d' ' -f1 "$work/bare" | median); bare_cpu=$(cut -d' ' -f2 "$work/bare" | median)
text=$(cut -d' ' -f1 "$work/text" | median); text_cpu=$(cut -d' ' -f2 "$work/text" | median)
echo "login window mapped:  ${velkor} ms, ${velkor_cpu} ms CPU (median of $runs: $(cut -d' ' -f1 "$work/velkor" | tr '\n' ' '))"
echo "bare Qt dialog mapped: ${bare} ms, ${bare_cpu} ms CPU (median of $runs: $(cut -d' ' -f1 "$work/bare" | tr '\n' ' '))"
echo "with a label and an edit: ${text} ms, ${text_cpu} ms CPU (median of $runs: $(cut -d' ' -f1 "$work/text" | tr '\n' ' '))"
awk -v a="$velkor" -v b="$bare" -v t="$text" \
    'BEGIN {printf "ratio: %.2f (goal <= 1.5); the dialog with text: %.2f\n", a / b, t / b}'
