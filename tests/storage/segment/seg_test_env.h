// The segment tests' world: a buffer pool over one sparse data file, an
// extent allocator standing in for the tablespaces and a transaction
// stand-in (tests/support/seg_standins.h), and a redo capture that keeps every change vector with the page's
// image before it, so the tests can replay each record on its before-image.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "access/acc_services.h"
#include "src/os/os_elog.h"
#include "src/storage/logrec/lr_type.h"
#include "src/storage/segment/seg_internal.h"
#include "tests/storage/buffer/buf_test_pool.h"
#include "tests/support/seg_standins.h"

namespace segtest {

constexpr Id16_t kFile = 0;
constexpr Mode_t kX = (Mode_t)-1;
constexpr Mode_t kS = 1;

// ------------------------------------------------------------ extents and transactions

using segstandin::AllocExtent;
using segstandin::BeginUpdate;
using segstandin::CurrentUla;
using segstandin::EndNTA;
using segstandin::EndUpdate;
using segstandin::ExtentPool;
using segstandin::NotTemp;
using segstandin::Pool;
using segstandin::SnapshotScn;

inline Bool_t FreeExtent(Handle_t h, PageId_t pip, Uint64_t lwSeq)
{
    EXPECT_EQ(seg_pip_page(pip) % 8, 0u) << "an extent is freed by its first page";
    return segstandin::FreeExtent(h, pip, lwSeq);
}

// ------------------------------------------------------------ redo capture

struct Rec {
    PageId_t pip;
    Uint32_t dwType;
    std::vector<Uint8_t> content;
    std::vector<Uint8_t> before;
};

inline std::vector<Rec> &Recs()
{
    static std::vector<Rec> v;
    return v;
}
// Engine threads write records at once in the concurrency tests.
inline std::mutex &CaptureLock()
{
    static std::mutex m;
    return m;
}
inline std::vector<std::vector<Uint8_t>> &Undos()
{
    static std::vector<std::vector<Uint8_t>> v;
    return v;
}

// The redo write that fails (its index among the captured records), as a
// crash between two logged steps would cut a change short; and the type
// of the record it refused.
inline size_t &FailRedoAt()
{
    static size_t n = ~(size_t)0;
    return n;
}
inline Uint32_t &FailedType()
{
    static Uint32_t t = 0;
    return t;
}

inline Count_t WriteRedo(AcXid_t aXid, PageIdPart_t pip, PageP_t pp, LogType_t t, const Uint8_t *s,
                         Size16_t n)
{
    std::lock_guard<std::mutex> g(CaptureLock());
    if (Recs().size() == FailRedoAt()) {
        FailRedoAt() = ~(size_t)0;
        FailedType() = t;
        return 0;
    }
    Rec r;
    r.pip = pip.QuadPart & SEG_ID_MASK48;
    r.dwType = t;
    if (n != 0) {
        r.content.assign(s, s + n);
    }
    if (pp == nullptr) { // a record of no page (the tablespaces' own)
        return 1;
    }
    r.before.assign((Uint8_t *)pp, (Uint8_t *)pp + PAGE_SIZE_DATA);
    Recs().push_back(std::move(r));
    return BUFMarkDirty(pp, aXid, 1) ? 1 : 0;
}
inline RowIdPart_t WriteUndo(AcXid_t, Size_t n, const Uint8_t *s)
{
    std::lock_guard<std::mutex> g(CaptureLock());
    Undos().emplace_back(s, s + n);
    RowIdPart_t r;
    r.QuadPart = 1000 + Undos().size();
    return r;
}
using segstandin::PageIdOf;

// The redo rule of replay: a record applies when the page is at the
// record's sequence (or behind it, for a type that formats its page); the
// sequence is set first for the types that say so and stepped after the
// applier. Answers whether the record applied.
inline bool Replay(std::vector<Uint8_t> &img, Uint32_t dwType, const std::vector<Uint8_t> &content,
                   bool *pbOk, AcXid_t aXid = acxid_of(1), Uint64_t lwPhyXid = 0)
{
    LRDecoded_t dec;
    *pbOk = LRDecodeRedo(dwType, (Size16_t)content.size(), content.data(), &dec) != 0;
    if (!*pbOk) {
        return false;
    }
    const LRTypeInfo_t *pInfo = LRGetTypeInfo(dwType);
    PageP_t pp = (PageP_t)img.data();
    const Uint64_t lwSeq = kv_get_le64(img.data() + 8);
    const bool bFormats = (pInfo->dwFlags & LR_TF_FORMATS) != 0;
    if (!(lwSeq == dec.lwPageSeq || (bFormats && lwSeq < dec.lwPageSeq))) {
        return false;
    }
    if ((pInfo->dwFlags & LR_TF_SEQ_FIRST) != 0) {
        kv_put_le64(img.data() + 8, dec.lwPageSeq);
    }
    LRRedoApplierFn_t fn = LRGetRedoApplier(dwType);
    PhyXid_t px;
    px.QuadPart = lwPhyXid;
    *pbOk = fn != nullptr && fn(aXid, px, pp, &dec) != 0;
    kv_put_le64(img.data() + 8, kv_get_le64(img.data() + 8) + 1);
    return true;
}

// Two page images agree past the check word. The memory-only bytes of the
// page header that the pool rewrites (the frame pointer at 32, the last redo
// type at 47) take no part, nor, with bSkipSeq, the page sequence.
inline bool SameImage(const Uint8_t *a, const Uint8_t *b, bool bSkipSeq)
{
    const size_t from = bSkipSeq ? 16 : 8;
    return memcmp(a + from, b + from, 32 - from) == 0 && memcmp(a + 40, b + 40, 7) == 0 &&
           memcmp(a + 48, b + 48, PAGE_SIZE_DATA - 48) == 0;
}

inline std::vector<Uint8_t> Image(PageId_t pip)
{
    PageP_t pp = BUFLatch(seg_pip_file(pip), seg_pip_page(pip), kS, nullptr);
    EXPECT_NE(pp, nullptr);
    std::vector<Uint8_t> v((Uint8_t *)pp, (Uint8_t *)pp + PAGE_SIZE_DATA);
    BUFUnlatch(pp);
    return v;
}

// The record types this module writes and replays.
inline bool SegType(Uint32_t t)
{
    return t == LR_SET_PAGE_SEQ || (t >= LR_SHDR_INIT && t <= LR_PI_SET_PIPNEXTPI) || t == LR_PAGE_INIT;
}

class RedoChecker {
public:
    // Checks every record captured since the last call: replayed on its
    // before-image it gives the after-image (the next record's
    // before-image, or the page as it is now) past the check word, and a
    // second replay changes nothing; the bare applier run again changes
    // nothing either (content bytes past the page sequence).
    void CheckRedo()
    {
        std::vector<Rec> recs;
        recs.swap(Recs());
        std::map<PageId_t, std::vector<Uint8_t>> current;
        std::vector<Uint8_t> img, twice;
        for (size_t i = 0; i < recs.size(); i++) {
            const Rec &r = recs[i];
            if (!SegType(r.dwType) || (bSkipDataPages_ && r.dwType == LR_PAGE_INIT)) {
                continue;
            }
            const std::vector<Uint8_t> *pAfter = nullptr;
            bool bSeqSetAfter = false; // the next record's sequence was set before it on purpose
            for (size_t j = i + 1; j < recs.size() && pAfter == nullptr; j++) {
                if (recs[j].pip == r.pip) {
                    pAfter = &recs[j].before;
                    bSeqSetAfter = (LRGetTypeInfo(recs[j].dwType)->dwFlags & LR_TF_SEQ_FIRST) != 0;
                }
            }
            if (pAfter == nullptr) {
                auto it = current.find(r.pip);
                if (it == current.end()) {
                    it = current.emplace(r.pip, Image(r.pip)).first;
                }
                pAfter = &it->second;
            }
            img = r.before;
            bool bOk = false;
            ASSERT_TRUE(Replay(img, r.dwType, r.content, &bOk)) << "record " << i << " type " << r.dwType;
            ASSERT_TRUE(bOk) << "record " << i << " type " << r.dwType;
            ASSERT_TRUE(SameImage(pAfter->data(), img.data(), bSeqSetAfter))
                << "record " << i << " type " << r.dwType << " page " << seg_pip_page(r.pip);
            twice = img;
            ASSERT_FALSE(Replay(twice, r.dwType, r.content, &bOk)) << "type " << r.dwType;
            ASSERT_TRUE(twice == img);
            // The applier itself is idempotent on the content.
            LRDecoded_t dec;
            ASSERT_TRUE(LRDecodeRedo(r.dwType, (Size16_t)r.content.size(), r.content.data(), &dec));
            PhyXid_t px;
            px.QuadPart = 0;
            if ((LRGetTypeInfo(r.dwType)->dwFlags & LR_TF_SEQ_FIRST) != 0) {
                kv_put_le64(twice.data() + 8, dec.lwPageSeq);
            }
            ASSERT_TRUE(LRGetRedoApplier(r.dwType)(acxid_of(1), px, (PageP_t)twice.data(), &dec));
            ASSERT_TRUE(SameImage(twice.data(), img.data(), true)) << "type " << r.dwType;
            dwChecked_++;
            aTypes_.insert(r.dwType);
        }
    }

