// Undo chains over undo block images built here from the block layout: a
// transaction's rollback chain across blocks, a page slot's history through
// heap and leaf records, and the walks' refusal of loops, addresses outside
// a block's records or segment, and damaged blocks.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "src/storage/logrec/lr_undo_chain.h"
#include "tests/storage/logrec/lr_test_util.h"

namespace {

constexpr uint16_t UNDO_FILE = 2;
constexpr uint32_t SEG_A = 100; // header pages of two undo segments
constexpr uint32_t SEG_B = 200;

// An undo block image: header at 48, one transaction entry, the record
// offset array after it, records from the page end down.
struct Block {
    std::vector<uint8_t> page = std::vector<uint8_t>(PAGE_SIZE_DATA, 0);
    // Offset 88. Entry 0 holds the page end, 8192, and entry n the start of record n. Record n
    // therefore runs from entry n up to entry n-1, and the array has one entry more than the block
    // has records.
    static constexpr size_t ARRAY = 72 + 16;
    uint16_t count = 0;

    // Builds a block without records. preRollBack names the block where the rollback goes on when
    // a record's predecessor is 0; the tests pass ~0 when there is none. Offsets 48 and 56 get the
    // same value, so no test here tells those two fields apart.
    Block(uint32_t seg, uint64_t preRollBack)
    {
        page[44] = LR_UNDO_BLOCK_PAGE_TYPE;
        kv_put_le32(&page[16], seg);
        kv_put_le16(&page[20], UNDO_FILE);
        kv_put_le64(&page[48], preRollBack);
        kv_put_le64(&page[56], preRollBack);
        kv_put_le16(&page[68], 1);
        kv_put_le16(&page[72 + 8], 1);
        kv_put_le16(&page[ARRAY], 8192);
    }
    // Stacks a record below the previous one and returns its number, counted from 1, for use as
    // the next record's prev. An 11-byte record takes 13 bytes with prev in front: the first
    // starts at 8192 - 13 = 8179, the second at 8166. prev is stored unchecked, which lets tests
    // plant bad links. Callers must keep the records few enough to stay above the offset array.
    uint16_t add(uint16_t prev, const std::vector<uint8_t> &rec)
    {
        const uint16_t start = (uint16_t)(kv_get_le16(&page[ARRAY + 2 * count]) - rec.size() - 2);
        kv_put_le16(&page[start], prev);
        memcpy(&page[start + 2], rec.data(), rec.size());
        count++;
        kv_put_le16(&page[ARRAY + 2 * count], start);
        kv_put_le16(&page[64], count);
        kv_put_le16(&page[66], count); // rollback starts at the newest
        return count;
    }
    // Call this after the last add, which sets the index again. With 0 the walk visits nothing in
    // the block and goes on to the one before.
    void set_rbi(uint16_t r) { kv_put_le16(&page[66], r); }
};

// Has to give the same key that Pages::read computes from the requested id, or a stored page would
// look unreadable to the walk.
uint64_t page_key(uint32_t page)
{
    return ((uint64_t)UNDO_FILE << 32) | page;
}

PageIdPart_t pid(uint32_t page)
{
    PageIdPart_t p = {};
    p.dwPageId = page;
    p.wFileId = UNDO_FILE;
    return p;
}

// rec is a number returned by Block::add. The address serves as the start of a rollback walk and,
// through QuadPart, as the undo address inside a slot.
RowIdPart_t ula(uint32_t page, uint16_t rec)
{
    RowIdPart_t r = {};
    r.dwPageId = page;
    r.wFileId = UNDO_FILE;
    r.wItemId = rec;
    return r;
}

SegIdPart_t seg(uint32_t page)
{
    return pid(page);
}

// source keeps a pointer to this very object, so a copied Pages would go on reading the original's
// map. Pass it by reference.
struct Pages {
    std::map<uint64_t, std::vector<uint8_t>> images;
    LRUndoPageSource_t source{&Pages::read, this};
    // Page callback for the walks. A page that was not put gives FALSE, which the tests expect to
    // surface as LRERR_UNDO_PAGE.
    static Bool_t read(void *pCtx, PageIdPart_t pip, Uint8_t *pOut)
    {
        Pages *self = static_cast<Pages *>(pCtx);
        auto it = self->images.find(((uint64_t)pip.wFileId << 32) | pip.dwPageId);
        if (it == self->images.end()) {
            return FALSE;
        }
        memcpy(pOut, it->second.data(), PAGE_SIZE_DATA);
        return TRUE;
    }
    void put(uint32_t page, const Block &b) { images[page_key(page)] = b.page; }
};

// A record whose content names itself, so a walk's order can be read back.
std::vector<uint8_t> tagged(uint8_t tag)
{
    // 1 + 2 + 4 + 4 = 11 bytes with the tag at offset 7; collect depends on both numbers.
    return LRBytes().u8(LR_GAM_ALLOC_EXTENT).u16(1).u32(1).u32(tag).v;
}

// sRecord points past the two bytes of prev, so the size is 11 and not 13. Returning TRUE keeps
// the walk going.
Bool_t collect(void *pCtx, const LRUndoRecordRef_t *pRef)
{
    auto *seen = static_cast<std::vector<uint32_t> *>(pCtx);
    EXPECT_EQ(pRef->dwSize, 11u);
    seen->push_back(kv_get_le32(pRef->sRecord + 7));
    return TRUE;
}

// The walk starts at tag 4 in block 12, follows prev 1 to tag 3 and finds prev 0 there, which
// sends it to block 11. Rollback index 0 passes it on to block 10, which it enters at index 2 (tag
// 2). It ends after tag 1, whose prev is LR_UNDO_PREV_END.
TEST(LRUndoChain, RollbackWalksBackAcrossBlocksAndSkipsBlocksWithoutRollbackIndex)
{
    Pages pages;
    Block a(SEG_A, ~0ull);
    const uint16_t a1 = a.add(LR_UNDO_PREV_END, tagged(1));
    a.add(a1, tagged(2));
    Block empty(SEG_A, pid(10).QuadPart); // a block this transaction never wrote to
    empty.set_rbi(0);
    Block b(SEG_A, pid(11).QuadPart);
    const uint16_t b1 = b.add(0, tagged(3)); // continues in the block before
    b.add(b1, tagged(4));
    pages.put(10, a);
    pages.put(11, empty);
    pages.put(12, b);
    std::vector<uint32_t> seen;
    ASSERT_TRUE(LRUndoWalkRollback(&pages.source, ula(12, 2), seg(SEG_A), collect, &seen));
    EXPECT_EQ(seen, (std::vector<uint32_t>{4, 3, 2, 1}));
}

// A visitor that returns FALSE ends the walk, but the walk still reports success. Only the newer
// of the two records is visited.
TEST(LRUndoChain, RollbackVisitorCanStopTheWalk)
{
    Pages pages;
    Block a(SEG_A, ~0ull);
    const uint16_t r1 = a.add(LR_UNDO_PREV_END, tagged(1));
    a.add(r1, tagged(2));
    pages.put(10, a);
    int calls = 0;
    auto stop = [](void *pCtx, const LRUndoRecordRef_t *) -> Bool_t {
        ++*static_cast<int *>(pCtx);
        return FALSE;
    };
    EXPECT_TRUE(LRUndoWalkRollback(&pages.source, ula(10, 2), seg(SEG_A), stop, &calls));
    EXPECT_EQ(calls, 1);
}

// Three codes are kept apart: LRERR_CHAIN_LOOP when links return to a place already visited,
// LRERR_CHAIN_OUTSIDE when an address names no record in an undo block of the segment, and
// LRERR_UNDO_PAGE when the block's own layout is broken or the page cannot be read.
TEST(LRUndoChain, RollbackStopsWithAnErrorOnBadChains)
{
    struct Case {
        const char *what;
        std::function<void(Pages &)> build;
        RowIdPart_t start;
        Uint32_t code;
    };
    const std::vector<Case> cases = {
        {"record names itself as its predecessor",
         [](Pages &p) {
             Block a(SEG_A, ~0ull);
             a.add(LR_UNDO_PREV_END, tagged(1));
             a.add(2, tagged(2));
             p.put(10, a);
         },
         ula(10, 2), LRERR_CHAIN_LOOP},
        {"two blocks lead back to each other",
         [](Pages &p) {
             // Both records have prev 0, so the walk goes from block 10 to block 11, enters it at
             // rollback index 1 and is led back to record 1 of block 10.
             Block a(SEG_A, pid(11).QuadPart);
             a.add(0, tagged(1));
             Block b(SEG_A, pid(10).QuadPart);
             b.add(0, tagged(2));
             p.put(10, a);
             p.put(11, b);
         },
         ula(10, 1), LRERR_CHAIN_LOOP},
        {"blocks without rollback index in a circle",
         [](Pages &p) {
             // After record 1 the walk moves between blocks 11 and 12 without meeting another
             // record. A check on visited records alone would not end it, so blocks passed through
             // must count too.
             Block a(SEG_A, pid(11).QuadPart);
             a.add(0, tagged(1));
             Block b(SEG_A, pid(12).QuadPart);
             b.set_rbi(0);
             Block c(SEG_A, pid(11).QuadPart);
             c.set_rbi(0);
             p.put(10, a);
             p.put(11, b);
             p.put(12, c);
         },
         ula(10, 1), LRERR_CHAIN_LOOP},
        {"record number past the block's records",
         [](Pages &p) {
             Block a(SEG_A, ~0ull);
             a.add(LR_UNDO_PREV_END, tagged(1));
             p.put(10, a);
         },
         ula(10, 2), LRERR_CHAIN_OUTSIDE},
        {"predecessor past the block's records",
         [](Pages &p) {
             Block a(SEG_A, ~0ull);
             a.add(LR_UNDO_PREV_END, tagged(1));
             a.add(7, tagged(2));
             p.put(10, a);
         },
         ula(10, 2), LRERR_CHAIN_OUTSIDE},
        {"chain runs into another segment's block",
         [](Pages &p) {
             // Block 20 is well formed and has a record to visit. Only its segment, SEG_B against
             // the SEG_A given to the walk, makes it wrong.
             Block a(SEG_A, pid(20).QuadPart);
             a.add(0, tagged(1));
             Block other(SEG_B, ~0ull);
             other.add(LR_UNDO_PREV_END, tagged(2));
             p.put(10, a);
             p.put(20, other);
         },
         ula(10, 1), LRERR_CHAIN_OUTSIDE},
        {"address of a page that is not an undo block",
         [](Pages &p) {
             Block a(SEG_A, ~0ull);
             a.add(LR_UNDO_PREV_END, tagged(1));
             a.page[44] = 29;
             p.put(10, a);
         },
         ula(10, 1), LRERR_CHAIN_OUTSIDE},
        {"record offset inside the offset array",
         [](Pages &p) {
             Block a(SEG_A, ~0ull);
             a.add(LR_UNDO_PREV_END, tagged(1));
             // Entry 1 is the start of record 1, and 40 lies below the array's own start at 88.
             kv_put_le16(&a.page[Block::ARRAY + 2], 40);
             p.put(10, a);
         },
         ula(10, 1), LRERR_UNDO_PAGE},
        {"record ending past the page",
         [](Pages &p) {
             Block a(SEG_A, ~0ull);
             a.add(LR_UNDO_PREV_END, tagged(1));
             // Entry 0 is the end of record 1, which would now run from 8179 to 9000 on a page of
             // 8192 bytes.
             kv_put_le16(&a.page[Block::ARRAY], 9000);
             p.put(10, a);
         },
         ula(10, 1), LRERR_UNDO_PAGE},
        {"record count whose offset array passes the page",
         [](Pages &p) {
             Block a(SEG_A, ~0ull);
             a.add(LR_UNDO_PREV_END, tagged(1));
             // 5001 entries of two bytes from offset 88 would end at 10090. Record 1 is within the
             // claimed count, so the refusal has to come from holding the count against the page
             // size.
             kv_put_le16(&a.page[64], 5000);
             p.put(10, a);
         },
         ula(10, 1), LRERR_UNDO_PAGE},
        {"block that cannot be read", [](Pages &) {}, ula(10, 1), LRERR_UNDO_PAGE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Pages pages;
        c.build(pages);
        std::vector<uint32_t> seen;
        // Without this, a code left by the case before could satisfy the check below.
        ELOGClearLastError();
        EXPECT_FALSE(LRUndoWalkRollback(&pages.source, c.start, seg(SEG_A), collect, &seen));
        EXPECT_EQ(ELOGGetLastError(), c.code);
    }
}

// Writes an undo record the way a page kind does, for a page of the given
// segment.
std::vector<uint8_t> undo_record(int type, const std::vector<LRArg_t> &args)
{
    // The page is all zero, so leaf records, which log the page's segment id, carry a zero one
    // here. The slot history walk takes no segment argument.
    std::vector<uint8_t> page(PAGE_SIZE_DATA, 0);
    PageIdPart_t data = {};
    data.dwPageId = 500;
    data.wFileId = 5;
    std::vector<uint8_t> out(LR_UNDO_MAX_RECORD);
    Size_t dwSize = 0;
    EXPECT_TRUE(LREncodeUndo(type, data, reinterpret_cast<PageP_t>(page.data()), args.data(), args.size(),
                             out.data(), out.size(), &dwSize));
    out.resize(dwSize);
    return out;
}

struct Steps {
    std::vector<LRSlotStep_t> steps;
    static Bool_t add(void *pCtx, const LRSlotStep_t *pStep)
    {
        static_cast<Steps *>(pCtx)->steps.push_back(*pStep);
        return TRUE;
    }
};

// The undo address in its leads to record 2 of block 10 (update, s2), the one in s2 to record 1
// there (insert, s1), and the one in s1 to block 20 (delete, s0), where address 0 ends the walk.
// Crossing from segment A to B is allowed here, unlike in a rollback.
TEST(LRUndoChain, HeapSlotHistoryFollowsEachEarlierSlotAcrossSegments)
{
    // Three transactions used the slot in turn; their records lie in two
    // segments.  Oldest first: a delete by a transaction of segment B whose
    // slot was fresh, an insert (compact slot) and an update (reused slot).
    const IntTxnSlot_t s0 = lr_slot(0x0001000100000001ull, 0x10, 1, 0, 0);
    const IntTxnSlot_t s1 = lr_slot(0x0002000200000002ull, 0x20, 1, 0, ula(20, 1).QuadPart);
    const IntTxnSlot_t s2 = lr_slot(0x0003000300000003ull, 0x30, 4, 0, ula(10, 1).QuadPart);
    Block b(SEG_B, ~0ull);
    b.add(LR_UNDO_PREV_END, undo_record(138, lr_args((Uint8_t)1, (Uint8_t)0, (const void *)&s0, (Uint16_t)7,
                                                     (Uint16_t)0, nullptr, 1, 0, 1)));
    Block a(SEG_A, ~0ull);
    // The second argument, 0, picks the compact slot. Only the wrap and the undo address of s1 are
    // logged, so its transaction id and SCN base cannot be given back.
    a.add(LR_UNDO_PREV_END,
          undo_record(132, lr_args((Uint16_t)8, (Uint8_t)0, (Uint8_t)0, (const void *)&s1, 1, 0, 0)));
    URUpdateArea_t empty = {nullptr, 0};
    a.add(1, undo_record(134, lr_args((Uint8_t)1, (Uint8_t)0, (const void *)&s2, (Uint16_t)9, nullptr,
                                      (const void *)&empty, 1, 0, 0)));
    Pages pages;
    pages.put(10, a);
    pages.put(20, b);

    // Used for input and output: the walk starts from its undo address, rewrites it at each step
    // and leaves the oldest logged content in it.
    IntTxnSlot_t its = lr_slot(0x0004000400000004ull, 0x40, 4, 3, ula(10, 2).QuadPart);
    Steps steps;
    ASSERT_TRUE(LRUndoWalkSlotHistory(&pages.source, LR_HISTORY_HEAP, &its, Steps::add, &steps));
    ASSERT_EQ(steps.steps.size(), 3u);
    EXPECT_EQ(steps.steps[0].wItemId, 9);
    EXPECT_EQ(steps.steps[0].itsBefore.upXid.QuadPart, s2.upXid.QuadPart);
    // The compact slot keeps the transaction id the walk held and becomes
    // active with the logged wrap.
    EXPECT_EQ(steps.steps[1].wItemId, 8);
    EXPECT_EQ(steps.steps[1].itsBefore.upXid.QuadPart, s2.upXid.QuadPart);
    EXPECT_EQ(steps.steps[1].itsBefore.lwScn.wReserved, ITS_STATE_ACTIVE);
    EXPECT_EQ(steps.steps[1].itsBefore.lwScn.dwScnBase, 0u);
    EXPECT_EQ(steps.steps[1].itsBefore.ripUla.QuadPart, ula(20, 1).QuadPart);
    EXPECT_EQ(steps.steps[2].wItemId, 7);
    EXPECT_EQ(its.upXid.QuadPart, s0.upXid.QuadPart);
    EXPECT_EQ(its.ripUla.QuadPart, 0u);
}

TEST(LRUndoChain, LeafSlotHistoryReturnsEachFreeSpaceCredit)
{
    const IntTxnSlot_t s0 = lr_slot(0x11, 0x10, 1, 0, 0);
    const IntTxnSlot_t s1 = lr_slot(0x22, 0x20, 1, 2, ula(10, 1).QuadPart);
    const uint8_t item[2] = {1, 2};
    Block a(SEG_A, ~0ull);
    a.add(LR_UNDO_PREV_END, undo_record(73, lr_args((Uint8_t)0, (const void *)&s0, (Uint16_t)30, (Uint16_t)2,
                                                    (const void *)item, 0, 0)));
    // This record has LR_UNDO_PREV_END as prev, yet the walk still goes on to record 1. Slot
    // history follows the address in the logged slot, and prev serves the rollback chain only.
    a.add(LR_UNDO_PREV_END,
          undo_record(75, lr_args((Uint8_t)0, (const void *)&s1, (Uint16_t)2, (const void *)item, (Uint16_t)0,
                                  (Uint8_t)0, (Uint16_t)31)));
    Pages pages;
    pages.put(10, a);
    IntTxnSlot_t its = lr_slot(0x33, 0x30, 1, 3, ula(10, 2).QuadPart);
    Steps steps;
    ASSERT_TRUE(LRUndoWalkSlotHistory(&pages.source, LR_HISTORY_LEAF, &its, Steps::add, &steps));
    ASSERT_EQ(steps.steps.size(), 2u);
    EXPECT_EQ(steps.steps[0].wFscSize, 31);
    // State 2 carries no transaction id: the walk's own stays.
    EXPECT_EQ(steps.steps[0].itsBefore.upXid.QuadPart, 0x33u);
    EXPECT_EQ(steps.steps[1].wFscSize, 30);
    EXPECT_EQ(its.upXid.QuadPart, 0x11u);
}

// The five records of block 10 provide the starting points. Records 1 and 2 log each other's
// address. Records 3 and 4 are good themselves, but log an address past the block's five records
// and one on a page of another type. Record 5 holds no slot at all.
TEST(LRUndoChain, SlotHistoryStopsWithAnErrorOnBadChains)
{
    const IntTxnSlot_t self = lr_slot(0x11, 0x10, 1, 0, ula(10, 1).QuadPart);
    const IntTxnSlot_t later = lr_slot(0x11, 0x10, 1, 0, ula(10, 2).QuadPart);
    const IntTxnSlot_t away = lr_slot(0x11, 0x10, 1, 0, ula(10, 9).QuadPart);
    const IntTxnSlot_t heapPage = lr_slot(0x11, 0x10, 1, 0, ula(30, 1).QuadPart);
    Block a(SEG_A, ~0ull);
    a.add(LR_UNDO_PREV_END,
          undo_record(140, lr_args((Uint8_t)1, (Uint8_t)0, (const void *)&later, (Uint16_t)1, 0, 0)));
    a.add(LR_UNDO_PREV_END,
          undo_record(140, lr_args((Uint8_t)1, (Uint8_t)0, (const void *)&self, (Uint16_t)1, 0, 0)));
    a.add(LR_UNDO_PREV_END,
          undo_record(140, lr_args((Uint8_t)1, (Uint8_t)0, (const void *)&away, (Uint16_t)1, 0, 0)));
    a.add(LR_UNDO_PREV_END,
          undo_record(140, lr_args((Uint8_t)1, (Uint8_t)0, (const void *)&heapPage, (Uint16_t)1, 0, 0)));
    a.add(LR_UNDO_PREV_END, undo_record(67, lr_args((Uint32_t)1)));
    Block notUndo(SEG_A, ~0ull);
    notUndo.page[44] = 20;
    Pages pages;
    pages.put(10, a);
    pages.put(30, notUndo);
    struct Case {
        const char *what;
        RowIdPart_t start;
        LRSlotHistoryKind_t kind;
        Uint32_t code;
    };
    for (const Case &c :
         {Case{"records 1 and 2 lead to each other", ula(10, 1), LR_HISTORY_HEAP, LRERR_CHAIN_LOOP},
          Case{"record past the block's records", ula(10, 3), LR_HISTORY_HEAP, LRERR_CHAIN_OUTSIDE},
          Case{"address of a data page", ula(10, 4), LR_HISTORY_HEAP, LRERR_CHAIN_OUTSIDE},
          Case{"record of another kind", ula(10, 5), LR_HISTORY_HEAP, LRERR_MALFORMED},
          Case{"heap record read as leaf history", ula(10, 1), LR_HISTORY_LEAF, LRERR_MALFORMED},
          Case{"page that cannot be read", ula(40, 1), LR_HISTORY_HEAP, LRERR_UNDO_PAGE}}) {
        SCOPED_TRACE(c.what);
        IntTxnSlot_t its = lr_slot(0x99, 0, 0, 3, c.start.QuadPart);
        ELOGClearLastError();
        // The visitor is null although the walk reads good records before it fails, as in the loop
        // case, so it has to work without one.
        EXPECT_FALSE(LRUndoWalkSlotHistory(&pages.source, c.kind, &its, nullptr, nullptr));
        EXPECT_EQ(ELOGGetLastError(), c.code);
    }
}

} // namespace
