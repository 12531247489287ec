// kv_load: runs a workload script through the engine's table layer (see
// README.md).
//
//   kv_load --home H --name N [--ack FILE] [--script FILE]
//
// Exit 0 when the script ran; 1 with "line N: TEXT: reason" on standard
// error at the first failing line.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "os/bytes.h"
#include "src/storage/txn/txn_internal.h"
#include "tests/support/fault_fs.h"
#include "tools/kv_load/kvl_db.h"
#include "tools/kv_load/kvl_table.h"
#include "tools/kv_load/kvl_value.h"

namespace {

// The duplicate-key code the unique index refuses an existing id with.
constexpr Uint32_t kDuplicateKey = 0x2BF0005Cu;

// Runs script lines against the engine. run_line checks a line's words and the transaction state,
// then calls the method for its operation. insert, update and delete work in the transaction that
// a begin line opened, while create, drop, truncate and load each wrap themselves in their own.
// Methods return false or a null pointer on failure and leave the reason in strError. main stops
// at the first failed line, so nothing here tries to go on after an error.
struct Loader {
    // Tables found through the catalog, by name; a table's entry goes when
    // it is dropped.
    std::map<std::string, std::unique_ptr<kvl::Table>> tables;
    // Row ids of each table's rows by id, as the open transaction sees
    // them (tables without an index); a table's map is read on first use
    // and forgotten at rollback.
    std::map<std::string, std::map<Int64_t, TupId_t>> ids;
    // Names of the tables whose rows the open transaction changed. rollback drops just their id
    // maps, since a map of an unchanged table is still right.
    std::set<std::string> touched;
    // The current transaction. Its value stays behind after commit or rollback, so bOpen has to be
    // asked whether it is still running.
    AcXid_t a{};
    bool bOpen = false;
    // Opened and closed by main; -1 means no acknowledgement file was asked for.
    int fdAck = -1;
    unsigned uCommits = 0;
    // The reason for the last failure. index_position also clears it, so that an empty string can
    // stand for "no such row".
    std::string strError;

    // Returns false in every case, so callers can write "return fail(...)" or "step || fail(...)".
    bool fail(const std::string &s)
    {
        strError = s;
        return false;
    }
    // Must run before another engine call can replace the thread's last error, because the code
    // and text are read from there.
    bool engine_fail(const std::string &s) { return fail(kvl::EngineFailure(s + " failed")); }

    // Looks the table up through transaction a on first use, so a transaction must be open. The
    // map owns the Table by unique_ptr, so the returned pointer stays good while other tables are
    // added, and ends when the entry is erased. A failed lookup caches nothing.
    kvl::Table *table(const std::string &strName)
    {
        auto it = tables.find(strName);
        if (it != tables.end())
            return it->second.get();
        auto t = std::make_unique<kvl::Table>();
        if (!kvl::FindTable(a, strName, t.get(), &strError))
            return nullptr;
        return (tables[strName] = std::move(t)).get();
    }

    // The id map of a table without an index, as transaction a sees it.
    std::map<Int64_t, TupId_t> *id_map(const std::string &strName, kvl::Table *t)
    {
        auto it = ids.find(strName);
        if (it != ids.end())
            return &it->second;
        // Filled aside and moved into ids only after a complete scan, so a scan that breaks off
        // never leaves a partial map that later calls would take for the whole table.
        std::map<Int64_t, TupId_t> m;
        Handle_t h = HOTBeginTableScan(a.dwQuadPart, TMGetSnapshotDesc(a), t->ptb, t->segs.get(), nullptr,
                                       nullptr, FALSE);
        if (h == nullptr) {
            engine_fail("scan");
            return nullptr;
        }
        while (HOTFetchNext(h, 1)) {
            Caddr_t s = HOTGetTupleAttr(h, 0);
            if (s != nullptr)
                m[(Int64_t)kv_get_le64(s)] = HOTGetTupId(h);
        }
        // HOTFetchNext returns false both at the end and on an error; only the last error tells
        // them apart. It is read before HOTEndScan, which is another engine call.
        const bool bEnd = ELOGGetLastError() == HEAP_ERR_SCAN_END;
        HOTEndScan(h);
        if (!bEnd) {
            engine_fail("scan");
            return nullptr;
        }
        std::map<Int64_t, TupId_t> &slot = ids[strName];
        slot = std::move(m);
        return &slot;
    }

