// Mounting a control file, and the block bookkeeping that mount rebuilds:
// refusals, free-block reuse, growth, remount, relocation and scans.
#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include <unistd.h>

#include "src/os/os_file.h"
#include "src/os/os_thread.h"
#include "tests/storage/ctrlfile/crf_test_util.h"

namespace {

// Takes control files through create, mount, change and remount, and checks the calls' answers
// together with the bookkeeping that mount rebuilds: which block each data file and log group has,
// and which blocks are free. A test usually starts from a new two-block file and adds entries;
// where it damages or resizes the file from outside, it does so while the file is not mounted and
// then mounts it again. The two scan helpers turn a whole find walk into a list of ids, and
// several tests also read the module's position arrays directly.
std::vector<Id16_t> scan_data_ids()
{
    std::vector<Id16_t> v;
    Handle_t h = CRFFindDataFileBegin();
    EXPECT_NE(h, nullptr);
    DataFileDesc_t d;
    while (CRFFindDataFileNext(h, &d))
        v.push_back(d.wFileId);
    CRFFindDataFileClose(h);
    return v;
}

// Keeps the ids in the order the walk returns them, so a caller can compare order as well as
// content. The handle is closed here, which leaves no scan open when the caller dismounts.
std::vector<Id16_t> scan_log_ids()
{
    std::vector<Id16_t> v;
    Handle_t h = CRFFindLogGroupBegin();
    EXPECT_NE(h, nullptr);
    LogFileDesc_t l;
    while (CRFFindLogGroupNext(h, &l))
        v.push_back(l.wFileId);
    CRFFindLogGroupClose(h);
    return v;
}

} // namespace

// A file mounts with 1 to 1282 blocks: two leading blocks, then at most 1024 data files and 256
// log groups, 2 + 1024 + 256 = 1282. The cases stand on both sides of each end of that range.
TEST_F(CrfTest, BlockCountsDecideWhetherTheFileMounts)
{
    struct Case {
        Count32_t dwBlocks;
        bool bMounts;
    };
    for (const Case &c :
         {Case{1, true}, Case{2, true}, Case{0, false}, Case{1283, false}, Case{1282, true}}) {
        SCOPED_TRACE(c.dwBlocks);
        OSDeleteFile(m_strCtrl.c_str());
        DatabaseDesc_t db{};
        strcpy(db.szName, "DB");
        ASSERT_TRUE(CRFCreateCtrlFile(m_strCtrl.c_str(), &db));
        if (c.dwBlocks == 0)
            ASSERT_EQ(truncate(m_strCtrl.c_str(), 0), 0);
        else
            set_blocks(c.dwBlocks);
        ELOGClearLastError();
        EXPECT_EQ(CRFMount(m_strCtrl.c_str()) ? true : false, c.bMounts);
        if (c.bMounts) {
            // Blocks added by resizing hold no entries, so even the file of 1282 blocks mounts
            // with both scans empty.
            EXPECT_TRUE(scan_data_ids().empty());
            EXPECT_TRUE(scan_log_ids().empty());
            CRFDismount();
        } else {
            EXPECT_EQ(ELOGGetLastError(), CRFERR_BAD_FILE);
            EXPECT_NE(std::string(ELOGGetLastErrorMsg()).find(m_strCtrl), std::string::npos);
            EXPECT_EQ(CRF_m_hCtrlFile, nullptr);
        }
    }
}

TEST_F(CrfTest, BadEntriesRefuseTheWholeFile)
{
    struct Case {
        const char *szWhat;
        void (*fnPatch)(CRFBlockP_t);
    };
    // Each patch spoils the second entry, which was written with data-file id 2. Id 1 then
    // collides with the entry in block 2, while 1024 and 256 are the first ids past the ranges 0
    // to 1023 and 0 to 255.
    const Case aCases[] = {
        {"duplicate data-file id", [](CRFBlockP_t p) { p->dfDesc.wFileId = 1; }},
        {"data-file id 1024", [](CRFBlockP_t p) { p->dfDesc.wFileId = 1024; }},
        {"log-group id 256",
         [](CRFBlockP_t p) {
             // The type changes too, so that the id is held against the log-group limit; as a
             // data-file id 256 would be in range.
             p->byType = CRF_BLOCK_LOGGROUP;
             p->lgDesc.wFileId = 256;
         }},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        OSDeleteFile(m_strCtrl.c_str());
        create_and_mount();
        DataFileDesc_t d1 = data_file(1, 1, "/d/1"), d2 = data_file(2, 1, "/d/2");
        ASSERT_TRUE(CRFCreateDataFile(&d1));
        ASSERT_TRUE(CRFCreateDataFile(&d2));
        CRFDismount();
        // Entries start at block 2, so block 3 holds d2. patch_block stamps a new check word, so
        // it is the id that makes the mount refuse, not a stale checksum.
        patch_block(3, c.fnPatch);
        EXPECT_FALSE(CRFMount(m_strCtrl.c_str()));
        EXPECT_EQ(ELOGGetLastError(), CRFERR_BAD_FILE);
        EXPECT_EQ(CRF_m_hCtrlFile, nullptr);
        DatabaseDesc_t db;
        EXPECT_FALSE(CRFGetDatabaseDesc(&db)); // nothing stays open
    }
}

