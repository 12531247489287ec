// The command's view of a database's files: look-ups in the path
// configuration file, the descriptor cache, file lists, relocation.
#include <unistd.h>

#include <cstring>
#include <vector>

#include "src/os/os_file.h"
#include "src/os/os_vmem.h"
#include "src/storage/ctrlfile/crf.h"
#include "storage/page.h"
#include "tests/fenlo/fl_test_util.h"

namespace {

// Keeps the list's own order, so the tests can compare order as well as content. It reads dfDesc,
// so it suits data file lists only; log group lists fill lgDesc.
std::vector<Id16_t> data_ids(FileListEntryP_t p)
{
    std::vector<Id16_t> v;
    for (; p != nullptr; p = p->next)
        v.push_back(p->dfDesc.wFileId);
    return v;
}

// Gives every file its own tablespace and a size that follows from its id: df(1) has 16 pages,
// df(3) has 32. A byType of 1 marks a temporary file.
DbMakerDataFile df(Id16_t id, uint8_t byType = 0)
{
    DbMakerDataFile f;
    f.wFileId = id;
    f.wTableSpaceId = id;
    f.byType = byType;
    f.dwPages = 8 * (id + 1);
    return f;
}

} // namespace

TEST_F(FlTest, MakerWritesWholePagesWithValidCheckWords)
{
    make([](DbMakerSpec &s) { s.lwOfflineScn = 0x1234567890ull; });
    Caddr_t p = OSVirtualAlloc(8192);
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        SCOPED_TRACE(f.strPath);
        Handle_t h = OSOpenFile(f.strPath.c_str(), 8192, TRUE);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(OSGetFileSize(h), f.dwPages);
        // Reading one page at a time lets a failure name the page, which a single read of the
        // whole file could not.
        for (Id32_t i = 0; i < f.dwPages; ++i)
            ASSERT_TRUE(OSReadFile(h, p, i, 1)) << "page " << i; // the read checks the check word
        ASSERT_TRUE(OSReadFile(h, p, 0, 1));
        EXPECT_EQ(reinterpret_cast<PageP_t>(p)->byPageType, PAGE_TYPE_FILE_HEADER);
        // The descriptor starts 48 bytes into page 0. Copying it into a local avoids reading the
        // structure through a raw byte pointer.
        DataFileDesc_t d;
        memcpy(&d, p + 48, sizeof d);
        EXPECT_EQ(d.wFileId, f.wFileId);
        EXPECT_EQ(d.lwVerifyCode, m_db.dbDesc.lwVerifyCode);
        EXPECT_STREQ(d.szPath, f.strPath.c_str());
        OSCloseFile(h);
    }
    EXPECT_EQ(crf_get_database_scn(m_db.strCtrlFile.c_str()), 0x1234567890ull);
    OSVirtualFree(p);
}

TEST_F(FlTest, MakerPutsTheUndoControlPageIntoTheFirstFileOfTheUndoTablespace)
{
    // File ids that differ from the tablespace id, and a second undo file.
    make([](DbMakerSpec &s) {
        // Files 7 and 8 both belong to tablespace 5, and no file has the id 5. Code that took the
        // tablespace id for a file id would therefore find no file.
        s.vDataFiles = {df(0), df(7), df(8)};
        s.vDataFiles[1].wTableSpaceId = 5;
        s.vDataFiles[2].wTableSpaceId = 5;
        s.wUndoTsId = 5;
        s.lwOfflineScn = 0xABCDEF12345ull;
    });
    EXPECT_EQ(crf_get_database_scn(m_db.strCtrlFile.c_str()), 0xABCDEF12345ull);
    // Only that file holds the control page.
    Caddr_t p = OSVirtualAlloc(8192);
    for (size_t i = 0; i < m_db.vDataFiles.size(); ++i) {
        Handle_t h = OSOpenFile(m_db.vDataFiles[i].strPath.c_str(), 8192, TRUE);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(OSReadFile(h, p, 2, 1));
        // Compares two truth values, so it checks both ways: the file at index 1 must have the
        // control page and the others must not. Page 2 exists in each, as the smallest file,
        // df(0), has 8 pages.
        EXPECT_EQ(reinterpret_cast<PageP_t>(p)->byPageType == PAGE_TYPE_UNDO_CTRL, i == 1) << "file " << i;
        OSCloseFile(h);
    }
    OSVirtualFree(p);
}

