// The ring under the reader, the writer and the long page reads, on the
// paths their own tests cannot reach: a submission the kernel refuses
// leaves its slot ended (a wait for it returns at once instead of waiting
// for ever), and a wait that fails with several reads in flight ends every
// one of them with its failure, gives the context up and keeps the first
// failure only.
#include "src/os/os_aio_ring.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"

namespace {

constexpr Size_t PIECE = 4096;

class AioRing : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string strPath = m_home.Join("ring.dat");
        std::vector<Uint8_t> v(4 * PIECE);
        for (Size_t i = 0; i < v.size(); ++i)
            v[i] = (Uint8_t)(i * 13 + (i >> 12));
        m_hFile = open(strPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(m_hFile, 0);
        ASSERT_EQ(write(m_hFile, v.data(), v.size()), (ssize_t)v.size());
        m_vBuf.assign(4 * PIECE, 0);
    }
    void TearDown() override
    {
        if (m_hFile >= 0)
            close(m_hFile);
    }
    TempHome m_home{"aio_ring"};
    int m_hFile = -1;
    std::vector<Uint8_t> m_vBuf;
};

} // namespace

TEST_F(AioRing, RefusedSubmissionLeavesItsSlotsEnded)
{
    OSAioRing_t ring;
    ASSERT_TRUE(OSAioRingInit(&ring, 3));
    // A read the kernel takes, then two it refuses (no such descriptor).
    OSAioRingPrepare(&ring, 0, IOCB_CMD_PREAD, m_hFile, m_vBuf.data(), PIECE, 0);
    ASSERT_EQ(OSAioRingSubmit(&ring, 0, 1), 1);
    OSAioRingPrepare(&ring, 1, IOCB_CMD_PREAD, -1, m_vBuf.data() + PIECE, PIECE, PIECE);
    OSAioRingPrepare(&ring, 2, IOCB_CMD_PREAD, -1, m_vBuf.data() + 2 * PIECE, PIECE, 2 * PIECE);
    errno = 0;
    EXPECT_EQ(OSAioRingSubmit(&ring, 1, 2), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(ring.dwInFlight, 1u);
    for (Uint32_t nSlot : {2u, 1u, 0u})
        ASSERT_TRUE(OSAioRingWaitSlot(&ring, nSlot));
    EXPECT_EQ(ring.alwRes[0], (Int64_t)PIECE);
    EXPECT_EQ(ring.alwRes[1], -EBADF);
    EXPECT_EQ(ring.alwRes[2], -EBADF);
    EXPECT_EQ(ring.dwInFlight, 0u);
    // A refusal is its user's to judge: the ring keeps no failure for it.
    EXPECT_TRUE(OSAioRingResult(&ring));
    OSAioRingDestroy(&ring);
    EXPECT_EQ(ring.ctx, 0u);
}

TEST_F(AioRing, FailedWaitEndsEveryReadStillOutAndFirstFailureWins)
{
    const struct {
        int nEarlier; // a failure its user kept before the wait, 0: none
        int nKept;
    } aCase[] = {{0, EINVAL}, {ENOSPC, ENOSPC}};
    for (const auto &c : aCase) {
        OSAioRing_t ring;
        ASSERT_TRUE(OSAioRingInit(&ring, 4));
        if (c.nEarlier != 0) {
            ASSERT_TRUE(OSAioRingFail(&ring, c.nEarlier));
        }
        for (Uint32_t k = 0; k < 3; ++k)
            OSAioRingPrepare(&ring, k, IOCB_CMD_PREAD, m_hFile, m_vBuf.data() + k * PIECE, PIECE, k * PIECE);
        ASSERT_EQ(OSAioRingSubmit(&ring, 0, 3), 3);
        // The wait fails: the context is swapped for one the kernel does
        // not know (the real one is given up below, after its reads).
        const aio_context_t ctx = ring.ctx;
        ring.ctx = 1;
        errno = 0;
        EXPECT_FALSE(OSAioRingWaitSlot(&ring, 1));
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(ring.ctx, 0u);
        EXPECT_EQ(ring.dwInFlight, 0u);
        for (Uint32_t k = 0; k < 3; ++k) {
            EXPECT_TRUE(ring.abDone[k]);
            EXPECT_EQ(ring.alwRes[k], -EINVAL) << "slot " << k;
        }
        // Waiting again, draining and giving the ring up return at once.
        EXPECT_TRUE(OSAioRingWaitSlot(&ring, 2));
        EXPECT_TRUE(OSAioRingDrain(&ring));
        OSAioRingDestroy(&ring);
        EXPECT_FALSE(OSAioRingFail(&ring, EIO));
        errno = 0;
        EXPECT_FALSE(OSAioRingResult(&ring));
        EXPECT_EQ(errno, c.nKept);
        syscall(SYS_io_destroy, ctx);
    }
}
