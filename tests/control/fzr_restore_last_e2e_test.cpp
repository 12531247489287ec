// The restore types that end in "_last", end to end: kv_load fills a
// database the engine made (archiving), kuvat (through the agent stand-in)
// backs it up while it is stopped, kv_load changes it further (commits, a
// rollback, a delete, log switches that archive), and each "_last" restore
// of the backup replays the log: to the end of the logs ("full_last",
// "full_last_ignore_error"), to a time point between two loads
// ("time_point_last"), or not at all for a stopped database's backup
// restored to its point ("backup_point_last"). kv_dump of the restored
// database must equal kv_dump of the original at that point. With the
// loader's clock fixed, a time point keeps the commit of its own second and
// not the one a second later.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "agent/ag_errcodes.h"
#include "src/os/os_init.h"
#include "src/storage/ctrlfile/crf.h"
#include "tests/control/fzr_e2e_fixture.h"
#include "tests/support/agent_standin.h"

using namespace fzrtest;

namespace {

std::string run_capture(const std::string &strCommand, int *pnStatus)
{
    std::string strOut;
    FILE *f = popen(strCommand.c_str(), "r");
    if (f == nullptr) {
        *pnStatus = -1;
        return strOut;
    }
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
        strOut.append(buf, n);
    const int nWait = pclose(f);
    *pnStatus = WIFEXITED(nWait) ? WEXITSTATUS(nWait) : -1;
    return strOut;
}

class LastE2E : public BackupE2E {
protected:
    // With tmClock above 0 the loader's clock stands at that second.
    void load(const std::string &strScript, time_t tmClock = 0)
    {
        m_home.Write("script.txt", strScript);
        int nStatus = 0;
        const std::string strClock =
            tmClock > 0 ? "KV_LOAD_CLOCK=" + std::to_string((long long)tmClock) + " " : "";
        const std::string strOut =
            run_capture(strClock + std::string(KV_BINARY_DIR) + "/bin/kv_load --home " + m_home.Path() +
                            " --name " + DB + " --script " + m_home.Join("script.txt") + " 2>&1",
                        &nStatus);
        ASSERT_EQ(nStatus, 0) << strOut;
    }

    std::string dump()
    {
        int nStatus = 0;
        const std::string strOut = run_capture(std::string(KV_BINARY_DIR) + "/bin/kv_dump --home " +
                                                   m_home.Path() + " --name " + DB + " 2>/dev/null",
                                               &nStatus);
        EXPECT_EQ(nStatus, 0) << strOut;
        return strOut;
    }

    // The files a restore of the data files leaves alone: the control file
    // and its neighbours (the table list), the online logs, the archive.
    void keep(const std::string &strTag)
    {
        copy_tree(m_db.strCtrlFile.substr(0, m_db.strCtrlFile.rfind('/')), m_home.Join("keep_" + strTag));
    }

    void put_back(const std::string &strTag)
    {
        const std::string strFolder = m_db.strCtrlFile.substr(0, m_db.strCtrlFile.rfind('/'));
        std::string strOut;
        int nStatus = 0;
        strOut = run_capture("rm -rf '" + strFolder + "' && cp -a '" + m_home.Join("keep_" + strTag) + "' '" +
                                 strFolder + "' 2>&1",
                             &nStatus);
        ASSERT_EQ(nStatus, 0) << strOut;
    }

    void copy_tree(const std::string &strFrom, const std::string &strTo)
    {
        int nStatus = 0;
        const std::string strOut = run_capture("cp -a '" + strFrom + "' '" + strTo + "' 2>&1", &nStatus);
        ASSERT_EQ(nStatus, 0) << strOut;
    }

    void lose_data_files()
    {
        for (const DbMakerDataFile &f : m_db.vDataFiles)
            unlink(f.strPath.c_str());
    }

    StandinResult_t restore(const std::vector<std::string> &vArgs)
    {
        std::vector<std::string> v = {"-O", "restore", "-d", DB};
        if (std::find(vArgs.begin(), vArgs.end(), "-f") == vArgs.end()) {
            v.push_back("-f");
            v.push_back(m_home.Join("bk/b0.fzrbk"));
        }
        v.insert(v.end(), vArgs.begin(), vArgs.end());
        StandinOptions_t o;
        o.strDatabase = DB;
        return StandinRun(m_home, v, o);
    }
};

std::string time_text(time_t t)
{
    struct tm tmAt;
    localtime_r(&t, &tmAt);
    char sz[32];
    strftime(sz, sizeof sz, "%Y%m%d_%H%M%S", &tmAt);
    return sz;
}

} // namespace

