// The undo tests' engine: a database the maker lays out (with an undo
// tablespace large enough for its segments), the control file, a small
// buffer pool and the tablespaces started over it, the transaction
// manager's redo buffer played by the tablespace tests' stand-in (which
// keeps every record with the page image it was written against), and the
// undo layer started, mounted and opened.  Beside it: a reader of the undo
// tablespace's file written from the page layouts alone, and a replay of the
// recorded undo page records against their images.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/undoseg/useg.h"
#include "src/storage/undoseg/useg_internal.h"
#include "src/storage/undoseg/useg_page.h"
#include "tests/storage/tablespace/ts_test_env.h"

namespace ustest {

using namespace tstest;

constexpr Id16_t kUndoTs = 1;

class UndoEnv : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(OSInitialize()); }
    static void TearDownTestSuite() { OSDestroy(); }

    // A database whose undo file has dwUndoPages pages; the engine up; the
    // undo tablespace laid out with its five segments (or, without bFive,
    // laid out with the small segments of the descriptions given).
    void StartUndo(Uint32_t dwUndoPages = 2048, bool bFive = true, Count_t dwPool = 256,
                   std::vector<USegDesc_t> vSmall = {})
    {
        DbMakerSpec plan;
        plan.strHome = home_.Path();
        plan.vDataFiles = DbMakerDefaultDataFiles();
        for (DbMakerDataFile &f : plan.vDataFiles)
            if (f.wTableSpaceId == kUndoTs)
                f.dwPages = dwUndoPages;
        std::string strError;
        ASSERT_TRUE(DbMakeDatabase(plan, &db_, &strError)) << strError;
        for (const DbMakerDataFile &f : db_.vDataFiles)
            if (f.wTableSpaceId == kUndoTs)
                undoPath_ = f.strPath;
        Redo().clear();
        Undo().clear();
        // No log runs here: the engine installs the pool's log services as
        // stand-ins before the pool's threads start (never after: they read
        // the services unguarded).
        ASSERT_TRUE(eng_.Start(db_.strCtrlFile, dwPool));
        US_Undo_TsId = kUndoTs;
        ASSERT_TRUE(USStartup());
        up_ = true;
        if (bFive) {
            ASSERT_TRUE(USTableSpaceInit(Xid()));
        } else {
            ASSERT_TRUE(useg_tablespace_init(Xid()));
            for (USegDesc_t &d : vSmall)
                ASSERT_NE(USCreateUndoSegment(Xid(), &d, FALSE), INVALID_ID32);
        }
        ASSERT_TRUE(USMount());
        ASSERT_TRUE(USOpen());
        ASSERT_TRUE(USAttach());
    }

    void TearDown() override
    {
        if (up_) {
            USDetach();
            USClose();
            USDismount();
            USShutdown();
            up_ = false;
        }
        eng_.Stop();
        US_Undo_TsId = 0xFFFF;
    }

    // Every page of the undo file that a record changed written to disk.
    void FlushUndoFile()
    {
        std::set<Uint32_t> changed{0, 1};
        for (const Rec &r : Redo())
            if (r.pip.wFileId == kUndoTs)
                changed.insert(r.pip.dwPageId);
        for (Uint32_t p : changed) {
            PageP_t pg = BUFLatch(kUndoTs, p, (Mode_t)-1, nullptr);
            ASSERT_NE(pg, nullptr) << p;
            EXPECT_TRUE(BUFFlushPage(pg)) << p;
            BUFUnlatch(pg);
        }
    }

    // The segments the undo file shows, after the checker passed.
    std::map<Uint32_t, struct SegRead> Segments();
    // The whole undo file as it is on disk after FlushUndoFile.
    struct UndoFile ReadUndo();
    // A small segment description: lwInit bytes, growing by one extent.
    static USegDesc_t Small(const char *szName, Uint64_t lwInit, Uint64_t lwMax = 0)
    {
        USegDesc_t d;
        useg_set_default_useg_desc(&d);
        snprintf(d.segName, sizeof d.segName, "%s", szName);
        d.lwInitSize = lwInit;
        d.lwMaxSize = lwMax;
        d.lwPctIncrease = 65536;
        return d;
    }

    // n small segments named prefix_i of lwInit bytes each.
    static std::vector<USegDesc_t> SmallSet(int n, const char *szPrefix, Uint64_t lwInit)
    {
        std::vector<USegDesc_t> v;
        for (int i = 0; i < n; i++)
            v.push_back(Small((std::string(szPrefix) + "_" + std::to_string(i)).c_str(), lwInit));
        return v;
    }

    TempHome home_{"useg", false};
    DbMakerResult db_;
    Engine eng_;
    std::string undoPath_;
    bool up_ = false;
};

