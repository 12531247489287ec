#!/usr/bin/env bash
# Sets up a fresh machine, builds kuvat (Release, in build/release), makes a
# small product home in a temporary folder and runs kuvat there the way the
# management agent does, through the agent stand-in (tools/agent_standin):
# it creates the result pipe, starts kuvat, and prints kuvat's output and
# the result code and text that came back through the pipe.
#
# The main job: a database made by the engine (kv_mkdb) and filled through
# its table layer (kv_load) is backed up while stopped (kuvat runs instance
# recovery first): a full backup, changes, an incremental backup; both are
# restored into a new product home (relocated), and the restored database,
# read back through the table layer (kv_dump), equals the source's. Then a
# "full_last" restore replays the logs written after a backup.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target kuvat fenlo agent_standin kv_mkdb kv_load kv_dump >/dev/null

home=$(mktemp -d "${TMPDIR:-/tmp}/kuvat_demo.XXXXXX")
status=0
trap 'rm -rf "$home"' EXIT
standin="$build/bin/agent_standin"

# A product home as an installation lays it out: bin/kuvat and bin/fenlo (the
# service registration program a "_last" restore starts), the message file in
# admin/, agent/ and log/.
install_home() {
    cmake --install "$build" --prefix "$1" >/dev/null
}
install_home "$home"

# One run as the agent starts it, of the home's own kuvat; kuvat's failures
# are shown, not fatal here.
run() {
    echo
    echo "=================================================================="
    "$standin" --home "$home" --kuvat "$home/bin/kuvat" -- "$@" || true
}

echo "product home: $home"
# A database made by the engine (control file, log groups, then the system
# and undo tablespaces with their segments and a user tablespace, closed
# cleanly), registered in admin/system.conf, archiving into <home>/arch/DEMO.
"$build/bin/kv_mkdb" --home "$home" --name DEMO --archive "$home/arch/DEMO" --offline-scn 4242 --data-mb 16
run -v                                       # version banner (writes agent.conf)
run -O backup -d demo -t full -b 0           # an option error: no result pipe yet
run -O delete_backup -d demo -p secret -i 0  # forget the database's base backups
run -O query_bkinfo -d demo -f "$home/none.bak"
run -O query_db_arch -d demo                 # answers ERR_BR_DB_ARCH: the database archives
run -O query_db_verify_code -d demo          # answers the verify code in decimal

# --- the main job: fill, back up (full, changes, incremental), restore both
# into a new home, compare ---
# Tables filled through the table layer: a load, then transactions that
# insert, update, delete and roll back; a table with an index and one with
# large objects of several sizes.
{
    echo "create orders"
    echo "load orders 1 3000 @120:11"
    echo "create notes"
    echo "begin"
    for i in $(seq 1 400); do echo "insert notes $i @$((i % 300 + 1)):$i"; done
    echo "commit"
    echo "begin"
    for i in $(seq 1 7 3000); do echo "update orders $i @90:$((i + 5))"; done
    for i in $(seq 2 3 400); do echo "delete notes $i"; done
    echo "commit"
    echo "begin"
    echo "delete orders 5"
    echo "rollback"
} >"$home/fill.txt"
"$build/bin/kv_load" --home "$home" --name DEMO --script "$home/fill.txt" 2>/dev/null
{
    echo "create byname index"
    echo "begin"
    for i in $(seq 1 300); do echo "insert byname $i @$((i % 50 + 10)):$i"; done
    echo "commit"
    echo "create photos lob"
    echo "begin"
    echo "insert photos 1 @20000:1"
    echo "insert photos 2 @300000:2"
    echo "insert photos 3 @10:3"
    echo "commit"
} | "$build/bin/kv_load" --home "$home" --name DEMO 2>/dev/null
ctrl=$(awk '/^\[DEMO\]/ {f = 1; next} f && /^\// {print; exit}' "$home/admin/system.conf")
datadir=$(dirname "$ctrl")

