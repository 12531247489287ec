// Recovery's undo step after kill -9: a child commits transactions, leaves
// two unfinished (their redo in the log, some of their pages written), and
// is killed; the reopen replays the log (each redo mode in turn) and the
// undo step rolls the unfinished ones back.  The committed values are all
// there, the unfinished changes are gone, the undo tablespace read from its
// layout alone holds no active transaction, and the pages take new
// transactions.  Also: every redo mode and worker count gives byte-identical
// data files from the same log (parallel redo also when its workers meet
// queues the reader is reusing), and so do a second recovery of the
// recovered database and a recovery killed midway and run again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "src/storage/buffer/buf_internal.h"
#include "src/storage/txn/txn_rec_ahead.h"
#include "src/storage/txn/txn_rec_para_ahead.h"
#include "src/storage/txn/txn_rec_para_wait.h"
#include "tests/storage/txn/txn_rec_env.h"
#include "tests/support/fault_fs.h"

using namespace recenv;

namespace {

constexpr int kCommits = 40;

class TxnRecUndo : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(MakeDatabase(m_home.Path(), false, &m_db), "");
        m_files = FilesOf(m_db);
        for (const DbMakerDataFile &f : m_db.vDataFiles)
            if (f.wFileId == kUndoFile)
                m_strUndo = f.strPath;
        m_dwPool = DB_CFG_BUF_DATA_BUFFER_PAGES;
        DB_CFG_BUF_DATA_BUFFER_PAGES = 256;
    }
    void TearDown() override
    {
        DB_CFG_BUF_DATA_BUFFER_PAGES = m_dwPool;
        DB_CFG_TM_REDO_MODE = 0;
        DB_CFG_TM_PARA_REDO_WORKER_NUM = 4;
        DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN = 2097152;
    }

    // The committed values the child reaches (the model), from the seed.
    static std::vector<Uint8_t> Committed(uint64_t lwSeed, const std::vector<Uint8_t> &vStart,
                                          int nCommits = kCommits)
    {
        std::vector<Uint8_t> v = vStart;
        std::mt19937_64 rng(lwSeed);
        for (int t = 0; t < nCommits; t++) {
            const int n = 1 + (int)(rng() % 3);
            for (int i = 0; i < n; i++) {
                const Id32_t p = (Id32_t)(rng() % kPages);
                v[p] = (Uint8_t)(rng() | 1);
            }
        }
        return v;
    }

    // The child: the committed transactions of the model, then two
    // transactions left unfinished over every page, their redo durable and
    // half of the pages written with their changes.
    //
    // With an acknowledgement file (fdAck >= 0) the kill delay counts from
    // the open: each commit that has returned is noted there with one byte,
    // synced, and "U" follows once the unfinished transactions' redo is
    // durable.
    int Child(uint64_t lwSeed, int fdAck = -1)
    {
        std::string s;
        if (!Open(m_db.strCtrlFile, TRUE, &s))
            return 2;
        auto note = [fdAck](char c) { return write(fdAck, &c, 1) == 1 && fsync(fdAck) == 0; };
        if (fdAck >= 0)
            CrashChildStarted();
        std::mt19937_64 rng(lwSeed);
        for (int t = 0; t < kCommits; t++) {
            const AcXid_t a = Begin();
            const int n = 1 + (int)(rng() % 3);
            for (int i = 0; i < n; i++) {
                const Id32_t p = (Id32_t)(rng() % kPages);
                if (!Change(a, kFirstPage + p, (Uint8_t)(rng() | 1)))
                    return 3;
            }
            if (!TMCommitTransactionFunc(a))
                return 4;
            if (fdAck >= 0 && !note('c'))
                return 8;
        }
        const AcXid_t u1 = Begin(), u2 = Begin();
        for (Id32_t p = 0; p < kPages; p++) {
            // Two changes each, so the undo walks more than one record a page.
            const AcXid_t u = p % 2 == 0 ? u1 : u2;
            if (!Change(u, kFirstPage + p, 0xE0) || !Change(u, kFirstPage + p, (Uint8_t)(0xF0 + p % 16)))
                return 5;
        }
        if (!SyncRedo(u1) || !SyncRedo(u2))
            return 6;
        if (fdAck >= 0 && !note('U'))
            return 8;
        for (Id32_t p = 0; p < kPages; p += 2) {
            PageP_t pg = latch_x(kDataFile, kFirstPage + p);
            if (pg == nullptr || !BUFFlushPage(pg))
                return 7;
            BUFUnlatch(pg);
        }
        if (fdAck < 0)
            CrashChildStarted();
        sleep(30);
        return 0;
    }

    // After a kill (and a power loss): recovery in the round's redo mode,
    // then its undo step. nAcked commits were acknowledged (the one after
    // them may be there too); with bUnfinished the unfinished transactions'
    // redo was durable, so their changes are on the pages before the undo
    // step. The pages take new transactions afterwards, and the undo
    // tablespace holds no active transaction. "" or what failed.
    std::string Verify(const CrashRound &r, const std::vector<Uint8_t> &vStart, int nAcked, bool bUnfinished)
    {
        DB_CFG_TM_REDO_MODE = (Count_t)(r.nRound % 3);
        DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN = 16;
        std::string s;
        if (!Open(m_db.strCtrlFile, TRUE, &s)) {
            Close();
            return s;
        }
        std::vector<Uint8_t> v = Values();
        if (v.size() != kPages)
            s = "the test pages cannot be read";
        for (Id32_t p = 0; p < kPages && s.empty() && bUnfinished; p++)
            if (v[p] != 0xF0 + p % 16)
                s = "page " + std::to_string(p) + " lacks its unfinished change after redo";
        if (s.empty() && !SMRecoveryDatabaseUndo())
            s = std::string("undo: ") + ELOGGetLastErrorMsg();
        std::vector<Uint8_t> vWant = Committed(r.lwSeed, vStart, nAcked);
        if (s.empty()) {
            v = Values();
            if (v != vWant && (nAcked == kCommits || v != Committed(r.lwSeed, vStart, nAcked + 1)))
                s = "values after the undo are not those of " + std::to_string(nAcked) +
                    " acknowledged commits (nor of one more)";
            vWant = v;
        }
        // Once per open: a second call does nothing.
        if (s.empty() && !SMRecoveryDatabaseUndo())
            s = "second undo call";
        // The pages take new transactions, which commit.
        if (s.empty()) {
            const AcXid_t a = Begin();
            for (Id32_t p = 0; p < kPages && s.empty(); p++)
                if (!Change(a, kFirstPage + p, (Uint8_t)(vWant[p] ^ 0x40)))
                    s = "page " + std::to_string(p) + " cannot be changed again";
            if (s.empty() && !TMCommitTransactionFunc(a))
                s = "commit after the undo";
        }
        Close();
        if (s.empty())
            s = CheckUndoQuiet(m_strUndo);
        return s;
    }

    // The child killed once, right after its work, its files copied into
    // strCrashed; "" or what went wrong.
    std::string CrashOnce(const std::string &strCrashed)
    {
        if (StartValues().size() != kPages)
            return "the test pages cannot be read";
        return CrashOnceAndCopy([&](const CrashRound &r) { return Child(r.lwSeed); }, m_files.vAll,
                                strCrashed);
    }

    // An open with recovery and a close; the data files' bytes into *pv.
    // With pnHeld, the frames still held for a read-ahead after the open
    // into *pnHeld. "" or what failed.
    std::string Recover(std::vector<std::vector<Uint8_t>> *pv, Count_t *pnHeld = nullptr)
    {
        std::string s;
        const bool bOpen = Open(m_db.strCtrlFile, TRUE, &s);
        if (bOpen && pnHeld != nullptr) {
            *pnHeld = 0;
            for (Count_t i = 0; i < BUF_m_dwPages; i++)
                *pnHeld += BUF_m_aBufFrames[i].byReadAhead.load() != 0 ? 1 : 0;
        }
        Close();
        if (!bOpen)
            return s;
        pv->clear();
        for (const std::string &f : m_files.vData)
            pv->push_back(tstest::ReadAll(f));
        return "";
    }

    // Crashes the child once into strCrashed and recovers a copy of it in
    // mode 2: the data files every other mode must give, into *pv.
    std::string CrashAndRecoverSerial(const std::string &strCrashed, std::vector<std::vector<Uint8_t>> *pv)
    {
        std::string s = CrashOnce(strCrashed);
        if (!s.empty())
            return s;
        DB_CFG_TM_REDO_MODE = 2;
        return RecoverCopy(strCrashed, pv);
    }

    // Recovers a fresh copy of the crashed files in the current mode.
    std::string RecoverCopy(const std::string &strCrashed, std::vector<std::vector<Uint8_t>> *pv,
                            Count_t *pnHeld = nullptr)
    {
        const std::string s = CopyFiles(m_files.vAll, strCrashed, true);
        return s.empty() ? Recover(pv, pnHeld) : s;
    }

    std::vector<Uint8_t> StartValues()
    {
        std::string s;
        std::vector<Uint8_t> v;
        if (Open(m_db.strCtrlFile, FALSE, &s))
            v = Values();
        Close();
        return v;
    }

    TempHome m_home{"recundo"};
    DbMakerResult m_db;
    DbFiles m_files;
    std::string m_strUndo;
    Count_t m_dwPool = 0;
};

