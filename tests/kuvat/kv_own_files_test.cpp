// No file written that is not kuvat's own: the -e log target, the default
// log through a link, database names that are the agent folder's files,
// runs that only read, and path configuration lines that would be cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/ag_errcodes.h"
#include "src/kuvat/kv_logtarget.h"
#include "tests/kuvat/kv_run_util.h"
#include "tests/support/agent_standin.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

using kvrun::contains;
using kvrun::db1;
using kvrun::exists;
using kvrun::is_fifo;
using kvrun::make_db;
using kvrun::status_of;

// The log named with -e is refused wherever it would write into a file that
// is not kuvat's own, whatever path leads there.
TEST(KuvatOwnFiles, TheLogNeverGoesIntoAFileThatIsNotKuvatsOwn)
{
    TempHome home("ownfiles");
    const DbMakerResult db = make_db(home, "DB1");
    ASSERT_FALSE(db.vDataFiles.empty());
    ASSERT_FALSE(db.vLogGroups.empty());
    home.Write("outside.txt", "not a log\n");
    home.Write("agent/agent.conf", "DATABASE_NAME=DB1\n");
    ASSERT_EQ(mkfifo(home.Join("agent/DB1").c_str(), 0600), 0);
    ASSERT_EQ(symlink(home.Join("outside.txt").c_str(), home.Join("link.txt").c_str()), 0);
    ASSERT_EQ(link(db.strCtrlFile.c_str(), home.Join("ctrl.hardlink").c_str()), 0);
    ASSERT_EQ(link(db.vLogGroups[0].strPath.c_str(), home.Join("log.hardlink").c_str()), 0);
    const struct {
        std::string strTarget;
        const char *szReason;
    } aRefused[] = {
        {home.Join("agent/agent.conf"), "agent/ folder"},
        {home.Join("agent/DB1"), "not a regular file"}, // the result pipe
        {home.Join("admin/system.conf"), "admin/ folder"},
        {home.Join("admin/new_log.txt"), "admin/ folder"},
        {home.Join("admin/../agent/lastlsn.dat"), "agent/ folder"},
        {db.strCtrlFile, "control file"},
        {home.Join("ctrl.hardlink"), "control file"},
        {db.vDataFiles[0].strPath, "data or log file"},
        {home.Join("log.hardlink"), "data or log file"},
        {home.Join("link.txt"), "symbolic link"},
        {home.Join("log"), "not a regular file"},
    };
    for (const auto &c : aRefused) {
        std::string strReason;
        EXPECT_FALSE(kv_log_target_allowed(home.Path().c_str(), c.strTarget.c_str(), &strReason))
            << c.strTarget;
        EXPECT_TRUE(contains(strReason, c.szReason)) << c.strTarget << ": " << strReason;
    }
    std::string strReason;
    EXPECT_TRUE(kv_log_target_allowed(home.Path().c_str(), home.Join("outside.txt").c_str(), &strReason));
    EXPECT_TRUE(kv_log_target_allowed(home.Path().c_str(), home.Join("mine/new.log").c_str(), &strReason));

    // Run as the agent runs it: the control file named with -e fails the run
    // and keeps its bytes; a log of its own is written, control characters
    // escaped so that an argument cannot forge a line.
    const std::string strCtrlRel = db.strCtrlFile.substr(home.Path().size() + 1);
    const std::string strCtrlBefore = home.Read(strCtrlRel);
    StandinResult_t r =
        StandinRun(home, {"-O", "delete_backup", "-d", "DB1", "-i", "x", "-e", db.strCtrlFile}, db1());
    EXPECT_EQ(r.nExitStatus, status_of(ERR_PAR_INVALID_PATH_PARSE)) << StandinGbToUtf8(r.strStdout);
    EXPECT_TRUE(home.Read(strCtrlRel) == strCtrlBefore) << "the control file was written";
    r = StandinRun(
        home, {"-O", "delete_backup", "-d", "DB1", "-i", "a\nINJECTED", "-e", home.Join("mine/kuvat.log")},
        db1());
    EXPECT_EQ(r.nExitStatus, 0) << StandinGbToUtf8(r.strStdout);
    const std::string strLog = home.Read("mine/kuvat.log");
    EXPECT_TRUE(contains(strLog, "-i a\\x0aINJECTED ")) << strLog;
    EXPECT_FALSE(contains(strLog, "\nINJECTED")) << strLog;
}

TEST(KuvatOwnFiles, TheDefaultLogIsNeverOpenedThroughALink)
{
    TempHome home("ownfiles");
    home.Write("outside.txt", "keep\n");
    ASSERT_EQ(mkdir(home.Join("log/DB1").c_str(), 0700), 0);
    ASSERT_EQ(symlink(home.Join("outside.txt").c_str(), home.Join("log/DB1/agent_log.txt").c_str()), 0);
    StandinResult_t r = StandinRun(home, {"-O", "delete_backup", "-d", "DB1", "-i", "x"}, db1());
    EXPECT_TRUE(r.bExited);
    EXPECT_TRUE(contains(r.strStdout, "Agent elog init failed!"));
    EXPECT_EQ(home.Read("outside.txt"), "keep\n");
}

