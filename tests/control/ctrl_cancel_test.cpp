// Cancel listener and cancel flag: a cancel through the cancel pipe or
// SIGINT stops a running backup with ERR_FZR_KUVAT_CANCEL (exit status 9)
// and removes the file it created; a run without cancel releases and ends
// its listener.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <string>

#include "agent/ag_elog.h"
#include "agent/ag_error.h"
#include "agent/ag_home.h"
#include "agent/ag_protocol.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/ctrl_cancel.h"
#include "src/control/ctrl_transfer.h"
#include "src/control/ss/ss_service.h"
#include "tests/support/agent_standin.h"
#include "tests/support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exercises both ways to stop a backup, and the start and end of the listener that waits on the
// cancel pipe. Whole backups run in a forked child, so the signal handler, the cancel flag and the
// exit status stay apart from the test process; the listener's own cases mostly run in-process.
// Both sides meet at one pipe path under a temporary home, and g_nBRIsCancle is shared state that
// the fixture clears around each test. Timing bounds tell a listener that was released from one
// that had to be cancelled.
long ms_since(Clock::time_point t)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Polls every 5 ms and returns as soon as the condition holds; 10000 gives 2000 polls. The last
// call after the loop catches a change during the final sleep, and also gives a limit under 5 ms
// one check.
bool wait_for(const std::function<bool()> &fn, int nMs)
{
    for (int i = 0; i < nMs / 5; i++) {
        if (fn())
            return true;
        usleep(5000);
    }
    return fn();
}

// The flag is process-wide, so a value left by one test would cancel the next; it is cleared on
// both sides. The home is set before the pipe path is used and unset in TearDown, while the
// temporary folder still exists.
class CancelTest : public testing::Test {
protected:
    void SetUp() override
    {
        g_nBRIsCancle.store(0);
        SetFenloHome(home.Path().c_str());
        strFifo = StandinCancelFifoPath(home.Path(), "DB1");
    }
    void TearDown() override
    {
        g_nBRIsCancle.store(0);
        SetFenloHome(nullptr);
    }
    TempHome home{"cancel"};
    std::string strFifo;
};

// A producer that makes endless 64 KiB blocks, slowly.
Handle_t slow_begin(const BkPara_t *)
{
    // A non-null token; the other callbacks ignore it.
    return (Handle_t)1;
}
void slow_init(Handle_t) {}
void slow_exp(Handle_t, Uint8_t *sBuf, Uint32_t)
{
    // The pause holds the output to about 50 blocks, or 3 MB, a second, so the backup is still
    // running when the cancel arrives without filling the disk.
    usleep(20000);
    // The fill has to come before the header, which lies at the front of the same block and would
    // be overwritten.
    memset(sBuf, 'x', 65536);
    BKWriteBlockHeader(sBuf, 65536, BK_BLOCK_CRFDATA, 0);
}
void slow_end(Handle_t) {}
const CtrlBackupProducer_t kSlowProducer = {slow_begin, slow_init, slow_exp, slow_end, nullptr};

void on_sigint(int)
{
    g_nBRIsCancle.store(1);
}

// Runs a backup under the listener in a child process, as main does, and
// returns the child's pid; the child exits with the result code's low byte.
pid_t run_backup_child(const std::string &strFile)
{
    // The parent returns at once with the pid. The child must never return into the test
    // framework, so its path ends in _exit, which also skips flushing output buffers inherited
    // from the parent.
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    // Installed before the transfer starts, so once the backup file exists a SIGINT reaches the
    // handler instead of killing the child.
    sigaction(SIGINT, &sa, nullptr);
    BkPara_t bk{};
    bk.szDatabaseName = "DB1";
    bk.szBackupFile = strFile.c_str();
    bk.nTransType = AG_SSTYPE_FILE;
    bk.nStage = AG_BKSTAGE_ALL;
    bk.nBufferBytes = 4 << 20;
    BRThreadId_t tid = BR_THREAD_NONE;
    ctrl_brcancel_thread_begin(&tid, "DB1");
    AGTryFrame([&] { ctrl_backup_transfer(&bk, &kSlowProducer); }, [] {}, nullptr);
    Uint32_t dwCode = AGGetLastErrorCode();
    // Only a run without an error releases its listener. After a cancel or another failure the
    // child exits directly, and the listener ends with the process.
    if (!AGErrcodeIsError(dwCode)) {
        dwCode = 0;
        ctrl_brcancel_thread_end(tid, "DB1");
    }
    _exit((int)(dwCode & 0xFF));
}

} // namespace