// ---------------------------------------------------------------- the layout reader

// A page of the file image (all offsets below are the layout tables').
struct UndoFile {
    std::vector<Uint8_t> f;
    Uint32_t pages() const { return (Uint32_t)(f.size() / PAGE_SIZE_DATA); }
    const Uint8_t *pg(Uint32_t n) const { return f.data() + (size_t)n * PAGE_SIZE_DATA; }
    Uint8_t type(Uint32_t n) const { return pg(n)[44]; }
    Uint16_t u16(Uint32_t n, size_t o) const { return kv_get_le16(pg(n) + o); }
    Uint32_t u32(Uint32_t n, size_t o) const { return kv_get_le32(pg(n) + o); }
    Uint64_t u64(Uint32_t n, size_t o) const { return kv_get_le64(pg(n) + o); }
};

// One extent map item as read from a page.
struct MapItem {
    Uint32_t page;
    Uint16_t file;
    Uint32_t count;
    Uint32_t usedId;
    Uint64_t ect;
    Uint64_t nextList;
};

inline MapItem ReadItem(const UndoFile &u, Uint32_t n, size_t o)
{
    return MapItem{u.u32(n, o),      u.u16(n, o + 4),  u.u32(n, o + 8),
                   u.u32(n, o + 12), u.u64(n, o + 16), u.u64(n, o + 24)};
}

inline Uint64_t Pos(Uint32_t page, Uint16_t file, Uint16_t item)
{
    return (Uint64_t)page | (Uint64_t)file << 32 | (Uint64_t)item << 48;
}

// What the reader found of one listed segment.
struct SegRead {
    Uint32_t usn = 0;
    Uint32_t header = 0;
    std::string name;
    Uint64_t curSize = 0;
    Uint32_t extents = 0;
    std::vector<MapItem> items;   // every item of every map, header's first
    std::vector<Uint64_t> itemAt; // their positions
    Uint16_t active = 0;
    Uint16_t live = 0;
    Uint8_t mode[20] = {};
    Uint16_t wrap[20] = {};
    Uint64_t txnScn[20] = {};
};

// Reads the records of an active slot's transaction newest first, following
// the rollback chain from the layout: "" or what is wrong.
inline std::string ReadChain(const UndoFile &u, Uint32_t hdr, int s, std::vector<std::vector<Uint8_t>> *pRecs)
{
    const size_t so = 416 + 48 * (size_t)s;
    Uint32_t blk = u.u32(hdr, so + 24);
    Uint32_t r = 0;
    for (int hops = 0;; hops++) {
        if (hops > 100000 || blk >= u.pages() || u.type(blk) != 11)
            return "slot " + std::to_string(s) + ": rollback chain leaves the undo blocks at " +
                   std::to_string(blk);
        if (r == 0) {
            r = u.u16(blk, 66);
            if (r == 0) {
                blk = u.u32(blk, 56);
                continue;
            }
        }
        const Uint16_t nx = u.u16(blk, 68), cnt = u.u16(blk, 64);
        if (r > cnt)
            return "record " + std::to_string(r) + " past the block's " + std::to_string(cnt);
        const size_t arr = 72 + 16 * (size_t)nx;
        const Uint16_t at = u.u16(blk, arr + 2 * r), end = u.u16(blk, arr + 2 * (r - 1));
        const Uint16_t prev = u.u16(blk, at);
        std::vector<Uint8_t> rec(u.pg(blk) + at + 2, u.pg(blk) + end);
        if (prev == 0xFFFF) {
            if (rec.size() != 77 || rec[0] != 171 || kv_get_le16(rec.data() + 25) != s)
                return "chain ends on a record that is not the slot's allocation";
            return "";
        }
        pRecs->push_back(rec);
        if (prev != 0) {
            r = prev;
        } else {
            blk = u.u32(blk, 56);
            r = 0;
        }
    }
}

