// The tablespace tests' engine: a database the maker lays out, the control
// file, a small buffer pool and the data-file index started over it, and the
// transaction manager's services played by a stand-in that keeps every redo
// and undo record written (with the page image it was written against). A
// reader of data files written from the layout alone checks what reached the
// disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/tablespace/ts.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

namespace tstest {

constexpr Uint64_t kExt = 65536;

// One record as the transaction manager received it.
struct Rec {
    LogType_t byType = LR_EMPTY_LOG;
    PageIdPart_t pip{};
    std::vector<Uint8_t> content;
    std::vector<Uint8_t> before; // the page when the record was written (page records)
};

inline std::vector<Rec> &Redo()
{
    static std::vector<Rec> v;
    return v;
}
inline std::vector<std::vector<Uint8_t>> &Undo()
{
    static std::vector<std::vector<Uint8_t>> v;
    return v;
}
// Guards both lists: engine threads write records side by side.
inline std::mutex &RecMutex()
{
    static std::mutex m;
    return m;
}

inline PageIdPart_t PageIdOf(PageP_t p)
{
    PageIdPart_t pip;
    pip.QuadPart = 0;
    pip.wFileId = BUFGetFileId(p);
    pip.dwPageId = BUFGetPageId(p);
    return pip;
}

inline Count_t WriteRedo(AcXid_t aXid, PageIdPart_t pip, PageP_t p, LogType_t t, const Uint8_t *s, Size16_t n)
{
    std::lock_guard<std::mutex> g(RecMutex());
    Rec r;
    r.byType = t;
    r.pip = pip;
    r.content.assign(s, s + n);
    if (p != nullptr) {
        r.before.assign((Uint8_t *)p, (Uint8_t *)p + PAGE_SIZE_DATA);
        BUFMarkDirty(p, aXid, (Count_t)Redo().size() + 1);
    }
    Redo().push_back(std::move(r));
    return Redo().size();
}

inline RowIdPart_t WriteUndo(AcXid_t, Size_t n, const Uint8_t *s)
{
    std::lock_guard<std::mutex> g(RecMutex());
    Undo().emplace_back(s, s + n);
    RowIdPart_t r;
    r.QuadPart = Undo().size();
    return r;
}

inline Count_t MarkNoLog(PageP_t p)
{
    return BUFMarkDirtyNoLog(p) ? 1 : 0;
}
inline PageP_t LatchX(Id16_t f, Id32_t n)
{
    return BUFLatch(f, n, (Mode_t)-1, nullptr);
}
// The log: always durable, never moving.
inline Bool_t FlushLog(Lsn_t)
{
    return TRUE;
}
inline Lsn_t LastLsn(void)
{
    return 512;
}
inline Bool_t SetRestartLsn(Lsn_t)
{
    return TRUE;
}
inline void WriteBwr(const struct tagBWRLog *, Count_t) {}

inline void InstallStandIns()
{
    LRHooks_t h{};
    h.pfnWriteRedo = WriteRedo;
    h.pfnWriteUndo = WriteUndo;
    h.pfnPageId = PageIdOf;
    h.pfnMarkDirtyNoLog = MarkNoLog;
    h.pfnIsTempFile = TSIsTempTablespaceByFileId;
    h.pfnLatch = LatchX;
    h.pfnAlloc = BUFAlloc;
    h.pfnUnlatch = BUFUnlatch;
    LRSetHooks(&h);
    BUFHooks_t b{};
    b.fnFlushLog = FlushLog;
    b.fnGetLastLsn = LastLsn;
    b.fnSetRestartLsn = SetRestartLsn;
    b.fnWriteBWRLog = WriteBwr;
    BUFSetHooks(&b);
    TSSetHooks(nullptr);
    TSRegisterRedoAppliers();
}

inline AcXid_t Xid(Uint32_t v = 0x10001)
{
    AcXid_t x;
    x.dwQuadPart = v;
    return x;
}

// Writes the header and map pages of every file in use (the pages this
// module changes) to disk.
inline bool Checkpoint()
{
    for (Id16_t f = 0; f < TS_MAX_FILES; f++) {
        if (!TSDataFileIsValid(f))
            continue;
        const Count32_t dwPages = TSGetFilePageNum(f);
        for (Uint64_t n = 0; n < dwPages; n = n == 0 ? 1 : n + 512000) {
            PageP_t p = BUFLatch(f, (Id32_t)n, (Mode_t)-1, nullptr);
            if (p == nullptr)
                return false;
            Bool_t bOk = BUFFlushPage(p);
            BUFUnlatch(p);
            if (!bOk)
                return false;
        }
    }
    return true;
}

// The engine up and down, in the storage manager's order.
class Engine {
public:
    bool Start(const std::string &strCtrl, Count_t dwPages = 64)
    {
        saved_ = DB_CFG_BUF_DATA_BUFFER_PAGES;
        DB_CFG_BUF_DATA_BUFFER_PAGES = dwPages;
        InstallStandIns();
        if (!CRFStartup() || !BUFStartup() || !TSStartup())
            return false;
        up_ = true;
        return CRFMount(strCtrl.c_str()) && BUFMount() && TSMount() && BUFOpen() && TSOpen();
    }
    // Dirty pages written, everything closed.
    void Stop()
    {
        if (!up_)
            return;
        Checkpoint();
        BUFStopWriters(); // no writer writes through a file being closed
        TSClose();
        BUFClose();
        TSDismount();
        BUFDismount();
        CRFDismount();
        TSShutdown();
        BUFShutdown();
        CRFShutdown();
        LRSetHooks(nullptr);
        BUFSetHooks(nullptr);
        DB_CFG_BUF_DATA_BUFFER_PAGES = saved_;
        up_ = false;
    }
    ~Engine() { Stop(); }

private:
    Count_t saved_ = 0;
    bool up_ = false;
};

// A database of the maker's default files in a temporary home, the engine
// started over it unless the test starts it itself (bStartNow false).
class TsFixture : public testing::Test {
protected:
    explicit TsFixture(const char *szTag, bool bStartNow = true) : home_(szTag, false), bStartNow_(bStartNow)
    {
    }
    static void SetUpTestSuite() { ASSERT_TRUE(OSInitialize()); }
    static void TearDownTestSuite() { OSDestroy(); }
    void SetUp() override
    {
        DbMakerSpec plan;
        plan.strHome = home_.Path();
        std::string strError;
        ASSERT_TRUE(DbMakeDatabase(plan, &db_, &strError)) << strError;
        Redo().clear();
        Undo().clear();
        if (bStartNow_) {
            ASSERT_TRUE(eng_.Start(db_.strCtrlFile));
        }
    }
    void TearDown() override { eng_.Stop(); }

