// Direct writes with several in flight: every byte lands where it was
// submitted, buffers are free once a wait covers them, and the first failure
// (a completion the kernel fails, or a failing pwrite) wins over everything
// after it.
#include "src/os/os_file_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "src/os/os_file.h"
#include "src/os/os_vmem.h"
#include "tests/support/fsize_limit.h"
#include "tests/support/temp_home.h"

namespace {

constexpr Size_t MIB = 1048576;

std::vector<Uint8_t> read_all(const std::string &strPath)
{
    std::vector<Uint8_t> v;
    const int fd = open(strPath.c_str(), O_RDONLY);
    if (fd < 0)
        return v;
    Uint8_t a[65536];
    for (ssize_t n; (n = read(fd, a, sizeof a)) > 0;)
        v.insert(v.end(), a, a + n);
    close(fd);
    return v;
}

void fill(Uint8_t *s, Size_t n, unsigned nSeed)
{
    for (Size_t i = 0; i < n; ++i)
        s[i] = (Uint8_t)(nSeed * 37 + i * 11 + (i >> 12));
}

int g_nCalls = 0, g_nFailAt = 0;

ssize_t failing_pwrite(int fd, const void *p, size_t n, off_t o)
{
    if (++g_nCalls == g_nFailAt) {
        errno = ENOSPC;
        return -1;
    }
    return pwrite(fd, p, n, o);
}

class FileWriter : public ::testing::Test {
protected:
    void TearDown() override
    {
        os_file_set_pwrite_fn(nullptr);
        for (Uint8_t *s : m_vBuf)
            OSVirtualFree(s);
    }
    Uint8_t *buffer(Size_t n)
    {
        m_vBuf.push_back(OSVirtualAlloc(n));
        return m_vBuf.back();
    }
    TempHome m_home{"file_writer"};
    std::vector<Uint8_t *> m_vBuf;
};

} // namespace

TEST_F(FileWriter, EveryWriteLandsWhereItWasSubmitted)
{
    // Twelve writes of 1 MiB at offsets out of order, three buffers taking
    // turns: a buffer is refilled only after a wait covered its last write.
    const std::string strPath = m_home.Join("w.dat");
    for (Uint32_t dwDepth : {1u, 3u}) {
        OSWriter_t w;
        ASSERT_TRUE(OSWriterOpen(&w, strPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, dwDepth));
        Uint8_t *as[3] = {buffer(MIB), buffer(MIB), buffer(MIB)};
        Uint64_t alwLast[3] = {0, 0, 0};
        const unsigned anOrder[12] = {5, 0, 11, 3, 7, 1, 9, 2, 10, 4, 8, 6};
        std::vector<Uint8_t> vExpect(12 * MIB);
        for (unsigned k = 0; k < 12; ++k) {
            const unsigned b = k % 3;
            ASSERT_TRUE(OSWriterWaitFor(&w, alwLast[b]));
            fill(as[b], MIB, anOrder[k] + 100 * dwDepth);
            memcpy(vExpect.data() + anOrder[k] * MIB, as[b], MIB);
            alwLast[b] = OSWriterSubmit(&w, as[b], MIB, anOrder[k] * MIB);
            ASSERT_EQ(alwLast[b], k + 1u) << strerror(errno);
        }
        ASSERT_TRUE(OSWriterWait(&w));
        EXPECT_EQ(w.lwEnded, 12u);
        ASSERT_TRUE(OSWriterClose(&w));
        EXPECT_EQ(w.hFile, -1);
        EXPECT_TRUE(read_all(strPath) == vExpect) << "depth " << dwDepth;
    }
}

TEST_F(FileWriter, FirstFailureWinsAndRefusesTheRest)
{
    const std::string strPath = m_home.Join("f.dat");
    Uint8_t *s = buffer(4 * MIB);
    fill(s, 4 * MIB, 7);

    // A completion the kernel fails: past the file size limit, the third of
    // four writes in flight fails with EFBIG; the later one is refused (or,
    // submitted already, its failure is not the one kept).
    {
        OSWriter_t w;
        bool bOpen = false, bWait = false, bClose = false;
        int nWaitErr = 0, nCloseErr = 0;
        Uint64_t alw[4] = {};
        {
            FileSizeLimit limit(8 * MIB);
            ASSERT_TRUE(limit.Set());
            bOpen = OSWriterOpen(&w, strPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, 4) != FALSE;
            if (bOpen)
                for (unsigned k = 0; k < 4; ++k)
                    alw[k] = OSWriterSubmit(&w, s, 4 * MIB, k * 4 * MIB);
            bWait = bOpen && OSWriterWait(&w);
            nWaitErr = errno;
            bClose = bOpen && OSWriterClose(&w);
            nCloseErr = errno;
        }
        ASSERT_TRUE(bOpen);
        EXPECT_EQ(alw[0], 1u);
        EXPECT_EQ(alw[1], 2u);
        EXPECT_FALSE(bWait);
        EXPECT_EQ(nWaitErr, EFBIG);
        EXPECT_FALSE(bClose);
        EXPECT_EQ(nCloseErr, EFBIG);
        EXPECT_EQ(w.lwFailOffset, 8 * MIB);
        EXPECT_EQ(read_all(strPath).size(), 8 * MIB); // the writes before it landed
    }

    // A failing pwrite (the plain way a test's hook takes): the second write
    // fails, the third is refused without a call.
    os_file_set_pwrite_fn(failing_pwrite);
    g_nCalls = 0;
    g_nFailAt = 2;
    OSWriter_t w;
    ASSERT_TRUE(OSWriterOpen(&w, strPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600, 3));
    EXPECT_EQ(OSWriterSubmit(&w, s, MIB, 0), 1u);
    EXPECT_EQ(OSWriterSubmit(&w, s, MIB, MIB), 0u);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(OSWriterSubmit(&w, s, MIB, 2 * MIB), 0u);
    EXPECT_EQ(g_nCalls, 2);
    EXPECT_FALSE(OSWriterWait(&w));
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_FALSE(OSWriterClose(&w));
    EXPECT_EQ(w.lwFailOffset, MIB);
}
