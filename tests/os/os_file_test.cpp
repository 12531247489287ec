// Paged files: check words as an independent reader sees them, the repeat
// read, direct I/O and its fallback, range checks, error codes, sizing,
// copies, directories and (simulated) raw devices.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_rawdev.h"
#include "src/os/os_vmem.h"

namespace {

// A page is an 8-byte check word followed by PS - 8 bytes of content, so the tests here fill and
// compare content from offset 8.
constexpr Size32_t PS = 8192;

// Written by recording_open and not reset between tests, so a test zeroes the count just before
// the call it measures.
std::atomic<int> g_nOpenCalls{0};
std::atomic<int> g_nLastFlags{0};
std::atomic<bool> g_bRefuseDirect{false};

// Stands in for open. A refused attempt is counted and its flags recorded before the refusal, so a
// fallback shows up as two calls, with g_nLastFlags holding the flags of the second. EINVAL is
// what open gives on a file system without O_DIRECT support.
int recording_open(const char *szPath, int nFlags, mode_t nMode)
{
    g_nOpenCalls++;
    g_nLastFlags = nFlags;
    if (g_bRefuseDirect && (nFlags & O_DIRECT)) {
        errno = EINVAL;
        return -1;
    }
    return open(szPath, nFlags, nMode);
}

std::atomic<int> g_nPreads{0};
std::atomic<int> g_nCorruptReads{0}; // this many first reads get a flipped byte

// Does the real read, then damages the buffer and not the file. k is the count before this call,
// so after a reset with g_nCorruptReads = 1 only the first read (k = 0) is hit. Byte 100 lies in
// the first page read, behind its check word; a read of 100 bytes or fewer is passed on unchanged,
// since that byte would not have been filled.
ssize_t corrupting_pread(int fd, void *pBuffer, size_t dwBytes, off_t lwOffset)
{
    ssize_t n = pread(fd, pBuffer, dwBytes, lwOffset);
    int k = g_nPreads++;
    if (n > 100 && k < g_nCorruptReads)
        static_cast<unsigned char *>(pBuffer)[100] ^= 0x40;
    return n;
}

// Reads the file's bytes without the engine.
std::vector<unsigned char> read_all(const std::string &path)
{
    std::vector<unsigned char> data;
    int fd = open(path.c_str(), O_RDONLY);
    // A file that cannot be opened comes back as an empty vector, which a size check on the result
    // catches.
    if (fd < 0)
        return data;
    struct stat st;
    fstat(fd, &st);
    data.resize((size_t)st.st_size);
    size_t done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from where the last call
    // stopped. If it ends early the vector keeps its full size, with zeros in the part not read.
    while (done < data.size()) {
        ssize_t n = pread(fd, data.data() + done, data.size() - done, (off_t)done);
        if (n <= 0)
            break;
        done += (size_t)n;
    }
    close(fd);
    return data;
}

// Builds the value from the top byte down, so p[0] ends up lowest whatever the host's byte order
// or the alignment of p. The bytes 0,0,0,0,0,0,0,0x80 give 0x8000000000000000.
Uint64_t le64(const unsigned char *p)
{
    Uint64_t w = 0;
    for (int b = 7; b >= 0; b--)
        w = (w << 8) | p[b];
    return w;
}

// The check word an independent reader expects for a page.
Uint64_t expected_word(const unsigned char *page, size_t ps)
{
    // XOR of the page's 8-byte words from offset 8 on; the stored word is left out because it
    // cannot cover itself. Setting the top bit keeps the result from being zero: a page of zeros
    // gives 0x8000000000000000, which can be told from the 0 stored while checking is off. ps must
    // be a multiple of 8, or the last le64 would read past the page.
    Uint64_t x = 0;
    for (size_t off = 8; off < ps; off += 8)
        x ^= le64(page + off);
    return x | 0x8000000000000000ull;
}

// Gives each test its own temporary directory and an initialized platform layer. The hooks and the
// checking switch are process-wide, so TearDown puts them back for the next test.
struct PagedFile : ::testing::Test {
    std::string dir;

    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        // mkdtemp writes the final name over the X's, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/kv_osfile_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Start with no error set, so that a code found later comes from the test's own calls.
        ELOGClearLastError();
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT in the test body, so a test that stops half way
        // does not leave its hooks to the next one.
        os_file_set_open_fn(nullptr);
        os_file_set_pread_fn(nullptr);
        os_file_set_fallocate_fn(nullptr);
        g_bRefuseDirect = false;
        DB_CFG_ENABLE_XOR_CHECKING = TRUE;
        OSRawDevUnbindAll();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
        OSDestroy();
    }
    std::string path(const char *name) const { return dir + "/" + name; }

