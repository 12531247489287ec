// Redo replay against a real buffer pool over a data file: the sequence rule
// (apply exactly at the page's sequence, skip what the page holds, refuse a
// gap unless the record formats its page), the records the dispatcher
// applies itself, refused and malformed vectors, the free records, the walk
// over a transaction record, and index changes captured from the writer and
// replayed onto their before-images.
#include "tests/storage/buffer/buf_test_pool.h"

#include <map>
#include <set>
#include <vector>

#include "access/iblock.h"
#include "access/plblock.h"
#include "src/os/os_rlock.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"
#include "src/storage/undoseg/useg_page.h"
#include "tests/access/index/leaf_harness.h"
#include "tests/access/index/txn_standin.h"
#include "tests/storage/logrec/lr_test_util.h"

using namespace buftest;

namespace {

constexpr Id16_t kFile = 1;
constexpr Count32_t kPages = 8;
// Lies below the sequences SetUp gives the pages (100 to 107), so a record at a page's own
// sequence is newer than the file. A test that wants the file-age skip has to raise the file's
// sequence itself.
constexpr Uint64_t kFileSeq = 10;
constexpr Mode_t kX = (Mode_t)-1;

using Image = std::vector<Uint8_t>;

PageIdPart_t pid(Id16_t wFile, Id32_t dwPage)
{
    PageIdPart_t p;
    p.dwPageId = dwPage;
    p.wFileId = wFile;
    // Clears the spare bits so that QuadPart is fully defined; the tests compare it as one 64-bit
    // number with what an applier wrote to a page.
    p.wReserved = 0;
    return p;
}

// Stand-in appliers of the tests: each writes the record's first field at
// page byte 200 and remembers the sequence the page had when it was called.
Uint64_t g_lwSeqSeen = 0;
// The answer standin_applier gives. It is a global and outlives a test, so a test that sets it to
// FALSE has to put TRUE back, or later tests would see their changes refused.
Bool_t g_bAnswer = TRUE;
// The page is written before the answer is looked at, so even a refusing call leaves its mark at
// byte 200. Tests of a refusal by this applier therefore cannot compare whole pages.
Bool_t standin_applier(AcXid_t, PhyXid_t, PageP_t ppPage, const LRDecoded_t *pDec)
{
    g_lwSeqSeen = ppPage->lwPageSequence;
    kv_put_le64((Uint8_t *)ppPage + 200, pDec->dwFields > 0 ? pDec->aValue[0].v : 0xABCD);
    if (!g_bAnswer) {
        // A distinctive code lets a test check that the dispatcher hands on the applier's own
        // error instead of putting another in its place.
        ELOGSetLastError_(0x2BF00FEDu);
    }
    return g_bAnswer;
}

// Fixture with eight pages cached in a pool of 32 frames, page p starting at sequence 100 + p.
// Tests encode a record at the page's current sequence to have it applied, at a higher one to make
// a gap, and at a lower one to have it skipped. The pages are latched only inside the helpers or
// for short edits, because replay takes the latch itself.
class RedoApply : public BufPool {
protected:
    void SetUp() override
    {
        StartPool(32);
        MakeFile(kFile, kPages);
        // Replay looks the file up in this global table. Without a valid entry the file counts as
        // free, and its changes would be skipped instead of applied.
        DataFileIndex_t &e = TS_m_adfiDataFileIndex[kFile];
        e.byIsValid = 1;
        e.lwFileSeq = kFileSeq;
        e.wFileId = kFile;
        for (Id32_t p = 0; p < kPages; p++) {
            PageP_t pp = BUFLatch(kFile, p, kX, nullptr);
            ASSERT_NE(pp, nullptr);
            pp->lwPageSequence = 100 + p;
            // The pointer is kept after the latch is released. Unlatched and DirtyLsn use it only
            // to find the frame, which works as long as the page stays in the frame it was loaded
            // into.
            frames_[p] = pp;
            BUFUnlatch(pp);
        }
        LRRegisterAllRedoAppliers();
    }
    void TearDown() override
    {
        for (auto &kv : saved_) {
            LRRegisterRedoApplier(kv.first, kv.second);
        }
        TS_m_adfiDataFileIndex[kFile] = DataFileIndex_t{};
        BufPool::TearDown();
    }

    // Puts a stand-in applier in place for the test's length.
    void Stand(Uint32_t dwType, LRRedoApplierFn_t fn = standin_applier)
    {
        // Saves the applier only on the first call for a type. The free-record test stands in for
        // LR_DROP_DATAFILE twice, first with null and then with standin_struc; saving again would
        // make TearDown restore null.
        if (saved_.find(dwType) == saved_.end()) {
            saved_[dwType] = LRGetRedoApplier(dwType);
        }
        LRRegisterRedoApplier(dwType, fn);
    }

    // Returns a copy taken under the latch, header included. Two images of a page can be compared
    // byte for byte only while it stays in the same frame, since the header holds the frame
    // pointer at byte 32.
    Image Read(Id32_t p)
    {
        PageP_t pp = BUFLatch(kFile, p, kX, nullptr);
        EXPECT_NE(pp, nullptr);
        Image im((Uint8_t *)pp, (Uint8_t *)pp + PAGE_SIZE_DATA);
        BUFUnlatch(pp);
        return im;
    }
    void Write(Id32_t p, const Image &im)
    {
        PageP_t pp = BUFLatch(kFile, p, kX, nullptr);
        ASSERT_NE(pp, nullptr);
        // The frame pointer lies within the bytes about to be overwritten and belongs to this
        // pool, not to the image. It is put back after the copy; an all-zero image would otherwise
        // wipe it out.
        void *pFrame = pp->pBufFrame;
        memcpy(pp, im.data(), PAGE_SIZE_DATA);
        pp->pBufFrame = pFrame;
        BUFUnlatch(pp);
    }
    Uint64_t Seq(Id32_t p) { return kv_get_le64(Read(p).data() + 8); }
    // Nobody holds the page's latch: it can be taken exclusively at once.
    bool Unlatched(Id32_t p)
    {
        // The frame's index serves as the id of its latch. Trying instead of waiting turns a latch
        // that replay forgot to release into a false answer rather than a hang.
        Id_t id = buf_frame_index(buf_frame_of(frames_[p]));
        if (!OSRscTryAcquire(id, OS_RSC_X)) {
            return false;
        }
        OSRscRelease(id);
        return true;
    }
    // Comes from the frame's descriptor, not from the page bytes, so it shows whether replay
    // marked the page dirty and with which log position.
    Lsn_t DirtyLsn(Id32_t p) { return buf_frame_of(frames_[p])->pbpPage.load()->lsnLastDirtyLSN; }

