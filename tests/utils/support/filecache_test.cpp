/*
 * Exercises a buffered file cache in its read, write and append modes, together with the file
 * wrappers beneath it. A typical test makes a file in a temporary directory, starts a cache on its
 * handle, moves bytes through the cache, ends it and compares the file with what was expected.
 * Init comes before any transfer, and End comes before the handle is closed, because bytes still
 * held by a write cache reach the file only on a flush or at End. Some tests also look at the
 * cache's fields to see where buffered data and file position stand.
 */
#include "src/utils/support/filecache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "tests/support/temp_home.h"

namespace {

// The platform layer and the memory contexts are set up once for the whole suite and taken down in
// reverse order. The temporary directory and the list of open handles belong to a single test.
class FileCache : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(MemoryContextInit());
    }
    static void TearDownTestSuite()
    {
        MemoryContextFinal();
        OSDestroy();
    }
    // Closes what FileWith opened, so a test must not close those handles itself. Handles obtained
    // in other ways are the test's own to close.
    void TearDown() override
    {
        for (Handle_t h : files_)
            UTILCloseFile(h);
    }
    // A file holding the given bytes, opened for reading and writing.
    Handle_t FileWith(const std::string &name, const std::string &bytes)
    {
        home_.Write(name, bytes);
        Handle_t h = UTILOpenFile(home_.Join(name).c_str(), FALSE);
        EXPECT_NE(h, nullptr);
        files_.push_back(h);
        return h;
    }
    // Gives repeatable text in which misplaced blocks show up. The step of 7 alone would repeat
    // every 26 bytes; i / 251 shifts the sequence by one letter every 251 bytes. Index 0 gives
    // 'a', index 1 'h', and index 251 gives 'q' where the step alone would give 'p'. A shorter
    // pattern is a prefix of a longer one.
    static std::string Pattern(size_t n)
    {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++)
            s[i] = (char)('a' + (i * 7 + i / 251) % 26);
        return s;
    }
    TempHome home_{"iocache"};
    std::vector<Handle_t> files_;
};

TEST_F(FileCache, BufferSizesFollowTheFileAndTheMinimum)
{
    Handle_t empty = FileWith("empty", "");
    Handle_t small = FileWith("small", std::string(100, 'x'));
    // Each case asks for 65536 bytes but gets far less, since the file is tiny. A synchronous
    // reader of the empty file gets 8192; 100 bytes of content or asynchronous mode raises that to
    // 16384.
    struct Case {
        Handle_t file;
        Bool_t async;
        Size_t want;
    } cases[] = {{empty, FALSE, 8192}, {empty, TRUE, 16384}, {small, FALSE, 16384}, {small, TRUE, 16384}};
    for (const auto &c : cases) {
        IOCache_t cache{};
        ASSERT_EQ(UTILIOCacheInit(&cache, c.file, 65536, READ_CACHE, 0, c.async), 0);
        EXPECT_EQ(cache.buffer_length, c.want);
        EXPECT_EQ(cache.read_length, c.want);
        EXPECT_EQ(UTILIOCacheEnd(&cache), 0);
    }
    IOCache_t cache{};
    EXPECT_EQ(UTILIOCacheInit(&cache, nullptr, 65536, READ_CACHE, 0, FALSE), -1)
        << "a read cache needs a file";
    // The default size is process-wide, so it is saved here and put back before the next Init,
    // which depends on it. With both the request and the default at 0, Init returns 1, not the -1
    // given for a missing file.
    Size32_t saved = my_default_record_cache_size;
    my_default_record_cache_size = 0;
    EXPECT_EQ(UTILIOCacheInit(&cache, empty, 0, WRITE_CACHE, 0, FALSE), 1);
    my_default_record_cache_size = saved;
    ASSERT_EQ(UTILIOCacheInit(&cache, empty, 0, WRITE_CACHE, 0, FALSE), 0);
    EXPECT_EQ(cache.buffer_length, 65536u) << "0 takes the default";
    UTILIOCacheEnd(&cache);
}

