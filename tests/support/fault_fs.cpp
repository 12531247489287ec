// FaultFs: see fault_fs.h.
#include "tests/support/fault_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "src/os/os_aio.h"
#include "src/os/os_file.h"

namespace {

// The hooks sit between the platform layer and the system calls. Each finds the live instance
// through this pointer, gets the absolute path of the file, and passes calls on untracked files
// straight through. For a tracked file it consults the rules, then fails, kills, tears or forwards
// the call, and brings the shadow up to date. The shadow is two files per tracked file, named by a
// hash of its path: ".path" holds the name and ".data" the synced bytes. The old bytes must be in
// the shadow before a write or truncation touches the file, and PowerLossAt copies them back.
FaultFs *g_pFaultFs = nullptr;

// The hooks that were in place before; the FaultFs calls them on.
OSFileOpenFN_t g_fnPrevOpen = nullptr;
OSFilePreadFN_t g_fnPrevPread = nullptr;
OSFilePwriteFN_t g_fnPrevPwrite = nullptr;
OSFileFsyncFN_t g_fnPrevFsync = nullptr;
OSFileFtruncateFN_t g_fnPrevFtruncate = nullptr;
OSFileFallocateFN_t g_fnPrevFallocate = nullptr;
OSAIOPreadFN_t g_fnPrevAioPread = nullptr;
OSAIOPwriteFN_t g_fnPrevAioPwrite = nullptr;

// Asks the kernel for the name behind a descriptor, so the hooks that get only a descriptor need
// no table of open files. An unreadable link gives an empty string, which tracked() turns down, so
// the call just passes through.
std::string fd_path(int fd)
{
    char szLink[64];
    snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
    char szPath[PATH_MAX];
    ssize_t n = readlink(szLink, szPath, sizeof(szPath) - 1);
    if (n <= 0)
        return std::string();
    // readlink does not end its result with a null byte; the size passed above leaves room for it.
    szPath[n] = '\0';
    return std::string(szPath);
}

// Resolves symbolic links so that a path given to open equals the one /proc reports for the
// descriptor later; otherwise one file could get two shadow keys. A path that cannot be resolved,
// such as one not created yet, comes back unchanged.
std::string real_path(const std::string &strPath)
{
    char szPath[PATH_MAX];
    if (realpath(strPath.c_str(), szPath) == nullptr)
        return strPath;
    return std::string(szPath);
}

// Reads to the end of the file, however short the single reads are. After a failure *pData may
// hold part of the contents, so callers drop it.
bool read_all(const std::string &strPath, std::string *pData)
{
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    pData->clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        pData->append(buf, (size_t)n);
    }
    close(fd);
    return true;
}

bool write_at(int fd, const void *pData, size_t dwBytes, off_t lwOffset)
{
    const char *p = static_cast<const char *>(pData);
    size_t done = 0;
    while (done < dwBytes) {
        ssize_t n = pwrite(fd, p + done, dwBytes - done, lwOffset + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure too, since going round again without progress could loop
        // forever.
        if (n <= 0)
            return false;
        done += (size_t)n;
    }
    return true;
}

// Writes a whole file under a temporary name and renames it into place, so a
// kill in the middle leaves the former contents.
bool replace_file(const std::string &strPath, const std::string &strData)
{
    // The process id keeps a parent and its forked child, which share the folder, off each other's
    // temporary file. A leftover one does not end in ".path", so PowerLossAt does not take it for
    // a shadow.
    std::string strTmp = strPath + ".tmp" + std::to_string(getpid());
    int fd = open(strTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool bOk = write_at(fd, strData.data(), strData.size(), 0);
    close(fd);
    if (!bOk || rename(strTmp.c_str(), strPath.c_str()) != 0) {
        unlink(strTmp.c_str());
        return false;
    }
    return true;
}

// Turns a path of any length, slashes included, into a flat name of 16 hex digits by xor and
// multiply over its bytes, modulo 2^64. It depends on the path alone, so another process computes
// the same key for the same file.
std::string shadow_key(const std::string &strPath)
{
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : strPath) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char sz[17];
    snprintf(sz, sizeof(sz), "%016llx", (unsigned long long)h);
    return sz;
}

bool fd_is_sync(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    // On Linux O_SYNC includes the O_DSYNC bit, so this one test covers both. A failing fcntl
    // counts as not synchronous.
    return fl >= 0 && (fl & O_DSYNC) != 0;
}

[[noreturn]] void kill_self()
{
    // SIGKILL runs no exit handlers, so buffered stdio output would be lost without this flush.
    fflush(nullptr);
    raise(SIGKILL);
    _exit(137);
}

} // namespace

