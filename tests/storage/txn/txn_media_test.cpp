// Media recovery from a copy of the data files and the archive logs.
//
// A child runs a database in archive mode: it takes an online backup (the
// data files copied between the begin and the end of the backup, with one
// commit inside the backup), then commits transactions one at a time, each
// at its own second of a fake clock, archives twice on the way, leaves one
// transaction unfinished with its redo durable, notes the LSN after every
// commit and the test pages as they were then, and is killed.  The parent
// puts the copied data files back and recovers them the way a restore does:
// restart LSN set to the backup's begin, reopened without instance
// recovery, the archive files in LSN order, then the online logs.  Checked:
// to an LSN and to a time point the pages are those the original had at
// that point; to the end of the logs the unfinished transaction is undone;
// a time point inside the backup answers the wrong end condition; logs that
// end before the restrict LSN fail.  A replay over more changed pages than
// its pool holds writes pages back to make room and ends.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "src/storage/ctrlfile/crf.h"
#include "src/storage/txn/txn_media.h"
#include "tests/storage/txn/txn_rec_env.h"
#include "tests/support/fixed_clock.h"

using namespace recenv;

// The fake clock: every caller of time() in this program reads it while it
// is set (commit time points among them); 0 gives the real time.
static std::atomic<long> g_tmFake{0};

extern "C" time_t time(time_t *pt)
{
    return FixedClockTime((time_t)g_tmFake.load(), pt);
}