    // A unique scan of the index positioned on row id: the scan, or NULL
    // (strError empty when the index has no such row).
    Handle_t index_position(kvl::Table *t, Int64_t id)
    {
        // Cleared first because locate and erase read an empty strError after a null return as
        // "not in the index"; text from an earlier step would look like an engine failure.
        strError.clear();
        Handle_t h = HSIBeginUniqueScan(a, TMGetSnapshotDesc(a), t->pidx, t->idxSegs.get());
        if (h == nullptr) {
            engine_fail("index scan");
            return nullptr;
        }
        Uint8_t aId[8];
        kv_put_le64(aId, (Uint64_t)id);
        // The index has two columns, id and row id, as index_insert fills them. The search gives
        // the id alone and leaves the second null.
        Caddr_t as[2] = {(Caddr_t)aId, nullptr};
        if (HSIFetchByKey(h, as, nullptr))
            return h;
        // BT_ERR_NO_MORE is the plain "not found" case and leaves strError empty; another code
        // becomes an engine failure.
        if (ELOGGetLastError() != BT_ERR_NO_MORE)
            engine_fail("index search for " + std::to_string(id));
        HSIEndScan(h);
        return nullptr;
    }

    // The row id of row id of table t, found through its index or its id
    // map; false with the reason when it is not there.
    bool locate(const std::string &strName, kvl::Table *t, Int64_t id, TupId_t *pr)
    {
        if (t->pidx != nullptr) {
            Handle_t h = index_position(t, id);
            // An empty strError means that the search ran and found nothing, so the message is
            // made here; otherwise the engine's reason is kept.
            if (h == nullptr)
                return strError.empty() ? fail("no row " + std::to_string(id) + " in " + strName) : false;
            *pr = HSIGetTupId(h);
            HSIEndScan(h);
            return true;
        }
        std::map<Int64_t, TupId_t> *m = id_map(strName, t);
        if (m == nullptr)
            return false;
        auto it = m->find(id);
        if (it == m->end())
            return fail("no row " + std::to_string(id) + " in " + strName);
        *pr = it->second;
        return true;
    }

    // Also used by own, so bOpen is true during a self-contained operation as well and its failure
    // path can call rollback.
    bool begin()
    {
        a = kvl::Begin();
        if (a.dwQuadPart == INVALID_ACXID)
            return engine_fail("begin");
        bOpen = true;
        return true;
    }
    // The id maps are kept, because the changes already entered in them are now permanent. bOpen
    // falls before the engine call, so after a failed commit main does not try to roll the same
    // transaction back.
    bool commit()
    {
        bOpen = false;
        touched.clear();
        if (!TMCommitTransactionFunc(a))
            return engine_fail("commit");
        return true;
    }
    // Forgets the id maps of changed tables, which may name rows that are about to vanish; the
    // next use scans again. The tables cache can stay, since create, drop and truncate are refused
    // inside a script's transaction.
    bool rollback()
    {
        bOpen = false;
        for (const std::string &t : touched)
            ids.erase(t);
        touched.clear();
        if (!kvl::Rollback(a))
            return engine_fail("rollback");
        return true;
    }

    // Called only after a commit line's commit has succeeded, so a line in the file proves that
    // the commit had returned. Operations that commit through own write none. The count goes up
    // even without a file, and starts from 0 in each run although the file is appended to.
    bool ack()
    {
        uCommits++;
        if (fdAck < 0)
            return true;
        const std::string s = "commit " + std::to_string(uCommits) + "\n";
        // A short write counts as a failure, and fdatasync makes the line durable before the next
        // script line runs. The commit itself stands even when this fails.
        if (write(fdAck, s.data(), s.size()) != (ssize_t)s.size() || fdatasync(fdAck) != 0)
            return fail("ack file: " + std::string(strerror(errno)));
        return true;
    }

    // An operation in its own transaction.
    template <typename F>
    bool own(F fn)
    {
        if (!begin())
            return false;
        if (!fn()) {
            // rollback can fail too and overwrite strError, so the first reason is saved and put
            // back: that is the one to report.
            const std::string s = strError;
            (void)rollback();
            strError = s;
            return false;
        }
        return commit();
    }

