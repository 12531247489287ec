// FaultFs: a disk that loses power, tears pages and fails on request.
//
// While a FaultFs lives, the paged files (src/os/os_file.h) and the
// asynchronous I/O (src/os/os_aio.h) open, read, write, sync and truncate
// through it (a clear of a tracked file by zero range is declined, so the
// platform writes the zero pages through it instead). It passes every call
// on to the system, and
//   - keeps a shadow of each file's synced bytes, so PowerLoss() can put
//     every file back to exactly what was on disk at its last sync: a write
//     is durable once the file is synced, or at once when the descriptor was
//     opened O_SYNC or O_DSYNC (the control file, the logs and newly created
//     files are); truncations are durable at the next sync;
//   - applies the rules a test adds: fail the call with an errno, tear a
//     write (only its first bytes reach the file, and the call still claims
//     the whole write, as a disk that loses power mid-page), or SIGKILL the
//     process at the call (a crash at an exact point).
//
// The shadow lives in files of a folder (ShadowDir()), not in memory, so a
// child forked by the crash helper (crash_run.h) keeps it up to date and the
// parent can roll the files back after the child was killed:
//
//     FaultFs fs(home.Path());              // track files under the home
//     ... write pages, OSFileSync some ...
//     (close the engine's handles)
//     fs.PowerLoss();                        // unsynced writes are gone
//
// Files the FaultFs sees for the first time count as synced as they are.
// A file created (O_CREAT, new) while it lives is empty at its last sync
// until it is synced. A file deleted meanwhile stays deleted.
//
// One FaultFs at a time per process; it restores the hooks it replaced (and
// calls them on, so a test's own open or read hook still runs beneath it).
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum class FaultOp { Open, Read, Write, Sync, Truncate };

enum class FaultAction {
    Fail, // the call fails with nErrno and changes nothing
    Tear, // a write puts only its first dwKeepBytes on the file and claims the whole write
    Kill, // the process SIGKILLs itself before the call
};

// One rule: the calls of op on files whose path contains strPathPart ("" =
// any tracked file), optionally only those whose byte range covers
// lwAtOffset; the first nSkip matching calls pass, the next nTimes (-1 =
// all later ones) get the action.
struct FaultRule {
    FaultOp op = FaultOp::Write;
    FaultAction action = FaultAction::Fail;
    std::string strPathPart;
    int64_t lwAtOffset = -1;
    int nSkip = 0;
    int nTimes = 1;
    int nErrno = EIO;
    size_t dwKeepBytes = 0;
};

class FaultFs {
public:
    // strRoot: only files under this folder are tracked and matched ("" =
    // every file the layer touches). strShadowDir: where the shadow lives
    // ("" = a fresh temporary folder, removed by the destructor).
    explicit FaultFs(const std::string &strRoot = "", const std::string &strShadowDir = "");
    ~FaultFs();
    FaultFs(const FaultFs &) = delete;
    FaultFs &operator=(const FaultFs &) = delete;

    // Rules.
    void AddRule(const FaultRule &rule);
    void FailNext(FaultOp op, int nErrno, const std::string &strPathPart = "", int nSkip = 0);
    void TearNextWrite(size_t dwKeepBytes, const std::string &strPathPart = "", int nSkip = 0);
    void KillAt(FaultOp op, const std::string &strPathPart = "", int nSkip = 0);
    void ClearRules();
    // Calls that a rule acted on so far.
    int Hits() const;
    // Calls of op seen on tracked files so far.
    int Calls(FaultOp op) const;

    // Puts every tracked file back to its synced bytes. Close the engine's
    // handles first (or kill the process that held them).
    void PowerLoss() const;
    // The same from a shadow folder alone, e.g. in the parent of a killed
    // child; returns the number of files restored.
    static int PowerLossAt(const std::string &strShadowDir);

    // Forgets every shadow: the files as they are now count as synced (for
    // a fixture rewritten by plain writes between rounds).
    void Settle();

    const std::string &ShadowDir() const { return m_strShadowDir; }
    // Forgets every shadow of a folder (as Settle, from the folder alone:
    // between rounds whose FaultFs lives in a program the test runs).
    static void SettleAt(const std::string &strShadowDir);

private:
    friend struct FaultFsHooks;
    bool tracked(const std::string &strPath) const;
    const FaultRule *match(FaultOp op, const std::string &strPath, int64_t lwOffset, size_t dwBytes);
    void shadow_ensure(const std::string &strPath);
    void shadow_capture(const std::string &strPath);
    void shadow_reset_empty(const std::string &strPath);
    void shadow_apply_write(const std::string &strPath, const void *pBuffer, size_t dwBytes, off_t lwOffset);

    std::string m_strRoot;
    std::string m_strShadowDir;
    bool m_bOwnShadowDir = false;
    mutable std::recursive_mutex m_mutex;
    struct Armed {
        FaultRule rule;
        int nSeen = 0;
        int nHit = 0;
    };
    std::vector<Armed> m_vRules;
    int m_nHits = 0;
    int m_anCalls[5] = {};
};

// A FaultFs for a program that a test runs (the workload tools): made when
// KV_FAULTFS_SHADOW names a shadow folder, tracking the files under
// KV_FAULTFS_ROOT ("" or unset = every file). The test sets both in the
// program's environment, kills it and calls FaultFs::PowerLossAt on the
// folder. NULL when KV_FAULTFS_SHADOW is unset or the FaultFs cannot be made
// (the reason on standard error).
std::unique_ptr<FaultFs> FaultFsFromEnvironment();
