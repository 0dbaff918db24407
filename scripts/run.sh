#!/usr/bin/env bash
# Installs what Velkor needs, builds the client and the local service, and runs
# the client against the local service (see tools/run-client.sh). The service's
# address compiled into the client (VELKOR_SERVICE_BASE) is the local service's.
source "$(dirname "$0")/common.sh"
velkor_install_packages

cd "$VELKOR_ROOT"
cmake -S "$VELKOR_ROOT" -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The ports of the local service and of the client, before the build: each
# taken one is named with what holds it.
base=$(sed -n 's/^VELKOR_SERVICE_BASE:[A-Z]*=//p' build/CMakeCache.txt)
web_port=$(echo "$base" | sed -n 's|^http://127\.0\.0\.1:\([0-9]*\)/*$|\1|p')
if ! velkor_check_ports "tcp ${web_port:-18080} the local web server" "udp 5070 the local SIP server" \
        "udp 5072 the local far end" "udp 9000 the far end's media" "udp 9001 the far end's media" \
        "udp 14500 the client's SIP port"; then
    echo "run.sh: stop what holds these ports (a Velkor or a local service still running?) and run again." >&2
    exit 1
fi

cmake --build build -j "$(nproc)" --target velkor velkor_local_service_launcher
exec "$VELKOR_ROOT/tools/run-client.sh" "$VELKOR_ROOT/build"