TEST_F(CancelTest, CancelThroughTheCancelPipeStopsTheBackup)
{
    const std::string strFile = home.Join("bk/db1.fzrbk");
    pid_t pid = run_backup_child(strFile);
    // Waiting for the file proves the backup is under way, and makes its later absence mean
    // removal rather than a file never created.
    ASSERT_TRUE(wait_for([&] { return home.Exists("bk/db1.fzrbk"); }, 10000));
    ASSERT_TRUE(StandinSendCancel(strFifo, 1, 10000));
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), (int)(ERR_FZR_KUVAT_CANCEL & 0xFF));
    EXPECT_EQ(WEXITSTATUS(st), 9);
    EXPECT_FALSE(home.Exists("bk/db1.fzrbk"));
    EXPECT_FALSE(home.Exists("agent/DB1_BR")); // the listener removed its pipe
}

TEST_F(CancelTest, SigintStopsTheBackup)
{
    // A neighbour in the same folder shows that the cleanup removes just the file this run
    // created.
    home.Write("bk/other.fzrbk", "not this run's");
    pid_t pid = run_backup_child(home.Join("bk/db1.fzrbk"));
    ASSERT_TRUE(wait_for([&] { return home.Exists("bk/db1.fzrbk"); }, 10000));
    kill(pid, SIGINT);
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 9);
    EXPECT_FALSE(home.Exists("bk/db1.fzrbk"));
    EXPECT_EQ(home.Read("bk/other.fzrbk"), "not this run's");
}

TEST_F(CancelTest, AValueOtherThanOneLeavesTheRunGoing)
{
    BRThreadId_t tid = BR_THREAD_NONE;
    ctrl_brcancel_thread_begin(&tid, "DB1");
    ASSERT_NE(tid, BR_THREAD_NONE);
    ASSERT_TRUE(StandinSendCancel(strFifo, 5, 10000));
    // The listener reads the 5 and ends without setting the flag, so the end call below finds it
    // already gone.
    ASSERT_TRUE(wait_for([&] { return !BRListenerRunning(tid); }, 5000));
    EXPECT_FALSE(BRIsNeedCancel());
    auto t0 = Clock::now();
    ctrl_brcancel_thread_end(tid, "DB1");
    EXPECT_LT(ms_since(t0), 1500); // no reader to release: nothing waits long
    EXPECT_FALSE(BRListenerRunning(tid));
}

TEST_F(CancelTest, ARunWithoutCancelReleasesAndEndsItsListener)
{
    for (int i = 0; i < 3; i++) { // handles are reused run after run
        BRThreadId_t tid = BR_THREAD_NONE;
        ctrl_brcancel_thread_begin(&tid, "DB1");
        ASSERT_NE(tid, BR_THREAD_NONE);
        EXPECT_TRUE(BRListenerRunning(tid));
        auto t0 = Clock::now();
        ctrl_brcancel_thread_end(tid, "DB1");
        EXPECT_LT(ms_since(t0), 1500) << "released, not cancelled after the wait";
        EXPECT_FALSE(BRListenerRunning(tid));
        EXPECT_FALSE(BRIsNeedCancel());
        EXPECT_FALSE(home.Exists("agent/DB1_BR"));
    }
}

TEST_F(CancelTest, AListenerStillWaitingAfterTwoSecondsIsCancelled)
{
    BRThreadId_t tid = BR_THREAD_NONE;
    ctrl_brcancel_thread_begin(&tid, "DB1");
    ASSERT_TRUE(wait_for([&] { return home.Exists("agent/DB1_BR"); }, 5000));
    g_nBRIsCancle.store(1); // a cancel was asked: nothing is released
    auto t0 = Clock::now();
    ctrl_brcancel_thread_end(tid, "DB1");
    // With the flag set the end call sends no release, so it waits its two seconds and then
    // cancels the thread. A time under 1900 ms would mean the listener had been let go early.
    long ms = ms_since(t0);
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 5000);
    EXPECT_FALSE(BRListenerRunning(tid));
}

TEST_F(CancelTest, AListenerThatCannotCreateItsPipeLogsAndTheEndDoesNotHang)
{
    // Without the folder the pipe can't be created, so the listener ends by itself. The log goes
    // to another folder and can still be written.
    home.Remove("agent"); // no folder for the pipe
    ASSERT_FALSE(home.Exists("agent"));
    ASSERT_TRUE(AGElogInit(home.Join("log/cancel.txt").c_str()));
    BRThreadId_t tid = BR_THREAD_NONE;
    ctrl_brcancel_thread_begin(&tid, "DB1");
    ASSERT_TRUE(wait_for([&] { return !BRListenerRunning(tid); }, 5000));
    auto t0 = Clock::now();
    ctrl_brcancel_thread_end(tid, "DB1");
    EXPECT_LT(ms_since(t0), 1500);
    // Log text may still sit in the stream's buffer, and the file is read back separately.
    fflush(g_hElogFile);
    const std::string strLog = home.Read("log/cancel.txt");
    EXPECT_NE(strLog.find("创建备份恢复取消信号管道失败"), std::string::npos);
    EXPECT_NE(strLog.find("备份恢复取消管道文件打开失败"), std::string::npos);
}