TEST_F(FileCache, AWriteCacheFirstFlushEndsOnABlockBoundary)
{
    Handle_t f = FileWith("w", "");
    IOCache_t cache{};
    // The start offset 5000 lies 904 bytes into a 4096-byte block, so the first fill is limited to
    // 8192 - 904 = 7288 bytes. That ends at 12288, which is 3 * 4096, and later flushes can start
    // on a block boundary.
    ASSERT_EQ(UTILIOCacheInit(&cache, f, 8192, WRITE_CACHE, 5000, FALSE), 0);
    std::string data = Pattern(7289);
    ASSERT_EQ(UTILIOCacheSafeWrite(&cache, (const unsigned char *)data.data(), 7288), 0);
    EXPECT_EQ(cache.disk_writes, 0u) << "7288 bytes fit before the first flush";
    EXPECT_EQ(UTILIOCacheSafeTell(&cache), 12288u);
    // One byte more than fits forces the flush. The byte itself stays in the buffer, which is why
    // the file is 12288 bytes long here and 12289 only after End.
    ASSERT_EQ(UTILIOCacheSafeWrite(&cache, (const unsigned char *)data.data() + 7288, 1), 0);
    EXPECT_EQ(cache.disk_writes, 1u);
    EXPECT_EQ(cache.pos_in_file, 12288u);
    EXPECT_EQ(UTILGetFileSize(f), 12288u);
    ASSERT_EQ(UTILIOCacheEnd(&cache), 0);
    std::string back = home_.Read("w");
    ASSERT_EQ(back.size(), 12289u);
    // Nothing was written to the first 5000 bytes, so only the part after them is compared.
    EXPECT_EQ(back.substr(5000), data);
}

TEST_F(FileCache, LargeReadsBypassTheBufferAndShortReadsReportWhatCame)
{
    std::string content = Pattern(100000);
    Handle_t f = FileWith("r", content);
    IOCache_t cache{};
    ASSERT_EQ(UTILIOCacheInit(&cache, f, 16384, READ_CACHE, 0, FALSE), 0);
    std::vector<unsigned char> out(20000);
    // Of the 20000 bytes, one full 16384-byte buffer length skips the buffer. The other 3616 come
    // from a refill, which leaves read_pos at 3616 and the next byte at content[20000].
    ASSERT_EQ(cache.read_function(&cache, out.data(), 20000), 0);
    EXPECT_EQ(0, memcmp(out.data(), content.data(), 20000));
    EXPECT_EQ(cache.pos_in_file, 16384u) << "16384 bytes went straight to the caller";
    EXPECT_EQ(cache.read_pos - cache.buffer, 20000 - 16384);
    EXPECT_EQ((Size_t)(cache.read_end - cache.buffer), 16384u);
    EXPECT_EQ(util_get(&cache), (unsigned char)content[20000]);
    UTILIOCacheEnd(&cache);

    Handle_t g = FileWith("short", content.substr(0, 10000));
    ASSERT_EQ(UTILIOCacheInit(&cache, g, 16384, READ_CACHE, 0, FALSE), 0);
    std::vector<unsigned char> more(12000);
    // A short read returns 1 and leaves the number of bytes delivered in error: 10000 of the 12000
    // asked for.
    EXPECT_EQ(cache.read_function(&cache, more.data(), 12000), 1);
    EXPECT_EQ(cache.error, 10000);
    EXPECT_EQ(0, memcmp(more.data(), content.data(), 10000));
    UTILIOCacheEnd(&cache);
}

int g_post_reads = 0;
// The hook receives only the cache pointer, so the count lives in a global that the test resets
// before reading.
Int_t CountPostRead(IOCacheP_t)
{
    return ++g_post_reads;
}