    Count_t dwChecked_ = 0;
    // Set where the test plays the access method and changes data pages
    // without logging: their formatting records have no after-image then.
    bool bSkipDataPages_ = false;
    std::set<Uint32_t> aTypes_;
};

// ------------------------------------------------------------ fixture

inline void InstallRedoCapture()
{
    segstandin::InstallLogHooks(WriteRedo, WriteUndo);
}

// The transaction manager's services played by stand-ins; the extent
// services given or the tablespaces' own.
inline void InstallSegServices(bool bStandInExtents)
{
    segstandin::InstallSegServices(bStandInExtents, FreeExtent);
}

// The module started over the services, the capture empty.
inline bool StartSegModule(bool bStandInExtents)
{
    InstallRedoCapture();
    InstallSegServices(bStandInExtents);
    Recs().clear();
    Undos().clear();
    return SEGStartup() && SEGOpen();
}
inline void StopSegModule()
{
    SEGClose();
    SEGShutdown();
    SEGSetHooks(nullptr);
    LRSetHooks(nullptr);
}

// A descriptor of a segment of tablespace wTs, sizes in extents.
inline SegInfo_t SegInfoOf(Id16_t wTs, Uint64_t lwInitExtents, Uint64_t lwNextExtents, Uint64_t lwMaxExtents)
{
    SegInfo_t si{};
    si.segId = SEG_ID_NONE;
    si.lwInitSize = lwInitExtents * SEG_EXTENT_BYTES;
    si.lwNextSize = lwNextExtents * SEG_EXTENT_BYTES;
    si.lwMaxSize = lwMaxExtents * SEG_EXTENT_BYTES;
    si.wTableSpaceId = wTs;
    return si;
}

class SegEnv : public buftest::BufPool, public RedoChecker {
protected:
    void StartSeg(Count_t dwFrames, Count32_t dwExtents)
    {
        StartPool(dwFrames);
        std::string path = home_.Join("seg.dbf");
        Handle_t h = OSCreateFile(path.c_str(), PAGE_SIZE_DATA, dwExtents * 8, FALSE);
        ASSERT_NE(h, nullptr);
        buftest::Files()[kFile] = h;
        Pool() = ExtentPool{};
        Pool().used.assign(dwExtents, false);
        ASSERT_TRUE(StartSegModule(true));
    }