    // The options may come in either order: "create t lob index" sets both flags. An unknown
    // option is refused before a transaction starts.
    bool create(const std::string &t, const std::vector<std::string> &opts)
    {
        bool bIndex = false, bLob = false;
        for (const std::string &o : opts) {
            if (o == "index")
                bIndex = true;
            else if (o == "lob")
                bLob = true;
            else
                return fail("unknown option " + o);
        }
        // Anything remembered under this name belongs to an earlier table; without this, later
        // lines would work on its old segments and row ids.
        ids.erase(t);
        tables.erase(t);
        return own([&] { return kvl::CreateTable(a, t, bIndex, bLob, kvl::UserTablespace(), &strError); });
    }

    bool drop(const std::string &strName)
    {
        return own([&] {
            kvl::Table *t = table(strName);
            if (t == nullptr || !kvl::DropTable(a, t, &strError))
                return false;
            // t points into this entry, so it may go only after DropTable has finished with it.
            tables.erase(strName);
            ids.erase(strName);
            return true;
        });
    }

    bool truncate(const std::string &strName)
    {
        // The remembered row ids name rows that truncation removes. Forgetting them makes the next
        // use scan the table again.
        ids.erase(strName);
        return own([&] {
            kvl::Table *t = table(strName);
            return t != nullptr && kvl::TruncateTable(a, t, &strError);
        });
    }

    // The value of column VAL for table t: a text (length word and bytes)
    // or a new large object's descriptor.
    bool value_of(kvl::Table *t, const std::string &strBytes, std::string *pstrText, LobIn_t *pLob,
                  Caddr_t *ps)
    {
        // For a text, *ps points into *pstrText; for a large object, at *pLob. The caller must
        // keep both alive and unchanged until the heap call that takes the value is done.
        if (!t->bLob) {
            pstrText->assign(4, '\0');
            // The length word counts its own 4 bytes: the value "hello" is stored as 9 followed by
            // 5 bytes, and an empty value as 4.
            kv_put_le32((Uint8_t *)pstrText->data(), (Uint32_t)(strBytes.size() + 4));
            pstrText->append(strBytes);
            *ps = (Caddr_t)pstrText->data();
            return true;
        }
        *ps = (Caddr_t)pLob;
        return kvl::WriteLob(*t, a, strBytes, pLob, &strError);
    }

    // The index entry of a new row: a second id is refused by the index.
    bool index_insert(kvl::Table *t, Int64_t id, TupId_t r)
    {
        Uint8_t aId[8], aTid[8];
        kv_put_le64(aId, (Uint64_t)id);
        // The row id is stored as the second column, little-endian like the id.
        kv_put_le64(aTid, r);
        Caddr_t as[2] = {(Caddr_t)aId, (Caddr_t)aTid};
        const PageIdPart_t p = HSIInsertTuple(a, t->pidx, t->idxSegs.get(), as);
        if (p.QuadPart != BT_NO_ROOT)
            return true;
        // A refused duplicate gets a readable message of its own, other codes the engine's text.
        // The heap row is already there by now, so the transaction has to be rolled back, which
        // main or own does after the failure.
        if (ELOGGetLastError() == kDuplicateKey)
            return fail("id " + std::to_string(id) + " is there: refused by the index");
        return engine_fail("index insert of " + std::to_string(id));
    }

    bool insert(const std::string &strName, Int64_t id, const std::string &strBytes)
    {
        kvl::Table *t = table(strName);
        if (t == nullptr)
            return false;
        // Read before the row goes in, so a failed scan stops the insert while the heap is still
        // unchanged. Tables with an index need no map.
        std::map<Int64_t, TupId_t> *m = t->pidx == nullptr ? id_map(strName, t) : nullptr;
        if (t->pidx == nullptr && m == nullptr)
            return false;
        std::string strText;
        LobIn_t lob;
        Caddr_t sVal = nullptr;
        if (!value_of(t, strBytes, &strText, &lob, &sVal))
            return false;
        Uint8_t aId[8];
        kv_put_le64(aId, (Uint64_t)id);
        Caddr_t as[2] = {(Caddr_t)aId, sVal};
        const TupId_t r = HOTInsertTuple(a.dwQuadPart, t->ptb, t->segs.get(), as);
        if (r == HEAP_ROWID_NONE)
            return engine_fail("insert");
        // Noted as soon as the heap has the row, before the index step that may still fail, so
        // that a rollback forgets the map.
        touched.insert(strName);
        if (m != nullptr)
            (*m)[id] = r;
        return t->pidx == nullptr || index_insert(t, id, r);
    }

