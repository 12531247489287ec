#!/usr/bin/env bash
# Sets up a fresh machine, builds kuvat (Release, in build/release), makes a
# small product home in a temporary folder and runs kuvat there the way the
# management agent does, through the agent stand-in (tools/agent_standin):
# it creates the result pipe, starts kuvat, and prints kuvat's output and
# the result code and text that came back through the pipe.
#
# The main job: a database made by the engine's own modules is backed up
# online (the running server is the wire-protocol test server,
# tools/zq_testserver, holding the database's lock as a server does), its
# files are then lost, and kuvat restores them into new folders; the
# restored data files are compared with the originals byte for byte.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kuvat fenlo agent_standin kv_mkdb zq_testserver kv_load kv_dump >/dev/null

home=$(mktemp -d "${TMPDIR:-/tmp}/kuvat_demo.XXXXXX")
server_pid=
trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null; rm -rf "$home"' EXIT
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

# --- the main job: an online full backup, then a restore after a loss ---
# The server: answers the backup's begin and end marks (no log was written
# since the database was made, so the backup's LSN range is empty).
fifo="$home/server.out"
mkfifo "$fifo"
"$build/bin/zq_testserver" --auth md5 --password secret \
    --value "select online_backup_begin()=512" --value "select online_backup_current_scn()=4242" \
    --value "select online_backup_end()=512" --value "select online_backup_current_lsn()=512" >"$fifo" &
server_pid=$!
exec 3<"$fifo"
read -r _ port <&3
echo "test server on port $port"
printf '%s:10' "$server_pid" >"$home/admin/DEMO.db"   # the running server holds the database's lock
run -O backup -d demo -t full -f "$home/bk/demo_full.fzrbk" -P "$port" -u sysdba -p secret -c TRUE
run -O query_bkinfo -d demo -f "$home/bk/demo_full.fzrbk"
kill "$server_pid"; server_pid=; rm -f "$home/admin/DEMO.db"   # the server stops

# The database's data files and control file are lost; a copy is kept aside
# to compare with what the restore brings back.
mkdir -p "$home/original"
ctrl=$(awk '/^\[DEMO\]/ {f = 1; next} f && /^\// {print; exit}' "$home/admin/system.conf")
datadir=$(dirname "$ctrl")
cp "$datadir"/*.dbf "$home/original/"
rm -f "$datadir"/*.dbf "$ctrl"
run -O restore -d demo -t backup_point -f "$home/bk/demo_full.fzrbk" \
    -s "$home/restored/data" -l "$home/restored/log" -a "$home/restored/arch"
echo
echo "restored data files against the originals (the temporary file is never backed up):"
for f in "$home"/restored/data/*.dbf; do
    if cmp -s "$f" "$home/original/$(basename "$f")"; then echo "  $(basename "$f"): identical"
    else echo "  $(basename "$f"): DIFFERENT"; fi
done

# --- a "_last" restore: the log replayed after a loss ---
# kv_load fills a table of the (stopped) database, an offline full backup
# runs, kv_load changes the table further and switches the log (which
# archives it); the data files are lost, and a "full_last" restore lays the
# backup down and replays the database's archive and online logs to their
# end. kv_dump of the restored database must equal kv_dump before the loss.
"$build/bin/kv_load" --home "$home" --name DEMO <<'SCRIPT'
create t
begin
insert t 1 @100:1
insert t 2 @2000:2
commit
SCRIPT
run -O backup -d demo -t full -n FALSE -f "$home/bk/demo_offline.fzrbk"
"$build/bin/kv_load" --home "$home" --name DEMO <<'SCRIPT'
begin
insert t 3 @300:3
update t 1 @40:9
commit
begin
delete t 2
commit
switch
SCRIPT
"$build/bin/kv_dump" --home "$home" --name DEMO >"$home/dump_before.txt" 2>/dev/null
rm -f "$home"/restored/data/*.dbf
run -O restore -d demo -t full_last -f "$home/bk/demo_offline.fzrbk"
"$build/bin/kv_dump" --home "$home" --name DEMO >"$home/dump_after.txt" 2>/dev/null || true
echo
if cmp -s "$home/dump_before.txt" "$home/dump_after.txt"; then
    echo "kv_dump after the full_last restore equals kv_dump before the loss:"
else
    echo "kv_dump after the full_last restore DIFFERS from kv_dump before the loss:"
fi
sed 's/^/  /' "$home/dump_after.txt"

echo
echo "=================================================================="
echo "agent.conf (first settings):"
grep -v '^#' "$home/agent/agent.conf" | grep -v '^$' | head -8
echo "agent error log of DEMO ($home/log/DEMO/agent_log.txt):"
iconv -f GB18030 -t UTF-8 "$home/log/DEMO/agent_log.txt" | grep -v '^$' | tail -n 12