TEST_F(TxnRecUndo, KilledWithUnfinishedTransactionsRecoveryUndoesThem)
{
    const std::vector<Uint8_t> vStart = StartValues();
    ASSERT_EQ(vStart.size(), kPages);
    const std::string strPristine = m_home.Join("pristine");
    ASSERT_EQ(CopyFiles(m_files.vAll, strPristine, false), "");
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = 10;
    o.nRounds = 3;
    testing::internal::CaptureStdout();
    std::string strFail = CrashRun([&](const CrashRound &r) { return Child(r.lwSeed); },
                                   [&](const CrashRound &r) -> std::string {
                                       if (!r.bKilled)
                                           return "child ended with " + std::to_string(r.nExitStatus);
                                       std::string s = Verify(r, vStart, kCommits, true);
                                       if (s.empty())
                                           s = CopyFiles(m_files.vAll, strPristine, true);
                                       return s;
                                   },
                                   o);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strFail, "") << strOut;
    EXPECT_NE(strOut.find("instance recovery... 4: start undo"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("instance recovery... 4: finish undo, waste "), std::string::npos) << strOut;
}

TEST_F(TxnRecUndo, PowerLossKeepsTheAcknowledgedCommitsAndUndoesTheRest)
{
    // The cut comes at a random moment of the commits (or after them) and
    // drops every write of the log, data and control files not yet synced.
    const std::vector<Uint8_t> vStart = StartValues();
    ASSERT_EQ(vStart.size(), kPages);
    const std::string strPristine = m_home.Join("pristine");
    ASSERT_EQ(CopyFiles(m_files.vAll, strPristine, false), "");
    const std::string strAck = m_home.Join("acks");
    // The child's files go through a FaultFs of its own; the parent's
    // recovery runs on the plain files.
    const std::string strShadow = m_home.Join("shadow");
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = 600;
    o.nRounds = 5;
    o.bPowerLoss = true;
    o.strShadowDir = strShadow;
    int nMidway = 0, nRolledBack = 0;
    testing::internal::CaptureStdout();
    std::string strFail = CrashRun(
        [&](const CrashRound &r) {
            FaultFs::SettleAt(strShadow);
            new FaultFs(m_home.Path(), strShadow); // lives until the child's _exit
            const int fd = open(strAck.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            return fd < 0 ? 9 : Child(r.lwSeed, fd);
        },
        [&](const CrashRound &r) -> std::string {
            const std::vector<Uint8_t> vAcks = tstest::ReadAll(strAck);
            const std::string strAcks(vAcks.begin(), vAcks.end());
            const int nAcked = (int)std::count(strAcks.begin(), strAcks.end(), 'c');
            nMidway += nAcked < kCommits ? 1 : 0;
            nRolledBack += r.nRolledBack;
            if (!r.bKilled)
                return "child ended with " + std::to_string(r.nExitStatus);
            std::string s = Verify(r, vStart, nAcked, strAcks.find('U') != std::string::npos);
            if (s.empty())
                s = CopyFiles(m_files.vAll, strPristine, true);
            return s;
        },
        o);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strFail, "") << strOut;
    EXPECT_GT(nRolledBack, 0) << "no file went through the FaultFs";
    printf("%d of %d rounds cut before the last commit\n", nMidway, CrashRoundCount(o.nRounds));
}