    // A row-id scan positioned on row id of table t.
    Handle_t position(const std::string &strName, kvl::Table *t, Int64_t id)
    {
        // On success the caller owns the returned scan and must end it with HOTEndScan; on a null
        // return it is already closed and strError is set.
        TupId_t r = HEAP_ROWID_NONE;
        if (!locate(strName, t, id, &r))
            return nullptr;
        Handle_t h =
            HOTBeginTupIdScan(a.dwQuadPart, TMGetSnapshotDesc(a), t->ptb, t->segs.get(), nullptr, nullptr);
        if (h == nullptr || !HOTFetchByTupleId(h, r)) {
            if (h != nullptr)
                HOTEndScan(h);
            engine_fail("fetch of row " + std::to_string(id));
            return nullptr;
        }
        return h;
    }

    // The large object the current row of h holds, emptied: its pieces go
    // (the row is rewritten or deleted next).
    bool empty_lob(kvl::Table *t, Handle_t h, LobIn_t *pLob)
    {
        Caddr_t s = HOTGetTupleAttr(h, 1);
        if (s == nullptr)
            return engine_fail("value of the row");
        // Leaves the loaded object in *pLob, which update then passes on to value_of to write the
        // new bytes through.
        if (!kvl::LoadLob(*t, a, nullptr, s, pLob, &strError))
            return false;
        return LOBEmpty(pLob) || engine_fail("large-object empty");
    }

    bool update(const std::string &strName, Int64_t id, const std::string &strBytes)
    {
        kvl::Table *t = table(strName);
        if (t == nullptr)
            return false;
        Handle_t h = position(strName, t, id);
        if (h == nullptr)
            return false;
        // Remembered for the check after the update: the index entry and the id map both keep this
        // row id and neither is rewritten here.
        const TupId_t r = HOTGetTupId(h);
        std::string strText;
        LobIn_t lob;
        Caddr_t sVal = nullptr;
        // The old large object is emptied before the new value is written, and the && chain skips
        // the later steps once one fails, so h is ended in a single place below.
        bool b = (!t->bLob || empty_lob(t, h, &lob)) && value_of(t, strBytes, &strText, &lob, &sVal);
        // Only column 1, the value, is replaced. The id in column 0 stays, so the index key stays
        // right too.
        Off16_t aw[1] = {1};
        Caddr_t as[1] = {sVal};
        b = b && (HOTUpdateTuple(h, 1, aw, as) || engine_fail("update"));
        // A row keeps its row id when it grows or moves: the index entry
        // still names it.
        b = b && (HOTGetTupId(h) == r || fail("row " + std::to_string(id) + " changed its row id"));
        HOTEndScan(h);
        touched.insert(strName);
        return b;
    }

    bool erase(const std::string &strName, Int64_t id)
    {
        kvl::Table *t = table(strName);
        if (t == nullptr)
            return false;
        Handle_t h = position(strName, t, id);
        if (h == nullptr)
            return false;
        LobIn_t lob;
        bool b = (!t->bLob || empty_lob(t, h, &lob)) && (HOTDeleteTuple(h) || engine_fail("delete"));
        HOTEndScan(h);
        touched.insert(strName);
        if (b && t->pidx != nullptr) {
            // The index entry goes after the heap row. It is searched by id again, because
            // HSIDeleteTuple deletes the entry its scan is positioned on.
            Handle_t hi = index_position(t, id);
            b = hi != nullptr && (HSIDeleteTuple(hi) || engine_fail("index delete of " + std::to_string(id)));
            if (hi != nullptr)
                HSIEndScan(hi);
            else if (strError.empty())
                b = fail("row " + std::to_string(id) + " is not in the index");
        }
        // position has already built this map through locate, so only the one entry needs to go
        // and no new scan follows.
        if (b && t->pidx == nullptr)
            ids[strName].erase(id);
        return b;
    }

