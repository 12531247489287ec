// Database lock file held by a live process of another user: the liveness
// probe answers EPERM, and the lock must count as held, never as stale.
// Run as root, the probing side drops to an unprivileged user in a child so
// the probe really meets EPERM; the admin folder is writable by that user,
// so a taker that judged the lock stale could remove and replace it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "agent/ag_home.h"
#include "src/control/ctrl_lockfile.h"
#include "tests/support/dead_pid.h"
#include "tests/support/temp_home.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr int kSkip = 77;

// Tries the lock as an unprivileged user; exit 0 when refused, 1 when taken,
// kSkip when a probe of the (root) parent cannot meet EPERM here.
int try_lock_as_other_user()
{
    const pid_t pidParent = getpid();
    pid_t child = fork();
    if (child == 0) {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(kSkip);
        if (kill(pidParent, 0) == 0 || errno != EPERM)
            _exit(kSkip);
        _exit(TCOPLockDB("DB1") ? 1 : 0);
    }
    int st = 0;
    waitpid(child, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

} // namespace

TEST(LockFileOtherUser, ALiveOwnerTheProbeMayNotSignalHoldsTheLock)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the probe as another user";
    TempHome home("lockperm");
    SetFenloHome(home.Path().c_str());
    ASSERT_EQ(chmod(home.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(home.Join("admin").c_str(), 0777), 0);
    // The unprivileged taker may replace a stale lock here: a dead owner's
    // file is taken, so a refusal below comes from the probe's answer alone.
    home.Write("admin/DB1.db", std::to_string(DeadPid()), 0644);
    int nResult = try_lock_as_other_user();
    if (nResult == kSkip)
        GTEST_SKIP() << "cannot switch to an unprivileged user here";
    ASSERT_EQ(nResult, 1) << "a dead owner's lock must be taken";

    const std::string strOwner = std::to_string(getpid()); // root: alive, not signalable by nobody
    for (const std::string &strText : {strOwner, strOwner + ":10"}) {
        home.Remove("admin/DB1.db");
        home.Write("admin/DB1.db", strText, 0644);
        EXPECT_EQ(try_lock_as_other_user(), 0) << strText;
        EXPECT_EQ(home.Read("admin/DB1.db"), strText) << "never taken over";
    }
    SetFenloHome(nullptr);
}