// The functions the platform layer calls while a FaultFs lives.
struct FaultFsHooks {
    // Applies a Fail or Kill rule; true when the call must fail (errno set).
    static bool refuse(const FaultRule *pRule)
    {
        if (pRule == nullptr)
            return false;
        if (pRule->action == FaultAction::Kill)
            kill_self();
        if (pRule->action == FaultAction::Fail) {
            errno = pRule->nErrno;
            return true;
        }
        // A Tear rule ends here as false: the write hook carries it out itself.
        return false;
    }

    static int open(const char *szPath, int nFlags, mode_t nMode)
    {
        FaultFs *fs = g_pFaultFs;
        std::string strPath = szPath != nullptr ? real_path(szPath) : std::string();
        if (fs == nullptr || szPath == nullptr)
            return g_fnPrevOpen(szPath, nFlags, nMode);
        std::lock_guard<std::recursive_mutex> lk(fs->m_mutex);
        // Must be asked before the open, because O_CREAT would make the file exist. An existing
        // file is matched against the rules by its path; a new one is counted and given a shadow
        // after the open, without a rule lookup.
        bool bExisted = access(szPath, F_OK) == 0;
        if (bExisted && fs->tracked(strPath)) {
            fs->m_anCalls[(int)FaultOp::Open]++;
            if (refuse(fs->match(FaultOp::Open, strPath, -1, 0)))
                return -1;
            // The open itself discards the contents, so the synced bytes have to be saved first.
            if ((nFlags & O_TRUNC) != 0)
                fs->shadow_ensure(strPath);
        }
        int fd = g_fnPrevOpen(szPath, nFlags, nMode);
        if (fd >= 0 && !bExisted) {
            std::string strNew = fd_path(fd);
            if (fs->tracked(strNew)) {
                fs->m_anCalls[(int)FaultOp::Open]++;
                // Overwrites a shadow that a deleted file of the same name may have left; its old
                // bytes must not come back in the new file.
                fs->shadow_reset_empty(strNew);
            }
        }
        return fd;
    }

    // Shared by the plain and the asynchronous read hook, which differ only in the function called
    // next. The lock ends with the rule check, so the reads themselves can run side by side.
    static ssize_t pread_common(OSFilePreadFN_t fnNext, int fd, void *pBuffer, size_t dwBytes, off_t lwOffset)
    {
        FaultFs *fs = g_pFaultFs;
        if (fs != nullptr) {
            std::string strPath = fd_path(fd);
            std::lock_guard<std::recursive_mutex> lk(fs->m_mutex);
            if (fs->tracked(strPath)) {
                fs->m_anCalls[(int)FaultOp::Read]++;
                if (refuse(fs->match(FaultOp::Read, strPath, lwOffset, dwBytes)))
                    return -1;
            }
        }
        return fnNext(fd, pBuffer, dwBytes, lwOffset);
    }
    static ssize_t pread(int fd, void *pBuffer, size_t dwBytes, off_t lwOffset)
    {
        return pread_common(g_fnPrevPread, fd, pBuffer, dwBytes, lwOffset);
    }
    static ssize_t aio_pread(int fd, void *pBuffer, size_t dwBytes, off_t lwOffset)
    {
        return pread_common(g_fnPrevAioPread, fd, pBuffer, dwBytes, lwOffset);
    }

