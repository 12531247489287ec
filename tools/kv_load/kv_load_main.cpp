// kv_load: runs a workload script through the engine's table layer (see
// README.md).
//
//   kv_load --home H --name N [--ack FILE] [--script FILE]
//
// Exit 0 when the script ran; 1 with "line N: TEXT: reason" on standard
// error at the first failing line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "os/bytes.h"
#include "tools/kv_load/kvl_db.h"
#include "tools/kv_load/kvl_value.h"

namespace {

struct Loader {
    std::string strCtrl;
    std::map<std::string, kvl::Table> tables;
    // Row ids of each table's rows by id, as the open transaction sees
    // them; a table's map is read on first use and forgotten at rollback.
    std::map<std::string, std::map<Int64_t, TupId_t>> ids;
    std::set<std::string> touched;
    AcXid_t a{};
    bool bOpen = false;
    int fdAck = -1;
    unsigned uCommits = 0;
    std::string strError;

    bool fail(const std::string &s)
    {
        strError = s;
        return false;
    }
    bool engine_fail(const std::string &s)
    {
        char sz[16];
        snprintf(sz, sizeof sz, "%08x", (unsigned)ELOGGetLastError());
        return fail(s + " failed: " + sz + " " + ELOGGetLastErrorMsg());
    }

    bool shape(const std::string &strName, kvl::TableShape *p)
    {
        auto it = tables.find(strName);
        if (it == tables.end())
            return fail("no table " + strName);
        kvl::MakeShape(p, it->second.segId, (Id16_t)it->second.uTs, it->second.toastId);
        return true;
    }

    // The id map of a table as transaction a sees it.
    std::map<Int64_t, TupId_t> *id_map(const std::string &strName)
    {
        auto it = ids.find(strName);
        if (it != ids.end())
            return &it->second;
        kvl::TableShape sh;
        if (!shape(strName, &sh))
            return nullptr;
        std::map<Int64_t, TupId_t> m;
        Handle_t h =
            HOTBeginTableScan(a.dwQuadPart, TMGetSnapshotDesc(a), sh.ptb, &sh.seg, nullptr, nullptr, FALSE);
        if (h == nullptr) {
            engine_fail("scan");
            return nullptr;
        }
        while (HOTFetchNext(h, 1)) {
            Caddr_t s = HOTGetTupleAttr(h, 0);
            if (s != nullptr)
                m[(Int64_t)kv_get_le64(s)] = HOTGetTupId(h);
        }
        const bool bEnd = ELOGGetLastError() == HEAP_ERR_SCAN_END;
        HOTEndScan(h);
        if (!bEnd) {
            engine_fail("scan");
            return nullptr;
        }
        return &(ids[strName] = m);
    }

    bool begin()
    {
        a = kvl::Begin();
        if (a.dwQuadPart == INVALID_ACXID)
            return engine_fail("begin");
        bOpen = true;
        return true;
    }
    bool commit()
    {
        bOpen = false;
        if (!TMCommitTransactionFunc(a))
            return engine_fail("commit");
        return true;
    }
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

    bool ack()
    {
        uCommits++;
        if (fdAck < 0)
            return true;
        const std::string s = "commit " + std::to_string(uCommits) + "\n";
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
            const std::string s = strError;
            (void)rollback();
            strError = s;
            return false;
        }
        touched.clear();
        return commit();
    }

    bool create(const std::string &t, const std::vector<std::string> &opts)
    {
        unsigned uFlags = 0;
        for (const std::string &o : opts) {
            if (o == "index")
                uFlags |= kvl::kIndexFlag;
            else if (o == "lob")
                uFlags |= kvl::kLobFlag;
            else
                return fail("unknown option " + o);
        }
        if (uFlags & kvl::kIndexFlag)
            return fail("tables with an index are not available: this build has no B-tree index facade");
        if (uFlags & kvl::kLobFlag)
            return fail("large-object columns are not available: this build has no large-object interface");
        if (tables.count(t) != 0)
            return fail("table " + t + " exists");
        kvl::TableShape sh;
        kvl::MakeShape(&sh, SEG_ID_NONE, kvl::UserTablespace());
        RelId_t id = SEG_ID_NONE;
        if (!own([&] {
                id = HOTCreateTable(a.dwQuadPart, &sh.seg);
                return id != SEG_ID_NONE || engine_fail("create");
            }))
            return false;
        kvl::Table tb;
        tb.segId = id;
        tb.uFlags = uFlags;
        tb.uTs = sh.seg.aSegInfo[0].wTableSpaceId;
        tb.toastId = sh.seg.aSegInfo[0].TOASTSID;
        tables[t] = tb;
        ids[t] = {};
        return kvl::WriteTables(strCtrl, tables, &strError);
    }

    bool drop(const std::string &t)
    {
        kvl::TableShape sh;
        if (!shape(t, &sh))
            return false;
        tables.erase(t);
        ids.erase(t);
        if (!kvl::WriteTables(strCtrl, tables, &strError))
            return false;
        return own([&] { return HOTDropTable(a.dwQuadPart, &sh.seg) || engine_fail("drop"); });
    }

    bool truncate(const std::string &t)
    {
        kvl::TableShape sh;
        if (!shape(t, &sh))
            return false;
        ids[t] = {};
        return own([&] { return HOTTruncateTable(a.dwQuadPart, &sh.seg) || engine_fail("truncate"); });
    }

    bool insert(const std::string &t, Int64_t id, const std::string &v)
    {
        kvl::TableShape sh;
        std::map<Int64_t, TupId_t> *m = id_map(t);
        if (m == nullptr || !shape(t, &sh))
            return false;
        Uint8_t aId[8];
        kv_put_le64(aId, (Uint64_t)id);
        Caddr_t as[2] = {(Caddr_t)aId, (Caddr_t)v.data()};
        const TupId_t r = HOTInsertTuple(a.dwQuadPart, sh.ptb, &sh.seg, as);
        if (r == HEAP_ROWID_NONE)
            return engine_fail("insert");
        touched.insert(t);
        (*m)[id] = r;
        return true;
    }

