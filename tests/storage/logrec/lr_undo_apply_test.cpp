// Undo application against a stand-in buffer pool and recording undo
// operations: which records latch, which answer at once, how the logged
// slot and the reverse update area reach the operation, and that every page
// latched here is released.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <set>
#include <string>

#include "tests/storage/logrec/lr_test_util.h"

namespace {

struct Pool {
    // Keyed by file id in the upper half and page id in the lower 32 bits. A map does not move its
    // entries, so page pointers stay valid while further pages are added.
    std::map<uint64_t, std::vector<uint8_t>> pages;
    // Raised by latch and alloc, lowered by unlatch; TearDown expects it back at 0.
    int latched = 0;
    int allocs = 0;
    Uint32_t latchError = 0; // a latch fails with this code when set
    bool inRecoveryUndo = false;
    std::set<Id16_t> tempFiles;
    std::vector<std::string> lines;
    // Plain copies of the call structures. Their pIts and pUArea pointers are meant for the
    // duration of the call, so tests read the values from slots and areas instead.
    std::vector<LRUndoCall_t> calls;
    std::vector<IntTxnSlot_t> slots;
    std::vector<std::vector<URUpdatePart_t>> areas;
    Bool_t answer = TRUE;
};
Pool *g_pPool = nullptr;

// Creates a zeroed page on first use and returns the same image afterwards, as the resize then
// changes nothing. Tests count pages to see whether one was touched, and page_bytes() adds to that
// count as well.
PageP_t pool_page(Id16_t f, Id32_t p)
{
    auto &img = g_pPool->pages[((uint64_t)f << 32) | p];
    img.resize(PAGE_SIZE_DATA);
    return reinterpret_cast<PageP_t>(img.data());
}
PageP_t pool_latch(Id16_t f, Id32_t p)
{
    // A failed latch is not counted, so the code under test must not release anything for it.
    if (g_pPool->latchError != 0) {
        ELOGSetLastError_(g_pPool->latchError);
        return nullptr;
    }
    g_pPool->latched++;
    return pool_page(f, p);
}
// Does not look at latchError, so it still delivers a page while latching fails.
PageP_t pool_alloc(Id16_t f, Id32_t p)
{
    g_pPool->allocs++;
    g_pPool->latched++;
    return pool_page(f, p);
}
void pool_unlatch(PageP_t)
{
    // Keeps a balance only: a page released twice leaves it at -1, which TearDown reports just
    // like one that was forgotten.
    g_pPool->latched--;
}
Bool_t pool_in_recovery_undo()
{
    return g_pPool->inRecoveryUndo;
}
Bool_t pool_is_temp(Id16_t f, Bool_t *pb)
{
    *pb = g_pPool->tempFiles.count(f) != 0;
    return TRUE;
}
void pool_log(const char *sz)
{
    g_pPool->lines.push_back(sz);
}
PageIdPart_t pool_page_id(PageP_t)
{
    // The same address, page 7 of file 3, for whatever page is asked about; record() and
    // page_bytes() use it too.
    return PageIdPart_t{{7, 3, 0}};
}

// Stands for the undo operations that leave the release of the page to LRUndo.
Bool_t record_op(const LRUndoCall_t *pCall)
{
    g_pPool->calls.push_back(*pCall);
    // A call without a slot adds an empty one, so that the indexes keep matching those of calls.
    g_pPool->slots.push_back(pCall->pIts != nullptr ? *pCall->pIts : IntTxnSlot_t{});
    std::vector<URUpdatePart_t> parts;
    if (pCall->pUArea != nullptr) {
        // Copies the part descriptors only; their sNewVal pointers still lead into the undo
        // record, which therefore has to be kept alive.
        parts.assign(pCall->pUArea->pURUpdatePart,
                     pCall->pUArea->pURUpdatePart + pCall->pUArea->wPartToUpdate);
    }
    g_pPool->areas.push_back(parts);
    return g_pPool->answer;
}
// The leaf operations release the page they were handed for a rollback.
Bool_t leaf_op(const LRUndoCall_t *pCall)
{
    const Bool_t b = record_op(pCall);
    // For a consistent read the page is the caller's own copy and was never latched, so releasing
    // it would upset the balance.
    if (pCall->bRollback) {
        pool_unlatch(pCall->ppPage);
    }
    return b;
}

struct UndoApply : ::testing::Test {
    Pool pool;
    AcXid_t aXid = {};
    PhyXid_t pXid = {};
    RowIdPart_t ula = {};
    std::vector<uint8_t> scratch = std::vector<uint8_t>(PAGE_SIZE_DATA, 0);
    // A list does not move its elements, so the bytes of earlier records stay in place while more
    // are added.
    std::list<std::vector<uint8_t>> kept;
    void SetUp() override
    {
        g_pPool = &pool;
        LRHooks_t hooks = {};
        hooks.pfnPageId = pool_page_id;
        hooks.pfnIsTempFile = pool_is_temp;
        hooks.pfnLatch = pool_latch;
        hooks.pfnAlloc = pool_alloc;
        hooks.pfnUnlatch = pool_unlatch;
        hooks.pfnInRecoveryUndo = pool_in_recovery_undo;
        hooks.pfnLogLine = pool_log;
        LRSetHooks(&hooks);
        for (Uint32_t t : {67, 82, 90, 132, 134, 136, 140, 144, 145, 148, 198, 199, 200, 201, 202, 203}) {
            LRRegisterUndoOp(t, record_op);
        }
        // These four release the page themselves. With record_op in their place the latch count
        // would not return to 0.
        for (Uint32_t t : {73, 75, 77, 79}) {
            LRRegisterUndoOp(t, leaf_op);
        }
        // Left without an operation on purpose: MalformedRecordOrMissingOperationAnswersFalse
        // needs a valid record that nothing can carry out.
        LRRegisterUndoOp(138, nullptr);
        aXid.dwQuadPart = 0x00030001;
        pXid.QuadPart = 0x0005000200000009ull;
        ula.QuadPart = 0x0001000200000044ull;
    }
    void TearDown() override
    {
        EXPECT_EQ(pool.latched, 0) << "a latched page was not released";
        // Registrations are shared by all tests. Clearing them keeps an operation from running
        // later, when g_pPool is null.
        for (Uint32_t t = 0; t < LR_TYPE_COUNT; t++) {
            LRRegisterUndoOp(t, nullptr);
        }
        LRSetHooks(nullptr);
        g_pPool = nullptr;
    }
    // Builds an undo record for page 7 of file 3. It opens with seven bytes, the type, a 2-byte
    // file id and a 4-byte page id, which some tests write by hand with LRBytes.
    std::vector<uint8_t> record(int type, const std::vector<LRArg_t> &args)
    {
        std::vector<uint8_t> out(LR_UNDO_MAX_RECORD);
        Size_t dwSize = 0;
        PageIdPart_t pip = {};
        pip.dwPageId = 7;
        pip.wFileId = 3;
        EXPECT_TRUE(LREncodeUndo(type, pip, reinterpret_cast<PageP_t>(scratch.data()), args.data(),
                                 args.size(), out.data(), out.size(), &dwSize));
        out.resize(dwSize);
        return out;
    }
    // Without a page this is a rollback and LRUndo latches the page named in the record; with one
    // it is a consistent read that works on the page given.
    Bool_t undo(const std::vector<uint8_t> &rec, PageP_t page = nullptr)
    {
        // Kept until the test ends: the operations' update parts point into it.
        kept.push_back(rec);
        return LRUndo(aXid, pXid, ula, page, (Size32_t)kept.back().size(), kept.back().data());
    }
    Uint8_t *page_bytes() { return reinterpret_cast<Uint8_t *>(pool_page(3, 7)); }
};

TEST_F(UndoApply, RecordsWithoutAPageAnswerAtOnce)
{
    // The type byte alone is enough here, so this type is answered before a page address is read.
    EXPECT_TRUE(undo(LRBytes().u8(LR_PREPARE_COMMIT).v));
    EXPECT_TRUE(undo(LRBytes().u8(LR_US_NTA).u64(0x1234).v));
    EXPECT_TRUE(undo(LRBytes().u8(LR_EMPTY_LOG).u16(3).u32(7).v));
    pool.inRecoveryUndo = true;
    // The page's file is temporary and recovery undo is running, so even a type with a registered
    // operation is answered without latching.
    pool.tempFiles.insert(3);
    EXPECT_TRUE(undo(record(67, lr_args((Uint32_t)8))));
    EXPECT_TRUE(pool.calls.empty());
    EXPECT_EQ(pool.pages.size(), 0u);
}

TEST_F(UndoApply, TypeWithoutUndoOperationAnswersTrueAndIsLogged)
{
    EXPECT_TRUE(undo(LRBytes().u8(LR_PLBLOCK_INIT_IN_SPLIT).u16(3).u32(7).v));
    // 250 lies beyond the type table and 69 inside it but without undo; both are logged and count
    // as done, so a rollback goes on past them.
    EXPECT_TRUE(undo(LRBytes().u8(250).u16(3).u32(7).v));
    ASSERT_EQ(pool.lines.size(), 2u);
    EXPECT_NE(pool.lines[0].find("log type 69"), std::string::npos);
    EXPECT_NE(pool.lines[1].find("log type 250"), std::string::npos);
    EXPECT_TRUE(pool.calls.empty());
}

TEST_F(UndoApply, RollbackLatchesAndConsistentReadUsesTheCopy)
{
    IntTxnSlot_t s = lr_slot(0xAB, 0x90, 6, 0, 0x0001000200000040ull);
    const std::vector<uint8_t> rec =
        record(132, lr_args((Uint16_t)4, (Uint8_t)0, (Uint8_t)1, (const void *)&s, 1, 0, 0));
    ASSERT_TRUE(undo(rec));
    ASSERT_EQ(pool.calls.size(), 1u);
    EXPECT_TRUE(pool.calls[0].bRollback);
    EXPECT_EQ(pool.calls[0].ppPage, pool_page(3, 7));
    // The compact slot belongs to the transaction being undone.
    EXPECT_EQ(pool.slots[0].upXid.QuadPart, pXid.QuadPart);
    EXPECT_EQ(pool.slots[0].lwScn.wScnWrap, 6);
    EXPECT_EQ(pool.slots[0].lwScn.wReserved, ITS_STATE_ACTIVE);
    EXPECT_EQ(pool.slots[0].lwScn.dwScnBase, 0u);
    EXPECT_EQ(pool.slots[0].ripUla.QuadPart, s.ripUla.QuadPart);

    // This buffer is not in the pool, so the operation must be handed exactly this address, with
    // bRollback off and no latch taken.
    std::vector<uint8_t> copy(PAGE_SIZE_DATA, 0);
    ASSERT_TRUE(undo(rec, reinterpret_cast<PageP_t>(copy.data())));
    EXPECT_FALSE(pool.calls[1].bRollback);
    EXPECT_EQ(pool.calls[1].ppPage, reinterpret_cast<PageP_t>(copy.data()));
}

TEST_F(UndoApply, OperationsAnswerIsPassedOn)
{
    pool.answer = FALSE;
    EXPECT_FALSE(undo(record(145, lr_args((Uint8_t)2))));
    EXPECT_EQ(pool.calls.size(), 1u);
}

TEST_F(UndoApply, LeafUndoAlreadyTakenBackIsNotRepeated)
{
    IntTxnSlot_t logged = lr_slot(0, 0x70, 1, 2, 0x0001000200000033ull); // state 2: id from the page
    const uint8_t item[2] = {1, 2};
    const std::vector<uint8_t> rec = record(
        73, lr_args((Uint8_t)2, (const void *)&logged, (Uint16_t)10, (Uint16_t)2, (const void *)item, 0, 0));
    Uint8_t *pSlot = page_bytes() + ITS_SLOT_OFFSET(2);
    // The page's id for slot 2. The logged slot carries 0 as its id, so 0x5151 in the recorded
    // call can only come from here.
    kv_put_le64(pSlot, 0x5151);
    // Not yet undone: the operation gets the slot with the page's id, and
    // releases the page itself.
    ASSERT_TRUE(undo(rec));
    ASSERT_EQ(pool.calls.size(), 1u);
    EXPECT_EQ(pool.slots[0].upXid.QuadPart, 0x5151u);
    EXPECT_EQ(pool.slots[0].lwScn.QuadPart, logged.lwScn.QuadPart);
    // The page's slot now equals the logged one: nothing more to do.
    kv_put_le64(pSlot + 8, logged.lwScn.QuadPart);
    kv_put_le64(pSlot + 16, logged.ripUla.QuadPart);
    ASSERT_TRUE(undo(rec));
    EXPECT_EQ(pool.calls.size(), 1u);
}

TEST_F(UndoApply, BulkLoadUndoNeedsAnUndoAddressOnTheFirstSlot)
{
    const std::vector<uint8_t> rec = record(82, {});
    // The record has no fields of its own, just the type and the page address: 1 + 2 + 4 bytes.
    EXPECT_EQ(rec.size(), 7u);
    // The page is still all zero, so there is nothing to take back; the answer is TRUE without a
    // call.
    ASSERT_TRUE(undo(rec));
    EXPECT_TRUE(pool.calls.empty());
    // A nonzero value in the eight bytes from offset 88 is what lets the operation run.
    kv_put_le64(page_bytes() + 88, 0x99);
    ASSERT_TRUE(undo(rec));
    EXPECT_EQ(pool.calls.size(), 1u);
}

TEST_F(UndoApply, ExtentAllocationIsLeftAloneDuringRecoveryUndo)
{
    const std::vector<uint8_t> rec = record(67, lr_args((Uint32_t)8));
    // File 3 is not temporary here, so recovery undo alone is enough to skip this type; the same
    // record runs once the flag is off.
    pool.inRecoveryUndo = true;
    ASSERT_TRUE(undo(rec));
    EXPECT_TRUE(pool.calls.empty());
    pool.inRecoveryUndo = false;
    ASSERT_TRUE(undo(rec));
    EXPECT_EQ(pool.calls.size(), 1u);
}

TEST_F(UndoApply, LatchFailuresAnswerFalseExceptTheDirectPathUndo)
{
    // Stands for an ordinary latch error, which fails even type 145, the one with a way around a
    // corrupt page.
    pool.latchError = 0x43F00011;
    EXPECT_FALSE(undo(record(145, lr_args((Uint8_t)2))));
    pool.latchError = LR_BUF_LOGIC_CORRUPT;
    EXPECT_FALSE(undo(record(67, lr_args((Uint32_t)8))));
    // With this one code type 145 takes the page from the alloc hook and still runs as a rollback.
    // Type 67 failed with the same code just before, and the single alloc counted below shows that
    // it did not try.
    EXPECT_TRUE(undo(record(145, lr_args((Uint8_t)2))));
    EXPECT_EQ(pool.allocs, 1);
    ASSERT_EQ(pool.calls.size(), 1u);
    EXPECT_TRUE(pool.calls[0].bRollback);
}

TEST_F(UndoApply, MalformedRecordOrMissingOperationAnswersFalse)
{
    IntTxnSlot_t s = lr_slot(0xAB, 0x90, 6, 0, 0x40);
    std::vector<uint8_t> rec =
        record(132, lr_args((Uint16_t)4, (Uint8_t)1, (Uint8_t)1, (const void *)&s, 1, 0, 0));
    // One byte short is enough to be refused, before the page is latched.
    rec.pop_back();
    EXPECT_FALSE(undo(rec));
    EXPECT_EQ(ELOGGetLastError(), LRERR_MALFORMED);
    // Three bytes where the type and page address need seven.
    EXPECT_FALSE(undo(LRBytes().u8(67).u16(3).v));
    EXPECT_EQ(pool.pages.size(), 0u); // nothing was latched for them
    // This record is well formed, so the failure comes from the missing operation alone and has
    // its own code.
    EXPECT_FALSE(undo(record(
        138, lr_args((Uint8_t)1, (Uint8_t)0, (const void *)&s, (Uint16_t)4, (Uint16_t)0, nullptr, 1, 0, 1))));
    EXPECT_EQ(ELOGGetLastError(), LRERR_NO_SERVICE);
}

TEST_F(UndoApply, ReverseUpdateAreaReachesTheOperation)
{
    uint8_t old[16];
    for (int i = 0; i < 16; i++) {
        old[i] = (uint8_t)(0x30 + i);
    }
    uint8_t nv[4] = {1, 2, 3, 4};
    // The forward change of the 16-byte value: at 2 one byte is replaced by four, at 10 two bytes
    // are removed.
    URUpdatePart_t parts[2] = {{nv, 2, 1, 4, FALSE}, {nv, 10, 2, 0, FALSE}};
    URUpdateArea_t fwd = {parts, 2};
    IntTxnSlot_t s = lr_slot(0xAB, 0x90, 6, 0, 0x40);
    ASSERT_TRUE(undo(record(136, lr_args((Uint8_t)1, (Uint8_t)0, (const void *)&s, (Uint16_t)4,
                                         (const void *)old, (const void *)&fwd, 1, 0, 0))));
    ASSERT_EQ(pool.areas.size(), 1u);
    const std::vector<URUpdatePart_t> &rev = pool.areas[0];
    ASSERT_EQ(rev.size(), 2u);
    // The reverse works on the changed value: at 2 the four new bytes give way to the one old
    // byte, 0x32.
    EXPECT_EQ(rev[0].wValOff, 2);
    EXPECT_EQ(rev[0].wOrigSize, 4);
    EXPECT_EQ(rev[0].wNewSize, 1);
    EXPECT_EQ(rev[0].sNewVal[0], 0x32);
    // The first part made the value three bytes longer, so the removed bytes go back in at 13, not
    // 10. Nothing is replaced there; 0x3A and 0x3B are inserted.
    EXPECT_EQ(rev[1].wValOff, 13); // 10 + (4 - 1)
    EXPECT_EQ(rev[1].wOrigSize, 0);
    EXPECT_EQ(rev[1].wNewSize, 2);
    EXPECT_EQ(rev[1].sNewVal[0], 0x3A);
    EXPECT_EQ(rev[1].sNewVal[1], 0x3B);
    // The slot image is whole when the record says the slot was reused.
    EXPECT_EQ(pool.slots[0].upXid.QuadPart, 0xABu);
}

TEST_F(UndoApply, LargeObjectSlotTakesWhatTheRecordLacksFromThePage)
{
    // Id and sequence value of the page's slot 0, chosen to differ from the logged ones so that
    // the source of each field can be told.
    kv_put_le64(page_bytes() + ITS_SLOT_OFFSET(0), 0x6161);
    kv_put_le64(page_bytes() + ITS_SLOT_OFFSET(0) + 8, 0x6262);
    IntTxnSlot_t s = lr_slot(0xAB, 0x90, 6, 0, 0x40);
    // With a first argument of 0 the record supplies only the undo address, 0x40, and the rest is
    // read from the page; with 1 the whole slot comes from the record and the page's values are
    // ignored.
    ASSERT_TRUE(undo(record(203, lr_args((Uint8_t)0, (const void *)&s))));
    ASSERT_TRUE(undo(record(203, lr_args((Uint8_t)1, (const void *)&s))));
    ASSERT_EQ(pool.slots.size(), 2u);
    EXPECT_EQ(pool.slots[0].upXid.QuadPart, 0x6161u);
    EXPECT_EQ(pool.slots[0].lwScn.QuadPart, 0x6262u);
    EXPECT_EQ(pool.slots[0].ripUla.QuadPart, 0x40u);
    EXPECT_EQ(pool.slots[1].upXid.QuadPart, 0xABu);
    EXPECT_EQ(pool.slots[1].lwScn.QuadPart, s.lwScn.QuadPart);
}

} // namespace
