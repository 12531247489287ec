// The redo writer as the page kinds call it: the page sequence and the page
// header byte, temporary tablespaces, the types it writes nothing for, the
// SQL prefix record and the empty record, against a recording stand-in for
// the transaction manager's redo buffer.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "os/threadvar.h"
#include "src/storage/sm_threadvar.h"
#include "src/os/os_init.h"
#include "tests/storage/logrec/lr_test_util.h"

namespace {

// One captured write. The content is copied out of the caller's buffer, so a test can still
// compare it after the writer has returned.
struct Vector {
    AcXid_t aXid;
    PageIdPart_t pip;
    PageP_t page;
    LogType_t type;
    std::vector<uint8_t> content;
};

// What the hook functions below read and record. Hooks are plain functions without a context
// argument, so they reach the current test's Stand through g_pStand.
struct Stand {
    std::vector<Vector> written;
    std::map<PageP_t, PageIdPart_t> ids;
    std::set<Id16_t> tempFiles;
    // What stand_write answers: 0 makes the write fail, and other values let a test see whether
    // the number itself is passed on.
    Count_t dwAnswer = 1;
    int dirtyNoLog = 0;
};
// Set only between SetUp and TearDown; the hooks dereference it without a check.
Stand *g_pStand = nullptr;

// The call is recorded even when dwAnswer is 0, so a failed write also adds an entry to written.
Count_t stand_write(AcXid_t aXid, PageIdPart_t pip, PageP_t page, LogType_t type, const Uint8_t *s,
                    Size16_t w)
{
    g_pStand->written.push_back(Vector{aXid, pip, page, type, std::vector<uint8_t>(s, s + w)});
    return g_pStand->dwAnswer;
}
PageIdPart_t stand_page_id(PageP_t page)
{
    // at() throws for a page that was not entered in ids, so a test with a second page has to
    // register it first.
    return g_pStand->ids.at(page);
}
Count_t stand_dirty_no_log(PageP_t)
{
    return ++g_pStand->dirtyNoLog;
}
Bool_t stand_is_temp(Id16_t wFileId, Bool_t *pbIsTemp)
{
    if (wFileId == 99) {
        // The flag is left untouched here, so the caller must look at the return value before it
        // reads *pbIsTemp.
        return FALSE; // not in use
    }
    *pbIsTemp = g_pStand->tempFiles.count(wFileId) != 0;
    return TRUE;
}

struct RedoWrite : ::testing::Test {
    Stand stand;
    // Must stay declared before page, whose initializer takes buf.data(), and must not be resized
    // later, or page would dangle.
    std::vector<uint8_t> buf = std::vector<uint8_t>(PAGE_SIZE_DATA, 0);
    PageP_t page = reinterpret_cast<PageP_t>(buf.data());
    AcXid_t xid = {};
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        g_pStand = &stand;
        LRHooks_t hooks{};
        hooks.pfnWriteRedo = stand_write;
        hooks.pfnPageId = stand_page_id;
        hooks.pfnMarkDirtyNoLog = stand_dirty_no_log;
        hooks.pfnIsTempFile = stand_is_temp;
        LRSetHooks(&hooks);
        // Eight different bytes, so that a swapped byte order or a shortened sequence shows up in
        // the compared content.
        page->lwPageSequence = 0x0102030405060708ull;
        PageIdPart_t pip = {};
        pip.dwPageId = 4711;
        pip.wFileId = 3;
        stand.ids[page] = pip;
        xid.dwQuadPart = 0x00050001;
        g_bEnableLogSQL = FALSE;
    }
    void TearDown() override
    {
        g_bEnableLogSQL = FALSE;
        // The current SQL pointer may still refer to a local string of the finished test; clearing
        // it keeps the next test from reading freed memory.
        LRSetCurrentSQL(nullptr);
        LRSetHooks(nullptr);
        g_pStand = nullptr;
        OSDestroy();
    }
};

TEST_F(RedoWrite, PageRecordOpensWithThePageSequenceAndMarksTheHeader)
{
    ASSERT_TRUE(LRWriteRedoLog(xid, LR_GAM_ALLOC_EXTENT, page, (Uint32_t)0x11223344));
    ASSERT_EQ(stand.written.size(), 1u);
    const Vector &v = stand.written[0];
    EXPECT_EQ(v.aXid.dwQuadPart, xid.dwQuadPart);
    EXPECT_EQ(v.pip.dwPageId, 4711u);
    EXPECT_EQ(v.pip.wFileId, 3);
    EXPECT_EQ(v.page, page);
    EXPECT_EQ(v.type, LR_GAM_ALLOC_EXTENT);
    // Twelve bytes, low byte first: 08 07 06 05 04 03 02 01 for the sequence, then 44 33 22 11 for
    // the argument.
    EXPECT_EQ(v.content, LRBytes().u64(0x0102030405060708ull).u32(0x11223344).v);
    EXPECT_EQ(page->byReserved2, LR_GAM_ALLOC_EXTENT);
    // A page-bound type without fields: the sequence alone.
    ASSERT_TRUE(LRWriteRedoLog(xid, LR_GAM_INIT, page));
    EXPECT_EQ(stand.written[1].content, LRBytes().u64(0x0102030405060708ull).v);
}

