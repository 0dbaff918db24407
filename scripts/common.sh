# Shared by run.sh and test.sh: install the Debian packages of packages.txt.
set -euo pipefail
VELKOR_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

velkor_install_packages() {
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    mapfile -t pkgs < <(grep -v -E '^\s*(#|$)' "$VELKOR_ROOT/scripts/packages.txt")
    local missing=()
    for p in "${pkgs[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
        # Kamailio runs only in the foreground from the local service's launcher:
        # no system service of it listening on the network.
        if printf '%s\n' "${missing[@]}" | grep -qx kamailio && command -v systemctl >/dev/null; then
            $sudo systemctl disable --now kamailio >/dev/null 2>&1 || true
        fi
    fi
}

# velkor_build DIR [cmake options...]
velkor_build() {
    local dir=$1; shift
    cmake -S "$VELKOR_ROOT" -B "$dir" -G Ninja "$@"
    cmake --build "$dir" -j "$(nproc)"
}

# velkor_port_holder tcp|udp PORT: prints what holds the port ("name (pid N)",
# or "another program" when it cannot tell) and succeeds; fails when it is free.
# TCP counts listening sockets, UDP every bound socket, on any address.
velkor_port_holder() {
    local proto=$1 port=$2 hex inode pid fd
    hex=$(printf ':%04X' "$port")
    inode=$(awk -v p="$hex" -v tcp="$([ "$proto" = tcp ] && echo 1 || echo 0)" \
        'FNR > 1 && substr($2, length($2) - 4) == p && (!tcp || $4 == "0A") { print $10; exit }' \
        "/proc/net/$proto" "/proc/net/${proto}6" 2>/dev/null)
    [ -n "$inode" ] || return 1
    fd=$(find /proc/[0-9]*/fd -maxdepth 1 -lname "socket:\[$inode\]" 2>/dev/null | head -n 1 || true)
    if [ -n "$fd" ]; then
        pid=${fd#/proc/}
        pid=${pid%%/*}
        echo "$(cat "/proc/$pid/comm" 2>/dev/null) (pid $pid)"
    else
        echo "another program"
    fi
}

# velkor_check_ports "tcp|udp PORT WHAT" ...: tells each port that is taken and
# by what; fails if any is.
velkor_check_ports() {
    local entry proto port what holder taken=0
    for entry in "$@"; do
        read -r proto port what <<< "$entry"
        if holder=$(velkor_port_holder "$proto" "$port"); then
            echo "${proto^^} port $port ($what) is taken by $holder." >&2
            taken=1
        fi
    done
    return $taken
}
