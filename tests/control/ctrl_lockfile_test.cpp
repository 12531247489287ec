// Database lock file: creation, live and stale owners, the server's form,
// a full device, release, and racing takers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "agent/ag_home.h"
#include "src/control/ctrl_lockfile.h"
#include "tests/support/dead_pid.h"
#include "tests/support/temp_home.h"

namespace {

// Tests the lock-file functions on real files below a temporary home, using forked children as
// live owners, as racers and as a process with a file-size limit. The fixture points the home
// setting at its own folder, so a database name resolves to admin/<name>.db there. A test plants
// an owner's text, calls the taker and reads the file back to see whether it was replaced. The
// held lock is state of the whole process, so TearDown gives it back before it clears the home
// setting.
class LockTest : public testing::Test {
protected:
    void SetUp() override { SetFenloHome(home.Path().c_str()); }
    void TearDown() override
    {
        // The home member is destroyed after TearDown, so the folder still exists when the lock is
        // released.
        ReleaseDBLock();
        SetFenloHome(nullptr);
    }
    std::string lock(const char *db = "DB1") { return home.Read(std::string("admin/") + db + ".db"); }
    TempHome home{"lock"};
};

} // namespace

TEST_F(LockTest, NoLockFileGivesAFileHoldingThePidWithoutLineEnd)
{
    ASSERT_TRUE(TCOPLockDB("DB1"));
    // The whole text is compared, so a line end or a ":10" after the pid would fail.
    EXPECT_EQ(lock(), std::to_string(getpid()));
    EXPECT_EQ(home.Mode("admin/DB1.db") & 0777, 0600);
    EXPECT_EQ(std::string(TCOPGetLockPath()), home.Join("admin/DB1.db"));
    ReleaseDBLock();
    EXPECT_FALSE(home.Exists("admin/DB1.db"));
    EXPECT_STREQ(TCOPGetLockPath(), "");
}

