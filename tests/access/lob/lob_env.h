// The large-object tests' world: the segment tests' buffer pool, segments
// and redo capture (every record kept with its page's before-image), a
// data segment and a large-object index segment, a transaction stand-in
// (snapshots, states, commit numbers) behind the access layer's services,
// and a reader of the class z tree written from the page layouts alone.
#pragma once

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "access/heap_page.h"
#include "access/lob.h"
#include "access/lob_liblock.h"
#include "access/ur_attr.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "tests/storage/segment/seg_test_env.h"

namespace lobtest {

using namespace segtest;

struct Txn {
    SnapshotDesc_t snap{};
    Mode8_t state = TXN_STATE_ACTIVE;
    Scn_t commit{};
};

inline std::map<Uint32_t, Txn> &Txns()
{
    static std::map<Uint32_t, Txn> m;
    return m;
}
inline std::map<Uint64_t, Uint32_t> &ByPhy()
{
    static std::map<Uint64_t, Uint32_t> m;
    return m;
}
inline Scn_t &SysScn()
{
    static Scn_t s = scn_make(1000, 0);
    return s;
}

// The undo record at an address the capture handed out (1000 + n).
inline const std::vector<Uint8_t> *UndoAt(RowIdPart_t u)
{
    if (u.QuadPart <= 1000 || u.QuadPart > 1000 + Undos().size())
        return nullptr;
    return &Undos()[u.QuadPart - 1001];
}

// The transaction of each captured redo record (parallel to Recs()).
inline std::vector<AcXid_t> &RecXids()
{
    static std::vector<AcXid_t> v;
    return v;
}
inline Count_t WriteRedoWithXid(AcXid_t aXid, PageIdPart_t pip, PageP_t pp, LogType_t t, const Uint8_t *s,
                                Size16_t n)
{
    const size_t before = Recs().size();
    const Count_t c = WriteRedo(aXid, pip, pp, t, s, n);
    if (Recs().size() > before)
        RecXids().push_back(aXid);
    return c;
}

// Each transaction's snapshot follows its newest undo record, so that its
// own changes are its to see.
inline RowIdPart_t WriteUndoFollowed(AcXid_t aXid, Size_t n, const Uint8_t *s)
{
    RowIdPart_t r = WriteUndo(aXid, n, s);
    auto it = Txns().find(aXid.dwQuadPart);
    if (it != Txns().end())
        it->second.snap.snapUla = r;
    return r;
}

inline void InstallAccServices()
{
    LRHooks_t lh = *LRGetHooks();
    lh.pfnWriteRedo = WriteRedoWithXid;
    lh.pfnWriteUndo = WriteUndoFollowed;
    LRSetHooks(&lh);
    RecXids().clear();
    AccServices_t s{};
    segstandin::SetPoolPageServices(&s);
    s.pfnGetSnapshotDesc = [](AcXid_t a) -> SnapshotDescP_t {
        auto it = Txns().find(a.dwQuadPart);
        return it == Txns().end() ? nullptr : &it->second.snap;
    };
    s.pfnGetTxnState = [](AcXid_t, PhyXid_t p, SnapshotDescP_t, ScnP_t pScn) -> Mode8_t {
        auto it = ByPhy().find(p.QuadPart);
        if (it == ByPhy().end()) {
            *pScn = scn_make(0, 0);
            return TXN_STATE_COMMITTED;
        }
        const Txn &t = Txns()[it->second];
        *pScn = t.commit;
        return t.state;
    };
    s.pfnGetSysScn = []() { return SysScn(); };
    s.pfnReadUndoLog = [](PhyXid_t, RowIdPart_t u, Size32_t *pdw, Caddr_t sBuf) -> Bool_t {
        const std::vector<Uint8_t> *r = UndoAt(u);
        if (r == nullptr)
            return FALSE;
        memcpy(sBuf, r->data(), r->size());
        *pdw = (Size32_t)r->size();
        return TRUE;
    };
    s.pfnCompareUla = [](RowIdPart_t a, RowIdPart_t b) -> Int_t {
        if (a.QuadPart == b.QuadPart)
            return 0;
        if (a.QuadPart == 0)
            return -1;
        if (b.QuadPart == 0)
            return 1;
        return a.QuadPart < b.QuadPart ? -1 : 1;
    };
    AccSetServices(&s);
}

// ---- the class z tree as its pages say it is
struct ZNode {
    int level = 0;
    Uint64_t parent = 0, next = 0, prev = 0;
    std::vector<std::pair<Uint64_t, Uint64_t>> items; // 6-byte page id, size
};

inline Uint64_t Id6(Uint64_t v)
{
    return v & 0xFFFFFFFFFFFFull;
}

inline std::vector<Uint8_t> PageBytes(Uint64_t id6)
{
    PageP_t pp = BUFLatch((Id16_t)(id6 >> 32), (Id32_t)id6, kS, nullptr);
    EXPECT_NE(pp, nullptr);
    if (pp == nullptr)
        return {};
    std::vector<Uint8_t> v((Uint8_t *)pp, (Uint8_t *)pp + PAGE_SIZE_DATA);
    BUFUnlatch(pp);
    return v;
}

inline bool ReadNode(Uint64_t id6, ZNode *out, std::string *why)
{
    std::vector<Uint8_t> b = PageBytes(id6);
    if (b.empty() || b[44] != 13 || b[45] != 6 || b[65] != 0) {
        *why = "page " + std::to_string((Uint32_t)id6) + " is no live large-object index page";
        return false;
    }
    out->parent = Id6(kv_get_le64(&b[96]));
    out->next = kv_get_le64(&b[104]);
    out->prev = kv_get_le64(&b[112]);
    out->level = kv_get_le16(&b[120]);
    const int n = kv_get_le16(&b[122]);
    if (n > 504) {
        *why = "item count past 504";
        return false;
    }
    out->items.clear();
    for (int i = 0; i < n; i++)
        out->items.push_back({Id6(kv_get_le64(&b[128 + 16 * i])), kv_get_le64(&b[136 + 16 * i])});
    return true;
}

// The bytes of a data page's item 0, from the heap page layout: slots at 72,
// the header after them, the directory after the header.
inline bool DataPageBytes(Uint64_t id6, std::string *out, std::string *why)
{
    std::vector<Uint8_t> b = PageBytes(id6);
    if (b.empty() || b[44] != 19) {
        *why = "data page " + std::to_string((Uint32_t)id6) + " is no heap page";
        return false;
    }
    const size_t H = 48 + 24 * ((size_t)b[64] + 1);
    const size_t dir = H + 10;
    const Uint16_t off = kv_get_le16(&b[dir]);
    const Uint8_t type = b[dir + 3];
    if (kv_get_le16(&b[H + 6]) < 1 || type != 1 || off == 0 || H + off + 2 > 8192) {
        *why = "data page without a live item 0";
        return false;
    }
    const Uint16_t len = kv_get_le16(&b[H + off]);
    if (H + off + 2 + len > 8192) {
        *why = "item past the page";
        return false;
    }
    out->assign((const char *)&b[H + off + 2], len);
    return true;
}

// Walks a class z tree from a stored locator (33 bytes): every level's chain
// from its leftmost page, parents, levels, item sizes against the children
// and the data pages; the value's bytes in order through *pValue.
inline ::testing::AssertionResult WalkZ(const Uint8_t *loc, std::string *pValue, int *pLevels = nullptr)
{
    if ((loc[0] & 0xC0) != 0xC0)
        return ::testing::AssertionFailure() << "not a class z locator";
    const Uint64_t size = kv_get_le64(loc + 1);
    const Uint64_t rootId = Id6(kv_get_le64(loc + 9));
    const int rootLevel = kv_get_le16(loc + 15);
    const Uint64_t firstLeaf = Id6(kv_get_le64(loc + 17)), lastLeaf = Id6(kv_get_le64(loc + 25));
    std::string why;
    std::map<Uint64_t, ZNode> nodes;
    Uint64_t start = rootId;
    for (int lvl = rootLevel; lvl >= 0; lvl--) {
        Uint64_t prev = ~0ull, pip = start;
        Uint64_t nextStart = 0;
        int count = 0;
        while (Id6(pip) != 0xFFFFFFFFFFFFull) {
            ZNode nd;
            if (!ReadNode(Id6(pip), &nd, &why))
                return ::testing::AssertionFailure() << why;
            if (nd.level != lvl)
                return ::testing::AssertionFailure()
                       << "level " << nd.level << " in the chain of level " << lvl;
            if (Id6(nd.prev) != Id6(prev))
                return ::testing::AssertionFailure() << "previous link broken at level " << lvl;
            if (nd.items.empty())
                return ::testing::AssertionFailure() << "an index page without items";
            if (lvl > 0 && count == 0)
                nextStart = nd.items[0].first;
            nodes[Id6(pip)] = nd;
            prev = pip;
            pip = nd.next;
            if (++count > 100000)
                return ::testing::AssertionFailure() << "chain does not end";
        }
        if (lvl == 0 && (start != firstLeaf || Id6(prev) != lastLeaf))
            return ::testing::AssertionFailure() << "header leaf entries are not the chain's ends";
        if (lvl == rootLevel && count != 1)
            return ::testing::AssertionFailure() << "more than one page on the root's level";
        start = nextStart;
    }
    // Sizes and parents, and the bytes along the leaves.
    Uint64_t total = 0;
    pValue->clear();
    for (auto &kv : nodes) {
        const ZNode &nd = kv.second;
        for (auto &it : nd.items) {
            if (nd.level > 0) {
                auto c = nodes.find(it.first);
                if (c == nodes.end() || c->second.parent != kv.first)
                    return ::testing::AssertionFailure() << "child without its parent link";
                Uint64_t sum = 0;
                for (auto &ci : c->second.items)
                    sum += ci.second;
                if (sum != it.second)
                    return ::testing::AssertionFailure()
                           << "item size " << it.second << " but the child holds " << sum;
            }
        }
        if (kv.first == rootId && nd.level != rootLevel)
            return ::testing::AssertionFailure() << "root level differs from the locator's";
    }
    for (Uint64_t pip = firstLeaf; pip != 0xFFFFFFFFFFFFull;) {
        const ZNode &nd = nodes[pip];
        for (auto &it : nd.items) {
            std::string d;
            if (!DataPageBytes(it.first, &d, &why))
                return ::testing::AssertionFailure() << why;
            if (d.size() != it.second || d.empty() || d.size() > 8000)
                return ::testing::AssertionFailure()
                       << "leaf item size " << it.second << ", data page " << d.size();
            *pValue += d;
            total += d.size();
        }
        pip = Id6(nd.next);
    }
    if (total != size)
        return ::testing::AssertionFailure()
               << "leaves hold " << total << " bytes, the locator says " << size;
    if (pLevels != nullptr)
        *pLevels = rootLevel;
    return ::testing::AssertionSuccess();
}

// Class y1 rows kept by the test (the table layer stores them for real).
inline std::map<Uint64_t, std::vector<Uint8_t>> &Rows()
{
    static std::map<Uint64_t, std::vector<Uint8_t>> m;
    return m;
}
inline void InstallRowStandin()
{
    LobRowOps_t o{};
    o.pfnInsert = [](LobInP_t, const Uint8_t *s, Size_t n) -> RowIdPart_t {
        static Uint64_t next = 0x70000000ull;
        RowIdPart_t r;
        r.QuadPart = ++next;
        Rows()[r.QuadPart].assign(s, s + n);
        return r;
    };
    o.pfnFetch = [](LobInP_t, RowIdPart_t rid, Uint8_t *out, Size_t cap, Size_t *pdw) -> Bool_t {
        auto it = Rows().find(rid.QuadPart);
        if (it == Rows().end() || it->second.size() > cap)
            return FALSE;
        memcpy(out, it->second.data(), it->second.size());
        *pdw = it->second.size();
        return TRUE;
    };
    o.pfnDelete = [](LobInP_t, RowIdPart_t rid) -> Bool_t {
        return Rows().erase(rid.QuadPart) == 1 ? TRUE : FALSE;
    };
    LOBSetRowOps(&o);
}

// A descriptor in the test's memory context.
inline Lob_t NewLob(bool bInRow = true)
{
    UtilsThreadVarP_t v = UTVars();
    if (v != nullptr && v->pCurrentMemoryContext == nullptr) {
        EXPECT_TRUE(MemoryContextInit());
    }
    LOBRegisterCodec();
    Lob_t h = LOBInit(bInRow ? TRUE : FALSE);
    EXPECT_NE(h, nullptr);
    return h;
}

// The stored locator of a descriptor.
inline std::vector<Uint8_t> Stored(Lob_t h)
{
    std::vector<Uint8_t> b(LOB_LOCATOR_HEAD + LOB_X_MAX);
    const Size16_t n = ur_store_lob((const Uint8_t *)h, (Caddr_t)b.data());
    b.resize(n);
    return b;
}

// The engine over a buffer pool: a data segment and a large-object index
// segment, transactions begun and committed by the test.
class LobEnv : public SegEnv {
public:
    void StartLob(Count_t dwFrames, Count32_t dwExtents)
    {
        StartSeg(dwFrames, dwExtents);
        Txns().clear();
        ByPhy().clear();
        Rows().clear();
        SysScn() = scn_make(1000, 0);
        InstallAccServices();
        LOBSetRowOps(nullptr); // class y1 rows are the heap's
        PHBlockRegisterLogOps();
        LIBlockRegisterRedoAppliers();
        LIBlockRegisterUndoOps();
        SegInfo_t d = Info(1);
        dataSeg_ = SEGCreateSegment(acxid_of(5), &d);
        ASSERT_NE(dataSeg_, SEG_ID_NONE);
        SegInfo_t x = Info(1);
        indexSeg_ = SEGCreateSegment(acxid_of(5), &x);
        ASSERT_NE(indexSeg_, SEG_ID_NONE);
        si_ = d;
        si_.segId = dataSeg_;
        si_.byNeedLogging = 1;
        si_.byPctFree = 10;
        si_.byPctUsed = 40;
        si_.byItsNum = 1;
        si_.bNeedTOAST = TRUE;
        si_.TOASTSID = indexSeg_;
    }
    void TearDown() override
    {
        BUFDPDestory(); // the thread's direct-path buffer, when a load made one
        LOBSetRowOps(nullptr);
        AccSetServices(nullptr);
        SEGDetatch();
        SegEnv::TearDown();
    }

public:
    AcXid_t Begin()
    {
        const Uint32_t x = nextXid_;
        nextXid_ += 0x10000;
        Txn &t = Txns()[x];
        t.snap.snapScn = SysScn();
        t.snap.snapUla.QuadPart = 0;
        t.snap.pXid.QuadPart = nextPhy_;
        ByPhy()[nextPhy_] = x;
        nextPhy_++;
        return acxid_of(x);
    }
    void Commit(AcXid_t a)
    {
        SysScn().dwScnBase += 2;
        Txns()[a.dwQuadPart].state = TXN_STATE_COMMITTED;
        Txns()[a.dwQuadPart].commit = SysScn();
        SysScn().dwScnBase += 1;
    }
    void Bind(Lob_t h, AcXid_t a)
    {
        SegId_t seg = dataSeg_;
        LOBSetLocatorInfo(h, &a, nullptr, &seg, &si_, nullptr, nullptr);
    }

protected:
    // The value's bytes read whole through the interface.
    std::string ReadAll(Lob_t h)
    {
        std::string out(LOBGetSize(h), '\0');
        EXPECT_TRUE(LOBSeek(h, 0, FALSE));
        if (out.empty())
            return out;
        Size_t got = 0;
        EXPECT_TRUE(LOBRead(h, (Caddr_t)out.data(), out.size(), &got)) << std::hex << ELOGGetLastError();
        EXPECT_EQ(got, out.size());
        return out;
    }

