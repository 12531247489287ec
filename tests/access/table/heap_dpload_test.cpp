// Direct-path loads through kv_load on a database the engine made with
// small data files: loads fill the tablespace as far as inserts would, a
// later space search formats no loaded page over, a load that fails is
// rolled back whole, and a load killed with SIGKILL leaves after recovery
// the tables as of a commit the script acknowledged (or the load or commit
// after it).
#include "tests/access/table/kv_crash_rounds.h"

using namespace kvtest;

namespace {

class HeapDPLoad : public KvToolsEnv {
protected:
    // An engine-made database whose user tablespace is one file of
    // dwDataMb_ MiB that cannot grow.
    void SetUp() override
    {
        DbMakerSpec s;
        s.strHome = home_.Path();
        s.strName = "KVDB";
        s.bEngine = true;
        s.dwDataMb = dwDataMb_;
        std::string e;
        ASSERT_TRUE(DbMakeDatabase(s, &db_, &e)) << e;
    }

    // Adds rows FROM..TO of "load T FROM TO @N:S" to the model.
    static std::string LoadLine(Tables *pt, const std::string &t, Int64_t from, Int64_t to, size_t n,
                                Int64_t s)
    {
        for (Int64_t id = from; id <= to; id++)
            (*pt)[t][id] = Gen(n, s + id);
        return "load " + t + " " + std::to_string(from) + " " + std::to_string(to) + " @" +
               std::to_string(n) + ":" + std::to_string(s) + "\n";
    }

    uint32_t dwDataMb_ = 1;

    void ExpectDump(const Tables &t, const char *szWhen)
    {
        ToolRun d = Dump();
        ASSERT_EQ(d.nStatus, 0) << szWhen << ": " << d.strErr;
        EXPECT_EQ(d.strOut, DumpOf(t)) << szWhen;
    }
};

TEST_F(HeapDPLoad, LoadsFillASmallTablespaceAndSearchesKeepTheirPages)
{
    // 1 MiB: 16 extents. The first load takes 7 of them (two rows of 3000
    // bytes a page); inserts then fill the rest of the room through the
    // space search, which must not format a loaded page over.
    Tables t;
    t["a"];
    t["b"];
    std::string strScript = "create a\ncreate b\n" + LoadLine(&t, "a", 1, 100, 3000, 7);
    strScript += "begin\n";
    for (Int64_t id = 1000; id < 1080; id++) {
        strScript += "insert b " + std::to_string(id) + " @500:" + std::to_string(id) + "\n";
        t["b"][id] = Gen(500, id);
    }
    strScript += "commit\n" + LoadLine(&t, "b", 1, 20, 40, -3) + LoadLine(&t, "a", 101, 110, 1, 0);
    ToolRun r = Load(strScript);
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    ExpectDump(t, "after the loads and inserts");
    // A second run (the database opened again) changes loaded rows: updates
    // that grow them move them, deletes free their room.
    strScript = "begin\n";
    for (Int64_t id = 1; id <= 40; id += 3) {
        strScript += "update a " + std::to_string(id) + " @20:1\n";
        t["a"][id] = Gen(20, 1);
        strScript += "delete a " + std::to_string(id + 1) + "\n";
        t["a"].erase(id + 1);
    }
    strScript += "update b 5 @2000:9\ncommit\n";
    t["b"][5] = Gen(2000, 9);
    r = Load(strScript);
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    ExpectDump(t, "after changes of loaded rows");
}

TEST_F(HeapDPLoad, AFailedLoadIsRolledBackAndItsRoomUsedAgain)
{
    Tables t;
    t["a"][1] = "x";
    ToolRun r = Load("create a\nbegin\ninsert a 1 x\ncommit\n" + LoadLine(&t, "a", 10, 20, 3000, 1));
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    // 400 rows of 3000 bytes (25 extents) cannot fit: the load fails at a
    // row and its transaction is rolled back.
    Tables tNever = t;
    r = Load(LoadLine(&tNever, "a", 100, 499, 3000, 2));
    EXPECT_EQ(r.nStatus, 1);
    EXPECT_NE(r.strErr.find("line 1: load a 100 499"), std::string::npos) << r.strErr;
    ExpectDump(t, "after the failed load");
    // The room the failed load held serves the next load and inserts.
    std::string strScript = LoadLine(&t, "a", 100, 180, 3000, 3) + "begin\n";
    for (Int64_t id = 500; id < 520; id++) {
        strScript += "insert a " + std::to_string(id) + " @1500:4\n";
        t["a"][id] = Gen(1500, 4);
    }
    r = Load(strScript + "commit\n");
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    ExpectDump(t, "after a load into the room of the failed one");
}

// A user tablespace of 16 MiB: room for loads whose extents are listed on
// more PFS pages than a load's extent map starts with.
class HeapDPLoadWide : public HeapDPLoad {
protected:
    void SetUp() override
    {
        dwDataMb_ = 16;
        HeapDPLoad::SetUp();
    }
};

TEST_F(HeapDPLoadWide, ALoadWhoseExtentsSpanManyPfsPagesEnds)
{
    // The second load's extents lie on a fourth PFS page of its segment:
    // its extent map must grow its list of PFS pages (it looped forever).
    Tables t;
    t["a"];
    t["b"];
    std::string strScript = "create a\ncreate b index\n" + LoadLine(&t, "a", 1, 300, 2500, 1) +
                            "begin\ninsert b 1 x\ncommit\n" + LoadLine(&t, "b", 10, 400, 2000, 3) +
                            LoadLine(&t, "a", 301, 700, 1500, 1);
    t["b"][1] = "x";
    ToolRun r = Load(strScript);
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    ExpectDump(t, "after loads over many PFS pages");
}

// Room for the whole script: the first insert into a table takes some
// forty pages at once.
class HeapDPLoadKill : public HeapDPLoad {
protected:
    void SetUp() override
    {
        dwDataMb_ = dwKillDataMb_;
        HeapDPLoad::SetUp();
    }