TEST_F(RedoWrite, FreeRecordNamesNoPage)
{
    // Without a page there is no id to ask for and no sequence to put in front: both id parts come
    // out as all ones and the content stays empty.
    ASSERT_TRUE(LRWriteRedoLog(xid, LR_CACHE, nullptr));
    ASSERT_EQ(stand.written.size(), 1u);
    EXPECT_EQ(stand.written[0].pip.dwPageId, 0xFFFFFFFFu);
    EXPECT_EQ(stand.written[0].pip.wFileId, 0xFFFF);
    EXPECT_EQ(stand.written[0].page, nullptr);
    EXPECT_TRUE(stand.written[0].content.empty());
}

TEST_F(RedoWrite, TemporaryTablespacePageIsMarkedDirtyWithoutRecord)
{
    // File 3 is the one SetUp gave to the page, so this alone turns the page into a temporary one.
    stand.tempFiles.insert(3);
    // TRUE means the change was handled, not that a record exists: the dirty hook runs once in
    // place of the write, and the header byte is still set.
    EXPECT_TRUE(LRWriteRedoLog(xid, LR_PFS_UPDATE_PFS, page, (Uint16_t)1, (Uint8_t)2, (Uint8_t)3));
    EXPECT_TRUE(stand.written.empty());
    EXPECT_EQ(stand.dirtyNoLog, 1);
    EXPECT_EQ(page->byReserved2, LR_PFS_UPDATE_PFS);
    // A file id that is not in use is logged as usual.
    stand.ids[page].wFileId = 99;
    EXPECT_TRUE(LRWriteRedoLog(xid, LR_PFS_UPDATE_PFS, page, (Uint16_t)1, (Uint8_t)2, (Uint8_t)3));
    EXPECT_EQ(stand.written.size(), 1u);
}

TEST_F(RedoWrite, TypesWithoutContentRuleWriteNothingAndSetNoCode)
{
    for (LogType_t t : {LR_EMPTY_LOG, LR_TIMEPOINT_LOG, LR_PHBLOCK_SET_CSC, LR_LAST, LR_US_NTA}) {
        // Cleared for each type, so that a code left by the previous round or an earlier test
        // cannot be taken for one set by this call.
        ELOGClearLastError();
        page->byReserved2 = 0;
        EXPECT_FALSE(LRWriteRedoLog(xid, t, page)) << t;
        EXPECT_EQ(ELOGGetLastError(), 0u) << t;
        // Page types leave their mark in the header although the call answers FALSE, so the byte
        // is written before the type is turned down. Other types leave the 0 from above.
        EXPECT_EQ(page->byReserved2, LR_IS_PAGE_TYPE(t) ? (uint8_t)t : 0) << t;
    }
    EXPECT_TRUE(stand.written.empty());
}

TEST_F(RedoWrite, FailuresOfTheRedoBufferAndOversizedRecordsAnswerFalse)
{
    stand.dwAnswer = 0;
    EXPECT_FALSE(LRWriteRedoLog(xid, LR_GAM_INIT, page));
    stand.dwAnswer = 1;
    std::vector<uint8_t> big(LR_MAX_CONTENT);
    // Counted only now because the failed write above was recorded too; the refused record must
    // not add to that.
    const size_t before = stand.written.size();
    // The 16373 data bytes and the 8-byte sequence alone make 16381, and the remaining fields push
    // the record over the limit. It is refused whole, not cut, and before the redo buffer is
    // called.
    EXPECT_FALSE(LRWriteRedoLog(xid, LR_PLBLOCK_INIT_IN_SPLIT, page, (Uint16_t)16373,
                                (const void *)big.data(), (Uint16_t)0, nullptr));
    EXPECT_EQ(ELOGGetLastError(), LRERR_TOO_LONG);
    EXPECT_EQ(stand.written.size(), before);
    // A page-bound type without its page.
    EXPECT_FALSE(LRWriteRedoLog(xid, LR_GAM_INIT, nullptr));
}

TEST_F(RedoWrite, EmptyRecordAnswersTheRedoBuffersResult)
{
    stand.dwAnswer = 7;
    // Zeroed so that the check below proves the empty record leaves the header byte alone, unlike
    // LRWriteRedoLog.
    page->byReserved2 = 0;
    // The 7 comes back unchanged; a writer that reduced the answer to TRUE would return 1 here.
    EXPECT_EQ(LRWriteEmptyRedoLog(xid, page), 7u);
    ASSERT_EQ(stand.written.size(), 1u);
    EXPECT_EQ(stand.written[0].type, LR_EMPTY_LOG);
    EXPECT_EQ(stand.written[0].pip.dwPageId, 4711u);
    EXPECT_TRUE(stand.written[0].content.empty());
    EXPECT_EQ(page->byReserved2, 0); // no header byte, no sequence
    stand.dwAnswer = 0;
    EXPECT_EQ(LRWriteEmptyRedoLog(xid, page), 0u);
}