    SegId_t dataSeg_ = SEG_ID_NONE, indexSeg_ = SEG_ID_NONE;
    SegInfo_t si_{};
    Uint32_t nextXid_ = 0x00010001;
    Uint64_t nextPhy_ = 0x100000001ull;
};

inline std::string Pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    std::mt19937 r(seed);
    for (auto &c : s)
        c = (char)(r() & 0xFF);
    return s;
}

inline size_t BigSize()
{
    const char *e = getenv("LOB_BIG_MIB");
    return (e != nullptr ? (size_t)atoi(e) : 4) << 20;
}

class LobValue : public LobEnv {
public:
    void SetUp() override
    {
        StartLob(192, (Count32_t)std::max<size_t>(400, BigSize() / 8000 / 8 * 5 / 4 + 100));
    }

    // A new value of the bytes, written by one transaction and committed.
    Lob_t Make(const std::string &v, bool bInRow = true)
    {
        Lob_t h = NewLob(bInRow);
        AcXid_t a = Begin();
        Bind(h, a);
        EXPECT_TRUE(LOBAppend(h, (Caddr_t)v.data(), v.size())) << std::hex << ELOGGetLastError();
        EXPECT_TRUE(LOBSync(h));
        Commit(a);
        return h;
    }
    // The descriptor a reader gets from the stored locator.
    Lob_t Reload(Lob_t h)
    {
        std::vector<Uint8_t> loc = Stored(h);
        Lob_t r = NewLob();
        EXPECT_EQ(ur_load_lob(loc.data(), (Size16_t)loc.size(), (Caddr_t)r), LOB_DESC_SIZE);
        Bind(r, Begin());
        return r;
    }
    void ExpectZ(Lob_t h, const std::string &model)
    {
        std::vector<Uint8_t> loc = Stored(h);
        std::string walked;
        ASSERT_TRUE(WalkZ(loc.data(), &walked));
        EXPECT_TRUE(walked == model) << "the tree's bytes differ from the model";
    }

