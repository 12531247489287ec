// Heap table figures on a database the engine makes (bin/kv_mkdb), through
// the table layer as kv_load uses it:
// - inserts per second into one table, 1 and 8 threads, a commit every 100
//   rows (rows of an 8-byte id and a 100-byte text);
// - full scans of a table of MiB megabytes (64 by default; 1024 for the
//   1 GiB figure), rows per second, warm (the pool holds the table, second
//   scan) and cold (the database closed and opened again first: an empty
//   pool, the files read with direct I/O);
// - a direct-path load of MiB / 4 megabytes of rows, against pwrite of the
//   same number of 8 KiB pages one by one into a plain file and one
//   fdatasync, side by side in balanced rounds (bench_abba.h); the ratio is
//   pwrite's time over the load's (goal 0.7x or better). A logged load is
//   also set against pwrite of twice the pages (it writes every page twice:
//   its image into the redo log and the page), and an unlogged load against
//   pwrite of the same pages. The table is truncated between rounds, outside
//   the timing.
//
//   bench_heap_bench [DIR (default /tmp)] [MiB (default 64)] [rounds (default 6)] [LOAD_MiB]
//
// With LOAD_MiB only the loads run, of LOAD_MiB megabytes of rows. The
// loads also print the loading thread's CPU time per row (its own work,
// without the time it sleeps waiting for the direct path) and how many full
// private redo buffers went to the redo movers (KV_BENCH_REDO_MOVERS sets
// their number; 0: the loader moves each itself).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench/bench_abba.h"
#include "os/bytes.h"
#include "src/os/os_thread.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "tools/kv_load/kvl_table.h"

