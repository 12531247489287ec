// Stream sections: exporters and importers over real files. Block layouts
// are checked with readers written here from the layout alone (big-endian
// header, little-endian page offset table); data files are written through
// the platform's paged I/O so that their pages carry valid check words.
#include "src/control/fzr_incr_pages.h"
#include "src/control/fzr_df_kept.h"
#include "src/control/fzr_sections.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/ag_errcodes.h"
#include "os/bytes.h"
#include "src/bkinfo/bk_stream.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_vmem.h"
#include "src/os/os_writeback.h"
#include "tests/support/fsize_limit.h"
#include "tests/support/raises.h"
#include "tests/support/temp_home.h"

namespace {

constexpr Uint32_t PG = 8192;
constexpr Uint32_t BLK = 512;

struct Block {
    uint32_t dwLength;
    uint16_t wType;
    uint16_t wFileId;
};

Block head(const uint8_t *b)
{
    return Block{(uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3],
                 (uint16_t)(b[4] << 8 | b[5]), (uint16_t)(b[6] << 8 | b[7])};
}

uint64_t le64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// The page offsets of a data-page block, from its table.
std::vector<uint64_t> offsets(const uint8_t *b)
{
    std::vector<uint64_t> v;
    for (uint32_t i = 0; i < (head(b).dwLength - 16384) / PG; ++i)
        v.push_back(le64(b + 8208 + 8 * i));
    return v;
}

// Pages: byte 44 is the page kind; kind 19 with a settled slot of change
// number base dwScn (wrap 0) when dwScn != 0, else an unversioned kind.
std::vector<uint8_t> page_bytes(uint32_t dwPage, uint32_t dwFill, uint32_t dwScn)
{
    std::vector<uint8_t> p(PG);
    for (uint32_t i = 0; i < PG; ++i)
        p[i] = (uint8_t)(dwFill * 131 + dwPage * 7 + i * 13);
    if (dwScn != 0) {
        memset(p.data() + 44, 0, 28);
        p[44] = 19;
        p[64] = 1;
        memset(p.data() + 72, 0, 24);
        kv_put_le32(p.data() + 72 + 8, dwScn);
    } else {
        p[44] = 3;
    }
    return p;
}

// Writes a file of page images through the platform (check words set).
void write_pages(const std::string &strPath, uint32_t dwPageSize,
                 const std::vector<std::vector<uint8_t>> &vPages)
{
    Handle_t h = OSCreateFile(strPath.c_str(), dwPageSize, 0, TRUE);
    ASSERT_NE(h, nullptr);
    // One write of the whole file from an aligned buffer (direct I/O).
    const size_t n = vPages.size() * dwPageSize;
    std::unique_ptr<uint8_t, decltype(&free)> p(
        static_cast<uint8_t *>(aligned_alloc(4096, (n + 4095) / 4096 * 4096)), &free);
    for (size_t i = 0; i < vPages.size(); ++i)
        memcpy(p.get() + i * dwPageSize, vPages[i].data(), dwPageSize);
    ASSERT_TRUE(OSWriteFile(h, reinterpret_cast<Caddr_t>(p.get()), 0, (Count32_t)vPages.size(), 1))
        << ELOGGetLastErrorMsg();
    OSCloseFile(h);
}

FileListEntryP_t df_entry(uint16_t wId, const std::string &strPath, uint64_t lwSize)
{
    FileListEntryP_t e = static_cast<FileListEntryP_t>(calloc(1, sizeof(FileListEntry_t)));
    e->dfDesc.wFileId = wId;
    e->dfDesc.lwSize = lwSize;
    snprintf(e->dfDesc.szPath, sizeof e->dfDesc.szPath, "%s", strPath.c_str());
    return e;
}

FileListEntryP_t log_entry(uint16_t wId, const std::string &strPath)
{
    FileListEntryP_t e = static_cast<FileListEntryP_t>(calloc(1, sizeof(FileListEntry_t)));
    e->lgDesc.wFileId = wId;
    snprintf(e->lgDesc.szPath, sizeof e->lgDesc.szPath, "%s", strPath.c_str());
    return e;
}

FileListEntryP_t chain(std::vector<FileListEntryP_t> v)
{
    for (size_t i = 0; i + 1 < v.size(); ++i)
        v[i]->next = v[i + 1];
    return v.empty() ? nullptr : v[0];
}

// Counting and failing hooks of the platform's reads and writes.
int g_nPreads = 0, g_nPwrites = 0, g_nFailReads = 0, g_nWriteErrno = 0;

ssize_t counting_pread(int fd, void *p, size_t n, off_t o)
{
    ++g_nPreads;
    if (g_nFailReads > 0) {
        --g_nFailReads;
        errno = EIO;
        return -1;
    }
    return pread(fd, p, n, o);
}

int full_fallocate(int, int, off_t, off_t)
{
    errno = ENOSPC;
    return -1;
}

ssize_t counting_pwrite(int fd, const void *p, size_t n, off_t o)
{
    ++g_nPwrites;
    if (g_nWriteErrno != 0) {
        errno = g_nWriteErrno;
        return -1;
    }
    return pwrite(fd, p, n, o);
}

// Counts the paged files' syncs; the one numbered g_nFailSync fails with
// g_nSyncErrno.
int g_nSyncs = 0, g_nFailSync = 0, g_nSyncErrno = 0;

// A write-back that fails with g_nWriteBackErrno once g_nWriteBacks reaches
// g_nFailWriteBack (the data file's pages never reached the disk).
int g_nWriteBacks = 0, g_nFailWriteBack = 0, g_nWriteBackErrno = 0;

int failing_writeback(int fd, off_t lwOffset, off_t lwBytes, unsigned int nFlags)
{
    if (++g_nWriteBacks >= g_nFailWriteBack && g_nFailWriteBack > 0) {
        errno = g_nWriteBackErrno;
        return -1;
    }
    return sync_file_range(fd, lwOffset, lwBytes, nFlags);
}

int counting_fsync(int fd)
{
    if (++g_nSyncs == g_nFailSync) {
        errno = g_nSyncErrno;
        return -1;
    }
    return fsync(fd);
}

class Sections : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        m_buf.reset(static_cast<uint8_t *>(aligned_alloc(4096, BK_BLOCK_MAX_SIZE)));
        g_nPreads = g_nPwrites = g_nFailReads = g_nWriteErrno = 0;
    }
    void TearDown() override
    {
        os_file_set_pread_fn(nullptr);
        os_file_set_pwrite_fn(nullptr);
        os_file_set_fallocate_fn(nullptr);
        os_file_set_fsync_fn(nullptr);
        os_writeback_set_fn(nullptr);
        if (m_bk.hFile != nullptr)
            OSCloseFile(m_bk.hFile);
        OSVirtualFree(m_bk.sStage);
        fzr_abandon_data_file(&m_rs);
        drop_lists();
        OSDestroy();
    }

    // Frees the file lists of both states.
    void drop_lists()
    {
        for (FileListEntryP_t l : {m_bk.pFileList, m_rs.pFileList})
            while (l != nullptr) {
                FileListEntryP_t n = l->next;
                free(l);
                l = n;
            }
        m_bk.pFileList = m_bk.pFileCursor = nullptr;
        m_rs.pFileList = m_rs.pFileCursor = nullptr;
    }

    // A data file of lwPages pages (fill dwFill) with id wId, and the
    // blocks of its full backup.
    std::vector<std::vector<uint8_t>> full_blocks(const std::string &strName, uint16_t wId, uint32_t dwPages,
                                                  uint32_t dwFill)
    {
        std::vector<std::vector<uint8_t>> vPages;
        for (uint32_t i = 0; i < dwPages; ++i)
            vPages.push_back(page_bytes(i, dwFill, 0));
        write_pages(m_home.Join(strName), PG, vPages);
        m_bk.nBackupMode = AG_BKMODE_FULL;
        m_bk.pFileList = m_bk.pFileCursor =
            chain({df_entry(wId, m_home.Join(strName), (uint64_t)dwPages * PG)});
        return export_all(exp_dfdata);
    }

    // Runs an exporter to its empty answer; every block it made.
    std::vector<std::vector<uint8_t>> export_all(void (*fn)(BkStateP_t, Uint8_t *, Uint32_t))
    {
        std::vector<std::vector<uint8_t>> v;
        for (;;) {
            fn(&m_bk, m_buf.get(), BK_BLOCK_MAX_SIZE);
            Block h = head(m_buf.get());
            if (h.dwLength == 0)
                return v;
            v.emplace_back(m_buf.get(), m_buf.get() + h.dwLength);
        }
    }

    TempHome m_home{"sections"};
    std::unique_ptr<uint8_t, decltype(&free)> m_buf{nullptr, &free};
    BkState_t m_bk{};
    RsState_t m_rs{};
};

} // namespace

