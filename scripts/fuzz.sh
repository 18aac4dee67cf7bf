#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz/ and runs each for the given number of
# seconds (default 600): every fuzz/<name>_fuzzer.cpp, or only the names given after the seconds.
# clang and its libFuzzer runtime are needed for this alone (GCC has no libFuzzer): `setup.sh --fuzz`
# installs them when missing.
#
#   scripts/fuzz.sh [seconds] [name ...]      e.g. scripts/fuzz.sh 60 state_text
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
shift || true

if [ $# -gt 0 ]; then
    names=("$@")
else
    names=()
    for source in fuzz/*_fuzzer.cpp; do
        name=$(basename "$source" _fuzzer.cpp)
        names+=("$name")
    done
fi

bash scripts/setup.sh --fuzz

.venv/bin/cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Fuzz -DLUMENWARP_FUZZ=ON -DLUMENWARP_TESTS=OFF -DLUMENWARP_BENCH=OFF -DLUMENWARP_MODULE=OFF
targets=()
for name in "${names[@]}"; do targets+=("${name}_fuzzer"); done
.venv/bin/cmake --build build-fuzz -j "${JOBS:-4}" --target "${targets[@]}"

# For each target: new inputs go to fuzz/corpus/<name>/ (not tracked); fuzz/seeds/<name>/ holds the
# tracked starting inputs and fuzz/<name>.dict the dictionary, both optional. A crash leaves its input
# as fuzz/crash-<hash>, to be replayed with: ./build-fuzz/<name>_fuzzer FILE
for name in "${names[@]}"; do
    echo "fuzz: ${name} for ${seconds} s"
    mkdir -p "fuzz/corpus/${name}"
    corpora=("fuzz/corpus/${name}")
    [ -d "fuzz/seeds/${name}" ] && corpora+=("fuzz/seeds/${name}")
    options=(-max_len=512 -timeout=10 -rss_limit_mb=2048 -max_total_time="$seconds" -artifact_prefix=fuzz/
             -print_final_stats=1)
    [ -f "fuzz/${name}.dict" ] && options+=(-dict="fuzz/${name}.dict")
    "./build-fuzz/${name}_fuzzer" "${corpora[@]}" "${options[@]}"
done