TEST_F(LockTest, LiveOwnersHoldTheLock)
{
    // The child just waits, so its pid names a live process of the same user until the kill below.
    pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    // The last three texts name no usable owner. They count as held too: an owner that cannot be
    // told is not judged dead.
    struct {
        std::string strText;
        const char *szWhat;
    } cases[] = {
        {std::to_string(child), "a live process of this user"},
        {std::to_string(child) + ":10", "a running server"},
        {std::to_string(getpid()), "this very process"},
        {"1", "a process of another user (EPERM)"},
        {"", "an empty file"},
        {"abc", "text without a number"},
        {"0", "the number 0"},
    };
    for (auto &c : cases) {
        if (c.strText == "1" && geteuid() == 0)
            continue; // root may signal init
        home.Write("admin/DB1.db", c.strText);
        EXPECT_FALSE(TCOPLockDB("DB1")) << c.szWhat;
        EXPECT_EQ(lock(), c.strText) << c.szWhat; // never taken over
        EXPECT_STREQ(TCOPGetLockPath(), "") << c.szWhat;
        EXPECT_TRUE(GetDBRunState("DB1", TRUE)) << c.szWhat;
    }
    // The loop checks with EXPECT, which lets a failed case go on to this kill, and the wait then
    // reaps the child.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(LockTest, ADeadOwnersFileIsReplaced)
{
    // The owner's pid is read from the plain form and from the form with a status behind a colon;
    // the new file holds this pid alone in both cases.
    for (std::string strText : {std::to_string(DeadPid()), std::to_string(DeadPid()) + ":10"}) {
        home.Write("admin/DB1.db", strText);
        ASSERT_TRUE(TCOPLockDB("DB1")) << strText;
        EXPECT_EQ(lock(), std::to_string(getpid()));
        ReleaseDBLock();
    }
}

TEST_F(LockTest, RunStateWithAndWithoutRelease)
{
    // The state is found by trying the lock: FALSE means that it could be taken. With TRUE it is
    // given back at once, so no file remains; with FALSE this process keeps it until the release.
    EXPECT_FALSE(GetDBRunState("DB1", TRUE));
    EXPECT_FALSE(home.Exists("admin/DB1.db"));
    EXPECT_FALSE(GetDBRunState("DB1", FALSE));
    EXPECT_TRUE(home.Exists("admin/DB1.db"));
    ReleaseDBLock();
    EXPECT_FALSE(home.Exists("admin/DB1.db"));
    EXPECT_FALSE(GetDBRunState(nullptr, TRUE));
}

TEST_F(LockTest, ReleaseNeverRemovesAnotherRunsLock)
{
    ASSERT_TRUE(TCOPLockDB("DB1"));
    home.Write("admin/DB1.db", "4242:10"); // replaced behind this run's back
    // The path is still the one this run locked, so the path alone cannot decide the removal.
    ReleaseDBLock();
    EXPECT_EQ(lock(), "4242:10");
    ReleaseDBLock(); // a second release does nothing
    EXPECT_EQ(lock(), "4242:10");
}

TEST_F(LockTest, AnOverLongPathIsRefusedNotCut)
{
    std::string db(120, 'D');
    // Cleared first, so that ENAMETOOLONG below must come from this call.
    errno = 0;
    EXPECT_FALSE(TCOPLockDB(db.c_str()));
    EXPECT_EQ(errno, ENAMETOOLONG);
    char sz[128];
    // "/h/admin/" has 9 characters, the name 120 and ".db" 3: 132 and the closing zero do not fit
    // in 128.
    EXPECT_FALSE(TCOPFormatLockPath("/h", db.c_str(), sz, sizeof(sz)));
    // A home that ends in a slash gives one slash before "admin", not two.
    ASSERT_TRUE(TCOPFormatLockPath("/h/", "DB", sz, sizeof(sz)));
    EXPECT_STREQ(sz, "/h/admin/DB.db");
    EXPECT_FALSE(TCOPLockDB(nullptr));
}

TEST_F(LockTest, AFullDeviceFailsWithNoSpaceAndLeavesNoFile)
{
    // A file-size limit of one byte makes the write of the id short without a
    // system error, as a full device does.
    pid_t child = fork();
    // A child takes the limit, because an unprivileged process cannot raise a lowered hard limit
    // again and later tests need to write files.
    if (child == 0) {
        // Writing on at the limit raises SIGXFSZ, which by default ends the process; ignored, the
        // write returns an error instead.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {1, 1};
        setrlimit(RLIMIT_FSIZE, &rl);
        bool bLocked = tcop_create_lockfile(home.Join("admin/FULL.db").c_str());
        int nErr = errno;
        // 0 means refused with ENOSPC, 1 that the lock was taken, 2 refused with another error.
        _exit(bLocked ? 1 : (nErr == ENOSPC ? 0 : 2));
    }
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_FALSE(home.Exists("admin/FULL.db"));
}

TEST_F(LockTest, RacingTakersOfAStaleLockLetExactlyOneWin)
{
    constexpr int kProcs = 8;
    for (int round = 0; round < 10; round++) {
        home.Write("admin/RACE.db", std::to_string(DeadPid()));
        // No byte is written to start or finish: their readers wait for the end of file. done
        // carries one letter from each racer.
        int start[2], done[2], finish[2];
        ASSERT_EQ(pipe(start), 0);
        ASSERT_EQ(pipe(done), 0);
        ASSERT_EQ(pipe(finish), 0);
        pid_t pids[kProcs];
        for (int i = 0; i < kProcs; i++) {
            pids[i] = fork();
            if (pids[i] == 0) {
                // A racer must drop its own copies of the write ends, or its reads of start and
                // finish would not reach the end of file.
                close(start[1]);
                close(done[0]);
                close(finish[1]);
                char c;
                (void)!read(start[0], &c, 1); // start together
                c = tcop_create_lockfile(home.Join("admin/RACE.db").c_str()) ? 'W' : 'L';
                (void)!write(done[1], &c, 1);
                // Every racer, the winner above all, stays alive until all
                // have tried: a winner that ended early would leave a stale
                // lock that a late racer may rightly take.
                (void)!read(finish[0], &c, 1);
                _exit(0);
            }
        }
        close(start[0]);
        // With the parent's copy closed, the read below returns 0 instead of hanging if racers die
        // without an answer.
        close(done[1]);
        close(finish[0]);
        close(start[1]); // releases the racers
        int nWinners = 0;
        for (int i = 0; i < kProcs; i++) {
            char c = 0;
            ASSERT_EQ(read(done[0], &c, 1), 1);
            if (c == 'W')
                nWinners++;
        }
        close(finish[1]); // lets them end
        close(done[0]);
        for (pid_t p : pids)
            waitpid(p, nullptr, 0);
        // 0 would mean that the stale lock blocked all racers, 2 or more that one racer removed
        // the lock another had just made.
        EXPECT_EQ(nWinners, 1) << "round " << round;
        // The winner exits without a release, so its file has to go before the next round plants a
        // new one.
        unlink(home.Join("admin/RACE.db").c_str());
    }
}
