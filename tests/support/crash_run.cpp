// CrashRun: see crash_run.h.
#include "tests/support/crash_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "tests/support/fault_fs.h"

namespace {

int g_fdStarted = -1; // the child's end of the started pipe

uint64_t env_u64(const char *szName, uint64_t lwDefault, bool *pbSet)
{
    // Unset, empty or partly numeric text such as "12x" yields the default with *pbSet false. The
    // flag lets callers tell an explicit 0 from a missing value.
    const char *sz = getenv(szName);
    *pbSet = false;
    if (sz == nullptr || *sz == '\0')
        return lwDefault;
    char *pEnd = nullptr;
    unsigned long long v = strtoull(sz, &pEnd, 10);
    if (pEnd == sz || *pEnd != '\0')
        return lwDefault;
    *pbSet = true;
    return v;
}

// Waits up to nMs for the pipe to show a byte (1) or its end (0); -1 when
// the time ran out.
int wait_pipe(int fd, int nMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int rc = poll(&p, 1, nMs);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0)
            return -1;
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        // When the last write end closes, poll wakes up and read returns 0, which is how the
        // child's end is noticed. A read error counts as the end too.
        return n == 1 ? 1 : 0;
    }
}

} // namespace

void CrashChildStarted()
{
    // The descriptor is assigned in the forked child alone, so in the parent it stays -1 and the
    // call returns here.
    if (g_fdStarted < 0)
        return;
    char c = 'S';
    while (write(g_fdStarted, &c, 1) < 0 && errno == EINTR) {
    }
}

int CrashRoundCount(int nRounds)
{
    bool bSet = false;
    uint64_t v = env_u64("KV_CRASH_ROUNDS", 0, &bSet);
    // An environment value wins over the argument, 0 included, in which case CrashRun runs no
    // rounds and returns an empty string.
    if (bSet)
        return (int)v;
    return nRounds > 0 ? nRounds : 5;
}

std::string CrashRun(const std::function<int(const CrashRound &)> &fnChild,
                     const std::function<std::string(const CrashRound &)> &fnVerify,
                     const CrashRunOptions &options)
{
    bool bSeedSet = false;
    uint64_t lwBase = env_u64("KV_CRASH_SEED", 0, &bSeedSet);
    if (!bSeedSet)
        lwBase = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
    int nRounds = CrashRoundCount(options.nRounds);
    unsigned nMin = options.nMinDelayMs;
    // A maximum below the minimum is raised to it: 10 and 5 give a fixed delay of 10 ms.
    unsigned nMax = options.nMaxDelayMs < nMin ? nMin : options.nMaxDelayMs;

    for (int i = 0; i < nRounds; i++) {
        CrashRound round;
        round.nRound = i;
        // Seeds count up from the base, so a failure in round 3 with base 100 reports 103. Setting
        // KV_CRASH_SEED=103 then gives round 0 the same seed and, with unchanged options, the same
        // delay.
        round.lwSeed = lwBase + (uint64_t)i;
        std::mt19937_64 rng(round.lwSeed);
        round.nDelayMs = nMin + (unsigned)(rng() % (uint64_t)(nMax - nMin + 1));
        char szWho[96];
        snprintf(szWho, sizeof(szWho), "round %d (KV_CRASH_SEED=%llu): ", i,
                 (unsigned long long)round.lwSeed);

        int fds[2];
        // Close-on-exec keeps a program the child executes from inheriting the write end and
        // holding the pipe open.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return std::string(szWho) + "pipe failed";
        // Unflushed stdio data would be copied into the child and printed twice, since the child
        // flushes before it leaves.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return std::string(szWho) + "fork failed";
        }
        if (pid == 0) {
            close(fds[0]);
            g_fdStarted = fds[1];
            int rc = 99;
            try {
                rc = fnChild(round);
            } catch (...) {
                // An exception must not unwind into the parent's copied stack frames, so it
                // becomes exit status 98.
                rc = 98;
            }
            fflush(nullptr);
            _exit(rc);
        }
        // The parent has to drop its own write end; while it stayed open, the pipe would never
        // report its end and an early finish would go unseen.
        close(fds[1]);
        bool bEnded = false;
        if (options.bWaitStarted) {
            int w = wait_pipe(fds[0], (int)options.nStartTimeoutMs);
            if (w < 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                close(fds[0]);
                return std::string(szWho) + "the child never said it had started";
            }
            // The pipe ended without a start byte, so the child is already finishing and the delay
            // is skipped.
            bEnded = w == 0;
        }
        // The delay, cut short when the child ends (its end of the pipe
        // closes).
        if (!bEnded) {
            auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(round.nDelayMs);
            for (;;) {
                auto tNow = std::chrono::steady_clock::now();
                if (tNow >= tEnd)
                    break;
                // The cast truncates, so 0.4 ms would become 0 and poll would spin; adding 1 makes
                // it wait at least 1 ms.
                int nLeft =
                    (int)std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - tNow).count() + 1;
                // A return of 1 is a start byte sent during the delay and does not end the wait;
                // the loop recomputes the time left and goes on.
                if (wait_pipe(fds[0], nLeft) == 0)
                    break;
            }
        }
        close(fds[0]);
        // This is sent even if the child has finished. Until waitpid reaps it the pid stays
        // reserved, so no other process can be hit, and the status still shows a normal exit.
        kill(pid, SIGKILL);
        int nStatus = 0;
        while (waitpid(pid, &nStatus, 0) < 0 && errno == EINTR) {
        }
        round.bKilled = WIFSIGNALED(nStatus) && WTERMSIG(nStatus) == SIGKILL;
        round.nExitStatus = WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
        // This hook must come before the rollback, and both before fnVerify, so that verification
        // sees the files in their final state.
        if (options.fnAfterKill) {
            std::string strFail = options.fnAfterKill(round);
            if (!strFail.empty()) {
                fprintf(stderr, "%s%s\n", szWho, strFail.c_str());
                return std::string(szWho) + strFail;
            }
        }
        if (options.bPowerLoss) {
            if (options.strShadowDir.empty())
                return std::string(szWho) + "power loss asked without a shadow folder";
            round.nRolledBack = FaultFs::PowerLossAt(options.strShadowDir);
        }
        std::string strFail = fnVerify(round);
        if (!strFail.empty()) {
            fprintf(stderr, "%s%s\n", szWho, strFail.c_str());
            return std::string(szWho) + strFail;
        }
    }
    return std::string();
}