    // Every captured redo record of the page kinds, replayed through the
    // redo dispatcher's steps on its page's before-image, gives the page as
    // the next record found it (or as it is now); a second replay is
    // skipped. A fast cleanout writes no redo: a slot the live page shows
    // fast-cleaned and the replayed one active, same transaction, takes the
    // live bytes.
    void CheckRedo(const std::function<bool(Uint32_t)> &only = nullptr)
    {
        std::vector<Rec> recs;
        recs.swap(Recs());
        std::vector<AcXid_t> xids;
        xids.swap(RecXids());
        ASSERT_EQ(recs.size(), xids.size());
        std::map<PageId_t, std::vector<Uint8_t>> current;
        for (size_t i = 0; i < recs.size(); i++) {
            const Rec &r = recs[i];
            if (LRGetRedoApplier(r.dwType) == nullptr || (only && !only(r.dwType)))
                continue;
            const std::vector<Uint8_t> *pAfter = nullptr;
            bool bSeqSetAfter = false;
            for (size_t j = i + 1; j < recs.size() && pAfter == nullptr; j++) {
                if (recs[j].pip == r.pip) {
                    pAfter = &recs[j].before;
                    bSeqSetAfter = (LRGetTypeInfo(recs[j].dwType)->dwFlags & LR_TF_SEQ_FIRST) != 0;
                }
            }
            if (pAfter == nullptr) {
                auto it = current.find(r.pip);
                if (it == current.end())
                    it = current.emplace(r.pip, Image(r.pip)).first;
                pAfter = &it->second;
            }
            std::vector<Uint8_t> img = r.before;
            PageIdPart_t pip;
            pip.QuadPart = r.pip;
            auto t = Txns().find(xids[i].dwQuadPart);
            PhyXid_t px;
            px.QuadPart = t == Txns().end() ? INVALID_PHYXID : t->second.snap.pXid.QuadPart;
            LRApply_t a = LRRedoApplyToPage(xids[i], px, pip, (LogType_t)r.dwType, (Size16_t)r.content.size(),
                                            r.content.data(), (PageP_t)img.data());
            ASSERT_EQ(a, LR_APPLY_DONE) << "record " << i << " type " << r.dwType;
            TakeFastCleanouts(img, *pAfter);
            // The heap's invalidation sets the page's level to 1 outside its
            // redo record; replay leaves the level as it was.
            if (r.dwType == 148 && img[45] != (*pAfter)[45])
                img[45] = (*pAfter)[45];
            const size_t d = FirstDifference(img, *pAfter, bSeqSetAfter);
            ASSERT_EQ(d, 8192u) << "record " << i << " type " << r.dwType << " page " << seg_pip_page(r.pip)
                                << " live " << (int)(*pAfter)[d] << " replayed " << (int)img[d]
                                << " next type " << NextType(recs, i);
            std::vector<Uint8_t> twice = img;
            ASSERT_EQ(LRRedoApplyToPage(xids[i], px, pip, (LogType_t)r.dwType, (Size16_t)r.content.size(),
                                        r.content.data(), (PageP_t)twice.data()),
                      LR_APPLY_SKIP);
            types_.insert(r.dwType);
        }
    }
    static int NextType(const std::vector<Rec> &recs, size_t i)
    {
        for (size_t j = i + 1; j < recs.size(); j++)
            if (recs[j].pip == recs[i].pip)
                return (int)recs[j].dwType;
        return -1;
    }
    static void TakeFastCleanouts(std::vector<Uint8_t> &replayed, const std::vector<Uint8_t> &live)
    {
        const size_t n = std::min(replayed[64], live[64]);
        for (size_t i = 0; i < n; i++) {
            Uint8_t *a = replayed.data() + 72 + 24 * i;
            const Uint8_t *b = live.data() + 72 + 24 * i;
            const Uint16_t sa = kv_get_le16(a + 14), sb = kv_get_le16(b + 14);
            if (sa == 3 && (sb == 2 || sb == 4) && memcmp(a, b, 8) == 0 && memcmp(a + 12, b + 12, 2) == 0 &&
                memcmp(a + 16, b + 16, 8) == 0)
                memcpy(a, b, 24);
        }
    }
    // Past the check word; the frame field, the last changer (replay stamps
    // it all ones) and the last redo type are the pool's.
    static size_t FirstDifference(const std::vector<Uint8_t> &a, const std::vector<Uint8_t> &b, bool bSkipSeq)
    {
        for (size_t i = bSkipSeq ? 16 : 8; i < 8192; i++) {
            if ((i < 32 || (i >= 44 && i != 47)) && a[i] != b[i])
                return i;
        }
        return 8192;
    }
    std::set<Uint32_t> types_;
};

