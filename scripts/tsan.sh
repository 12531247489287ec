#!/usr/bin/env bash
# Builds the test programs that start threads with ThreadSanitizer and runs
# each of them (a local check for contributors; CI does not run it).
#
#   TSAN_BUILD    build folder (default build/tsan)
#   TSAN_REPEAT   runs of each program, in shuffled order (default 1)
#
# The allocator may return null under it, so that a test that asks for a
# huge allocation sees the failure it expects instead of a report.  Thread
# leaks are not reported: a run that ends with an error leaves its cancel
# listener to end with the process, by design.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TSAN_BUILD:-build/tsan}
repeat=${TSAN_REPEAT:-1}

# The programs whose tests start threads (directly or through the code they
# drive).
mapfile -t sources < <(grep -rlE 'std::thread|OSCreateThread|pthread_create|ctrl_brcancel_thread_begin' \
  tests --include='*_test.cpp' | sort)
targets=()
for src in "${sources[@]}"; do
  rel=${src#tests/}
  rel=${rel%.cpp}
  targets+=("test_${rel//\//_}")
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_TESTS=ON -DKV_SANITIZE=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kuvat "${targets[@]}"

export TSAN_OPTIONS="allocator_may_return_null=1:report_thread_leaks=0:halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
failed=()
for target in "${targets[@]}"; do
  for ((i = 1; i <= repeat; i++)); do
    echo "== $target (run $i of $repeat)"
    if ! "$build/tests/$target" --gtest_shuffle --gtest_brief=1; then
      failed+=("$target")
      break
    fi
  done
done
if ((${#failed[@]} > 0)); then
  echo "ThreadSanitizer check failed: ${failed[*]}" >&2
  exit 1
fi
echo "ThreadSanitizer check passed: ${#targets[@]} programs"