TEST_F(FileCache, GetsSplitsLongLinesAndGetStopsAtTheEnd)
{
    Handle_t f = FileWith("lines", "abcdefghijkl\nlast");
    IOCache_t cache{};
    ASSERT_EQ(UTILIOCacheInit(&cache, f, 8192, READ_CACHE, 0, FALSE), 0);
    char line[16];
    // A size of 10 leaves room for 9 characters and the terminator. The 13-byte first line
    // therefore arrives as 9 bytes and then 4, newline included.
    EXPECT_EQ(UTILIOCacheGets(&cache, line, 10), 9u);
    EXPECT_STREQ(line, "abcdefghi");
    EXPECT_EQ(UTILIOCacheGets(&cache, line, 10), 4u);
    EXPECT_STREQ(line, "jkl\n");
    // The filler makes a missing terminator visible, as "last" would otherwise be followed by Z.
    memset(line, 'Z', sizeof(line));
    EXPECT_EQ(UTILIOCacheGets(&cache, line, 10), 0u) << "a last line without a newline is not returned";
    EXPECT_STREQ(line, "last") << "what was copied is still terminated";
    // The unterminated last line was consumed by the call before, so this one finds nothing and
    // yields an empty string.
    EXPECT_EQ(UTILIOCacheGets(&cache, line, 10), 0u);
    EXPECT_STREQ(line, "");
    UTILIOCacheEnd(&cache);

    Handle_t g = FileWith("two", "xy");
    ASSERT_EQ(UTILIOCacheInit(&cache, g, 8192, READ_CACHE, 0, FALSE), 0);
    // Installed before the first read, so the refill that loads "xy" is counted. Reaching the end
    // of the file must not add to the count.
    cache.post_read = CountPostRead;
    g_post_reads = 0;
    EXPECT_EQ(util_get(&cache), 'x');
    EXPECT_EQ(util_get(&cache), 'y');
    EXPECT_EQ(util_get(&cache), IOCACHE_EOF);
    EXPECT_EQ(g_post_reads, 1) << "post_read runs after the one refill only";
    UTILIOCacheEnd(&cache);
}

TEST_F(FileCache, PrintfDirectives)
{
    struct Case {
        std::string got;
        Size_t n;
        const char *want;
    };
    Handle_t f = FileWith("p", "");
    IOCache_t cache{};
    ASSERT_EQ(UTILIOCacheInit(&cache, f, 8192, WRITE_CACHE, 0, FALSE), 0);
    // Pairs the length each call returned with the text it should have produced. The file is
    // compared once, after End, with all the texts joined.
    std::vector<std::pair<Size_t, std::string>> expect;
    expect.emplace_back(UTILIOCachePrintF(&cache, "%5d|%-s|%%", 42, "x"), "   42|x|%");
    expect.emplace_back(UTILIOCachePrintF(&cache, "[%05d]", 42), "[00042]");
    expect.emplace_back(UTILIOCachePrintF(&cache, "[%.3b]", "abcdef"), "[abc]");
    expect.emplace_back(UTILIOCachePrintF(&cache, "[%ld]", -1), "[-1]");
    // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit
    // a signed 64-bit literal.
    expect.emplace_back(UTILIOCachePrintF(&cache, "[%d]", (Int64_t)-9223372036854775807LL - 1),
                        "[-9223372036854775808]");
    // With a minus flag the width adds no padding, and an unknown directive yields only the
    // percent sign.
    expect.emplace_back(UTILIOCachePrintF(&cache, "[%-6d][%q]", 7), "[7][%]");
    expect.emplace_back(UTILIOCachePrintF(&cache, "[%.*b]", 2, "xyz"), "[xy]");
    ASSERT_EQ(UTILIOCacheEnd(&cache), 0);
    std::string all;
    for (auto &e : expect) {
        EXPECT_EQ(e.first, e.second.size()) << e.second;
        all += e.second;
    }
    EXPECT_EQ(home_.Read("p"), all);
    EXPECT_EQ(expect[0].first, 9u);

    char buf[32];
    // The returned pointer marks the end of the text, so subtracting buf gives its length. As an
    // unsigned 64-bit number, -5 is 2^64 - 5, which has 20 digits.
    EXPECT_EQ(int10_to_str(-5, buf, 10) - buf, 20) << "unsigned for a positive radix";
    EXPECT_STREQ(buf, "18446744073709551611");
    EXPECT_EQ(pg_intNtoa_new(-5, buf) - buf, 2);
    EXPECT_STREQ(buf, "-5");
}

