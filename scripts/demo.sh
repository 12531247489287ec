#!/usr/bin/env bash
# Sets up a fresh machine, builds kuvat (Release, in build/release), makes a
# small product home in a temporary folder and runs kuvat there the way the
# management agent does, through the agent stand-in (tools/agent_standin):
# it creates the result pipe, starts kuvat, and prints kuvat's output and
# the result code and text that came back through the pipe.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kuvat agent_standin kv_mkdb >/dev/null

home=$(mktemp -d "${TMPDIR:-/tmp}/kuvat_demo.XXXXXX")
trap 'rm -rf "$home"' EXIT
standin="$build/bin/agent_standin"

# One run as the agent starts it; kuvat's failures are shown, not fatal here.
run() {
    echo
    echo "=================================================================="
    "$standin" --home "$home" -- "$@" || true
}

echo "product home: $home"
# A database made by the engine's own modules (control file, data files with
# check words, log files), registered in admin/system.conf, archiving into
# <home>/arch/DEMO.
"$build/bin/kv_mkdb" --home "$home" --name DEMO --archive "$home/arch/DEMO" --offline-scn 4242
run -v                                       # version banner (writes agent.conf)
run -O backup -d demo -t full -b 0           # an option error: no result pipe yet
run -O delete_backup -d demo -p secret -i 0  # forget the database's base backups
run -O query_bkinfo -d demo -f "$home/none.bak"
run -O query_db_arch -d demo                 # answers ERR_BR_DB_ARCH: the database archives
run -O query_db_verify_code -d demo          # answers the verify code in decimal

echo
echo "=================================================================="
echo "agent.conf (first settings):"
grep -v '^#' "$home/agent/agent.conf" | grep -v '^$' | head -8
echo "agent error log of DEMO ($home/log/DEMO/agent_log.txt):"
iconv -f GB18030 -t UTF-8 "$home/log/DEMO/agent_log.txt" | grep -v '^$' | tail -n 12