    // Kills kv_load (or cuts its power: every write not synced is lost) at
    // random moments of a script that alternates loads of nRows rows of
    // about nBytes bytes and acknowledged commits, so a kill lands in a load
    // as often as anywhere. After recovery the tables must be as of the last
    // acknowledged commit, the load after it or the next commit; rows then
    // inserted through the space search must not format a loaded page over.
    void KillLoadRounds(Int64_t nRows, size_t nBytes, bool bPowerLoss)
    {
        // states[k] are the tables after commit k, loads[k] after the load
        // that follows it.
        Tables t;
        t["a"];
        t["b"];
        ASSERT_EQ(Load("create a\ncreate b\n").nStatus, 0);
        std::vector<Tables> states{t}, loads;
        std::string strScript;
        Int64_t next = 1;
        for (int k = 0; k < 16; k++) {
            const std::string n = k % 2 == 0 ? "a" : "b";
            strScript += LoadLine(&t, n, next, next + nRows - 1, nBytes + 40 * k, k);
            next += nRows;
            loads.push_back(t);
            strScript += "begin\ninsert a " + std::to_string(next) + " @" + std::to_string(10 + k) + ":1\n";
            t["a"][next++] = Gen(10 + (size_t)k, 1);
            strScript += "delete " + n + " " + std::to_string(next - 20) + "\ncommit\nsleep 100\n";
            t[n].erase(next - 20);
            states.push_back(t);
        }
        loads.push_back(t);
        const std::string strDir = db_.strCtrlFile.substr(0, db_.strCtrlFile.rfind('/'));
        const std::string strSaved = home_.Join("saved");
        ASSERT_EQ(system(("cp -a '" + strDir + "' '" + strSaved + "'").c_str()), 0);
        const std::string strAck = home_.Join("ack.txt"), strScriptFile = home_.Join("crash_script.txt");
        const std::string strPid = home_.Join("loader.pid");
        const std::string strShadow = home_.Join("shadow");
        WriteAll(strScriptFile, strScript);
        FaultFs::SettleAt(strShadow);
        CrashRunOptions o = LoadKillOptions(bPowerLoss, strShadow, strPid);
        o.nStartTimeoutMs = 120000;
        int nMidway = 0, nRolledBack = 0;
        std::string strFail = RunLoadRounds(
            home_.Path(), strAck, strScriptFile, strPid, strShadow, o,
            [&](const CrashRound &r) -> std::string {
                nRolledBack += r.nRolledBack;
                const std::string strAcked = ReadAll(strAck);
                const size_t K = (size_t)std::count(strAcked.begin(), strAcked.end(), '\n');
                std::string s;
                // Recovery, then rows inserted through the space search: no
                // page a load left may be formatted over.
                Tables extra;
                std::string strMore = "begin\n";
                for (Int64_t id = 5000; id < 5030; id++) {
                    strMore += "insert b " + std::to_string(id) + " @700:" + std::to_string(id) + "\n";
                    extra["b"][id] = Gen(700, id);
                }
                ToolRun l = Load(strMore + "commit\n");
                ToolRun d = Dump();
                auto with = [&](Tables x) {
                    for (const auto &[id, v] : extra["b"])
                        x["b"][id] = v;
                    return DumpOf(x);
                };
                if (l.nStatus != 0) {
                    s = "kv_load after the kill failed: " + l.strErr;
                } else if (d.nStatus != 0) {
                    s = "kv_dump failed: " + d.strErr;
                } else if (K >= states.size()) {
                    s = "more commits acknowledged than the script has";
                } else if (!r.bKilled && (r.nExitStatus != 0 || K + 1 != states.size())) {
                    s = "kv_load ended with " + std::to_string(r.nExitStatus) + " after " +
                        std::to_string(K) + " commits";
                } else if (d.strOut != with(states[K]) && d.strOut != with(loads[K]) &&
                           (K + 1 == states.size() || d.strOut != with(states[K + 1]))) {
                    s = "after " + std::to_string(K) +
                        " acknowledged commits the tables are neither as of that "
                        "commit, the load after it nor the next commit";
                }
                nMidway += r.bKilled && K > 0 && K + 1 < states.size() ? 1 : 0;
                printf("round %d: %s after %zu of %zu commits\n", r.nRound, r.bKilled ? "killed" : "ended", K,
                       states.size() - 1);
                if (system(
                        ("rm -rf '" + strDir + "' && cp -a '" + strSaved + "' '" + strDir + "'").c_str()) !=
                    0)
                    s += " (the saved database could not be put back)";
                WriteAll(strAck, "");
                WriteAll(strPid, "");
                FaultFs::SettleAt(strShadow);
                return s;
            });
        EXPECT_EQ(strFail, "");
        EXPECT_GT(nMidway, 0) << "no round was killed in the middle of its script";
        if (bPowerLoss) {
            EXPECT_GT(nRolledBack, 0) << "no file went through the FaultFs";
        }
    }