TEST_F(FileCache, FirstFlushCreatesItsTemporaryFileExclusively)
{
    home_.Write("taken", "precious");
    std::string taken = home_.Join("taken");
    IOCache_t cache{};
    cache.file_name = taken.data();
    // Unlike a read cache, a write cache may start without a file; the name is used when the first
    // flush has to create one.
    ASSERT_EQ(UTILIOCacheInit(&cache, nullptr, 8192, WRITE_CACHE, 0, FALSE), 0);
    ASSERT_EQ(UTILIOCacheSafeWrite(&cache, (const unsigned char *)"data", 4), 0);
    // The four bytes were only buffered, so this flush is the first to need the file. It must fail
    // because the name already exists.
    EXPECT_NE(util_flush_io_cache(&cache, TRUE), 0);
    EXPECT_EQ(home_.Read("taken"), "precious") << "an existing file is neither opened nor removed";
    UTILIOCacheEnd(&cache);

    std::string fresh = home_.Join("scratch");
    IOCache_t tmp{};
    tmp.file_name = fresh.data();
    ASSERT_EQ(UTILIOCacheInit(&tmp, nullptr, 8192, WRITE_CACHE, 0, FALSE), 0);
    std::string data = Pattern(30000);
    // 30000 bytes overflow the 8192-byte buffer, so the file gets created during this write with
    // no explicit flush.
    ASSERT_EQ(UTILIOCacheSafeWrite(&tmp, (const unsigned char *)data.data(), data.size()), 0);
    ASSERT_NE(tmp.file, nullptr);
    EXPECT_FALSE(home_.Exists("scratch")) << "the temporary file has no name";
    Handle_t out = FileWith("copy", "");
    ASSERT_EQ(util_copy_to_file(&tmp, out), 0);
    EXPECT_EQ(home_.Read("copy"), data);
    UTILIOCacheEnd(&tmp);
    // The cache opened this handle itself, so it is not in files_ and TearDown will not close it.
    UTILCloseFile(tmp.file);
}

TEST_F(FileCache, AppendCacheReaderSeesFileThenAppendedBytes)
{
    std::string head = Pattern(5000);
    Handle_t f = FileWith("seq", head);
    IOCache_t cache{};
    ASSERT_EQ(UTILIOCacheInit(&cache, f, 8192, SEQ_READ_APPEND, 0, FALSE), 0);
    // The append position starts at the end of the existing file, not at the read offset 0 given
    // to Init.
    EXPECT_EQ(UTILIOCacheAppendTell(&cache), 5000u);
    std::string tail = Pattern(300) + "#";
    ASSERT_EQ(UTILIOCacheSafeWrite(&cache, (const unsigned char *)tail.data(), tail.size()), 0);
    EXPECT_EQ(UTILIOCacheSafeTell(&cache), 5000u + tail.size());

    std::vector<unsigned char> got(5000 + tail.size());
    // A single read crosses from the 5000 bytes of the file into the 301 appended ones. The
    // closing '#' shows that the very last byte arrived.
    ASSERT_EQ(cache.read_function(&cache, got.data(), got.size()), 0);
    EXPECT_EQ(std::string(got.begin(), got.end()), head + tail);
    unsigned char one;
    // Reaching the end is not final: the reads further down succeed again once more data has been
    // appended.
    EXPECT_EQ(cache.read_function(&cache, &one, 1), 1);
    EXPECT_EQ(cache.error, 0) << "nothing more was delivered";

    // A large append goes to the file; the reader still sees it in order.
    std::string big = Pattern(20000);
    ASSERT_EQ(UTILIOCacheAppend(&cache, (const unsigned char *)big.data(), big.size()), 0);
    std::vector<unsigned char> more(big.size());
    ASSERT_EQ(cache.read_function(&cache, more.data(), more.size()), 0);
    EXPECT_EQ(std::string(more.begin(), more.end()), big);
    ASSERT_EQ(UTILIOCacheEnd(&cache), 0);
    EXPECT_EQ(home_.Read("seq"), head + tail + big);
    // End resets the type, so a cache that has ended can be told from an active one.
    EXPECT_EQ(cache.type, TYPE_NOT_SET);
}