TEST_F(FlTest, PathConfigurationLookups)
{
    make();
    std::string s;
    char *sz = nullptr;
    // The look-ups return a string that the caller has to release with free.
    ASSERT_RAISES(0, sz = get_bk_crf_path(m_home.Path().c_str(), "DB1"));
    EXPECT_EQ(std::string(sz), m_db.strCtrlFile);
    free(sz);
    ASSERT_RAISES(0, sz = get_bk_crf_enc((m_home.Path() + "/").c_str(), "DB1"));
    EXPECT_STREQ(sz, "DATABASE_ENC=UTF8");
    free(sz);

    // Both look-ups raise the same code for an unknown database, so only the message shows which
    // one failed.
    EXPECT_RAISES(ERR_CFG_FAILURE, get_bk_crf_path(m_home.Path().c_str(), "NOPE"));
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("获取数据库的控制文件路径失败"), std::string::npos);
    EXPECT_RAISES(ERR_CFG_FAILURE, get_bk_crf_enc(m_home.Path().c_str(), "NOPE"));
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("获取数据库的数据库编码失败"), std::string::npos);

    ASSERT_RAISES(0, sz = get_rs_crf_path(m_home.Path().c_str(), "DB1"));
    EXPECT_EQ(std::string(sz), m_db.strCtrlFile);
    free(sz);
    // Unlike the backup look-up, the restore look-up accepts a name that is not configured and
    // builds the default path from the home folder and the name.
    ASSERT_RAISES(0, sz = get_rs_crf_path(m_home.Path().c_str(), "NEWDB"));
    EXPECT_EQ(std::string(sz), m_home.Path() + "/admin/NEWDB.ctrl");
    free(sz);
    // A trailing slash on the home folder must not show up as a double slash in the built path.
    ASSERT_RAISES(0, sz = get_rs_crf_path((m_home.Path() + "/").c_str(), "NEWDB"));
    EXPECT_EQ(std::string(sz), m_home.Path() + "/admin/NEWDB.ctrl");
    free(sz);
}

TEST_F(FlTest, DescriptorCacheIgnoresThePathUntilReload)
{
    make();
    // The copy keeps the home folder of the first database, so both live side by side; only the
    // name and archiving differ.
    DbMakerSpec other = m_spec;
    other.strName = "DB2";
    other.bArchive = true;
    DbMakerResult r2;
    std::string strError;
    ASSERT_TRUE(DbMakeDatabase(other, &r2, &strError)) << strError;

    const DatabaseDesc_t *p1 = nullptr, *p2 = nullptr;
    // TRUE reads the control file and fills the cache. FALSE then returns the same pointer
    // although another path is given, so p2 still describes DB1. The pointer belongs to the cache
    // and is not freed here.
    ASSERT_RAISES(0, p1 = crf_get_database_desc(m_db.strCtrlFile.c_str(), TRUE));
    EXPECT_STREQ(p1->szName, "DB1");
    ASSERT_RAISES(0, p2 = crf_get_database_desc(r2.strCtrlFile.c_str(), FALSE));
    EXPECT_EQ(p1, p2);
    EXPECT_STREQ(p2->szName, "DB1");
    // Also answered from the cache: the path names DB2, yet the code returned is that of DB1.
    EXPECT_EQ(get_database_verify_code(r2.strCtrlFile.c_str()), m_db.dbDesc.lwVerifyCode);
    char *sz = nullptr;
    // TRUE forces a reload, so from here on the cache describes DB2.
    ASSERT_RAISES(0, sz = get_alpath(r2.strCtrlFile.c_str(), TRUE));
    EXPECT_EQ(std::string(sz != nullptr ? sz : ""), r2.strArchivePath);
    free(sz);
    EXPECT_EQ(get_backup_lsn(nullptr), 512u); // from the cache, no path needed
}

