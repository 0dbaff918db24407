# Shared by the side-by-side benches (light_phone.sh, call_growth.sh): the
# local service, an Xvfb display, and each softphone driven through a login,
# an idle spell and a call to the local far end. Sourced, not run.
# Needs: BUILD (a build directory with velkor, bench/map_time and the local
# service), ROOT (the source tree), WORK (a scratch folder).

BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SIP=127.0.0.1:5070
PROC="python3 $BENCH_DIR/proctree.py"

log() { echo "[$(date +%T)] $*" >&2; }
die() { echo "$(basename "$0"): $*" >&2; exit 1; }

# Installs the bench-only Debian packages that are missing (root, or sudo).
install_bench_packages() {
    local missing=()
    for p in "$@"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
    [ ${#missing[@]} -eq 0 ] && return
    local sudo=; [ "$(id -u)" -ne 0 ] && sudo=sudo
    log "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >/dev/null
}

PIDS=()
cleanup() {
    for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
        kill "${PIDS[$i]}" 2>/dev/null || true
        wait "${PIDS[$i]}" 2>/dev/null || true
    done
    rm -rf "$WORK"
}

start_display() {
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$WORK/display" >/dev/null 2>&1 &
    PIDS+=($!)
    for _ in $(seq 100); do [ -f "$WORK/display" ] && [ "$(wc -l < "$WORK/display")" -ge 1 ] && break; sleep 0.1; done
    [ -s "$WORK/display" ] || die "Xvfb did not start"
    export DISPLAY=":$(cat "$WORK/display")"
    export XDG_RUNTIME_DIR="$WORK/runtime"
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
}

# The local service on its default ports (the program's built-in address).
start_service() {
    # A connection of the last run in TIME-WAIT keeps the web port from binding.
    for _ in $(seq 120); do
        [ -z "$(ss -tanH state time-wait '( sport = :18080 )')" ] && break
        sleep 1
    done
    "$BUILD/tools/local-service/velkor-local-service" --config-dir "$ROOT/tools/local-service" \
        --prompt beeps > "$WORK/service.log" 2>&1 &
    PIDS+=($!)
    for _ in $(seq 150); do grep -q "is running" "$WORK/service.log" && return; sleep 0.1; done
    cat "$WORK/service.log" >&2
    die "the local service did not start"
}

# Waits until the far end's log has N lines matching the pattern.
far_end_wait() {  # pattern count seconds
    local end=$((SECONDS + $3))
    while [ $SECONDS -lt $end ]; do
        [ "$(grep -c -- "$1" "$WORK/service.log")" -ge "$2" ] && return 0
        sleep 0.1
    done
    return 1
}
far_end_count() { grep -c -- "$1" "$WORK/service.log" || true; }

median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]}'; }

# Waits for a visible window with the caption other than the one given; its id.
window_wait() {  # caption seconds [except-id]
    local end=$((SECONDS + $2)) w
    while [ $SECONDS -lt $end ]; do
        for w in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
            [ "$w" != "${3:-}" ] && { echo "$w"; return 0; }
        done
        sleep 0.1
    done
    return 1
}

# ---- Velkor ---------------------------------------------------------------

VELKOR_PID=
VELKOR_MAIN=
velkor_start() {
    local dir="$WORK/velkor"
    rm -rf "$dir"; mkdir -p "$dir/Record"
    cp "$ROOT"/packaging/defaults/{Login,Audio,Call}.xml "$dir/"
    (cd "$dir" && exec "$BUILD/app/velkor") > "$WORK/velkor.out" 2>&1 &
    VELKOR_PID=$!
    PIDS+=($VELKOR_PID)
    local login
    login=$(window_wait Velkor1.10 30) || die "no login window: $(cat "$WORK/velkor.out")"
    xdotool windowfocus --sync "$login" type --delay 20 demo1001
    xdotool key Tab type --delay 20 1234
    xdotool key Tab Tab Tab space
    VELKOR_MAIN=$(window_wait Velkor1.10 30 "$login") || die "no main window: $(cat "$WORK/velkor.out")"
    xdotool windowfocus --sync "$VELKOR_MAIN"
}

