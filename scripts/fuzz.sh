#!/usr/bin/env bash
# Fuzzes the four binary and the four JSON model-document readers with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer, starting from valid
# documents written by tests/fuzz/seed_writer.cpp and json_seed_writer.cpp. Installs clang and its
# fuzzer runtime (Debian packages) when they are missing.
#
#   scripts/fuzz.sh short         a few seconds per reader (the test command's step)
#   scripts/fuzz.sh long [RUNS]   RUNS executions per reader (default 10 million),
#                                 the readers in parallel; logs in build/fuzz/logs
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-short}
runs=${2:-10000000}
cxx=clang++-19
targets=(model_doc multiclass_doc tables_doc multiclass_tables_doc
         json_model_doc json_multiclass_doc json_tables_doc json_multiclass_tables_doc)
# FUZZ_TARGETS="json_model_doc json_tables_doc" narrows a run to those readers.
if [ -n "${FUZZ_TARGETS:-}" ]; then read -r -a targets <<<"$FUZZ_TARGETS"; fi
rss_mb=2048

if ! command -v "$cxx" >/dev/null 2>&1 || ! ls /usr/lib/llvm-19/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq clang-19 libclang-rt-19-dev
fi

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUORVEL_FUZZ=ON -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-4}"

seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz_seed_writer" "$seeds"
"$build/fuzz_json_seed_writer" "$seeds"

# Each reader gets its own working corpus, grown across runs, seeded afresh.
run_one() {  # target, extra libFuzzer flags...
  local t=$1
  shift
  mkdir -p "$build/corpus/$t" "$build/artifacts"
  "$build/fuzz_$t" -rss_limit_mb="$rss_mb" -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$build/artifacts/$t-" "$@" \
    "$build/corpus/$t" "$seeds/$t"
}

case "$mode" in
  short)
    mkdir -p "$build/logs"
    for t in "${targets[@]}"; do
      log="$build/logs/$t-short.log"
      if run_one "$t" -max_total_time="${FUZZ_SECONDS:-5}" >"$log" 2>&1; then
        echo "fuzz $t: ok, $(grep -E '^stat::number_of_executed_units' "$log")"
      else
        tail -n 40 "$log"
        echo "fuzz $t: FAILED (log: $log)"
        exit 1
      fi
    done
    ;;
  long)
    mkdir -p "$build/logs"
    pids=()
    for t in "${targets[@]}"; do
      run_one "$t" -runs="$runs" >"$build/logs/$t.log" 2>&1 &
      pids+=($!)
    done
    status=0
    for i in "${!targets[@]}"; do
      if wait "${pids[$i]}"; then r=ok; else r=FAILED; status=1; fi
      echo "${targets[$i]}: $r, $(grep -E '^stat::number_of_executed_units' "$build/logs/${targets[$i]}.log" || echo 'no stats')"
    done
    exit $status
    ;;
  *)
    echo "usage: scripts/fuzz.sh short|long [RUNS]" >&2
    exit 2
    ;;
esac
