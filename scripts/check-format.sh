#!/usr/bin/env bash
# Fails when a C++ source differs from the house layout in .clang-format.
# Runs before the build in .ci/run: it takes seconds and saves a review round.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null 2>&1; then
    echo "check-format: clang-format is not installed" >&2
    exit 1
fi
bad=$(git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run 2>&1 | grep -E '^[^ ]+:[0-9]+:[0-9]+: warning' | cut -d: -f1 | sort -u || true)
if [ -n "$bad" ]; then
    echo "check-format: these files differ from .clang-format (run clang-format -i on them):" >&2
    echo "$bad" >&2
    exit 1
fi
