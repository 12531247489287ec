// Rolling write-back: the ranges started and waited for cover the written
// file from its start without gap or overlap, the dirty part not waited for
// stays within the window, a failed write-back is returned to the caller
// (its sync would not see it again), and a file without the call is left
// to its sync.
#include "src/os/os_writeback.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"

namespace {

struct Range {
    Uint64_t lwFrom, lwBytes;
    unsigned nFlags;
};

std::vector<Range> g_vRanges;
int g_nFailErrno = 0;      // errno of the failing calls, 0: none fails
unsigned g_nFailFlags = 0; // the calls with these flags fail
int g_nCallsSeen = 0;

int recording_range(int fd, off_t lwOffset, off_t lwBytes, unsigned int nFlags)
{
    g_nCallsSeen++;
    if (g_nFailErrno != 0 && nFlags == g_nFailFlags) {
        errno = g_nFailErrno;
        return -1;
    }
    g_vRanges.push_back({(Uint64_t)lwOffset, (Uint64_t)lwBytes, nFlags});
    return sync_file_range(fd, lwOffset, lwBytes, nFlags);
}

constexpr unsigned WAIT = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

class WriteBack : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_vRanges.clear();
        g_nFailErrno = 0;
        g_nCallsSeen = 0;
        os_writeback_set_fn(recording_range);
        m_fd = open(m_home.Join("f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(m_fd, 0);
    }
    void TearDown() override
    {
        os_writeback_set_fn(nullptr);
        close(m_fd);
    }
    // Writes the file up to lwEnd from where it was written to.
    void write_to(Uint64_t lwEnd)
    {
        std::vector<char> v(lwEnd - m_lwWritten, 'x');
        ASSERT_EQ(pwrite(m_fd, v.data(), v.size(), (off_t)m_lwWritten), (ssize_t)v.size());
        m_lwWritten = lwEnd;
    }
    TempHome m_home{"writeback"};
    int m_fd = -1;
    Uint64_t m_lwWritten = 0;
};

} // namespace

TEST_F(WriteBack, RangesCoverTheWrittenFileAndTheUnwaitedPartStaysWithinTheWindow)
{
    // Writes of uneven sizes (a step is 64 KiB, the window 256 KiB): the
    // starts are whole steps, from 0 on, each where the one before ended;
    // the waits likewise, always at least the window behind the started
    // end; Finish starts the tail.
    constexpr Uint64_t STEP = 65536, WINDOW = 262144;
    OSWriteBack_t wb;
    OSWriteBackBegin(&wb, m_fd, STEP, WINDOW);
    Uint64_t lwStarted = 0, lwWaited = 0;
    for (Uint64_t lwEnd = 5000; lwEnd < 1500000; lwEnd += 5000 + lwEnd % 70001) {
        write_to(lwEnd);
        g_vRanges.clear();
        ASSERT_TRUE(OSWriteBackWritten(&wb, lwEnd));
        for (const Range &r : g_vRanges) {
            if (r.nFlags == SYNC_FILE_RANGE_WRITE) {
                EXPECT_EQ(r.lwFrom, lwStarted);
                EXPECT_EQ(r.lwBytes % STEP, 0u);
                lwStarted += r.lwBytes;
            } else {
                ASSERT_EQ(r.nFlags, WAIT);
                EXPECT_EQ(r.lwFrom, lwWaited);
                lwWaited += r.lwBytes;
            }
        }
        EXPECT_LE(lwStarted, lwEnd);
        EXPECT_LT(lwEnd - lwStarted, STEP);
        EXPECT_LE(lwStarted - lwWaited, WINDOW);
        EXPECT_LE(lwWaited + WINDOW, lwStarted > WINDOW ? lwStarted : WINDOW);
    }
    EXPECT_GT(lwWaited, 0u);
    // A rewrite below the started end starts nothing.
    g_vRanges.clear();
    ASSERT_TRUE(OSWriteBackWritten(&wb, 4096));
    EXPECT_TRUE(g_vRanges.empty());
    g_vRanges.clear();
    ASSERT_TRUE(OSWriteBackFinish(&wb, m_lwWritten));
    ASSERT_EQ(g_vRanges.size(), 1u);
    EXPECT_EQ(g_vRanges[0].lwFrom, lwStarted);
    EXPECT_EQ(g_vRanges[0].lwFrom + g_vRanges[0].lwBytes, m_lwWritten);
}

TEST_F(WriteBack, AFailedCallIsReturnedAndAMissingOneIsLeftToTheSync)
{
    const struct {
        unsigned nFlags;
        int nErrno;
        bool bOk;
    } aCase[] = {
        {SYNC_FILE_RANGE_WRITE, EIO, false}, // the start fails
        {WAIT, EIO, false},                  // a wait sees the failed write-back
        {WAIT, ENOSPC, false},
        {SYNC_FILE_RANGE_WRITE, ENOSYS, true}, // no such call: off from then on
        {SYNC_FILE_RANGE_WRITE, ESPIPE, true},
    };
    for (const auto &c : aCase) {
        SCOPED_TRACE(c.nErrno);
        g_nFailFlags = c.nFlags;
        g_nFailErrno = c.nErrno;
        g_nCallsSeen = 0;
        OSWriteBack_t wb;
        OSWriteBackBegin(&wb, m_fd, 4096, 8192);
        bool bOk = true;
        int nErr = 0;
        for (Uint64_t lwEnd = 4096; lwEnd <= 65536 && bOk; lwEnd += 4096) {
            write_to(lwEnd > m_lwWritten ? lwEnd : m_lwWritten);
            errno = 0;
            bOk = OSWriteBackWritten(&wb, lwEnd) != FALSE;
            nErr = errno;
        }
        EXPECT_EQ(bOk, c.bOk);
        if (!c.bOk) {
            EXPECT_EQ(nErr, c.nErrno);
        } else {
            // Turned off at the first call: no later one is made, Finish
            // included.
            EXPECT_EQ(g_nCallsSeen, 1);
            EXPECT_TRUE(OSWriteBackFinish(&wb, 65536));
            EXPECT_EQ(g_nCallsSeen, 1);
        }
    }
}