TEST_F(Sections, FullBackupOfDataFilesRestoresThemByteForByte)
{
    // 1023 pages: one full block of 1022 pages, then one of a single page.
    std::vector<std::vector<uint8_t>> vA, vB;
    for (uint32_t i = 0; i < 1023; ++i)
        vA.push_back(page_bytes(i, 1, 0));
    for (uint32_t i = 0; i < 5; ++i)
        vB.push_back(page_bytes(i, 2, 0));
    write_pages(m_home.Join("a.dbf"), PG, vA);
    write_pages(m_home.Join("b.dbf"), PG, vB);
    m_bk.nBackupMode = AG_BKMODE_FULL;
    m_bk.pFileList = m_bk.pFileCursor = chain(
        {df_entry(3, m_home.Join("a.dbf"), 1023ull * PG), df_entry(9, m_home.Join("b.dbf"), 5ull * PG)});
    std::vector<std::vector<uint8_t>> vBlocks = export_all(exp_dfdata);
    ASSERT_EQ(vBlocks.size(), 3u);
    const Block h0 = head(vBlocks[0].data()), h1 = head(vBlocks[1].data()), h2 = head(vBlocks[2].data());
    EXPECT_EQ(h0.dwLength, 8388608u);
    EXPECT_EQ(h0.wType, 3);
    EXPECT_EQ(h0.wFileId, 3);
    EXPECT_EQ(kv_get_be64(vBlocks[0].data() + 8), 1023ull * PG); // the size, in the file's first block
    EXPECT_EQ(h1.dwLength, 16384u + PG);
    EXPECT_EQ(kv_get_be64(vBlocks[1].data() + 8), 0u); // a block that continues its file
    EXPECT_EQ(offsets(vBlocks[1].data()), std::vector<uint64_t>{1022ull * PG});
    EXPECT_EQ(h2.wFileId, 9);
    // The offset table is little-endian: page 1 is 00 20 00 ...
    const uint8_t abyPage1[8] = {0x00, 0x20, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(vBlocks[0].data() + 8208 + 8, abyPage1, 8), 0);
    EXPECT_EQ(m_bk.hFile, nullptr);

    // Restored under other paths, the files equal the originals.
    m_rs.dwBackupMode = AG_BKMODE_FULL;
    m_rs.pFileList = chain({df_entry(9, m_home.Join("rb.dbf"), 0), df_entry(3, m_home.Join("ra.dbf"), 0)});
    for (auto &b : vBlocks)
        ASSERT_RAISES(0, imp_dfdata(&m_rs, b.data()));
    uint8_t abyEnd[512] = {};
    BKWriteBlockHeader(abyEnd, 512, BK_BLOCK_END, 0xFFFF);
    ASSERT_RAISES(0, imp_dfdata(&m_rs, abyEnd)); // closes the last file
    EXPECT_EQ(m_rs.hFile, nullptr);
    EXPECT_TRUE(m_home.Read("ra.dbf") == m_home.Read("a.dbf"));
    EXPECT_TRUE(m_home.Read("rb.dbf") == m_home.Read("b.dbf"));

    // A block whose offsets skip a page puts each page at its own offset,
    // not after the one before it.
    std::vector<uint8_t> vGap = vBlocks[2];
    BKWriteBlockHeader(vGap.data(), 16384 + 2 * PG, BK_BLOCK_DFDATA, 9);
    memcpy(vGap.data() + 16384, vBlocks[2].data() + 16384, PG);
    vGap.resize(16384 + 2 * PG);
    memcpy(vGap.data() + 16384 + PG, vBlocks[2].data() + 16384 + 4 * PG, PG);
    kv_put_le64(vGap.data() + 8208, 0);
    kv_put_le64(vGap.data() + 8208 + 8, 4ull * PG);
    m_rs.pFileCursor = nullptr;
    unlink(m_home.Join("rb.dbf").c_str());
    ASSERT_RAISES(0, imp_dfdata(&m_rs, vGap.data()));
    ASSERT_RAISES(0, imp_dfdata(&m_rs, abyEnd));
    const std::string strGap = m_home.Read("rb.dbf"), strB = m_home.Read("b.dbf");
    EXPECT_TRUE(strGap.substr(0, PG) == strB.substr(0, PG));
    EXPECT_TRUE(strGap.substr(4 * PG, PG) == strB.substr(4 * PG, PG));
}