# Clicks a control of the main window given by its rectangle's centre in
# dialog units (the window is 200 x 393 dialog units).
velkor_click() {  # x y
    eval "$(xdotool getwindowgeometry --shell "$VELKOR_MAIN")"
    xdotool mousemove --window "$VELKOR_MAIN" $((WIDTH * $1 / 200)) $((HEIGHT * $2 / 393)) click 1
}

# Places a call to the number (typed into the number box, then Enter) and
# waits until the far end has answered it.
velkor_call() {  # number
    local answered
    answered=$(far_end_count "answered")
    velkor_click 100 93   # the number box
    xdotool key ctrl+a type --delay 10 "$1"
    xdotool key Return
    far_end_wait "answered" $((answered + 1)) 15 || die "Velkor's call was not answered"
}

velkor_hang_up() {
    local ended
    ended=$(far_end_count " ended ")
    velkor_click 131 300   # hang-up button 1020 at 103,290 57x21
    far_end_wait " ended " $((ended + 1)) 15 || die "Velkor's hang-up did not reach the far end"
}

velkor_stop() {
    kill "$VELKOR_PID" 2>/dev/null || true
    wait "$VELKOR_PID" 2>/dev/null || true
}

# ---- linphone-cli (the same SIP and media engine) --------------------------

LINPHONE_PID=
linphone_start() {
    local dir="$WORK/linphone"
    rm -rf "$dir"; mkdir -p "$dir"
    # The account of demo1001's SIP user, PCMU/PCMA like Velkor, no video,
    # sound from and to files (no sound card here), as Velkor's null card.
    cat > "$dir/rc" <<EOF
[sip]
sip_port=14600
sip_tcp_port=0
sip_tls_port=0
default_proxy=0
[rtp]
audio_rtp_port=8600
[video]
enabled=0
capture=0
display=0
[sound]
echocancellation=0
[proxy_0]
reg_proxy=sip:$SIP
reg_identity=sip:7001@$SIP
reg_expires=3600
reg_sendregister=1
[auth_info_0]
username=7001
passwd=1234
[audio_codec_0]
mime=PCMU
rate=8000
channels=1
enabled=1
[audio_codec_1]
mime=PCMA
rate=8000
channels=1
enabled=1
[misc]
history_max_size=0
EOF
    mkdir -p "$dir/.local/share/linphone"
    rm -f "$dir/in"; mkfifo "$dir/in"
    (cd "$dir" && HOME="$dir" exec linphonec -c "$dir/rc" -d 0 < "$dir/in") > "$WORK/linphone.out" 2>&1 &
    LINPHONE_PID=$!
    PIDS+=($LINPHONE_PID)
    exec 7>"$dir/in"
    echo "soundcard use files" >&7
    local end=$((SECONDS + 15))
    until grep -q "^registered, identity" "$WORK/linphone.out"; do
        [ $SECONDS -lt $end ] || die "linphonec did not register: $(tail -5 "$WORK/linphone.out")"
        echo "status register" >&7
        sleep 0.5
    done
}

# In file mode linphonec captures nothing unless a file plays: it would send
# no sound at all, where Velkor's null card sends silence. It plays ten
# minutes of silence (8 kHz mono, as the null card's) once the call is up.
linphone_silence() {
    local wav="$WORK/silence.wav"
    [ -f "$wav" ] || python3 - "$wav" <<'PY'
import sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(8000)
    w.writeframes(bytes(2 * 8000 * 600))
PY
    echo "$wav"
}

linphone_call() {  # number
    local answered wav
    wav=$(linphone_silence)
    answered=$(far_end_count "answered")
    echo "call sip:$1@$SIP" >&7
    far_end_wait "answered" $((answered + 1)) 15 || die "linphonec's call was not answered"
    echo "play $wav" >&7
}

