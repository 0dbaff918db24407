#!/usr/bin/env bash
# Installs what Velkor needs, builds it and runs every test. Exits non-zero on any failure.
source "$(dirname "$0")/common.sh"
velkor_install_packages

cd "$VELKOR_ROOT"
export QT_QPA_PLATFORM=offscreen

# Every C and C++ source as .clang-format has it (clang-format -i FILE mends one).
git ls-files -z '*.cpp' '*.h' '*.c' | xargs -0 clang-format --dry-run -Werror

# All tests under AddressSanitizer and UndefinedBehaviorSanitizer.
velkor_build build-asan -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=address -DVELKOR_BUILD_BENCH=OFF
# Tests against real peers (SIPp, Kamailio, the engine on loopback) get a second try.
(cd build-asan && ctest --output-on-failure -j 2 --timeout 300 --repeat until-pass:2)

# The tests that cross threads, again under ThreadSanitizer.
velkor_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DVELKOR_SANITIZE=thread -DVELKOR_BUILD_BENCH=OFF \
    -DVELKOR_THREADED_TESTS_ONLY=ON
(cd build-tsan && TSAN_OPTIONS="suppressions=$VELKOR_ROOT/tests/tsan.supp" \
    ctest --output-on-failure -L threaded --timeout 300 --no-tests=error --repeat until-pass:2)

# Each fuzz target (a small clang build of the code it checks) over its seed
# corpus plus some seconds of fuzzing; new inputs go to a scratch folder.
fuzz() {  # folder target max_len seconds [libFuzzer options...]
    local dir=$1 target=$2 len=$3 seconds=$4 scratch
    shift 4
    cmake -S "$VELKOR_ROOT/$dir" -B "build-$target" -G Ninja -DCMAKE_CXX_COMPILER=clang++
    cmake --build "build-$target"
    scratch=$(mktemp -d)
    "build-$target/$target" -seed=1 -max_len="$len" -max_total_time="$seconds" "$@" "$scratch" "$VELKOR_ROOT/$dir/corpus"
    rm -rf "$scratch"
}
# The XML document class.
fuzz tests/fuzz/xml_doc fuzz_xml_doc 4096 30
# The step from a verification reply to the account.
fuzz tests/fuzz/reply_account fuzz_reply_account 1024 25 -dict="$VELKOR_ROOT/tests/fuzz/reply_account/reply.dict"
# The SIP port's guard.
fuzz tests/fuzz/sip_guard fuzz_sip_guard 9000 20