    // Hands one vector to the dispatcher. The content has to begin with the eight-byte page
    // sequence the change was made at; the record's fields follow. The default log position of 500
    // is for tests that do not look at the dirty mark.
    Bool_t Apply(Id32_t p, Uint32_t dwType, const std::vector<uint8_t> &c, Lsn_t lsn = 500, Id16_t f = kFile)
    {
        return LRRedoLogPage(acxid_of(7), PhyXid_t{}, pid(f, p), (LogType_t)dwType, (Size16_t)c.size(),
                             c.data(), 1, lsn);
    }

    std::map<Id32_t, PageP_t> frames_;
    std::map<Uint32_t, LRRedoApplierFn_t> saved_;
};

// ---------------------------------------------------------------- the sequence rule

TEST_F(RedoApply, AChangeAppliesOnceAtThePagesSequenceAndStampsThePage)
{
    Stand(LR_PFS_SET_NEXTPFS);
    PageIdPart_t next = pid(3, 77);
    auto c = lr_encode(LR_PFS_SET_NEXTPFS, 102, lr_args((const void *)&next));
    ASSERT_FALSE(c.empty());

    // Page 2 stands at 102 and the record says 102, so the change is the next one due. The page
    // ends at 103.
    ASSERT_TRUE(Apply(2, LR_PFS_SET_NEXTPFS, c, 900));
    Image once = Read(2);
    EXPECT_EQ(kv_get_le64(once.data() + 200), next.QuadPart);
    EXPECT_EQ(kv_get_le64(once.data() + 8), 103u) << "one sequence further";
    EXPECT_EQ(kv_get_le32(once.data() + 40), 0xFFFFFFFFu) << "no transaction owns a replayed change";
    EXPECT_EQ(DirtyLsn(2), 900u);
    EXPECT_TRUE(Unlatched(2));

    // The same vector again finds the change on the page.
    g_lwSeqSeen = 0;
    // The page is now at 103 and the record still says 102, so it is skipped. A skip counts as
    // success, and it must not move the dirty mark from 900 to 950.
    ASSERT_TRUE(Apply(2, LR_PFS_SET_NEXTPFS, c, 950));
    EXPECT_EQ(g_lwSeqSeen, 0u) << "the applier is not called again";
    EXPECT_EQ(Read(2), once);
    EXPECT_EQ(DirtyLsn(2), 900u);
    EXPECT_TRUE(Unlatched(2));
}

TEST_F(RedoApply, AGapIsRefusedUnlessTheRecordFormatsItsPage)
{
    struct Case {
        Uint32_t dwType;
        std::vector<LRArg_t> args;
        Uint64_t lwRecSeq; // page 3 is at 103
        bool bApplies;
        Uint64_t lwSeqSeen; // the page's sequence when the applier ran
        Uint64_t lwEndSeq;
    };
    PageIdPart_t pip = pid(1, 5);
    // Three outcomes start from a page at 103. Record 104 is refused. LR_SHDR_INIT at 140 first
    // lifts the page to 140 and ends at 141. LR_SHDR_SET_SEGID_SEQ at 160 runs with the page still
    // at 103 and ends at 104, so its sequence is not taken over.
    const Case cases[] = {
        // A leaf-style change one ahead: an earlier change is missing.
        {LR_PFS_SET_NEXTPFS, lr_args((const void *)&pip), 104, false, 0, 103},
        // Formatting records that take the record's sequence first.
        {LR_SHDR_INIT, lr_args((Uint64_t)0x55), 140, true, 140, 141},
        {LR_PHBLOCK_INIT, lr_args((Uint8_t)2, scn_make(3, 0)), 150, true, 150, 151},
        // A formatting record the sequence is not set for: it applies over
        // the gap and the page goes one further from where it was.
        {LR_SHDR_SET_SEGID_SEQ, lr_args(pip, (Uint64_t)9), 160, true, 103, 104},
        // The data-file header records are not subject to the gap test.
        {LR_FHDR_SET_DATAFILE_SIZE, lr_args((Uint64_t)4096), 170, true, 103, 104},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.dwType);
        PageP_t pp = BUFLatch(kFile, 3, kX, nullptr);
        // Earlier rounds leave the page elsewhere, for instance at 141 after LR_SHDR_INIT. Each
        // case needs 103 again and a cleared byte 200, or its expected numbers would not hold.
        pp->lwPageSequence = 103;
        kv_put_le64((Uint8_t *)pp + 200, 0);
        BUFUnlatch(pp);
        Image before = Read(3);
        Stand(k.dwType);
        auto c = lr_encode(k.dwType, k.lwRecSeq, k.args);
        ASSERT_FALSE(c.empty());
        g_lwSeqSeen = 0;
        ELOGClearLastError();
        Bool_t ok = Apply(3, k.dwType, c);
        EXPECT_TRUE(Unlatched(3));
        if (!k.bApplies) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(ELOGGetLastError(), LRERR_REDO_GAP);
            // A refusal for a gap has to come before the applier runs and before any stamp, so the
            // whole page is compared.
            EXPECT_EQ(Read(3), before);
            continue;
        }
        ASSERT_TRUE(ok) << std::hex << ELOGGetLastError();
        EXPECT_EQ(g_lwSeqSeen, k.lwSeqSeen);
        EXPECT_EQ(Seq(3), k.lwEndSeq);
    }
}

