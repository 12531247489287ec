// A backup of a crashed database, end to end: kv_load is killed with
// SIGKILL in the middle of its script, kuvat (through the agent stand-in)
// backs the crashed database up while it is stopped (its instance recovery
// runs first), the backup is restored into new folders with new log groups,
// and kv_dump of the restored database equals the model after the last
// acknowledged commit K or after K + 1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/access/table/kv_tools_env.h"
#include "tests/support/agent_standin.h"
#include "tests/support/crash_run.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

namespace {

// The name the loader of a crash round opens (RunLoadInRound).
const char *const CDB = "KVDB";

class CrashedSourceE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        DbMakerSpec s = DbMakerLogSpec(m_home.Path(), CDB);
        s.bEngine = true;
        s.dwDataMb = 2;
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(s, &m_db, &strErr)) << strErr;
        m_strDir = m_db.strCtrlFile.substr(0, m_db.strCtrlFile.rfind('/'));
    }

    StandinResult_t run(const std::vector<std::string> &v)
    {
        StandinOptions_t o;
        o.strDatabase = CDB;
        return StandinRun(m_home, v, o);
    }

    TempHome m_home{"crashsrc"};
    DbMakerResult m_db;
    std::string m_strDir;
};

} // namespace

TEST_F(CrashedSourceE2E, BackupOfAKilledLoadRestoresToTheLastAcknowledgedCommit)
{
    const kvtest::Tables t0{{"a", {}}, {"b", {}}};
    // The tables' segments are grown before the rounds (rows loaded, then
    // deleted), so that the rounds keep to room the tables already have.
    std::string strSetup = "create a\ncreate b\nload a 1 100 @3000:1\nload b 1 100 @3000:2\nbegin\n";
    for (int i = 1; i <= 100; i++)
        strSetup += "delete a " + std::to_string(i) + "\ndelete b " + std::to_string(i) + "\n";
    const std::string strSetupPath = m_home.Join("setup.txt");
    kvtest::WriteAll(strSetupPath, strSetup + "commit\n");
    kvtest::ToolRun rs = kvtest::RunTool(
        "kv_load", {"--home", m_home.Path(), "--name", CDB, "--script", strSetupPath}, m_home.Join("setup"));
    ASSERT_EQ(rs.nStatus, 0) << rs.strErr;

    // Every round starts from the database as it is now, and restores into
    // folders of its own.
    const std::string strSaved = m_home.Join("saved");
    ASSERT_EQ(system(("cp -a '" + m_strDir + "' '" + strSaved + "'").c_str()), 0);
    const std::string strAck = m_home.Join("ack.txt"), strScript = m_home.Join("crash_script.txt"),
                      strPid = m_home.Join("loader.pid"), strRestored = m_home.Join("restored");
    uint64_t lwRound = 0;
    int nMidway = 0; // rounds killed after some commits and before the last
    kvtest::Workload w;
    auto next = [&] {
        w = kvtest::MakeWorkload(4200 + lwRound++, t0, 60, false, "sleep 40\n");
        kvtest::WriteAll(strScript, w.strScript);
        kvtest::WriteAll(strAck, "");
        kvtest::WriteAll(strPid, "");
    };
    next();
    CrashRunOptions o;
    o.nRounds = 10;
    o.bWaitStarted = true;
    o.nStartTimeoutMs = 90000;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = 2500;
    const std::string strFail = CrashRun(
        [&](const CrashRound &) {
            // The kill delay counts from the loader's first acknowledged
            // commit (its start-up takes seconds).
            return kvtest::RunLoadInRound(m_home.Path(), strAck, strScript, strPid, true);
        },
        [&](const CrashRound &r) -> std::string {
            // The loader is gone before the backup opens the database.
            if (!kvtest::WaitLoaderGone(strPid))
                return "the loader outlived its round";
            std::string s;
            const std::string strBk = m_home.Join("bk" + std::to_string(r.nRound));
            StandinResult_t b =
                run({"-O", "backup", "-d", CDB, "-t", "full", "-n", "FALSE", "-c", "FALSE", "-f", strBk});
            StandinResult_t rr{};
            if (b.dwCode != 0) {
                s = "backup failed: " + StandinGbToUtf8(b.strText) + " " + StandinGbToUtf8(b.strStdout);
            } else {
                // The source is lost; the backup comes back in new folders.
                for (const DbMakerDataFile &f : m_db.vDataFiles)
                    unlink(f.strPath.c_str());
                unlink(m_db.strCtrlFile.c_str());
                rr = run({"-O", "restore", "-d", CDB, "-t", "backup_point_last", "-f", strBk, "-s",
                          strRestored + "/data", "-l", strRestored + "/logs", "-a", strRestored + "/arch"});
                if (rr.dwCode != 0)
                    s = "restore failed: " + StandinGbToUtf8(rr.strText) + " " +
                        StandinGbToUtf8(rr.strStdout);
            }
            if (s.empty()) {
                // The restored database, read back.
                s = kvtest::CrashRoundVerdict(
                    r, w, strAck,
                    kvtest::RunTool("kv_dump", {"--home", m_home.Path(), "--name", CDB}, m_home.Join("dump")),
                    &nMidway);
            }
            unlink(strBk.c_str());
            if (system(("rm -rf '" + m_strDir + "' '" + strRestored + "' && cp -a '" + strSaved + "' '" +
                        m_strDir + "'")
                           .c_str()) != 0)
                s += " (the saved database could not be put back)";
            next();
            return s;
        },
        o);
    EXPECT_EQ(strFail, "");
    EXPECT_GT(nMidway, 0) << "no round was killed in the middle of its script";
}