namespace {

constexpr int kCommits = 6;
constexpr long kBase = 1900000000; // the fake second of the first commit after the backup

// What the child noted.
struct Notes {
    Lsn_t lsnBegin = 0, lsnEnd = 0;
    std::vector<Lsn_t>
        vAfter; // the end of the log's records after commit k (k = 1 .. kCommits), [0] after the backup
    std::vector<std::vector<Uint8_t>> vPages; // the test pages after commit k, [0] after the backup
};

std::vector<Uint8_t> ReadTestPages()
{
    std::vector<Uint8_t> v;
    for (Id32_t p = 0; p < kPages; p++) {
        PageP_t pg = BUFLatch(kDataFile, kFirstPage + p, 0, nullptr);
        if (pg == nullptr)
            return {};
        const Uint8_t *b = (const Uint8_t *)pg;
        v.insert(v.end(), b, b + PAGE_SIZE_DATA);
        BUFUnlatch(pg);
    }
    return v;
}

class TxnMedia : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(MakeDatabase(m_home.Path(), true, &m_db), "");
        m_files = FilesOf(m_db);
        m_dwPool = DB_CFG_BUF_DATA_BUFFER_PAGES;
        DB_CFG_BUF_DATA_BUFFER_PAGES = 256;
        m_strNotes = m_home.Join("notes");
        m_strBackup = m_home.Join("backup");
        m_strCrashed = m_home.Join("crashed");
    }
    void TearDown() override
    {
        DB_CFG_BUF_DATA_BUFFER_PAGES = m_dwPool;
        g_tmFake = 0;
    }

    bool Note(const Notes &n)
    {
        std::ofstream f(m_strNotes, std::ios::binary | std::ios::trunc);
        f << n.lsnBegin << " " << n.lsnEnd << " " << n.vAfter.size() << "\n";
        for (size_t k = 0; k < n.vAfter.size(); k++) {
            f << n.vAfter[k] << "\n";
            f.write((const char *)n.vPages[k].data(), (std::streamsize)n.vPages[k].size());
            f << "\n";
        }
        f.close();
        return f.good();
    }

    Notes ReadNotes()
    {
        Notes n;
        std::ifstream f(m_strNotes, std::ios::binary);
        size_t c = 0;
        f >> n.lsnBegin >> n.lsnEnd >> c;
        for (size_t k = 0; k < c && f; k++) {
            Lsn_t l = 0;
            f >> l;
            f.get();
            std::vector<Uint8_t> v((size_t)kPages * PAGE_SIZE_DATA);
            f.read((char *)v.data(), (std::streamsize)v.size());
            f.get();
            n.vAfter.push_back(l);
            n.vPages.push_back(v);
        }
        return n;
    }

    // The original database: the backup, the commits, the unfinished one.
    int Child()
    {
        std::string s;
        if (!Open(m_db.strCtrlFile, TRUE, &s))
            return 2;
        Notes n;
        n.lsnBegin = SMBeginBackup();
        if (n.lsnBegin == 0 || !CopyFiles(m_files.vData, m_strBackup, false).empty())
            return 3;
        std::mt19937 rng(7);
        // A commit inside the backup, at a second before every later one.
        g_tmFake = kBase - 10;
        AcXid_t a = Begin();
        for (Id32_t p = 0; p < kPages; p += 3)
            if (!Change(a, kFirstPage + p, (Uint8_t)(0x10 + p)))
                return 4;
        if (!TMCommitTransactionFunc(a))
            return 4;
        n.lsnEnd = SMEndBackup();
        if (n.lsnEnd == 0)
            return 5;
        // The end of every record written so far.
        Lsn_t l = LOGFlush(0);
        n.vAfter.push_back(l);
        n.vPages.push_back(ReadTestPages());
        for (int k = 1; k <= kCommits; k++) {
            g_tmFake = kBase + k;
            a = Begin();
            for (int i = 0; i < 4; i++)
                if (!Change(a, kFirstPage + (Id32_t)(rng() % kPages), (Uint8_t)(rng() | 1)))
                    return 6;
            if (!TMCommitTransactionFunc(a))
                return 7;
            l = LOGFlush(0);
            n.vAfter.push_back(l);
            n.vPages.push_back(ReadTestPages());
            // Archive files end after the backup's and after the third
            // commit; the rest stays in the online logs only.
            if (k == 3 && !SMLogForceArchive())
                return 8;
        }
        g_tmFake = kBase + 100;
        a = Begin();
        for (Id32_t p = 0; p < kPages; p++)
            if (!Change(a, kFirstPage + p, 0xEE))
                return 9;
        if (!SyncRedo(a) || !FlushPages())
            return 10;
        if (!Note(n))
            return 11;
        CrashChildStarted();
        sleep(30);
        return 0;
    }

    struct Archive {
        Lsn_t lsnStart, lsnEnd;
        std::string strPath;
        bool operator<(const Archive &o) const { return lsnStart < o.lsnStart; }
    };

    // The archive files of the database in LSN order (engine mounted).
    std::vector<Archive> ArchiveFiles()
    {
        std::vector<Archive> v;
        for (const auto &e : std::filesystem::directory_iterator(m_db.strArchivePath)) {
            Archive a{0, 0, e.path().string()};
            if (SMIsArchiveFileInRange(e.path().c_str(), LOG_FIRST_LSN, ~0ull >> 1, &a.lsnStart, &a.lsnEnd))
                v.push_back(a);
        }
        std::sort(v.begin(), v.end());
        return v;
    }

    // Puts the crashed database back with the backup's data files, mounts
    // it, sets the restart LSN to the backup's begin, reopens it without
    // instance recovery and begins a recovery; the handle, or NULL with *ps.
    Handle_t BeginRecovery(const Notes &n, Lsn_t lsnRestrict, RecoveryMethod m, std::string *ps)
    {
        *ps = CopyFiles(m_files.vAll, m_strCrashed, true);
        if (ps->empty())
            *ps = CopyFiles(m_files.vData, m_strBackup, true);
        namespace fs = std::filesystem;
        for (const auto &e : fs::directory_iterator(m_db.strArchivePath))
            if (std::find(m_vArchives.begin(), m_vArchives.end(), e.path().filename().string()) ==
                m_vArchives.end())
                fs::remove(e.path());
        if (!ps->empty() || !Mount(m_db.strCtrlFile, ps))
            return nullptr;
        if (!CRFSetDatabaseRestartLSN(n.lsnBegin) || !SMDismountDatabase() ||
            !SMMountDatabase(m_db.strCtrlFile.c_str()) || !SMOpenDatabase(FALSE, FALSE)) {
            *ps = std::string("reopen: ") + ELOGGetLastErrorMsg();
            return nullptr;
        }
        Handle_t h = SMBeginRecovery(n.lsnBegin, lsnRestrict, &m);
        if (h == nullptr)
            *ps = std::string("begin: ") + ELOGGetLastErrorMsg();
        return h;
    }

    // The restore's steps: each archive file, then the online logs while
    // more is asked for.  The last state; *pnSteps the steps taken.
    RecoveryState_t Run(Handle_t h, int *pnSteps)
    {
        RecoveryState_t st = RECOVERY_NEED_NEXT_FILE;
        *pnSteps = 0;
        m_vRan = ArchiveFiles();
        for (const Archive &a : m_vRan) {
            st = SMRecoveryNext(h, a.strPath.c_str());
            ++*pnSteps;
            if (st != RECOVERY_NEED_NEXT_FILE)
                break;
        }
        if (st == RECOVERY_NEED_NEXT_FILE) {
            st = SMRecoveryNext(h, nullptr);
            ++*pnSteps;
        }
        (void)SMEndRecovery(h);
        // Ending twice is safe.
        (void)SMEndRecovery(h);
        return st;
    }

    // "" when the test pages equal the original's snapshot (their content
    // and sequence; the header's memory fields and check word aside).
    std::string SamePages(const std::vector<Uint8_t> &want)
    {
        const std::vector<Uint8_t> got = ReadTestPages();
        if (got.size() != want.size())
            return "test pages cannot be read";
        for (Id32_t p = 0; p < kPages; p++)
            if (!ustest::SameContent(got.data() + (size_t)p * PAGE_SIZE_DATA,
                                     want.data() + (size_t)p * PAGE_SIZE_DATA)) {
                const Uint8_t *g = got.data() + (size_t)p * PAGE_SIZE_DATA;
                const Uint8_t *w = want.data() + (size_t)p * PAGE_SIZE_DATA;
                return "page " + std::to_string(kFirstPage + p) + " differs from the original's: value " +
                       std::to_string(g[kArea]) + " sequence " + std::to_string(kv_get_le64(g + 8)) +
                       ", the original's " + std::to_string(w[kArea]) + " and " +
                       std::to_string(kv_get_le64(w + 8));
            }
        return "";
    }

    TempHome m_home{"media"};
    DbMakerResult m_db;
    DbFiles m_files;
    Count_t m_dwPool = 0;
    std::string m_strNotes, m_strBackup, m_strCrashed;
    std::vector<std::string> m_vArchives; // names in the archive folder after the child
    std::vector<Archive> m_vRan;          // the archive files of the last run
};

