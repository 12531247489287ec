// Sequential reads with several in flight: every byte comes out once and in
// order whatever the file's length (whole pieces, a sector's part at the
// end, nothing), the depth and the sizes asked for; short reads before the
// end are finished; the first failure wins over everything after it.
#include "src/os/os_file_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"

namespace {

constexpr Size_t PIECE = 4 * OS_READER_ALIGN;

std::vector<Uint8_t> make_file(const std::string &strPath, Size_t n)
{
    std::vector<Uint8_t> v(n);
    for (Size_t i = 0; i < n; ++i)
        v[i] = (Uint8_t)(i * 7 + (i >> 9) + (i >> 17));
    const int fd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, v.data(), n), (ssize_t)n);
    close(fd);
    return v;
}

// Everything the reader gives, asked for in amounts of dwAsk bytes.
std::vector<Uint8_t> drain(OSReaderP_t pr, Size_t dwAsk, int *pnErr)
{
    std::vector<Uint8_t> v, buf(dwAsk);
    *pnErr = 0;
    for (;;) {
        const Int64_t n = OSReaderRead(pr, buf.data(), dwAsk);
        if (n < 0) {
            *pnErr = errno;
            return v;
        }
        v.insert(v.end(), buf.begin(), buf.begin() + n);
        if ((Size_t)n < dwAsk)
            return v;
    }
}

// A disk that gives at most half of what each read asks for (in whole
// 4096-byte blocks), as a read cut short before the end would.
ssize_t half_pread(int fd, void *p, size_t n, off_t o)
{
    const size_t dwHalf = n > 8192 ? n / 2 / 4096 * 4096 : n;
    return pread(fd, p, dwHalf, o);
}

int g_nCalls = 0;

ssize_t failing_second_pread(int fd, void *p, size_t n, off_t o)
{
    if (++g_nCalls == 2) {
        errno = EIO;
        return -1;
    }
    return pread(fd, p, n, o);
}

} // namespace

TEST(FileReader, GivesEveryByteInOrder)
{
    TempHome home("file_reader");
    const std::string strPath = home.Join("r.dat");
    const struct {
        Size_t dwSize;
        Uint32_t dwDepth;
        Size_t dwAsk;
        OSReaderPreadFN_t fnPread;
    } aCase[] = {
        {0, 2, 1000, nullptr},                  // empty
        {1000, 2, 4096, nullptr},               // less than a sector's worth of pieces, mid-sector end
        {3 * PIECE, 1, 8192, nullptr},          // whole pieces: the end is a piece read empty
        {3 * PIECE, 3, 3 * PIECE + 1, nullptr}, // all of it in one ask
        {5 * PIECE + 777, 3, 3001, nullptr},    // asks that straddle pieces, a partial last sector
        {5 * PIECE + 4096, 8, 65536, nullptr},  // deeper than the file has pieces
        {5 * PIECE + 777, 2, 3001, half_pread}, // plain reads cut short before the end
    };
    for (const auto &c : aCase) {
        const std::vector<Uint8_t> vFile = make_file(strPath, c.dwSize);
        OSReader_t r;
        ASSERT_TRUE(OSReaderOpen(&r, strPath.c_str(), c.dwDepth, PIECE));
        r.fnPread = c.fnPread;
        int nErr = 0;
        const std::vector<Uint8_t> vGot = drain(&r, c.dwAsk, &nErr);
        EXPECT_EQ(nErr, 0);
        EXPECT_TRUE(vGot == vFile) << "size " << c.dwSize << " depth " << c.dwDepth << " got " << vGot.size();
        EXPECT_EQ(OSReaderRead(&r, const_cast<Uint8_t *>(vFile.data()), 0), 0);
        ASSERT_TRUE(OSReaderClose(&r));
    }

    // A caller that reads only the head has one piece read; one that said
    // it reads on has its first four in flight before its first read, and
    // still gets every byte in order.
    for (const bool bReadAhead : {false, true}) {
        const std::vector<Uint8_t> vFile = make_file(strPath, 6 * PIECE);
        OSReader_t r;
        ASSERT_TRUE(OSReaderOpen(&r, strPath.c_str(), 4, PIECE));
        if (bReadAhead) {
            OSReaderReadAhead(&r);
            EXPECT_EQ(r.lwSubmitted, r.bPlain ? 0u : 4u);
        }
        Uint8_t ab[512];
        ASSERT_EQ(OSReaderRead(&r, ab, sizeof ab), (Int64_t)sizeof ab);
        EXPECT_EQ(r.lwSubmitted, bReadAhead && !r.bPlain ? 5u : 1u); // then four ahead of the first
        EXPECT_EQ(memcmp(ab, vFile.data(), sizeof ab), 0);
        if (bReadAhead) {
            int nErr = 0;
            std::vector<Uint8_t> vGot(ab, ab + sizeof ab);
            const std::vector<Uint8_t> vRest = drain(&r, 3001, &nErr);
            vGot.insert(vGot.end(), vRest.begin(), vRest.end());
            EXPECT_EQ(nErr, 0);
            EXPECT_TRUE(vGot == vFile);
        }
        ASSERT_TRUE(OSReaderClose(&r));
    }

    // A descriptor of the caller's: read from its start whatever its
    // position, and handed back with its own flags, still open.
    const std::vector<Uint8_t> vFile = make_file(strPath, 2 * PIECE + 512);
    const int fd = open(strPath.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, 100, SEEK_SET), 100);
    const int nFlags = fcntl(fd, F_GETFL);
    OSReader_t r;
    ASSERT_TRUE(OSReaderAttach(&r, fd, 2, PIECE));
    int nErr = 0;
    EXPECT_TRUE(drain(&r, 5000, &nErr) == vFile);
    ASSERT_TRUE(OSReaderClose(&r));
    EXPECT_EQ(fcntl(fd, F_GETFL), nFlags);
    char c = 0;
    EXPECT_EQ(pread(fd, &c, 1, 1), 1);
    close(fd);
}

TEST(FileReader, FirstFailureWinsAndEndsTheReading)
{
    TempHome home("file_reader_fail");
    const std::string strPath = home.Join("f.dat");
    const std::vector<Uint8_t> vFile = make_file(strPath, 4 * PIECE);
    OSReader_t r;
    ASSERT_TRUE(OSReaderOpen(&r, strPath.c_str(), 3, PIECE));
    r.fnPread = failing_second_pread;
    g_nCalls = 0;
    std::vector<Uint8_t> v(PIECE);
    // The first piece comes whole; the read that reaches the second fails.
    ASSERT_EQ(OSReaderRead(&r, v.data(), PIECE), (Int64_t)PIECE);
    EXPECT_TRUE(std::equal(v.begin(), v.end(), vFile.begin()));
    EXPECT_EQ(OSReaderRead(&r, v.data(), 10), -1);
    EXPECT_EQ(errno, EIO);
    // Nothing later is read or given.
    errno = 0;
    EXPECT_EQ(OSReaderRead(&r, v.data(), 10), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(g_nCalls, 2);
    EXPECT_FALSE(OSReaderClose(&r));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(r.hFile, -1);
}