    TempHome home_;
    DbMakerResult db_;
    Engine eng_;
    bool bStartNow_;
};

// ---------------------------------------------------------------- the layout reader

inline std::vector<Uint8_t> ReadAll(const std::string &strPath)
{
    std::vector<Uint8_t> v;
    FILE *fp = fopen(strPath.c_str(), "rb");
    if (fp == nullptr)
        return v;
    Uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
        v.insert(v.end(), buf, buf + n);
    fclose(fp);
    return v;
}

// A page passes its check word: the XOR of its 64-bit words from byte 8,
// bit 63 not compared; a stored 0 passes only on an all-zero page.
inline bool PageCheckOk(const Uint8_t *p)
{
    Uint64_t lwStored = kv_get_le64(p), lwX = 0;
    for (size_t i = 8; i < PAGE_SIZE_DATA; i += 8)
        lwX ^= kv_get_le64(p + i);
    if (lwStored == 0) {
        for (size_t i = 8; i < PAGE_SIZE_DATA; i++)
            if (p[i] != 0)
                return false;
        return true;
    }
    return ((lwStored ^ lwX) & ~(1ull << 63)) == 0;
}

struct FileLayout {
    Uint64_t lwVerifyCode = 0, lwFileSeq = 0, lwSize = 0, lwNextSize = 0, lwMaxSize = 0;
    Uint16_t wFileId = 0, wTsId = 0;
    Uint8_t byType = 0;
    std::string strPath;
    std::set<Uint64_t> allocated; // extent numbers whose bit is set (map pages' own extents left out)
    Uint64_t lwFreeExtents = 0;   // free extents inside the file
    Uint64_t lwMaxMapSeq = 0;
};

// Reads a data file from its bytes alone; "" when the layout holds, else
// what is wrong. The header's size may be smaller than the file (a growth
// cut off before its header was written), never larger. bSeq: the header's
// sequence is above the creation sequence (files this module created; the
// database maker's files keep other sequences).
inline std::string CheckFile(const std::string &strPath, FileLayout *pOut, bool bSeq = true)
{
    std::vector<Uint8_t> f = ReadAll(strPath);
    if (f.size() < 2 * PAGE_SIZE_DATA || f.size() % PAGE_SIZE_DATA != 0)
        return strPath + ": length " + std::to_string(f.size());
    const Uint8_t *h = f.data();
    if (!PageCheckOk(h) || h[44] != 1)
        return strPath + ": header page";
    FileLayout L;
    const Uint8_t *d = h + 48;
    L.lwVerifyCode = kv_get_le64(d);
    L.lwFileSeq = kv_get_le64(d + 8);
    L.lwSize = kv_get_le64(d + 16);
    L.lwNextSize = kv_get_le64(d + 24);
    L.lwMaxSize = kv_get_le64(d + 32);
    L.wFileId = kv_get_le16(d + 56);
    L.wTsId = kv_get_le16(d + 58);
    L.byType = d[61];
    L.strPath.assign((const char *)d + 62, strnlen((const char *)d + 62, 256));
    if (L.lwSize == 0 || L.lwSize % kExt != 0 || L.lwSize > f.size())
        return strPath + ": size " + std::to_string(L.lwSize) + " file " + std::to_string(f.size());
    if (bSeq && kv_get_le64(h + 8) <= L.lwFileSeq && L.byType != 1)
        return strPath + ": header sequence below the creation sequence";
    const Uint64_t lwExtents = L.lwSize / kExt;
    for (Uint64_t k = 0; k * 64000 < lwExtents; k++) {
        const Uint8_t *g = h + (1 + k * 512000) * PAGE_SIZE_DATA;
        if (!PageCheckOk(g) || g[44] != 2)
            return strPath + ": map page " + std::to_string(k);
        Uint64_t lwSet = 0;
        for (Uint64_t i = 0; i < 64000; i++) {
            if ((kv_get_le32(g + 56 + (i / 32) * 4) >> (i % 32) & 1u) == 0)
                continue;
            lwSet++;
            const Uint64_t e = k * 64000 + i;
            if (e >= lwExtents)
                return strPath + ": extent " + std::to_string(e) + " allocated past the end";
            if (i != 0)
                L.allocated.insert(e);
        }
        if ((kv_get_le32(g + 56) & 1u) == 0)
            return strPath + ": map page's own extent free";
        if (kv_get_le32(g + 48) != 64000 - lwSet)
            return strPath + ": map " + std::to_string(k) + " counts " + std::to_string(kv_get_le32(g + 48)) +
                   " free, bits say " + std::to_string(64000 - lwSet);
        const Uint64_t lwInFile = std::min<Uint64_t>(64000, lwExtents - k * 64000);
        L.lwFreeExtents += lwInFile - lwSet;
        L.lwMaxMapSeq = std::max<Uint64_t>(L.lwMaxMapSeq, kv_get_le64(g + 8));
    }
    for (Uint64_t n = 0; n < L.lwSize / PAGE_SIZE_DATA; n++)
        if (!PageCheckOk(h + n * PAGE_SIZE_DATA))
            return strPath + ": check word of page " + std::to_string(n);
    if (pOut != nullptr)
        *pOut = L;
    return "";
}

// A descriptor for a new file.
inline DataFileDesc_t NewDesc(const std::string &strPath, Uint64_t lwSize, Uint64_t lwNext = 0,
                              Uint64_t lwMax = 0, Uint8_t byType = 0)
{
    DataFileDesc_t d;
    memset(&d, 0, sizeof d);
    d.lwSize = lwSize;
    d.lwNextSize = lwNext;
    d.lwMaxSize = lwMax;
    d.byType = byType;
    snprintf(d.szPath, sizeof d.szPath, "%s", strPath.c_str());
    return d;
}

inline Uint32_t ExtentOf(PageId_t pi)
{
    return (Uint32_t)pi / 8;
}
inline Id16_t FileOf(PageId_t pi)
{
    return (Id16_t)(pi >> 32);
}

} // namespace tstest
