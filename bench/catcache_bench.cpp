// Catalog lookups per second, warm: the class rows of a new database's
// catalog looked up by relation id (cache 27) and by name (cache 26, then
// 27) once every row is in the cache, on 1 and 8 engine threads, each
// lookup given back at once; against a std::unordered_map behind a
// std::shared_mutex holding the same rows (the plainest shared cache).
// The cache reads its misses from the new database's rows kept in memory.
//
//   bench_catcache_bench [lookups per thread (default 200000)]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "os/bytes.h"
#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/cache/cachebootstrap.h"
#include "src/access/systable/cache/cacheinit.h"
#include "src/access/systable/cache/lsyscache.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"
#include "src/storage/sm_threadvar.h"
#include "src/utils/mmgr/mcxt.h"
#include "src/utils/util/ut_threadvar.h"

namespace {

// The new database's rows by table, as system-tuple bytes with row ids.
std::map<Oid, std::vector<std::pair<RowId_t, std::string>>> g_rows;

// A cursor over one table's rows: it borrows the vector from g_rows, which must stay in place
// while the scan is open, and pos is the next row to hand out.
struct Scan {
    const std::vector<std::pair<RowId_t, std::string>> *rows;
    size_t pos;
};

// Starts at the table's first row and applies no scan keys, so the scan yields the whole table in
// stored order. For a table without rows, operator[] creates an empty vector and the first
// src_next reports the end.
Handle_t src_begin(Xid_t, TinyRelationP_t rel, SegmentInfoP_t, TinyRelationP_t, SegmentInfoP_t, Int_t,
                   CCScanKeyP_t)
{
    return new Scan{&g_rows[rel->dict_class->oid], 0};
}

HeapTupleP_t src_next(Handle_t h, TupleDesc, Bool_t *pbEnd)
{
    auto *s = static_cast<Scan *>(h);
    // The end flag is written only here; when a row is returned it is left as the caller set it.
    if (s->pos >= s->rows->size()) {
        *pbEnd = TRUE;
        return nullptr;
    }
    const auto &r = (*s->rows)[s->pos++];
    // Header struct and tuple bytes share one block from the calling thread's current memory
    // context, so that context must exist before a scan runs. The row is copied, which leaves
    // g_rows untouched whatever happens to the tuple.
    auto *t = static_cast<HeapTupleP_t>(
        MemoryContextAlloc(UTVars()->pCurrentMemoryContext, sizeof(HeapTupleData) + r.second.size()));
    t->dwLen = static_cast<Size32_t>(r.second.size());
    t->tpTid = r.first;
    t->phthData = reinterpret_cast<HeapTupleHeader>(reinterpret_cast<Caddr_t>(t) + sizeof(HeapTupleData));
    std::memcpy(t->phthData, r.second.data(), r.second.size());
    return t;
}

// Frees the cursor only; tuples already returned belong to their memory context.
Bool_t src_end(Handle_t h)
{
    delete static_cast<Scan *>(h);
    return TRUE;
}

const CatRowSourceOps kOps = {src_begin, src_next, nullptr, src_end};

struct ClassRow {
    Oid oid;
    std::string name;
};
// Filled once in main before any worker starts and only read afterwards, so threads index it
// without a lock.
std::vector<ClassRow> g_classes;
long g_nLookups = 200000;

// One thread's lookups; bByName alternates names and ids.
void lookups(unsigned seed, std::atomic<long> *pFound)
{
    long found = 0;
    unsigned x = seed;
    for (long i = 0; i < g_nLookups; i++) {
        // Unsigned arithmetic wraps by definition. The low bits of such a generator repeat with
        // short periods, hence the shift by 8 before the modulo. run_map uses the same step and
        // seeds, so both sides probe the same sequence of rows.
        x = x * 1103515245u + 12345u;
        const ClassRow &c = g_classes[(x >> 8) % g_classes.size()];
        // Odd iterations look up by id, even ones by name.
        HeapTupleP_t h = (i & 1) != 0 ? CATGetClassHandleFromOid(c.oid, CAT_NO_LOCK, INVALID_ACXID)
                                      : CATGetClassHandleFromName(c.name.c_str(), PG_CATALOG_NAMESPACE,
                                                                  CAT_NO_LOCK, INVALID_ACXID);
        if (h != nullptr) {
            found++;
            CATReleaseHandle(h);
        }
    }
    // Added once per thread, which keeps the shared counter out of the measured loop.
    pFound->fetch_add(found);
}

struct ThreadArg {
    unsigned seed;
    std::atomic<long> *pFound;
};

// Gives the thread its own memory contexts and cache resource before the first lookup, and clears
// the resource pointer before the contexts are torn down.
void *engine_thread(void *p)
{
    auto *a = static_cast<ThreadArg *>(p);
    MemoryContextInit();
    CatCacheResInit();
    lookups(a->seed, a->pFound);
    SMVars()->pCatCacheRes = nullptr;
    MemoryContextFinal();
    return nullptr;
}

double run_cache(int nThreads)
{
    std::atomic<long> found{0};
    // Sized up front because each thread keeps a pointer to its element; growing the vector later
    // would move them.
    std::vector<ThreadArg> args(static_cast<size_t>(nThreads));
    std::vector<Thread_t> ids;
    // The time covers thread creation, per-thread setup and teardown as well as the lookups.
    const auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < nThreads; t++) {
        args[t] = ThreadArg{static_cast<unsigned>(17 + t), &found};
        ids.push_back(OSCreateThread(engine_thread, &args[t], 0, "cat_bench"));
    }
    for (Thread_t id : ids)
        OSWaitThreadToFinish(id);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A miss is only reported; the rate still counts attempted lookups, so 8 threads of 200000
    // taking 0.5 s give 3.2 million per second.
    if (found.load() != g_nLookups * nThreads)
        std::fprintf(stderr, "lookups missed: %ld of %ld\n", g_nLookups * nThreads - found.load(),
                     g_nLookups * nThreads);
    return static_cast<double>(g_nLookups) * nThreads / s;
}