TEST_F(TxnRecUndo, EveryRedoModeGivesTheSameDataFiles)
{
    const std::string strCrashed = m_home.Join("crashed");
    ASSERT_EQ(CrashOnce(strCrashed), "");
    struct Mode {
        Count_t dwMode, dwWorkers, dwQueueLen;
    };
    const Mode aModes[] = {{2, 0, 0}, {1, 0, 0}, {0, 1, 8}, {0, 2, 8}, {0, 4, 16}, {0, 8, 2097152}};
    std::vector<std::vector<Uint8_t>> vFirst;
    for (const Mode &m : aModes) {
        ASSERT_EQ(CopyFiles(m_files.vAll, strCrashed, true), "");
        DB_CFG_TM_REDO_MODE = m.dwMode;
        if (m.dwWorkers != 0) {
            DB_CFG_TM_PARA_REDO_WORKER_NUM = m.dwWorkers;
            DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN = m.dwQueueLen;
        }
        std::string s;
        const bool bOpen = Open(m_db.strCtrlFile, TRUE, &s);
        Close();
        ASSERT_TRUE(bOpen) << s << " mode " << m.dwMode << " workers " << m.dwWorkers;
        std::vector<std::vector<Uint8_t>> v;
        for (const std::string &f : m_files.vData)
            v.push_back(tstest::ReadAll(f));
        if (vFirst.empty()) {
            vFirst = v;
            continue;
        }
        for (size_t i = 0; i < v.size(); i++)
            EXPECT_EQ(FirstDifference(v[i], vFirst[i]), "")
                << m_files.vData[i] << " differs in mode " << m.dwMode << " with " << m.dwWorkers
                << " workers";
    }
}