// Ids index the position arrays, so the limit has to be checked before any lookup, in create, get
// and drop alike. 1024 and 256 are the first indexes past the end, and 0xFFFF is the largest
// 16-bit id.
TEST_F(CrfTest, OutOfRangeIdsAreRefusedBeforeUse)
{
    create_and_mount();
    DataFileDesc_t d = data_file(1024, 0, "/d/big");
    ELOGClearLastError();
    EXPECT_FALSE(CRFCreateDataFile(&d));
    EXPECT_EQ(ELOGGetLastError(), CRFERR_BAD_FILE);
    LogFileDesc_t l = log_group(256, "/l/big");
    EXPECT_FALSE(CRFCreateLogGroup(&l));
    EXPECT_EQ(ELOGGetLastError(), CRFERR_BAD_FILE);
    DataFileDesc_t out;
    LogFileDesc_t lout;
    EXPECT_FALSE(CRFGetDataFileDesc(1024, &out));
    EXPECT_FALSE(CRFGetDataFileDesc(0xFFFF, &out));
    EXPECT_FALSE(CRFGetLogGroupDesc(256, &lout));
    EXPECT_FALSE(CRFDropDataFile(5000, 0, TRUE));
    EXPECT_FALSE(CRFDropLogGroup(300, TRUE));
    EXPECT_EQ(crf_raw_file(m_strCtrl).size(), 1024u); // nothing was allocated
}

// The second create must fail without touching the first entry: the message names the refused path
// /d/b, while the stored path stays /d/a.
TEST_F(CrfTest, TakenIdIsRefused)
{
    create_and_mount();
    DataFileDesc_t d = data_file(4, 4, "/d/a"), d2 = data_file(4, 4, "/d/b");
    ASSERT_TRUE(CRFCreateDataFile(&d));
    EXPECT_FALSE(CRFCreateDataFile(&d2));
    EXPECT_EQ(ELOGGetLastError(), CRFERR_BAD_FILE);
    EXPECT_NE(std::string(ELOGGetLastErrorMsg()).find("/d/b"), std::string::npos);
    DataFileDesc_t out;
    ASSERT_TRUE(CRFGetDataFileDesc(4, &out));
    EXPECT_STREQ(out.szPath, "/d/a");
}

TEST_F(CrfTest, DroppedBlockIsReusedElseTheFileGrowsByOne)
{
    create_and_mount();
    // The three ids take blocks 2, 3 and 4 in the order they are created.
    for (Id16_t id : {10, 11, 12}) {
        DataFileDesc_t d = data_file(id, id, "/d/" + std::to_string(id));
        ASSERT_TRUE(CRFCreateDataFile(&d));
    }
    EXPECT_EQ(CRF_m_adwDataFilePos[11], 3u);
    ASSERT_TRUE(CRFDropDataFile(11, 0, TRUE));
    // Position 0 stands for an id without a block. No entry can have it, because entries start at
    // block 2.
    EXPECT_EQ(CRF_m_adwDataFilePos[11], 0u);

    LogFileDesc_t l = log_group(0, "/l/0");
    ASSERT_TRUE(CRFCreateLogGroup(&l));
    // Data files and log groups draw on the same free blocks, so the log group fills the hole left
    // by data file 11 and the file stays at 2 + 3 = 5 blocks.
    EXPECT_EQ(CRF_m_adwLogGroupPos[0], 3u); // the freed block
    EXPECT_EQ(OSGetFileSize(CRF_m_hCtrlFile), 5u);

    DataFileDesc_t d = data_file(20, 20, "/d/20");
    ASSERT_TRUE(CRFCreateDataFile(&d));
    EXPECT_EQ(CRF_m_adwDataFilePos[20], 5u); // the old block count
    EXPECT_EQ(crf_raw_file(m_strCtrl).size(), 6u * 512);
}