TEST_F(CancelTest, NoDatabaseNameStartsNothingAndAnOverLongPathIsRefused)
{
    // Starts as a value other than BR_THREAD_NONE, so the check shows that the call itself resets
    // it.
    BRThreadId_t tid = 7;
    ctrl_brcancel_thread_begin(&tid, nullptr);
    EXPECT_EQ(tid, BR_THREAD_NONE);
    char sz[300];
    EXPECT_FALSE(BRFormatCancelPath(std::string(260, 'D').c_str(), sz, sizeof(sz)));
    ASSERT_TRUE(BRFormatCancelPath("DB1", sz, sizeof(sz)));
    EXPECT_EQ(std::string(sz), strFifo);
}

// Whatever else stands at the cancel pipe's path (a file, a folder, a link)
// is no pipe of this command: the listener leaves it as it is and the run
// goes on without a listener.
TEST_F(CancelTest, TheListenerNeverReplacesAnythingButAPipe)
{
    ASSERT_TRUE(AGElogInit(home.Join("log/cancel.txt").c_str()));
    home.Write("outside.txt", "keep");
    const struct {
        const char *szWhat;
        std::function<void()> fnMake;
    } aCases[] = {
        {"file", [&] { home.Write("agent/DB1_BR", "DB1_lastbackupid=1\n"); }},
        {"folder", [&] { ASSERT_EQ(mkdir(strFifo.c_str(), 0700), 0); }},
        {"link", [&] { ASSERT_EQ(symlink(home.Join("outside.txt").c_str(), strFifo.c_str()), 0); }},
    };
    for (const auto &c : aCases) {
        c.fnMake();
        struct stat stBefore;
        // lstat looks at the entry itself; stat would follow the link and report on outside.txt.
        // An unchanged inode and mode show that the entry was neither replaced nor altered.
        ASSERT_EQ(lstat(strFifo.c_str(), &stBefore), 0);
        BRThreadId_t tid = BR_THREAD_NONE;
        ctrl_brcancel_thread_begin(&tid, "DB1");
        ASSERT_TRUE(wait_for([&] { return !BRListenerRunning(tid); }, 5000)) << c.szWhat;
        ctrl_brcancel_thread_end(tid, "DB1");
        struct stat stAfter;
        ASSERT_EQ(lstat(strFifo.c_str(), &stAfter), 0) << c.szWhat;
        EXPECT_EQ(stAfter.st_ino, stBefore.st_ino) << c.szWhat;
        EXPECT_EQ(stAfter.st_mode, stBefore.st_mode) << c.szWhat;
        if (S_ISREG(stAfter.st_mode)) {
            EXPECT_EQ(home.Read("agent/DB1_BR"), "DB1_lastbackupid=1\n") << c.szWhat;
        }
        // Clears the path so that the next case can put its own entry there.
        home.Remove("agent/DB1_BR");
    }
    EXPECT_EQ(home.Read("outside.txt"), "keep");
    fflush(g_hElogFile);
    EXPECT_NE(home.Read("log/cancel.txt").find("创建备份恢复取消信号管道失败"), std::string::npos);
}

// The release opens the cancel pipe without blocking: a pipe left behind
// with no listener reading it never holds the end of the run.
TEST_F(CancelTest, ReleasingAPipeWithoutListenerDoesNotBlock)
{
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    // The call runs in a child, so if it blocked, the test could still time out and report it.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ctrl_brcancel_thread_end(BR_THREAD_NONE, "DB1");
        _exit(0);
    }
    int nStatus = 0;
    // WNOHANG keeps each poll from blocking, and the successful one also reaps the child. That is
    // why waitpid is called again only after a kill.
    bool bEnded = wait_for([&] { return waitpid(pid, &nStatus, WNOHANG) == pid; }, 10000);
    if (!bEnded) {
        kill(pid, SIGKILL);
        waitpid(pid, &nStatus, 0);
    }
    EXPECT_TRUE(bEnded) << "the release blocked on a pipe nobody reads";
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
}