// Parallel redo with queues of four tasks, so the reader takes each queue
// back and fills it again all the time, with the read-ahead along the log
// and pauses where a worker found its next queue handed over and where the
// reader took a queue back: a worker that looks at a queue as the reader
// reuses it must take the new handover's tasks, never count the old one as
// the new. Every worker count gives the files of mode 2.
TEST_F(TxnRecUndo, ParallelRedoWorkersMeetingReusedQueuesGiveTheFilesOfMode2)
{
    const std::string strCrashed = m_home.Join("crashed");
    std::vector<std::vector<Uint8_t>> vSerial, v;
    ASSERT_EQ(CrashAndRecoverSerial(strCrashed, &vSerial), "");
    auto recover = [&](std::vector<std::vector<Uint8_t>> *pv) { return RecoverCopy(strCrashed, pv); };
    ASSERT_NE(DB_CFG_TM_REDO_READAHEAD_KB, 0u);
    struct Restore {
        Count_t dwQueues = DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM;
        ~Restore()
        {
            TM_g_pfnParaRedoStep.store(nullptr);
            DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM = dwQueues;
        }
    } restore;
    // Every other worker pauses long before each queue, so the others finish
    // queues ahead of it and wait at a queue it has not finished; when it
    // finishes, they look at that queue again while the reader takes it back
    // and fills it anew (a short pause of each, longer for the reader).
    TM_g_pfnParaRedoStep.store([](Bool_t bReader) {
        static std::atomic<int> nThreads{0};
        thread_local const bool bSlow = nThreads.fetch_add(1) % 2 == 0;
        std::this_thread::sleep_for(std::chrono::microseconds(bReader ? 300 : bSlow ? 2000 : 100));
    });
    DB_CFG_TM_REDO_MODE = 0;
    DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN = 4;
    DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM = 2;
    for (int nRun = 0; nRun < 3; nRun++) {
        for (Count_t dwWorkers : {2, 3}) {
            DB_CFG_TM_PARA_REDO_WORKER_NUM = dwWorkers;
            ASSERT_EQ(recover(&v), "") << dwWorkers << " workers, run " << nRun;
            for (size_t i = 0; i < v.size(); i++)
                ASSERT_EQ(FirstDifference(v[i], vSerial[i]), "")
                    << m_files.vData[i] << " with " << dwWorkers << " workers, run " << nRun;
        }
    }
}

