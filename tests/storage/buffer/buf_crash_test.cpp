// kill -9 while threads change pages of a tiny pool and the writers write
// them back, then a look at the files from their layout alone: every page is
// one whole image with a valid check word, every page version on disk has
// its log record, and every change logged below the restart LSN the pool set
// is on disk.
//
// The log here is the test's own: a file of 32-byte records {LSN, page-id
// word, counter, magic} at the byte position given by their LSN, made durable
// by fdatasync when the pool asks; the restart LSN goes to a file of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "access/acc_services.h"
#include "os/bytes.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/os/os_thread.h"
#include "src/os/os_vmem.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "tests/support/crash_run.h"
#include "tests/support/temp_home.h"

namespace {

constexpr Count32_t kPages = 32;
constexpr size_t kMark = 64, kCounter = 100, kLsnAt = 200, kTail = 8000;
constexpr Uint64_t kMagic = 0x6B76627566726563ull;
constexpr Size_t kRec = 32;
// LSN space one change takes (the log file is sparse): the restart LSN moves
// by itself only past gaps of 100 KiB and more.
constexpr Size_t kStride = 4096;
constexpr int kThreads = 3;

struct Child {
    std::string strData, strLog, strRestart;
    Handle_t hData = nullptr;
    int fdLog = -1, fdRestart = -1;
    std::atomic<Lsn_t> lsnEnd{512};
};
Child *g_c = nullptr;

Handle_t ChildHandle(Id16_t wFileId)
{
    return wFileId == 0 ? g_c->hData : nullptr;
}
Bool_t ChildFlushLog(Lsn_t)
{
    return fdatasync(g_c->fdLog) == 0 ? TRUE : FALSE;
}
Lsn_t ChildLastLsn(void)
{
    return g_c->lsnEnd.load();
}
Bool_t ChildSetRestart(Lsn_t lsn)
{
    Uint8_t b[8];
    kv_put_le64(b, lsn);
    return pwrite(g_c->fdRestart, b, 8, 0) == 8 && fdatasync(g_c->fdRestart) == 0 ? TRUE : FALSE;
}
void ChildBwr(const BWRLog_t *, Count_t) {}

void *ChildWorker(void *pArg)
{
    int t = (int)(intptr_t)pArg;
    std::mt19937 rng((unsigned)(t * 131 + getpid()));
    for (int i = 0;; i++) {
        Id32_t pg = rng() % kPages;
        PageP_t p = BUFLatch(0, pg, (Mode_t)-1, nullptr);
        if (p == nullptr)
            _exit(3);
        // Each worker a transaction in a slot of its own (the slot is the
        // upper half): a slot's updated-page records belong to one
        // transaction, changed by one thread at a time.
        AcXid_t x = acxid_of(((2u + (Uint32_t)t) << 16) | 1u);
        BUFPreUpdate(x, p);
        BUFMarkDirty(p, x, 1);
        // The record first, then the change: what redo would replay.
        Uint64_t c = kv_get_le64((Caddr_t)p + kCounter) + 1;
        Lsn_t lsn = g_c->lsnEnd.fetch_add(kStride);
        Uint8_t r[kRec];
        kv_put_le64(r, lsn);
        kv_put_le64(r + 8, pg);
        kv_put_le64(r + 16, c);
        kv_put_le64(r + 24, kMagic);
        if (pwrite(g_c->fdLog, r, kRec, (off_t)lsn) != (ssize_t)kRec)
            _exit(4);
        kv_put_le64((Caddr_t)p + kCounter, c);
        kv_put_le64((Caddr_t)p + kTail, c);
        kv_put_le64((Caddr_t)p + kLsnAt, lsn);
        p->lwPageSequence++;
        BUFCommitTxn(p, x, lsn, lsn);
        if (i % 1000 == 999 && !BUFFlushPage(p))
            _exit(5);
        BUFUnlatch(p);
    }
    return nullptr;
}

int ChildWork(const std::string &strDir)
{
    static Child c;
    g_c = &c;
    c.strData = strDir + "/df0.dbf";
    c.strLog = strDir + "/redo.tst";
    c.strRestart = strDir + "/restart.lsn";
    if (!OSInitialize())
        return 2;
    // A fresh database each round: pages marked with their number.
    unlink(c.strData.c_str());
    c.hData = OSCreateFile(c.strData.c_str(), PAGE_SIZE_DATA, kPages, FALSE);
    if (c.hData == nullptr)
        return 2;
    Caddr_t s = OSVirtualAlloc(PAGE_SIZE_DATA);
    for (Count32_t p = 0; p < kPages; p++) {
        memset(s, 0, PAGE_SIZE_DATA);
        s[44] = 19;
        kv_put_le32(s + kMark, p);
        if (!OSWriteFile(c.hData, s, p, 1, FALSE))
            return 2;
    }
    OSVirtualFree(s);
    if (!OSFileSync(c.hData))
        return 2;
    c.fdLog = open(c.strLog.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    c.fdRestart = open(c.strRestart.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (c.fdLog < 0 || c.fdRestart < 0)
        return 2;
    DB_CFG_BUF_DATA_BUFFER_PAGES = 64;
    DB_CFG_BUF_GROUP_WRITE_SIZE = 4;
    BUFHooks_t h{};
    h.fnGetFileHandle = ChildHandle;
    h.fnFlushLog = ChildFlushLog;
    h.fnGetLastLsn = ChildLastLsn;
    h.fnSetRestartLsn = ChildSetRestart;
    h.fnWriteBWRLog = ChildBwr;
    BUFSetHooks(&h);
    if (!BUFStartup() || !BUFMount() || !BUFOpen())
        return 2;
    for (int t = 0; t < kThreads; t++)
        if (OSCreateThread(ChildWorker, (void *)(intptr_t)t, OS_THREAD_DETACHED, "buf_crash_worker") == 0)
            return 2;
    CrashChildStarted();
    // Checkpoints now and then while the workers go on.
    for (int i = 0; i < 200; i++) {
        usleep(20000);
        if (i % 5 == 4 && !BUFFlushAll())
            return 6;
    }
    return 0;
}

// The check word from the layout: the XOR of the page's 64-bit words after
// the first, compared with the top bit set on both sides; 0 always passes.
bool CheckWordOk(const Uint8_t *p)
{
    Uint64_t x = 0;
    for (size_t off = 8; off < PAGE_SIZE_DATA; off += 8)
        x ^= kv_get_le64(p + off);
    Uint64_t stored = kv_get_le64(p);
    const Uint64_t top = 1ull << 63;
    return stored == 0 || (stored | top) == (x | top);
}

std::string Verify(const std::string &strDir)
{
    std::vector<Uint8_t> data, log;
    auto slurp = [](const std::string &path, std::vector<Uint8_t> *v) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return false;
        off_t n = lseek(fd, 0, SEEK_END);
        v->resize((size_t)n);
        bool ok = pread(fd, v->data(), v->size(), 0) == (ssize_t)v->size();
        close(fd);
        return ok;
    };
    if (!slurp(strDir + "/df0.dbf", &data) || data.size() < (size_t)kPages * PAGE_SIZE_DATA)
        return "data file missing or short";
    if (!slurp(strDir + "/redo.tst", &log))
        return "log missing";
    std::vector<Uint8_t> rb;
    Lsn_t lsnRestart = 0;
    if (slurp(strDir + "/restart.lsn", &rb) && rb.size() >= 8)
        lsnRestart = kv_get_le64(rb.data());

    // Log records by (page, counter) -> LSN.
    std::map<std::pair<Uint64_t, Uint64_t>, Lsn_t> recs;
    for (size_t off = 512; off + kRec <= log.size(); off += kStride) {
        const Uint8_t *r = log.data() + off;
        if (kv_get_le64(r + 24) != kMagic || kv_get_le64(r) != off)
            continue; // a hole: a record not written before the kill
        recs[{kv_get_le64(r + 8), kv_get_le64(r + 16)}] = off;
    }
    std::vector<Uint64_t> onDisk(kPages);
    for (Count32_t p = 0; p < kPages; p++) {
        const Uint8_t *pg = data.data() + (size_t)p * PAGE_SIZE_DATA;
        std::string at = "page " + std::to_string(p) + ": ";
        if (!CheckWordOk(pg))
            return at + "bad check word";
        if (kv_get_le32(pg + kMark) != p)
            return at + "another page's image";
        Uint64_t c = kv_get_le64(pg + kCounter);
        if (kv_get_le64(pg + kTail) != c)
            return at + "torn image";
        onDisk[p] = c;
        if (c != 0) {
            auto it = recs.find({p, c});
            if (it == recs.end() || it->second != kv_get_le64(pg + kLsnAt))
                return at + "version " + std::to_string(c) + " on disk without its log record";
        }
    }
    // Below the restart LSN nothing may be missing from the disk.
    for (auto &[key, lsn] : recs) {
        if (lsn < lsnRestart && key.second > onDisk[key.first])
            return "page " + std::to_string(key.first) + ": change " + std::to_string(key.second) +
                   " at LSN " + std::to_string(lsn) + " below the restart LSN " + std::to_string(lsnRestart) +
                   " is not on disk (disk has " + std::to_string(onDisk[key.first]) + ")";
    }
    return "";
}

TEST(BufCrash, KilledWhileWritingLeavesWholePagesAndACoveringRestartLsn)
{
    TempHome home("bufcrash", false);
    std::string strDir = home.Path();
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 150;
    o.nMaxDelayMs = 1200;
    int nRestartSeen = 0;
    std::string strFail =
        CrashRun([&](const CrashRound &) { return ChildWork(strDir); },
                 [&](const CrashRound &r) {
                     if (!r.bKilled)
                         return std::string("the child ended by itself: ") + std::to_string(r.nExitStatus);
                     std::string s = Verify(strDir);
                     std::vector<Uint8_t> b(8, 0);
                     int fd = open((strDir + "/restart.lsn").c_str(), O_RDONLY);
                     if (fd >= 0 && pread(fd, b.data(), 8, 0) == 8 && kv_get_le64(b.data()) != 0)
                         nRestartSeen++;
                     if (fd >= 0)
                         close(fd);
                     return s;
                 },
                 o);
    EXPECT_EQ(strFail, "");
    EXPECT_GT(nRestartSeen, 0) << "no round moved the restart LSN: the check below it checked nothing";
}

} // namespace
