// Recovery throughput: instance recovery of a crashed database in redo mode
// 2 (serial) and mode 0 (parallel analysis and redo) with 1, 2, 4 and 8
// workers, and media recovery (serial replay of every record) over the same
// log, against reading the log's bytes with plain read() as the bound.
//
//     bench_recovery_bench [DIR] [LOG_MiB] [DATA_MiB]
//
// DIR (default /tmp) gets a scratch home, removed at the end. LOG_MiB
// (default 64; 1024 for the full figure) is the redo written between the
// last checkpoint and the kill; DATA_MiB (default LOG_MiB / 4, at least 16)
// is the data set the log changes, four times the pool that recovery runs
// with, so redo reads and evicts pages as it goes.
//
// How the log is made: a database made through the engine (the maker of
// the tests), the data set's pages moved past their file's incarnation and
// checkpointed; then a child process commits transactions with a pool that
// holds the whole data set and never writes for lack of room, until the
// log has grown by LOG_MiB; it is killed with SIGKILL. Every run starts
// from a copy of the crashed files. Two workloads, each on its own log from
// the same prepared files, both replayed by the benchmark's own appliers:
// - "dense": transactions of 1024 changes each on random pages of a window
//   that sweeps the data set, a 16-byte redo vector per change: far more
//   page changes per byte of log than a server writes;
// - "rows": transactions as a server's inserting and updating sessions
//   write them: 32 rows of 200 bytes appended to the page being filled (36
//   rows a page, the pages taken in file order, wrapping at the end of the
//   data set) and 32 row updates of 100 bytes, nine in ten on a hot
//   sixteenth of the data set and one in ten anywhere in it.
// KV_BENCH_WORKLOAD=dense or rows runs one of them.
//
// Figures: MB/s of log (the bytes between the redo start and end LSNs) and
// records/s (records of that range, counted by a serial scan) for the redo
// phase alone and for the whole open (analysis, prefetch, redo,
// checkpoint); media recovery from the begin to its checkpoint. A watchdog
// ends the program (exit 3) if a step runs past its time limit
// (KV_BENCH_TIMEOUT seconds a step, default 300 + 2 per MiB of log) and
// says which; the figures of the steps before it are printed already.
// KV_BENCH_READAHEAD_KB sets how far recovery reads pages ahead along the
// log (0: off) and KV_BENCH_READAHEAD_HOLD_PCT the percent of the pool it
// may hold in pages not yet latched; KV_BENCH_REPEAT=N runs each recovery
// N times and reports the median and the range; KV_BENCH_MODE0=0 leaves out the mode 0 runs;
// KV_BENCH_AIO_READ_THREADS sets the pool's asynchronous read handlers;
// KV_BENCH_WORKERS lists the worker counts of the mode 0 runs (default
// "1,2,4,8"); KV_BENCH_PARA_AHEAD lists the percents of the pool the mode 0
// workers may hold in pages read ahead of their own tasks (default "0",
// off; "0,10" runs every mode 0 row without and with it); KV_BENCH_QUEUE_LEN
// lists the task queues' lengths of the mode 0 runs (a queue is handed over
// at 4096 tasks or its length; default "2097152"); KV_BENCH_PARA_WAIT
// lists the percents of the pool the mode 0 workers' pages waiting for
// their reads may take while the workers apply other pages' tasks (default
// the engine's, 5; 0 applies each worker's tasks in order; "0,5" runs every
// mode 0 row both ways); KV_BENCH_MEDIA=0
// leaves out media recovery. KV_BENCH_POOL_PAGES sets recovery's pool in
// pages (default a quarter of the data set; the log stays the same).
// KV_BENCH_ARCHIVE=1 makes the database in
// archive mode (archive files of 100 MiB), the child archives the whole log
// before it is killed, and media recovery replays the archive files that
// hold the redo range in LSN order, then the online logs (for the log's
// tail), as a restore does; KV_BENCH_RECOVERY_READ_THREADS sets the read handlers
// recovery raises the pool's to, KV_BENCH_LATCH_SPIN the frames' latch spin
// rounds before a wait sleeps, KV_BENCH_LOG_AHEAD_LOADS the loads in
// flight ahead of the analysis's scan of the log (0: the scan reads the
// files itself). With KV_BENCH_REPEAT the runs go in rounds,
// each round every run once in turn, so the runs compared meet the same
// load.
// Each row also gives the pages the pool read and wrote during the open,
// and an instance recovery's row the time of its analysis phase.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/os/os_aio.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/buffer/buf_internal.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/sm.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"
#include "src/storage/txn/txn_media.h"
#include "src/storage/txn/txn_rec.h"
#include "src/storage/txn/txn_rec_ahead.h"
#include "src/storage/txn/txn_rec_para_ahead.h"
#include "src/storage/txn/txn_rec_para_wait.h"
#include "tests/support/db_maker.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr Id16_t kDataFile = 3;  // the maker's user tablespace
constexpr Id32_t kFirstPage = 8; // past the file's first extent (header, allocation map)
constexpr size_t kArea = 300;    // where a change puts its value on the page
// A transaction changes kChangesPerTxn random pages of a window of W
// pages (kWindow, or half of recovery's pool when that is smaller); the
// window moves on by W / 8 pages a transaction and wraps at the end of the
// data set, so the log sweeps the data set again and again (a page is
// changed about 8 * kChangesPerTxn / W times a sweep) while at any moment
// the changes stay near each other, as those of appending and updating
// sessions do: recovery reads and writes every page of the data set once a
// sweep.
constexpr int kChangesPerTxn = 1024;
constexpr Id32_t kWindow = 1024; // at most; at most half of recovery's pool
// A type of a page kind this database never uses otherwise; its content is
// the page sequence and a u64 value.
constexpr LogType_t kType = LR_FHDR_SET_DATAFILE_NEXT_SIZE;
// The "rows" workload's type, of a page kind this database never uses
// otherwise: the page sequence, an item number, the item's size, its bytes
// and a u64; the item is stored at a place the item number gives.
constexpr LogType_t kRowType = LR_IBLOCK_INSERT_ITEM;
constexpr int kRowsAppended = 32, kRowsUpdated = 32;
constexpr Size16_t kInsertBytes = 200, kUpdateBytes = 100;
constexpr int kRowsPerPage = 36;

