// Durability of commits under kill -9: a child commits small transactions
// from several threads and notes each one after its commit has returned;
// the parent kills it at a random moment and reads the log files with the
// independent walker: every noted transaction's commit record is there,
// whole, with its vector and its time point.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "tests/storage/txn/tm_log_fixture.h"
#include "tests/support/crash_run.h"

using namespace tmtest;

namespace {

// Each round runs child() in a process that is killed and then verify() in the parent, on one
// database made in SetUp. The two sides meet in the notes file and the log files: a note is
// written only after its commit returned, so every note must have a commit record. Vectors carry
// round, thread and transaction number, which ties a record to its note and keeps rounds apart.
// kWriters is the number of committing threads.
constexpr int kWriters = 3;

struct ChildArg {
    int nRound;
    int nThread;
    int fdNotes;
};

// The loop has no normal end; the kill stops it. Each failing step leaves with its own exit
// status, 3 to 6, which the parent reports.
void *child_committer(void *p)
{
    ChildArg *a = static_cast<ChildArg *>(p);
    for (uint32_t i = 0;; ++i) {
        AcXid_t x = TMStartTransaction(nullptr);
        if (x.dwQuadPart == INVALID_ACXID)
            _exit(3);
        // The length follows from i, so the reader can work it out again: 20 to 219 bytes, and 70
        // for i = 250.
        if (WriteVector(x, Content((uint32_t)a->nRound, (uint32_t)a->nThread, i, 20 + i % 200)) == 0)
            _exit(4);
        if (!TMCommitTransactionFunc(x))
            _exit(5);
        // Only now is the transaction durable: note it.
        std::string s = std::to_string(a->nThread) + " " + std::to_string(i) + "\n";
        // The line goes out in a single write, not through a buffer in the process, so once the
        // call returns the note survives the kill.
        if (write(a->fdNotes, s.data(), s.size()) != (ssize_t)s.size())
            _exit(6);
    }
    return nullptr;
}

class TxnCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        elog_registry_reset();
        ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(DbMakerLogSpec(m_home.Path(), "TXNCRASH"), &m_db, &strErr)) << strErr;
        for (auto &g : m_db.vLogGroups)
            m_vPaths.push_back(g.strPath);
        m_strNotes = m_home.Join("notes.txt");
    }

    int child(int nRound)
    {
        // O_APPEND puts each write at the end of the file, so the threads can share the descriptor
        // without overwriting each other's lines.
        int fd = open(m_strNotes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        if (fd < 0 || !StartEngine(m_db, StandinServices()))
            return 2;
        // The threads are detached and keep pointers to their entries, so the array is static
        // rather than on this stack.
        static ChildArg args[kWriters];
        for (int t = 0; t < kWriters; ++t) {
            args[t] = ChildArg{nRound, t, fd};
            if (OSCreateThread(child_committer, &args[t], OS_THREAD_DETACHED, "txn_crash_committer") == 0)
                return 2;
        }
        CrashChildStarted();
        sleep(30); // killed long before
        return 0;
    }

    // Returns an empty string when the round is good, otherwise the reason. The number of notes is
    // added to pnNoted across the rounds.
    std::string verify(const CrashRound &r, size_t *pnNoted)
    {
        std::set<std::pair<uint32_t, uint32_t>> noted;
        std::ifstream in(m_strNotes);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            uint32_t t, i;
            if (ls >> t >> i)
                noted.insert({t, i});
        }
        *pnNoted += noted.size();
        std::string why;
        std::vector<Record> v = ReadRecords(m_vPaths, 0, &why);
        if (!why.empty())
            return why;
        std::set<std::pair<uint32_t, uint32_t>> committed;
        for (const Record &rec : v) {
            // Each writer puts one vector in a transaction, so its commit record has two vectors
            // with the time point. Other records are passed over, and a noted transaction found in
            // no such record is reported below.
            if ((rec.byStatus != 2 && rec.byStatus != 4) || rec.vectors.size() != 2)
                continue;
            const Vector &d = rec.vectors[0];
            if (rec.vectors[1].byType != 5 || rec.vectors[1].content.size() != 8 || d.content.size() < 12)
                return "a commit record without its time point at " + std::to_string(rec.lsn);
            const uint32_t i = kv_get_le32(d.content.data() + 8);
            // Records of earlier rounds can still be in the same files.
            if (kv_get_le32(d.content.data()) != (uint32_t)r.nRound)
                continue;
            // The whole vector is rebuilt from the labels it carries, so damage after the first 12
            // bytes is found too.
            if (d.content != Content((uint32_t)r.nRound, kv_get_le32(d.content.data() + 4), i, 20 + i % 200))
                return "a damaged vector at " + std::to_string(rec.lsn);
            committed.insert({kv_get_le32(d.content.data() + 4), i});
        }
        // The check goes one way: a commit without a note is accepted, because the kill can fall
        // between the commit's return and the write.
        for (const auto &n : noted) {
            if (committed.count(n) == 0)
                return "committed transaction " + std::to_string(n.first) + "/" + std::to_string(n.second) +
                       " is not in the log";
        }
        return "";
    }

    TempHome m_home{"txncrash"};
    DbMakerResult m_db;
    std::vector<std::string> m_vPaths;
    std::string m_strNotes;
};

TEST_F(TxnCrash, KillNineRightAfterCommitsLosesNoCommittedTransaction)
{
    ASSERT_TRUE(OSInitialize());
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 5;
    o.nMaxDelayMs = 80;
    size_t nNoted = 0;
    std::string strFail = CrashRun(
        [&](const CrashRound &r) {
            // If the child dies before it opens the file, the parent then finds no notes instead
            // of those of the last round.
            unlink(m_strNotes.c_str());
            return child(r.nRound);
        },
        [&](const CrashRound &r) {
            std::string f = verify(r, &nNoted);
            // The child is meant to run until it is killed, so ending by itself is a failure too,
            // unless verify already gave a reason.
            if (f.empty() && !r.bKilled)
                f = "the child ended by itself with " + std::to_string(r.nExitStatus);
            return f;
        },
        o);
    OSDestroy();
    EXPECT_EQ(strFail, "");
    // Without a single note, verify would have had nothing to look for and would pass.
    EXPECT_GT(nNoted, 0u) << "no commit returned before the kills";
}

} // namespace