TEST_F(FileCache, ReinitTurnsAWriteCacheIntoAReaderOfWhatWasWritten)
{
    Handle_t f = FileWith("rw", "");
    IOCache_t cache{};
    ASSERT_EQ(UTILIOCacheInit(&cache, f, 8192, WRITE_CACHE, 0, FALSE), 0);
    ASSERT_EQ(UTILIOCacheSafeWrite(&cache, (const unsigned char *)"hello world\n", 12), 0);
    // Reinit returns false on success. Offset 6 skips "hello ", and the 12 bytes written so far
    // become the end of the readable data.
    ASSERT_FALSE(UTILIOCacheReinit(&cache, READ_CACHE, 6, FALSE, FALSE));
    char line[32];
    EXPECT_EQ(UTILIOCacheGets(&cache, line, sizeof(line)), 6u);
    EXPECT_STREQ(line, "world\n");
    EXPECT_EQ(cache.end_of_file, 12u);

    // Back to writing at the end, then a seek inside and outside the buffer.
    ASSERT_FALSE(UTILIOCacheReinit(&cache, WRITE_CACHE, 12, FALSE, FALSE));
    ASSERT_EQ(UTILIOCacheSafeWrite(&cache, (const unsigned char *)"more\n", 5), 0);
    ASSERT_FALSE(UTILIOCacheReinit(&cache, READ_CACHE, 0, FALSE, FALSE));
    UTILIOCacheSeek(&cache, 12);
    EXPECT_EQ(util_get(&cache), 'm');
    // The target lies far outside the buffered data, so the seek only records the new position and
    // leaves the real file seek pending in seek_not_done.
    UTILIOCacheSeek(&cache, 100000);
    EXPECT_EQ(cache.pos_in_file, 100000u);
    EXPECT_EQ(cache.seek_not_done, 1);
    EXPECT_EQ(home_.Read("rw"), "") << "all of it is still in the buffer";
    UTILIOCacheEnd(&cache);

    // Written bytes reach the file when a write cache flushes or ends.
    ASSERT_EQ(UTILIOCacheInit(&cache, f, 8192, WRITE_CACHE, 0, FALSE), 0);
    ASSERT_EQ(UTILIOCacheSafeWrite(&cache, (const unsigned char *)"hello world\n", 12), 0);
    ASSERT_FALSE(UTILIOCacheReinit(&cache, READ_CACHE, 0, FALSE, FALSE));
    EXPECT_EQ(UTILIOCacheGets(&cache, line, sizeof(line)), 12u);
    ASSERT_FALSE(UTILIOCacheReinit(&cache, WRITE_CACHE, 12, FALSE, FALSE));
    ASSERT_EQ(UTILIOCacheSafeWrite(&cache, (const unsigned char *)"more\n", 5), 0);
    // The cache is in write mode at this point, so End writes out both lines, 12 + 5 bytes.
    ASSERT_EQ(UTILIOCacheEnd(&cache), 0);
    EXPECT_EQ(home_.Read("rw"), "hello world\nmore\n");
}

TEST_F(FileCache, ChangingTheFileSize)
{
    Handle_t f = FileWith("size", "0123456789");
    // Asking for the current size succeeds and changes nothing; the fill byte matters only when
    // the file grows.
    EXPECT_EQ(UTILChFileSize(f, 10, 'z'), 0);
    EXPECT_EQ(home_.Read("size"), "0123456789");
    EXPECT_EQ(UTILChFileSize(f, 4, 'z'), 0);
    EXPECT_EQ(home_.Read("size"), "0123");
    const Off64_t grown = 4 + 20 * 1024 * 1024;
    ASSERT_EQ(UTILChFileSize(f, grown, 'z'), 0);
    EXPECT_EQ(UTILGetFileSize(f), grown);
    std::string all = home_.Read("size");
    ASSERT_EQ(all.size(), grown);
    EXPECT_EQ(all.substr(0, 6), "0123zz");
    // Searches from offset 4, where the kept bytes stop, so one wrong byte anywhere in the 20 MiB
    // of fill is found.
    EXPECT_EQ(all.find_first_not_of('z', 4), std::string::npos);
}