TEST_F(TxnMedia, RecoveryToAnLsnToTheEndAndToATimePoint)
{
    CrashRunOptions o;
    o.bWaitStarted = true;
    // The child reports only after its whole script (open, backup, the
    // commits, an archive switch, the page flush): under a slowing
    // sanitizer on a loaded machine that takes longer than the harness's
    // default wait.
    o.nStartTimeoutMs = 300000;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = 0;
    o.nRounds = 1;
    std::string strFail = CrashRun([&](const CrashRound &) { return Child(); },
                                   [&](const CrashRound &r) -> std::string {
                                       if (!r.bKilled)
                                           return "child ended with " + std::to_string(r.nExitStatus);
                                       return CopyFiles(m_files.vAll, m_strCrashed, false);
                                   },
                                   o);
    ASSERT_EQ(strFail, "");
    g_tmFake = 0;
    const Notes n = ReadNotes();
    ASSERT_EQ(n.vAfter.size(), (size_t)kCommits + 1);
    for (const auto &e : std::filesystem::directory_iterator(m_db.strArchivePath))
        m_vArchives.push_back(e.path().filename().string());
    ASSERT_GE(m_vArchives.size(), 2u);
    std::string s;
    int nSteps = 0;

    {
        SCOPED_TRACE("to an LSN inside the second archive file (backup_point_last with a later end)");
        RecoveryMethod m{};
        m.recMode = RECOVERY_LSN;
        m.lsnEnd = n.vAfter[2];
        Handle_t h = BeginRecovery(n, n.lsnEnd, m, &s);
        ASSERT_NE(h, nullptr) << s;
        EXPECT_EQ(Run(h, &nSteps), RECOVERY_FINISHED) << ELOGGetLastErrorMsg();
        // Ended in the archive file that holds the end; the ones after it
        // and the online logs were not needed (the archive files are read
        // ahead by a scan that reads the archive file alone: online blocks
        // it loaded past a file's end would be replayed in place of the
        // next file's).
        int nNeeded = 0;
        while (nNeeded < (int)m_vRan.size() && m_vRan[nNeeded].lsnEnd <= n.vAfter[2])
            nNeeded++;
        EXPECT_LT(nNeeded, (int)m_vRan.size());
        EXPECT_EQ(nSteps, nNeeded + 1);
        EXPECT_EQ(SamePages(n.vPages[2]), "");
        Close();
    }
    {
        SCOPED_TRACE("to the end of the logs: the unfinished transaction is undone");
        RecoveryMethod m{};
        m.recMode = RECOVERY_LSN;
        Handle_t h = BeginRecovery(n, 0, m, &s);
        ASSERT_NE(h, nullptr) << s;
        EXPECT_EQ(Run(h, &nSteps), RECOVERY_FINISHED) << ELOGGetLastErrorMsg();
        EXPECT_EQ(nSteps, (int)m_vRan.size() + 1);
        const std::vector<Uint8_t> got = ReadTestPages();
        ASSERT_EQ(got.size(), n.vPages[kCommits].size());
        for (Id32_t p = 0; p < kPages; p++) {
            const size_t o2 = (size_t)p * PAGE_SIZE_DATA;
            EXPECT_EQ(got[o2 + kArea], n.vPages[kCommits][o2 + kArea]) << "page " << p;
            // The change and its compensation came after the last commit.
            EXPECT_EQ(kv_get_le64(got.data() + o2 + 8), kv_get_le64(n.vPages[kCommits].data() + o2 + 8) + 2);
        }
        Close();
        EXPECT_EQ(CheckUndoQuiet(m_db.vDataFiles[kUndoFile].strPath), "");
        // The recovered database opens again with recovery.
        ASSERT_TRUE(Open(m_db.strCtrlFile, TRUE, &s)) << s;
        Close();
    }
    {
        SCOPED_TRACE("to a time point: the commit at that second is kept, the next one is not");
        RecoveryMethod m{};
        m.recMode = RECOVERY_TIME;
        m.tmEnd = kBase + 4;
        Handle_t h = BeginRecovery(n, n.lsnEnd, m, &s);
        ASSERT_NE(h, nullptr) << s;
        EXPECT_EQ(Run(h, &nSteps), RECOVERY_FINISHED) << ELOGGetLastErrorMsg();
        EXPECT_EQ(SamePages(n.vPages[4]), "");
        Close();
    }
    {
        SCOPED_TRACE("a time point before the backup's end");
        RecoveryMethod m{};
        m.recMode = RECOVERY_TIME;
        m.tmEnd = kBase - 20;
        Handle_t h = BeginRecovery(n, n.lsnEnd, m, &s);
        ASSERT_NE(h, nullptr) << s;
        EXPECT_EQ(Run(h, &nSteps), RECOVERY_WRONG_END_CONDITION);
        Close();
    }
    {
        SCOPED_TRACE("logs that end before the restrict LSN");
        RecoveryMethod m{};
        m.recMode = RECOVERY_LSN;
        Handle_t h = BeginRecovery(n, n.vAfter[kCommits] + 1000000, m, &s);
        ASSERT_NE(h, nullptr) << s;
        EXPECT_EQ(Run(h, &nSteps), RECOVERY_FAILED);
        Close();
    }
    {
        SCOPED_TRACE("the beginning's refusals");
        RecoveryMethod m{};
        m.recMode = RECOVERY_LSN;
        m.lsnEnd = n.lsnBegin + 100;
        Handle_t h = BeginRecovery(n, n.lsnBegin + 100, m, &s);
        ASSERT_NE(h, nullptr) << s;
        // One recovery at a time.
        Handle_t h2 = SMBeginRecovery(n.lsnBegin, 0, &m);
        EXPECT_EQ(h2, nullptr);
        EXPECT_EQ(ELOGGetLastError(), TMERR_RECOVERY_BUSY);
        // A recovery given up between steps is ended by the end call.
        EXPECT_TRUE(SMEndRecovery(h));
        h2 = SMBeginRecovery(n.lsnBegin, 0, &m);
        EXPECT_NE(h2, nullptr);
        EXPECT_TRUE(SMEndRecovery(h2));
        Close();
        ASSERT_TRUE(Mount(m_db.strCtrlFile, &s)) << s;
        m.lsnEnd = n.lsnBegin + 100;
        EXPECT_EQ(SMBeginRecovery(n.lsnBegin, n.lsnBegin + 200, &m), nullptr);
        EXPECT_EQ(ELOGGetLastError(), TMERR_RECOVERY_END_BELOW_RESTRICT);
        m.recMode = RECOVERY_INVALID;
        EXPECT_EQ(SMBeginRecovery(n.lsnBegin, 0, &m), nullptr);
        EXPECT_EQ(ELOGGetLastError(), TMERR_RECOVERY_ARGS);
        EXPECT_EQ(SMRecoveryNext(&m, nullptr), RECOVERY_FAILED);
        Close();
    }
}