linphone_hang_up() {
    local ended
    ended=$(far_end_count " ended ")
    echo "terminate" >&7
    far_end_wait " ended " $((ended + 1)) 15 || die "linphonec's hang-up did not reach the far end"
}

linphone_stop() {
    echo "quit" >&7 2>/dev/null || true
    exec 7>&-
    for _ in $(seq 50); do kill -0 "$LINPHONE_PID" 2>/dev/null || break; sleep 0.1; done
    kill "$LINPHONE_PID" 2>/dev/null || true
    wait "$LINPHONE_PID" 2>/dev/null || true
}

# ---- baresip (a small SIP client of its own) -------------------------------

BARESIP_PID=
baresip_start() {
    local dir="$WORK/baresip"
    rm -rf "$dir"; mkdir -p "$dir"
    cat > "$dir/config" <<EOF
sip_listen 127.0.0.1:14700
rtp_ports 8700-8799
audio_source ausine,440
ausrc_srate 48000
auplay_srate 48000
ausrc_channels 2
auplay_channels 2
audio_player aufile,$dir/played.wav
audio_alert aufile,$dir/alert.wav
module_path /usr/lib/baresip/modules
module g711.so
module ausine.so
module aufile.so
module account.so
module menu.so
module ctrl_tcp.so
ctrl_tcp_listen 127.0.0.1:14744
EOF
    echo "<sip:7001@$SIP>;auth_pass=1234;outbound=\"sip:$SIP\";audio_codecs=PCMU,PCMA" > "$dir/accounts"
    baresip -f "$dir" > "$WORK/baresip.out" 2>&1 &
    BARESIP_PID=$!
    PIDS+=($BARESIP_PID)
    local end=$((SECONDS + 15))
    until grep -q "200 OK" "$WORK/baresip.out"; do
        [ $SECONDS -lt $end ] || die "baresip did not register: $(tail -5 "$WORK/baresip.out")"
        sleep 0.1
    done
}

baresip_command() {  # command [params]
    local msg="{\"command\":\"$1\",\"params\":\"${2:-}\",\"token\":\"b\"}"
    exec 8<>/dev/tcp/127.0.0.1/14744
    printf '%d:%s,' ${#msg} "$msg" >&8
    timeout 0.5 cat <&8 >/dev/null || true  # its answer
    exec 8>&-
}

baresip_call() {  # number
    local answered
    answered=$(far_end_count "answered")
    baresip_command dial "sip:$1@$SIP"
    far_end_wait "answered" $((answered + 1)) 15 || die "baresip's call was not answered"
}

baresip_hang_up() {
    local ended
    ended=$(far_end_count " ended ")
    baresip_command hangup
    far_end_wait " ended " $((ended + 1)) 15 || die "baresip's hang-up did not reach the far end"
}

baresip_stop() {
    kill "$BARESIP_PID" 2>/dev/null || true
    wait "$BARESIP_PID" 2>/dev/null || true
}

# ---- Twinkle (a Qt softphone; idle only) ------------------------------------

TWINKLE_PID=
twinkle_start() {
    local dir="$WORK/twinkle-home"
    rm -rf "$dir"; mkdir -p "$dir/.twinkle"
    cat > "$dir/.twinkle/bench.cfg" <<EOF
user_name=7001
user_domain=127.0.0.1:5070
auth_name=7001
auth_pass=1234
outbound_proxy=sip:$SIP
use_outbound_proxy=yes
registrar=$SIP
register_at_startup=yes
EOF
    cat > "$dir/.twinkle/twinkle.sys" <<EOF
dev_ringtone=alsa:null
dev_speaker=alsa:null
dev_mic=alsa:null
sip_udp_port=14800
rtp_port=8800
EOF
    HOME="$dir" twinkle -f bench > "$WORK/twinkle.out" 2>&1 &
    TWINKLE_PID=$!
    PIDS+=($TWINKLE_PID)
}

twinkle_stop() {
    kill "$TWINKLE_PID" 2>/dev/null || true
    wait "$TWINKLE_PID" 2>/dev/null || true
}