    bool load(const std::string &strName, Int64_t from, Int64_t to, const std::string &strValue)
    {
        // The loaded rows are not entered in the id map, so the map is dropped and the next use
        // reads them from the heap.
        ids.erase(strName);
        return own([&] {
            kvl::Table *t = table(strName);
            if (t == nullptr)
                return false;
            Handle_t hl = HOTBeginBulkLoad(a.dwQuadPart, TMGetSysScn(), t->ptb, t->segs.get(), TRUE);
            if (hl == nullptr)
                return engine_fail("load");
            // Row ids are collected while loading, and the index entries are made only once
            // HOTEndBulkLoad has succeeded. The list takes memory for each row of the range.
            std::vector<std::pair<Int64_t, TupId_t>> rows;
            // Both ends belong to the range: "load t 1 3 V" makes rows 1, 2 and 3. With from above
            // to, no row is made and the operation still succeeds.
            for (Int64_t id = from; id <= to; id++) {
                std::string strBytes, strText;
                LobIn_t lob;
                Caddr_t sVal = nullptr;
                // The value is worked out anew for each id, whereas value_bytes passes 0 as the id
                // for insert and update.
                if (!kvl::ValueBytes(strValue, id, MaxValue(t), &strBytes, &strError) ||
                    !value_of(t, strBytes, &strText, &lob, &sVal)) {
                    HOTEndBulkLoad(hl);
                    return false;
                }
                Uint8_t aId[8];
                kv_put_le64(aId, (Uint64_t)id);
                Caddr_t as[2] = {(Caddr_t)aId, sVal};
                TupId_t r = HEAP_ROWID_NONE;
                if (!HOTBulkLoadNext(hl, as, &r)) {
                    engine_fail("load of row " + std::to_string(id));
                    const std::string s = strError;
                    HOTEndBulkLoad(hl);
                    return fail(s);
                }
                rows.emplace_back(id, r);
            }
            if (!HOTEndBulkLoad(hl))
                return engine_fail("load end");
            for (const auto &[id, r] : rows) {
                if (t->pidx != nullptr && !index_insert(t, id, r))
                    return false;
            }
            return true;
        });
    }

    // The longest value a table takes: a text as the heap keeps it, a
    // large object of up to 256 MiB.
    static Size_t MaxValue(const kvl::Table *t) { return t->bLob ? kvl::kMaxLobValue : kvl::kMaxValue; }

    bool value_bytes(const std::string &strName, const std::string &strToken, std::string *pstr)
    {
        kvl::Table *t = table(strName);
        return t != nullptr && kvl::ValueBytes(strToken, 0, MaxValue(t), pstr, &strError);
    }