    // A file of n pages whose page i holds bytes derived from i.
    Handle_t make_file(const std::string &p, Count32_t n)
    {
        // Reuse is FALSE, so the name must not exist yet. The caller owns the returned handle and
        // closes it.
        Handle_t h = OSCreateFile(p.c_str(), PS, n, FALSE);
        EXPECT_NE(h, nullptr);
        Caddr_t buf = OSVirtualAlloc((Size_t)n * PS);
        // Starts at 8 because the write supplies the check word. PS is a multiple of 256, so i *
        // 131 alone would repeat on each page; adding i / PS makes the pages differ. Byte 9 is 155
        // on page 0 (1179 mod 256) and 156 on page 1.
        for (Size_t i = 8; i < (Size_t)n * PS; i++)
            buf[i] = (unsigned char)(i * 131 + i / PS);
        EXPECT_TRUE(OSWriteFile(h, buf, 0, n, FALSE));
        OSVirtualFree(buf);
        return h;
    }
};

TEST_F(PagedFile, EveryWrittenPageCarriesTheCheckWordAnIndependentReaderExpects)
{
    std::string p = path("data.dbf");
    Handle_t h = make_file(p, 4);
    ASSERT_TRUE(OSFileSync(h));
    OSCloseFile(h);
    // read_all and expected_word share no code with the engine, so a mistake made alike in its
    // write and read paths would still show here.
    std::vector<unsigned char> data = read_all(p);
    ASSERT_EQ(data.size(), 4u * PS);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(le64(&data[i * PS]), expected_word(&data[i * PS], PS)) << "page " << i;
}