TEST_F(Sections, FullRestoreSyncsItsDataFilesTogetherWhenTheyEnd)
{
    // Three files: none is synced while the data files come, all are when
    // the first block after them arrives, and a failed sync names its file
    // after every file is closed.
    std::vector<std::vector<uint8_t>> vBlocks;
    for (uint16_t wId : {1, 2, 3}) {
        drop_lists();
        std::vector<std::vector<uint8_t>> v = full_blocks("s" + std::to_string(wId), wId, 3, wId);
        vBlocks.insert(vBlocks.end(), v.begin(), v.end());
    }
    uint8_t abyEnd[512] = {};
    BKWriteBlockHeader(abyEnd, 512, BK_BLOCK_END, 0xFFFF);
    os_file_set_fsync_fn(counting_fsync);
    const struct {
        int nFailSync, nErrno;
        Uint32_t dwCode;
    } aCase[] = {{0, 0, 0}, {1, EIO, ERR_OS_FILE_FAILURE}, {2, ENOSPC, ERR_OS_NO_SPACE}};
    for (const auto &c : aCase) {
        drop_lists();
        m_rs.dwBackupMode = AG_BKMODE_FULL;
        m_rs.pFileList = chain({df_entry(1, m_home.Join("r1"), 0), df_entry(2, m_home.Join("r2"), 0),
                                df_entry(3, m_home.Join("r3"), 0)});
        g_nSyncs = 0;
        g_nFailSync = c.nFailSync;
        g_nSyncErrno = c.nErrno;
        for (auto &b : vBlocks)
            ASSERT_RAISES(0, imp_dfdata(&m_rs, b.data()));
        EXPECT_EQ(g_nSyncs, 0);
        EXPECT_EQ(KvRaisedCode([&] { imp_dfdata(&m_rs, abyEnd); }), c.dwCode);
        EXPECT_EQ(g_nSyncs, 3);
        EXPECT_EQ(m_rs.pDfKept, nullptr);
        EXPECT_EQ(m_rs.hFile, nullptr);
        if (c.nErrno == EIO) {
            EXPECT_NE(std::string(AGGetLastErrorInfo()).find("r1"), std::string::npos);
        }
        if (c.dwCode == 0) {
            for (const char *sz : {"1", "2", "3"})
                EXPECT_TRUE(m_home.Read(std::string("r") + sz) == m_home.Read(std::string("s") + sz));
        }
    }

    // More files than are kept open: the oldest is synced when one more
    // comes.
    std::vector<FileListEntryP_t> vList;
    std::vector<std::vector<uint8_t>> vMany;
    const std::vector<std::vector<uint8_t>> vOne = full_blocks("s1", 1, 1, 1);
    for (uint16_t wId = 1; wId <= FZR_DF_KEPT_MAX + 1; ++wId) {
        vList.push_back(df_entry(wId, m_home.Join("m" + std::to_string(wId)), 0));
        vMany.push_back(vOne[0]);
        BKWriteBlockHeader(vMany.back().data(), (Uint32_t)vMany.back().size(), BK_BLOCK_DFDATA, wId);
    }
    drop_lists();
    m_rs.pFileList = chain(vList);
    g_nSyncs = g_nFailSync = 0;
    for (auto &b : vMany)
        ASSERT_RAISES(0, imp_dfdata(&m_rs, b.data()));
    EXPECT_EQ(g_nSyncs, 0); // the last file is still being written
    ASSERT_RAISES(0, imp_dfdata(&m_rs, abyEnd));
    EXPECT_EQ(g_nSyncs, (int)FZR_DF_KEPT_MAX + 1);
    EXPECT_TRUE(m_home.Read("m1") == m_home.Read("s1"));
}