    // A row-id scan positioned on row id of table t.
    Handle_t position(const std::string &t, Int64_t id, kvl::TableShape *psh,
                      std::map<Int64_t, TupId_t> **ppm)
    {
        *ppm = id_map(t);
        if (*ppm == nullptr || !shape(t, psh))
            return nullptr;
        auto it = (*ppm)->find(id);
        if (it == (*ppm)->end()) {
            fail("no row " + std::to_string(id) + " in " + t);
            return nullptr;
        }
        Handle_t h =
            HOTBeginTupIdScan(a.dwQuadPart, TMGetSnapshotDesc(a), psh->ptb, &psh->seg, nullptr, nullptr);
        if (h == nullptr || !HOTFetchByTupleId(h, it->second)) {
            if (h != nullptr)
                HOTEndScan(h);
            engine_fail("fetch of row " + std::to_string(id));
            return nullptr;
        }
        return h;
    }

    bool update(const std::string &t, Int64_t id, const std::string &v)
    {
        kvl::TableShape sh;
        std::map<Int64_t, TupId_t> *m = nullptr;
        Handle_t h = position(t, id, &sh, &m);
        if (h == nullptr)
            return false;
        Off16_t aw[1] = {1};
        Caddr_t as[1] = {(Caddr_t)v.data()};
        const bool b = HOTUpdateTuple(h, 1, aw, as) || engine_fail("update");
        HOTEndScan(h);
        touched.insert(t);
        return b;
    }

    bool erase(const std::string &t, Int64_t id)
    {
        kvl::TableShape sh;
        std::map<Int64_t, TupId_t> *m = nullptr;
        Handle_t h = position(t, id, &sh, &m);
        if (h == nullptr)
            return false;
        const bool b = HOTDeleteTuple(h) || engine_fail("delete");
        HOTEndScan(h);
        touched.insert(t);
        if (b)
            m->erase(id);
        return b;
    }

    bool load(const std::string &t, Int64_t from, Int64_t to, const std::string &strValue)
    {
        kvl::TableShape sh;
        if (!shape(t, &sh))
            return false;
        ids.erase(t);
        return own([&] {
            Handle_t hl = HOTBeginBulkLoad(a.dwQuadPart, TMGetSysScn(), sh.ptb, &sh.seg, TRUE);
            if (hl == nullptr)
                return engine_fail("load");
            for (Int64_t id = from; id <= to; id++) {
                std::string v;
                if (!kvl::ValueOf(strValue, id, &v, &strError)) {
                    HOTEndBulkLoad(hl);
                    return false;
                }
                Uint8_t aId[8];
                kv_put_le64(aId, (Uint64_t)id);
                Caddr_t as[2] = {(Caddr_t)aId, (Caddr_t)v.data()};
                TupId_t r = HEAP_ROWID_NONE;
                if (!HOTBulkLoadNext(hl, as, &r)) {
                    engine_fail("load of row " + std::to_string(id));
                    const std::string s = strError;
                    HOTEndBulkLoad(hl);
                    return fail(s);
                }
            }
            return HOTEndBulkLoad(hl) || engine_fail("load end");
        });
    }

    bool run_line(const std::vector<std::string> &w)
    {
        const std::string &op = w[0];
        auto need = [&](size_t n) { return w.size() == n || fail("wrong number of words"); };
        auto number = [&](const std::string &s, Int64_t *p) {
            char *e = nullptr;
            errno = 0;
            long long v = strtoll(s.c_str(), &e, 10);
            if (s.empty() || *e != '\0' || errno != 0)
                return fail("not a number: " + s);
            *p = v;
            return true;
        };
        const bool bTxnOp =
            op == "insert" || op == "update" || op == "delete" || op == "commit" || op == "rollback";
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
            return need(4) && number(w[2], &id) && kvl::ValueOf(w[3], 0, &v, &strError) &&
                   insert(w[1], id, v);
        if (op == "update")
            return need(4) && number(w[2], &id) && kvl::ValueOf(w[3], 0, &v, &strError) &&
                   update(w[1], id, v);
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
            struct timespec ts = {(time_t)(id / 1000), (long)(id % 1000) * 1000000L};
            nanosleep(&ts, nullptr);
            return true;
        }
        return fail("unknown operation " + op);
    }
};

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
    Loader l;
    std::string strError;
    if (!OSInitialize()) {
        fprintf(stderr, "kv_load: platform start failed\n");
        return 1;
    }
    if (!kvl::FindCtrl(strHome, strName, &l.strCtrl, &strError) || !kvl::Open(l.strCtrl, &strError) ||
        !kvl::ReadTables(l.strCtrl, &l.tables, &strError)) {
        fprintf(stderr, "kv_load: %s\n", strError.c_str());
        kvl::Close();
        OSDestroy();
        return 1;
    }
    if (!strAck.empty()) {
        l.fdAck = open(strAck.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (l.fdAck < 0) {
            fprintf(stderr, "kv_load: cannot open %s\n", strAck.c_str());
            kvl::Close();
            OSDestroy();
            return 1;
        }
    }
    int rc = 0;
    std::string strLine;
    for (unsigned n = 1; std::getline(in, strLine); n++) {
        std::vector<std::string> w;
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
    if (l.bOpen)
        (void)l.rollback();
    if (l.fdAck >= 0)
        close(l.fdAck);
    kvl::Close();
    OSDestroy();
    return rc;
}