    uint32_t dwKillDataMb_ = 4;
};

TEST_F(HeapDPLoadKill, KilledLoadsRecoverToAnAcknowledgedCommit)
{
    KillLoadRounds(60, 900, false);
}

// Loads of some 35 pages, whose redo fills the loader's private buffer
// twice: full buffers wait for the redo movers (slowed down, so a kill or a
// power cut finds some still waiting) while the loader and the direct path
// go on.
class HeapDPLoadSealKill : public HeapDPLoadKill {
protected:
    void SetUp() override
    {
        dwKillDataMb_ = 8;
        ASSERT_EQ(setenv("KV_LOAD_REDO_MOVE_DELAY_US", "3000", 1), 0);
        HeapDPLoadKill::SetUp();
    }
    void TearDown() override
    {
        unsetenv("KV_LOAD_REDO_MOVE_DELAY_US");
        HeapDPLoadKill::TearDown();
    }
};

TEST_F(HeapDPLoadSealKill, KilledLoadsWithSealedRedoRecoverToAnAcknowledgedCommit)
{
    KillLoadRounds(100, 2500, false);
}

TEST_F(HeapDPLoadSealKill, PowerLossInLoadsWithSealedRedoRecoversToAnAcknowledgedCommit)
{
    KillLoadRounds(100, 2500, true);
}

} // namespace
