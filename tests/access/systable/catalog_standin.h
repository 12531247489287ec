// A catalog stand-in for the cache tests: the system tables of a new
// database (the lay-down's own rows) kept in memory, served to the cache
// through its row-source interface, with counters of the scans it opened.
// Rows are stored as system-tuple bytes; each gets a row id (page = the
// table's relation id, item = a running number).
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/access/systable/cache/cachebootstrap.h"
#include "src/access/systable/cache/cat_rowsource.h"
#include <gtest/gtest.h>

#include "src/access/systable/cache/cacheinit.h"
#include "src/os/os_init.h"
#include "src/utils/util/ut_threadvar.h"

class CatalogStandin {
public:
    struct Row {
        RowId_t tid;
        std::string bytes; // header and data area
    };

    static CatalogStandin &Get()
    {
        static CatalogStandin s;
        return s;
    }

    // Fills the tables with the rows a new database starts with; SYS_CLASS
    // keeps the segment id its built-in row names (8).
    void LayDown()
    {
        std::lock_guard<std::mutex> g(mu_);
        tables_.clear();
        CatBootstrapRows(
            [](void *, const CatBootRelation *r) -> SegId_t {
                if (r->relkind != 'r')
                    return SEG_ID_NONE;
                return r->relid == 1259 ? 8 : static_cast<SegId_t>(r->relid) * 16;
            },
            nullptr,
            [](void *arg, Oid relid, HeapTupleP_t t) -> Bool_t {
                static_cast<CatalogStandin *>(arg)->InsertLocked(relid, t);
                return TRUE;
            },
            this);
    }

    RowId_t Insert(Oid relid, HeapTupleP_t t)
    {
        std::lock_guard<std::mutex> g(mu_);
        return InsertLocked(relid, t);
    }

    // Replaces a row in place (same row id); FALSE when it is not there.
    bool Replace(Oid relid, RowId_t tid, HeapTupleP_t t)
    {
        std::lock_guard<std::mutex> g(mu_);
        for (Row &r : tables_[relid]) {
            if (r.tid.QuadPart == tid.QuadPart) {
                r.bytes.assign(reinterpret_cast<const char *>(t->phthData), t->dwLen);
                return true;
            }
        }
        return false;
    }

    bool Delete(Oid relid, RowId_t tid)
    {
        std::lock_guard<std::mutex> g(mu_);
        auto &rows = tables_[relid];
        for (auto it = rows.begin(); it != rows.end(); ++it) {
            if (it->tid.QuadPart == tid.QuadPart) {
                rows.erase(it);
                return true;
            }
        }
        return false;
    }

    std::vector<Row> Rows(Oid relid)
    {
        std::lock_guard<std::mutex> g(mu_);
        return tables_[relid];
    }

    // A stored row as a tuple in the current memory context.
    static HeapTupleP_t ToTuple(const Row &r)
    {
        MemoryContext ctx = UTVars()->pCurrentMemoryContext;
        auto *t = static_cast<HeapTupleP_t>(MemoryContextAlloc(ctx, sizeof(HeapTupleData) + r.bytes.size()));
        t->dwLen = static_cast<Size32_t>(r.bytes.size());
        t->tpTid = r.tid;
        t->phthData = reinterpret_cast<HeapTupleHeader>(reinterpret_cast<Caddr_t>(t) + sizeof(HeapTupleData));
        std::memcpy(t->phthData, r.bytes.data(), r.bytes.size());
        return t;
    }

    int Scans(Oid relid)
    {
        std::lock_guard<std::mutex> g(mu_);
        return scans_[relid];
    }
    int IndexScans()
    {
        std::lock_guard<std::mutex> g(mu_);
        return indexScans_;
    }
    int OpenScans()
    {
        std::lock_guard<std::mutex> g(mu_);
        return open_;
    }

    const CatRowSourceOps *Ops()
    {
        static const CatRowSourceOps ops = {Begin, Next, nullptr, End};
        return &ops;
    }

private:
    struct Scan {
        std::vector<Row> rows;
        size_t pos = 0;
    };

    RowId_t InsertLocked(Oid relid, HeapTupleP_t t)
    {
        RowId_t tid{};
        tid.dwPageId = relid;
        tid.wItemId = static_cast<Uint16_t>(++next_[relid]);
        tables_[relid].push_back(
            Row{tid, std::string(reinterpret_cast<const char *>(t->phthData), t->dwLen)});
        return tid;
    }

    static Handle_t Begin(Xid_t, TinyRelationP_t heapRel, SegmentInfoP_t, TinyRelationP_t idxRel,
                          SegmentInfoP_t, Int_t, CCScanKeyP_t)
    {
        CatalogStandin &s = Get();
        std::lock_guard<std::mutex> g(s.mu_);
        const Oid relid = heapRel->dict_class->oid;
        s.scans_[relid]++;
        if (idxRel != nullptr)
            s.indexScans_++;
        s.open_++;
        auto *scan = new Scan;
        scan->rows = s.tables_[relid];
        return scan;
    }

    static HeapTupleP_t Next(Handle_t h, TupleDesc, Bool_t *pbEnd)
    {
        auto *scan = static_cast<Scan *>(h);
        if (scan->pos >= scan->rows.size()) {
            *pbEnd = TRUE;
            return nullptr;
        }
        return ToTuple(scan->rows[scan->pos++]);
    }

    static Bool_t End(Handle_t h)
    {
        CatalogStandin &s = Get();
        {
            std::lock_guard<std::mutex> g(s.mu_);
            s.open_--;
        }
        delete static_cast<Scan *>(h);
        return TRUE;
    }

    std::mutex mu_;
    std::map<Oid, std::vector<Row>> tables_;
    std::map<Oid, int> next_;
    std::map<Oid, int> scans_;
    int indexScans_ = 0;
    int open_ = 0;
};

// The platform, the main thread's memory contexts, a laid-down stand-in
// catalog bound as the row source, and the cache started in single mode:
// once per test program.
// A row of a catalog table of the new database formed from column values
// (numbered from 1); the other columns are NULL.
inline HeapTupleP_t FormRow(Oid relid, const std::vector<std::pair<int, Datum>> &cols)
{
    TupleDesc d = CatBootTupleDesc(relid);
    std::vector<Datum> v(d->natts, 0);
    std::vector<Char_t> n(d->natts, 'n');
    for (const auto &c : cols) {
        v[c.first - 1] = c.second;
        n[c.first - 1] = ' ';
    }
    return heap_formtuple(d, v.data(), n.data());
}

// A copy of class row h (SYS_CLASS) whose attribute count (column 12) is
// nAttrs; the caller frees it.
inline HeapTupleP_t ClassRowWithAttrCount(HeapTupleP_t h, Datum nAttrs)
{
    TupleDesc d = CatBootTupleDesc(RelOid_pg_class);
    Datum repl[26] = {};
    Char_t rn[26];
    Char_t act[26];
    std::memset(rn, ' ', sizeof(rn));
    std::memset(act, ' ', sizeof(act));
    repl[12] = nAttrs;
    act[12] = 'r';
    return heap_modifytuple(h, d, repl, rn, act);
}

class CatalogEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        GlobalMemoryContextInit();
        ASSERT_TRUE(MemoryContextInit());
        CatalogStandin::Get().LayDown();
        CatSetRowSource(CatalogStandin::Get().Ops());
        initlockCatCache();
        CATCacheSingleModeInit(INVALID_ACXID);
        CatCacheResInit();
    }
    void TearDown() override
    {
        CatSetRowSource(nullptr);
        MemoryContextFinal();
        OSDestroy();
    }
};
