// Recovery's undo step after kill -9: a child commits transactions, leaves
// two unfinished (their redo in the log, some of their pages written), and
// is killed; the reopen replays the log (each redo mode in turn) and the
// undo step rolls the unfinished ones back.  The committed values are all
// there, the unfinished changes are gone, the undo tablespace read from its
// layout alone holds no active transaction, and the pages take new
// transactions.  Also: every redo mode and worker count gives byte-identical
// data files from the same log.
#include <unistd.h>

#include <random>

#include "tests/storage/txn/txn_rec_env.h"

using namespace recenv;

namespace {

constexpr int kCommits = 40;

// "" for equal images, else the first differing page and byte.  Every byte
// counts, the page headers' check words included.
std::string FirstDifference(const std::vector<Uint8_t> &a, const std::vector<Uint8_t> &b)
{
    if (a.size() != b.size())
        return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); i++)
        if (a[i] != b[i])
            return "page " + std::to_string(i / PAGE_SIZE_DATA) + " byte " +
                   std::to_string(i % PAGE_SIZE_DATA);
    return "";
}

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
    static std::vector<Uint8_t> Committed(uint64_t lwSeed, const std::vector<Uint8_t> &vStart)
    {
        std::vector<Uint8_t> v = vStart;
        std::mt19937_64 rng(lwSeed);
        for (int t = 0; t < kCommits; t++) {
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
    int Child(uint64_t lwSeed)
    {
        std::string s;
        if (!Open(m_db.strCtrlFile, TRUE, &s))
            return 2;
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
        for (Id32_t p = 0; p < kPages; p += 2) {
            PageP_t pg = latch_x(kDataFile, kFirstPage + p);
            if (pg == nullptr || !BUFFlushPage(pg))
                return 7;
            BUFUnlatch(pg);
        }
        CrashChildStarted();
        sleep(30);
        return 0;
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
    std::string strFail =
        CrashRun([&](const CrashRound &r) { return Child(r.lwSeed); },
                 [&](const CrashRound &r) -> std::string {
                     if (!r.bKilled)
                         return "child ended with " + std::to_string(r.nExitStatus);
                     DB_CFG_TM_REDO_MODE = (Count_t)(r.nRound % 3);
                     DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN = 16;
                     const std::vector<Uint8_t> vWant = Committed(r.lwSeed, vStart);
                     std::string s;
                     if (!Open(m_db.strCtrlFile, TRUE, &s)) {
                         Close();
                         return s;
                     }
                     // Before the undo step the unfinished changes are on the pages.
                     std::vector<Uint8_t> v = Values();
                     for (Id32_t p = 0; p < kPages && s.empty(); p++)
                         if (v.size() != kPages || v[p] != 0xF0 + p % 16)
                             s = "page " + std::to_string(p) + " lacks its unfinished change after redo";
                     if (s.empty() && !SMRecoveryDatabaseUndo())
                         s = std::string("undo: ") + ELOGGetLastErrorMsg();
                     if (s.empty() && Values() != vWant)
                         s = "values after the undo differ from the committed ones";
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

TEST_F(TxnRecUndo, EveryRedoModeGivesTheSameDataFiles)
{
    const std::vector<Uint8_t> vStart = StartValues();
    ASSERT_EQ(vStart.size(), kPages);
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = 0;
    o.nRounds = 1;
    const std::string strCrashed = m_home.Join("crashed");
    std::string strFail = CrashRun([&](const CrashRound &r) { return Child(r.lwSeed); },
                                   [&](const CrashRound &r) -> std::string {
                                       if (!r.bKilled)
                                           return "child ended with " + std::to_string(r.nExitStatus);
                                       return CopyFiles(m_files.vAll, strCrashed, false);
                                   },
                                   o);
    ASSERT_EQ(strFail, "");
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

} // namespace