TEST_F(PagedFile, CreatedZeroPagesStoreTopBitAndCheckingOffStoresZero)
{
    std::string p = path("zero.dbf");
    Handle_t h = OSCreateFile(p.c_str(), 512, 3, FALSE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(OSGetFileSize(h), 3u);
    OSCloseFile(h);
    std::vector<unsigned char> data = read_all(p);
    ASSERT_EQ(data.size(), 3u * 512);
    // The XOR of a zero page is 0, which leaves only the forced top bit; stored little-endian,
    // that bit is 0x80 in byte 7.
    const unsigned char topbit[8] = {0, 0, 0, 0, 0, 0, 0, 0x80};
    for (size_t i = 0; i < 3; i++)
        EXPECT_EQ(memcmp(&data[i * 512], topbit, 8), 0) << "page " << i;

    // The switch takes effect for pages written from now on, so a second file is created to see
    // it. TearDown turns checking on again.
    DB_CFG_ENABLE_XOR_CHECKING = FALSE;
    std::string q = path("zero_off.dbf");
    h = OSCreateFile(q.c_str(), 512, 1, FALSE);
    ASSERT_NE(h, nullptr);
    OSCloseFile(h);
    data = read_all(q);
    ASSERT_EQ(data.size(), 512u);
    EXPECT_EQ(le64(&data[0]), 0u);
}

TEST_F(PagedFile, CorruptPageIsReadTwiceThenReported)
{
    std::string p = path("bad.dbf");
    Handle_t h = make_file(p, 3);
    OSCloseFile(h);
    // Change one byte behind the engine's back, leaving the check word as it was. make_file stored
    // 0x59 there (200 * 131 + 1 = 26201, low byte 0x59), so 0x5A is a real change.
    int fd = open(p.c_str(), O_WRONLY);
    unsigned char c = 0x5A;
    ASSERT_EQ(pwrite(fd, &c, 1, PS + 200), 1); // page 1, outside its check word
    close(fd);

    h = OSOpenFile(p.c_str(), PS, TRUE);
    ASSERT_NE(h, nullptr);
    os_file_set_pread_fn(corrupting_pread);
    g_nPreads = 0;
    // With no reads to corrupt, the hook only counts; the damage is on disk, so the repeat read
    // meets it again.
    g_nCorruptReads = 0;
    Caddr_t buf = OSVirtualAlloc(3 * PS);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(OSReadFile(h, buf, 0, 3));
    std::string err = testing::internal::GetCapturedStderr();
    // The three pages are fetched by one pread, and the whole request is repeated once.
    EXPECT_EQ(g_nPreads.load(), 2);
    EXPECT_EQ(ELOGGetLastError(), 0x2BF0000Fu);
    // The message names the first page of the request, 0, and not the damaged page 1.
    EXPECT_NE(err.find("Error: sync io error. File: " + p + ", StartPage: 0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("StartPage: 0 repeat read unsuccessfully.\n"), std::string::npos) << err;
    // Pages before and after are fine on their own.
    EXPECT_TRUE(OSReadFile(h, buf, 0, 1));
    EXPECT_TRUE(OSReadFile(h, buf, 2, 1));
    OSVirtualFree(buf);
    OSCloseFile(h);
}

TEST_F(PagedFile, BadFirstReadWithCleanRepeatSucceedsAndSaysSo)
{
    std::string p = path("flaky.dbf");
    Handle_t h = make_file(p, 2);
    os_file_set_pread_fn(corrupting_pread);
    g_nPreads = 0;
    // Only the first read is damaged, and only in memory. The file itself is good, so the repeat
    // read passes its check and the call succeeds.
    g_nCorruptReads = 1;
    Caddr_t buf = OSVirtualAlloc(2 * PS);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(OSReadFile(h, buf, 0, 2));
    std::string err = testing::internal::GetCapturedStderr();
    // One damaged read and one good one; a third would mean the repeat was not accepted.
    EXPECT_EQ(g_nPreads.load(), 2);
    EXPECT_NE(err.find("Error: sync io error."), std::string::npos);
    EXPECT_NE(err.find("StartPage: 0 repeat read successfully.\n"), std::string::npos) << err;
    OSVirtualFree(buf);
    OSCloseFile(h);
}

TEST_F(PagedFile, ScatterAndGatherMoveEachPageToItsOwnBuffer)
{
    std::string p = path("sg.dbf");
    Handle_t h = OSCreateFile(p.c_str(), PS, 3, FALSE);
    ASSERT_NE(h, nullptr);
    // back is filled only by the scatter read, so its contents show which page went to which
    // buffer.
    Caddr_t bufs[3], back[3];
    for (int i = 0; i < 3; i++) {
        bufs[i] = OSVirtualAlloc(PS);
        back[i] = OSVirtualAlloc(PS);
        memset(bufs[i] + 8, 'a' + i, PS - 8);
    }
    ASSERT_TRUE(OSWriteFileGather(h, bufs, 0, 3));
    ASSERT_TRUE(OSReadFileScatter(h, back, 0, 3));
    for (int i = 0; i < 3; i++) {
        // The whole page is compared, check word included. Nothing in the test sets the first 8
        // bytes of bufs, so the match depends on the engine leaving the same word in both buffers.
        EXPECT_EQ(memcmp(bufs[i], back[i], PS), 0) << i;
        EXPECT_EQ(back[i][PS - 1], 'a' + i);
    }
    // One page through the gather call is written from asBuffer[0].
    ASSERT_TRUE(OSWriteFileGather(h, &bufs[2], 1, 1));
    ASSERT_TRUE(OSReadFile(h, back[0], 1, 1));
    // Page 1 held 'b' until now, so 'c' shows that the single-page write took the buffer it was
    // handed and the page number given.
    EXPECT_EQ(back[0][PS - 1], 'c');
    for (int i = 0; i < 3; i++) {
        OSVirtualFree(bufs[i]);
        OSVirtualFree(back[i]);
    }
    OSCloseFile(h);
}

TEST_F(PagedFile, RequestBeyondTheFileFailsUnlessItIsABackupWrite)
{
    std::string p = path("twelve.dbf");
    Handle_t h = OSCreateFile(p.c_str(), PS, 12, FALSE);
    ASSERT_NE(h, nullptr);
    Caddr_t buf = OSVirtualAlloc(3 * PS);
    memset(buf, 0x77, 3 * PS);
    // Pages 10 to 12 are asked for, but the last page of a 12-page file is 11. The request is
    // refused as a whole, not cut down to the two pages that exist.
    EXPECT_FALSE(OSReadFile(h, buf, 10, 3));
    EXPECT_EQ(ELOGGetLastError(), 0x2BF0000Eu);
    EXPECT_EQ(buf[100], 0x77); // nothing was read
    EXPECT_FALSE(OSWriteFile(h, buf, 10, 3, FALSE));
    EXPECT_EQ(ELOGGetLastError(), 0x2BF0000Eu);
    EXPECT_FALSE(OSReadFile(h, buf, 12, 0)); // start past the end
    EXPECT_TRUE(OSReadFile(h, buf, 11, 0));  // empty request at a valid start
    // TRUE marks a backup write, which skips the range check. Writing pages 10 to 12 makes the
    // file 13 pages long on disk, while the handle goes on reporting the 12 it was created with.
    EXPECT_TRUE(OSWriteFile(h, buf, 10, 3, TRUE));
    EXPECT_EQ(OSGetFileSize(h), 12u); // the handle keeps its count
    OSCloseFile(h);
    EXPECT_EQ(read_all(p).size(), 13u * PS);
    OSVirtualFree(buf);
}

TEST_F(PagedFile, OpensWithDirectIoAndFallsBackWhenTheFileSystemRefusesIt)
{
    std::string p = path("direct.dbf");
    // Made before the hook is installed, so its own opens are not counted.
    OSCloseFile(make_file(p, 2));
    os_file_set_open_fn(recording_open);

    g_nOpenCalls = 0;
    Handle_t h = OSOpenFile(p.c_str(), PS, FALSE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(g_nOpenCalls.load(), 1);
    EXPECT_TRUE(g_nLastFlags & O_DIRECT);
    EXPECT_TRUE(g_nLastFlags & O_NOATIME);
    EXPECT_FALSE(g_nLastFlags & O_SYNC); // only 512-byte pages are synchronous
    OSCloseFile(h);

    // From here the hook refuses O_DIRECT, so opening takes two calls: the refused one, then one
    // without the flag. The handle must work as before, with only a warning on stderr.
    g_bRefuseDirect = true;
    g_nOpenCalls = 0;
    testing::internal::CaptureStderr();
    h = OSOpenFile(p.c_str(), PS, TRUE);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(g_nOpenCalls.load(), 2);
    EXPECT_FALSE(g_nLastFlags & O_DIRECT);
    EXPECT_NE(err.find("warning: " + p), std::string::npos) << err;
    EXPECT_NE(err.find("O_DIRECT"), std::string::npos);
    EXPECT_EQ(OSGetFileSize(h), 2u);
    Caddr_t buf = OSVirtualAlloc(2 * PS);
    EXPECT_TRUE(OSReadFile(h, buf, 0, 2));
    OSVirtualFree(buf);
    OSCloseFile(h);

    // A created file also falls back, and files of 512-byte pages are O_SYNC.
    testing::internal::CaptureStderr();
    // Direct I/O is still refused, so the flags checked below are those of the second attempt:
    // dropping O_DIRECT must not drop O_SYNC or O_EXCL with it. The capture keeps the warning out
    // of the test output.
    h = OSCreateFile(path("log.arc").c_str(), 512, 4, FALSE);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(g_nLastFlags & O_SYNC);
    EXPECT_TRUE(g_nLastFlags & O_EXCL);
    OSCloseFile(h);
}

TEST_F(PagedFile, PartialLastPageIsNotCounted)
{
    std::string p = path("odd.dbf");
    int fd = open(p.c_str(), O_CREAT | O_WRONLY, 0600);
    // 24676 bytes: three whole pages and 100 bytes over. The rest is dropped from the count and is
    // no reason to refuse the file.
    ASSERT_EQ(ftruncate(fd, 8192 * 3 + 100), 0);
    close(fd);
    Handle_t h = OSOpenFile(p.c_str(), PS, TRUE);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(OSGetFileSize(h), 3u);
    EXPECT_TRUE(OSIsFileExist(h));
    // Room for eight digits, year, month and day, and the terminating zero.
    char szDate[9];
    ASSERT_TRUE(OSGetFileModifyDate(h, szDate));
    time_t now = time(nullptr);
    struct tm tmNow;
    // The date is compared in local time, the zone the expected string is built in.
    localtime_r(&now, &tmNow);
    char szToday[16];
    strftime(szToday, sizeof(szToday), "%Y%m%d", &tmNow);
    EXPECT_STREQ(szDate, szToday);
    OSCloseFile(h);
}

TEST_F(PagedFile, MissingFileAndExistingFileGiveTheirCodes)
{
    EXPECT_EQ(OSOpenFile(path("nope.dbf").c_str(), PS, TRUE), nullptr);
    EXPECT_EQ(ELOGGetLastError(), 0x2BF0000Bu);

    std::string p = path("once.dbf");
    OSCloseFile(make_file(p, 2));
    EXPECT_EQ(OSCreateFile(p.c_str(), PS, 2, FALSE), nullptr);
    EXPECT_EQ(ELOGGetLastError(), 0x2BF00009u);
    EXPECT_EQ(read_all(p).size(), 2u * PS); // the existing file is left alone

    // Reuse opens it and overwrites it with zero pages up to the size asked.
    Handle_t h = OSCreateFile(p.c_str(), PS, 3, TRUE);
    ASSERT_NE(h, nullptr);
    OSCloseFile(h);
    std::vector<unsigned char> data = read_all(p);
    ASSERT_EQ(data.size(), 3u * PS);
    // Byte 7 of a page is the top byte of its check word, 0x80, and is passed over. The other
    // bytes must be zero, so none of the pattern from make_file may survive on the two reused
    // pages.
    for (size_t i = 0; i < data.size(); i++)
        if (i % PS != 7 && data[i] != 0)
            FAIL() << "byte " << i << " not zero";
}

TEST_F(PagedFile, DiskFullGivesTheNoSpaceCode)
{
    // On Linux this device opens normally and fails writes with ENOSPC, which gives a full disk
    // without filling one.
    Handle_t h = OSOpenFile("/dev/full", PS, FALSE);
    ASSERT_NE(h, nullptr) << ELOGGetLastError();
    Caddr_t buf = OSVirtualAlloc(PS);
    // Written as a backup write, so that the range check cannot refuse the request before it
    // reaches the device.
    EXPECT_FALSE(OSWriteFile(h, buf, 0, 1, TRUE));
    EXPECT_EQ(ELOGGetLastError(), 0x2BF0000Au);
    OSVirtualFree(buf);
    OSCloseFile(h);
}

TEST_F(PagedFile, SystemErrorsMapToTheirCodes)
{
    struct {
        int nErr;
        Uint32_t dwCode;
    } cases[] = {{EMFILE, 0x2BF0007B},       {ENOENT, 0x2BF0000B}, {EEXIST, 0x2BF00009},
                 {ENAMETOOLONG, 0x2BF00008}, {ENOSPC, 0x2BF0000A}, {EROFS, 0x2BF0000C},
                 {EPERM, 0x2BF0000C},        {EIO, 0x2BF0000D},    {EACCES, 0x2BF0000D}};
    for (auto &c : cases) {
        // file_set_error takes the cause from errno, so nothing that might change errno may come
        // between these two lines. Some causes share a code: EROFS with EPERM, and EIO with
        // EACCES.
        errno = c.nErr;
        file_set_error("/some/path");
        EXPECT_EQ(ELOGGetLastError(), c.dwCode) << c.nErr;
    }
}

TEST_F(PagedFile, ShippedMessageFileDefinesEveryFileCode)
{
    // Empty the registry first, so that a format found below can only have come from the shipped
    // file.
    elog_registry_reset();
    ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
    for (Uint32_t code : {0x2BF00000u, 0x2BF00007u, 0x2BF00008u, 0x2BF00009u, 0x2BF0000Au, 0x2BF0000Bu,
                          0x2BF0000Cu, 0x2BF0000Du, 0x2BF0000Eu, 0x2BF0000Fu, 0x2BF0007Bu})
        EXPECT_NE(ELOGGetRegisteredFormat(code), nullptr) << std::hex << code;
    // With the formats loaded, the error text must name the file that failed.
    errno = ENOSPC;
    file_set_error("/data/x.dbf");
    EXPECT_NE(std::string(ELOGGetLastErrorMsg()).find("/data/x.dbf"), std::string::npos);
    elog_registry_reset();
}

TEST_F(PagedFile, ExtendZeroFillsAddedPagesAndShrinkTruncates)
{
    std::string p = path("grow.dbf");
    Handle_t h = make_file(p, 2);
    // From 2 pages to 5: pages 2, 3 and 4 are added as zero pages with valid check words, so they
    // can be read like written ones.
    ASSERT_TRUE(OSSetFileSize(h, 5));
    EXPECT_EQ(OSGetFileSize(h), 5u);
    std::vector<unsigned char> data = read_all(p);
    ASSERT_EQ(data.size(), 5u * PS);
    EXPECT_EQ(le64(&data[0]), expected_word(&data[0], PS)); // old page kept
    // make_file stored 156 here (9 * 131 + 1 = 1180, low byte 156), so a zero would mean the old
    // page was cleared.
    EXPECT_NE(data[PS + 9], 0);
    for (size_t pg = 2; pg < 5; pg++)
        EXPECT_EQ(le64(&data[pg * PS]), 0x8000000000000000ull);
    ASSERT_TRUE(file_set_size(h, 1, FALSE));
    // Setting the size updates the handle's own count, unlike a backup write past the end.
    EXPECT_EQ(OSGetFileSize(h), 1u);
    OSCloseFile(h);
    EXPECT_EQ(read_all(p).size(), 1u * PS);
}

// Answers as a file system without the zero-range operation does, which forces the path that
// writes zero pages.
int declining_fallocate(int, int, off_t, off_t)
{
    errno = EOPNOTSUPP;
    return -1;
}

// A cleared file (a reused one too) and a cleared range read back as zeros
// through the pages and to an independent reader, whether the file system
// clears the range in one call or the platform writes zero pages (check
// word with its top bit); pages outside the range keep their bytes, and a
// range past the end is refused.
TEST_F(PagedFile, ClearedFileAndRangeReadAsZerosWithOrWithoutTheZeroRangeCall)
{
    for (bool bDeclined : {false, true}) {
        SCOPED_TRACE(bDeclined ? "zero pages written" : "zero range");
        os_file_set_fallocate_fn(bDeclined ? declining_fallocate : nullptr);
        // Clearing in one call zeroes the check word too, so a stored word of 0 has to be accepted
        // when the page is read with checking on.
        const Uint64_t lwZeroWord = bDeclined ? 0x8000000000000000ull : 0;
        std::string p = path(bDeclined ? "clr_w.dbf" : "clr_z.dbf");
        OSCloseFile(make_file(p, 6)); // bytes from an earlier use
        // Six used pages are reopened with four asked for: the file is cut to four, and none of
        // the earlier bytes may show through.
        Handle_t h = OSCreateFileCleared(p.c_str(), PS, 4, TRUE);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(OSGetFileSize(h), 4u);
        std::vector<unsigned char> data = read_all(p);
        ASSERT_EQ(data.size(), 4u * PS);
        for (size_t pg = 0; pg < 4; pg++) {
            EXPECT_EQ(le64(&data[pg * PS]), lwZeroWord) << "page " << pg;
            EXPECT_EQ(std::count(data.begin() + (long)(pg * PS + 8), data.begin() + (long)((pg + 1) * PS), 0),
                      (long)PS - 8)
                << "page " << pg;
        }
        Caddr_t buf = OSVirtualAlloc(4 * PS);
        ASSERT_TRUE(OSReadFile(h, buf, 0, 4)); // the check words pass
        // The values run from 1 to 251, so the content holds no zero byte; a zero found later in
        // pages 1 and 2 must come from the clearing.
        for (Size_t i = 8; i < 4 * PS; i++)
            buf[i] = (char)(i % 251 + 1);
        ASSERT_TRUE(OSWriteFile(h, buf, 0, 4, FALSE));

        // Start page and count: pages 1 and 2 are cleared, while 0 and 3 on either side must keep
        // their bytes.
        ASSERT_TRUE(OSClearFilePages(h, 1, 2));
        data = read_all(p);
        EXPECT_EQ(le64(&data[0]), expected_word(&data[0], PS));
        EXPECT_EQ(le64(&data[3 * PS]), expected_word(&data[3 * PS], PS));
        EXPECT_NE(data[3 * PS + 9], 0);
        for (size_t pg = 1; pg < 3; pg++) {
            EXPECT_EQ(le64(&data[pg * PS]), lwZeroWord) << "page " << pg;
            for (size_t i = pg * PS + 8; i < (pg + 1) * PS; i++)
                ASSERT_EQ(data[i], 0) << "byte " << i;
        }
        // Cleared and written pages are mixed in one request, and the check must pass for both
        // kinds.
        ASSERT_TRUE(OSReadFile(h, buf, 0, 4));

        ELOGClearLastError();
        // Pages 3 and 4 are asked for, but the file ends with page 3.
        EXPECT_FALSE(OSClearFilePages(h, 3, 2));
        EXPECT_EQ(ELOGGetLastError(), OSERR_FILE_PAGE_RANGE);
        OSVirtualFree(buf);
        OSCloseFile(h);
    }
    os_file_set_fallocate_fn(nullptr);
}

TEST_F(PagedFile, CopyReproducesPagesAndAFailedCopyLeavesNoDestination)
{
    // Nothing creates "sub" beforehand, so the copy has to make the destination's directory
    // itself.
    std::string src = path("src.dbf"), dst = path("sub/dst.dbf");
    OSCloseFile(make_file(src, 4));
    ASSERT_TRUE(OSCopyFile(src.c_str(), dst.c_str(), PS, FALSE));
    EXPECT_EQ(read_all(src), read_all(dst));

    int fd = open(src.c_str(), O_WRONLY);
    unsigned char c = 1;
    // Damage the last page: make_file stored 195 at this place, so 1 breaks the check word. The
    // source is read with checking, so the copy must fail and take its unfinished destination
    // away.
    ASSERT_EQ(pwrite(fd, &c, 1, 3 * PS + 64), 1);
    close(fd);
    std::string dst2 = path("dst2.dbf");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(OSCopyFile(src.c_str(), dst2.c_str(), PS, FALSE));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ELOGGetLastError(), 0x2BF0000Fu);
    EXPECT_NE(access(dst2.c_str(), F_OK), 0);
}

TEST_F(PagedFile, CreateDirectoryMakesParentsAndOnlyTheLeafWhenAsked)
{
    std::string a = path("a"), ab = path("a/b");
    // With FALSE the last part counts as a file name: for "a/b" only "a" is made.
    ASSERT_TRUE(OSCreateDirectory(ab.c_str(), FALSE));
    struct stat st;
    EXPECT_EQ(stat(a.c_str(), &st), 0);
    EXPECT_NE(stat(ab.c_str(), &st), 0);
    // With TRUE the whole path is made, and a trailing slash does not ask for one more, unnamed
    // level.
    ASSERT_TRUE(OSCreateDirectory(path("x/y/").c_str(), TRUE));
    EXPECT_EQ(stat(path("x/y").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // "a" exists by now and "a/b" does not; an existing parent is accepted and the missing one is
    // made.
    ASSERT_TRUE(OSCreateDirectory((ab + "/c").c_str(), TRUE));
    EXPECT_EQ(stat((ab + "/c").c_str(), &st), 0);
    EXPECT_TRUE(OSCreateDirectory("kv_no_such_relative_dir", TRUE)); // no separator: counts as made
    EXPECT_NE(stat("kv_no_such_relative_dir", &st), 0);
}

TEST_F(PagedFile, RemoveDirectoryHandlesMissingFilesAndTrees)
{
    // A directory that is not there counts as removed.
    EXPECT_TRUE(OSRemoveDirectory(path("missing").c_str(), TRUE));
    std::string f = path("plain");
    OSCloseFile(make_file(f, 1));
    ELOGClearLastError();
    // A plain file is refused by the return value alone, with no error set; that is why the last
    // error is cleared just before.
    EXPECT_FALSE(OSRemoveDirectory(f.c_str(), TRUE));
    EXPECT_EQ(ELOGGetLastError(), 0u);

    std::string t = path("tree");
    ASSERT_TRUE(OSCreateDirectory((t + "/d1/d2").c_str(), TRUE));
    OSCloseFile(make_file(t + "/d1/f.dbf", 1));
    OSCloseFile(make_file(t + "/top.dbf", 1));
    // The link points out of the tree, so following it while deleting would destroy a file that
    // does not belong to the tree.
    ASSERT_EQ(symlink(f.c_str(), (t + "/link").c_str()), 0);
    EXPECT_FALSE(OSRemoveDirectory(t.c_str(), FALSE)); // subdirectory left, final removal fails
    EXPECT_TRUE(OSRemoveDirectory(t.c_str(), TRUE));
    EXPECT_NE(access(t.c_str(), F_OK), 0);
    EXPECT_EQ(access(f.c_str(), F_OK), 0); // the link's target is untouched
}

TEST_F(PagedFile, RemoveDirectoryRefusesAnEntryPathThatDoesNotFit)
{
    std::string t = path("long");
    ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
    // 250 characters stay below the usual 255-byte limit for one name, but with the directory the
    // path is 277 long: 26 for the directory, 1 for the slash and 250 for the name.
    std::string name(250, 'n');
    std::string entry = t + "/" + name;
    ASSERT_GT(entry.size(), 260u);
    int fd = open(entry.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The removal must stop with the name-too-long code. Cutting the path to fit could name, and
    // delete, something else.
    EXPECT_FALSE(OSRemoveDirectory(t.c_str(), TRUE));
    EXPECT_EQ(ELOGGetLastError(), 0x2BF00008u);
    EXPECT_EQ(access(entry.c_str(), F_OK), 0);
}

TEST_F(PagedFile, DirectoryScanReportsFilesAndDirectories)
{
    ASSERT_TRUE(OSCreateDirectory(path("scan/sub").c_str(), TRUE));
    OSCloseFile(make_file(path("scan/f.dbf"), 1));
    Handle_t h = find_file_begin(path("scan").c_str());
    ASSERT_NE(h, nullptr);
    OSScanDesc_t d;
    int nFiles = 0, nDirs = 0;
    bool sawFile = false, sawSub = false;
    // Entries carry the bare name, not the full path, so they are compared with "f.dbf" and "sub".
    while (find_file_next(h, &d)) {
        (d.bIsFile ? nFiles : nDirs)++;
        sawFile |= d.bIsFile && strcmp(d.szPath, "f.dbf") == 0;
        sawSub |= !d.bIsFile && strcmp(d.szPath, "sub") == 0;
    }
    EXPECT_TRUE(find_file_close(h));
    EXPECT_EQ(nFiles, 1);
    EXPECT_EQ(nDirs, 3); // ".", ".." and "sub"
    EXPECT_TRUE(sawFile);
    EXPECT_TRUE(sawSub);

    // Starting a scan succeeds even for a missing directory; the error comes from the first
    // find_file_next. The handle still has to be closed.
    h = find_file_begin(path("not_there").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(find_file_next(h, &d));
    EXPECT_EQ(ELOGGetLastError(), 0x2BF0000Bu);
    find_file_close(h);
}

TEST_F(PagedFile, RawDeviceIsUsedInPlaceZeroFilledOrRefusedWhenSmall)
{
    // A bound raw device of 4 pages (simulated: see os_rawdev.h).
    std::string dev = path("raw1");
    // Made while the path is still an ordinary file; binding it afterwards makes the engine treat
    // it as a raw device.
    OSCloseFile(make_file(dev, 4));
    std::vector<unsigned char> before = read_all(dev);
    ASSERT_TRUE(OSRawDevBind(dev.c_str()));
    ASSERT_TRUE(file_is_rawdev(dev.c_str()));

    Handle_t h = OSCreateFile(dev.c_str(), PS, 4, FALSE); // exact size: used unchanged
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(OSGetFileSize(h), 4u);
    OSCloseFile(h);
    EXPECT_EQ(read_all(dev), before);

    // Two pages are asked for on a device of four: pages 0 and 1 become zero pages, 2 and 3 keep
    // their bytes, and the handle reports the device's size, not the size asked for.
    h = OSCreateFile(dev.c_str(), PS, 2, FALSE); // larger device: first pages zeroed
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(OSGetFileSize(h), 4u);
    OSCloseFile(h);
    std::vector<unsigned char> after = read_all(dev);
    ASSERT_EQ(after.size(), 4u * PS);
    EXPECT_EQ(le64(&after[PS]), 0x8000000000000000ull);
    EXPECT_EQ(after[PS + 500], 0);
    EXPECT_EQ(memcmp(&after[2 * PS], &before[2 * PS], 2 * PS), 0);

    EXPECT_EQ(OSCreateFile(dev.c_str(), PS, 8, FALSE), nullptr); // smaller device
    EXPECT_EQ(ELOGGetLastError(), 0x2BF0000Au);
    EXPECT_EQ(read_all(dev).size(), 4u * PS); // never deleted or truncated
    // Deleting a raw device reports success but leaves it in place.
    EXPECT_TRUE(OSDeleteFile(dev.c_str()));
    EXPECT_EQ(access(dev.c_str(), F_OK), 0);
}

} // namespace