    static ssize_t pwrite_common(OSFilePwriteFN_t fnNext, int fd, const void *pBuffer, size_t dwBytes,
                                 off_t lwOffset)
    {
        FaultFs *fs = g_pFaultFs;
        if (fs == nullptr)
            return fnNext(fd, pBuffer, dwBytes, lwOffset);
        std::string strPath = fd_path(fd);
        // Held through the write and the shadow update, so the file and its shadow take tracked
        // writes in the same order.
        std::lock_guard<std::recursive_mutex> lk(fs->m_mutex);
        if (!fs->tracked(strPath))
            return fnNext(fd, pBuffer, dwBytes, lwOffset);
        fs->m_anCalls[(int)FaultOp::Write]++;
        const FaultRule *pRule = fs->match(FaultOp::Write, strPath, lwOffset, dwBytes);
        if (refuse(pRule))
            return -1;
        // Comes before the bytes change: on the first write to a file, this is the last moment its
        // synced contents can still be read.
        fs->shadow_ensure(strPath);
        bool bSync = fd_is_sync(fd);
        if (pRule != nullptr && pRule->action == FaultAction::Tear) {
            // Through a descriptor of its own: a direct-I/O descriptor takes
            // only whole sectors.
            size_t dwKeep = pRule->dwKeepBytes < dwBytes ? pRule->dwKeepBytes : dwBytes;
            // The leading :: matters here: a plain open would name this struct's own hook and
            // count the call as another Open.
            int fdTorn = ::open(strPath.c_str(), O_WRONLY | O_CLOEXEC);
            if (fdTorn < 0)
                return -1;
            bool bOk = write_at(fdTorn, pBuffer, dwKeep, lwOffset);
            close(fdTorn);
            if (!bOk)
                return -1;
            // On a synchronous descriptor the torn state is what the disk keeps. With dwKeepBytes
            // 512 and a write of 8192, 512 bytes reach file and shadow while the caller is told
            // 8192.
            if (bSync)
                fs->shadow_apply_write(strPath, pBuffer, dwKeep, lwOffset);
            return (ssize_t)dwBytes;
        }
        ssize_t n = fnNext(fd, pBuffer, dwBytes, lwOffset);
        // A short write makes only its n bytes durable. Without O_DSYNC the shadow stays as it was
        // until the next sync.
        if (n > 0 && bSync)
            fs->shadow_apply_write(strPath, pBuffer, (size_t)n, lwOffset);
        return n;
    }
    static ssize_t pwrite(int fd, const void *pBuffer, size_t dwBytes, off_t lwOffset)
    {
        return pwrite_common(g_fnPrevPwrite, fd, pBuffer, dwBytes, lwOffset);
    }
    static ssize_t aio_pwrite(int fd, const void *pBuffer, size_t dwBytes, off_t lwOffset)
    {
        return pwrite_common(g_fnPrevAioPwrite, fd, pBuffer, dwBytes, lwOffset);
    }

    static int fsync(int fd)
    {
        FaultFs *fs = g_pFaultFs;
        if (fs == nullptr)
            return g_fnPrevFsync(fd);
        std::string strPath = fd_path(fd);
        std::lock_guard<std::recursive_mutex> lk(fs->m_mutex);
        if (!fs->tracked(strPath))
            return g_fnPrevFsync(fd);
        fs->m_anCalls[(int)FaultOp::Sync]++;
        if (refuse(fs->match(FaultOp::Sync, strPath, -1, 0)))
            return -1;
        int rc = g_fnPrevFsync(fd);
        // Copies the whole file, so writes made through other descriptors count as synced too. A
        // refused or failed sync leaves the shadow alone, and the writes since the last good sync
        // are still lost at a power loss.
        if (rc == 0)
            fs->shadow_capture(strPath);
        return rc;
    }

    static int ftruncate(int fd, off_t lwLength)
    {
        FaultFs *fs = g_pFaultFs;
        if (fs == nullptr)
            return g_fnPrevFtruncate(fd, lwLength);
        std::string strPath = fd_path(fd);
        std::lock_guard<std::recursive_mutex> lk(fs->m_mutex);
        if (!fs->tracked(strPath))
            return g_fnPrevFtruncate(fd, lwLength);
        fs->m_anCalls[(int)FaultOp::Truncate]++;
        // The new length is passed as the offset with a size of 0, so a rule with lwAtOffset 8192
        // acts on a truncation to exactly 8192 bytes.
        if (refuse(fs->match(FaultOp::Truncate, strPath, lwLength, 0)))
            return -1;
        fs->shadow_ensure(strPath);
        return g_fnPrevFtruncate(fd, lwLength);
    }

