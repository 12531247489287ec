// CrashRun: kill -9 at a random moment, then reopen, round after round.
//
// Each round forks a child that runs fnChild (the work: open the database,
// write, commit, ...). The parent waits a random delay drawn from
// [nMinDelayMs, nMaxDelayMs], counted from the fork or, with bWaitStarted,
// from the child's call of CrashChildStarted() (after its start-up), and
// kills it with SIGKILL. A child that finishes first is not killed; the round then checks
// a complete run. With bPowerLoss the files tracked by a FaultFs that was
// alive when the child was forked (fault_fs.h), or by one that a program
// the child ran made over the same shadow folder, are then rolled back to
// their synced bytes: the power cut at the moment of the kill. Then fnVerify runs in the parent (reopen,
// recover, check) and returns "" when all is well or a text saying what is wrong.
//
//     CrashRunOptions o;
//     o.nMaxDelayMs = 40;
//     std::string strFail = CrashRun(
//         [&](const CrashRound &r) { return child_work(home, r.lwSeed); },
//         [&](const CrashRound &r) { return reopen_and_check(home, r); }, o);
//     EXPECT_EQ(strFail, "");
//
// The number of rounds is KV_CRASH_ROUNDS from the environment when set,
// else nRounds when not 0, else 5 (CI's default). Each round's seed comes
// from KV_CRASH_SEED (when set, the first round's; a failing round prints
// its seed so it can be replayed) or the clock. The first failing round
// stops the run and its text, with the round and its seed, is returned.
//
// The parent should not have engine threads running when it forks (the
// child gets only the forking thread); the child starts what it needs and
// ends with _exit, so no destructor of the parent's objects runs twice.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct CrashRound {
    int nRound = 0;        // 0, 1, ...
    uint64_t lwSeed = 0;   // the round's seed (child and verify get the same)
    unsigned nDelayMs = 0; // delay drawn for the kill
    bool bKilled = false;  // the child was killed (else it ended by itself)
    int nExitStatus = -1;  // the child's exit status when it ended by itself
    int nRolledBack = 0;   // with bPowerLoss: files put back to their synced bytes
};

struct CrashRunOptions {
    int nRounds = 0;
    unsigned nMinDelayMs = 0;
    unsigned nMaxDelayMs = 50;
    bool bWaitStarted = false;
    bool bPowerLoss = false;
    std::string strShadowDir;         // the FaultFs's ShadowDir(), needed with bPowerLoss
    unsigned nStartTimeoutMs = 30000; // with bWaitStarted: a child silent this long fails the run
    // In the parent once the child is dead, before the power loss: waits
    // for processes the child started (a program it ran over its own
    // FaultFs, see FaultFsFromEnvironment) so that no write lands after
    // the files were rolled back. "" or what went wrong.
    std::function<std::string(const CrashRound &)> fnAfterKill;
};

// In the child: tells the parent that the work has reached the point from
// which the kill delay counts (with bWaitStarted). Does nothing elsewhere.
void CrashChildStarted();

std::string CrashRun(const std::function<int(const CrashRound &)> &fnChild,
                     const std::function<std::string(const CrashRound &)> &fnVerify,
                     const CrashRunOptions &options = CrashRunOptions());

// The number of rounds CrashRun would run for nRounds (environment first).
int CrashRoundCount(int nRounds);