TEST_F(RedoApply, ChangesOlderThanTheDataFileOrOfAFreeFileAreSkippedUnread)
{
    Stand(LR_PFS_SET_NEXTPFS);
    PageIdPart_t pip = pid(1, 5);
    // Page 4 is at 104: a record at the file's own sequence predates it.
    TS_m_adfiDataFileIndex[kFile].lwFileSeq = 104;
    // By the page's sequence alone this record would apply, since both are at 104. Only the file's
    // sequence keeps it out: 104 is not above 104. The skip is reported as success.
    auto c = lr_encode(LR_PFS_SET_NEXTPFS, 104, lr_args((const void *)&pip));
    Image before = Read(4);
    EXPECT_TRUE(Apply(4, LR_PFS_SET_NEXTPFS, c));
    EXPECT_EQ(Read(4), before);
    // One below the record's sequence: the change is the file's.
    TS_m_adfiDataFileIndex[kFile].lwFileSeq = 103;
    // With the file at 103 the same record is newer than the file and applies, taking page 4 from
    // 104 to 105. The border between skipped and applied lies exactly at the file's sequence.
    EXPECT_TRUE(Apply(4, LR_PFS_SET_NEXTPFS, c));
    EXPECT_EQ(Seq(4), 105u);
    // A file id whose slot is free (there is no such file to read).
    EXPECT_TRUE(Apply(4, LR_PFS_SET_NEXTPFS, c, 500, 9));
}

TEST_F(RedoApply, TypesWithoutACaseAreRefusedWithoutACode)
{
    for (Uint32_t t : {32u, 37u, 64u, 109u, 128u, 143u, 155u, 158u, 166u, 188u, 204u, 250u}) {
        SCOPED_TRACE(t);
        std::vector<uint8_t> c(8);
        // The content is nothing but the sequence, and 105 is just what page 5 holds. Neither a
        // gap nor an already applied change can then explain the refusal, only the type.
        kv_put_le64(c.data(), 105);
        Image before = Read(5);
        ELOGClearLastError();
        EXPECT_FALSE(Apply(5, t, c));
        // The caller gets FALSE with the error code still zero, unlike a type that has a case but
        // no applier, which reports LRERR_NO_SERVICE.
        EXPECT_EQ(ELOGGetLastError(), 0u);
        EXPECT_EQ(Read(5), before);
        EXPECT_TRUE(Unlatched(5));
    }
}

TEST_F(RedoApply, AMalformedVectorIsRefusedAndThePageLeftAlone)
{
    Stand(LR_PFS_SET_NEXTPFS);
    PageIdPart_t pip = pid(1, 5);
    // Sequence 106 fits page 6, so the damaged copies below fail for their length alone: one byte
    // too few, one too many, and five bytes that cannot even hold the sequence.
    auto good = lr_encode(LR_PFS_SET_NEXTPFS, 106, lr_args((const void *)&pip));
    auto shortOne = good;
    shortOne.pop_back();
    auto longOne = good;
    longOne.push_back(0);
    std::vector<uint8_t> noSeq(5, 0);
    // A leaf insert whose item length runs past the content.
    LRBytes ins;
    // The item length says 40, but only ten item bytes and one closing byte follow. Trusting the
    // length would read 29 bytes past the end of the content.
    ins.u64(106).u64(0).u8(0).u16(0).u16(40).fill(1, 10).u8(0);
    Image before = Read(6);
    for (const auto &c : {shortOne, longOne, noSeq}) {
        ELOGClearLastError();
        EXPECT_FALSE(Apply(6, LR_PFS_SET_NEXTPFS, c));
        EXPECT_EQ(ELOGGetLastError(), LRERR_MALFORMED);
    }
    ELOGClearLastError();
    EXPECT_FALSE(Apply(6, LR_PLBLOCK_INSERT_ITEM, ins.v));
    EXPECT_EQ(ELOGGetLastError(), LRERR_MALFORMED);
    EXPECT_EQ(Read(6), before);
    EXPECT_TRUE(Unlatched(6));
    // The undamaged vector still applies at 106, so the refusals before it neither moved the
    // page's sequence nor kept its latch.
    EXPECT_TRUE(Apply(6, LR_PFS_SET_NEXTPFS, good));
}

TEST_F(RedoApply, AnApplierThatRefusesStopsTheReplayWithoutStamps)
{
    Stand(LR_FHDR_SET_DATAFILE_SIZE);
    Stand(LR_PHBLOCK_DPLOAD_MINI_PAGE);
    g_bAnswer = FALSE;
    Image before = Read(1);
    ELOGClearLastError();
    EXPECT_FALSE(
        Apply(1, LR_FHDR_SET_DATAFILE_SIZE, lr_encode(LR_FHDR_SET_DATAFILE_SIZE, 101, lr_args(9ull))));
    EXPECT_EQ(ELOGGetLastError(), 0x2BF00FEDu);
    Image after = Read(1);
    EXPECT_EQ(kv_get_le64(after.data() + 8), 101u) << "no sequence stamp";
    EXPECT_EQ(kv_get_le32(after.data() + 40), kv_get_le32(before.data() + 40));
    EXPECT_TRUE(Unlatched(1));
    // The marking of an unlogged direct-path page applies whatever it says.
    EXPECT_TRUE(Apply(1, LR_PHBLOCK_DPLOAD_MINI_PAGE, lr_encode(LR_PHBLOCK_DPLOAD_MINI_PAGE, 101, {})));
    // The applier still answers FALSE here, yet the page moves from 101 to 102: for this type the
    // answer is ignored and the stamps are made.
    EXPECT_EQ(Seq(1), 102u);
    g_bAnswer = TRUE;

    // A type with a case but no applier registered.
    Stand(LR_PFS_ADD_EXTENT, nullptr);
    PageIdPart_t ext = pid(1, 16);
    Scn_t s = scn_make(1, 0);
    ELOGClearLastError();
    EXPECT_FALSE(Apply(1, LR_PFS_ADD_EXTENT,
                       lr_encode(LR_PFS_ADD_EXTENT, 102,
                                 lr_args((Uint16_t)0, (const void *)&ext, (const void *)&s, (Uint64_t)1))));
    // The record is sound and at the page's sequence of 102, so the missing applier is the one
    // thing left to refuse it, and this case has a code of its own.
    EXPECT_EQ(ELOGGetLastError(), LRERR_NO_SERVICE);
    EXPECT_TRUE(Unlatched(1));
}

// ---------------------------------------------------------------- records applied here