// Growing by the usual rule, new position equals old block count, would give block 1 here. The
// entry has to go to block 2 instead, and the remount shows that it is found there again.
TEST_F(CrfTest, SingleBlockFileNeverHandsOutBlockOne)
{
    create_and_mount();
    CRFDismount();
    set_blocks(1);
    ASSERT_TRUE(CRFMount(m_strCtrl.c_str()));
    DataFileDesc_t d = data_file(1, 1, "/d/1");
    ASSERT_TRUE(CRFCreateDataFile(&d));
    EXPECT_EQ(CRF_m_adwDataFilePos[1], 2u);
    CRFDismount();
    ASSERT_TRUE(CRFMount(m_strCtrl.c_str()));
    EXPECT_EQ(scan_data_ids(), std::vector<Id16_t>{1});
}

TEST_F(CrfTest, FullFileDoesNotGrowPastTheLimit)
{
    create_and_mount();
    CRFDismount();
    set_blocks(CRF_MAX_BLOCKS);
    ASSERT_TRUE(CRFMount(m_strCtrl.c_str()));
    EXPECT_EQ(CRF_m_dwTotalInvalidBlocks, 1280u);
    // With no free block the create could only grow the file to 1283 blocks, a size that no longer
    // mounts. It has to fail and leave both the size and the id's position as they were.
    CRF_m_dwTotalInvalidBlocks = 0; // as if every free block had been taken
    DataFileDesc_t d = data_file(1, 1, "/d/1");
    EXPECT_FALSE(CRFCreateDataFile(&d));
    EXPECT_EQ(crf_raw_file(m_strCtrl).size(), (size_t)CRF_MAX_BLOCKS * 512);
    EXPECT_EQ(CRF_m_adwDataFilePos[1], 0u);
}

TEST_F(CrfTest, RemountKeepsEveryPosition)
{
    create_and_mount();
    // Order of creation sets the positions, not the id: 3, 1, 900 and 2 go to blocks 2 to 5, then
    // log groups 255 and 0 to blocks 6 and 7.
    for (Id16_t id : {3, 1, 900, 2}) {
        DataFileDesc_t d = data_file(id, 1, "/d/" + std::to_string(id));
        ASSERT_TRUE(CRFCreateDataFile(&d));
    }
    for (Id16_t id : {255, 0}) {
        LogFileDesc_t l = log_group(id, "/l/" + std::to_string(id));
        ASSERT_TRUE(CRFCreateLogGroup(&l));
    }
    // The two drops free block 4 and then block 2, so the mount has to find holes among the live
    // entries.
    ASSERT_TRUE(CRFDropDataFile(900, 0, TRUE));
    ASSERT_TRUE(CRFDropDataFile(3, 0, TRUE));
    std::vector<Uint32_t> vData(CRF_m_adwDataFilePos, CRF_m_adwDataFilePos + CRF_MAX_DATAFILES);
    std::vector<Uint32_t> vLog(CRF_m_adwLogGroupPos, CRF_m_adwLogGroupPos + CRF_MAX_LOGGROUPS);
    std::vector<Uint32_t> vFree(CRF_m_adwInvalidPos, CRF_m_adwInvalidPos + CRF_m_dwTotalInvalidBlocks);
    CRFDismount();
    // The mount reads the entry blocks in one read, not one a block.
    static std::atomic<int> s_nReads;
    // A static keeps its count when the test is repeated in one process, so it is reset here.
    s_nReads = 0;
    // The lambda captures nothing, which lets it serve as a plain function; that is why the
    // counter is a static. It still does the real read, so the mount works on the file's true
    // content.
    OSFilePreadFN_t fnOld = os_file_set_pread_fn([](int fd, void *p, size_t n, off_t o) {
        s_nReads++;
        return pread(fd, p, n, o);
    });
    const Bool_t bMounted = CRFMount(m_strCtrl.c_str());
    // The old function goes back before the assertion, because a failed ASSERT leaves the test at
    // once and would keep the counting function in place for the tests that follow.
    os_file_set_pread_fn(fnOld);
    ASSERT_TRUE(bMounted);
    EXPECT_EQ(s_nReads.load(), 1);
    EXPECT_EQ(std::vector<Uint32_t>(CRF_m_adwDataFilePos, CRF_m_adwDataFilePos + CRF_MAX_DATAFILES), vData);
    EXPECT_EQ(std::vector<Uint32_t>(CRF_m_adwLogGroupPos, CRF_m_adwLogGroupPos + CRF_MAX_LOGGROUPS), vLog);
    std::vector<Uint32_t> vFreeAfter(CRF_m_adwInvalidPos, CRF_m_adwInvalidPos + CRF_m_dwTotalInvalidBlocks);
    // Only the set of free blocks has to survive, not its order: the drops freed 4 before 2, and a
    // mount may list them the other way round.
    std::sort(vFree.begin(), vFree.end());
    std::sort(vFreeAfter.begin(), vFreeAfter.end());
    EXPECT_EQ(vFreeAfter, vFree);
    EXPECT_EQ(scan_data_ids(), (std::vector<Id16_t>{1, 2}));
    EXPECT_EQ(scan_log_ids(), (std::vector<Id16_t>{0, 255}));
}