TEST_F(LastE2E, StoppedDatabaseBackupRestoredWithEachLastType)
{
    load("create t\nbegin\ninsert t 1 @100:1\ninsert t 2 @3000:2\ninsert t 3 @20:3\ncommit\nswitch\n");
    StandinResult_t r = backup({"-t", "full", "-n", "FALSE"}, "bk/b0.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    const std::string strAtBackup = dump();
    ASSERT_NE(strAtBackup.find("table t rows 3"), std::string::npos) << strAtBackup;

    // After the backup: changes archived, then one more commit a few
    // seconds later that only the online log holds.
    load("begin\ninsert t 4 @500:4\nupdate t 1 @60:9\ncommit\nbegin\ninsert t 5 x\nrollback\n"
         "begin\ndelete t 2\ncommit\nswitch\n");
    const std::string strMiddle = dump();
    sleep(2);
    const time_t tmPoint = time(nullptr);
    sleep(2);
    load("begin\ninsert t 6 @700:6\ncommit\n");
    const std::string strEnd = dump();
    ASSERT_NE(strMiddle, strEnd);
    keep("end");

    struct Case {
        std::vector<std::string> vArgs;
        const std::string *pWant;
    };
    const std::vector<Case> vCases = {
        {{"-t", "full_last"}, &strEnd},
        {{"-t", "full_last_ignore_error"}, &strEnd},
        {{"-t", "time_point_last", "-T", time_text(tmPoint)}, &strMiddle},
        {{"-t", "backup_point_last"}, &strAtBackup},
    };
    for (const Case &c : vCases) {
        SCOPED_TRACE(c.vArgs[1]);
        put_back("end");
        lose_data_files();
        r = restore(c.vArgs);
        ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
        EXPECT_EQ(dump(), *c.pWant);
    }
}

TEST_F(LastE2E, TimePointKeepsTheCommitAtItsSecondAndNotTheOneASecondLater)
{
    load("create t\nbegin\ninsert t 1 @100:1\ncommit\nswitch\n");
    StandinResult_t r = backup({"-t", "full", "-n", "FALSE"}, "bk/b0.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    std::map<std::string, std::string> mapAtBackup;
    for (const DbMakerDataFile &f : m_db.vDataFiles)
        if (f.byType != 1)
            mapAtBackup[f.strPath] = readfile(f.strPath);
    const std::string strAtBackup = dump();
    // Commits at the loader's fake seconds T and T + 1, an hour ahead.
    const time_t T = time(nullptr) + 3600;
    load("begin\ninsert t 2 @200:2\nupdate t 1 @50:3\ncommit\n", T);
    const std::string strAtT = dump();
    load("begin\ninsert t 3 @300:4\ncommit\n", T + 1);
    const std::string strEnd = dump();
    ASSERT_NE(strAtT, strAtBackup);
    ASSERT_NE(strEnd, strAtT);
    keep("end");

    struct Case {
        time_t tmPoint;
        const std::string *pWant;
    };
    for (const Case &c : {Case{T - 1, &strAtBackup}, Case{T, &strAtT}, Case{T + 1, &strEnd}}) {
        SCOPED_TRACE("T" + std::to_string((long long)(c.tmPoint - T)));
        put_back("end");
        lose_data_files();
        r = restore({"-t", "time_point_last", "-T", time_text(c.tmPoint)});
        ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
        EXPECT_EQ(dump(), *c.pWant);
    }
    // "time_point" lays the backup's files down without replaying, when the
    // backup was made before the time point.
    put_back("end");
    lose_data_files();
    r = restore({"-t", "time_point", "-T", time_text(T)});
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    for (const auto &[strPath, strBytes] : mapAtBackup)
        EXPECT_TRUE(readfile(strPath) == strBytes) << strPath;
}

TEST_F(LastE2E, OnlineBackupRestoredToItsEndReplaysItsArchiveLogs)
{
    load("create t\nbegin\ninsert t 1 @100:1\ninsert t 2 @900:2\ncommit\n");
    // The online backup begins where the log then restarts, and ends after
    // a further load that the archive holds.
    const Lsn_t lsnBegin = read_desc().lsnRestartLSN;
    load("begin\ninsert t 3 @4000:3\nupdate t 1 @10:7\ncommit\nbegin\ndelete t 2\ncommit\nswitch\n");
    const Lsn_t lsnEnd = read_desc().lsnArchiveLSN;
    ASSERT_GT(lsnEnd, lsnBegin);
    const std::string strEnd = dump();
    mark_running();
    m_server.SetAuth(ZqAuth::Md5, "pw");
    m_server.SetValue("select online_backup_begin()", std::to_string(lsnBegin));
    m_server.SetValue("select online_backup_current_scn()", "9");
    m_server.SetValue("select online_backup_end()", std::to_string(lsnEnd));
    // Not for a standby, the archive logs are replayed; for a standby (the
    // default) they are written into the online log, which the next open
    // replays.
    StandinResult_t r = backup({"-t", "full", "-n", "FALSE"}, "bk/b0.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    r = backup({"-t", "full"}, "bk/ha.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    stop_server();
    keep("online");

    for (const char *szFile : {"bk/b0.fzrbk", "bk/ha.fzrbk"}) {
        SCOPED_TRACE(szFile);
        put_back("online");
        lose_data_files();
        unlink(m_db.strCtrlFile.c_str());
        r = restore({"-t", "backup_point_last", "-f", m_home.Join(szFile)});
        ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
        EXPECT_EQ(dump(), strEnd);
        // The temporary archive files beside the last data file are gone.
        const std::string &strLast = m_db.vDataFiles.back().strPath;
        EXPECT_NE(access((strLast.substr(0, strLast.rfind('/')) + "/tmp00.arch").c_str(), F_OK), 0);
    }

    // The same streams without their archive logs cannot reach the backup's
    // end: refused at the end block, for both ways.
    for (const char *szFile : {"bk/b0.fzrbk", "bk/ha.fzrbk"}) {
        SCOPED_TRACE(szFile);
        std::string strCut;
        for (const StreamBlock &b : read_stream(m_home.Read(szFile)))
            if (b.wType != 5)
                strCut += b.strBytes;
        m_home.Write("bk/cut.fzrbk", strCut);
        put_back("online");
        lose_data_files();
        unlink(m_db.strCtrlFile.c_str());
        r = restore({"-t", "backup_point_last", "-f", m_home.Join("bk/cut.fzrbk")});
        EXPECT_EQ(r.dwCode, ERR_BR_AL_NOEXIST_INBACKUP) << StandinGbToUtf8(r.strText);
        EXPECT_FALSE(m_home.Exists(std::string("admin/") + DB + ".db"));
    }
}