TEST_F(Sections, IncrementalBackupLeavesOutSettledPagesOlderThanItsBase)
{
    // Pages 3-6 are settled at change number 5, below the base's 10; page 8
    // at exactly 10 is copied; the rest are unversioned and always copied.
    // Page 4 is also one a redo record changed after the base: it travels
    // whatever its slots say.
    std::vector<std::vector<uint8_t>> vA;
    for (uint32_t i = 0; i < 9; ++i)
        vA.push_back(page_bytes(i, 3, (i >= 3 && i <= 6) ? 5 : (i == 8 ? 10 : 0)));
    std::vector<std::vector<uint8_t>> vOld; // a file wholly settled and old
    for (uint32_t i = 0; i < 4; ++i)
        vOld.push_back(page_bytes(i, 4, 2));
    write_pages(m_home.Join("a.dbf"), PG, vA);
    write_pages(m_home.Join("old.dbf"), PG, vOld);
    m_bk.nBackupMode = AG_BKMODE_INCR;
    m_bk.scnBaseBackup = 10;
    FzrIncrPages_t pages;
    pages.set.Add(2, 4);
    pages.set.Add(1, 9); // past the end of old.dbf: changes nothing
    pages.set.Seal();
    m_bk.pIncrPages = &pages;
    m_bk.pFileList = m_bk.pFileCursor = chain(
        {df_entry(1, m_home.Join("old.dbf"), 4ull * PG), df_entry(2, m_home.Join("a.dbf"), 12ull * PG)});
    std::vector<std::vector<uint8_t>> vBlocks = export_all(exp_dfdata);
    ASSERT_EQ(vBlocks.size(), 1u); // no block at all for old.dbf
    EXPECT_EQ(head(vBlocks[0].data()).wFileId, 2);
    EXPECT_EQ(offsets(vBlocks[0].data()), (std::vector<uint64_t>{0, PG, 2 * PG, 4 * PG, 7 * PG, 8 * PG}));
    m_bk.pIncrPages = nullptr;

    // Restoring onto the base's files: the runs 0-2, 4 and 7-8 are three writes,
    // the file grows to the size the backup listed, old.dbf is untouched.
    std::vector<std::vector<uint8_t>> vBase;
    for (uint32_t i = 0; i < 9; ++i)
        vBase.push_back(page_bytes(i, 9, 0));
    write_pages(m_home.Join("ra.dbf"), PG, vBase);
    write_pages(m_home.Join("rold.dbf"), PG, {page_bytes(0, 8, 0)});
    const std::string strOldBefore = m_home.Read("rold.dbf");
    m_rs.dwBackupMode = AG_BKMODE_INCR;
    m_rs.pFileList = chain({df_entry(2, m_home.Join("ra.dbf"), 0), df_entry(1, m_home.Join("rold.dbf"), 0)});
    os_file_set_pwrite_fn(counting_pwrite);
    ASSERT_RAISES(0, imp_dfdata(&m_rs, vBlocks[0].data()));
    const int nPageWrites = g_nPwrites;
    uint8_t abyLsn[512] = {};
    BKWriteBlockHeader(abyLsn, 512, BK_BLOCK_LSN, 0);
    ASSERT_RAISES(0, imp_dfdata(&m_rs, abyLsn));
    os_file_set_pwrite_fn(nullptr);
    EXPECT_EQ(m_home.Read("rold.dbf"), strOldBefore);
    const std::string strA = m_home.Read("ra.dbf"), strOrig = m_home.Read("a.dbf"),
                      strBase = m_home.Read("ra.dbf");
    ASSERT_EQ(strA.size(), 12u * PG);
    for (uint32_t i = 0; i < 9; ++i) {
        const bool bFromBackup = i < 3 || i == 4 || i >= 7;
        const std::string strPage = strA.substr(i * PG, PG);
        if (bFromBackup)
            EXPECT_TRUE(strPage == strOrig.substr(i * PG, PG)) << "page " << i;
        else
            EXPECT_TRUE(strPage != strOrig.substr(i * PG, PG)) << "page " << i;
    }
    // Three page writes, plus the zero fill of the growth (pages 9-11).
    EXPECT_GE(nPageWrites, 3);
    EXPECT_LE(nPageWrites, 4);
}