TEST_F(FlTest, ControlFileFailuresCarryTheEngineText)
{
    make();
    EXPECT_RAISES(ERR_FZR_CRF_FAILURE, crf_get_database_desc((m_home.Path() + "/none.ctrl").c_str(), TRUE));
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("none.ctrl"), std::string::npos);
    // Corrupt the descriptor block: its check word no longer matches.
    {
        FILE *f = fopen(m_db.strCtrlFile.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // Overwrites one byte in place; "r+b" keeps the rest of the file. The damage relies on the
        // byte at offset 100 not being '#' already.
        fseek(f, 100, SEEK_SET);
        fputc('#', f);
        fclose(f);
    }
    EXPECT_RAISES(ERR_FZR_CRF_FAILURE, crf_get_database_desc(m_db.strCtrlFile.c_str(), TRUE));
    // The raised code is the general one for control file trouble; the engine's own last error
    // survives beside it and gives the precise cause.
    EXPECT_EQ(ELOGGetLastError(), CRFERR_BLOCK_IO);
    EXPECT_RAISES(ERR_FZR_CRF_FAILURE, crf_get_database_scn(m_db.strCtrlFile.c_str()));
}

TEST_F(FlTest, DataFileListIsReversedAndLeavesTemporaryFilesOut)
{
    make([](DbMakerSpec &s) {
        s.vDataFiles = {df(1), df(2, 1), df(3)};
        // The files use tablespaces 1 to 3, so this value matches none of them and the database
        // has no undo file.
        s.wUndoTsId = 0xFFFF;
    });
    FileListEntryP_t pList = nullptr;
    // A site image takes every file, temporary ones included. The head of the list is the last
    // file, which is why the ids run downwards.
    ASSERT_RAISES(0, pList = get_dflist(m_db.strCtrlFile.c_str(), FALSE, AG_BKMODE_SITE_IMAGE));
    EXPECT_EQ(data_ids(pList), (std::vector<Id16_t>{3, 2, 1}));
    // The head is file 3, with 8 * (3 + 1) = 32 pages of 8192 bytes, so 262144 bytes.
    EXPECT_EQ(pList->dfDesc.lwSize, 4u * 8 * 8192); // what the file system reports
    free_file_list(pList);

    // A full backup leaves out temporary file 2. With FALSE it is only skipped and stays on disk.
    ASSERT_RAISES(0, pList = get_dflist(m_db.strCtrlFile.c_str(), FALSE, AG_BKMODE_FULL));
    EXPECT_EQ(data_ids(pList), (std::vector<Id16_t>{3, 1}));
    free_file_list(pList);
    EXPECT_EQ(access(m_db.vDataFiles[1].strPath.c_str(), F_OK), 0);

    // TRUE returns the same list but also deletes the temporary file from disk, so this call has
    // to come after the checks that need the file.
    ASSERT_RAISES(0, pList = get_dflist(m_db.strCtrlFile.c_str(), TRUE, AG_BKMODE_FULL));
    EXPECT_EQ(data_ids(pList), (std::vector<Id16_t>{3, 1}));
    free_file_list(pList);
    EXPECT_NE(access(m_db.vDataFiles[1].strPath.c_str(), F_OK), 0);

    EXPECT_RAISES(ERR_FZR_CRF_FAILURE, get_dflist((m_home.Path() + "/x.ctrl").c_str(), FALSE, 1));
}

TEST_F(FlTest, LogGroupListIsReversed)
{
    make([](DbMakerSpec &s) {
        s.vLogGroups.resize(3);
        // The ids become 0, 2 and 4. The gaps matter: a walk that stopped at the first unused id
        // would list group 0 alone.
        for (uint16_t i = 0; i < 3; ++i)
            s.vLogGroups[i].wGroupId = (uint16_t)(i * 2);
    });
    FileListEntryP_t pList = nullptr;
    ASSERT_RAISES(0, pList = get_ollist(m_db.strCtrlFile.c_str(), TRUE));
    std::vector<Id16_t> v;
    for (FileListEntryP_t p = pList; p != nullptr; p = p->next)
        v.push_back(p->lgDesc.wFileId);
    EXPECT_EQ(v, (std::vector<Id16_t>{4, 2, 0}));
    EXPECT_EQ(pList->lgDesc.lwInitBlocks, 64u);
    free_file_list(pList);
    // Without the start the module must already hold the file.
    EXPECT_RAISES(ERR_FZR_CRF_FAILURE, get_ollist(m_db.strCtrlFile.c_str(), FALSE));
}

