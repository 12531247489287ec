// Opening the data files of a database the engine's maker laid out: the
// file index and its queries, pages read through the buffer pool with the
// index's handles, a temporary file laid out empty again, and a header page
// of another database refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/os/os_file.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/undoseg/useg_page.h"
#include "tests/support/byte_patch.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"
#include "tests/storage/tablespace/ts_test_env.h"

using namespace tstest;

namespace {

class TsOpen : public TsFixture {
protected:
    TsOpen() : TsFixture("ts", false) {}
    bool Start() { return eng_.Start(db_.strCtrlFile, 16); }
};

TEST_F(TsOpen, IndexAnswersForEveryFileOfTheControlFile)
{
    ASSERT_TRUE(Start());
    for (auto &df : db_.vDataFiles) {
        EXPECT_NE(TSGetFileHandle(df.wFileId), nullptr) << df.wFileId;
        EXPECT_EQ(TSGetTableSpaceIdByFileId(df.wFileId), df.wTableSpaceId);
        EXPECT_EQ(TSGetFilePageNum(df.wFileId), df.dwPages);
        EXPECT_TRUE(TSDataFileIsValid(df.wFileId));
        Bool_t bTemp = TRUE, bUndo = TRUE;
        EXPECT_TRUE(TSIsTempTablespaceByFileId(df.wFileId, &bTemp));
        EXPECT_TRUE(TSIsUndoTablespaceByFileId(df.wFileId, &bUndo));
        EXPECT_EQ(bTemp != FALSE, df.byType == 1) << df.wFileId;
        EXPECT_EQ(bUndo != FALSE, df.byType == 2) << df.wFileId;

        // Header and allocation map through the pool.
        PageP_t p = BUFLatch(df.wFileId, 0, 1, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->byPageType, PAGE_TYPE_FILE_HEADER);
        EXPECT_EQ(kv_get_le16((Caddr_t)p + 48 + 56), df.wFileId);
        BUFUnlatch(p);
        p = BUFLatch(df.wFileId, 1, 1, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->byPageType, PAGE_TYPE_GAM);
        EXPECT_EQ(kv_get_le32((Caddr_t)p + 56) & 1u, 1u) << "the map's own extent is allocated";
        if (df.byType == 1) {
            EXPECT_EQ(kv_get_le32((Caddr_t)p + 48), 63999u) << "a temporary file starts empty";
        }
        BUFUnlatch(p);
    }

    struct {
        Int32_t id;
        bool valid;
    } cases[] = {{-1, false}, {1024, false}, {7, false}, {0, true}};
    for (auto &c : cases)
        EXPECT_EQ(TSDataFileIsValid(c.id) != FALSE, c.valid) << c.id;
    ELOGClearLastError();
    EXPECT_EQ(TSGetFileHandle(7), nullptr);
    EXPECT_EQ(ELOGGetLastError(), TSERR_FILE_NOT_IN_USE);
    EXPECT_EQ(TSGetTableSpaceIdByFileId(1023), 0xFFFF);
    EXPECT_EQ(TSGetFilePageNum(7), 0u);
}

TEST_F(TsOpen, DescriptorsCarryTheFreeSpaceTheMapsShow)
{
    ASSERT_TRUE(Start());
    for (auto &df : db_.vDataFiles) {
        DataFileDesc_t d;
        ASSERT_TRUE(TSGetDataFileDesc(df.wFileId, &d)) << df.wFileId;
        EXPECT_EQ(d.wFileId, df.wFileId);
        EXPECT_EQ(d.wTableSpaceId, df.wTableSpaceId);
        EXPECT_EQ(d.lwSize, (Uint64_t)df.dwPages * 8192);
        EXPECT_STREQ(d.szPath, df.strPath.c_str());
        FileLayout L;
        ASSERT_EQ(CheckFile(df.strPath, &L, false), "");
        EXPECT_EQ(d.lwFreeSize, L.lwFreeExtents * 65536) << df.strPath;
        EXPECT_LT(d.lwFreeSize, d.lwSize);
    }
    DataFileDesc_t d;
    ELOGClearLastError();
    EXPECT_FALSE(TSGetDataFileDesc(9, &d));
    EXPECT_EQ(ELOGGetLastError(), TSERR_FILE_NOT_IN_USE);
}

TEST_F(TsOpen, TemporaryFileIsLaidOutEmptyAgain)
{
    const DbMakerDataFile *pTemp = nullptr;
    for (auto &df : db_.vDataFiles)
        if (df.byType == 1)
            pTemp = &df;
    ASSERT_NE(pTemp, nullptr);
    // Something left in an extent bit of the map by an earlier run, and in
    // a page of an extent the map gives out.
    const Uint64_t lwLastPage = (Uint64_t)(pTemp->dwPages - 1) * 8192;
    ASSERT_TRUE(ApplyPatch(pTemp->strPath, BytePatch::SetByte(8192 + 56, 0xFF).Restamped(8192)));
    ASSERT_TRUE(ApplyPatch(pTemp->strPath, BytePatch::SetByte(lwLastPage + 100, 0x5A).Restamped(8192)));
    ASSERT_TRUE(Start());
    PageP_t p = BUFLatch(pTemp->wFileId, 1, 1, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kv_get_le32((Caddr_t)p + 56), 1u);
    BUFUnlatch(p);
    // The rest of the file reads as zeros again, at its size.
    FILE *f = fopen(pTemp->strPath.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<unsigned char> page(8192, 0xEE);
    ASSERT_EQ(fseek(f, (long)lwLastPage, SEEK_SET), 0);
    EXPECT_EQ(fread(page.data(), 1, page.size(), f), page.size());
    EXPECT_EQ(fgetc(f), EOF);
    fclose(f);
    EXPECT_EQ(std::count(page.begin() + 8, page.end(), 0), 8192 - 8);
}

TEST_F(TsOpen, HeaderOfAnotherDatabaseStopsTheOpen)
{
    const DbMakerDataFile &last = db_.vDataFiles.back();
    ASSERT_NE(last.byType, 1) << "a temporary file would be laid out again";
    // One bit of the verify code in the header's descriptor.
    ASSERT_TRUE(ApplyPatch(last.strPath, BytePatch::FlipByte(48, 0x01).Restamped(8192)));
    ELOGClearLastError();
    EXPECT_FALSE(Start());
    EXPECT_EQ(ELOGGetLastError(), TSERR_HEADER_MISMATCH);
    for (auto &df : db_.vDataFiles)
        EXPECT_EQ(TSGetFileHandle(df.wFileId), nullptr) << "closed again: " << df.wFileId;
}

// A file whose tablespace's first file is not listed any more: removed
// from disk and from the control file at open.
TEST_F(TsOpen, FileOfAMissingTablespaceIsRemoved)
{
    DataFileDesc_t d = NewDesc(home_.Join("orphan.dbf"), 2 * kExt);
    d.wFileId = 6;
    d.wTableSpaceId = 9;
    d.lwVerifyCode = db_.dbDesc.lwVerifyCode;
    ASSERT_TRUE(CRFStartup() && CRFMount(db_.strCtrlFile.c_str()));
    Handle_t h = ts_file_restore_file(&d);
    ASSERT_NE(h, nullptr);
    OSCloseFile(h);
    ASSERT_TRUE(CRFCreateDataFile(&d));
    CRFDismount();
    CRFShutdown();

    ASSERT_TRUE(Start());
    EXPECT_FALSE(TSDataFileIsValid(6));
    EXPECT_TRUE(ReadAll(d.szPath).empty());
    DataFileDesc_t c;
    EXPECT_FALSE(CRFGetDataFileDesc(6, &c));
    EXPECT_TRUE(TSDataFileIsValid(3)) << "the others stay";
    EXPECT_EQ(US_Undo_TsId, 1) << "the undo tablespace named at mount";
}

} // namespace