    // A tracked file is never cleared by a zero range: the platform then
    // writes zero pages, which the shadow and the write rules see.
    static int fallocate(int fd, int nMode, off_t lwOffset, off_t lwLength)
    {
        FaultFs *fs = g_pFaultFs;
        if (fs != nullptr && (nMode & FALLOC_FL_ZERO_RANGE) != 0) {
            std::string strPath = fd_path(fd);
            std::lock_guard<std::recursive_mutex> lk(fs->m_mutex);
            if (fs->tracked(strPath)) {
                errno = EOPNOTSUPP;
                return -1;
            }
        }
        return g_fnPrevFallocate(fd, nMode, lwOffset, lwLength);
    }
};

FaultFs::FaultFs(const std::string &strRoot, const std::string &strShadowDir)
{
    if (g_pFaultFs != nullptr)
        throw std::runtime_error("FaultFs: one at a time");
    if (!strRoot.empty()) {
        m_strRoot = real_path(strRoot);
        // With the slash, a root "/tmp/a/" does not also match "/tmp/ab/x".
        if (m_strRoot.back() != '/')
            m_strRoot += '/';
    }
    if (strShadowDir.empty()) {
        char szTemplate[] = "/tmp/kv_faultfs_XXXXXX";
        if (mkdtemp(szTemplate) == nullptr)
            throw std::runtime_error("FaultFs: cannot make a shadow folder");
        m_strShadowDir = szTemplate;
        m_bOwnShadowDir = true;
    } else {
        m_strShadowDir = strShadowDir;
        // An existing folder is accepted with the shadows in it, so a later process can carry on
        // from an earlier one's state.
        if (mkdir(m_strShadowDir.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("FaultFs: cannot make " + m_strShadowDir);
    }
    // Everything that can throw in this constructor's own checks comes before this, so a failed
    // construction leaves no hook behind. The pointer is set first because the hooks look the
    // instance up through it.
    g_pFaultFs = this;
    g_fnPrevOpen = os_file_set_open_fn(FaultFsHooks::open);
    g_fnPrevPread = os_file_set_pread_fn(FaultFsHooks::pread);
    g_fnPrevPwrite = os_file_set_pwrite_fn(FaultFsHooks::pwrite);
    g_fnPrevFsync = os_file_set_fsync_fn(FaultFsHooks::fsync);
    g_fnPrevFtruncate = os_file_set_ftruncate_fn(FaultFsHooks::ftruncate);
    g_fnPrevFallocate = os_file_set_fallocate_fn(FaultFsHooks::fallocate);
    g_fnPrevAioPread = os_aio_set_pread_fn(FaultFsHooks::aio_pread);
    g_fnPrevAioPwrite = os_aio_set_pwrite_fn(FaultFsHooks::aio_pwrite);
}

namespace {

// Removes the plain files only; unlink fails on a subfolder, which stays. A folder that cannot be
// opened is skipped silently.
void clear_dir(const std::string &strDir)
{
    DIR *d = opendir(strDir.c_str());
    if (d == nullptr)
        return;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            unlink((strDir + "/" + e->d_name).c_str());
    }
    closedir(d);
}

} // namespace

FaultFs::~FaultFs()
{
    os_file_set_open_fn(g_fnPrevOpen);
    os_file_set_pread_fn(g_fnPrevPread);
    os_file_set_pwrite_fn(g_fnPrevPwrite);
    os_file_set_fsync_fn(g_fnPrevFsync);
    os_file_set_ftruncate_fn(g_fnPrevFtruncate);
    os_file_set_fallocate_fn(g_fnPrevFallocate);
    os_aio_set_pread_fn(g_fnPrevAioPread);
    os_aio_set_pwrite_fn(g_fnPrevAioPwrite);
    g_pFaultFs = nullptr;
    // A folder the caller named is left as it is, so PowerLossAt can still use it after this
    // object is gone.
    if (m_bOwnShadowDir) {
        clear_dir(m_strShadowDir);
        rmdir(m_strShadowDir.c_str());
    }
}

void FaultFs::AddRule(const FaultRule &rule)
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    m_vRules.push_back(Armed{rule, 0, 0});
}

