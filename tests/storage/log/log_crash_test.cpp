// Durability under kill -9: a child writes records from several threads and
// notes each LSN once LOGFlush of it has returned; the parent kills it at a
// random moment, then opens the log and checks that every noted record reads
// back intact and in order and that the log ends cleanly after the last
// whole record.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "src/os/os_thread.h"
#include "tests/support/crash_run.h"
#include "tests/support/fault_fs.h"
#include "tests/storage/log/log_test_util.h"

namespace {

constexpr int kWriters = 3;

size_t record_size(uint64_t seed)
{
    return 1 + (size_t)((seed * 2654435761u) % 2500);
}
uint64_t record_seed(int nRound, int nThread, int i)
{
    return ((uint64_t)nRound << 40) | ((uint64_t)nThread << 32) | (uint64_t)i;
}

struct Noted {
    Lsn_t lsn;
    uint64_t seed;
};

struct ChildCtx {
    int nRound;
    int fdNotes;
};

struct WriterArg {
    ChildCtx *pCtx;
    int nThread;
};

void *child_writer(void *p)
{
    WriterArg *a = static_cast<WriterArg *>(p);
    std::vector<Noted> pending;
    for (int i = 0;; ++i) {
        uint64_t seed = record_seed(a->pCtx->nRound, a->nThread, i);
        std::vector<uint8_t> d = lt_record(seed, record_size(seed), i % 3 == 0);
        Lsn_t lsn = LOGWrite(d.data(), (Size32_t)d.size());
        if (lsn == 0)
            _exit(3);
        pending.push_back({lsn, seed});
        if (i % 4 == a->nThread % 4) {
            if (LOGFlush(lsn) < lsn)
                _exit(4);
            // Only now are the records durable: note them.
            std::string s;
            for (const Noted &n : pending)
                s += std::to_string(n.lsn) + " " + std::to_string(n.seed) + "\n";
            if (write(a->pCtx->fdNotes, s.data(), s.size()) != (ssize_t)s.size())
                _exit(5);
            pending.clear();
        }
    }
    return nullptr;
}

// Opens the database's log, finds the last whole record, positions writing
// after it and moves the restart point there, so that every round reuses
// the same small files.
bool open_after_last(const DbMakerResult &db, bool bReset, bool bMoveRestart = true)
{
    if (!CRFStartup() || !CRFMount(db.strCtrlFile.c_str()) || !LOGStartup() || !LOGMount() || !LOGOpen(FALSE))
        return false;
    if (!bReset)
        return true;
    Handle_t h = LOGOpenScan(0);
    std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
    Size32_t n;
    Lsn_t lsn, last = 0;
    while (LOGReadNext(h, buf.data(), &n, &lsn))
        last = lsn;
    LOGCloseScan(h);
    if (!LOGReset(last, FALSE))
        return false;
    return last == 0 || !bMoveRestart || LOGSetRestartLsn(last);
}

void close_all(void)
{
    LOGClose();
    LOGDismount();
    LOGShutdown();
    CRFDismount();
    CRFShutdown();
}

// The child: opens the log after the last record, says it has started and
// writes from several threads until it is killed.
int child_work(const DbMakerResult &db, int nRound, const std::string &strNotes)
{
    int fd = open(strNotes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    if (fd < 0)
        return 2;
    lt_small_settings();
    if (!open_after_last(db, true))
        return 2;
    static ChildCtx ctx;
    ctx = ChildCtx{nRound, fd};
    static WriterArg args[kWriters];
    for (int t = 0; t < kWriters; ++t) {
        args[t] = WriterArg{&ctx, t};
        if (OSCreateThread(child_writer, &args[t], OS_THREAD_DETACHED, "log_crash_writer") == 0)
            return 2;
    }
    CrashChildStarted();
    // The parent kills the child long before this.
    sleep(30);
    return 0;
}

// Checks one round after the kill; "" when all is well.
std::string verify(const DbMakerResult &db, const std::vector<std::string> &vPaths,
                   const std::string &strNotes)
{
    std::vector<Noted> vNoted;
    {
        std::ifstream in(strNotes);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            Noted n;
            if (ls >> n.lsn >> n.seed)
                vNoted.push_back(n);
        }
    }
    std::string strFail;
    if (!open_after_last(db, false))
        strFail = "the log does not open";
    std::map<Lsn_t, std::vector<uint8_t>> records;
    Lsn_t prev = 0;
    if (strFail.empty()) {
        Handle_t h = LOGOpenScan(0);
        std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
        Size32_t n;
        Lsn_t lsn;
        ELOGClearLastError();
        while (LOGReadNext(h, buf.data(), &n, &lsn)) {
            if (lsn <= prev)
                strFail = "records out of order";
            prev = lsn;
            records[lsn].assign(buf.begin(), buf.begin() + n);
        }
        // The end of the log is where the blocks stop, never a read error.
        if (ELOGGetLastError() == LOGERR_FILE_IO)
            strFail = "the scan ended with an I/O error";
        LOGCloseScan(h);
        close_all();
    }
    for (const Noted &n : vNoted) {
        auto it = records.find(n.lsn);
        if (it == records.end())
            return "flushed record at " + std::to_string(n.lsn) + " is lost";
        if (it->second != lt_record(n.seed, record_size(n.seed), (n.seed & 0xFFFFFFFFu) % 3 == 0))
            return "flushed record at " + std::to_string(n.lsn) + " is damaged";
    }
    if (!strFail.empty())
        return strFail;
    // The independent walker agrees from the first noted record on.
    if (!vNoted.empty()) {
        Lsn_t first = std::min_element(vNoted.begin(), vNoted.end(), [](const Noted &a, const Noted &b) {
                          return a.lsn < b.lsn;
                      })->lsn;
        LtWalk w = lt_walk_logs(vPaths, first);
        if (!w.strError.empty())
            return "walker: " + w.strError;
        for (const LtRecord &r : w.vRecords)
            if (records.count(r.lsn) == 0)
                return "walker found a record the scan did not at " + std::to_string(r.lsn);
    }
    return "";
}

} // namespace

class LogCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        elog_registry_reset();
        ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        lt_small_settings();
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(DbMakerLogSpec(m_home.Path(), "CRASHDB"), &m_db, &strErr)) << strErr;
        for (auto &g : m_db.vLogGroups)
            m_vPaths.push_back(g.strPath);
        m_strNotes = m_home.Join("notes.txt");
    }

    // Rounds of: a child writes and notes what LOGFlush made durable; it is
    // killed; the log must hold every noted record.
    std::string run(CrashRunOptions o)
    {
        // The platform layer stays up across the rounds: each child starts
        // the log on its copy, and the parent starts it again to check.
        if (!OSInitialize())
            return "OSInitialize";
        o.bWaitStarted = true;
        o.nMaxDelayMs = 60;
        size_t dwNoted = 0;
        std::string strFail = CrashRun(
            [&](const CrashRound &r) {
                unlink(m_strNotes.c_str());
                return child_work(m_db, r.nRound, m_strNotes);
            },
            [&](const CrashRound &r) {
                std::string f = verify(m_db, m_vPaths, m_strNotes);
                std::ifstream in(m_strNotes);
                dwNoted += (size_t)std::count(std::istreambuf_iterator<char>(in),
                                              std::istreambuf_iterator<char>(), '\n');
                if (f.empty() && !r.bKilled)
                    f = "the child ended by itself with " + std::to_string(r.nExitStatus);
                return f;
            },
            o);
        OSDestroy();
        // Across the rounds the children did flush records.
        if (strFail.empty() && dwNoted <= (size_t)CrashRoundCount(o.nRounds))
            strFail = "too few records were flushed";
        return strFail;
    }

    TempHome m_home{"logcrash"};
    DbMakerResult m_db;
    std::vector<std::string> m_vPaths;
    std::string m_strNotes;
};

TEST_F(LogCrash, KillNineLosesNoFlushedRecord)
{
    CrashRunOptions o;
    o.nRounds = 30;
    EXPECT_EQ(run(o), "");
}

// The same over the crash harness's file layer, which drops every write not
// yet synced when the power is cut: what LOGFlush returned for really is on
// stable storage.
TEST_F(LogCrash, PowerLossLosesNoFlushedRecord)
{
    FaultFs fs(m_home.Join("data"));
    CrashRunOptions o;
    o.bPowerLoss = true;
    o.strShadowDir = fs.ShadowDir();
    EXPECT_EQ(run(o), "");
}