TEST(KuvatOwnFiles, NamesOfTheAgentFolderFilesAreNoDatabaseNames)
{
    for (const char *szName : {"\"agent.conf\"", "\"lastlsn.dat\""}) {
        TempHome home("ownfiles");
        home.Write("agent/lastlsn.dat", "X_lastbackupid=1\n");
        StandinOptions_t o = db1();
        o.bCreateResultFifo = false;
        StandinResult_t r = StandinRun(home, {"-O", "delete_backup", "-d", szName, "-i", "0"}, o);
        EXPECT_EQ(r.nExitStatus, status_of(ERR_FZR_INVALID_DATABASE_NAME)) << szName;
        EXPECT_EQ(home.Read("agent/lastlsn.dat"), "X_lastbackupid=1\n");
        EXPECT_FALSE(is_fifo(home.Join("agent/agent.conf")));
    }
}

// Runs that only read leave the home as they found it; a home that does not
// exist is an error, never laid out anew.
TEST(KuvatOwnFiles, ReadingRunsCreateNothing)
{
    TempHome home("ownfiles");
    const std::string strMissing = home.Join("no/such/home");
    StandinOptions_t o = db1();
    o.optFenloHome = strMissing;
    o.bCreateResultFifo = false;
    StandinResult_t r = StandinRun(home, {"-O", "query_db_arch", "-d", "DB1"}, o);
    EXPECT_EQ(r.nExitStatus, status_of(ERR_CFG_GET_CFG_ATTR_FAILURE)) << StandinGbToUtf8(r.strStdout);
    EXPECT_TRUE(contains(r.strStdout, strMissing));
    EXPECT_FALSE(exists(home.Join("no")));

    r = StandinRun(home, {"-O", "query_bkinfo", "-d", "DB1", "-f", home.Join("gone/dir/bk.fzrbk")}, db1());
    EXPECT_EQ(r.dwCode, ERR_FZR_BKINFO_FAILURE);
    EXPECT_FALSE(exists(home.Join("gone")));

    r = StandinRun(home, {"-O", "query_db_arch", "-d", "DB1"}, db1());
    EXPECT_EQ(r.dwCode, ERR_CFG_FAILURE);
    EXPECT_FALSE(exists(home.Join("admin/system.conf")));
}

// A path or encoding line longer than its field is refused, never cut.
TEST(KuvatOwnFiles, OverlongPathConfigurationLinesAreRefused)
{
    TempHome home("ownfiles");
    const DbMakerResult db = make_db(home, "DB1");
    const std::string strLongPath = db.strCtrlFile + std::string(600, '/');
    const std::string strLongEnc = "DATABASE_ENC=UTF8" + std::string(200, ' ');
    for (const std::string &strConf : {"[DB1]\nDATABASE_ENC=UTF8\n" + strLongPath + "\n/c\n",
                                       "[DB1]\n" + strLongEnc + "\n" + db.strCtrlFile + "\n/c\n"}) {
        home.Write("admin/system.conf", strConf);
        StandinResult_t r = StandinRun(home, {"-O", "query_db_arch", "-d", "DB1"}, db1());
        EXPECT_EQ(r.dwCode, ERR_CFG_FAILURE) << StandinGbToUtf8(r.strText);
        EXPECT_EQ(home.Read("admin/system.conf"), strConf);
    }
}

TEST(KuvatOwnFiles, ControlCharactersOfLoggedArgumentsAreEscaped)
{
    EXPECT_EQ(kv_log_escape("a\nb\rc\x7f"
                            "d\te"),
              "a\\x0ab\\x0dc\\x7fd\\x09e");
    EXPECT_EQ(kv_log_escape("数据库"), "数据库");
    EXPECT_EQ(kv_log_escape(""), "");
}

// The two queries open the control file read-only: the file is never closed
// after an open for writing (inotify tells the two kinds of close apart).
TEST(KuvatOwnFiles, QueriesOpenTheControlFileReadOnly)
{
    TempHome home("ownfiles");
    const DbMakerResult db = make_db(home, "DB1");
    for (const char *szOp : {"query_db_arch", "query_db_verify_code"}) {
        const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_GE(inotify_add_watch(fd, db.strCtrlFile.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE), 0);
        StandinResult_t r = StandinRun(home, {"-O", szOp, "-d", "DB1"}, db1());
        EXPECT_TRUE(r.bGotResult) << szOp;
        int nWrite = 0, nNoWrite = 0;
        alignas(struct inotify_event) char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            for (char *p = buf; p < buf + n;) {
                const struct inotify_event *e = reinterpret_cast<const struct inotify_event *>(p);
                nWrite += (e->mask & IN_CLOSE_WRITE) ? 1 : 0;
                nNoWrite += (e->mask & IN_CLOSE_NOWRITE) ? 1 : 0;
                p += sizeof(struct inotify_event) + e->len;
            }
        }
        close(fd);
        EXPECT_EQ(nWrite, 0) << szOp;
        EXPECT_GE(nNoWrite, 1) << szOp;
    }
}
