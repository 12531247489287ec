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
// checkpointed; then a child process commits transactions of 1024 changes
// each on random pages of a window that sweeps the data set (a 16-byte
// redo vector per change, replayed by the benchmark's own applier) with a
// pool that holds the whole
// data set and never writes for lack of room, until the log has grown by
// LOG_MiB; it is killed with SIGKILL. Every run starts from a copy of the
// crashed files.
//
// Figures: MB/s of log (the bytes between the redo start and end LSNs) and
// records/s (records of that range, counted by a serial scan) for the redo
// phase alone and for the whole open (analysis, prefetch, redo,
// checkpoint); media recovery from the begin to its checkpoint. A watchdog
// ends the program (exit 3) if a step runs past its time limit
// (KV_BENCH_TIMEOUT seconds a step, default 300 + 2 per MiB of log) and
// says which; the figures of the steps before it are printed already.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "src/storage/buffer/buf.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/sm.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"
#include "src/storage/txn/txn_media.h"
#include "src/storage/txn/txn_rec.h"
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
    return SMMountDatabase(strCtrl.c_str()) != FALSE;
}

void engine_stop()
{
    DbEngineClose();
    OSDestroy();
}

[[noreturn]] void fail(const std::string &s)
{
    fprintf(stderr, "recovery_bench: %s: %s\n", s.c_str(), ELOGGetLastErrorMsg());
    if (g_child.load() > 0)
        kill(g_child.load(), SIGKILL);
    _exit(1);
}

struct Db {
    DbMakerResult made;
    std::vector<std::string> vFiles; // data files, log files, control file
    Id32_t dwDataPages = 0;
};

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

// The child: transactions until the log has grown by lwLogBytes, then it
// tells the parent (one byte on fdDone) and waits for the kill.
int generate(const Db &db, Count_t dwPool, Id32_t dwWindow, Uint64_t lwLogBytes, int fdDone)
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
    for (lsnNow = lsnStart; lsnNow - lsnStart < lwLogBytes; LOGGetLastLsn(&lsnNow), dwBase += dwWindow / 8) {
        TranDesc_t td;
        td.txnPareId.dwQuadPart = INVALID_ACXID;
        const AcXid_t a = TMStartTransaction(&td);
        if (a.dwQuadPart == INVALID_ACXID)
            return 3;
        for (int i = 0; i < kChangesPerTxn; i++) {
            const Id32_t p = kFirstPage + (Id32_t)((dwBase + rng() % dwWindow) % dwSpan);
            PageP_t pg = BUFLatch(kDataFile, p, (Mode_t)-1, nullptr);
            if (pg == nullptr)
                return 4;
            const Uint64_t v = rng();
            Uint8_t content[16];
            kv_put_le64(content, pg->lwPageSequence);
            kv_put_le64(content + 8, v);
            PageIdPart_t pip;
            pip.QuadPart = 0;
            pip.dwPageId = p;
            pip.wFileId = kDataFile;
            if (TMWriteRedoLog(a, pip, pg, kType, content, sizeof content) == 0)
                return 5;
            kv_put_le64((Caddr_t)pg + kArea, v);
            pg->lwPageSequence++;
            BUFUnlatch(pg);
        }
        if (!TMCommitTransactionFunc(a))
            return 6;
    }
    if (LOGFlush(0) == 0)
        return 7;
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
    }
}

struct Figures {
    double dRedoSeconds = 0, dTotalSeconds = 0;
    Lsn_t lsnStart = 0, lsnEnd = 0;
};

Uint64_t count_records(Lsn_t lsnStart, Lsn_t lsnEnd);

// One instance recovery from the crashed files; with plwRecords the
// records of its redo range are counted afterwards (outside the timing).
Figures instance_recovery(const Db &db, const std::string &strCrashed, Count_t dwPool, Count_t dwMode,
                          Count_t dwWorkers, Uint64_t *plwRecords = nullptr)
{
    copy_files(db.vFiles, strCrashed, true);
    DB_CFG_TM_REDO_MODE = dwMode;
    DB_CFG_TM_PARA_REDO_WORKER_NUM = dwWorkers;
    if (!engine_mount(db.made.strCtrlFile, dwPool))
        fail("mount");
    g_phases.Clear();
    const Clock::time_point t0 = Clock::now();
    if (!SMOpenDatabase(TRUE, FALSE))
        fail("open with recovery");
    Figures f;
    f.dTotalSeconds = seconds_since(t0);
    Clock::time_point tRedo0, tRedo1;
    if (!g_phases.When("3: start redo", &tRedo0) || !g_phases.When("3: finish redo", &tRedo1))
        fail("the redo phase lines were not seen");
    f.dRedoSeconds = std::chrono::duration<double>(tRedo1 - tRedo0).count();
    f.lsnStart = TM_g_rslRedoStartLsn;
    f.lsnEnd = TM_g_relRedoEndLsn;
    if (plwRecords != nullptr)
        *plwRecords = count_records(f.lsnStart, f.lsnEnd);
    engine_stop();
    return f;
}