// Keeps the defaults of one hit and any offset. With nSkip 2, two matching calls pass, the third
// fails and later ones pass again.
void FaultFs::FailNext(FaultOp op, int nErrno, const std::string &strPathPart, int nSkip)
{
    FaultRule r;
    r.op = op;
    r.action = FaultAction::Fail;
    r.nErrno = nErrno;
    r.strPathPart = strPathPart;
    r.nSkip = nSkip;
    AddRule(r);
}

void FaultFs::TearNextWrite(size_t dwKeepBytes, const std::string &strPathPart, int nSkip)
{
    FaultRule r;
    r.op = FaultOp::Write;
    r.action = FaultAction::Tear;
    r.dwKeepBytes = dwKeepBytes;
    r.strPathPart = strPathPart;
    r.nSkip = nSkip;
    AddRule(r);
}

void FaultFs::KillAt(FaultOp op, const std::string &strPathPart, int nSkip)
{
    FaultRule r;
    r.op = op;
    r.action = FaultAction::Kill;
    r.strPathPart = strPathPart;
    r.nSkip = nSkip;
    AddRule(r);
}

// Drops the rules with their own counters; the totals behind Hits() and Calls() go on.
void FaultFs::ClearRules()
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    m_vRules.clear();
}

// The counters live in memory, unlike the shadow: what a forked child counts does not show in the
// parent.
int FaultFs::Hits() const
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    return m_nHits;
}

// Calls that a rule then refuses are included, since the hooks count before they match.
int FaultFs::Calls(FaultOp op) const
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    return m_anCalls[(int)op];
}

bool FaultFs::tracked(const std::string &strPath) const
{
    if (strPath.empty() || strPath[0] != '/')
        return false;
    // The shadow folder may lie under the root, or the root may be empty; its files must not get
    // shadows of their own.
    if (strPath.compare(0, m_strShadowDir.size(), m_strShadowDir) == 0)
        return false;
    return m_strRoot.empty() || strPath.compare(0, m_strRoot.size(), m_strRoot) == 0;
}

// Tries the rules in the order they were added, and the first that acts ends the search, so later
// rules do not count that call. The result points into m_vRules and holds only until a rule is
// added or cleared, which is why the hooks keep the mutex while they use it.
const FaultRule *FaultFs::match(FaultOp op, const std::string &strPath, int64_t lwOffset, size_t dwBytes)
{
    for (Armed &a : m_vRules) {
        const FaultRule &r = a.rule;
        if (r.op != op)
            continue;
        if (!r.strPathPart.empty() && strPath.find(r.strPathPart) == std::string::npos)
            continue;
        if (r.lwAtOffset >= 0) {
            // A write of 8192 bytes at 16384 covers 16384 to 24575: a rule at 20000 matches, one
            // at 24576 does not. Open and sync pass offset -1 and size 0, so a rule with an offset
            // never matches them.
            bool bCovers = dwBytes == 0
                               ? lwOffset == r.lwAtOffset
                               : (lwOffset <= r.lwAtOffset && r.lwAtOffset < lwOffset + (int64_t)dwBytes);
            if (!bCovers)
                continue;
        }
        // Only calls that passed the filters above are counted. A skipped call is still offered to
        // the rules after this one.
        if (a.nSeen++ < r.nSkip)
            continue;
        if (r.nTimes >= 0 && a.nHit >= r.nTimes)
            continue;
        a.nHit++;
        m_nHits++;
        return &r;
    }
    return nullptr;
}