# A run that must succeed: the demo ends with status 1 when it does not.
must() {
    echo
    echo "=================================================================="
    if ! "$standin" --home "$1" --kuvat "$1/bin/kuvat" -- "${@:2}"; then
        echo "kuvat failed: ${*:2}"
        exit 1
    fi
}

# The database is stopped: a compressed full backup (kuvat runs instance
# recovery first), then changes, then an incremental backup over it.
must "$home" -O backup -d demo -t full -n FALSE -c TRUE -f "$home/bk/demo_full.fzrbk"
{
    echo "begin"
    for i in $(seq 3 11 3000); do echo "update orders $i @200:$((i + 9))"; done
    for i in $(seq 401 450); do echo "insert notes $i @$i:7"; done
    echo "delete notes 1"
    for i in $(seq 1 5 300); do echo "update byname $i @77:$i"; done
    echo "insert photos 4 @100000:4"
    echo "delete photos 3"
    echo "commit"
    echo "create late"
    echo "load late 1 500 @60:3"
} | "$build/bin/kv_load" --home "$home" --name DEMO 2>/dev/null
must "$home" -O backup -d demo -t incr -n FALSE -f "$home/bk/demo_incr.fzrbk"
run -O query_bkinfo -d demo -f "$home/bk/demo_incr.fzrbk"
"$build/bin/kv_dump" --home "$home" --name DEMO >"$home/source.txt" 2>/dev/null
echo "source database: $(grep -c . "$home/source.txt") dump lines ($(grep '^table' "$home/source.txt" | tr '\n' ' '))"

# Both backups restored into a NEW product home: the data files and the
# online logs go into its own folder (-s, -l; the control file goes to
# <new home>/admin/DEMO.ctrl), the full backup first, then the incremental
# over it; "backup_point_last" gives the stopped database's backup a new log
# version and fresh log groups. The tables are found through the catalog,
# which travels in the data files.
newhome=$(mktemp -d "${TMPDIR:-/tmp}/kuvat_demo_new.XXXXXX")
trap 'rm -rf "$home" "$newhome"' EXIT
install_home "$newhome"
mkdir -p "$newhome/data"
for b in demo_full demo_incr; do
    must "$newhome" -O restore -d demo -t backup_point_last -f "$home/bk/$b.fzrbk" \
        -s "$newhome/data" -l "$newhome/data" -a "$newhome/arch"
done
echo
echo "new home $newhome:"
ls "$newhome/admin" "$newhome/data" | sed 's/^/  /'
"$build/bin/kv_dump" --home "$newhome" --name DEMO >"$home/restored.txt" 2>/dev/null || true
if cmp -s "$home/source.txt" "$home/restored.txt"; then
    echo "kv_dump of the database restored into the new home equals kv_dump of the source"
else
    echo "kv_dump of the database restored into the new home DIFFERS from the source's"
    diff "$home/source.txt" "$home/restored.txt" | head -n 10 || true
    status=1
fi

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
rm -f "$datadir"/*.dbf
run -O restore -d demo -t full_last -f "$home/bk/demo_offline.fzrbk"
"$build/bin/kv_dump" --home "$home" --name DEMO >"$home/dump_after.txt" 2>/dev/null || true
echo
if cmp -s "$home/dump_before.txt" "$home/dump_after.txt"; then
    echo "kv_dump after the full_last restore equals kv_dump before the loss:"
else
    echo "kv_dump after the full_last restore DIFFERS from kv_dump before the loss:"
    status=1
fi
grep "^table" "$home/dump_after.txt" | sed 's/^/  /'

echo
echo "=================================================================="
echo "agent.conf (first settings):"
grep -v '^#' "$home/agent/agent.conf" | grep -v '^$' | head -8
echo "agent error log of DEMO ($home/log/DEMO/agent_log.txt):"
iconv -f GB18030 -t UTF-8 "$home/log/DEMO/agent_log.txt" | grep -v '^$' | tail -n 12
exit "$status"