namespace {

constexpr size_t kValBytes = 100;
constexpr int kRowsPerCommit = 100;

std::string g_strCtrl;
Id16_t g_wTs = 0;
// The loading thread's own CPU time per row of each timed load, logged and
// unlogged: the loader's work without the waits for the direct path.
std::vector<double> g_aCpuNsLogged, g_aCpuNsUnlogged;

double ThreadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

void Fail(const char *szWhat)
{
    fprintf(stderr, "%s failed (engine code 0x%08x %s)\n", szWhat, (unsigned)ELOGGetLastError(),
            ELOGGetLastErrorMsg());
    kvl::Close();
    exit(1);
}

// The letters a-z repeated, so that the bytes of any row are one copy.
struct Letters {
    Uint8_t a[kValBytes + 26];
    Letters()
    {
        for (size_t i = 0; i < sizeof a; i++)
            a[i] = (Uint8_t)('a' + i % 26);
    }
};
const Letters g_letters;

// The value of row id (id >= 0): a length word that counts itself, then the
// bytes, byte i being letter (id + i) mod 26.
void MakeVal(Int64_t id, Uint8_t *p)
{
    kv_put_le32(p, (Uint32_t)(kValBytes + 4));
    memcpy(p + 4, g_letters.a + id % 26, kValBytes);
}

struct Table {
    std::string strName;
    kvl::Table t;
    TableInfoP_t ptb() const { return t.ptb; }
    SegmentInfoP_t seg() const { return t.segs.get(); }
};

// Makes table strName (registered in the catalog) and finds it.
void CreateTable(Table *t, const std::string &strName)
{
    std::string strError;
    t->strName = strName;
    AcXid_t a = kvl::Begin();
    if (!kvl::CreateTable(a, strName, false, false, g_wTs, &strError) || !TMCommitTransactionFunc(a))
        Fail(("create: " + strError).c_str());
    a = kvl::Begin();
    if (!kvl::FindTable(a, strName, &t->t, &strError) || !TMCommitTransactionFunc(a))
        Fail(("find: " + strError).c_str());
}

// Finds the table again (after the database was opened again: the
// catalog's descriptors are new).
void FindAgain(Table *t)
{
    std::string strError;
    t->t = kvl::Table();
    const AcXid_t a = kvl::Begin();
    if (!kvl::FindTable(a, t->strName, &t->t, &strError) || !TMCommitTransactionFunc(a))
        Fail(("find: " + strError).c_str());
}

void TruncateTable(Table *t)
{
    std::string strError;
    const AcXid_t a = kvl::Begin();
    if (!kvl::TruncateTable(a, &t->t, &strError) || !TMCommitTransactionFunc(a))
        Fail(("truncate: " + strError).c_str());
}

// Rows from..to in transactions of kRowsPerCommit rows; FALSE on a failure.
bool InsertRows(Table *t, Int64_t from, Int64_t to)
{
    Uint8_t aId[8], aVal[kValBytes + 4];
    Caddr_t as[2] = {(Caddr_t)aId, (Caddr_t)aVal};
    for (Int64_t id = from; id <= to;) {
        const AcXid_t a = kvl::Begin();
        if (a.dwQuadPart == INVALID_ACXID) {
            fprintf(stderr, "begin failed\n");
            return false;
        }
        for (int k = 0; k < kRowsPerCommit && id <= to; k++, id++) {
            kv_put_le64(aId, (Uint64_t)id);
            MakeVal(id, aVal);
            if (HOTInsertTuple(a.dwQuadPart, t->ptb(), t->seg(), as) == HEAP_ROWID_NONE) {
                fprintf(stderr, "insert of %lld failed\n", (long long)id);
                (void)kvl::Rollback(a);
                return false;
            }
        }
        if (!TMCommitTransactionFunc(a))
            return false;
    }
    return true;
}

struct InsertArg {
    Table *t;
    Int64_t from, to;
    std::atomic<int> *pFailed;
};

void *Inserter(void *p)
{
    InsertArg *a = (InsertArg *)p;
    // The table's texts may go out of line: their descriptors come from
    // the thread's memory context, as on the main thread.
    UtilsThreadVarP_t v = UTVars();
    if (v != nullptr && v->pCurrentMemoryContext == nullptr && !MemoryContextInit()) {
        a->pFailed->fetch_add(1);
        return nullptr;
    }
    if (!InsertRows(a->t, a->from, a->to)) {
        fprintf(stderr, "insert on a thread: engine code 0x%08x %s\n", (unsigned)ELOGGetLastError(),
                ELOGGetLastErrorMsg());
        a->pFailed->fetch_add(1);
    }
    return nullptr;
}

// nThreads engine threads insert nRows rows each into t; rows per second,
// -1 when a thread failed.
double InsertRate(Table *t, int nThreads, Int64_t nRows, Int64_t firstId)
{
    std::atomic<int> nFailed{0};
    std::vector<InsertArg> args;
    for (int i = 0; i < nThreads; i++)
        args.push_back({t, firstId + i * nRows, firstId + (i + 1) * nRows - 1, &nFailed});
    std::vector<Thread_t> ids(nThreads);
    auto t0 = std::chrono::steady_clock::now();
    if (nThreads == 1) {
        // One thread: the main thread, as kv_load inserts.
        if (!InsertRows(t, firstId, firstId + nRows - 1))
            Fail("insert");
        return (double)nRows / BenchSecondsSince(t0);
    }
    for (int i = 0; i < nThreads; i++)
        ids[i] = OSCreateThread(Inserter, &args[i], 0, "heap_bench_inserter");
    for (int i = 0; i < nThreads; i++)
        OSWaitThreadToFinish(ids[i]);
    const double d = BenchSecondsSince(t0);
    return nFailed.load() != 0 ? -1 : (double)(nRows * nThreads) / d;
}

// A committed direct-path load of rows from..to, each full page logged
// whole (bLogged) or not; seconds. *pnPages: the pages its rows went to.
double Load(Table *t, Int64_t from, Int64_t to, Count_t *pnPages = nullptr, bool bLogged = true)
{
    Count_t nPages = 0;
    Uint64_t lwLastPage = ~0ull;
    Uint8_t aId[8], aVal[kValBytes + 4];
    Caddr_t as[2] = {(Caddr_t)aId, (Caddr_t)aVal};
    auto t0 = std::chrono::steady_clock::now();
    const double dCpu0 = ThreadCpuSeconds();
    const AcXid_t a = kvl::Begin();
    Handle_t h = HOTBeginBulkLoad(a.dwQuadPart, TMGetSysScn(), t->ptb(), t->seg(), bLogged ? TRUE : FALSE);
    if (h == nullptr)
        Fail("load begin");
    for (Int64_t id = from; id <= to; id++) {
        kv_put_le64(aId, (Uint64_t)id);
        MakeVal(id, aVal);
        TupId_t r = HEAP_ROWID_NONE;
        if (!HOTBulkLoadNext(h, as, &r))
            Fail("load");
        if ((r & 0xFFFFFFFFFFFFull) != lwLastPage) {
            lwLastPage = r & 0xFFFFFFFFFFFFull; // file id and page number of the row id
            nPages++;
        }
    }
    if (!HOTEndBulkLoad(h) || !TMCommitTransactionFunc(a))
        Fail("load end");
    const double d = BenchSecondsSince(t0);
    const double dCpuNs = (ThreadCpuSeconds() - dCpu0) * 1e9 / (double)(to - from + 1);
    (bLogged ? g_aCpuNsLogged : g_aCpuNsUnlogged).push_back(dCpuNs);
    if (pnPages != nullptr)
        *pnPages = nPages;
    return d;
}

// One full scan of t; rows seen (checked against nWant).
Int64_t Scan(Table *t, Int64_t nWant)
{
    const AcXid_t a = kvl::Begin();
    Handle_t h =
        HOTBeginTableScan(a.dwQuadPart, TMGetSnapshotDesc(a), t->ptb(), t->seg(), nullptr, nullptr, FALSE);
    if (h == nullptr)
        Fail("scan begin");
    Int64_t n = 0;
    while (HOTFetchNext(h, 1)) {
        if (HOTGetTupleAttr(h, 1) == nullptr)
            Fail("scan value");
        n++;
    }
    HOTEndScan(h);
    (void)TMCommitTransactionFunc(a);
    if (n != nWant) {
        fprintf(stderr, "scan saw %lld rows of %lld\n", (long long)n, (long long)nWant);
        kvl::Close();
        exit(1);
    }
    return n;
}

// pwrite of nPages 8 KiB pages one by one into a plain file beside the
// database, then one fdatasync; seconds.
double PlainWrite(const std::string &strPath, Count_t nPages)
{
    int fd = open(strPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 0;
    std::vector<Uint8_t> page(PAGE_SIZE_DATA, 0x5A);
    auto t0 = std::chrono::steady_clock::now();
    for (Count_t i = 0; i < nPages; i++) {
        page[0] = (Uint8_t)i;
        if (pwrite(fd, page.data(), page.size(), (off_t)i * PAGE_SIZE_DATA) != (ssize_t)page.size())
            break;
    }
    (void)fdatasync(fd);
    const double d = BenchSecondsSince(t0);
    close(fd);
    unlink(strPath.c_str());
    return d;
}

bool Open(Count_t dwPoolPages)
{
    if (getenv("KV_BENCH_LOG_IO_PAGES") != nullptr)
        DB_CFG_LOG_IO_PAGE_NUM = (Count_t)atol(getenv("KV_BENCH_LOG_IO_PAGES"));
    if (getenv("KV_BENCH_DP_PAGES") != nullptr)
        DB_CFG_BUF_DP_PAGES = (Count_t)atol(getenv("KV_BENCH_DP_PAGES"));
    if (getenv("KV_BENCH_DP_IMAGES") != nullptr)
        DB_CFG_BUF_DP_IMAGE_PAGES = (Count_t)atol(getenv("KV_BENCH_DP_IMAGES"));
    if (getenv("KV_BENCH_REDO_MOVERS") != nullptr)
        DB_CFG_TM_REDO_MOVERS = (Count_t)atol(getenv("KV_BENCH_REDO_MOVERS"));
    std::string strError;
    if (!kvl::Open(g_strCtrl, &strError, dwPoolPages)) {
        fprintf(stderr, "open: %s\n", strError.c_str());
        return false;
    }
    return true;
}

// The loads of nLoad rows into ld side by side with pwrite, in balanced
// rounds: logged (each full page goes twice: its image into the redo log and
// the page into its file) against pwrite of the same pages and against
// pwrite of twice the pages, the bytes a logged load must write; unlogged
// against pwrite of the same pages. The table is truncated after each load,
// outside the timing.
void LoadFigures(const std::string &strDir, Table *ld, Int64_t nLoad, int nRounds)
{
    Count_t nPages = 0;
    (void)Load(ld, 1, nLoad, &nPages);
    TruncateTable(ld);
    g_aCpuNsLogged.clear();
    g_aCpuNsUnlogged.clear();
    auto fnLoad = [&](bool bLogged) {
        return [&, bLogged] {
            const double d = Load(ld, 1, nLoad, nullptr, bLogged);
            TruncateTable(ld);
            return d;
        };
    };
    const std::string strPlain = strDir + "/plain.dat";
    char szWhat[128];
    // KV_BENCH_LOADS=logged or unlogged runs only those loads.
    const char *szOnly = getenv("KV_BENCH_LOADS");
    const bool bLoggedRuns = szOnly == nullptr || strcmp(szOnly, "unlogged") != 0;
    const bool bUnloggedRuns = szOnly == nullptr || strcmp(szOnly, "logged") != 0;
    BenchPair pair;
    if (bLoggedRuns) {
        pair = BenchAbba(
            nRounds, [&] { return PlainWrite(strPlain, nPages); }, fnLoad(true));
        snprintf(szWhat, sizeof szWhat, "direct-path load of %lld rows (logged) vs pwrite", (long long)nLoad);
        BenchPrint(szWhat, pair, 0.7, "pwrite", "load");
        printf("    load %.0f rows/s (%u pages of rows, %.0f MiB), pwrite %.0f pages/s\n",
               (double)nLoad / BenchMedian(pair.aSecondsB), (unsigned)nPages, nPages / 128.0,
               nPages / BenchMedian(pair.aSecondsA));
        pair = BenchAbba(
            nRounds, [&] { return PlainWrite(strPlain, nPages * 2); }, fnLoad(true));
        snprintf(szWhat, sizeof szWhat, "direct-path load (logged) vs pwrite of twice the pages");
        BenchPrint(szWhat, pair, 0.7, "pwrite x2", "load");
    }
    if (bUnloggedRuns) {
        pair = BenchAbba(
            nRounds, [&] { return PlainWrite(strPlain, nPages); }, fnLoad(false));
        snprintf(szWhat, sizeof szWhat, "direct-path load of %lld rows (unlogged) vs pwrite",
                 (long long)nLoad);
        BenchPrint(szWhat, pair, 0.7, "pwrite", "load");
        printf("    load %.0f rows/s\n", (double)nLoad / BenchMedian(pair.aSecondsB));
    }
    Count64_t lwSealed = 0, lwSync = 0;
    TMRedoSealCounts(&lwSealed, &lwSync);
    printf("    full private redo buffers: %llu sealed for the redo movers, %llu moved by the loader "
           "(none free to seal)\n",
           (unsigned long long)lwSealed, (unsigned long long)lwSync);
    for (const auto *pv : {&g_aCpuNsLogged, &g_aCpuNsUnlogged}) {
        if (pv->empty())
            continue;
        printf("    loading thread CPU (%s): median %.0f ns/row, range %.0f-%.0f\n",
               pv == &g_aCpuNsLogged ? "logged" : "unlogged", BenchMedian(*pv),
               *std::min_element(pv->begin(), pv->end()), *std::max_element(pv->begin(), pv->end()));
    }
}

} // namespace

int main(int argc, char **argv)
{
    const std::string strDir = std::string(argc > 1 ? argv[1] : "/tmp") + "/heap_bench";
    const long nMiB = argc > 2 ? atol(argv[2]) : 64;
    const int nRounds = argc > 3 ? atoi(argv[3]) : 6;
    // With a fourth argument only the loads run, of that many MiB.
    const long nLoadMiB = argc > 4 ? atol(argv[4]) : 0;
    if (nMiB < 4) {
        fprintf(stderr, "at least 4 MiB\n");
        return 1;
    }
    if (system(("rm -rf '" + strDir + "' && mkdir -p '" + strDir + "'").c_str()) != 0)
        return 1;
    // The database: a user tablespace for the scanned table, the load
    // rounds and the insert rows: files of 64 MiB, the four every database
    // has and as many more for twice the table (or the load).
    const long nRoom = nLoadMiB > 0 ? nLoadMiB : nMiB;
    const long nFiles = 4 + (nRoom * 2 + 63) / 64 + 1;
    const std::string strMake = std::string(KV_BINARY_DIR) + "/bin/kv_mkdb --home '" + strDir +
                                "' --name HEAPB --data-mb 64 --datafiles " + std::to_string(nFiles) +
                                " --log-mb " + std::to_string(nRoom + 128) + " > '" + strDir +
                                "/mkdb.out' 2>&1";
    if (system(strMake.c_str()) != 0) {
        fprintf(stderr, "kv_mkdb failed, see %s/mkdb.out\n", strDir.c_str());
        return 1;
    }
    std::string strError;
    // Threads the benchmark makes attach to the engine as the server's do
    // (locks, buffers, segments): the platform starts as the tools start it.
    if (!kvl::Start() || !kvl::FindCtrl(strDir, "HEAPB", &g_strCtrl, &strError)) {
        fprintf(stderr, "start: %s\n", strError.c_str());
        return 1;
    }
    const Int64_t nRowsPerPage = (PAGE_SIZE_DATA * 9 / 10) / (kValBytes + 8 + 20);
    if (nLoadMiB > 0) {
        if (!Open(4096))
            return 1;
        g_wTs = kvl::UserTablespace();
        printf("heap loads in %s (%ld MiB)\n", strDir.c_str(), nLoadMiB);
        Table ld;
        CreateTable(&ld, "LD");
        LoadFigures(strDir, &ld, nLoadMiB * 128 * nRowsPerPage, nRounds);
        ld.t = kvl::Table();
        kvl::Stop();
        return 0;
    }
    // A pool that holds the scanned table whole, for the warm scans.
    const Count_t dwPool = (Count_t)(nMiB * 1024 / 8 * 5 / 4 + 4096);
    if (!Open(dwPool))
        return 1;
    g_wTs = kvl::UserTablespace();
    printf("heap tables in %s (table %ld MiB, pool %u pages)\n", strDir.c_str(), nMiB, (unsigned)dwPool);

    // Inserts.
    Table ins;
    CreateTable(&ins, "INS");
    const double d1 = InsertRate(&ins, 1, 20000, 1);
    const double d8 = InsertRate(&ins, 8, 5000, 100000);
    if (d8 < 0)
        printf("inserts, commit every %d rows: 1 thread %.0f rows/s, 8 threads failed\n", kRowsPerCommit, d1);
    else
        printf("inserts, commit every %d rows: 1 thread %.0f rows/s, 8 threads %.0f rows/s (%.2fx)\n",
               kRowsPerCommit, d1, d8, d8 / d1);

    // The scanned table, filled by one load.
    Table big;
    CreateTable(&big, "BIG");
    const Int64_t nBig = nMiB * 128 * nRowsPerPage;
    Load(&big, 1, nBig);
    Scan(&big, nBig);
    auto t0 = std::chrono::steady_clock::now();
    Scan(&big, nBig);
    const double dWarm = BenchSecondsSince(t0);
    ins.t = kvl::Table();
    big.t = kvl::Table();
    kvl::Close();
    if (!Open(dwPool))
        return 1;
    FindAgain(&big);
    t0 = std::chrono::steady_clock::now();
    Scan(&big, nBig);
    const double dCold = BenchSecondsSince(t0);
    printf("full scan of %lld rows (%ld MiB): warm %.0f rows/s (%.3fs), cold %.0f rows/s (%.3fs)\n",
           (long long)nBig, nMiB, (double)nBig / dWarm, dWarm, (double)nBig / dCold, dCold);

    // Direct-path loads of a quarter of the table against pwrite.
    Table ld;
    CreateTable(&ld, "LD");
    LoadFigures(strDir, &ld, nBig / 4, nRounds);
    // The catalog's descriptors go before the engine.
    big.t = kvl::Table();
    ld.t = kvl::Table();
    kvl::Stop();
    return 0;
}