// Media recovery of the crashed files from their restart LSN to the end of
// the online logs (every record replayed), with its undo step and
// checkpoint.
Figures media_recovery(const Db &db, const std::string &strCrashed, Count_t dwPool)
{
    copy_files(db.vFiles, strCrashed, true);
    if (!engine_mount(db.made.strCtrlFile, dwPool))
        fail("mount");
    const Lsn_t lsnRestart = LOGGetRestartLsn();
    if (!SMOpenDatabase(FALSE, FALSE))
        fail("open without recovery");
    RecoveryMethod m{};
    m.recMode = RECOVERY_LSN;
    m.bisIncomplete = FALSE;
    m.lsnEnd = 0;
    const Clock::time_point t0 = Clock::now();
    Handle_t h = SMBeginRecovery(lsnRestart, 0, &m);
    if (h == nullptr)
        fail("begin media recovery");
    const RecoveryState_t st = SMRecoveryNext(h, nullptr);
    Figures f;
    f.dTotalSeconds = seconds_since(t0);
    (void)SMEndRecovery(h);
    if (st != RECOVERY_FINISHED)
        fail("media recovery ended with state " + std::to_string((int)st));
    f.dRedoSeconds = f.dTotalSeconds;
    f.lsnStart = lsnRestart;
    f.lsnEnd = TM_g_relRedoEndLsn;
    engine_stop();
    return f;
}

// Records of [lsnStart, lsnEnd] by a serial scan of the open database's log.
Uint64_t count_records(Lsn_t lsnStart, Lsn_t lsnEnd)
{
    Handle_t h = LOGOpenScan(lsnStart);
    if (h == nullptr)
        fail("open a log scan");
    std::vector<Uint8_t> buf(1 << 20);
    Uint64_t n = 0;
    for (;;) {
        Size32_t dwSize = (Size32_t)buf.size();
        Lsn_t lsn = 0;
        if (!LOGReadNext(h, buf.data(), &dwSize, &lsn) || lsn > lsnEnd)
            break;
        n += dwSize != 0 ? 1 : 0;
    }
    LOGCloseScan(h);
    return n;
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
    fprintf(g_out, "%-24s %9.3f s %9.1f MB/s %12.0f records/s | whole %8.3f s %8.1f MB/s", szName,
            f.dRedoSeconds, dRate, (double)lwRecords / f.dRedoSeconds, f.dTotalSeconds,
            dMb / f.dTotalSeconds);
    if (dBase > 0)
        fprintf(g_out, " | %.2fx of mode 2", dRate / dBase);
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
    fprintf(
        g_out,
        "recovery_bench: %llu MiB of log over a data set of %llu MiB (%u pages); recovery's pool %u pages\n",
        (unsigned long long)lwLogMb, (unsigned long long)lwDataMb, (unsigned)db.dwDataPages,
        (unsigned)dwPool);
    fflush(g_out);
    if (!g_phases.Start())
        fail("capture standard output");
    prepare(db, dwBigPool);

    step("writing the log");
    const Clock::time_point tGen = Clock::now();
    int fds[2];
    if (pipe(fds) != 0)
        fail("pipe");
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        _exit(generate(db, dwBigPool, kWindow < dwPool / 2 ? kWindow : (Id32_t)(dwPool / 2),
                       lwLogMb * 1024 * 1024, fds[1]));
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
    const std::string strCrashed = strHome + "/crashed";
    copy_files(db.vFiles, strCrashed, false);

    struct Run {
        const char *szName;
        Count_t dwMode, dwWorkers;
    };
    const Run aRuns[] = {{"mode 2 (serial)", 2, 4},
                         {"mode 0, 1 worker", 0, 1},
                         {"mode 0, 2 workers", 0, 2},
                         {"mode 0, 4 workers", 0, 4},
                         {"mode 0, 8 workers", 0, 8}};
    std::vector<Figures> vFig;
    Uint64_t lwRecords = 0;
    double dBase = 0;
    for (const Run &r : aRuns) {
        step(r.szName);
        // The range of the first run is the range of every run: its
        // records and the read() bound.
        vFig.push_back(instance_recovery(db, strCrashed, dwPool, r.dwMode, r.dwWorkers,
                                         vFig.empty() ? &lwRecords : nullptr));
        if (vFig.size() == 1) {
            step("reading the log");
            const Uint64_t lwBytes = vFig[0].lsnEnd - vFig[0].lsnStart;
            const double dRead = read_bound(db.made.vLogGroups[0].strPath, lwBytes);
            fprintf(g_out, "redo range %.1f MB, %llu records\n", (double)lwBytes / 1e6,
                    (unsigned long long)lwRecords);
            fprintf(g_out, "%-24s %9.3f s %9.1f MB/s (the bound)\n", "read() of the log", dRead,
                    (double)lwBytes / 1e6 / dRead);
        }
        print_row(r.szName, vFig.back(), lwRecords, dBase);
        if (vFig.size() == 1)
            dBase = (double)(vFig[0].lsnEnd - vFig[0].lsnStart) / 1e6 / vFig[0].dRedoSeconds;
    }
    step("media recovery");
    print_row("media recovery", media_recovery(db, strCrashed, dwPool), lwRecords, dBase);
    g_phases.Stop();
    return 0;
}