TEST(FlReplace, FileNameGoesIntoTheNewFolder)
{
    struct Case {
        const char *szOld, *szFolder;
        int nLevels;
        const char *szWant;
    };
    // nLevels is the number of old parent folders kept in front of the file name: with 1, "db"
    // survives. A doubled separator counts as one and is copied as it stands. Either slash ends a
    // folder in the old path, a separator is added only where the new folder lacks one, and a null
    // folder leaves the path unchanged.
    const Case aCases[] = {
        {"/data/db/a.dbf", "/new/", 0, "/new/a.dbf"}, {"/data/db/a.dbf", "/new", 0, "/new/a.dbf"},
        {"D:\\db\\a.dbf", "/x", 0, "/x/a.dbf"},       {"/data/db/a.dbf", "C:\\n\\", 0, "C:\\n\\a.dbf"},
        {"/data/db//a.dbf", "/n", 1, "/n/db//a.dbf"}, {"/data/db/a.dbf", nullptr, 0, "/data/db/a.dbf"},
    };
    for (const Case &c : aCases) {
        char sz[256];
        ASSERT_RAISES(0, replace_file_path(c.szOld, c.szFolder, sz, sizeof sz, c.nLevels));
        EXPECT_STREQ(sz, c.szWant) << c.szOld;
    }
    // The full result "/new/a.dbf" has 10 characters; 8 bytes hold the first 7 and the terminator.
    char sz[8];
    ASSERT_RAISES(0, replace_file_path("/data/a.dbf", "/new", sz, sizeof sz, 0));
    EXPECT_STREQ(sz, "/new/a."); // cut to the buffer
    // An old path without any separator has no folder to replace and is refused.
    EXPECT_RAISES(ERR_OS_FILE_FAILURE, replace_file_path("a.dbf", "/x", sz, sizeof sz, 0));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, replace_file_path(nullptr, "/x", sz, sizeof sz, 0));
}

TEST_F(FlTest, RelocationByFolders)
{
    make([](DbMakerSpec &s) {
        s.bArchive = true;
        s.vDataFiles = {df(1), df(2, 1)};
        s.wUndoTsId = 0xFFFF;
    });
    // The folders are given in the order data, log, archive. Backslashes are stored as forward
    // slashes, so "\nl" becomes "/nl". The archive folder is taken over whole, while data and log
    // folders get the old file name appended.
    ASSERT_EQ(KvRaisedCode([&] {
                  alter_path_in_crf(m_db.strCtrlFile.c_str(), "/nd", "\\nl", "C:\\arch\\x", nullptr);
              }),
              0u);
    // Reading back needs the module started and the control file mounted before any descriptor is
    // fetched. Both steps are undone in reverse order before the next relocation.
    ASSERT_TRUE(CRFStartup());
    ASSERT_TRUE(CRFMount(m_db.strCtrlFile.c_str()));
    DataFileDesc_t d;
    ASSERT_TRUE(CRFGetDataFileDesc(1, &d));
    EXPECT_STREQ(d.szPath, "/nd/df1.dbf");
    ASSERT_TRUE(CRFGetDataFileDesc(2, &d));
    EXPECT_STREQ(d.szPath, "/nd/df2.dbf"); // temporary: moved as well
    LogFileDesc_t l;
    ASSERT_TRUE(CRFGetLogGroupDesc(1, &l));
    EXPECT_STREQ(l.szPath, "/nl/log1.log");
    DatabaseDesc_t db;
    ASSERT_TRUE(CRFGetDatabaseDesc(&db));
    EXPECT_STREQ(db.szArchivePath, "C:/arch/x");
    EXPECT_EQ(db.byNeedArchiving, 1);
    CRFDismount();
    CRFShutdown();

    // Nothing to do: the control file is not even opened.
    EXPECT_RAISES(0, alter_path_in_crf("/no/such.ctrl", nullptr, nullptr, nullptr, nullptr));
    // A relocated path the control file cannot hold is refused, not cut.
    const std::string strLong(300, 'd');
    // With the file name added, the path of file 1 would be 1 + 300 + 8 = 309 characters long.
    EXPECT_EQ(KvRaisedCode([&] {
                  alter_path_in_crf(m_db.strCtrlFile.c_str(), ("/" + strLong).c_str(), nullptr, nullptr,
                                    nullptr);
              }),
              ERR_FZR_CRF_FAILURE);
}