TEST_F(CrfTest, SetFilePathPrefersDataFilesAndChecksLengths)
{
    create_and_mount();
    // Both entries have the same path, so a call could match either. It changes one entry, looking
    // at data files first; the second call finds no data file with that path any more and so moves
    // the log group.
    DataFileDesc_t d = data_file(5, 5, "/same/path");
    LogFileDesc_t l = log_group(5, "/same/path");
    ASSERT_TRUE(CRFCreateDataFile(&d));
    ASSERT_TRUE(CRFCreateLogGroup(&l));
    ASSERT_TRUE(CRFSetFilePath("/same/path", "/moved/d"));
    DataFileDesc_t dout;
    LogFileDesc_t lout;
    ASSERT_TRUE(CRFGetDataFileDesc(5, &dout));
    ASSERT_TRUE(CRFGetLogGroupDesc(5, &lout));
    EXPECT_STREQ(dout.szPath, "/moved/d");
    EXPECT_STREQ(lout.szPath, "/same/path");
    ASSERT_TRUE(CRFSetFilePath("/same/path", "/moved/l"));
    ASSERT_TRUE(CRFGetLogGroupDesc(5, &lout));
    EXPECT_STREQ(lout.szPath, "/moved/l");

    // A prefix is not the same path.
    EXPECT_FALSE(CRFSetFilePath("/moved", "/x"));
    EXPECT_EQ(ELOGGetLastError(), CRFERR_NO_SUCH_PATH);

    // szPath has 256 bytes, so 255 characters and the ending zero are the most that fit.
    const std::string s255(255, 'p'), s256(256, 'p');
    ASSERT_TRUE(CRFSetFilePath("/moved/d", s255.c_str()));
    ASSERT_TRUE(CRFGetDataFileDesc(5, &dout));
    EXPECT_EQ(std::string(dout.szPath), s255);
    // The old path does match an entry here, so the error comes from the length of the new one.
    EXPECT_FALSE(CRFSetFilePath(s255.c_str(), s256.c_str()));
    EXPECT_EQ(ELOGGetLastError(), CRFERR_PATH_TOO_LONG);
    EXPECT_FALSE(CRFSetFilePath(s256.c_str(), "/x"));
    EXPECT_EQ(ELOGGetLastError(), CRFERR_PATH_TOO_LONG);
}

TEST_F(CrfTest, UnterminatedPathOnDiskIsBounded)
{
    create_and_mount();
    DataFileDesc_t d = data_file(1, 1, "/d/1");
    ASSERT_TRUE(CRFCreateDataFile(&d));
    CRFDismount();
    // Fills the whole path field without an ending zero and puts a different letter in the two
    // bytes behind it, so that a reader running past the field would return a longer string. The
    // result has to be cut to 255 characters.
    patch_block(2, [](CRFBlockP_t p) {
        memset(p->dfDesc.szPath, 'z', sizeof p->dfDesc.szPath);
        memset(p->dfDesc.szPath + sizeof p->dfDesc.szPath, 'y', 2); // the padding after it
    });
    ASSERT_TRUE(CRFMount(m_strCtrl.c_str()));
    DataFileDesc_t out;
    ASSERT_TRUE(CRFGetDataFileDesc(1, &out));
    EXPECT_EQ(strlen(out.szPath), 255u);
    EXPECT_FALSE(CRFSetFilePath(std::string(255, 'z').c_str(), "/x")); // 256 bytes on disk: no match
    ASSERT_TRUE(CRFDropDataFile(1, 0, FALSE));                         // deletes nothing outside the bound
}