namespace {

// Lets the only log file grow: the maker fixes its maximum at its size.
void allow_growth(const DbMakerResult &db)
{
    ASSERT_TRUE(CRFStartup() && CRFMount(db.strCtrlFile.c_str()));
    LogFileDesc_t d;
    ASSERT_TRUE(CRFGetLogGroupDesc(0, &d));
    ASSERT_TRUE(CRFDropLogGroup(0, TRUE));
    d.lwMaxBlocks = 20000;
    d.lwNextBlocks = 2048;
    ASSERT_TRUE(CRFCreateLogGroup(&d));
    CRFDismount();
    CRFShutdown();
}

} // namespace

// A kill at any write of the log file while segments are switched, split,
// extended, merged and shrunk: after it the segments still tile the file,
// the log opens, and every noted record reads back.
TEST_F(LogCrash, SegmentChangesSurviveAKillAtAnyWrite)
{
    // One file, so that every switch needs a split or an extension.
    DbMakerSpec s = DbMakerLogSpec(m_home.Path(), "SEGDB", 1);
    DbMakerResult db;
    std::string strErr;
    ASSERT_TRUE(DbMakeDatabase(s, &db, &strErr)) << strErr;
    ASSERT_TRUE(OSInitialize());
    allow_growth(db);
    // Nearly fill both segments with the restart point left at the start:
    // the first rounds must already grow the file or split a segment.
    lt_small_settings();
    DB_CFG_LOG_COMPRESS_ENABLED = 0;
    ASSERT_TRUE(open_after_last(db, true, false));
    std::vector<uint8_t> fill(1000, 'f');
    for (int i = 0; i < 1850; ++i)
        ASSERT_NE(LOGWrite(fill.data(), (Size32_t)fill.size()), 0u);
    LOGFlush(0);
    close_all();
    FaultFs fs(m_home.Join("data/SEGDB"));
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = o.nMaxDelayMs = 2000; // the child kills itself long before
    std::vector<std::string> vPaths{db.vLogGroups[0].strPath};
    // The largest file and the most segments any round left behind: the
    // next round's shrink (once the restart point has moved) merges and
    // cuts the file back, so the end state alone does not show the growth.
    uint64_t lwMaxBlocks = 0;
    size_t dwMaxSegs = 0;
    std::string strFail = CrashRun(
        [&](const CrashRound &r) {
            unlink(m_strNotes.c_str());
            int fd = open(m_strNotes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
            lt_small_settings();
            // The restart point stays behind in most rounds, so that the
            // log runs out of free segments and splits or grows.
            if (fd < 0 || !open_after_last(db, true, r.nRound % 3 == 2))
                return 2;
            LOGForceShrink(0);
            // Later rounds run longer before the kill.
            fs.KillAt(FaultOp::Write, "log0", 10 + r.nRound * 40 + (int)(r.lwSeed % 40));
            CrashChildStarted();
            static ChildCtx ctx;
            ctx = ChildCtx{r.nRound, fd};
            static WriterArg arg;
            arg = WriterArg{&ctx, 0};
            child_writer(&arg);
            return 0;
        },
        [&](const CrashRound &r) {
            (void)r;
            LtFile f;
            std::string strWhy;
            if (!lt_read_file(vPaths[0], &f, &strWhy))
                return "segments: " + strWhy;
            lwMaxBlocks = std::max<uint64_t>(lwMaxBlocks, f.lwRealBlocks);
            dwMaxSegs = std::max(dwMaxSegs, f.vSegs.size());
            return verify(db, vPaths, m_strNotes);
        },
        o);
    OSDestroy();
    EXPECT_EQ(strFail, "");
    // The rounds did change the segments: after some kill the file had
    // grown or been cut anew, and the segments still tiled it.
    EXPECT_TRUE(lwMaxBlocks > 4097 || dwMaxSegs > 2) << lwMaxBlocks << " " << dwMaxSegs;
    // After the last round the file still reads as segments tiling it.
    LtFile f;
    std::string strWhy;
    ASSERT_TRUE(lt_read_file(vPaths[0], &f, &strWhy)) << strWhy;
}
