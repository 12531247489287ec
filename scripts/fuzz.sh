#!/usr/bin/env bash
# Builds the libFuzzer targets under fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a bounded time from its seed
# corpus in fuzz/corpus/<name>/.  Fails when a target crashes, hangs, leaks
# or trips a sanitizer.
#
#   FUZZ_SECONDS   time per target (default 15, as CI runs it)
#   FUZZ_BUILD     build folder (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-15}
build=${FUZZ_BUILD:-build/fuzz}

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ is needed for the fuzz targets" >&2
  exit 1
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DKV_FUZZ=ON -DKV_TESTS=OFF -DKV_SANITIZE=OFF >/dev/null
targets=()
for src in fuzz/*.cpp; do
  targets+=("fuzz_$(basename "$src" .cpp)")
done
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/kv_fuzz_run_XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
for target in "${targets[@]}"; do
  name=${target#fuzz_}
  corpus="$work/corpus_$name"
  mkdir -p "$corpus" "$work/artifacts_$name"
  # A working copy: the seeds in the tree stay as they are.
  if [ -d "fuzz/corpus/$name" ]; then
    cp -r "fuzz/corpus/$name/." "$corpus/"
  fi
  log="$work/$name.log"
  echo "== $target: ${seconds}s"
  # The targets' own output (agent error lines for refused inputs) goes to
  # the log; libFuzzer reports on standard error.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/fuzz/$target" "$corpus" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$work/artifacts_$name/" \
      >"$log.out" 2>"$log"; then
    grep -E '^stat::number_of_executed_units' "$log" || true
  else
    echo "!! $target failed:" >&2
    tail -n 60 "$log" >&2
    for a in "$work/artifacts_$name"/*; do
      [ -e "$a" ] || continue
      mkdir -p "$build/fuzz-artifacts"
      cp "$a" "$build/fuzz-artifacts/"
      echo "   input kept in $build/fuzz-artifacts/$(basename "$a")" >&2
    done
    failed=1
  fi
done
exit $failed
