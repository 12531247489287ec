// The B-tree tests' world: a buffer pool and the segment module over one
// data file (tests/storage/segment/seg_test_env.h, whose redo capture keeps
// every record with its page's before-image), stand-in transactions with
// snapshots, states and in-memory undo, private page copies for
// consistent reads, lock services that always grant, and an index
// description provider. Beside it: index shapes with a reference order, a
// raw walker of the tree written from the page layouts alone, and the
// replay of captured records onto their before-images.
#pragma once

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "access/bt_desc_provider.h"
#include "access/btree.h"
#include "access/iblock.h"
#include "os/bytes.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/segment/seg.h"
#include "src/utils/util/simp_cmp.h"
#include "tests/storage/segment/seg_test_env.h"

namespace bttest {

using namespace segtest;

// ---------------------------------------------------------------- values

// An in-memory value: empty with null = true for a null.
struct Val {
    bool null = true;
    std::vector<Uint8_t> b;
};

inline Val Int4(Int32_t v)
{
    Val x;
    x.null = false;
    x.b.resize(4);
    kv_put_le32(x.b.data(), (Uint32_t)v);
    return x;
}
inline Val Int8(Int64_t v)
{
    Val x;
    x.null = false;
    x.b.resize(8);
    kv_put_le64(x.b.data(), (Uint64_t)v);
    return x;
}
inline Val Int2(Int16_t v)
{
    Val x;
    x.null = false;
    x.b.resize(2);
    kv_put_le16(x.b.data(), (Uint16_t)v);
    return x;
}
inline Val Char1(Uint8_t v)
{
    Val x;
    x.null = false;
    x.b.assign(1, v);
    return x;
}
inline Val Bytea(const std::string &s)
{
    Val x;
    x.null = false;
    x.b.resize(4 + s.size());
    kv_put_le32(x.b.data(), (Uint32_t)(4 + s.size()));
    memcpy(x.b.data() + 4, s.data(), s.size());
    return x;
}
inline Val Name(const std::string &s)
{
    Val x;
    x.null = false;
    x.b.assign(128, 0);
    memcpy(x.b.data(), s.data(), std::min<size_t>(s.size(), 63));
    return x;
}
inline Val Null()
{
    return Val{};
}

// ---------------------------------------------------------------- index shapes

struct Shape {
    std::vector<AttrDesc_t> attrs;
    Count16_t wKeyNum = 1;
    Count16_t wUniqueKeyNum = 1;
};

inline AttrDesc_t Key(Id32_t type, Count16_t no, bool bAsc = true)
{
    AttrDesc_t a{};
    a.dwAttrType = type;
    a.wAttrNo = no;
    a.byKeyProp = bAsc ? ATTR_KEY_ASC : ATTR_KEY_DESC;
    a.fnKeyCmp = get_simp_cmp_func(type, 0);
    return a;
}
inline AttrDesc_t Col(Id32_t type, Count16_t no)
{
    AttrDesc_t a{};
    a.dwAttrType = type;
    a.wAttrNo = no;
    return a;
}

inline Shape ShapeOf(std::vector<AttrDesc_t> attrs, Count16_t wKeyNum = 1, Count16_t wUniqueKeyNum = 1)
{
    Shape s;
    s.attrs = std::move(attrs);
    s.wKeyNum = wKeyNum;
    s.wUniqueKeyNum = wUniqueKeyNum;
    return s;
}

using Row = std::vector<Val>;

// The order the tree must keep (the stored order of the key comparison):
// within the unique prefix a null sorts after values ascending and before
// them descending, and rows equal on a prefix holding a value are equal;
// with an all-null prefix the other key attributes decide, a null after
// every value.
struct RowLess {
    const Shape *sh;
    int cmp(const Row &a, const Row &b) const
    {
        bool bValue = false;
        for (Count16_t i = 0; i < sh->wKeyNum; i++) {
            const bool bPrefix = i < sh->wUniqueKeyNum;
            if (!bPrefix && bValue) {
                return 0;
            }
            const bool asc = sh->attrs[i].byKeyProp == ATTR_KEY_ASC;
            const Val &x = a[i], &y = b[i];
            if (x.null && y.null) {
                continue;
            }
            if (x.null != y.null) {
                // x null: after y in index order (prefix: by direction).
                int r = x.null ? 1 : -1;
                return bPrefix && !asc ? -r : r;
            }
            if (bPrefix) {
                bValue = true;
            }
            int r = sh->attrs[i].fnKeyCmp((Caddr_t)x.b.data(), (Caddr_t)y.b.data());
            r = r > 0 ? 1 : r < 0 ? -1 : 0;
            if (r != 0) {
                return asc ? r : -r;
            }
        }
        return 0;
    }
    bool operator()(const Row &a, const Row &b) const { return cmp(a, b) < 0; }
};

inline std::vector<Caddr_t> Addrs(Row &r)
{
    std::vector<Caddr_t> v;
    for (Val &x : r) {
        v.push_back(x.null ? nullptr : (Caddr_t)x.b.data());
    }
    return v;
}

// A value of the current row read back through the scan (length words of
// variable values included).
inline Val Read(Handle_t h, const Shape &sh, Count16_t i)
{
    Caddr_t p = BTGetTupleAttr(h, i);
    if (p == nullptr) {
        return Val{};
    }
    Val v;
    v.null = false;
    const Mode8_t k = ur_attr_kind(sh.attrs[i].dwAttrType);
    size_t n = k >= UR_KIND_FIX_1     ? ur_attr_fixed_size(k)
               : k == UR_KIND_FIX_128 ? 128
               : k == UR_KIND_FIX_64  ? 64
               : k == UR_KIND_FIX_256 ? 256
               : k == UR_KIND_FIX_12  ? 12
                                      : kv_get_le32(p);
    v.b.assign(p, p + n);
    return v;
}
inline Row ReadRow(Handle_t h, const Shape &sh)
{
    Row r;
    for (Count16_t i = 0; i < sh.attrs.size(); i++) {
        r.push_back(Read(h, sh, i));
    }
    return r;
}
inline bool SameRow(const Row &a, const Row &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); i++) {
        if (a[i].null != b[i].null || a[i].b != b[i].b) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- transactions

struct Txn {
    SnapshotDesc_t snap{};
    Mode8_t state = TXN_STATE_ACTIVE;
    Scn_t commit{};
    std::vector<RowIdPart_t> undo; // its undo addresses, oldest first
};

struct World {
    std::map<Uint32_t, Txn> txns;
    std::map<Uint64_t, Uint32_t> byPhy;
    std::vector<std::vector<Uint8_t>> undo; // address 1 + i
    Scn_t sysScn = scn_make(100, 0);
    Uint32_t nextXid = 10;
    std::map<PageP_t, PageIdPart_t> copies; // private consistent-read copies
    Shape shape;
    SegInfo_t seg{};
    // Reader threads call the services while the writer changes the maps
    // above; every service holds this while it touches them.
    std::mutex mu;
    static World *&cur()
    {
        static World *s = nullptr;
        return s;
    }
};

inline World &W()
{
    return *World::cur();
}

// ---------------------------------------------------------------- fixture

class BtEnv : public SegEnv {
protected:
    void StartBt(const Shape &sh, Count_t dwFrames = 256, Count32_t dwExtents = 512)
    {
        StartSeg(dwFrames, dwExtents);
        w_.shape = sh;
        World::cur() = &w_;
        LRRegisterAllRedoAppliers();
        InstallServices();
        BTRegisterUndoOps();
        PLBlockRegisterUndoOps();
        BTSetDescProvider([](AcXid_t, SegId_t seg, BTIndexDescP_t d) -> Bool_t {
            if (seg != W().seg.segId) {
                ELOGSetLastError_(BT_ERR_REFUSED, "no index", seg);
                return FALSE;
            }
            d->segInfo = W().seg;
            d->wSegNum = 1;
            d->wAttrNum = (Count16_t)W().shape.attrs.size();
            d->wKeyNum = W().shape.wKeyNum;
            d->wUniqueKeyNum = W().shape.wUniqueKeyNum;
            std::copy(W().shape.attrs.begin(), W().shape.attrs.end(), d->aAttr);
            return TRUE;
        });
        BTHooks_t bh{};
        bh.fnLockSegment = [](AcXid_t, Uint64_t, Mode_t) -> Bool_t { return TRUE; };
        bh.fnTryLockSegment = [](AcXid_t, Uint64_t, Mode_t) -> Bool_t { return TRUE; };
        bh.fnUnlockSegment = [](AcXid_t, Uint64_t) -> Bool_t { return TRUE; };
        bh.fnWaitOnTxn = [](AcXid_t, AcXid_t, SegIdPart_t, RowIdPart_t) -> Bool_t { return FALSE; };
        BTSetHooks(&bh);
    }
    void TearDown() override
    {
        BTSetHooks(nullptr);
        BTSetDescProvider(nullptr);
        AccSetServices(nullptr);
        World::cur() = nullptr;
        SegEnv::TearDown();
    }

    static void InstallServices()
    {
        AccServices_t s{};
        s.pfnGetSnapshotDesc = [](AcXid_t a) -> SnapshotDescP_t {
            std::lock_guard<std::mutex> g(W().mu);
            auto it = W().txns.find(a.dwQuadPart);
            return it == W().txns.end() ? nullptr : &it->second.snap;
        };
        s.pfnGetIsoLevel = [](AcXid_t) -> Mode_t { return 1; };
        s.pfnGetTxnState = [](AcXid_t, PhyXid_t p, SnapshotDescP_t, ScnP_t pScn) -> Mode8_t {
            std::lock_guard<std::mutex> g(W().mu);
            auto it = W().byPhy.find(p.QuadPart);
            if (it == W().byPhy.end()) {
                *pScn = scn_make(0, 0);
                return TXN_STATE_COMMITTED;
            }
            const Txn &t = W().txns[it->second];
            *pScn = t.commit;
            return t.state;
        };
        s.pfnGetSysScn = []() {
            std::lock_guard<std::mutex> g(W().mu);
            return W().sysScn;
        };
        s.pfnReadUndoLog = [](PhyXid_t, RowIdPart_t u, Size32_t *pdw, Caddr_t sBuf) -> Bool_t {
            std::lock_guard<std::mutex> g(W().mu);
            if (u.QuadPart == 0 || u.QuadPart > W().undo.size()) {
                return FALSE;
            }
            const auto &r = W().undo[u.QuadPart - 1];
            memcpy(sBuf, r.data(), r.size());
            *pdw = (Size32_t)r.size();
            return TRUE;
        };
        s.pfnCompareUla = [](RowIdPart_t a, RowIdPart_t b) -> Int_t {
            return a.QuadPart == b.QuadPart ? 0 : a.QuadPart < b.QuadPart ? -1 : 1;
        };
        s.pfnUndo = [](AcXid_t a, PhyXid_t p, RowIdPart_t u, PageP_t pg, Size32_t dw, Caddr_t rec) -> Bool_t {
            return LRUndo(a, p, u, pg, dw, rec);
        };
        s.pfnPreUpdate = BUFPreUpdate;
        s.pfnMarkDirtyNoLog = BUFMarkDirtyNoLog;
        s.pfnPageId = [](PageP_t p) {
            {
                std::lock_guard<std::mutex> g(W().mu);
                auto it = W().copies.find(p);
                if (it != W().copies.end()) {
                    return it->second;
                }
            }
            return PageIdOf(p);
        };
        s.pfnLatch = [](Id16_t f, Id32_t n, Int_t m, ScnP_t) -> PageP_t {
            return BUFLatch(f, n, (Mode_t)m, nullptr);
        };
        s.pfnUnlatch = [](PageP_t p) {
            bool bCopy;
            {
                std::lock_guard<std::mutex> g(W().mu);
                bCopy = W().copies.erase(p) != 0;
            }
            if (bCopy) {
                free(p);
            } else {
                BUFUnlatch(p);
            }
        };
        // A consistent-read copy: the page's bytes in private memory, the
        // shared latch of the current page given back.
        s.pfnUpgradeLatch = [](PageP_t p) -> PageP_t {
            PageP_t c = (PageP_t)aligned_alloc(8192, PAGE_SIZE_DATA);
            memcpy(c, p, PAGE_SIZE_DATA);
            const PageIdPart_t id = PageIdOf(p);
            {
                std::lock_guard<std::mutex> g(W().mu);
                W().copies[c] = id;
            }
            BUFUnlatch(p);
            return c;
        };
        s.pfnDegradeLatch = [](PageP_t) {};
        s.pfnUpdatePageInfo = SEGUpdatePageInfo;
        AccSetServices(&s);
        LRHooks_t h = *LRGetHooks();
        h.pfnWriteUndo = [](AcXid_t aXid, Size_t dw, const Uint8_t *sRec) -> RowIdPart_t {
            std::lock_guard<std::mutex> g(W().mu);
            W().undo.emplace_back(sRec, sRec + dw);
            RowIdPart_t r;
            r.QuadPart = W().undo.size();
            auto it = W().txns.find(aXid.dwQuadPart);
            if (it != W().txns.end()) {
                it->second.snap.snapUla = r;
                it->second.undo.push_back(r);
            }
            return r;
        };
        LRSetHooks(&h);
    }

    AcXid_t Begin()
    {
        std::lock_guard<std::mutex> g(w_.mu);
        const Uint32_t x = w_.nextXid++;
        Txn &t = w_.txns[x];
        t.snap.snapScn = w_.sysScn;
        t.snap.snapUla.QuadPart = 0;
        t.snap.pXid.QuadPart = 0x100000000ull + x;
        w_.byPhy[t.snap.pXid.QuadPart] = x;
        return acxid_of(x);
    }
    void Commit(AcXid_t a)
    {
        std::lock_guard<std::mutex> g(w_.mu);
        w_.sysScn = scn_make(w_.sysScn.dwScnBase + 1, 0);
        Txn &t = w_.txns[a.dwQuadPart];
        t.state = TXN_STATE_COMMITTED;
        t.commit = w_.sysScn;
    }
    // Rolls the transaction back through the log's undo application, newest
    // record first, as the transaction manager does.
    bool Rollback(AcXid_t a)
    {
        std::vector<std::pair<RowIdPart_t, std::vector<Uint8_t>>> recs;
        PhyXid_t px;
        {
            std::lock_guard<std::mutex> g(w_.mu);
            Txn &t = w_.txns[a.dwQuadPart];
            px = t.snap.pXid;
            for (auto it = t.undo.rbegin(); it != t.undo.rend(); ++it) {
                recs.emplace_back(*it, w_.undo[it->QuadPart - 1]);
            }
        }
        for (auto &[ula, rec] : recs) {
            if (!LRUndo(a, px, ula, nullptr, (Size32_t)rec.size(), rec.data())) {
                ADD_FAILURE() << "undo of record " << ula.QuadPart << " failed: " << std::hex
                              << ELOGGetLastError();
                return false;
            }
        }
        Commit(a);
        return true;
    }
    // A snapshot of now, as a reader holds it.
    SnapshotDesc_t Snapshot()
    {
        std::lock_guard<std::mutex> g(w_.mu);
        SnapshotDesc_t s{};
        s.snapScn = w_.sysScn;
        s.pXid.QuadPart = INVALID_PHYXID;
        return s;
    }

    // A new index segment with an empty leaf as its root.
    SegId_t CreateIndex(Uint64_t lwExtents = 4, Uint8_t byPctFree = 10)
    {
        w_.seg = Info(lwExtents, 4);
        w_.seg.byItsNum = 2;
        w_.seg.byPctFree = byPctFree;
        w_.seg.byPctUsed = 40;
        w_.seg.byNeedLogging = 1;
        const SegId_t id = Create(w_.seg);
        w_.seg.segId = id;
        AcXid_t a = Begin();
        RowId_t rid = {};
        PageP_t p = bt_get_new_page(a, &w_.seg, nullptr, &rid, PAGE_TYPE_PLBLOCK, TRUE, PLBLOCK_NO_POS, 0,
                                    nullptr, nullptr, 0, nullptr);
        EXPECT_NE(p, nullptr);
        BUFUnlatch(p);
        EXPECT_TRUE(SEGSetPrivPageId(a, id, rid));
        Commit(a);
        return id;
    }

    PageIdPart_t Insert(AcXid_t a, Row r)
    {
        std::vector<Caddr_t> v = Addrs(r);
        return BTInsertTuple(a, &w_.seg, (Count16_t)w_.shape.attrs.size(), w_.shape.wKeyNum,
                             w_.shape.wUniqueKeyNum, 0, w_.shape.attrs.data(), w_.seg.segId, v.data());
    }
    // A range scan between two keys with operator modes (first >=, last
    // <=); an empty bound is open.
    struct Range {
        std::vector<Caddr_t> lo, hi;
        std::vector<Mode8_t> loMode, hiMode;
        std::vector<fnSimpCmpByAddr> cmp;
        HSIScanKey_t first{}, last{};
    };
    Handle_t BeginRange(AcXid_t a, SnapshotDescP_t pss, Range *pr, Row *lo, Row *hi)
    {
        const Shape &sh = w_.shape;
        for (Count16_t i = 0; i < sh.wKeyNum; i++) {
            pr->cmp.push_back(sh.attrs[i].fnKeyCmp);
        }
        auto fill = [&](Row *r, std::vector<Caddr_t> &v, std::vector<Mode8_t> &m, HSIScanKey_t &k,
                        Mode8_t mode) {
            if (r == nullptr) {
                return (HSIScanKeyP_t) nullptr;
            }
            v = Addrs(*r);
            m.assign(sh.wKeyNum, 0);
            m[0] = mode;
            k.wKeyNum = sh.wKeyNum;
            k.wUniqueKeyNum = sh.wUniqueKeyNum;
            k.abyKeyValue = v.data();
            k.wbyOpMode = m.data();
            k.afnSimpCmp = pr->cmp.data();
            return &k;
        };
        // The first key opens the range in index order: on a descending
        // attribute that is the upper value bound.
        const bool bAsc = sh.attrs[0].byKeyProp == ATTR_KEY_ASC;
        HSIScanKeyP_t f = fill(lo, pr->lo, pr->loMode, pr->first, bAsc ? 4 : 5);
        HSIScanKeyP_t l = fill(hi, pr->hi, pr->hiMode, pr->last, bAsc ? 5 : 4);
        return BTBeginRangeScan(a, pss, w_.seg.segId, &w_.seg, (Count16_t)sh.attrs.size(), sh.wKeyNum,
                                sh.wUniqueKeyNum, 0, (AttrDescP_t)sh.attrs.data(), f, l);
    }
    // Every row a scan returns in the direction.
    std::vector<Row> Drain(Handle_t h, Int_t dir)
    {
        std::vector<Row> out;
        while (BTFetchNext(h, dir)) {
            out.push_back(ReadRow(h, w_.shape));
        }
        EXPECT_EQ(ELOGGetLastError(), BT_ERR_NO_MORE) << std::hex << ELOGGetLastError();
        return out;
    }
    // Deletes the row with the key of r through a unique scan.
    bool Delete(AcXid_t a, Row r)
    {
        const Shape &sh = w_.shape;
        Handle_t h =
            BTBeginUniqueScan(a, acc_snapshot_desc(a), w_.seg.segId, &w_.seg, (Count16_t)sh.attrs.size(),
                              sh.wKeyNum, sh.wUniqueKeyNum, 0, (AttrDescP_t)sh.attrs.data());
        if (h == nullptr) {
            return false;
        }
        std::vector<Caddr_t> v = Addrs(r);
        bool b = BTFetchByKey2(h, v.data(), nullptr) && BTDeleteTuple(h, FALSE);
        BTEndScan(h);
        return b;
    }

    World w_;
};

// ---------------------------------------------------------------- the raw walker

// Reads pages through the buffer pool and checks the tree from the page
// layouts alone: levels and page kinds, sibling links both ways, low keys
// equal to the left neighbour's high key, the leftmost page without a low
// key and the rightmost without a high key, every child's high key equal to
// its parent item's key (the right edge's item the all-null key), every
// leaf reached once, and the live leaf items in key order, inside their
// page's bounds. Answers "" or what is wrong; fills the live rows.
struct Walker {
    explicit Walker(const Shape *p) : sh(p) {}
    const Shape *sh;
    std::vector<std::vector<Uint8_t>> items; // live leaf items in order
    size_t leaves = 0, levels = 0;
    std::vector<Uint64_t> leafIds; // the leaves in key order
    std::vector<size_t> leafLive;  // live items of each of them
    // Read as a B-link tree: a split whose parent revision is not done yet
    // (as a crash can leave it) is allowed, and counted.
    bool bLink = false;
    size_t unfinished = 0;
    std::vector<Uint64_t> rightHalves; // those splits' right halves

    using Bytes = std::vector<Uint8_t>;
    struct Page {
        Bytes img;
        Uint8_t type() const { return img[44]; }
        // Non-leaf header at 48, offsets from 48.
        Uint16_t nl16(size_t o) const { return kv_get_le16(img.data() + 48 + o); }
        Uint64_t nlPrev() const { return kv_get_le64(img.data() + 48) & BT_PAGE_NONE; }
        Uint64_t nlNext() const { return kv_get_le64(img.data() + 56) & BT_PAGE_NONE; }
        // Leaf header at P = 72 + 24 n.
        size_t P() const { return 72 + 24 * (size_t)img[64]; }
        Uint16_t lf16(size_t o) const { return kv_get_le16(img.data() + P() + o); }
        Uint64_t prev() const
        {
            return type() == 21 ? kv_get_le64(img.data() + P()) & BT_PAGE_NONE : nlPrev();
        }
        Uint64_t next() const
        {
            return type() == 21 ? kv_get_le64(img.data() + P() + 8) & BT_PAGE_NONE : nlNext();
        }
        Uint16_t count() const { return type() == 21 ? lf16(20) : nl16(20); }
        bool key(bool bLow, Bytes *out) const
        {
            if (type() == 21) {
                Uint16_t off = lf16(bLow ? 34 : 36);
                if (off == 0xFFFF) {
                    return false;
                }
                Uint16_t w = kv_get_le16(img.data() + off);
                out->assign(img.begin() + off + 2, img.begin() + off + 2 + w);
                return true;
            }
            Uint16_t off = nl16(bLow ? 26 : 28);
            if (off == 0xFFFF) {
                return false;
            }
            Uint16_t w = kv_get_le16(img.data() + 48 + off);
            out->assign(img.begin() + 48 + off + 2, img.begin() + 48 + off + 2 + w);
            return true;
        }
        // Non-leaf item i: key and child.
        void nlItem(Uint16_t i, Bytes *key, Uint64_t *child) const
        {
            Uint16_t off = nl16(32 + 2 * i);
            Uint16_t w = kv_get_le16(img.data() + 48 + off);
            key->assign(img.begin() + 48 + off + 2, img.begin() + 48 + off + 2 + w);
            *child = kv_get_le64(img.data() + 48 + off + 2 + w) & BT_PAGE_NONE;
        }
        // Leaf item i: bytes and deleted flag.
        void lfItem(Uint16_t i, Bytes *item, bool *del) const
        {
            Uint16_t d = kv_get_le16(img.data() + P() + 40 + 4 * i);
            Uint16_t off = d & 0x1FFF;
            *del = (d & 0x2000) != 0;
            Uint16_t w = kv_get_le16(img.data() + off);
            item->assign(img.begin() + off + 2, img.begin() + off + 2 + w);
        }
    };
    static Page Read(Uint64_t pip)
    {
        Page p;
        p.img = Image(pip);
        return p;
    }

    std::string Check(SegId_t seg, URSubrowScanDescP_t pRow, URSubrowScanDescP_t pKey)
    {
        const Uint64_t root = SEGGetPrivPage(seg).QuadPart;
        if (root == BT_NO_ROOT) {
            return "no root";
        }
        const int top = (int)(root >> 48);
        levels = (size_t)top + 1;
        // The pages of each level as the parents list them.
        std::vector<Uint64_t> level = {root & BT_PAGE_NONE};
        std::vector<Bytes> parentKeys = {Bytes()}; // the key the parent gives each page
        std::vector<bool> rightEdge = {true};
        std::set<Uint64_t> seen;
        for (int L = top; L >= 0; L--) {
            std::vector<Uint64_t> below;
            std::vector<Bytes> belowKeys;
            Uint64_t prevPage = BT_PAGE_NONE;
            Bytes prevHigh;
            // The pages of the level in sibling order, and for each the
            // parent item whose key its high key must equal (-1: none, a
            // left half whose split the parent does not show yet).
            std::vector<Uint64_t> chain = level;
            std::vector<long> keyOf(level.size());
            for (size_t k = 0; k < level.size(); k++) {
                keyOf[k] = (long)k;
            }
            std::vector<bool> listed(level.size(), true);
            if (bLink) {
                std::string s = Chain(level, L, &chain, &keyOf, &listed);
                if (!s.empty()) {
                    return s;
                }
            }
            for (size_t k = 0; k < chain.size(); k++) {
                const Uint64_t pip = chain[k];
                if (!seen.insert(pip).second) {
                    return "page " + std::to_string(pip) + " reached twice";
                }
                Page p = Read(pip);
                const std::string at =
                    " at level " + std::to_string(L) + " page " + std::to_string(pip & 0xFFFFFFFF);
                if (p.type() != (L == 0 ? 21 : 12)) {
                    return "wrong page type" + at;
                }
                // A right half whose split is not done yet may still be
                // skipped by its right neighbour's left link.
                const bool bStaleLeft = bLink && k >= 2 && !listed[k - 1] && p.prev() == chain[k - 2];
                if (p.prev() != prevPage && !bStaleLeft) {
                    return "left link differs from the left neighbour" + at;
                }
                if (k + 1 < chain.size() ? p.next() != chain[k + 1] : p.next() != BT_PAGE_NONE) {
                    return "right link differs from the parent's next child" + at;
                }
                Bytes low, high;
                const bool bLow = p.key(true, &low), bHigh = p.key(false, &high);
                if (k == 0 ? bLow : (!bLow || low != prevHigh)) {
                    return "low key is not the left neighbour's high key" + at;
                }
                if (k + 1 == chain.size() ? bHigh : !bHigh) {
                    return "high key present only off the right edge" + at;
                }
                if (L < top && bHigh && keyOf[k] >= 0 && high != parentKeys[(size_t)keyOf[k]]) {
                    return "high key differs from the parent's item key" + at;
                }
                prevHigh = high;
                prevPage = pip;
                if (L > 0) {
                    for (Uint16_t i = 0; i < p.count(); i++) {
                        Bytes key;
                        Uint64_t child;
                        p.nlItem(i, &key, &child);
                        below.push_back(child);
                        belowKeys.push_back(key);
                    }
                } else {
                    leaves++;
                    leafIds.push_back(pip);
                    leafLive.push_back(0);
                    const Row lowRow = bLow ? Decode(low, pKey, sh->wKeyNum) : Row();
                    const Row highRow = bHigh ? Decode(high, pKey, sh->wKeyNum) : Row();
                    RowLess less{sh};
                    Row last;
                    bool bHave = false;
                    for (Uint16_t i = 0; i < p.count(); i++) {
                        Bytes item;
                        bool del;
                        p.lfItem(i, &item, &del);
                        if (!ur_subrow_attach(pRow, item.data(), (Size16_t)item.size())) {
                            return "leaf item does not decode" + at;
                        }
                        Row cur = Decode(item, pRow, sh->wKeyNum);
                        if (bHave && less.cmp(last, cur) > 0) {
                            return "leaf items out of order" + at;
                        }
                        if (bLow && less.cmp(lowRow, cur) >= 0) {
                            return "item not above the low key" + at;
                        }
                        if (bHigh && less.cmp(highRow, cur) < 0) {
                            return "item above the high key" + at;
                        }
                        last = std::move(cur);
                        bHave = true;
                        if (!del) {
                            items.push_back(std::move(item));
                            leafLive.back()++;
                        }
                    }
                }
            }
            level = below;
            parentKeys = belowKeys;
        }
        return "";
    }

    // B-link reading of a level: the sibling chain from the level's first
    // page must hold every page the parents list, in their order; a page
    // between two of them is the right half of a split whose parent
    // revision is not done (counted in unfinished), and the last page of
    // such a run carries the parent item's key as its high key.
    std::string Chain(const std::vector<Uint64_t> &level, int L, std::vector<Uint64_t> *pChain,
                      std::vector<long> *pKeyOf, std::vector<bool> *pListed)
    {
        pChain->clear();
        pKeyOf->clear();
        pListed->clear();
        size_t k = 0;
        for (Uint64_t pip = level[0]; pip != BT_PAGE_NONE; pip = Read(pip).next()) {
            if (pChain->size() > 1000000) {
                return "the sibling chain does not end at level " + std::to_string(L);
            }
            if (k < level.size() && pip == level[k]) {
                k++;
                // The page before a listed one ends the run of item k - 2.
                if (pChain->size() >= 1 && k >= 2) {
                    pKeyOf->back() = (long)k - 2;
                }
            } else {
                unfinished++;
                rightHalves.push_back(pip);
            }
            pListed->push_back(k >= 1 && pip == level[k - 1]);
            pChain->push_back(pip);
            pKeyOf->push_back(-1);
        }
        if (k != level.size()) {
            return "a page the parents list is not on the sibling chain at level " + std::to_string(L);
        }
        pKeyOf->back() = (long)level.size() - 1;
        return "";
    }

    Row Decode(const Bytes &img, URSubrowScanDescP_t pSub, Count16_t n)
    {
        // The decoder's buffer is given back after each image.
        const URScanHandle_t mark = *pSub->pshHandle;
        struct Back {
            URScanHandleP_t h;
            URScanHandle_t m;
            ~Back()
            {
                while (h->pspHead != m.pspHead) {
                    URScanPageP_t nx = h->pspHead->pspNext;
                    scan_pagecache_free(h->pspHead);
                    h->pspHead = nx;
                }
                h->dwRemain = m.dwRemain;
            }
        } back{pSub->pshHandle, mark};
        Row r;
        ur_subrow_attach(pSub, img.data(), (Size16_t)img.size());
        for (Count16_t i = 0; i < n; i++) {
            Val v;
            if (ur_subrow_load_attr(pSub, i) && !ur_subrow_attr_is_null_loaded(pSub, i)) {
                v.null = false;
                const Mode8_t k = ur_attr_kind(sh->attrs[i].dwAttrType);
                const Caddr_t p = pSub->pAttrs[i].sAttrVal;
                size_t w = k >= UR_KIND_FIX_1     ? ur_attr_fixed_size(k)
                           : k == UR_KIND_FIX_128 ? 128
                                                  : kv_get_le32(p);
                v.b.assign(p, p + w);
            }
            r.push_back(v);
        }
        return r;
    }
};

// Decoders for the walker over the shape.
struct Decoders {
    URScanHandleP_t h = ur_shb_create();
    URSubrowScanDescP_t row, key;
    explicit Decoders(const Shape &sh)
    {
        row = ur_subrow_init(h, sh.attrs.data(), (Count16_t)sh.attrs.size(), BT_MAX_ITEM);
        key = ur_subrow_init(h, sh.attrs.data(), sh.wKeyNum, BT_MAX_ITEM);
    }
    ~Decoders() { ur_shb_drop(h); }
};

inline std::string WalkTree(const Shape &sh, SegId_t seg, Walker *pw = nullptr)
{
    Decoders d(sh);
    Walker w(&sh);
    w.bLink = pw != nullptr && pw->bLink;
    std::string s = w.Check(seg, d.row, d.key);
    if (pw != nullptr) {
        pw->items = std::move(w.items);
        pw->leaves = w.leaves;
        pw->levels = w.levels;
        pw->unfinished = w.unfinished;
        pw->rightHalves = std::move(w.rightHalves);
        pw->leafIds = std::move(w.leafIds);
        pw->leafLive = std::move(w.leafLive);
    }
    return s;
}

} // namespace bttest