TEST_F(RedoApply, UndoPageRecordsReachTheUndoModulesAppliers)
{
    // The current extent of a segment header (page byte 1376).
    RowIdPart_t pos;
    pos.QuadPart = 0x0001000200000040ull;
    PageP_t pp = BUFLatch(kFile, 7, kX, nullptr);
    // The real applier accepts this record only on a segment header, so the page type has to be
    // set first. Page 6 below is not given the type, and the same record is refused there.
    pp->byPageType = USEG_PAGE_TYPE_HEADER;
    BUFUnlatch(pp);
    ASSERT_TRUE(Apply(7, LR_US_UPDATE_CURRENT_EXTENT,
                      lr_encode(LR_US_UPDATE_CURRENT_EXTENT, 107, lr_args((const void *)&pos))))
        << std::hex << ELOGGetLastError();
    EXPECT_EQ(kv_get_le64(Read(7).data() + 1376), pos.QuadPart);
    EXPECT_EQ(Seq(7), 108u);

    // The same record meets a page that is no segment header: refused by
    // the undo module, no stamps.
    Image before = Read(6);
    ELOGClearLastError();
    EXPECT_FALSE(Apply(6, LR_US_UPDATE_CURRENT_EXTENT,
                       lr_encode(LR_US_UPDATE_CURRENT_EXTENT, 106, lr_args((const void *)&pos))));
    EXPECT_EQ(ELOGGetLastError(), USERR_PAGE_MISFIT);
    EXPECT_EQ(Read(6), before);
    EXPECT_TRUE(Unlatched(6));
}

TEST_F(RedoApply, SequenceRecordsLeaveThePageOneAboveTheLoggedSequence)
{
    const std::pair<Uint32_t, Uint8_t> cases[] = {
        {LR_US_UCTRL_BLOCK_UPDATE_INIT_SEQUENCE, PAGE_TYPE_UNDO_CTRL},
        {LR_US_UPDATE_INIT_SEQUENCE, USEG_PAGE_TYPE_EXTENT_MAP}};
    for (const auto &k : cases) {
        PageP_t pp = BUFLatch(kFile, 2, kX, nullptr);
        pp->byPageType = k.second;
        // Read afresh in each round, because the first record moves the page far ahead: from 102
        // to 4199, and the second from there to 8296.
        Uint64_t lwSeq = pp->lwPageSequence;
        BUFUnlatch(pp);
        // The record carries two sequences: the one the page has now, which makes the change due,
        // and the one to set. With 102 and 4198 the page ends at 4199, one above the value set.
        ASSERT_TRUE(Apply(2, k.first, lr_encode(k.first, lwSeq, lr_args((Uint64_t)(lwSeq + 4096)))))
            << std::hex << ELOGGetLastError();
        EXPECT_EQ(Seq(2), lwSeq + 4097);
    }
}

TEST_F(RedoApply, AWholePageImageReplacesThePageButKeepsItsFrame)
{
    Image img(PAGE_SIZE_DATA);
    for (size_t i = 0; i < img.size(); i++) {
        img[i] = (Uint8_t)(i * 7);
    }
    // The image brings its own sequence, far from the record's 103. The page must end at 778, one
    // above the image's, which shows that the stamp builds on the copied page.
    kv_put_le64(img.data() + 8, 777);
    kv_put_le64(img.data() + 32, 0xDEADBEEF); // a frame pointer from another process
    img[46] = 0;                              // not marked logically corrupt
    img[47] = 0;                              // cleared at every unlatch
    Image expect = img;
    kv_put_le64(expect.data() + 8, 778);
    kv_put_le32(expect.data() + 40, 0xFFFFFFFF);

    // Page 3 cached with its logical-corruption flag set: a fresh frame is
    // taken for the image.
    PageP_t pp = BUFLatch(kFile, 3, kX, nullptr);
    pp->byLogicCorrupt = 1;
    void *pFrame = pp->pBufFrame;
    BUFUnlatch(pp);
    // The flag makes an ordinary latch fail, so the page cannot be reached the usual way. The
    // replay below still has to succeed, because the image replaces the bad content entirely.
    ASSERT_EQ(BUFLatch(kFile, 3, kX, nullptr), nullptr);
    ASSERT_EQ(ELOGGetLastError(), BUFERR_PAGE_LOGIC_CORRUPT);

    for (Uint32_t t : {LR_PHBLOCK_DPLOAD_PAGE, LR_PHBLOCK_BULKLOAD_PAGE}) {
        SCOPED_TRACE(t);
        ASSERT_TRUE(Apply(3, t, lr_encode(t, 103, lr_args((const void *)img.data()))))
            << std::hex << ELOGGetLastError();
        Image after = Read(3);
        // The image's frame pointer means nothing in this process. The page must keep the pool's
        // own, or the frame could no longer be found from it.
        EXPECT_EQ(kv_get_le64(after.data() + 32), (Uint64_t)(uintptr_t)pFrame);
        // Puts the image's value back in the copy so that the remaining bytes can be compared in
        // one go.
        kv_put_le64(after.data() + 32, 0xDEADBEEF);
        EXPECT_EQ(after, expect);
        Write(3, Image(PAGE_SIZE_DATA, 0)); // back to a plain page at sequence 0 for the next round
        PageP_t p3 = BUFLatch(kFile, 3, kX, nullptr);
        // The first round left the page at 778, past the record's 103. It is put back to 103 so
        // that the second type starts with its change due.
        p3->lwPageSequence = 103;
        BUFUnlatch(p3);
    }
}

// An undo-insert stand-in: one more record in the block.
Bool_t standin_undo_insert(AcXid_t, PhyXid_t, PageP_t ppPage, const LRDecoded_t *)
{
    Uint8_t *b = (Uint8_t *)ppPage;
    // Only the 16-bit record count at byte 64 is raised. The test reads the number of the newest
    // undo record from it: 4 before the call, 5 after.
    kv_put_le16(b + 64, (Uint16_t)(kv_get_le16(b + 64) + 1));
    return TRUE;
}