// Checks the undo tablespace's file: the control page, the information
// items, and for every live segment its header, transaction table, free
// pools, extent maps (a circle through every item) and undo blocks.
inline std::string CheckUndoFile(const UndoFile &u, std::map<Uint32_t, SegRead> *pSegs)
{
    if (u.pages() < 8 || u.type(2) != 7)
        return "no control page";
    const Uint32_t live = u.u32(2, 64), handed = u.u32(2, 68);
    const Uint16_t ext = u.u16(2, 72);
    if (ext == 0 || ext > 128 || u.u32(2, 80) != 3 || u.u32(2, 88) != 5)
        return "control page extents";
    auto infoPage = [&](Uint32_t k) -> Uint32_t {
        if (k < 5)
            return u.u32(2, 80) + k;
        return u.u32(2, 80 + 32 * (((k - 5) >> 3) + 1)) + ((k - 5) & 7);
    };
    Uint32_t liveSeen = 0;
    for (Uint32_t s = 0; s < handed; s++) {
        const Uint32_t ip = infoPage(s >> 7);
        const size_t io = 56 + 32 * (size_t)(s & 127);
        if (ip >= u.pages() || u.type(ip) != 8)
            return "information page of slot " + std::to_string(s);
        if (u.u32(ip, io + 24) % 130688 != s)
            return "item " + std::to_string(s) + " holds USN " + std::to_string(u.u32(ip, io + 24));
        if (u.pg(ip)[io + 28] != 0)
            continue;
        liveSeen++;
        SegRead sr;
        sr.usn = u.u32(ip, io + 24);
        sr.header = u.u32(ip, io);
        const Uint32_t h = sr.header;
        const std::string at = "segment " + std::to_string(sr.usn) + ": ";
        if (h >= u.pages() || u.type(h) != 29 || u.u32(h, 16) != h)
            return at + "header page";
        sr.name.assign((const char *)u.pg(h) + 48, strnlen((const char *)u.pg(h) + 48, 128));
        if (u.u32(h, 48 + 128) != h)
            return at + "description's id";
        sr.curSize = u.u64(h, 48 + 160);
        sr.live = u.u16(h, 48 + 184);
        sr.active = u.u16(h, 400);
        if (sr.active != u.u16(h, 48 + 186))
            return at + "active counts differ";
        // Transaction table: the free list, active and retired slots.
        bool onList[20] = {};
        int listed = 0, activeSeen = 0, retired = 0;
        Uint16_t lastListed = 0xFFFF;
        for (Uint16_t s2 = u.u16(h, 402); s2 != 0xFFFF; s2 = (Uint16_t)u.u64(h, 416 + 48 * s2)) {
            if (s2 >= 20 || onList[s2] || ++listed > 20)
                return at + "free-slot list";
            onList[s2] = true;
            lastListed = s2;
        }
        if (lastListed != u.u16(h, 404))
            return at + "free-slot list does not end at its tail";
        for (int s2 = 0; s2 < 20; s2++) {
            const size_t so = 416 + 48 * (size_t)s2;
            sr.mode[s2] = u.pg(h)[so + 44];
            sr.wrap[s2] = u.u16(h, so + 40);
            sr.txnScn[s2] = u.u64(h, so + 8);
            if (sr.mode[s2] == 1) {
                activeSeen++;
                if (onList[s2])
                    return at + "active slot on the free list";
            } else if (!onList[s2]) {
                if (sr.wrap[s2] != 0xFFFF)
                    return at + "slot " + std::to_string(s2) + " neither free, active nor retired";
                retired++;
            }
        }
        if (activeSeen != sr.active || 20 - retired != sr.live)
            return at + "slot counts";
        int pools = 0;
        for (int i = 0; i < 5; i++)
            pools += u.u64(h, 240 + 24 * i) != 0 ? 1 : 0;
        if (pools != u.u16(h, 406))
            return at + "free pool count";
        // Extent maps: the header's, then the chain of map pages.
        Uint32_t mp = h;
        for (int maps = 0; mp != 0xFFFFFFFFu; maps++) {
            const bool bHdr = mp == h;
            const size_t head = bHdr ? 1392 : 48, items = bHdr ? 1408 : 64;
            if (!bHdr && (u.type(mp) != 10 || u.u32(mp, 16) != h || u.u32(mp, 56) != (Uint32_t)maps))
                return at + "extent map page " + std::to_string(mp);
            const Uint16_t cnt = u.u16(mp, head + 12);
            if (cnt == 0 || cnt > (bHdr ? 212 : 254))
                return at + "map item count";
            for (Uint16_t i = 0; i < cnt; i++) {
                sr.items.push_back(ReadItem(u, mp, items + 32 * (size_t)i));
                sr.itemAt.push_back(Pos(mp, kUndoTs, i));
            }
            if (sr.items[sr.items.size() - cnt].page != mp + 1 || sr.items[sr.items.size() - cnt].count != 7)
                return at + "map's item 0";
            const Uint32_t next = u.u32(mp, head);
            if (next == 0xFFFFFFFFu && u.u32(h, 1384) != mp)
                return at + "last map page";
            mp = next;
            if (maps > 1000)
                return at + "map chain loops";
        }
        sr.extents = (Uint32_t)sr.items.size();
        if (sr.curSize != 65536ull * sr.extents)
            return at + "size " + std::to_string(sr.curSize) + " for " + std::to_string(sr.extents) +
                   " extents";
        // The extent list is one circle through every item.
        std::map<Uint64_t, size_t> index;
        for (size_t i = 0; i < sr.itemAt.size(); i++)
            index[sr.itemAt[i]] = i;
        Uint64_t p = Pos(h, kUndoTs, 0);
        std::vector<bool> seen(sr.items.size(), false);
        for (size_t n = 0; n < sr.items.size(); n++) {
            auto it = index.find(p);
            if (it == index.end() || seen[it->second])
                return at + "extent list is not a circle";
            seen[it->second] = true;
            p = sr.items[it->second].nextList;
        }
        if (p != Pos(h, kUndoTs, 0))
            return at + "extent list does not close";
        // Undo blocks of its extents: offsets, entries.
        for (size_t i = 0; i < sr.items.size(); i++) {
            for (Uint32_t b = sr.items[i].page; b < sr.items[i].page + sr.items[i].count; b++) {
                if (u.type(b) != 11 || u.u32(b, 16) != h)
                    continue;
                if (u.u64(b, 24) != sr.itemAt[i])
                    return at + "block " + std::to_string(b) + " names another extent";
                const Uint16_t nx = u.u16(b, 68), cnt = u.u16(b, 64);
                const size_t arr = 72 + 16 * (size_t)nx;
                if (nx == 0 || arr + 2 * (cnt + 1) > PAGE_SIZE_DATA || u.u16(b, arr) != 8192)
                    return at + "block " + std::to_string(b) + " geometry";
                for (Uint32_t r = 1; r <= cnt; r++)
                    if (u.u16(b, arr + 2 * r) + 2 > u.u16(b, arr + 2 * (r - 1)) ||
                        u.u16(b, arr + 2 * r) < arr + 2 * (cnt + 1))
                        return at + "block " + std::to_string(b) + " record " + std::to_string(r);
                if (u.u16(b, 66) > cnt)
                    return at + "block " + std::to_string(b) + " rollback index";
            }
        }
        (*pSegs)[sr.usn] = sr;
    }
    if (liveSeen != live)
        return "live segments: control page says " + std::to_string(live) + ", items " +
               std::to_string(liveSeen);
    return "";
}

