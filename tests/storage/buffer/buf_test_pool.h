// A buffer pool over real data files in a temporary folder, for the buffer
// tests: the platform started, the pool started and opened with a given
// number of frames, and file handles served to the pool by file id.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_vmem.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/buffer/buf_internal.h"
#include "src/storage/log/log.h"
#include "tests/support/temp_home.h"

namespace buftest {

inline std::map<Id16_t, Handle_t> &Files()
{
    static std::map<Id16_t, Handle_t> m;
    return m;
}

inline Handle_t GetHandle(Id16_t wFileId)
{
    auto it = Files().find(wFileId);
    return it == Files().end() ? nullptr : it->second;
}

// The log stand-in: the LSN up to which the log is durable.
inline std::atomic<Lsn_t> &FlushedLsn()
{
    static std::atomic<Lsn_t> lsn{0};
    return lsn;
}

inline Bool_t FlushLog(Lsn_t lsnLast)
{
    Lsn_t cur = FlushedLsn().load();
    while (cur < lsnLast && !FlushedLsn().compare_exchange_weak(cur, lsnLast)) {
    }
    return TRUE;
}

// The log's end as the stand-in sees it (tests move it), the restart LSN it
// was given last and the block-written entries it received.
inline std::atomic<Lsn_t> &LogEnd()
{
    static std::atomic<Lsn_t> lsn{512};
    return lsn;
}
inline Lsn_t GetLastLsn(void)
{
    return LogEnd().load();
}
inline std::atomic<Lsn_t> &RestartLsn()
{
    static std::atomic<Lsn_t> lsn{0};
    return lsn;
}
inline Bool_t SetRestartLsn(Lsn_t lsn)
{
    // The log refuses to move backwards.
    if (lsn <= RestartLsn().load())
        return FALSE;
    RestartLsn().store(lsn);
    return TRUE;
}
inline std::atomic<Uint64_t> &BwrEntries()
{
    static std::atomic<Uint64_t> n{0};
    return n;
}
inline void WriteBwr(const BWRLog_t *, Count_t dwCount)
{
    BwrEntries().fetch_add(dwCount);
}

// Every hook on a stand-in: tests change the entries they need.
inline BUFHooks_t StandInHooks()
{
    BUFHooks_t h{};
    h.fnGetFileHandle = GetHandle;
    h.fnFlushLog = FlushLog;
    h.fnGetLastLsn = GetLastLsn;
    h.fnSetRestartLsn = SetRestartLsn;
    h.fnWriteBWRLog = WriteBwr;
    return h;
}

// Page body fields the tests use: a mark u32 at 64 and 68 (file, page), a
// counter u64 at 100 and its twin at 4000.
constexpr size_t kMark = 64, kCounter = 100, kTwin = 4000;

class BufPool : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(OSInitialize()); }
    static void TearDownTestSuite() { OSDestroy(); }

    // Starts a pool of dwPages frames with the stand-in hooks, or with
    // *pHooks: hooks are set before the pool's threads start, never on a
    // running pool.
    void StartPool(Count_t dwPages, const BUFHooks_t *pHooks = nullptr)
    {
        saved_pages_ = DB_CFG_BUF_DATA_BUFFER_PAGES;
        DB_CFG_BUF_DATA_BUFFER_PAGES = dwPages;
        BUFHooks_t h = pHooks != nullptr ? *pHooks : StandInHooks();
        BUFSetHooks(&h);
        FlushedLsn().store(0);
        LogEnd().store(512);
        RestartLsn().store(0);
        BwrEntries().store(0);
        ASSERT_TRUE(BUFStartup());
        ASSERT_TRUE(BUFMount());
        ASSERT_TRUE(BUFOpen());
        started_ = true;
    }

    void TearDown() override
    {
        if (started_) {
            EXPECT_TRUE(BUFClose());
            EXPECT_TRUE(BUFDismount());
            EXPECT_TRUE(BUFShutdown());
            DB_CFG_BUF_DATA_BUFFER_PAGES = saved_pages_;
            BUFSetHooks(nullptr);
        }
        for (auto &kv : Files())
            OSCloseFile(kv.second);
        Files().clear();
    }

    // A data file of dwPages pages, each marked with (file, page) and
    // written through the paged file I/O (valid check words).
    std::string MakeFile(Id16_t wFileId, Count32_t dwPages)
    {
        std::string path = home_.Join("df" + std::to_string(wFileId) + ".dbf");
        Handle_t h = OSCreateFile(path.c_str(), PAGE_SIZE_DATA, dwPages, FALSE);
        EXPECT_NE(h, nullptr);
        Caddr_t s = OSVirtualAlloc(PAGE_SIZE_DATA);
        for (Count32_t p = 0; p < dwPages; p++) {
            memset(s, 0, PAGE_SIZE_DATA);
            s[44] = 19; // heap data page
            kv_put_le32(s + kMark, wFileId);
            kv_put_le32(s + kMark + 4, p);
            EXPECT_TRUE(OSWriteFile(h, s, p, 1, FALSE));
        }
        OSVirtualFree(s);
        Files()[wFileId] = h;
        return path;
    }

    // The counter of a page as the file holds it.
    Uint64_t OnDisk(const std::string &strPath, Id32_t dwPage)
    {
        int fd = open(strPath.c_str(), O_RDONLY);
        std::vector<Uint8_t> b(PAGE_SIZE_DATA);
        EXPECT_EQ(pread(fd, b.data(), b.size(), (off_t)dwPage * PAGE_SIZE_DATA), (ssize_t)PAGE_SIZE_DATA);
        close(fd);
        return kv_get_le64(b.data() + kCounter);
    }

public:
    static Uint64_t Counter(PageP_t p) { return kv_get_le64((Caddr_t)p + kCounter); }
    static Uint64_t Twin(PageP_t p) { return kv_get_le64((Caddr_t)p + kTwin); }
    static void SetCounter(PageP_t p, Uint64_t v)
    {
        kv_put_le64((Caddr_t)p + kCounter, v);
        kv_put_le64((Caddr_t)p + kTwin, v);
    }
    static bool Marked(PageP_t p, Id16_t f, Id32_t n)
    {
        return kv_get_le32((Caddr_t)p + kMark) == f && kv_get_le32((Caddr_t)p + kMark + 4) == n;
    }

protected:
    TempHome home_{"buf", false};
    Count_t saved_pages_ = 0;
    bool started_ = false;
};

} // namespace buftest