// A replayed undo insert must leave the transaction's slot pointing at the new undo record, so
// that the transaction can later be rolled back from there. That happens only if the slot still
// has the same wrap and holds locks; the other two cases each break one of these conditions.
TEST_F(RedoApply, AnUndoInsertBecomesTheLatestUndoOfATransactionStillActive)
{
    Stand(LR_US_UNDO_BLOCK_INSERT, standin_undo_insert);
    PageIdPart_t prev;
    prev.QuadPart = ~0ull;
    const Uint8_t rec[3] = {1, 2, 3};
    struct Case {
        Uint16_t wSlotWrap; // the slot's transaction
        bool bLocks;
        bool bTaken;
    };
    // The record's transaction is slot 3, wrap 5.
    const Case cases[] = {{5, true, true}, {6, true, false}, {5, false, false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.wSlotWrap);
        AcXidSlot_t &slot = TM_g_ActiveTxnSlot[3];
        // A transaction id holds the slot in its upper half and the wrap in its lower half. Slot 3
        // with wrap 6 is therefore a later user of the slot, not the record's transaction.
        slot.aXid.dwQuadPart = (3u << 16) | k.wSlotWrap;
        // The slot's own address stands in for a lock list, so the pointer may be tested against
        // null but not followed.
        slot.plockList = k.bLocks ? reinterpret_cast<LockListP_t>(&slot) : nullptr;
        slot.snapShot.snapUla.QuadPart = 0;
        PageP_t pp = BUFLatch(kFile, 5, kX, nullptr);
        kv_put_le16((Uint8_t *)pp + 64, 4);
        Uint64_t lwSeq = pp->lwPageSequence;
        BUFUnlatch(pp);
        auto c = lr_encode(LR_US_UNDO_BLOCK_INSERT, lwSeq,
                           lr_args((const void *)&prev, (Uint16_t)0xFFFF, (Uint16_t)3, (const void *)rec));
        ASSERT_TRUE(LRRedoLogPage(acxid_of((3u << 16) | 5), PhyXid_t{}, pid(kFile, 5),
                                  LR_US_UNDO_BLOCK_INSERT, (Size16_t)c.size(), c.data(), 1, 77));
        // The undo address packs the record number above the file and the page. Record 5 in file
        // 1, page 5 gives 0x0005000100000005; a slot that is not taken keeps its zero.
        EXPECT_EQ(slot.snapShot.snapUla.QuadPart,
                  k.bTaken ? ((5ull << 48) | ((Uint64_t)kFile << 32) | 5ull) : 0ull)
            << "record 5 of page 5";
        // The slot table is global. An id or a false lock list left behind would look like a live
        // transaction to whatever runs next.
        slot.aXid.dwQuadPart = 0;
        slot.plockList = nullptr;
        slot.snapShot.snapUla.QuadPart = 0;
    }
}

// ---------------------------------------------------------------- free records

std::vector<Uint64_t> g_strucCalls;
// Free records belong to no page, so the applier must be given a null one. It notes the first
// field of each call, and a field of 666 makes it refuse.
Bool_t standin_struc(AcXid_t, PhyXid_t, PageP_t ppPage, const LRDecoded_t *pDec)
{
    EXPECT_EQ(ppPage, nullptr);
    g_strucCalls.push_back(pDec->aValue[0].v);
    return pDec->aValue[0].v != 666;
}

TEST_F(RedoApply, FreeRecordsAnswerAsTheirTypeSays)
{
    const char sql[] = "select 1";
    // The length given counts the closing zero byte: 9 for the eight characters of the statement.
    auto sqlRec = lr_encode(LR_SQL, 0, lr_args((Uint32_t)sizeof(sql), (const void *)sql));
    EXPECT_TRUE(LRRedoLogStruc(acxid_of(1), LR_SQL, (Size16_t)sqlRec.size(), sqlRec.data(), 1));
    for (Uint32_t t : {4u, 5u, 6u, 8u, 9u, 10u}) {
        EXPECT_TRUE(LRRedoLogStruc(acxid_of(1), (LogType_t)t, 0, nullptr, 1)) << t;
    }
    // These types are refused like page types without a case, by FALSE alone and with the error
    // code left at zero.
    for (Uint32_t t : {0u, 2u, 11u, 12u, 31u}) {
        ELOGClearLastError();
        EXPECT_FALSE(LRRedoLogStruc(acxid_of(1), (LogType_t)t, 0, nullptr, 1)) << t;
        EXPECT_EQ(ELOGGetLastError(), 0u) << t;
    }

    auto drop = lr_encode(LR_DROP_DATAFILE, 0, lr_args((Uint16_t)4, (Uint64_t)55));
    Stand(LR_DROP_DATAFILE, nullptr);
    ELOGClearLastError();
    EXPECT_FALSE(LRRedoLogStruc(acxid_of(1), LR_DROP_DATAFILE, (Size16_t)drop.size(), drop.data(), 1));
    EXPECT_EQ(ELOGGetLastError(), LRERR_NO_SERVICE);

    Stand(LR_DROP_DATAFILE, standin_struc);
    Stand(LR_CREATE_TABLESPACE, standin_struc);
    g_strucCalls.clear();
    EXPECT_TRUE(LRRedoLogStruc(acxid_of(1), LR_DROP_DATAFILE, (Size16_t)drop.size(), drop.data(), 1));
    DataFileDesc_t desc{};
    auto create = lr_encode(LR_CREATE_TABLESPACE, 0, lr_args((Uint64_t)666, (const void *)&desc));
    EXPECT_FALSE(
        LRRedoLogStruc(acxid_of(1), LR_CREATE_TABLESPACE, (Size16_t)create.size(), create.data(), 1));
    // The two calls arrived in order with their first fields, 4 and 666. The second also shows
    // that an applier's refusal becomes the answer of the dispatcher.
    EXPECT_EQ(g_strucCalls, (std::vector<Uint64_t>{4, 666}));
    // One byte short, the record is refused while it is being decoded, so the count of applier
    // calls stays at two.
    drop.pop_back();
    ELOGClearLastError();
    EXPECT_FALSE(LRRedoLogStruc(acxid_of(1), LR_DROP_DATAFILE, (Size16_t)drop.size(), drop.data(), 1));
    EXPECT_EQ(ELOGGetLastError(), LRERR_MALFORMED);
    EXPECT_EQ(g_strucCalls.size(), 2u);
}

// ---------------------------------------------------------------- transaction records

// Builds transaction redo records from the layout.
struct RecordBuilder {
    LRBytes vecs;
    std::vector<uint8_t> Build(AcXid_t aXid, PhyXid_t pXid, Uint32_t dwTotalUsed = ~0u)
    {
        LRBytes r;
        // The header takes 24 bytes: a byte and three fillers, the length of the vectors at byte
        // 4, two more 32-bit fields and the 64-bit physical transaction id. The length is the true
        // one unless the caller passes another to build a damaged record.
        r.u8(0).fill(0, 3).u32(dwTotalUsed == ~0u ? vecs.v.size() : dwTotalUsed).u32(1).u32(aXid.dwQuadPart);
        r.u64(pXid.QuadPart).raw(vecs.v.data(), vecs.v.size());
        return r.v;
    }
    RecordBuilder &Vec(PageIdPart_t pip, Uint32_t dwType, const std::vector<uint8_t> &c)
    {
        // Each vector has nine bytes of header (page, file, content length, type) with the content
        // right behind it. There is no padding, so a wrong length would shift all vectors that
        // follow.
        vecs.u32(pip.dwPageId).u16(pip.wFileId).u16(c.size()).u8(dwType).raw(c.data(), c.size());
        return *this;
    }
};

