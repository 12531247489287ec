// The archive-file list: which files are taken, their order, the chain and
// the coverage of the asked range.  The storage manager's file check is
// played by a stand-in that reads the archive file head as the log module
// writes it.
#include <cstring>
#include <string>
#include <vector>

#include "src/os/os_file.h"
#include "src/os/os_vmem.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log_desc.h"
#include "tests/fenlo/fl_test_util.h"

namespace {

// The archive-file check the storage manager answers: head verify code and
// current LVN of the mounted database, and [file begin, file end)
// overlapping [begin, end).
Bool_t standin_archive_check(const char *szFile, Lsn_t lsnBegin, Lsn_t lsnEnd, Lsn_t *plsnFileBegin,
                             Lsn_t *plsnFileEnd)
{
    if (szFile == nullptr || lsnBegin == 0 || lsnEnd == 0 || lsnEnd < lsnBegin || plsnFileBegin == nullptr ||
        plsnFileEnd == nullptr)
        return FALSE;
    DatabaseDesc_t db;
    if (!CRFGetDatabaseDesc(&db))
        return FALSE;
    Handle_t h = OSOpenFile(szFile, 512, TRUE);
    if (h == nullptr)
        return FALSE;
    // The head is copied into a local, so the buffer and the handle are released on a single path
    // before any field is judged.
    Caddr_t p = OSVirtualAlloc(512);
    Bool_t bOk = OSReadFile(h, p, 0, 1);
    LogArchiveFileHead_t head;
    memcpy(&head, p, sizeof head);
    OSVirtualFree(p);
    OSCloseFile(h);
    if (!bOk || head.lwVerifyCode != db.lwVerifyCode || head.lwCurrentLVN != db.lwCurrentLVN)
        return FALSE;
    // Both ranges are half-open, so touching is not overlapping: for [150, 250) a file [50, 150)
    // fails the first test and a file [250, 350) the second.
    if (!(lsnBegin < head.lsnEndLSN && head.lsnStartLSN < lsnEnd))
        return FALSE;
    *plsnFileBegin = head.lsnStartLSN;
    *plsnFileEnd = head.lsnEndLSN;
    return TRUE;
}

class FlArchTest : public FlTest {
protected:
    void SetUp() override
    {
        FlTest::SetUp();
        m_fnOld = FlSetArchiveCheck(standin_archive_check);
        make([](DbMakerSpec &s) { s.bArchive = true; });
    }
    void TearDown() override
    {
        FlSetArchiveCheck(m_fnOld);
        FlTest::TearDown();
    }

    void archive(const std::string &strName, Lsn_t lsnBegin, Lsn_t lsnEnd, Uint64_t lwVerify = 0)
    {
        const std::string strPath = m_db.strArchivePath + "/" + strName;
        Handle_t h = OSCreateFile(strPath.c_str(), 512, 2, FALSE);
        ASSERT_NE(h, nullptr);
        Caddr_t p = OSVirtualAlloc(512);
        LogArchiveFileHead_t head{};
        head.lwVerifyCode = lwVerify != 0 ? lwVerify : m_db.dbDesc.lwVerifyCode;
        head.lwCurrentLVN = m_db.dbDesc.lwCurrentLVN;
        head.lwBlocks = 2;
        head.lsnStartLSN = lsnBegin;
        head.lsnEndLSN = lsnEnd;
        memcpy(p, &head, sizeof head);
        ASSERT_TRUE(OSWriteFile(h, p, 0, 1, FALSE));
        OSVirtualFree(p);
        OSCloseFile(h);
    }

    std::vector<std::pair<Lsn_t, Lsn_t>> list(Lsn_t lsnBegin, Lsn_t lsnEnd, Uint32_t *pdwCode)
    {
        std::vector<std::pair<Lsn_t, Lsn_t>> v;
        // Stays null when get_allist raises an error, as the assignment is then not reached; the
        // caller gets an empty vector and the code.
        FileListEntryP_t pList = nullptr;
        *pdwCode =
            KvRaisedCode([&] { pList = get_allist(m_db.strCtrlFile.c_str(), lsnBegin, lsnEnd, TRUE); });
        FileListEntryP_t pPrev = nullptr;
        // Checks the back links on the way: the first entry's prev has to be null, and each later
        // one has to point to the entry before it.
        for (FileListEntryP_t p = pList; p != nullptr; pPrev = p, p = p->next) {
            EXPECT_EQ(p->prev, pPrev);
            v.push_back({p->alDesc.lsnBegin, p->alDesc.lsnEnd});
        }
        free_file_list(pList);
        return v;
    }

    FlArchiveCheckFN_t m_fnOld = nullptr;
};

using Ranges = std::vector<std::pair<Lsn_t, Lsn_t>>;

} // namespace