// Parallel redo whose workers read the pages of their own coming tasks
// ahead, from a window of one page (always full) up to the default share,
// over queues of four tasks (the window's look-ahead walks into queues
// handed over after the one applied and wraps around them): every worker
// count gives the files of mode 2, the windows asked for pages, and no
// frame is left held against the free scanner once the open is done.
TEST_F(TxnRecUndo, ParallelRedoWorkersReadingAheadOfTheirTasksGiveTheFilesOfMode2)
{
    const std::string strCrashed = m_home.Join("crashed");
    ASSERT_EQ(CrashOnce(strCrashed), "");
    Count_t nHeld = 0;
    auto recover = [&](std::vector<std::vector<Uint8_t>> *pv) -> std::string {
        const std::string s = CopyFiles(m_files.vAll, strCrashed, true);
        return s.empty() ? Recover(pv, &nHeld) : s;
    };
    DB_CFG_TM_REDO_MODE = 2;
    std::vector<std::vector<Uint8_t>> vSerial, v;
    ASSERT_EQ(recover(&vSerial), "");
    struct Restore {
        Count_t dwPct = DB_CFG_TM_PARA_REDO_AHEAD_PCT;
        Count_t dwQueues = DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM;
        ~Restore()
        {
            DB_CFG_TM_PARA_REDO_AHEAD_PCT = dwPct;
            DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM = dwQueues;
        }
    } restore;
    DB_CFG_TM_REDO_MODE = 0;
    DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN = 4;
    DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM = 3;
    // The pool of 256 pages: 1% is two pages, one for each of two workers.
    const struct {
        Count_t dwPct, dwWorkers;
    } aCases[] = {{1, 2}, {25, 1}, {25, 4}};
    for (const auto &c : aCases) {
        DB_CFG_TM_PARA_REDO_AHEAD_PCT = c.dwPct;
        DB_CFG_TM_PARA_REDO_WORKER_NUM = c.dwWorkers;
        const std::string strCase =
            std::to_string(c.dwWorkers) + " workers, " + std::to_string(c.dwPct) + "%";
        const Uint64_t lwAsked = TM_g_lwParaRedoAheadPages.load();
        ASSERT_EQ(recover(&v), "") << strCase;
        for (size_t i = 0; i < v.size(); i++)
            ASSERT_EQ(FirstDifference(v[i], vSerial[i]), "") << m_files.vData[i] << " with " << strCase;
        EXPECT_GT(TM_g_lwParaRedoAheadPages.load(), lwAsked) << strCase;
        EXPECT_EQ(nHeld, 0u) << strCase;
    }
}