TEST_F(CrfTest, ScansGoInIdOrderAndSeeLaterChanges)
{
    create_and_mount();
    // Created out of order, so that the walk's order can be told from the order of the blocks.
    for (Id16_t id : {30, 10, 20}) {
        DataFileDesc_t d = data_file(id, 1, "/d/" + std::to_string(id));
        ASSERT_TRUE(CRFCreateDataFile(&d));
    }
    Handle_t h = CRFFindDataFileBegin();
    ASSERT_NE(h, nullptr);
    DataFileDesc_t d;
    ASSERT_TRUE(CRFFindDataFileNext(h, &d));
    EXPECT_EQ(d.wFileId, 10);
    // The walk reads the live entries and not a copy made at its start. A file created between two
    // calls therefore shows up only if its id is above the last one returned, here 10.
    DataFileDesc_t d5 = data_file(5, 1, "/d/5"), d25 = data_file(25, 1, "/d/25");
    ASSERT_TRUE(CRFCreateDataFile(&d5));  // already passed
    ASSERT_TRUE(CRFCreateDataFile(&d25)); // still ahead
    std::vector<Id16_t> vRest;
    while (CRFFindDataFileNext(h, &d))
        vRest.push_back(d.wFileId);
    EXPECT_EQ(vRest, (std::vector<Id16_t>{20, 25, 30}));
    EXPECT_TRUE(CRFFindDataFileClose(h));
    EXPECT_FALSE(CRFFindLogGroupClose(nullptr));
}

TEST_F(CrfTest, DropRaisesTheDatabaseSequenceOnlyUpwards)
{
    create_and_mount();
    const std::string strFile = m_home.Join("d1.dbf");
    m_home.Write("d1.dbf", "x");
    DataFileDesc_t d1 = data_file(1, 1, strFile), d2 = data_file(2, 1, "/d/2");
    ASSERT_TRUE(CRFCreateDataFile(&d1));
    ASSERT_TRUE(CRFCreateDataFile(&d2));
    // The second argument replaces the database's sequence number only if it is higher: 40 is
    // taken, and the later 7 leaves it at 40. This drop also deletes the file on disk, which is
    // why d1.dbf was really written.
    ASSERT_TRUE(CRFDropDataFile(1, 40, FALSE));
    EXPECT_EQ(CRFGetDatabaseSeq(), 40u);
    EXPECT_FALSE(m_home.Exists("d1.dbf"));
    ASSERT_TRUE(CRFDropDataFile(2, 7, TRUE));
    EXPECT_EQ(CRFGetDatabaseSeq(), 40u);
    EXPECT_FALSE(CRFDropDataFile(2, 7, TRUE)); // gone
}

TEST_F(CrfTest, ArchiveStatusAndName)
{
    create_and_mount();
    DatabaseDesc_t db;
    const std::string s255(255, 'a'), s256(256, 'a');
    ASSERT_TRUE(CRFSetDatabaseArchiveStatus(0x101, s255.c_str())); // the low 8 bits count
    ASSERT_TRUE(CRFGetDatabaseDesc(&db));
    EXPECT_EQ(db.byNeedArchiving, 1);
    EXPECT_EQ(std::string(db.szArchivePath), s255);
    EXPECT_FALSE(CRFSetDatabaseArchiveStatus(1, s256.c_str()));
    EXPECT_EQ(ELOGGetLastError(), CRFERR_PATH_TOO_LONG);
    // Switching archiving off clears the stored path and skips the length check, so the 256
    // characters refused above pass here.
    ASSERT_TRUE(CRFSetDatabaseArchiveStatus(0, s256.c_str())); // the path is not looked at
    ASSERT_TRUE(CRFGetDatabaseDesc(&db));
    EXPECT_EQ(db.byNeedArchiving, 0);
    EXPECT_EQ(db.szArchivePath[0], '\0');

    // The name has room for 127 characters and the ending zero, so 128 is the first length
    // refused.
    EXPECT_FALSE(CRFSetDatabaseName(std::string(128, 'n').c_str()));
    EXPECT_EQ(ELOGGetLastError(), CRFERR_NAME_TOO_LONG);
    ASSERT_TRUE(CRFSetDatabaseName(std::string(127, 'n').c_str()));
    ASSERT_TRUE(CRFGetDatabaseDesc(&db));
    EXPECT_EQ(std::string(db.szName), std::string(127, 'n'));
}