    // Takes the words of one line, at least one. The && chains run left to right, so the word
    // count is checked before w[1] and later words are read.
    bool run_line(const std::vector<std::string> &w)
    {
        const std::string &op = w[0];
        auto need = [&](size_t n) { return w.size() == n || fail("wrong number of words"); };
        auto number = [&](const std::string &s, Int64_t *p) {
            char *e = nullptr;
            errno = 0;
            long long v = strtoll(s.c_str(), &e, 10);
            // The whole word must be a decimal number within 64 bits: "12x" is refused by the end
            // pointer, a too large one by errno. Negative ids such as "-5" are accepted.
            if (s.empty() || *e != '\0' || errno != 0)
                return fail("not a number: " + s);
            *p = v;
            return true;
        };
        const bool bTxnOp =
            op == "insert" || op == "update" || op == "delete" || op == "commit" || op == "rollback";
        // begin is in this group, so transactions cannot nest. checkpoint, switch and sleep are in
        // neither group and run with or without an open transaction.
        const bool bOwnOp =
            op == "create" || op == "drop" || op == "truncate" || op == "load" || op == "begin";
        if (bTxnOp && !bOpen)
            return fail("no open transaction");
        if (bOwnOp && bOpen)
            return fail("refused inside a transaction");
        Int64_t id = 0, to = 0;
        std::string v;
        if (op == "create")
            return w.size() >= 2 && w.size() <= 4
                       ? create(w[1], std::vector<std::string>(w.begin() + 2, w.end()))
                       : fail("wrong number of words");
        if (op == "drop")
            return need(2) && drop(w[1]);
        if (op == "truncate")
            return need(2) && truncate(w[1]);
        if (op == "begin")
            return need(1) && begin();
        if (op == "commit")
            return need(1) && commit() && ack();
        if (op == "rollback")
            return need(1) && rollback();
        if (op == "insert")
            return need(4) && number(w[2], &id) && value_bytes(w[1], w[3], &v) && insert(w[1], id, v);
        if (op == "update")
            return need(4) && number(w[2], &id) && value_bytes(w[1], w[3], &v) && update(w[1], id, v);
        if (op == "delete")
            return need(3) && number(w[2], &id) && erase(w[1], id);
        if (op == "load")
            return need(5) && number(w[2], &id) && number(w[3], &to) && load(w[1], id, to, w[4]);
        if (op == "checkpoint")
            return need(1) && (SMForceCheckpoint() || engine_fail("checkpoint"));
        if (op == "switch")
            return need(1) && (SMLogForceArchive() || engine_fail("log switch"));
        if (op == "sleep") {
            if (!need(2) || !number(w[1], &id))
                return false;
            // The number is in milliseconds: 1500 gives 1 second and 500000000 nanoseconds.
            struct timespec ts = {(time_t)(id / 1000), (long)(id % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
            return true;
        }
        return fail("unknown operation " + op);
    }
};

// KV_LOAD_REDO_MOVE_DELAY_US: each move of a redo mover thread waits that
// long first, so that a test's kill finds full redo buffers still waiting.
std::atomic<long> g_lRedoMoveDelayUs{0};

// Only calls from a mover thread wait; others return at once. The delay is atomic because the hook
// runs on engine threads while main sets it.
Bool_t slow_redo_mover(AcXid_t, Bool_t bMoverThread)
{
    if (bMoverThread)
        usleep((useconds_t)g_lRedoMoveDelayUs.load());
    return TRUE;
}

void usage()
{
    fputs("usage: kv_load --home H --name N [--ack FILE] [--script FILE]\n", stderr);
}

} // namespace

int main(int argc, char **argv)
{
    std::string strHome, strName, strAck, strScript;
    if (!kvl::ParseArgs(
            argc, argv,
            {{"--home", &strHome}, {"--name", &strName}, {"--ack", &strAck}, {"--script", &strScript}}) ||
        strHome.empty() || strName.empty()) {
        usage();
        return 1;
    }
    std::ifstream fileIn;
    if (!strScript.empty()) {
        fileIn.open(strScript);
        if (!fileIn) {
            fprintf(stderr, "kv_load: cannot read %s\n", strScript.c_str());
            return 1;
        }
    }
    std::istream &in = strScript.empty() ? std::cin : fileIn;
    // Under a test's power-loss rounds the files go through its FaultFs.
    std::unique_ptr<FaultFs> pFaultFs;
    // Set up before kvl::Start, so it is in place before the engine opens its files. It is
    // declared ahead of the Loader and lives until main returns, after kvl::Stop.
    if (getenv("KV_FAULTFS_SHADOW") != nullptr && (pFaultFs = FaultFsFromEnvironment()) == nullptr)
        return 1;
    if (getenv("KV_LOAD_REDO_MOVE_DELAY_US") != nullptr) {
        g_lRedoMoveDelayUs = atol(getenv("KV_LOAD_REDO_MOVE_DELAY_US"));
        // Installed before the engine starts, so redo movers meet the hook from their first move.
        tm_set_redo_mover_hook(slow_redo_mover);
    }
    Loader l;
    std::string strError;
    if (!kvl::Start()) {
        fprintf(stderr, "kv_load: platform start failed\n");
        return 1;
    }
    std::string strCtrl;
    // Open may fail half way. Stop still suits that case, because Close looks at the database
    // state and undoes only the stages that were reached.
    if (!kvl::FindCtrl(strHome, strName, &strCtrl, &strError) || !kvl::Open(strCtrl, &strError)) {
        fprintf(stderr, "kv_load: %s\n", strError.c_str());
        kvl::Stop();
        return 1;
    }
    if (!strAck.empty()) {
        l.fdAck = open(strAck.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (l.fdAck < 0) {
            fprintf(stderr, "kv_load: cannot open %s\n", strAck.c_str());
            kvl::Stop();
            return 1;
        }
    }
    int rc = 0;
    std::string strLine;
    // Blank and comment lines are counted too, so the number in an error message matches the
    // script's own line.
    for (unsigned n = 1; std::getline(in, strLine); n++) {
        std::vector<std::string> w;
        // A '#' anywhere starts a comment, even inside a value. Without one, find gives npos and
        // substr keeps the whole line.
        std::istringstream ss(strLine.substr(0, strLine.find('#')));
        for (std::string t; ss >> t;)
            w.push_back(t);
        if (w.empty())
            continue;
        if (!l.run_line(w)) {
            fprintf(stderr, "kv_load: line %u: %s: %s\n", n, strLine.c_str(), l.strError.c_str());
            rc = 1;
            break;
        }
    }
    // Reached with an open transaction when a line inside it failed or the script ended without
    // commit. Its changes are undone, and the exit code stays as it was.
    if (l.bOpen)
        (void)l.rollback();
    // The Loader itself lives until main returns, so without this the tables and the segments they
    // own would be released only after Stop had ended the engine.
    l.tables.clear();
    if (l.fdAck >= 0)
        close(l.fdAck);
    kvl::Stop();
    return rc;
}