// Leaves an existing shadow alone: by now the file may hold unsynced writes, and capturing it
// again would make them durable.
void FaultFs::shadow_ensure(const std::string &strPath)
{
    std::string strBase = m_strShadowDir + "/" + shadow_key(strPath);
    if (access((strBase + ".data").c_str(), F_OK) == 0)
        return;
    shadow_capture(strPath);
}

void FaultFs::shadow_capture(const std::string &strPath)
{
    std::string strData;
    // A file that cannot be read keeps its former shadow.
    if (!read_all(strPath, &strData))
        return;
    std::string strBase = m_strShadowDir + "/" + shadow_key(strPath);
    if (access((strBase + ".path").c_str(), F_OK) != 0)
        replace_file(strBase + ".path", strPath);
    // Written after the name, so a kill in between leaves a key without data, which PowerLossAt
    // skips.
    replace_file(strBase + ".data", strData);
}

void FaultFs::shadow_reset_empty(const std::string &strPath)
{
    std::string strBase = m_strShadowDir + "/" + shadow_key(strPath);
    replace_file(strBase + ".path", strPath);
    replace_file(strBase + ".data", std::string());
}

// Patches just the given range in place, so earlier unsynced writes elsewhere in the file stay out
// of the shadow. It relies on shadow_ensure having run: without a ".data" file it does nothing
// rather than start one from a fragment.
void FaultFs::shadow_apply_write(const std::string &strPath, const void *pBuffer, size_t dwBytes,
                                 off_t lwOffset)
{
    std::string strBase = m_strShadowDir + "/" + shadow_key(strPath);
    int fd = ::open((strBase + ".data").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    write_at(fd, pBuffer, dwBytes, lwOffset);
    close(fd);
}

void FaultFs::Settle()
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    // The next write or truncation of a file then captures its contents anew.
    clear_dir(m_strShadowDir);
}

void FaultFs::SettleAt(const std::string &strShadowDir)
{
    clear_dir(strShadowDir);
}

// The caller has to hold on to the result, since destroying it takes the hooks out again. An empty
// KV_FAULTFS_SHADOW counts as unset.
std::unique_ptr<FaultFs> FaultFsFromEnvironment()
{
    const char *szShadow = getenv("KV_FAULTFS_SHADOW");
    if (szShadow == nullptr || *szShadow == '\0')
        return nullptr;
    const char *szRoot = getenv("KV_FAULTFS_ROOT");
    try {
        return std::make_unique<FaultFs>(szRoot != nullptr ? szRoot : "", szShadow);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return nullptr;
    }
}

void FaultFs::PowerLoss() const
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    PowerLossAt(m_strShadowDir);
}

// Works from the folder's files alone, without a live instance. The shadows are kept, so the same
// state can be restored again.
int FaultFs::PowerLossAt(const std::string &strShadowDir)
{
    DIR *d = opendir(strShadowDir.c_str());
    if (d == nullptr)
        return 0;
    std::vector<std::string> vKeys;
    while (struct dirent *e = readdir(d)) {
        std::string strName = e->d_name;
        if (strName.size() > 5 && strName.compare(strName.size() - 5, 5, ".path") == 0)
            vKeys.push_back(strName.substr(0, strName.size() - 5));
    }
    closedir(d);
    int nRestored = 0;
    for (const std::string &strKey : vKeys) {
        std::string strPath, strData;
        // A key that lacks either half is passed over and not counted.
        if (!read_all(strShadowDir + "/" + strKey + ".path", &strPath) ||
            !read_all(strShadowDir + "/" + strKey + ".data", &strData))
            continue;
        int fd = ::open(strPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            continue; // deleted since: stays deleted
        // Writing first and cutting afterwards handles both directions: a file grown from 16384 to
        // 24576 bytes is cut back, and one truncated to 0 grows again to 16384. The calls go
        // straight to the system, past the hooks, so no rule acts on them.
        bool bOk = write_at(fd, strData.data(), strData.size(), 0) &&
                   ::ftruncate(fd, (off_t)strData.size()) == 0 && ::fsync(fd) == 0;
        close(fd);
        if (bOk)
            nRestored++;
    }
    return nRestored;
}
