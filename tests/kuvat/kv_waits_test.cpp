// kuvat run as the agent runs it where a file of its own is a pipe, a
// device or a folder, and with a result pipe nobody reads: every wait is
// bounded and every refusal names the path and the reason.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/ag_errcodes.h"
#include "src/kuvat/kv_result.h"
#include "tests/kuvat/kv_run_util.h"
#include "tests/support/agent_standin.h"
#include "tests/support/temp_home.h"

using kvrun::contains;
using kvrun::db1;
using kvrun::is_fifo;
using kvrun::status_of;

// A pipe, a device or a folder where kuvat reads a file of its own: each run
// ends by itself with a failure code, and the thing at the path stays.
TEST(KuvatWaits, EveryWaitIsBounded)
{
    struct Case {
        const char *szWhat;
        const char *szRel;              // where the pipe (or folder) goes
        bool bFolder;                   // a folder instead of a pipe
        std::vector<std::string> vArgs; // "@" stands for the home
        Uint32_t dwCode;                // expected code (the exit status is its low byte)
        bool bResult;                   // whether a result message is expected
        const char *szText;             // a piece of the output or result text
    };
    const Case aCases[] = {
        {"agent.conf is a pipe",
         "agent/agent.conf",
         false,
         {"-O", "delete_backup", "-d", "DB1", "-i", "0"},
         ERR_CFG_GET_CFG_ATTR_FAILURE,
         false,
         "agent/agent.conf: not a regular file"},
        {"message file is a pipe",
         "admin/errormessage.txt",
         false,
         {"-O", "delete_backup", "-d", "DB1", "-i", "0"},
         ERR_OS_FILE_FAILURE,
         false,
         "errormessage.txt"},
        {"system.conf is a pipe",
         "admin/system.conf",
         false,
         {"-O", "query_db_arch", "-d", "DB1"},
         ERR_CFG_FAILURE,
         true,
         "not a regular file"},
        {"records are a pipe",
         "agent/lastlsn.dat",
         false,
         {"-O", "delete_backup", "-d", "DB1", "-i", "0"},
         ERR_FZR_BKINFO_FAILURE,
         true,
         "not a regular file"},
        {"backup object is a pipe",
         "bk.fzrbk",
         false,
         {"-O", "query_bkinfo", "-d", "DB1", "-f", "@/bk.fzrbk"},
         ERR_FZR_BKINFO_FAILURE,
         true,
         "not a regular file"},
        {"backup object is a folder",
         "bk.fzrbk",
         true,
         {"-O", "query_bkinfo", "-d", "DB1", "-f", "@/bk.fzrbk"},
         ERR_FZR_BKINFO_FAILURE,
         true,
         "bk.fzrbk: Is a directory"},
    };
    for (const Case &c : aCases) {
        TempHome home("waits");
        home.Remove(c.szRel);
        const std::string strAt = home.Join(c.szRel);
        ASSERT_EQ(c.bFolder ? mkdir(strAt.c_str(), 0700) : mkfifo(strAt.c_str(), 0600), 0) << c.szWhat;
        std::vector<std::string> vArgs;
        for (const std::string &s : c.vArgs)
            vArgs.push_back(s[0] == '@' ? home.Path() + s.substr(1) : s);
        StandinResult_t r = StandinRun(home, vArgs, db1());
        EXPECT_FALSE(r.bTimedOut) << c.szWhat;
        EXPECT_TRUE(r.bExited) << c.szWhat;
        EXPECT_EQ(r.nExitStatus, status_of(c.dwCode)) << c.szWhat << "\n" << StandinGbToUtf8(r.strStdout);
        EXPECT_EQ(r.bGotResult, c.bResult) << c.szWhat;
        if (c.bResult) {
            EXPECT_EQ(r.dwCode, c.dwCode) << c.szWhat;
        }
        EXPECT_TRUE(contains(r.strStdout + r.strText, c.szText)) << c.szWhat << "\n"
                                                                 << StandinGbToUtf8(r.strStdout) << "\n"
                                                                 << StandinGbToUtf8(r.strText);
        struct stat st;
        ASSERT_EQ(lstat(strAt.c_str(), &st), 0) << c.szWhat;
        EXPECT_TRUE(c.bFolder ? S_ISDIR(st.st_mode) : S_ISFIFO(st.st_mode)) << c.szWhat;
    }
}

TEST(KuvatWaits, AResultPipeWithoutReaderIsGivenUpAfterABoundedWait)
{
    TempHome home("waits");
    ASSERT_EQ(mkfifo(home.Join("agent/DB1").c_str(), 0600), 0);
    StandinOptions_t o = db1();
    o.bCreateResultFifo = false;
    o.mapEnv[KV_RESULT_PIPE_WAIT_ENV] = "300";
    StandinResult_t r = StandinRun(home, {"-O", "delete_backup", "-d", "DB1", "-i", "0"}, o);
    EXPECT_FALSE(r.bTimedOut);
    EXPECT_TRUE(r.bExited);
    EXPECT_EQ(r.nExitStatus, 0);
    EXPECT_TRUE(contains(home.Read("log/DB1/agent_log.txt"), "打开管道失败，kuvat可能不是由agent调用的！"));
    EXPECT_TRUE(is_fifo(home.Join("agent/DB1")));
}