enum class Workload { Dense, Rows };
const char *workload_name(Workload w)
{
    return w == Workload::Dense ? "dense" : "rows";
}

FILE *g_out = stdout;                      // the figures (standard output before it is captured)
std::atomic<const char *> g_step{"start"}; // for the watchdog's message
std::atomic<Clock::rep> g_deadline{0};     // the step's end of time (steady clock)
unsigned g_nStepLimit = 600;               // seconds a step may take

void step(const char *szName)
{
    g_step = szName;
    g_deadline = (Clock::now() + std::chrono::seconds(g_nStepLimit)).time_since_epoch().count();
}
std::atomic<pid_t> g_child{0};

Bool_t bench_apply(AcXid_t, PhyXid_t, PageP_t pg, const LRDecoded_t *pDec)
{
    kv_put_le64((Caddr_t)pg + kArea, pDec->aValue[0].v);
    return TRUE;
}

// Where item wItem of wSize bytes lies on its page (past the header).
size_t row_offset(Uint16_t wItem, Size16_t wSize)
{
    return 64 + (size_t)wItem * 211 % (PAGE_SIZE_DATA - 64 - wSize);
}

Bool_t bench_apply_row(AcXid_t, PhyXid_t, PageP_t pg, const LRDecoded_t *pDec)
{
    const Uint16_t wItem = (Uint16_t)pDec->aValue[0].v;
    const Size16_t wSize = (Size16_t)pDec->aValue[1].v;
    if (pDec->aValue[2].dwLen != wSize || wSize > PAGE_SIZE_DATA - 64)
        return FALSE;
    memcpy((Caddr_t)pg + row_offset(wItem, wSize), pDec->aValue[2].p, wSize);
    return TRUE;
}

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The engine reports its recovery phases on standard output: the lines are
// read from a pipe and timed as they come, so the redo phase can be timed
// apart from analysis, prefetch and checkpoint.
class PhaseClock {
public:
    bool Start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        fflush(stdout);
        m_fdSaved = dup(1);
        g_out = fdopen(dup(1), "w");
        setvbuf(stdout, nullptr, _IOLBF, 0);
        dup2(fds[1], 1);
        close(fds[1]);
        m_fdRead = fds[0];
        m_thread = std::thread([this] { run(); });
        return true;
    }
    void Stop()
    {
        fflush(stdout);
        dup2(m_fdSaved, 1);
        close(m_fdSaved);
        m_thread.join();
        close(m_fdRead);
    }
    void Clear()
    {
        fflush(stdout);
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.clear();
    }
    // When a line holding szText was seen (the last one), or none.
    bool When(const char *szText, Clock::time_point *pt)
    {
        fflush(stdout);
        // The reader may still be behind the write: give it a moment.
        for (int i = 0; i < 200; i++) {
            {
                std::lock_guard<std::mutex> g(m_mutex);
                for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it)
                    if (it->second.find(szText) != std::string::npos) {
                        *pt = it->first;
                        return true;
                    }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

private:
    void run()
    {
        std::string strPart;
        char buf[4096];
        for (;;) {
            ssize_t n = read(m_fdRead, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            const Clock::time_point t = Clock::now();
            strPart.append(buf, (size_t)n);
            size_t nl;
            while ((nl = strPart.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> g(m_mutex);
                m_lines.emplace_back(t, strPart.substr(0, nl));
                strPart.erase(0, nl + 1);
            }
        }
    }
    int m_fdSaved = -1, m_fdRead = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::pair<Clock::time_point, std::string>> m_lines;
};

PhaseClock g_phases;

bool engine_mount(const std::string &strCtrl, Count_t dwPoolPages)
{
    DB_CFG_BUF_DATA_BUFFER_PAGES = dwPoolPages;
    if (!OSInitialize() || !SMStartupInstance())
        return false;
    LRRegisterRedoApplier(kType, bench_apply);
    LRRegisterRedoApplier(kRowType, bench_apply_row);
    return SMMountDatabase(strCtrl.c_str()) != FALSE;
}

void engine_stop()
{
    DbEngineClose();
    OSDestroy();
}

[[noreturn]] void fail(const std::string &s)
{
    fprintf(stderr, "recovery_bench: %s: engine code 0x%08x %s\n", s.c_str(), (unsigned)ELOGGetLastError(),
            ELOGGetLastErrorMsg());
    if (g_child.load() > 0)
        kill(g_child.load(), SIGKILL);
    _exit(1);
}

struct Db {
    DbMakerResult made;
    std::vector<std::string> vFiles; // data files, log files, control file
    Id32_t dwDataPages = 0;
    std::vector<std::string> vArchives; // with KV_BENCH_ARCHIVE: the files the log writer archived
};

bool g_bArchive = false;

// The data set's pages moved past their file's incarnation (as pages the
// engine changed before), then a clean close.
void prepare(const Db &db, Count_t dwPool)
{
    step("preparing the data set");
    if (!engine_mount(db.made.strCtrlFile, dwPool) || !SMOpenDatabase(TRUE, FALSE))
        fail("open");
    const Uint64_t lwFileSeq = TSGetDataFileSeq(kDataFile);
    for (Id32_t p = kFirstPage; p < db.dwDataPages; p++) {
        PageP_t pg = BUFLatch(kDataFile, p, (Mode_t)-1, nullptr);
        if (pg == nullptr)
            fail("latch page " + std::to_string(p));
        if (pg->lwPageSequence <= lwFileSeq)
            pg->lwPageSequence = lwFileSeq + 1;
        if (!BUFMarkDirtyNoLog(pg))
            fail("mark dirty");
        BUFUnlatch(pg);
    }
    engine_stop();
}

// One change of page p in transaction a: the vector's content after the
// page sequence is sBody; apply changes the page as the replay will.
template <typename Apply>
bool change_page(AcXid_t a, Id32_t p, LogType_t byType, const Uint8_t *sBody, Size16_t wBody, Apply apply)
{
    PageP_t pg = BUFLatch(kDataFile, p, (Mode_t)-1, nullptr);
    if (pg == nullptr)
        return false;
    Uint8_t content[8 + 512];
    kv_put_le64(content, pg->lwPageSequence);
    memcpy(content + 8, sBody, wBody);
    PageIdPart_t pip;
    pip.QuadPart = 0;
    pip.dwPageId = p;
    pip.wFileId = kDataFile;
    const bool bOk = TMWriteRedoLog(a, pip, pg, byType, content, (Size16_t)(8 + wBody)) != 0;
    if (bOk) {
        apply(pg);
        pg->lwPageSequence++;
    }
    BUFUnlatch(pg);
    return bOk;
}

// The "rows" workload's transaction: rows appended to the page being
// filled (*pdwAppend counts the rows appended so far), then row updates.
bool rows_transaction(AcXid_t a, std::mt19937_64 &rng, Id32_t dwSpan, Uint64_t *plwAppended)
{
    Uint8_t body[4 + 512 + 8];
    auto row = [&](Id32_t p, Uint16_t wItem, Size16_t wSize) {
        kv_put_le16(body, wItem);
        kv_put_le16(body + 2, wSize);
        for (Size16_t i = 0; i < wSize; i++)
            body[4 + i] = (Uint8_t)rng();
        kv_put_le64(body + 4 + wSize, 0);
        return change_page(a, p, kRowType, body, (Size16_t)(4 + wSize + 8), [&](PageP_t pg) {
            memcpy((Caddr_t)pg + row_offset(wItem, wSize), body + 4, wSize);
        });
    };
    for (int i = 0; i < kRowsAppended; i++, (*plwAppended)++) {
        const Id32_t p = kFirstPage + (Id32_t)(*plwAppended / kRowsPerPage % dwSpan);
        if (!row(p, (Uint16_t)(*plwAppended % kRowsPerPage), kInsertBytes))
            return false;
    }
    const Id32_t dwHot = std::max<Id32_t>(dwSpan / 16, 1);
    for (int i = 0; i < kRowsUpdated; i++) {
        const Id32_t p = kFirstPage + (Id32_t)(rng() % 10 != 0 ? rng() % dwHot : rng() % dwSpan);
        if (!row(p, (Uint16_t)(rng() % kRowsPerPage), kUpdateBytes))
            return false;
    }
    return true;
}

// The child: transactions until the log has grown by lwLogBytes, then it
// tells the parent (one byte on fdDone) and waits for the kill.
int generate(const Db &db, Workload wl, Count_t dwPool, Id32_t dwWindow, Uint64_t lwLogBytes, int fdDone)
{
    // Pages are written only by the recovery that follows: no writer is
    // pushed by the log's span.
    DB_CFG_BUF_LSN_SPAN_UPPERBOUND = 1e15;
    if (!engine_mount(db.made.strCtrlFile, dwPool) || !SMOpenDatabase(TRUE, FALSE))
        return 2;
    Lsn_t lsnStart = 0, lsnNow = 0;
    LOGGetLastLsn(&lsnStart);
    std::mt19937_64 rng(12345);
    const Id32_t dwSpan = db.dwDataPages - kFirstPage;
    Id32_t dwBase = 0;
    Uint64_t lwAppended = 0;
    for (lsnNow = lsnStart; lsnNow - lsnStart < lwLogBytes; LOGGetLastLsn(&lsnNow), dwBase += dwWindow / 8) {
        TranDesc_t td;
        td.txnPareId.dwQuadPart = INVALID_ACXID;
        const AcXid_t a = TMStartTransaction(&td);
        if (a.dwQuadPart == INVALID_ACXID)
            return 3;
        if (wl == Workload::Rows) {
            if (!rows_transaction(a, rng, dwSpan, &lwAppended))
                return 4;
            if (!TMCommitTransactionFunc(a))
                return 6;
            continue;
        }
        for (int i = 0; i < kChangesPerTxn; i++) {
            const Id32_t p = kFirstPage + (Id32_t)((dwBase + rng() % dwWindow) % dwSpan);
            const Uint64_t v = rng();
            Uint8_t body[8];
            kv_put_le64(body, v);
            if (!change_page(a, p, kType, body, sizeof body,
                             [&](PageP_t pg) { kv_put_le64((Caddr_t)pg + kArea, v); }))
                return 5;
        }
        if (!TMCommitTransactionFunc(a))
            return 6;
    }
    if (LOGFlush(0) == 0)
        return 7;
    if (g_bArchive && !SMLogForceArchive())
        return 9;
    char c = 'D';
    if (write(fdDone, &c, 1) != 1)
        return 8;
    pause();
    return 0;
}

void copy_files(const std::vector<std::string> &v, const std::string &strDir, bool bBack)
{
    std::error_code ec;
    fs::create_directories(strDir, ec);
    for (const std::string &s : v) {
        const std::string strSaved = strDir + "/" + fs::path(s).filename().string();
        if (!fs::copy_file(bBack ? strSaved : s, bBack ? s : strSaved, fs::copy_options::overwrite_existing,
                           ec))
            fail("copy " + s + ": " + ec.message());
        // The engine reads its files past the page cache: copies still
        // being written back would make its first reads wait for the
        // copy's writeback, which no recovery of real files does.
        const int fd = open((bBack ? s : strSaved).c_str(), O_RDONLY);
        if (fd < 0 || fsync(fd) != 0)
            fail("sync " + s);
        close(fd);
    }
}

struct Figures {
    double dRedoSeconds = 0, dTotalSeconds = 0;
    double dAnalyzeSeconds = 0; // the analysis phase of an instance recovery
    Lsn_t lsnStart = 0, lsnEnd = 0;
    Uint64_t lwAhead = 0;               // pages the read-ahead asked the pool for (read or held)
    Uint64_t lwReads = 0, lwWrites = 0; // pages the pool read and wrote during the open
    Uint64_t lwWaits = 0;               // takers that found no free frame during the open
};

std::vector<Lsn_t> record_lsns(Lsn_t lsnStart);

// The crashed files put back and opened without recovery; their restart
// LSN.
Lsn_t open_crashed(const Db &db, const std::string &strCrashed, Count_t dwPool)
{
    copy_files(db.vFiles, strCrashed, true);
    if (!engine_mount(db.made.strCtrlFile, dwPool))
        fail("mount");
    const Lsn_t lsnRestart = LOGGetRestartLsn();
    if (!SMOpenDatabase(FALSE, FALSE))
        fail("open without recovery");
    return lsnRestart;
}

// The LSN of every record of the crashed files' log from their restart
// LSN on, read from a copy opened without recovery (a recovery's checkpoint
// lets the log reuse its first files).
std::vector<Lsn_t> crashed_record_lsns(const Db &db, const std::string &strCrashed, Count_t dwPool)
{
    std::vector<Lsn_t> v = record_lsns(open_crashed(db, strCrashed, dwPool));
    engine_stop();
    return v;
}

// One instance recovery from the crashed files; with pvLsns the records of
// its redo range among them are counted into *plwRecords.
Figures instance_recovery(const Db &db, const std::string &strCrashed, Count_t dwPool, Count_t dwMode,
                          Count_t dwWorkers, Count_t dwAheadPct, const std::vector<Lsn_t> *pvLsns = nullptr,
                          Uint64_t *plwRecords = nullptr)
{
    copy_files(db.vFiles, strCrashed, true);
    DB_CFG_TM_REDO_MODE = dwMode;
    DB_CFG_TM_PARA_REDO_WORKER_NUM = dwWorkers;
    DB_CFG_TM_PARA_REDO_AHEAD_PCT = dwAheadPct;
    if (!engine_mount(db.made.strCtrlFile, dwPool))
        fail("mount");
    g_phases.Clear();
    const Uint64_t lwAhead0 = TM_g_lwRedoReadAheadPages.load() + TM_g_lwParaRedoAheadPages.load();
    const Uint64_t lwReads0 = BUF_g_lwPageReads.load(), lwWrites0 = BUF_g_lwPageWrites.load();
    const Uint64_t lwWaits0 = BUF_g_lwFrameWaits.load();
    const Clock::time_point t0 = Clock::now();
    if (!SMOpenDatabase(TRUE, FALSE))
        fail("open with recovery");
    Figures f;
    f.dTotalSeconds = seconds_since(t0);
    Clock::time_point tRedo0, tRedo1;
    if (!g_phases.When("3: start redo", &tRedo0) || !g_phases.When("3: finish redo", &tRedo1))
        fail("the redo phase lines were not seen");
    f.dRedoSeconds = std::chrono::duration<double>(tRedo1 - tRedo0).count();
    Clock::time_point tAnalyze0, tAnalyze1;
    if (g_phases.When("1: start log analyze", &tAnalyze0) &&
        g_phases.When("1: finish log analyze", &tAnalyze1))
        f.dAnalyzeSeconds = std::chrono::duration<double>(tAnalyze1 - tAnalyze0).count();
    f.lsnStart = TM_g_rslRedoStartLsn;
    f.lsnEnd = TM_g_relRedoEndLsn;
    f.lwAhead = TM_g_lwRedoReadAheadPages.load() + TM_g_lwParaRedoAheadPages.load() - lwAhead0;
    f.lwReads = BUF_g_lwPageReads.load() - lwReads0;
    f.lwWrites = BUF_g_lwPageWrites.load() - lwWrites0;
    f.lwWaits = BUF_g_lwFrameWaits.load() - lwWaits0;
    if (plwRecords != nullptr)
        *plwRecords = (Uint64_t)std::count_if(pvLsns->begin(), pvLsns->end(),
                                              [&](Lsn_t l) { return l >= f.lsnStart && l <= f.lsnEnd; });
    engine_stop();
    return f;
}

// Media recovery of the crashed files from their restart LSN to the end of
// the online logs (every record replayed), with its undo step and
// checkpoint.
Figures media_recovery(const Db &db, const std::string &strCrashed, Count_t dwPool)
{
    const Lsn_t lsnRestart = open_crashed(db, strCrashed, dwPool);
    RecoveryMethod m{};
    m.recMode = RECOVERY_LSN;
    m.bisIncomplete = FALSE;
    m.lsnEnd = 0;
    // The archive files that hold redo from the restart LSN on, in LSN order.
    std::vector<std::pair<Lsn_t, std::string>> vArch;
    for (const std::string &strPath : db.vArchives) {
        Lsn_t lsnFrom = 0, lsnTo = 0;
        if (SMIsArchiveFileInRange(strPath.c_str(), LOG_FIRST_LSN, ~0ull >> 1, &lsnFrom, &lsnTo) &&
            lsnTo > lsnRestart)
            vArch.emplace_back(lsnFrom, strPath);
    }
    std::sort(vArch.begin(), vArch.end());
    if (g_bArchive && vArch.empty())
        fail("no archive file holds the redo");
    const Uint64_t lwAhead0 = TM_g_lwRedoReadAheadPages.load();
    const Uint64_t lwReads0 = BUF_g_lwPageReads.load(), lwWrites0 = BUF_g_lwPageWrites.load();
    const Uint64_t lwWaits0 = BUF_g_lwFrameWaits.load();
    const Clock::time_point t0 = Clock::now();
    Handle_t h = SMBeginRecovery(lsnRestart, 0, &m);
    if (h == nullptr)
        fail("begin media recovery");
    RecoveryState_t st = RECOVERY_NEED_NEXT_FILE;
    for (size_t i = 0; i < vArch.size() && st == RECOVERY_NEED_NEXT_FILE; i++)
        st = SMRecoveryNext(h, vArch[i].second.c_str());
    if (st == RECOVERY_NEED_NEXT_FILE)
        st = SMRecoveryNext(h, nullptr);
    Figures f;
    f.dTotalSeconds = seconds_since(t0);
    (void)SMEndRecovery(h);
    if (st != RECOVERY_FINISHED)
        fail("media recovery ended with state " + std::to_string((int)st));
    f.dRedoSeconds = f.dTotalSeconds;
    f.lsnStart = lsnRestart;
    f.lsnEnd = TM_g_relRedoEndLsn;
    f.lwAhead = TM_g_lwRedoReadAheadPages.load() - lwAhead0;
    f.lwReads = BUF_g_lwPageReads.load() - lwReads0;
    f.lwWrites = BUF_g_lwPageWrites.load() - lwWrites0;
    f.lwWaits = BUF_g_lwFrameWaits.load() - lwWaits0;
    engine_stop();
    return f;
}

// The LSN of every record from lsnStart to the end of the log, by a serial
// scan of the mounted database's log.
std::vector<Lsn_t> record_lsns(Lsn_t lsnStart)
{
    Handle_t h = LOGOpenScan(lsnStart);
    if (h == nullptr)
        fail("open a log scan");
    std::vector<Uint8_t> buf(1 << 20);
    std::vector<Lsn_t> v;
    for (;;) {
        Size32_t dwSize = (Size32_t)buf.size();
        Lsn_t lsn = 0;
        if (!LOGReadNext(h, buf.data(), &dwSize, &lsn))
            break;
        if (dwSize != 0)
            v.push_back(lsn);
    }
    LOGCloseScan(h);
    return v;
}

// Seconds to read lwBytes of the log file with plain read() (1 MiB at a
// time, from the page cache the copy left warm): the bound.
double read_bound(const std::string &strLog, Uint64_t lwBytes)
{
    const int fd = open(strLog.c_str(), O_RDONLY);
    if (fd < 0)
        fail("open " + strLog);
    std::vector<char> buf(1 << 20);
    const Clock::time_point t0 = Clock::now();
    Uint64_t done = 0;
    while (done < lwBytes) {
        const ssize_t n = read(fd, buf.data(), buf.size());
        if (n <= 0) {
            if (lseek(fd, 0, SEEK_SET) != 0)
                break;
            continue;
        }
        done += (Uint64_t)n;
    }
    const double d = seconds_since(t0);
    close(fd);
    return d;
}

void print_row(const char *szName, const Figures &f, Uint64_t lwRecords, double dBase)
{
    const double dMb = (double)(f.lsnEnd - f.lsnStart) / 1e6;
    const double dRate = dMb / f.dRedoSeconds;
    fprintf(g_out, "%-36s %9.3f s %9.1f MB/s %12.0f records/s | whole %8.3f s %8.1f MB/s", szName,
            f.dRedoSeconds, dRate, (double)lwRecords / f.dRedoSeconds, f.dTotalSeconds,
            dMb / f.dTotalSeconds);
    fprintf(g_out, " | %llu pages asked ahead, %llu read (%.0f/s), %llu written, %llu frame waits",
            (unsigned long long)f.lwAhead, (unsigned long long)f.lwReads, (double)f.lwReads / f.dRedoSeconds,
            (unsigned long long)f.lwWrites, (unsigned long long)f.lwWaits);
    if (f.dAnalyzeSeconds > 0)
        fprintf(g_out, " | analysis %.3f s", f.dAnalyzeSeconds);
    if (dBase > 0)
        fprintf(g_out, " | %.2fx of mode 2", dRate / dBase);
    fprintf(g_out, "\n");
    fflush(g_out);
}

// Rounds of the recoveries (KV_BENCH_REPEAT, default 1), whether mode 0
// runs (KV_BENCH_MODE0=0 leaves it out) and media recovery
// (KV_BENCH_MEDIA=0).
unsigned g_nRepeat = 1;
bool g_bMode0 = true;
bool g_bMedia = true;

// The run whose redo phase took the median time of its rounds; with more
// than one round their range is printed first.
Figures median_of(std::vector<Figures> v, const char *szName)
{
    std::sort(v.begin(), v.end(),
              [](const Figures &a, const Figures &b) { return a.dRedoSeconds < b.dRedoSeconds; });
    if (v.size() > 1) {
        const double dMb = (double)(v[0].lsnEnd - v[0].lsnStart) / 1e6;
        fprintf(g_out, "%-36s %zu runs, redo %.1f-%.1f MB/s, median below\n", szName, v.size(),
                dMb / v.back().dRedoSeconds, dMb / v.front().dRedoSeconds);
    }
    return v[v.size() / 2];
}

// The figures of one workload.
struct Section {
    Workload wl;
    double dLogMb = 0;
    Uint64_t lwRecords = 0;
    double dReadRate = 0;
    std::vector<std::pair<std::string, double>> vRates; // MB/s of the redo phase
};

struct Run {
    std::string strName;
    Count_t dwMode = 2, dwWorkers = 4, dwAheadPct = 0;
    bool bMedia = false;
    Count_t dwQueueLen = 2097152;
    Count_t dwWaitPct = DB_CFG_TM_PARA_REDO_WAIT_PCT;
};

// Mode 2, then mode 0 with each worker count (KV_BENCH_WORKERS) and each
// share of the workers' own read-ahead (KV_BENCH_PARA_AHEAD), then media
// recovery.
std::vector<Run> g_vRuns;

std::vector<Count_t> env_list(const char *szName, const char *szDefault)
{
    const char *sz = getenv(szName);
    std::string s = sz != nullptr ? sz : szDefault;
    std::vector<Count_t> v;
    for (size_t i = 0; i < s.size();) {
        size_t j = s.find(',', i);
        if (j == std::string::npos)
            j = s.size();
        v.push_back((Count_t)strtoul(s.substr(i, j - i).c_str(), nullptr, 10));
        i = j + 1;
    }
    return v;
}

void make_runs(void)
{
    g_vRuns.push_back(Run{"mode 2 (serial)", 2, 4, 0, false});
    const std::vector<Count_t> vPct = env_list("KV_BENCH_PARA_AHEAD", "0");
    const std::vector<Count_t> vLen = env_list("KV_BENCH_QUEUE_LEN", "2097152");
    const std::vector<Count_t> vWait =
        env_list("KV_BENCH_PARA_WAIT", std::to_string(DB_CFG_TM_PARA_REDO_WAIT_PCT).c_str());
    for (Count_t w : g_bMode0 ? env_list("KV_BENCH_WORKERS", "1,2,4,8") : std::vector<Count_t>{}) {
        for (Count_t pct : vPct) {
            for (Count_t len : vLen) {
                for (Count_t wait : vWait) {
                    std::string s = "mode 0, " + std::to_string(w) + (w == 1 ? " worker" : " workers");
                    if (vPct.size() > 1)
                        s += ", own " + std::to_string(pct) + "%";
                    if (vLen.size() > 1)
                        s += ", queue " + std::to_string(len);
                    if (vWait.size() > 1)
                        s += ", wait " + std::to_string(wait) + "%";
                    g_vRuns.push_back(Run{s, 0, w, pct, false, len, wait});
                }
            }
        }
    }
    if (g_bMedia)
        g_vRuns.push_back(Run{"media recovery", 0, 0, 0, true});
}

// Writes the workload's log from the prepared files, then recovers copies
// of the crashed files in every mode and by media recovery.
Section run_workload(const Db &db, Workload wl, const std::string &strCrashed, Count_t dwBigPool,
                     Count_t dwPool, Id32_t dwWindow, Uint64_t lwLogMb)
{
    Section sec;
    sec.wl = wl;
    fprintf(g_out, "\nworkload \"%s\"\n", workload_name(wl));
    step("writing the log");
    const Clock::time_point tGen = Clock::now();
    int fds[2];
    if (pipe(fds) != 0)
        fail("pipe");
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        _exit(generate(db, wl, dwBigPool, dwWindow, lwLogMb * 1024 * 1024, fds[1]));
    }
    g_child = pid;
    close(fds[1]);
    char c = 0;
    const bool bDone = read(fds[0], &c, 1) == 1;
    close(fds[0]);
    kill(pid, SIGKILL);
    int nStatus = 0;
    waitpid(pid, &nStatus, 0);
    g_child = 0;
    if (!bDone)
        fail("the log writer ended with " + std::to_string(WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1));
    fprintf(g_out, "log written in %.1f s; killed\n", seconds_since(tGen));
    fflush(g_out);
    // The archive files so far: those a recovery's own archiving adds later
    // are left out.
    Db dbRun = db;
    std::error_code ecArch;
    if (g_bArchive)
        for (const auto &e : fs::directory_iterator(db.made.strArchivePath, ecArch))
            dbRun.vArchives.push_back(e.path().string());
    if (g_bArchive)
        fprintf(g_out, "%zu archive files\n", dbRun.vArchives.size());
    copy_files(db.vFiles, strCrashed, false);
    const std::vector<Lsn_t> vLsns = crashed_record_lsns(db, strCrashed, dwPool);

    // The first run gives the range of every run (its records and the
    // read() bound).
    std::vector<std::vector<Figures>> vvFig(g_vRuns.size());
    for (unsigned n = 0; n < g_nRepeat; n++) {
        for (size_t i = 0; i < g_vRuns.size(); i++) {
            const Run &r = g_vRuns[i];
            step(r.strName.c_str());
            DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN = r.dwQueueLen;
            DB_CFG_TM_PARA_REDO_WAIT_PCT = r.dwWaitPct;
            vvFig[i].push_back(r.bMedia ? media_recovery(dbRun, strCrashed, dwPool)
                                        : instance_recovery(db, strCrashed, dwPool, r.dwMode, r.dwWorkers,
                                                            r.dwAheadPct, &vLsns,
                                                            n == 0 && i == 0 ? &sec.lwRecords : nullptr));
            const Figures &f = vvFig[i].back();
            fprintf(g_out, "round %u: %-36s %9.1f MB/s of redo, %8.0f pages read/s, analysis %.3f s\n", n + 1,
                    r.strName.c_str(), (double)(f.lsnEnd - f.lsnStart) / 1e6 / f.dRedoSeconds,
                    (double)f.lwReads / f.dRedoSeconds, f.dAnalyzeSeconds);
            fflush(g_out);
        }
    }
    step("reading the log");
    const Uint64_t lwBytes = vvFig[0][0].lsnEnd - vvFig[0][0].lsnStart;
    const double dRead = read_bound(db.made.vLogGroups[0].strPath, lwBytes);
    sec.dLogMb = (double)lwBytes / 1e6;
    sec.dReadRate = sec.dLogMb / dRead;
    fprintf(g_out, "redo range %.1f MB, %llu records\n", sec.dLogMb, (unsigned long long)sec.lwRecords);
    fprintf(g_out, "%-36s %9.3f s %9.1f MB/s (the bound)\n", "read() of the log", dRead, sec.dReadRate);
    double dBase = 0;
    for (size_t i = 0; i < g_vRuns.size(); i++) {
        const Figures f = median_of(vvFig[i], g_vRuns[i].strName.c_str());
        print_row(g_vRuns[i].strName.c_str(), f, sec.lwRecords, dBase);
        sec.vRates.emplace_back(g_vRuns[i].strName, (double)(f.lsnEnd - f.lsnStart) / 1e6 / f.dRedoSeconds);
        if (i == 0)
            dBase = sec.vRates[0].second;
    }
    return sec;
}

// The workloads side by side: MB/s of log of the redo phase (media
// recovery: of the whole replay) and the ratio to mode 2.
void print_summary(const std::vector<Section> &v)
{
    if (v.empty())
        return;
    fprintf(g_out, "\n%-36s", "MB/s of log");
    for (const Section &s : v)
        fprintf(g_out, " | %-10s %8s", workload_name(s.wl), "x mode 2");
    fprintf(g_out, "\n%-36s", "read() (the bound)");
    for (const Section &s : v)
        fprintf(g_out, " | %10.1f %8s", s.dReadRate, "");
    for (size_t i = 0; i < v[0].vRates.size(); i++) {
        fprintf(g_out, "\n%-36s", v[0].vRates[i].first.c_str());
        for (const Section &s : v)
            fprintf(g_out, " | %10.1f %7.2fx", s.vRates[i].second, s.vRates[i].second / s.vRates[0].second);
    }
    fprintf(g_out, "\n");
    fflush(g_out);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string strDir = argc > 1 ? argv[1] : "/tmp";
    const Uint64_t lwLogMb = argc > 2 ? strtoull(argv[2], nullptr, 10) : 64;
    Uint64_t lwDataMb = argc > 3 ? strtoull(argv[3], nullptr, 10) : lwLogMb / 4;
    if (lwDataMb < 16)
        lwDataMb = 16;
    if (const char *sz = getenv("KV_BENCH_READAHEAD_KB"); sz != nullptr)
        DB_CFG_TM_REDO_READAHEAD_KB = (Count_t)atoi(sz);
    if (const char *sz = getenv("KV_BENCH_READAHEAD_HOLD_PCT"); sz != nullptr && atoi(sz) > 0)
        DB_CFG_TM_REDO_READAHEAD_HOLD_PCT = (Count_t)atoi(sz);
    if (const char *sz = getenv("KV_BENCH_REPEAT"); sz != nullptr && atoi(sz) > 0)
        g_nRepeat = (unsigned)atoi(sz);
    if (const char *sz = getenv("KV_BENCH_MODE0"); sz != nullptr)
        g_bMode0 = atoi(sz) != 0;
    if (const char *sz = getenv("KV_BENCH_MEDIA"); sz != nullptr)
        g_bMedia = atoi(sz) != 0;
    if (const char *sz = getenv("KV_BENCH_ARCHIVE"); sz != nullptr)
        g_bArchive = atoi(sz) != 0;
    make_runs();
    if (const char *sz = getenv("KV_BENCH_AIO_READ_THREADS"); sz != nullptr && atoi(sz) > 0)
        DB_CFG_OS_AIO_READ_THREAD_COUNT = (Count_t)atoi(sz);
    if (const char *sz = getenv("KV_BENCH_AIO_WRITE_THREADS"); sz != nullptr && atoi(sz) > 0)
        DB_CFG_OS_AIO_WRITE_THREAD_COUNT = (Count_t)atoi(sz);
    // Read handlers recovery raises the pool's to, and the latch's spin
    // rounds before it sleeps.
    if (const char *sz = getenv("KV_BENCH_RECOVERY_READ_THREADS"); sz != nullptr && atoi(sz) > 0)
        DB_CFG_OS_AIO_RECOVERY_READ_THREAD_COUNT = (Count_t)atoi(sz);
    if (const char *sz = getenv("KV_BENCH_LATCH_SPIN"); sz != nullptr)
        g_dwResourceSpinCnt = (Int_t)atoi(sz);
    // Loads in flight ahead of the analysis's scan of the log (0: none).
    if (const char *sz = getenv("KV_BENCH_LOG_AHEAD_LOADS"); sz != nullptr)
        DB_CFG_LOG_SCAN_AHEAD_LOADS = (Count_t)atoi(sz);
    const char *szLimit = getenv("KV_BENCH_TIMEOUT");
    g_nStepLimit = szLimit != nullptr ? (unsigned)atoi(szLimit) : 300 + 2 * (unsigned)lwLogMb;
    step("start");
    std::thread([] {
        while (Clock::now().time_since_epoch().count() < g_deadline.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fprintf(g_out, "recovery_bench: %s did not end within %u s; stopped\n", g_step.load(), g_nStepLimit);
        fflush(g_out);
        if (g_child.load() > 0)
            kill(g_child.load(), SIGKILL);
        _exit(3);
    }).detach();

    const std::string strHome = strDir + "/kv_recovery_bench." + std::to_string(getpid());
    struct Cleanup {
        std::string s;
        ~Cleanup()
        {
            std::error_code ec;
            fs::remove_all(s, ec);
        }
    } cleanup{strHome};
    std::error_code ec;
    for (const char *sz : {"", "/admin", "/agent", "/log"})
        fs::create_directories(strHome + sz, ec);

    step("making the database");
    Db db;
    db.dwDataPages = (Id32_t)(lwDataMb * 1024 * 1024 / PAGE_SIZE_DATA);
    DbMakerSpec dbSpec;
    dbSpec.strHome = strHome;
    dbSpec.strName = "RECBENCH";
    dbSpec.bEngine = true;
    dbSpec.bArchive = g_bArchive;
    dbSpec.vDataFiles = DbMakerEngineDataFiles(4, 1);
    for (DbMakerDataFile &f : dbSpec.vDataFiles)
        if (f.wFileId == kDataFile)
            f.dwPages = db.dwDataPages;
    dbSpec.vLogGroups.resize(2);
    for (int i = 0; i < 2; i++) {
        dbSpec.vLogGroups[i].wGroupId = (uint16_t)i;
        dbSpec.vLogGroups[i].lwBlocks = (lwLogMb + 16) * 2048 + 1;
    }
    std::string strErr;
    if (!DbMakeDatabase(dbSpec, &db.made, &strErr))
        fail("make the database: " + strErr);
    for (const DbMakerDataFile &f : db.made.vDataFiles)
        db.vFiles.push_back(f.strPath);
    for (const DbMakerLogGroup &g : db.made.vLogGroups)
        db.vFiles.push_back(g.strPath);
    db.vFiles.push_back(db.made.strCtrlFile);

    const Count_t dwBigPool = db.dwDataPages + 4096;
    Count_t dwPool = db.dwDataPages / 4;
    if (dwPool < 256)
        dwPool = 256;
    // The dense workload's window follows the default pool, so the log is
    // the same whatever pool recovery runs with; a pool that holds the
    // whole data set (nothing evicted during the redo) shows the replay's
    // own cost.
    const Id32_t dwWindow = kWindow < dwPool / 2 ? kWindow : (Id32_t)(dwPool / 2);
    if (const char *sz = getenv("KV_BENCH_POOL_PAGES"); sz != nullptr && atoi(sz) > 0)
        dwPool = (Count_t)atoi(sz);
    fprintf(
        g_out,
        "recovery_bench: %llu MiB of log over a data set of %llu MiB (%u pages); recovery's pool %u pages\n",
        (unsigned long long)lwLogMb, (unsigned long long)lwDataMb, (unsigned)db.dwDataPages,
        (unsigned)dwPool);
    fflush(g_out);
    if (!g_phases.Start())
        fail("capture standard output");
    prepare(db, dwBigPool);
    const std::string strPrepared = strHome + "/prepared";
    copy_files(db.vFiles, strPrepared, false);

    const char *szWorkload = getenv("KV_BENCH_WORKLOAD");
    std::vector<Workload> vWorkloads;
    for (Workload wl : {Workload::Dense, Workload::Rows})
        if (szWorkload == nullptr || strcmp(szWorkload, workload_name(wl)) == 0)
            vWorkloads.push_back(wl);
    std::vector<Section> vSections;
    for (Workload wl : vWorkloads) {
        copy_files(db.vFiles, strPrepared, true);
        vSections.push_back(run_workload(db, wl, strHome + "/crashed_" + workload_name(wl), dwBigPool, dwPool,
                                         dwWindow, lwLogMb));
    }
    print_summary(vSections);
    g_phases.Stop();
    return 0;
}