TEST_F(CrfTest, OpenReportsAnUncleanStop)
{
    create_and_mount();
    // Starts as TRUE, so a FALSE afterwards must have been written by the call.
    Bool_t bAbnormal = TRUE;
    ASSERT_TRUE(CRFOpen(&bAbnormal));
    EXPECT_FALSE(bAbnormal);
    // A second open with no CRFClose in between is what an unclean stop looks like. The close
    // further down clears that state, and the open after it reports FALSE again.
    ASSERT_TRUE(CRFOpen(&bAbnormal));
    EXPECT_TRUE(bAbnormal);
    ASSERT_TRUE(CRFClose());
    ASSERT_TRUE(CRFOpen(&bAbnormal));
    EXPECT_FALSE(bAbnormal);
    // A file that can no longer be written is reported.
    CRFDismount();
    ASSERT_TRUE(CRFMount(m_strCtrl.c_str()));
    // Swaps the module's handle for a read-only one, so that its writes fail. Close, open and the
    // setter all write to the file, and each has to pass the failure on to its caller.
    OSCloseFile(CRF_m_hCtrlFile);
    CRF_m_hCtrlFile = OSOpenFile(m_strCtrl.c_str(), CRF_BLOCK_SIZE, TRUE);
    ASSERT_NE(CRF_m_hCtrlFile, nullptr);
    EXPECT_FALSE(CRFClose());
    EXPECT_EQ(ELOGGetLastError(), CRFERR_BLOCK_IO);
    EXPECT_FALSE(CRFOpen(&bAbnormal));
    EXPECT_FALSE(CRFSetDatabaseUndoTsId(3));
}

TEST_F(CrfTest, UndoRetentionFlagFollowsTheFirstFileOfTheTablespace)
{
    create_and_mount();
    // Tablespace 8 has two files and 99 has none. The getter answers FALSE both for a flag that is
    // off and for a tablespace without files, so a caller cannot tell the two apart.
    DataFileDesc_t a = data_file(8, 8, "/u/a"), b = data_file(9, 8, "/u/b");
    ASSERT_TRUE(CRFCreateDataFile(&a));
    ASSERT_TRUE(CRFCreateDataFile(&b));
    EXPECT_FALSE(CRFGetDatabaseUndoRg(8));
    EXPECT_FALSE(CRFGetDatabaseUndoRg(99));
    ASSERT_TRUE(CRFSetDatabaseUndoRg(8, TRUE));
    EXPECT_TRUE(CRFGetDatabaseUndoRg(8));
    ASSERT_TRUE(CRFSetDatabaseUndoRg(8, FALSE));
    EXPECT_FALSE(CRFGetDatabaseUndoRg(8));
    ASSERT_TRUE(CRFSetDatabaseUndoTsId(8));
    EXPECT_EQ(CRFGetDatabaseUndoTsId(), 8);
}

TEST_F(CrfTest, OfflineScnComesFromPageTwoOfTheUndoFile)
{
    create_and_mount();
    Scn_t scn;
    ELOGClearLastError();
    // Three things must hold before the number can be read: an undo tablespace is set, one of its
    // files is listed, and that file exists. The failing calls go through them one at a time.
    EXPECT_FALSE(CRFGetDatabaseOfflineSysScn(&scn)); // no undo tablespace
    EXPECT_NE(ELOGGetLastError(), 0u);

    ASSERT_TRUE(CRFSetDatabaseUndoTsId(2));
    EXPECT_FALSE(CRFGetDatabaseOfflineSysScn(&scn)); // none of its files listed

    const std::string strUndo = m_home.Join("undo1.dbf");
    // The file of tablespace 1 has the lower id and has to be passed over, since the undo
    // tablespace is 2.
    DataFileDesc_t other = data_file(1, 1, "/elsewhere"), undo = data_file(2, 2, strUndo);
    ASSERT_TRUE(CRFCreateDataFile(&other));
    ASSERT_TRUE(CRFCreateDataFile(&undo));
    EXPECT_FALSE(CRFGetDatabaseOfflineSysScn(&scn)); // listed, but missing

    Handle_t h = OSCreateFile(strUndo.c_str(), 8192, 8, FALSE);
    ASSERT_NE(h, nullptr);
    Caddr_t p = OSVirtualAlloc(8192);
    // The low 32 bits are the base, 0x123, and the bits above them the wrap, 7.
    const uint64_t lwScn = 0x0000000700000123ull;
    // The number lies 56 bytes into page 2, counted from 0, which is byte 2 * 8192 + 56 = 16440 of
    // the file.
    memcpy(p + 56, &lwScn, 8);
    ASSERT_TRUE(OSWriteFile(h, p, 2, 1, FALSE));
    OSVirtualFree(p);
    OSCloseFile(h);
    ASSERT_TRUE(CRFGetDatabaseOfflineSysScn(&scn));
    EXPECT_EQ(scn.QuadPart, lwScn);
    EXPECT_EQ(scn.dwScnBase, 0x123u);
    EXPECT_EQ(scn.wScnWrap, 7u);
}