// Ends the process with a message when a step is still running after its
// bound: a replay that stalls fails the test instead of hanging it.
class Watchdog {
public:
    Watchdog(const char *szWhat, int nSeconds)
        : m_t([this, szWhat, nSeconds] {
              std::unique_lock<std::mutex> g(m_m);
              if (!m_cv.wait_for(g, std::chrono::seconds(nSeconds), [this] { return m_bDone; })) {
                  fprintf(stderr, "%s still running after %d s\n", szWhat, nSeconds);
                  _exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> g(m_m);
            m_bDone = true;
        }
        m_cv.notify_one();
        m_t.join();
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    bool m_bDone = false;
    std::thread m_t;
};

// The pages of the user data file past its header, all changed by the
// replay below; the recovery's pool holds fewer frames than that.
constexpr Id32_t kWidePages = 62;
constexpr Count_t kTinyPool = 32;

TEST_F(TxnMedia, ReplayOverMorePagesThanThePoolHoldsEnds)
{
    std::string s;
    ASSERT_TRUE(Open(m_db.strCtrlFile, TRUE, &s)) << s;
    // Every page past the header moved beyond the file's incarnation, so
    // the replay applies their changes.
    const Uint64_t lwFileSeq = TSGetDataFileSeq(kDataFile);
    for (Id32_t p = kFirstPage; p < kFirstPage + kWidePages; p++) {
        PageP_t pg = latch_x(kDataFile, p);
        ASSERT_NE(pg, nullptr) << "page " << p;
        if (pg->lwPageSequence <= lwFileSeq)
            pg->lwPageSequence = lwFileSeq + 1;
        EXPECT_TRUE(BUFMarkDirtyNoLog(pg));
        BUFUnlatch(pg);
    }
    Notes n;
    n.lsnBegin = SMBeginBackup();
    ASSERT_NE(n.lsnBegin, 0u) << ELOGGetLastErrorMsg();
    ASSERT_EQ(CopyFiles(m_files.vData, m_strBackup, false), "");
    n.lsnEnd = SMEndBackup();
    ASSERT_NE(n.lsnEnd, 0u) << ELOGGetLastErrorMsg();
    // Three committed passes over every page, each a transaction of its own.
    std::vector<Uint8_t> want(kWidePages);
    for (int k = 1; k <= 3; k++) {
        const AcXid_t a = Begin();
        for (Id32_t i = 0; i < kWidePages; i++) {
            want[i] = (Uint8_t)(k * 64 + i);
            ASSERT_TRUE(Change(a, kFirstPage + i, want[i])) << ELOGGetLastErrorMsg();
        }
        ASSERT_TRUE(TMCommitTransactionFunc(a));
    }
    Close();
    ASSERT_EQ(CopyFiles(m_files.vAll, m_strCrashed, false), "");

    DB_CFG_BUF_DATA_BUFFER_PAGES = kTinyPool;
    RecoveryMethod m{};
    m.recMode = RECOVERY_LSN;
    Handle_t h = BeginRecovery(n, n.lsnEnd, m, &s);
    ASSERT_NE(h, nullptr) << s;
    int nSteps = 0;
    {
        Watchdog w("media recovery over more pages than its pool", 120);
        EXPECT_EQ(Run(h, &nSteps), RECOVERY_FINISHED) << ELOGGetLastErrorMsg();
    }
    for (Id32_t i = 0; i < kWidePages; i++) {
        PageP_t pg = BUFLatch(kDataFile, kFirstPage + i, 0, nullptr);
        ASSERT_NE(pg, nullptr) << "page " << kFirstPage + i;
        EXPECT_EQ(ValueOf(pg), want[i]) << "page " << kFirstPage + i;
        BUFUnlatch(pg);
    }
    Close();
}

} // namespace
