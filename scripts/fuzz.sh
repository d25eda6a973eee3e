#!/usr/bin/env bash
# Fuzzes the four binary and the four JSON model-document readers with libFuzzer under
# AddressSanitizer and UndefinedBehaviorSanitizer, starting from valid
# documents written by tests/fuzz/seed_writer.cpp and json_seed_writer.cpp. Builds
# in the sanitized build of scripts/sanitized_build.sh (shared with the engine
# tests of scripts/test.sh), installing clang and its fuzzer runtime (Debian
# packages) when they are missing.
#
#   scripts/fuzz.sh short         a few seconds per reader (the test command's step)
#   scripts/fuzz.sh long [RUNS]   RUNS executions per reader (default 10 million),
#                                 the readers in parallel; logs in build/sanitize/logs
# Environment: FUZZ_TARGETS (a subset of the readers), FUZZ_WORKERS (processes
# per reader in the long run, sharing its RUNS), FUZZ_SECONDS (short run),
# FUZZ_MAX_LEN (longest input tried; default 65536).
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-short}
runs=${2:-10000000}
read -r -a targets <<<"${FUZZ_TARGETS:-model_doc multiclass_doc tables_doc multiclass_tables_doc json_model_doc json_multiclass_doc json_tables_doc json_multiclass_tables_doc}"
workers=${FUZZ_WORKERS:-1}
rss_mb=2048

source scripts/sanitized_build.sh
configure_sanitized_build
build=$sanitized_build
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}"

seeds="$build/seeds"
rm -rf "$seeds"
"$build/fuzz_seed_writer" "$seeds"
"$build/fuzz_json_seed_writer" "$seeds"

# Each reader gets its own working corpus, grown across runs, seeded afresh.
run_one() {  # target, extra libFuzzer flags...
  local t=$1
  shift
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  "$build/fuzz_$t" -artifact_prefix="$build/artifacts/$t/" -rss_limit_mb="$rss_mb" -max_len="${FUZZ_MAX_LEN:-65536}" -print_final_stats=1 "$@" \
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
    names=()
    for t in "${targets[@]}"; do
      for w in $(seq 1 "$workers"); do
        run_one "$t" -runs=$(((runs + workers - 1) / workers)) -seed="$w" >"$build/logs/$t.$w.log" 2>&1 &
        pids+=($!)
        names+=("$t.$w")
      done
    done
    status=0
    for i in "${!pids[@]}"; do
      wait "${pids[$i]}" || { echo "${names[$i]}: FAILED (log: $build/logs/${names[$i]}.log)"; status=1; }
    done
    for t in "${targets[@]}"; do
      total=$(cat "$build/logs/$t".*.log | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
      peak=$(cat "$build/logs/$t".*.log | sed -n 's/^stat::peak_rss_mb: *//p' | sort -n | tail -1)
      echo "$t: $total executions over $workers process(es), peak rss ${peak:-?} MB"
    done
    exit $status
    ;;
  *)
    echo "usage: scripts/fuzz.sh short|long [RUNS]" >&2
    exit 2
    ;;
esac