TEST_F(FlArchTest, FilesAreSortedAndChained)
{
    archive("a1", 100, 200);
    archive("a2", 200, 300);
    archive("a3", 400, 500);
    // Made last and named after a3 but earlier in LSN, so neither name order nor creation order
    // gives the expected result.
    archive("a4", 300, 400);
    archive("old", 50, 100);        // ends before the range
    archive("other", 150, 450, 42); // another database's file
    Uint32_t dwCode = 1;
    // Files are taken whole: the first begins at 100 although the range asked for begins at 150.
    EXPECT_EQ(list(150, 450, &dwCode), (Ranges{{100, 200}, {200, 300}, {300, 400}, {400, 500}}));
    EXPECT_EQ(dwCode, 0u);
}

TEST_F(FlArchTest, BoundariesOfTheOverlapRule)
{
    archive("below", 50, 150);
    archive("in", 150, 250);
    archive("above", 250, 350);
    Uint32_t dwCode = 1;
    EXPECT_EQ(list(150, 250, &dwCode), (Ranges{{150, 250}}));
    EXPECT_EQ(dwCode, 0u);
}

TEST_F(FlArchTest, GapOrMissingEndsFailTheCaller)
{
    archive("a1", 100, 200);
    archive("a2", 200, 300);
    archive("a3", 400, 500);
    Uint32_t dwCode = 0;
    EXPECT_TRUE(list(150, 450, &dwCode).empty());
    EXPECT_EQ(dwCode, ERR_FZR_LOG_FAILURE);
    // The chain from 150 reaches 300, where the gap begins, so the message names 300 up to the
    // asked end, 450.
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("300 - 450"), std::string::npos);

    EXPECT_TRUE(list(50, 250, &dwCode).empty()); // the start is missing
    EXPECT_EQ(dwCode, ERR_FZR_LOG_FAILURE);
    EXPECT_TRUE(list(450, 600, &dwCode).empty()); // the end is missing
    EXPECT_EQ(dwCode, ERR_FZR_LOG_FAILURE);
    EXPECT_TRUE(list(600, 700, &dwCode).empty()); // nothing at all
    EXPECT_EQ(dwCode, ERR_FZR_LOG_FAILURE);
    // The same folder still serves a range that its files cover; the gap beyond 300 does not
    // matter to it.
    EXPECT_EQ(list(100, 300, &dwCode), (Ranges{{100, 200}, {200, 300}}));
    EXPECT_EQ(dwCode, 0u);
}

TEST_F(FlArchTest, NoListWithoutArchivingAndNoGuessWithoutCheck)
{
    archive("a1", 100, 200);
    // The file covers the whole range, so the failure comes from the missing check alone.
    FlSetArchiveCheck(nullptr);
    Uint32_t dwCode = 0;
    EXPECT_TRUE(list(100, 200, &dwCode).empty());
    EXPECT_EQ(dwCode, ERR_FZR_LOG_FAILURE);
    // Put back so that the empty list below, now with code 0, is due to archiving being off.
    FlSetArchiveCheck(standin_archive_check);

    ASSERT_TRUE(CRFStartup());
    ASSERT_TRUE(CRFMount(m_db.strCtrlFile.c_str()));
    ASSERT_TRUE(CRFSetDatabaseArchiveStatus(0, nullptr));
    CRFDismount();
    CRFShutdown();
    EXPECT_TRUE(list(100, 200, &dwCode).empty());
    EXPECT_EQ(dwCode, 0u);
}

TEST_F(FlArchTest, ARecoveryWalksTheChainFromTheFolderUpToItsFirstGap)
{
    archive("a1", 100, 200);
    archive("a2", 200, 300);
    archive("a3", 400, 500);
    ASSERT_TRUE(CRFStartup());
    ASSERT_TRUE(CRFMount(m_db.strCtrlFile.c_str()));
    auto walk = [&](Lsn_t lsnBegin, Lsn_t lsnEnd, Uint32_t *pdwCode) {
        Ranges v;
        FileListEntryP_t pList = nullptr;
        *pdwCode = KvRaisedCode(
            [&] { pList = get_allist_in_folder(m_db.strArchivePath.c_str(), lsnBegin, lsnEnd); });
        for (FileListEntryP_t p = pList; p != nullptr; p = p->next)
            v.push_back({p->alDesc.lsnBegin, p->alDesc.lsnEnd});
        free_file_list(pList);
        return v;
    };
    Uint32_t dwCode = 1;
    // After a backup ending at 150, to the highest LSN: the redo gets the
    // chain up to the gap, and no error for the range it does not cover.
    EXPECT_EQ(walk(150, ~(Lsn_t)0, &dwCode), (Ranges{{100, 200}, {200, 300}}));
    EXPECT_EQ(dwCode, 0u);
    // No file reaches 600. The walk gives an empty list without an error, where get_allist raises
    // ERR_FZR_LOG_FAILURE for such a range.
    EXPECT_TRUE(walk(600, ~(Lsn_t)0, &dwCode).empty());
    EXPECT_EQ(dwCode, 0u);
    EXPECT_TRUE(get_allist_in_folder("", 100, 200) == nullptr);
    CRFDismount();
    CRFShutdown();
}