    void TearDown() override
    {
        StopSegModule();
        BufPool::TearDown();
    }

    static SegInfo_t Info(Uint64_t lwInitExtents, Uint64_t lwNextExtents = 1, Uint64_t lwMaxExtents = 0)
    {
        return SegInfoOf(kFile, lwInitExtents, lwNextExtents, lwMaxExtents);
    }

    // Extents the stand-in allocator has handed out.
    static size_t Allocated()
    {
        size_t n = 0;
        for (bool b : Pool().used) {
            n += b ? 1 : 0;
        }
        return n;
    }
    static SegId_t Create(SegInfo_t &si)
    {
        const SegId_t id = SEGCreateSegment(acxid_of(5), &si);
        EXPECT_NE(id, SEG_ID_NONE);
        return id;
    }
    // seg_seg_extend under the header latched exclusive, as the callers do.
    static void Extend(SegInfo_t &si, Count32_t n, bool bDP = false)
    {
        PageP_t sh = BUFLatch(seg_pip_file(si.segId), seg_pip_page(si.segId), kX, nullptr);
        ASSERT_NE(sh, nullptr);
        PageId_t resume = SEG_PIP_NONE;
        EXPECT_TRUE(
            seg_seg_extend(acxid_of(5), sh, &si, SnapshotScn(acxid_of(5)), n, &resume, bDP ? TRUE : FALSE));
        BUFUnlatch(sh);
    }
};

} // namespace segtest