// Parallel redo whose workers meet test pages the reader holds latched
// shared for a while each time it takes a queue back (as a page writer
// holds a page): the workers set those pages' tasks aside and apply other
// pages first, each page's tasks still in log order. Every worker count
// gives the files of mode 2, and tasks were set aside.
TEST_F(TxnRecUndo, ParallelRedoWorkersSettingLatchedPagesAsideGiveTheFilesOfMode2)
{
    const std::string strCrashed = m_home.Join("crashed");
    std::vector<std::vector<Uint8_t>> vSerial, v;
    ASSERT_EQ(CrashAndRecoverSerial(strCrashed, &vSerial), "");
    auto recover = [&](std::vector<std::vector<Uint8_t>> *pv) { return RecoverCopy(strCrashed, pv); };
    struct Restore {
        Count_t dwQueues = DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM;
        Count_t dwPct = DB_CFG_TM_PARA_REDO_WAIT_PCT;
        ~Restore()
        {
            TM_g_pfnParaRedoStep.store(nullptr);
            DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM = dwQueues;
            DB_CFG_TM_PARA_REDO_WAIT_PCT = dwPct;
        }
    } restore;
    TM_g_pfnParaRedoStep.store([](Bool_t bReader) {
        if (!bReader)
            return;
        static std::atomic<Id32_t> n{0};
        PageP_t pg = BUFLatch(kDataFile, kFirstPage + n.fetch_add(1) % kPages, 1, nullptr);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        BUFUnlatch(pg);
    });
    DB_CFG_TM_REDO_MODE = 0;
    DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN = 16;
    DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM = 3;
    DB_CFG_TM_PARA_REDO_WAIT_PCT = 5; // 4 pages a worker at this pool
    for (Count_t dwWorkers : {2, 4}) {
        DB_CFG_TM_PARA_REDO_WORKER_NUM = dwWorkers;
        const Uint64_t lwBefore = TM_g_lwParaRedoSetAside.load();
        // The meetings depend on timing: a few recoveries until one sets
        // a task aside, each checked.
        for (int nRun = 0; nRun < 5 && TM_g_lwParaRedoSetAside.load() == lwBefore; nRun++) {
            ASSERT_EQ(recover(&v), "") << dwWorkers << " workers, run " << nRun;
            for (size_t i = 0; i < v.size(); i++)
                ASSERT_EQ(FirstDifference(v[i], vSerial[i]), "")
                    << m_files.vData[i] << " with " << dwWorkers << " workers, run " << nRun;
        }
        EXPECT_GT(TM_g_lwParaRedoSetAside.load(), lwBefore) << dwWorkers << " workers";
    }
}

TEST_F(TxnRecUndo, ASecondRecoveryAndARecoveryKilledMidwayChangeNoByte)
{
    const std::string strCrashed = m_home.Join("crashed");
    ASSERT_EQ(CrashOnce(strCrashed), "");
    // A small pool: the replay writes pages before its checkpoint, so a
    // kill finds some of them on disk and some not.
    DB_CFG_BUF_DATA_BUFFER_PAGES = 64;
    auto recover = [&](std::vector<std::vector<Uint8_t>> *pv) { return Recover(pv); };
    auto differs = [&](const std::vector<std::vector<Uint8_t>> &v,
                       const std::vector<std::vector<Uint8_t>> &w) {
        for (size_t i = 0; i < v.size(); i++) {
            const std::string s = FirstDifference(v[i], w[i]);
            if (!s.empty())
                return m_files.vData[i] + ": " + s;
        }
        return std::string();
    };
    ASSERT_EQ(CopyFiles(m_files.vAll, strCrashed, true), "");
    std::vector<std::vector<Uint8_t>> vOnce, vTwice;
    ASSERT_EQ(recover(&vOnce), "");
    ASSERT_EQ(recover(&vTwice), "");
    EXPECT_EQ(differs(vTwice, vOnce), "") << "a second recovery changed the recovered data files";

    // Recoveries of the crashed files killed at a random moment, then run
    // to their end: the data files of one uninterrupted recovery.
    int nKilled = 0;
    CrashRunOptions k;
    k.bWaitStarted = true;
    k.nMinDelayMs = 0;
    k.nMaxDelayMs = 150;
    k.nRounds = 4;
    ASSERT_EQ(CopyFiles(m_files.vAll, strCrashed, true), "");
    const std::string strFail = CrashRun(
        [&](const CrashRound &) {
            std::string s;
            if (!Mount(m_db.strCtrlFile, &s))
                return 2;
            CrashChildStarted();
            const bool bOpen = SMOpenDatabase(TRUE, FALSE);
            Close();
            return bOpen ? 0 : 3;
        },
        [&](const CrashRound &r) -> std::string {
            nKilled += r.bKilled ? 1 : 0;
            if (!r.bKilled && r.nExitStatus != 0)
                return "the recovery ended with " + std::to_string(r.nExitStatus);
            std::vector<std::vector<Uint8_t>> v;
            std::string s = recover(&v);
            if (s.empty())
                s = differs(v, vOnce);
            const std::string strBack = CopyFiles(m_files.vAll, strCrashed, true);
            return s.empty() ? strBack : s;
        },
        k);
    EXPECT_EQ(strFail, "");
    EXPECT_GT(nKilled, 0) << "no recovery was killed";
}

} // namespace