// A file moved onto the path another file still carries (a -> b while
// b -> c) must not take the other file along: each file ends where its own
// entry says.
TEST_F(FlTest, RelocationOntoAnotherFilesOldPathMovesEachFileOnce)
{
    const std::string a = m_home.Join("a"), b = m_home.Join("b"), c = m_home.Join("c");
    // The folders must exist before make runs, because the maker creates the data files in them.
    for (const std::string &dir : {a, b, c})
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    make([&](DbMakerSpec &s) {
        s.vDataFiles = {df(1), df(2)};
        s.vDataFiles[0].strPath = a + "/x.dbf";
        s.vDataFiles[1].strPath = b + "/x.dbf";
        s.wUndoTsId = 0xFFFF;
        s.vLogGroups.resize(1);
    });
    // The order of the entries is the point. Once file 1 has moved from a to b, its path equals
    // the old path of the next entry; a second search by path would match it again and carry it on
    // to c. The log file is named without a newpath, so it is covered by the record but stays put.
    m_home.Write("swap.xml", "<r><Operation>restore</Operation><FileList count='3'>"
                             "<FilePath type='log_file' oldpath='" +
                                 m_db.vLogGroups[0].strPath +
                                 "'/>"
                                 "<FilePath type='data_file' oldpath='" +
                                 a + "/x.dbf' newpath='" + b +
                                 "'/>"
                                 "<FilePath type='data_file' oldpath='" +
                                 b + "/x.dbf' newpath='" + c +
                                 "'/>"
                                 "</FileList></r>");
    BrParaP_t pRec = nullptr;
    ASSERT_RAISES(0, pRec = imp_brpara_from_file(m_home.Join("swap.xml").c_str()));
    ASSERT_RAISES(0, alter_path_in_crf(m_db.strCtrlFile.c_str(), nullptr, nullptr, nullptr, pRec));
    ASSERT_TRUE(CRFStartup());
    ASSERT_TRUE(CRFMount(m_db.strCtrlFile.c_str()));
    DataFileDesc_t d;
    ASSERT_TRUE(CRFGetDataFileDesc(1, &d));
    EXPECT_EQ(std::string(d.szPath), b + "/x.dbf");
    ASSERT_TRUE(CRFGetDataFileDesc(2, &d));
    EXPECT_EQ(std::string(d.szPath), c + "/x.dbf");
    CRFDismount();
    CRFShutdown();
    free_brpara(pRec);
}