TEST_F(Sections, IncrementalBlocksOfALargeFileKeepEveryPageTheyReadAhead)
{
    // 2500 pages, every third settled below the base: 1666 pages kept, more
    // than one block holds. The reads run ahead of the block in whole runs;
    // the pages of a run that the first block cannot take open the second,
    // each kept page once, in order, as it was on disk.
    std::vector<std::vector<uint8_t>> vA;
    std::vector<uint64_t> vKept;
    for (uint32_t i = 0; i < 2500; ++i) {
        vA.push_back(page_bytes(i, 6, i % 3 == 1 ? 5 : 0));
        if (i % 3 != 1)
            vKept.push_back((uint64_t)i * PG);
    }
    write_pages(m_home.Join("big.dbf"), PG, vA);
    const std::string strDisk = m_home.Read("big.dbf");
    m_bk.nBackupMode = AG_BKMODE_INCR;
    m_bk.scnBaseBackup = 10;
    FzrIncrPages_t pages;
    m_bk.pIncrPages = &pages;
    m_bk.pFileList = m_bk.pFileCursor = chain({df_entry(7, m_home.Join("big.dbf"), 2500ull * PG)});
    os_file_set_pread_fn(counting_pread);
    std::vector<std::vector<uint8_t>> vBlocks = export_all(exp_dfdata);
    os_file_set_pread_fn(nullptr);
    m_bk.pIncrPages = nullptr;
    ASSERT_EQ(vBlocks.size(), 2u);
    EXPECT_EQ(kv_get_be64(vBlocks[0].data() + 8), 2500ull * PG); // the file's size, in its first block
    EXPECT_EQ(kv_get_be64(vBlocks[1].data() + 8), 0u);
    std::vector<uint64_t> vGot;
    for (const std::vector<uint8_t> &b : vBlocks) {
        EXPECT_EQ(head(b.data()).wFileId, 7);
        const std::vector<uint64_t> v = offsets(b.data());
        for (size_t i = 0; i < v.size(); ++i) {
            EXPECT_TRUE(memcmp(b.data() + 16384 + i * PG, strDisk.data() + v[i], PG) == 0) << v[i] / PG;
            vGot.push_back(v[i]);
        }
    }
    EXPECT_EQ(head(vBlocks[0].data()).dwLength, 16384u + 1022u * PG);
    EXPECT_EQ(vGot, vKept);
    // Whole runs of the file, not reads shrunk to the room left in a block.
    EXPECT_LE(g_nPreads, 3);
}

TEST_F(Sections, ControlFileTravelsAsOneBlockReadInChunks)
{
    std::vector<std::vector<uint8_t>> v;
    for (uint32_t i = 0; i < 3000; ++i)
        v.push_back(std::vector<uint8_t>(BLK, (uint8_t)(i % 251)));
    write_pages(m_home.Join("ctl"), BLK, v);
    os_file_set_pread_fn(counting_pread);
    exp_crfdata(m_home.Join("ctl").c_str(), m_buf.get(), BK_BLOCK_MAX_SIZE);
    os_file_set_pread_fn(nullptr);
    const Block h = head(m_buf.get());
    EXPECT_EQ(h.dwLength, 512u + 3000u * 512u);
    EXPECT_EQ(h.wType, 2);
    EXPECT_EQ(g_nPreads, 2); // 2048 and 952 blocks
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m_buf.get()) + 512, 3000 * 512), m_home.Read("ctl"));
    ASSERT_RAISES(0, imp_crfdata(m_home.Join("ctl2").c_str(), m_buf.get()));
    EXPECT_TRUE(m_home.Read("ctl2") == m_home.Read("ctl"));

    // 16383 blocks fill one stream block; a control file of one block more
    // is refused, naming it, never cut.
    for (const uint32_t n : {16383u, 16384u}) {
        const std::string strBig = m_home.Join("big" + std::to_string(n));
        m_home.Write("big" + std::to_string(n), "");
        ASSERT_EQ(truncate(strBig.c_str(), (off_t)n * BLK), 0);
        const Uint32_t dwCode =
            KvRaisedCode([&] { exp_crfdata(strBig.c_str(), m_buf.get(), BK_BLOCK_MAX_SIZE); });
        if (n == 16383) {
            EXPECT_EQ(dwCode, 0u);
            EXPECT_EQ(head(m_buf.get()).dwLength, BK_BLOCK_MAX_SIZE);
        } else {
            EXPECT_EQ(dwCode, ERR_OS_FILE_FAILURE);
            EXPECT_NE(std::string(AGGetLastErrorInfo()).find(strBig), std::string::npos);
        }
    }
}