inline UndoFile UndoEnv::ReadUndo()
{
    FlushUndoFile();
    UndoFile u;
    u.f = ReadAll(undoPath_);
    return u;
}

inline std::map<Uint32_t, SegRead> UndoEnv::Segments()
{
    const UndoFile u = ReadUndo();
    std::map<Uint32_t, SegRead> segs;
    EXPECT_EQ(CheckUndoFile(u, &segs), "");
    return segs;
}

// ---------------------------------------------------------------- redo replay

// Replays one recorded vector through the redo dispatcher's page step;
// LR_SET_PAGE_SEQ, whose applier belongs to the segment module, is applied
// as its layout says when that module has registered none.
inline bool Replay(PageP_t p, const Rec &r)
{
    AcXid_t a;
    a.dwQuadPart = 1;
    PhyXid_t x;
    x.QuadPart = 0;
    if (r.byType == LR_SET_PAGE_SEQ && LRGetRedoApplier(LR_SET_PAGE_SEQ) == nullptr) {
        if (kv_get_le64(r.content.data()) < p->lwPageSequence)
            return true;
        p->lwPageSequence = kv_get_le64(r.content.data() + 8);
        p->dwLastaXid = 0xFFFFFFFF;
        p->lwPageSequence++;
        return true;
    }
    return LRRedoApplyToPage(a, x, r.pip, r.byType, (Size16_t)r.content.size(), r.content.data(), p) !=
           LR_APPLY_FAIL;
}

inline bool UndoPageType(Uint8_t t)
{
    return t == 7 || t == 8 || t == 10 || t == 11 || t == 29;
}

// The page bytes redo must reproduce: all but the check word, the frame
// pointer, the last transaction and the in-memory redo-type byte.
inline bool SameContent(const Uint8_t *a, const Uint8_t *b)
{
    return memcmp(a + 8, b + 8, 24) == 0 && memcmp(a + 44, b + 44, 3) == 0 &&
           memcmp(a + 48, b + 48, PAGE_SIZE_DATA - 48) == 0;
}

} // namespace ustest