// Random changes, each in a transaction of its own, against a model; the
// value read back and (in class z) its tree walked after each.
inline void RandomChanges(LobValue *t, Lob_t h, std::string &model, int rounds, unsigned seed,
                          const std::function<void(Lob_t, const std::string &)> &check)
{
    std::mt19937 rng(seed);
    for (int i = 0; i < rounds; i++) {
        AcXid_t a = t->Begin();
        t->Bind(h, a);
        const int op = rng() % 4;
        const size_t pos = model.empty() ? 0 : rng() % (model.size() + 1);
        const size_t maxLen = rng() % 3 == 0 ? 20000 : 3000;
        const size_t n = 1 + rng() % maxLen;
        SCOPED_TRACE("round " + std::to_string(i) + " op " + std::to_string(op) + " at " +
                     std::to_string(pos) + " n " + std::to_string(n) + " size " +
                     std::to_string(model.size()));
        ASSERT_TRUE(LOBSeek(h, pos, TRUE)) << std::hex << ELOGGetLastError();
        Size_t done = 0;
        if (op == 0) {
            const std::string add = Pattern(n, seed + i);
            ASSERT_TRUE(LOBWrite(h, (Caddr_t)add.data(), n, LOB_OPE_INSERT, &done))
                << std::hex << ELOGGetLastError();
            EXPECT_EQ(done, 0u);
            model.insert(pos, add);
            EXPECT_EQ(h->lwTotalOffset, pos + n);
        } else if (op == 1 && pos < model.size()) {
            ASSERT_TRUE(LOBWrite(h, nullptr, n, LOB_OPE_DELETE, &done)) << std::hex << ELOGGetLastError();
            EXPECT_EQ(done, std::min(n, model.size() - pos));
            model.erase(pos, done);
            EXPECT_EQ(h->lwTotalOffset, pos);
        } else if (op == 2 && pos < model.size()) {
            const std::string w = Pattern(n, seed * 3 + i);
            ASSERT_TRUE(LOBWrite(h, (Caddr_t)w.data(), n, LOB_OPE_WRITE, &done))
                << std::hex << ELOGGetLastError();
            model.replace(pos, done, w.substr(0, done));
            EXPECT_EQ(h->lwTotalOffset, pos + done);
        } else {
            const std::string add = Pattern(n, seed * 7 + i);
            ASSERT_TRUE(LOBAppend(h, (Caddr_t)add.data(), n)) << std::hex << ELOGGetLastError();
            model += add;
        }
        ASSERT_TRUE(LOBSync(h));
        t->Commit(a);
        ASSERT_EQ(LOBGetSize(h), model.size());
        check(h, model);
        if (::testing::Test::HasFatalFailure())
            return;
    }
}

} // namespace lobtest