TEST_F(RedoApply, ARecordIsReplayedWholeOrRefusedBeforeItsFirstVector)
{
    Stand(LR_PFS_SET_NEXTPFS);
    PageIdPart_t a = pid(1, 1), b = pid(1, 2);
    const char sql[] = "x";
    RecordBuilder rb;
    // A record may mix free records and page changes. This one carries a page id of all ones, and
    // the walk has to go on past it to the page vectors.
    rb.Vec(pid(0xFFFF, 0xFFFFFFFF), LR_SQL, lr_encode(LR_SQL, 0, lr_args((Uint32_t)2, (const void *)sql)));
    rb.Vec(pid(kFile, 1), LR_PFS_SET_NEXTPFS, lr_encode(LR_PFS_SET_NEXTPFS, 101, lr_args((const void *)&a)));
    rb.Vec(pid(kFile, 2), LR_PFS_SET_NEXTPFS, lr_encode(LR_PFS_SET_NEXTPFS, 102, lr_args((const void *)&b)));
    // Follows the previous vector on the same page: 102 takes page 2 to 103 and this one to 104.
    // Applied in the other order, it would be refused as a gap.
    rb.Vec(pid(kFile, 2), LR_PFS_SET_NEXTPFS, lr_encode(LR_PFS_SET_NEXTPFS, 103, lr_args((const void *)&a)));
    PhyXid_t x;
    x.QuadPart = 5;
    auto rec = rb.Build(acxid_of(3), x);

    // Damaged: the last vector runs past the record, or the header claims
    // more vectors than the record holds.
    Image p1 = Read(1), p2 = Read(2);
    auto cut = rec;
    cut.pop_back();
    // The header is shortened along with the record, so the two agree and the only thing wrong is
    // the last vector, whose content is one byte short.
    kv_put_le32(cut.data() + 4, (Uint32_t)(cut.size() - 24));
    auto claims = rb.Build(acxid_of(3), x, (Uint32_t)rb.vecs.v.size() + 1);
    for (const auto &bad : {cut, claims}) {
        ELOGClearLastError();
        EXPECT_FALSE(LRRedoRecord(bad.data(), (Size32_t)bad.size(), 40, nullptr, nullptr));
        EXPECT_EQ(ELOGGetLastError(), LRERR_MALFORMED);
        // The damage sits at the end, while page 1's vector near the front is sound. That page 1
        // is untouched shows the whole record is checked before anything is applied.
        EXPECT_EQ(Read(1), p1);
        EXPECT_EQ(Read(2), p2);
    }
    // Ten bytes cannot hold the 24-byte header. A length of zero, in contrast, is an empty record
    // and succeeds with nothing done.
    EXPECT_FALSE(LRRedoRecord(rec.data(), 10, 40, nullptr, nullptr));
    EXPECT_TRUE(LRRedoRecord(rec.data(), 0, 40, nullptr, nullptr));

    // A filter leaves page 1's vector out.
    auto skipPage1 = [](void *, PageIdPart_t pip, LogType_t, Uint64_t) -> Bool_t {
        // TRUE lets a vector be applied. FALSE leaves it out without failing the record.
        return pip.dwPageId != 1;
    };
    ASSERT_TRUE(LRRedoRecord(rec.data(), (Size32_t)rec.size(), 40, skipPage1, nullptr));
    EXPECT_EQ(Read(1), p1);
    EXPECT_EQ(Seq(2), 104u);
    EXPECT_EQ(kv_get_le64(Read(2).data() + 200), a.QuadPart) << "the vectors of a page apply in order";
    EXPECT_EQ(DirtyLsn(2), 40u);
    // Now page 1's vector applies and takes it to 102. Both vectors of page 2 are older than its
    // 104 and are skipped, so replaying a partly applied record completes it without doing
    // anything twice.
    ASSERT_TRUE(LRRedoRecord(rec.data(), (Size32_t)rec.size(), 41, nullptr, nullptr));
    EXPECT_EQ(Seq(1), 102u);
    EXPECT_EQ(Seq(2), 104u);
}

TEST(RedoApplyKinds, EveryRecordOfTheEnginesPageKindsHasItsApplier)
{
    LRRegisterAllRedoAppliers();
    // Goes by ranges of type numbers, so it relies on the types of one page kind being numbered
    // side by side. A type put outside these ranges is not checked until it is added here.
    auto owned = [](Uint32_t t) {
        return t == LR_CREATE_TABLESPACE || t == LR_DROP_DATAFILE ||
               (t >= LR_FHDR_INIT && t <= LR_SET_PAGE_SEQ) ||                      // data-file header and map
               (t >= LR_FHDR_SET_DATAFILE_NEXT_SIZE && t <= LR_GAM_FREE_EXTENT) || //
               (t >= LR_PLBLOCK_INIT_IN_SPLIT && t <= LR_IBLOCK_SET_PREV_SIBLING) ||   // index pages
               (t >= LR_SHDR_INIT && t <= LR_PI_SET_PIPNEXTPI) || t == LR_PAGE_INIT || // segment pages
               (t >= LR_PHBLOCK_INIT && t <= LR_PHBLOCK_INVALID_ITEM_CPST) ||          // heap pages
               (t >= LR_US_INFOCTRL_ADD_EXTENT && t <= LR_US_INIT);                    // undo pages
    };
    for (Uint32_t t = 0; t < LR_TYPE_COUNT; t++) {
        const LRTypeInfo_t *pInfo = LRGetTypeInfo(t);
        // Only types the dispatcher passes to an applier need one. The rest, inside the ranges or
        // not, may stay without.
        const bool bCase = (pInfo->dwFlags & (LR_TF_REDO | LR_TF_STRUC_APPLY)) != 0;
        if (bCase && owned(t)) {
            EXPECT_NE(LRGetRedoApplier(t), nullptr) << "type " << t;
        }
    }
}