TEST_F(Sections, LsnRangeBlockRoundTrips)
{
    m_bk.lsnBegin = 5120;
    m_bk.lsnEnd = 99840;
    exp_lsn(&m_bk, m_buf.get(), BK_BLOCK_MAX_SIZE);
    const Block h = head(m_buf.get());
    EXPECT_EQ(h.dwLength, 1024u);
    EXPECT_EQ(h.wType, 4);
    const std::string strText = "endlsn=99840\nbeginlsn=5120\n";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m_buf.get()) + 512, strText.size()), strText);
    for (size_t i = 512 + strText.size(); i < 1024; ++i)
        ASSERT_EQ(m_buf.get()[i], 0) << i;
    ASSERT_RAISES(0, imp_lsn(&m_rs, m_buf.get()));
    EXPECT_EQ(m_rs.lsnRecoveryBegin, 5120u);
    EXPECT_EQ(m_rs.lsnBackupEnd, 99840u);
    // A block without "beginlsn" is refused.
    memset(m_buf.get() + 512, 0, 512);
    memcpy(m_buf.get() + 512, "endlsn=1\n", 9);
    EXPECT_RAISES(ERR_FZR_BKINFO_FAILURE, imp_lsn(&m_rs, m_buf.get()));
}

TEST_F(Sections, OnlineLogsTravelPerGroupAndComeBack)
{
    // Group 0: 5000 blocks (two stream blocks' worth of chunks, one block);
    // group 1: 20000 blocks (more than one stream block holds).
    std::vector<std::vector<uint8_t>> v0, v1;
    for (uint32_t i = 0; i < 5000; ++i)
        v0.push_back(std::vector<uint8_t>(BLK, (uint8_t)(i * 3)));
    for (uint32_t i = 0; i < 20000; ++i)
        v1.push_back(std::vector<uint8_t>(BLK, (uint8_t)(i * 5 + 1)));
    write_pages(m_home.Join("log0"), BLK, v0);
    write_pages(m_home.Join("log1"), BLK, v1);
    m_bk.pFileList = m_bk.pFileCursor =
        chain({log_entry(1, m_home.Join("log1")), log_entry(0, m_home.Join("log0"))});
    std::vector<std::vector<uint8_t>> vBlocks = export_all(exp_oldata);
    ASSERT_EQ(vBlocks.size(), 3u);
    EXPECT_EQ(head(vBlocks[0].data()).wFileId, 1);
    EXPECT_EQ(head(vBlocks[0].data()).dwLength, 512u + 16383u * 512u);
    EXPECT_EQ(head(vBlocks[1].data()).wFileId, 1);
    EXPECT_EQ(head(vBlocks[1].data()).dwLength, 512u + (20000u - 16383u) * 512u);
    EXPECT_EQ(head(vBlocks[2].data()).wFileId, 0);
    m_rs.pFileList = chain({log_entry(0, m_home.Join("r0")), log_entry(1, m_home.Join("r1"))});
    for (auto &b : vBlocks)
        ASSERT_RAISES(0, imp_oldata(&m_rs, b.data()));
    uint8_t abyEnd[512] = {};
    BKWriteBlockHeader(abyEnd, 512, BK_BLOCK_END, 0xFFFF);
    ASSERT_RAISES(0, imp_oldata(&m_rs, abyEnd));
    EXPECT_TRUE(m_home.Read("r0") == m_home.Read("log0"));
    EXPECT_TRUE(m_home.Read("r1") == m_home.Read("log1"));
    // A block of a group the control file does not list is refused.
    BKWriteBlockHeader(vBlocks[2].data(), (Uint32_t)vBlocks[2].size(), BK_BLOCK_OLDATA, 7);
    EXPECT_RAISES(ERR_FZR_INVALID_METADATA, imp_oldata(&m_rs, vBlocks[2].data()));
}

TEST_F(Sections, ImportersRefuseBlocksOfOtherKinds)
{
    uint8_t ab[512] = {};
    struct Case {
        uint16_t wType;
        int nImporter; // 0 crf, 1 df, 2 lsn, 3 ol
    };
    const Case aCases[] = {{BK_BLOCK_DFDATA, 0}, {BK_BLOCK_END, 0},   {BK_BLOCK_CRFDATA, 1},
                           {BK_BLOCK_ALDATA, 1}, {BK_BLOCK_END, 2},   {BK_BLOCK_OLDATA, 2},
                           {BK_BLOCK_DFDATA, 3}, {BK_BLOCK_ALDATA, 3}};
    for (const Case &c : aCases) {
        BKWriteBlockHeader(ab, c.wType == BK_BLOCK_DFDATA ? 16384 : 512, c.wType, 0);
        std::vector<uint8_t> vBlock(16384, 0);
        memcpy(vBlock.data(), ab, 512);
        Uint32_t dwCode = KvRaisedCode([&] {
            switch (c.nImporter) {
            case 0:
                imp_crfdata(m_home.Join("x").c_str(), vBlock.data());
                break;
            case 1:
                imp_dfdata(&m_rs, vBlock.data());
                break;
            case 2:
                imp_lsn(&m_rs, vBlock.data());
                break;
            default:
                imp_oldata(&m_rs, vBlock.data());
                break;
            }
        });
        EXPECT_EQ(dwCode, ERR_FZR_INVALID_METADATA) << "type " << c.wType << " importer " << c.nImporter;
    }
    EXPECT_RAISES(ERR_INT_INVALID_PARA, imp_dfdata(nullptr, ab));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, exp_dfdata(&m_bk, nullptr, BK_BLOCK_MAX_SIZE));
}