TEST_F(RedoWrite, SqlPrefixPrecedesTheRecordOnceAndIsCutToFit)
{
    struct Case {
        size_t len;
        Uint32_t wantLen;
    };
    // wantLen counts the terminating zero. 8 characters give 9; 16378 give 16379, the largest that
    // fits; 16379 would need 16380 and lose one character; 20000 are cut to 16378 and the zero.
    // With the 4-byte length in front, the largest prefix is 16383 bytes.
    for (const Case &c : {Case{8, 9}, Case{16378, 16379}, Case{16379, 16379}, Case{20000, 16379}}) {
        SCOPED_TRACE(c.len);
        stand.written.clear();
        std::string sql(c.len, 'q');
        g_bEnableLogSQL = TRUE;
        // Only the pointer is stored, so sql has to live until the write below has used it.
        LRSetCurrentSQL(sql.data());
        ASSERT_TRUE(LRWriteRedoLog(xid, LR_GAM_INIT, page));
        ASSERT_EQ(stand.written.size(), 2u);
        const Vector &pre = stand.written[0];
        EXPECT_EQ(pre.type, LR_SQL);
        EXPECT_EQ(pre.page, nullptr);
        ASSERT_EQ(pre.content.size(), 4u + c.wantLen);
        EXPECT_EQ(kv_get_le32(pre.content.data()), c.wantLen);
        EXPECT_EQ(pre.content.back(), 0);
        // The string constructor stops at the first zero, which the check above found in the last
        // byte, so this compares the whole text that was kept.
        EXPECT_EQ(std::string((const char *)pre.content.data() + 4), sql.substr(0, c.wantLen - 1));
        EXPECT_EQ(stand.written[1].type, LR_GAM_INIT);
        // The pointer is dropped with the first record; otherwise it would outlive sql, which ends
        // with this round of the loop.
        EXPECT_EQ(SMVars()->strCurrentSql, nullptr);
        // Consumed: the next record has no prefix.
        ASSERT_TRUE(LRWriteRedoLog(xid, LR_GAM_INIT, page));
        EXPECT_EQ(stand.written.size(), 3u);
    }
    // With the switch off the text stays and nothing is added.
    g_bEnableLogSQL = FALSE;
    char szSql[] = "update t";
    LRSetCurrentSQL(szSql);
    stand.written.clear();
    ASSERT_TRUE(LRWriteRedoLog(xid, LR_GAM_INIT, page));
    EXPECT_EQ(stand.written.size(), 1u);
    // Compares addresses, not text: the pointer must be left exactly as it was set.
    EXPECT_EQ(SMVars()->strCurrentSql, szSql);
}

TEST_F(RedoWrite, ArgumentOfTheWrongKindIsRefused)
{
    // Zeroed is enough: the snapshot is an argument of type 148 but does not appear in its
    // content, which is the sequence and the address, 16 bytes in all.
    SnapshotDesc_t snap = {};
    RowIdPart_t ula = {};
    ula.QuadPart = 0x0001000200000003ull;
    // 148 takes its undo address by value, 75 through a pointer.
    EXPECT_FALSE(LRWriteRedoLog(xid, LR_PHBLOCK_INVALID_ITEM, page, (const void *)&snap, (const void *)&ula));
    EXPECT_EQ(ELOGGetLastError(), LRERR_BAD_ARGS);
    EXPECT_FALSE(LRWriteRedoLog(xid, LR_PLBLOCK_DELETE_ITEM, page, ula, (Uint8_t)1, (Uint16_t)2));
    EXPECT_EQ(ELOGGetLastError(), LRERR_BAD_ARGS);
    EXPECT_TRUE(stand.written.empty());
    EXPECT_TRUE(LRWriteRedoLog(xid, LR_PHBLOCK_INVALID_ITEM, page, (const void *)&snap, ula));
    EXPECT_TRUE(
        LRWriteRedoLog(xid, LR_PLBLOCK_DELETE_ITEM, page, (const void *)&ula, (Uint8_t)1, (Uint16_t)2));
    ASSERT_EQ(stand.written.size(), 2u);
    EXPECT_EQ(stand.written[0].content, LRBytes().u64(page->lwPageSequence).u64(ula.QuadPart).v);
    EXPECT_EQ(stand.written[1].content, LRBytes().u64(page->lwPageSequence).u64(ula.QuadPart).u8(1).u16(2).v);
}

TEST_F(RedoWrite, MissingServicesAreReportedNotFollowed)
{
    // Takes away the hooks SetUp installed. A page record, a record without a page and the empty
    // record must each come back with their failure answer instead of calling through a null
    // pointer.
    LRSetHooks(nullptr);
    EXPECT_FALSE(LRWriteRedoLog(xid, LR_GAM_INIT, page));
    EXPECT_EQ(ELOGGetLastError(), LRERR_NO_SERVICE);
    EXPECT_FALSE(LRWriteRedoLog(xid, LR_CACHE, nullptr));
    EXPECT_EQ(LRWriteEmptyRedoLog(xid, page), 0u);
}

} // namespace