TEST(RedoApplyCodes, TheShippedMessageFileDefinesTheReplayCodes)
{
    ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt")) << ELOGGetLastErrorMsg();
    EXPECT_NE(ELOGGetRegisteredFormat(LRERR_REDO_GAP), nullptr);
    // Spells the code out from its level, module and number, so that renumbering it by accident is
    // noticed.
    EXPECT_EQ(LRERR_REDO_GAP, ELOG_CODE(ELOG_L_PANIC, ELOG_M_TRELM, 124));
}

// ---------------------------------------------------------------- captured index changes

// The write service of the test: every vector the writers hand over, in
// order, then cut into transaction records.
using standin::Captured;
// A reference to the list the harness fills, not a copy, so its size can be watched while the
// writers run and again during replay.
std::vector<Captured> &g_captured = standin::CapturedRedo();

class RedoReplay : public RedoApply {
protected:
    standin::World w;
    void SetUp() override
    {
        RedoApply::SetUp();
        standin::InstallOverPool(w);
    }

    // Consecutive vectors of one transaction make one record.
    std::vector<std::vector<uint8_t>> Records()
    {
        std::vector<std::vector<uint8_t>> out;
        for (size_t i = 0; i < g_captured.size();) {
            RecordBuilder rb;
            AcXid_t a = g_captured[i].aXid;
            // The first vector matches its own transaction, so the loop moves on by at least one.
            // A transaction that comes back later gets a further record, which keeps the vectors
            // in the order they were written.
            for (; i < g_captured.size() && g_captured[i].aXid.dwQuadPart == a.dwQuadPart; i++) {
                rb.Vec(g_captured[i].pip, g_captured[i].dwType, g_captured[i].content);
            }
            auto it = w.txns.find(a.dwQuadPart);
            PhyXid_t x;
            // A transaction the harness does not know gets a physical id of all ones.
            x.QuadPart = it != w.txns.end() ? it->second.snap.pXid.QuadPart : ~0ull;
            out.push_back(rb.Build(a, x));
        }
        return out;
    }
};

// The page as replay must leave it: the writer's page with no transaction
// owning the change.
Image replayed_form(Image im)
{
    // Bytes 40 to 43 name the transaction that owns the last change. The writer leaves its own
    // there, while replay stamps all ones; the rest of the page must agree.
    kv_put_le32(im.data() + 40, 0xFFFFFFFF);
    return im;
}