TEST_F(Sections, ReadsRetryAndAFullDiskIsReportedAsSuch)
{
    write_pages(m_home.Join("a.dbf"), PG, {page_bytes(0, 1, 0), page_bytes(1, 1, 0)});
    m_bk.nBackupMode = AG_BKMODE_FULL;
    m_bk.pFileList = m_bk.pFileCursor = chain({df_entry(4, m_home.Join("a.dbf"), 2ull * PG)});
    // 99 failed reads are absorbed; the block comes out whole.
    os_file_set_pread_fn(counting_pread);
    g_nFailReads = 99;
    ASSERT_RAISES(0, exp_dfdata(&m_bk, m_buf.get(), BK_BLOCK_MAX_SIZE));
    EXPECT_EQ(head(m_buf.get()).dwLength, 16384u + 2 * PG);
    std::vector<uint8_t> vBlock(m_buf.get(), m_buf.get() + 16384 + 2 * PG);
    // The hundredth failure within one chunk raises.
    m_bk.pFileCursor = m_bk.pFileList;
    g_nFailReads = 100;
    EXPECT_RAISES(ERR_OS_FILE_FAILURE, exp_dfdata(&m_bk, m_buf.get(), BK_BLOCK_MAX_SIZE));
    os_file_set_pread_fn(nullptr);

    m_rs.dwBackupMode = AG_BKMODE_FULL;
    m_rs.pFileList = chain({df_entry(4, m_home.Join("r.dbf"), 0)});
    os_file_set_pwrite_fn(counting_pwrite);
    g_nWriteErrno = ENOSPC;
    EXPECT_RAISES(ERR_OS_NO_SPACE, imp_dfdata(&m_rs, vBlock.data()));
    if (m_rs.hFile != nullptr) {
        OSCloseFile(m_rs.hFile);
        m_rs.hFile = nullptr;
    }
    g_nWriteErrno = EIO;
    EXPECT_RAISES(ERR_OS_FILE_FAILURE, imp_dfdata(&m_rs, vBlock.data()));
}

TEST_F(Sections, DamagedPagesAndHeadersAreRefusedBeforeAnythingIsWritten)
{
    std::vector<std::vector<uint8_t>> vBlocks = full_blocks("a.dbf", 4, 4, 5);
    ASSERT_EQ(vBlocks.size(), 1u);
    m_rs.dwBackupMode = AG_BKMODE_FULL;
    m_rs.pFileList = chain({df_entry(4, m_home.Join("ra.dbf"), 0)});
    auto import = [&](const std::vector<uint8_t> &b) {
        Uint32_t dwCode = KvRaisedCode([&] { imp_dfdata(&m_rs, b.data()); });
        fzr_abandon_data_file(&m_rs); // its writes ended, the file closed
        m_rs.pFileCursor = nullptr;
        return dwCode;
    };
    // One byte of page 2 changed after the backup: refused, naming the
    // file and the page, and nothing written.
    std::vector<uint8_t> b = vBlocks[0];
    b[16384 + 2 * PG + 100] ^= 1;
    EXPECT_EQ(import(b), ERR_FZR_INVALID_METADATA);
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("ra.dbf"), std::string::npos);
    EXPECT_FALSE(m_home.Exists("ra.dbf"));
    // A page stored without a check word passes, as it does for the page
    // I/O, and is written with the check word the page I/O stamps.
    memset(b.data() + 16384 + 2 * PG, 0, 8);
    EXPECT_EQ(import(b), 0u);
    const std::string strPage2 = m_home.Read("ra.dbf").substr(2 * PG, PG);
    ASSERT_EQ(strPage2.size(), PG);
    Uint64_t lwWord;
    memcpy(&lwWord, strPage2.data(), 8);
    EXPECT_NE(lwWord, 0u);
    EXPECT_TRUE(os_verify_xor(strPage2.data() + 8, PG - 8, lwWord));
    EXPECT_TRUE(strPage2.substr(8) ==
                std::string(reinterpret_cast<const char *>(b.data()) + 16384 + 2 * PG + 8, PG - 8));
    // Offsets that are not whole pages, or do not increase; a payload that
    // is not whole pages.
    b = vBlocks[0];
    kv_put_le64(b.data() + 8208 + 8, PG + 512);
    EXPECT_EQ(import(b), ERR_FZR_INVALID_METADATA);
    b = vBlocks[0];
    kv_put_le64(b.data() + 8208 + 16, 0);
    EXPECT_EQ(import(b), ERR_FZR_INVALID_METADATA);
    b = vBlocks[0];
    BKWriteBlockHeader(b.data(), 16384 + 4 * PG - 512, BK_BLOCK_DFDATA, 4);
    EXPECT_EQ(import(b), ERR_FZR_INVALID_METADATA);

    // A control-file block with a changed byte never becomes the control file.
    std::vector<std::vector<uint8_t>> vCtl(3, std::vector<uint8_t>(BLK, 7));
    write_pages(m_home.Join("ctl"), BLK, vCtl);
    exp_crfdata(m_home.Join("ctl").c_str(), m_buf.get(), BK_BLOCK_MAX_SIZE);
    m_buf.get()[512 + BLK + 40] ^= 0x10;
    EXPECT_RAISES(ERR_FZR_INVALID_METADATA, imp_crfdata(m_home.Join("ctl2").c_str(), m_buf.get()));
    EXPECT_FALSE(m_home.Exists("ctl2"));

    // Nor does an online-log block with a changed byte reach its group's
    // file.
    write_pages(m_home.Join("log0"), BLK, vCtl);
    drop_lists();
    m_bk.pFileList = m_bk.pFileCursor = chain({log_entry(0, m_home.Join("log0"))});
    std::vector<std::vector<uint8_t>> vLog = export_all(exp_oldata);
    ASSERT_EQ(vLog.size(), 1u);
    vLog[0][512 + 2 * BLK + 300] ^= 0x04;
    m_rs.pFileList = chain({log_entry(0, m_home.Join("r0"))});
    EXPECT_RAISES(ERR_FZR_INVALID_METADATA, imp_oldata(&m_rs, vLog[0].data()));
    EXPECT_FALSE(m_home.Exists("r0"));
}