namespace {
std::atomic<bool> g_bWaiterGot{false};
// Sleeps inside crf_alloc_mem for as long as the pool is empty. The flag is set once a buffer is
// in hand, and the buffer is given back so that the pool ends up whole.
void *crf_waiter(void *)
{
    CRFBlockP_t p = crf_alloc_mem();
    g_bWaiterGot = true;
    crf_free_mem(p);
    return nullptr;
}
} // namespace

TEST_F(CrfTest, SixtyFifthBufferWaitsForOneToBeGivenBack)
{
    std::vector<CRFBlockP_t> v;
    for (int i = 0; i < CRF_POOL_BUFFERS; ++i)
        v.push_back(crf_alloc_mem());
    g_bWaiterGot = false;
    Thread_t t = OSCreateThread(crf_waiter, nullptr, 0, "crf_waiter");
    ASSERT_NE(t, 0);
    // Gives the waiter time to reach the empty pool. If it starts late, the check below still
    // holds, so a slow machine cannot make the test fail here.
    usleep(50 * 1000);
    EXPECT_FALSE(g_bWaiterGot.load());
    crf_free_mem(v[17]);
    OSWaitThreadToFinish(t);
    EXPECT_TRUE(g_bWaiterGot.load());
    // Buffer 17 went back above and must not be returned a second time.
    for (int i = 0; i < CRF_POOL_BUFFERS; ++i)
        if (i != 17)
            crf_free_mem(v[i]);
}

TEST_F(CrfTest, DropCtrlFileDeletesListedFilesOrNothing)
{
    create_and_mount();
    m_home.Write("f/d1", "x");
    m_home.Write("f/l1", "x");
    DataFileDesc_t d = data_file(1, 1, m_home.Join("f/d1"));
    LogFileDesc_t l = log_group(1, m_home.Join("f/l1"));
    ASSERT_TRUE(CRFCreateDataFile(&d));
    ASSERT_TRUE(CRFCreateLogGroup(&l));
    CRFDismount();

    // One block over the limit. The file has to be judged before the first deletion, or the listed
    // files would be lost although the call fails.
    set_blocks(1283);
    EXPECT_FALSE(CRFDropCtrlFile(m_strCtrl.c_str(), FALSE));
    EXPECT_EQ(ELOGGetLastError(), CRFERR_BAD_FILE);
    EXPECT_TRUE(m_home.Exists("f/d1"));
    EXPECT_TRUE(m_home.Exists("ctl/db.ctrl"));

    // Back to the true size, two leading blocks and the entries in blocks 2 and 3, so the drop can
    // read both paths and delete the files.
    set_blocks(4);
    ASSERT_TRUE(CRFDropCtrlFile(m_strCtrl.c_str(), FALSE));
    EXPECT_FALSE(m_home.Exists("f/d1"));
    EXPECT_FALSE(m_home.Exists("f/l1"));
    EXPECT_FALSE(m_home.Exists("ctl/db.ctrl"));

    DatabaseDesc_t db{};
    strcpy(db.szName, "DB");
    ASSERT_TRUE(CRFCreateCtrlFile(m_strCtrl.c_str(), &db));
    m_home.Write("f/d1", "x");
    ASSERT_TRUE(CRFDropCtrlFile(m_strCtrl.c_str(), TRUE));
    EXPECT_FALSE(m_home.Exists("ctl/db.ctrl"));
    EXPECT_TRUE(m_home.Exists("f/d1"));
}
