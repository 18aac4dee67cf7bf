#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs the state-text fuzzer for
# the given number of seconds (default 600). clang and its libFuzzer runtime are needed for this
# alone (GCC has no libFuzzer): `setup.sh --fuzz` installs them when missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}

bash scripts/setup.sh --fuzz

.venv/bin/cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Fuzz -DLUMENWARP_FUZZ=ON -DLUMENWARP_TESTS=OFF -DLUMENWARP_BENCH=OFF -DLUMENWARP_MODULE=OFF
.venv/bin/cmake --build build-fuzz -j "${JOBS:-4}" --target state_text_fuzzer

# New inputs go to fuzz/corpus/ (not tracked); fuzz/seeds/ holds the tracked starting texts. A crash
# leaves its input as fuzz/crash-<hash>, to be replayed with: ./build-fuzz/state_text_fuzzer FILE
mkdir -p fuzz/corpus/state_text
./build-fuzz/state_text_fuzzer fuzz/corpus/state_text fuzz/seeds/state_text -dict=fuzz/state_text.dict \
    -max_len=512 -timeout=10 -rss_limit_mb=2048 -max_total_time="$seconds" -artifact_prefix=fuzz/ \
    -print_final_stats=1