TEST_F(Sections, AFailingWriteOrAFullDiskEndsTheDataFile)
{
    // 2100 pages: blocks of 1022, 1022 and 56 pages, each written in
    // several pieces.
    std::vector<std::vector<uint8_t>> vBlocks = full_blocks("a.dbf", 4, 2100, 6);
    ASSERT_EQ(vBlocks.size(), 3u);
    uint8_t abyEnd[512] = {};
    BKWriteBlockHeader(abyEnd, 512, BK_BLOCK_END, 0xFFFF);
    m_rs.dwBackupMode = AG_BKMODE_FULL;
    m_rs.pFileList = chain({df_entry(4, m_home.Join("r.dbf"), 0)});
    // Every block in turn, then the end; the code of the first that raised.
    auto restore = [&] {
        m_rs.pFileCursor = nullptr;
        for (auto &b : vBlocks)
            if (Uint32_t dwCode = KvRaisedCode([&] { imp_dfdata(&m_rs, b.data()); }))
                return dwCode;
        return KvRaisedCode([&] { imp_dfdata(&m_rs, abyEnd); });
    };

    // Whole, the file is made at its final size at once and equals the
    // original.
    ASSERT_EQ(restore(), 0u);
    EXPECT_TRUE(m_home.Read("r.dbf") == m_home.Read("a.dbf"));

    // No room for the file's space: the disk is full, and the file is
    // closed.
    os_file_set_fallocate_fn(full_fallocate);
    EXPECT_EQ(restore(), ERR_OS_NO_SPACE);
    EXPECT_EQ(m_rs.hFile, nullptr);
    EXPECT_EQ(m_rs.pDfOut, nullptr);
    os_file_set_fallocate_fn(nullptr);

    // A write of the second block failing part-way (past the file size
    // limit; the size left out so that nothing is reserved first) fails the
    // file, naming it, before it is synced and claimed written.
    kv_put_be64(vBlocks[0].data() + 8, 0);
    unlink(m_home.Join("r.dbf").c_str());
    Uint32_t dwCode = 0;
    std::string strInfo;
    {
        FileSizeLimit limit(12ull << 20);
        ASSERT_TRUE(limit.Set());
        dwCode = restore();
        strInfo = AGGetLastErrorInfo();
    }
    EXPECT_EQ(dwCode, ERR_OS_FILE_FAILURE);
    EXPECT_NE(strInfo.find("r.dbf"), std::string::npos) << strInfo;
    EXPECT_EQ(m_rs.hFile, nullptr);
    EXPECT_EQ(m_rs.pDfOut, nullptr);

    // The write-back started while the file is written (every 4 MiB: the
    // 16 MiB file starts it four times, then its tail) fails: the failure
    // fails the file, naming it, whether the file's sync would see it again
    // or not, and the disk full stays a disk full.
    os_writeback_set_fn(failing_writeback);
    const struct {
        int nFailAt, nErrno;
        Uint32_t dwCode;
    } aWb[] = {{0, 0, 0}, {2, EIO, ERR_OS_FILE_FAILURE}, {5, ENOSPC, ERR_OS_NO_SPACE}};
    for (const auto &c : aWb) {
        SCOPED_TRACE(c.nFailAt);
        unlink(m_home.Join("r.dbf").c_str());
        g_nWriteBacks = 0;
        g_nFailWriteBack = c.nFailAt;
        g_nWriteBackErrno = c.nErrno;
        EXPECT_EQ(restore(), c.dwCode);
        EXPECT_EQ(m_rs.hFile, nullptr);
        EXPECT_EQ(m_rs.pDfOut, nullptr);
        EXPECT_EQ(m_rs.pDfKept, nullptr);
        if (c.dwCode == ERR_OS_FILE_FAILURE) {
            EXPECT_NE(std::string(AGGetLastErrorInfo()).find("r.dbf"), std::string::npos);
        }
        if (c.dwCode == 0) {
            EXPECT_EQ(g_nWriteBacks, 5);
            EXPECT_TRUE(m_home.Read("r.dbf") == m_home.Read("a.dbf"));
        }
    }
}