TEST_F(FlTest, RelocationByParameterRecord)
{
    make([](DbMakerSpec &s) {
        s.bArchive = true;
        // Files 3 and 4 are temporary; files 1 and 2 are ordinary and must both be named in the
        // record.
        s.vDataFiles = {df(1), df(2), df(3, 1), df(4, 1)};
        s.wUndoTsId = 0xFFFF;
        s.vLogGroups.resize(1);
    });
    const std::string d1 = m_db.vDataFiles[0].strPath, d2 = m_db.vDataFiles[1].strPath;
    const std::string t3 = m_db.vDataFiles[2].strPath, t4 = m_db.vDataFiles[3].strPath;
    const std::string l0 = m_db.vLogGroups[0].strPath;
    // Temporary file 3 is named, temporary file 4 is not (and need not be).
    m_home.Write("rp.xml", "<r><Operation>restore</Operation><FileList count='6'>"
                           "<FilePath type='data_file' oldpath='" +
                               d1 +
                               "' newpath='/p1'/>"
                               "<FilePath type='data_file' oldpath='" +
                               d2 +
                               "'/>"
                               "<FilePath type='data_file' oldpath='" +
                               t3 +
                               "' newpath='/p3'/>"
                               "<FilePath type='log_file' oldpath='" +
                               l0 +
                               "' newpath='\\p2'/>"
                               "<FilePath type='archlog_path' oldpath='/old/arch1' newpath='/na'/>"
                               "<FilePath type='archlog_path' oldpath='/old/arch2' newpath='/nb/'/>"
                               "</FileList></r>");
    BrParaP_t pRec = nullptr;
    ASSERT_RAISES(0, pRec = imp_brpara_from_file(m_home.Join("rp.xml").c_str()));
    // A folder is passed together with the record to show that the record wins: file 2 has no
    // newpath and keeps its old path instead of moving to "/ignored".
    ASSERT_EQ(KvRaisedCode(
                  [&] { alter_path_in_crf(m_db.strCtrlFile.c_str(), "/ignored", nullptr, nullptr, pRec); }),
              0u);
    ASSERT_TRUE(CRFStartup());
    ASSERT_TRUE(CRFMount(m_db.strCtrlFile.c_str()));
    DataFileDesc_t d;
    ASSERT_TRUE(CRFGetDataFileDesc(1, &d));
    EXPECT_STREQ(d.szPath, "/p1/df1.dbf");
    ASSERT_TRUE(CRFGetDataFileDesc(2, &d));
    EXPECT_EQ(std::string(d.szPath), d2);
    ASSERT_TRUE(CRFGetDataFileDesc(3, &d));
    EXPECT_STREQ(d.szPath, "/p3/df3.dbf");
    ASSERT_TRUE(CRFGetDataFileDesc(4, &d));
    EXPECT_EQ(std::string(d.szPath), t4);
    LogFileDesc_t l;
    ASSERT_TRUE(CRFGetLogGroupDesc(0, &l));
    EXPECT_STREQ(l.szPath, "/p2/log0.log");
    DatabaseDesc_t db;
    ASSERT_TRUE(CRFGetDatabaseDesc(&db));
    // The stored path is the newpath joined with the last part of the oldpath: "/nb/" and "arch2".
    EXPECT_STREQ(db.szArchivePath, "/nb/arch2"); // the last archive entry wins
    CRFDismount();
    CRFShutdown();
    free_brpara(pRec);

    // A file the record does not name refuses the relocation.
    m_home.Write("rp2.xml", "<r><Operation>restore</Operation><FileList count='1'>"
                            "<FilePath type='data_file' oldpath='/p1/df1.dbf' newpath='/q'/></FileList></r>");
    // File 1 is named by its path after the first relocation, so its entry matches. The count is
    // right too, so the import succeeds and the refusal comes from the relocation, which finds
    // file 2 unnamed.
    ASSERT_RAISES(0, pRec = imp_brpara_from_file(m_home.Join("rp2.xml").c_str()));
    EXPECT_RAISES(ERR_BR_INVALID_RESTORE_FILE_PARA,
                  alter_path_in_crf(m_db.strCtrlFile.c_str(), nullptr, nullptr, nullptr, pRec));
    free_brpara(pRec);
}

namespace {
// Damages block 3 when it is read alone: the mount reads the entry blocks
// in one run and passes, the scan's own read of the block (and its repeat)
// fails its check word.
int g_nBlock3Reads = 0;
// Only the caller's buffer is changed, never the file. Offset 1536 with a length of 512 singles
// out block 3 read alone, and r > 100 makes sure the byte to be flipped was really read.
ssize_t pread_block3_fails_after_mount(int fd, void *pBuf, size_t n, off_t off)
{
    ssize_t r = pread(fd, pBuf, n, off);
    if (off == 3 * 512 && n == 512 && r > 100) {
        ++g_nBlock3Reads;
        static_cast<unsigned char *>(pBuf)[100] ^= 0x10;
    }
    return r;
}
} // namespace

TEST_F(FlTest, ScanThatCannotReadABlockFailsInsteadOfEndingEarly)
{
    make([](DbMakerSpec &s) {
        s.vDataFiles = {df(1), df(2), df(3)};
        s.wUndoTsId = 0xFFFF;
    });
    // The counter is global and outlives a test run, so it starts from zero here.
    g_nBlock3Reads = 0;
    // The hook applies to the whole process. The previous function is kept and put back before any
    // check, so a failed expectation cannot leave it installed.
    OSFilePreadFN_t fnOld = os_file_set_pread_fn(pread_block3_fails_after_mount);
    // Should the call wrongly succeed, the list it returns is still freed.
    Uint32_t dwCode =
        KvRaisedCode([&] { free_file_list(get_dflist(m_db.strCtrlFile.c_str(), FALSE, AG_BKMODE_FULL)); });
    os_file_set_pread_fn(fnOld);
    EXPECT_EQ(dwCode, ERR_FZR_CRF_FAILURE);
    // At least two hits mean the read was repeated before the scan gave up, and that the failure
    // came from the hook and not from something earlier.
    EXPECT_GE(g_nBlock3Reads, 2);
}