// The writers change the pages in place while the harness collects their vectors. The results are
// set aside, the before-images put back, and the vectors replayed as records; each page must then
// equal the writer's, apart from the owner field.
TEST_F(RedoReplay, CapturedIndexChangesReplayOntoBeforeImagesByteForByte)
{
    // Page 1 a leaf, page 2 a non-leaf page, page 3 its split sibling.
    {
        PageP_t pp = BUFLatch(kFile, 1, kX, nullptr);
        Uint64_t s = pp->lwPageSequence;
        PLBlockGetNewItem(acxid_of(1), nullptr, pp, 2, PLBLOCK_NO_POS);
        // The setup call is not part of the change under test. The sequence is put back, and the
        // before-image taken afterwards already contains its effect.
        pp->lwPageSequence = s;
        BUFUnlatch(pp);
    }
    std::map<Id32_t, Image> before;
    for (Id32_t p = 1; p <= 3; p++) {
        before[p] = Read(p);
    }

    auto key = [](Uint32_t k, size_t n) {
        std::vector<Uint8_t> b(4 + n, (Uint8_t)k);
        // The number is stored with its high byte first, so that comparing keys byte by byte gives
        // their numeric order. n filler bytes follow: key(10, 21) is 25 bytes long.
        kv_put_be32(b.data(), k);
        return b;
    };
    PageP_t leaf = BUFLatch(kFile, 1, kX, nullptr);
    AcXid_t t1 = w.begin(0x10001, 5001, w.sysScn);
    // Puts keys 10 to 60 at positions 0 to 5, with items of different lengths so that a wrong
    // offset in replay shows.
    for (Uint32_t k = 1; k <= 6; k++) {
        auto b = key(k * 10, 20 + k);
        ASSERT_TRUE(PLBlockInsertItem(t1, w.sysScn, leaf, (Count16_t)(k - 1), (Size16_t)b.size(), b.data(), 4,
                                      b.data(), 1, FALSE, FALSE))
            << std::hex << ELOGGetLastError();
    }
    w.sysScn.dwScnBase++;
    w.commit(t1.dwQuadPart, w.sysScn);
    AcXid_t t2 = w.begin(0x10002, 5002, w.sysScn);
    {
        auto k2 = key(20, 0);
        Uint8_t nv[5] = {9, 8, 7, 6, 5};
        URUpdatePart_t part = {nv, 6, 3, 5, FALSE};
        URUpdateArea_t area = {&part, 1};
        ASSERT_TRUE(PLBlockUpdateItem(t2, w.sysScn, leaf, 1, &area, 4, k2.data(), 1))
            << std::hex << ELOGGetLastError();
        // Takes the item with key 30 at position 2. It keeps its place on the page: the next call
        // still finds key 40 at position 3.
        ASSERT_TRUE(PLBlockDeleteItem(t2, w.sysScn, leaf, 2, 1, nullptr)) << std::hex << ELOGGetLastError();
        auto k4 = key(40, 0);
        ASSERT_TRUE(PLBlockMarkItem(t2, w.sysScn, leaf, 3, 4, k4.data(), 1))
            << std::hex << ELOGGetLastError();
        ASSERT_TRUE(PLBlockSetPrevSibling(t2, leaf, pid(kFile, 6), TRUE));
    }
    w.sysScn.dwScnBase++;
    w.commit(t2.dwQuadPart, w.sysScn);
    // A transaction rolled back: the B-tree's undo writes the compensation
    // records (74, 76, 78, 80), whose slot tails replay rebuilds.
    AcXid_t t5 = w.begin(0x10005, 5005, w.sysScn);
    // Marks where the undo of this transaction begins, so that the rollback below stops before the
    // records of the committed ones.
    size_t undoFrom = w.undo.size();
    {
        bool found = false;
        auto b = key(35, 9);
        // Inserting key 35 shifts the items behind it, so from here on positions are looked up by
        // key and no longer written as constants.
        Count16_t pos = leaf::find_key(leaf, b.data(), &found);
        ASSERT_TRUE(PLBlockInsertItem(t5, w.sysScn, leaf, pos, (Size16_t)b.size(), b.data(), 4, b.data(), 1,
                                      FALSE, FALSE))
            << std::hex << ELOGGetLastError();
        auto k5 = key(50, 0), k6 = key(60, 0), k1 = key(10, 0);
        Uint8_t nv[2] = {4, 4};
        URUpdatePart_t part = {nv, 5, 2, 2, FALSE};
        URUpdateArea_t area = {&part, 1};
        ASSERT_TRUE(PLBlockUpdateItem(t5, w.sysScn, leaf, leaf::find_key(leaf, k5.data(), &found), &area, 4,
                                      k5.data(), 1))
            << std::hex << ELOGGetLastError();
        ASSERT_TRUE(
            PLBlockDeleteItem(t5, w.sysScn, leaf, leaf::find_key(leaf, k6.data(), &found), 1, nullptr))
            << std::hex << ELOGGetLastError();
        ASSERT_TRUE(
            PLBlockMarkItem(t5, w.sysScn, leaf, leaf::find_key(leaf, k1.data(), &found), 4, k1.data(), 1))
            << std::hex << ELOGGetLastError();
    }
    // Undo has to run from the newest record to the oldest, since each one expects the page as its
    // own change left it. The test and step in one expression also end the loop correctly for an
    // unsigned index.
    for (size_t i = w.undo.size(); i-- > undoFrom;) {
        const auto &rec = w.undo[i].record;
        size_t nRedo = g_captured.size();
        ASSERT_TRUE(leaf::apply_undo(t5, leaf, rec.data(), rec.size(), TRUE, true))
            << std::hex << ELOGGetLastError();
        // The B-tree's undo counts its compensation as a page change.
        if (g_captured.size() > nRedo) {
            // The undo call leaves the sequence to its caller. Without the step, the next vector
            // would carry the same sequence as this one, and replay would skip it as already
            // applied.
            leaf->lwPageSequence++;
        }
    }
    w.commit(t5.dwQuadPart, scn_make(0, 0));
    AcXid_t t3 = w.begin(0x10003, 5003, w.sysScn);
    // Runs once the earlier transactions have ended, so that there are finished ones on the leaf
    // for the cleanout to deal with.
    ASSERT_TRUE(PLBlockCleanout(t3, nullptr, leaf, TRUE));
    BUFUnlatch(leaf);

    PageP_t nl = BUFLatch(kFile, 2, kX, nullptr);
    PageP_t sib = BUFLatch(kFile, 3, kX, nullptr);
    AcXid_t t4 = w.begin(0x10004, 5004, w.sysScn);
    // Without a source page the call only sets up page 2 as a non-leaf page. The later call with
    // page 2 as its source does the real split into page 3.
    ASSERT_TRUE(IBlockSplit(t4, nullptr, nl, TRUE)) << std::hex << ELOGGetLastError();
    for (Uint32_t k = 0; k < 8; k++) {
        auto b = key(k * 3 + 1, 6);
        ASSERT_TRUE(
            IBlockInsertItem(t4, nl, (Count16_t)k, (Size16_t)b.size(), b.data(), pid(kFile, 20 + k), TRUE));
    }
    {
        auto b = key(5, 2);
        // Turns key 4 at position 1 into 5, which still sorts between its neighbours 1 and 7. Its
        // child was page 21 already; page 40 is new.
        ASSERT_TRUE(
            IBlockReviseItem(t4, nl, 1, (Size16_t)b.size(), b.data(), pid(kFile, 21), pid(kFile, 40), TRUE));
    }
    ASSERT_TRUE(IBlockDeleteItem(t4, nl, 6, TRUE));
    ASSERT_TRUE(IBlockSetPrevSibling(t4, nl, pid(kFile, 7), TRUE));
    ASSERT_TRUE(IBlockSplit(t4, nl, sib, TRUE)) << std::hex << ELOGGetLastError();
    BUFUnlatch(sib);
    BUFUnlatch(nl);

    std::set<Uint32_t> types;
    for (const auto &c : g_captured) {
        types.insert(c.dwType);
    }
    for (Uint32_t t : {71u, 73u, 74u, 75u, 76u, 77u, 78u, 79u, 80u, 81u, 84u, 85u, 86u, 87u, 88u, 89u}) {
        // Makes sure the comparison below covers these record types. A writer that took another
        // path could drop one from the run, and the pages might still match.
        EXPECT_TRUE(types.count(t)) << "the run writes type " << t;
    }
    std::map<Id32_t, Image> after;
    for (Id32_t p = 1; p <= 3; p++) {
        after[p] = replayed_form(Read(p));
        // A page that did not change would pass the comparison even if replay did nothing.
        EXPECT_NE(after[p], replayed_form(before[p])) << "page " << p << " changed";
        // Restoring the old image also restores the old sequence, which makes the captured changes
        // due again.
        Write(p, before[p]);
    }

    auto records = Records();
    size_t nCaptured = g_captured.size();
    // The first round applies the records. The second finds the pages at their final sequence and
    // must skip them all, leaving the same bytes.
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Lsn_t lsn = 1000;
        for (const auto &r : records) {
            ASSERT_TRUE(LRRedoRecord(r.data(), (Size32_t)r.size(), lsn++, nullptr, nullptr))
                << std::hex << ELOGGetLastError();
        }
        for (Id32_t p = 1; p <= 3; p++) {
            Image im = Read(p);
            size_t at = 0;
            // Looks for the first differing byte instead of comparing the images as a whole, so
            // that a failure names the place. Reaching the end means they are equal.
            while (at < im.size() && im[at] == after[p][at]) {
                at++;
            }
            EXPECT_EQ(at, im.size()) << "page " << p << " differs from the writer's first at byte " << at;
            EXPECT_GE(DirtyLsn(p), 1000u);
            // Each record gets its own log position from 1000 up, so the dirty mark must lie below
            // the next unused one. The second round counts from 1000 again and the same range
            // holds.
            EXPECT_LT(DirtyLsn(p), lsn);
        }
    }
    EXPECT_EQ(g_captured.size(), nCaptured) << "replay writes no redo of its own";
}

} // namespace