int g_fsync_calls = 0;
// Fails twice with ENOLCK and then succeeds. It has the signature of fsync, so it fits the same
// function pointer.
int FsyncNoLocksTwice(int)
{
    if (++g_fsync_calls <= 2) {
        errno = ENOLCK;
        return -1;
    }
    return 0;
}

TEST_F(FileCache, SyncRetriesWhileLocksAreUnavailable)
{
    Handle_t f = FileWith("sync", "x");
    // This pointer is process-wide. It is set back to the real fsync straight after the call,
    // before the results are checked, so that later syncs are not affected.
    g_pfnUtilFsync = FsyncNoLocksTwice;
    g_fsync_calls = 0;
    ELOGClearLastError();
    // A steady clock is used because changes to the system time cannot distort the measured wait.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(UTILSyncFile(f));
    auto slept = std::chrono::steady_clock::now() - t0;
    g_pfnUtilFsync = ::fsync;
    EXPECT_EQ(g_fsync_calls, 3);
    // The error stays recorded although the sync succeeded in the end, so callers must judge by
    // the return value and not by the last error.
    EXPECT_EQ(ELOGGetLastError(), UTIL_ERR_SYNC_NOLCK) << "recorded on the first attempt";
    EXPECT_GE(slept, std::chrono::milliseconds(400)) << "two 200 ms sleeps";
}

TEST_F(FileCache, FileWrappersRecordErrorsByErrno)
{
    home_.Write("exists", "1");
    ELOGClearLastError();
    // With FALSE an existing file is an error; with TRUE it is opened and its content kept.
    EXPECT_EQ(UTILCreateFile(home_.Join("exists").c_str(), FALSE), nullptr);
    EXPECT_EQ(ELOGGetLastError(), UTIL_ERR_EXIST);
    Handle_t reused = UTILCreateFile(home_.Join("exists").c_str(), TRUE);
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(UTILGetFileSize(reused), 1u) << "not truncated";
    EXPECT_EQ(((UtilFileHandleP_t)reused)->dwFileType, FILE_BY_CREATE);
    EXPECT_TRUE(UTILCloseFile(reused));

    // Open creates a missing file, yet the handle is marked FILE_BY_OPEN: the mark tells which
    // function was called, not whether the file is new.
    Handle_t made = UTILOpenFile(home_.Join("new").c_str(), FALSE);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(((UtilFileHandleP_t)made)->dwFileType, FILE_BY_OPEN);
    EXPECT_STREQ(((UtilFileHandleP_t)made)->szPath, home_.Join("new").c_str());
    EXPECT_EQ(home_.Mode("new"), 0600);
    EXPECT_TRUE(UTILCloseFile(made));

    EXPECT_EQ(UTILDeleteFile(home_.Join("new").c_str()), 0u);
    // Deletion returns 0 on success and 1 on failure, so the second attempt on the same name gives
    // 1.
    EXPECT_EQ(UTILDeleteFile(home_.Join("new").c_str()), 1u);
    EXPECT_EQ(ELOGGetLastError(), UTIL_ERR_NOENT);
    struct stat st;
    EXPECT_EQ(UTILStatFile(home_.Join("nothing/here").c_str(), &st), -1);
    // Open can create a file but not its parent directory, so this fails.
    EXPECT_EQ(UTILOpenFile(home_.Join("no/dir").c_str(), TRUE), nullptr);
    EXPECT_EQ(ELOGGetLastError(), UTIL_ERR_NOENT);
}

} // namespace