double run_map(int nThreads)
{
    // Both maps are built before the clock starts and are not modified afterwards.
    std::unordered_map<Oid, std::string> byId;
    std::unordered_map<std::string, Oid> byName;
    for (const ClassRow &c : g_classes) {
        byId[c.oid] = c.name;
        byName[c.name] = c.oid;
    }
    std::shared_mutex mu;
    std::atomic<long> found{0};
    auto body = [&](unsigned seed) {
        long n = 0;
        unsigned x = seed;
        for (long i = 0; i < g_nLookups; i++) {
            x = x * 1103515245u + 12345u;
            const ClassRow &c = g_classes[(x >> 8) % g_classes.size()];
            // Taken anew for each lookup and held to the end of the iteration, so it covers both
            // the name and the id probe.
            std::shared_lock<std::shared_mutex> g(mu);
            Oid id = c.oid;
            if ((i & 1) == 0) {
                auto it = byName.find(c.name);
                id = it == byName.end() ? 0 : it->second;
            }
            n += byId.count(id) != 0 ? 1 : 0;
        }
        found.fetch_add(n);
    };
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ths;
    for (int t = 0; t < nThreads; t++)
        ths.emplace_back(body, 17u + static_cast<unsigned>(t));
    for (auto &th : ths)
        th.join();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<double>(g_nLookups) * nThreads / s;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        g_nLookups = std::atol(argv[1]);
    if (!OSInitialize())
        return 1;
    GlobalMemoryContextInit();
    MemoryContextInit();
    std::map<Oid, int> next;
    CatBootstrapRows(
        [](void *, const CatBootRelation *r) -> SegId_t {
            // Relation 1259 gets segment 8 and other tables relid * 16, so 1249 gets 19984;
            // relations of another kind get no segment.
            return r->relkind != 'r'  ? SEG_ID_NONE
                   : r->relid == 1259 ? 8
                                      : static_cast<SegId_t>(r->relid) * 16;
        },
        nullptr,
        [](void *arg, Oid relid, HeapTupleP_t t) -> Bool_t {
            auto &n = *static_cast<std::map<Oid, int> *>(arg);
            RowId_t tid{};
            tid.dwPageId = relid;
            // Items count from 1 within each table and the page is the relation id, so the third
            // row of table 1259 gets page 1259, item 3.
            tid.wItemId = static_cast<Uint16_t>(++n[relid]);
            g_rows[relid].push_back(
                {tid, std::string(reinterpret_cast<const char *>(t->phthData), t->dwLen)});
            return TRUE;
        },
        &next);
    for (const auto &r : g_rows[RelOid_pg_class]) {
        const auto *p = reinterpret_cast<const Uint8_t *>(r.second.data());
        // Byte 4 of the tuple holds the offset of its column data: with 32 there, the id is read
        // from bytes 32 to 35 and the NUL-terminated name from byte 36.
        const Uint8_t *data = p + p[4];
        g_classes.push_back({kv_get_le32(data), reinterpret_cast<const char *>(data + 4)});
    }
    // Must precede the warming lookups, whose misses are read through these callbacks.
    CatSetRowSource(&kOps);
    initlockCatCache();
    CATCacheSingleModeInit(INVALID_ACXID);
    // The main thread does the warming itself, so it needs a cache resource like the workers.
    CatCacheResInit();
    // Warm: every class row in caches 26 and 27.
    for (const ClassRow &c : g_classes) {
        CATReleaseHandle(
            CATGetClassHandleFromName(c.name.c_str(), PG_CATALOG_NAMESPACE, CAT_NO_LOCK, INVALID_ACXID));
        CATReleaseHandle(CATGetClassHandleFromOid(c.oid, CAT_NO_LOCK, INVALID_ACXID));
    }
    std::printf("catalog lookups, warm, %zu class rows, half by id and half by name (lookups/s)\n",
                g_classes.size());
    for (int nThreads : {1, 8}) {
        for (int round = 0; round < 3; round++) {
            const double c = run_cache(nThreads);
            const double m = run_map(nThreads);
            // The last figure is cache rate over map rate: 3.0 against 2.0 M/s prints 1.50x, and
            // above 1 the cache is faster.
            std::printf("  %d thread%s round %d: cache %.2f M/s, shared_mutex map %.2f M/s (%.2fx)\n",
                        nThreads, nThreads == 1 ? "" : "s", round, c / 1e6, m / 1e6, c / m);
        }
    }
    CATCacheShutdown();
    MemoryContextFinal();
    OSDestroy();
    return 0;
}
