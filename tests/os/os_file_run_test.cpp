// Long page reads, checked piece by piece while the later pieces are still
// in flight: the bytes arrive whole wherever the pieces are cut, a damaged
// page anywhere in the run is found (and named) after the one repeat read,
// and a stored 0 or a page that differs only in bit 63 still passes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/os/os_corrupt.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_file_run.h"
#include "src/os/os_init.h"
#include "src/os/os_vmem.h"

namespace {

constexpr Size32_t PS = 8192;
constexpr Count32_t kPages = 600; // 4.7 MiB: pieces of several sizes

std::vector<OSCorruption_t> g_reports;
void record_report(const OSCorruption_t *p)
{
    g_reports.push_back(*p);
}

struct LongRead : ::testing::Test {
    std::string dir, file;
    Caddr_t buf = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        char tmpl[] = "/tmp/os_file_run_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        file = dir + "/run.dbf";
        Handle_t h = OSCreateFile(file.c_str(), PS, kPages, FALSE);
        ASSERT_NE(h, nullptr);
        buf = OSVirtualAlloc((Size_t)kPages * PS);
        for (Size_t i = 0; i < (Size_t)kPages * PS; i++)
            buf[i] = (char)(i * 131 + i / PS);
        ASSERT_TRUE(OSWriteFile(h, buf, 0, kPages, FALSE)); // stamps the check words
        OSCloseFile(h);
        g_reports.clear();
        os_corrupt_set_observer(record_report);
        ELOGClearLastError();
    }
    void TearDown() override
    {
        os_corrupt_set_observer(nullptr);
        OSVirtualFree(buf);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
        OSDestroy();
    }
    void patch(Size_t lwOffset, const void *p, size_t n)
    {
        int fd = open(file.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, p, n, (off_t)lwOffset), (ssize_t)n);
        close(fd);
    }
};

TEST_F(LongRead, RunsOfEveryLengthArriveWhole)
{
    Handle_t h = OSOpenFile(file.c_str(), PS, TRUE);
    ASSERT_NE(h, nullptr);
    Caddr_t in = OSVirtualAlloc((Size_t)kPages * PS);
    const struct {
        Count32_t dwStart, dwCount;
    } runs[] = {{0, kPages}, {0, 32}, {1, 33}, {7, 257}, {kPages - 131, 131}, {100, 499}};
    for (auto &r : runs) {
        memset(in, 0xEE, (Size_t)r.dwCount * PS);
        ASSERT_TRUE(OSReadFile(h, in, r.dwStart, r.dwCount)) << r.dwStart << "+" << r.dwCount;
        EXPECT_EQ(memcmp(in, buf + (Size_t)r.dwStart * PS, (Size_t)r.dwCount * PS), 0)
            << r.dwStart << "+" << r.dwCount;
    }
    EXPECT_TRUE(g_reports.empty());
    OSVirtualFree(in);
    OSCloseFile(h);
}

TEST_F(LongRead, ADamagedPageAnywhereInTheRunIsReadTwiceThenNamed)
{
    for (Count32_t dwBad : {Count32_t(0), Count32_t(299), Count32_t(kPages - 1)}) {
        char c = (char)(buf[(Size_t)dwBad * PS + 4000] ^ 0x21);
        patch((Size_t)dwBad * PS + 4000, &c, 1);
        Handle_t h = OSOpenFile(file.c_str(), PS, TRUE);
        ASSERT_NE(h, nullptr);
        Caddr_t in = OSVirtualAlloc((Size_t)kPages * PS);
        g_reports.clear();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(OSReadFile(h, in, 0, kPages)) << dwBad;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("StartPage: 0 repeat read unsuccessfully.\n"), std::string::npos) << err;
        ASSERT_EQ(g_reports.size(), 1u) << dwBad;
        EXPECT_EQ(g_reports[0].lwNumber, dwBad);
        EXPECT_EQ(ELOGGetLastError(), 0x2BF0000Fu);
        OSVirtualFree(in);
        OSCloseFile(h);
        patch((Size_t)dwBad * PS + 4000, &buf[(Size_t)dwBad * PS + 4000], 1); // mended
    }
}

TEST_F(LongRead, StoredZeroAndBitSixtyThreeStillPass)
{
    Uint64_t lwZero = 0, lwFlipped;
    patch(10 * PS, &lwZero, 8); // a stored 0, with content that does not match
    char c = 0x7F;
    patch(10 * PS + 9, &c, 1);
    memcpy(&lwFlipped, buf + 400 * PS, 8);
    lwFlipped ^= 0x8000000000000000ull;
    patch(400 * PS, &lwFlipped, 8);
    Handle_t h = OSOpenFile(file.c_str(), PS, TRUE);
    ASSERT_NE(h, nullptr);
    Caddr_t in = OSVirtualAlloc((Size_t)kPages * PS);
    EXPECT_TRUE(OSReadFile(h, in, 0, kPages));
    EXPECT_TRUE(g_reports.empty());
    OSVirtualFree(in);
    OSCloseFile(h);
}

TEST_F(LongRead, ReadingPastTheEndFailsWithoutLeavingReadsInFlight)
{
    int fd = open(file.c_str(), O_RDONLY | O_DIRECT);
    if (fd < 0 && errno == EINVAL)
        fd = open(file.c_str(), O_RDONLY); // a file system without direct I/O
    ASSERT_GE(fd, 0);
    Caddr_t in = OSVirtualAlloc((Size_t)kPages * PS);
    int nChecks = 0;
    auto fnCheck = [&](Caddr_t, Size_t) -> Bool_t {
        nChecks++;
        return TRUE;
    };
    // The last 100 pages of the request lie past the end of the file.
    int rc = os_file_read_checked(fd, in, (Size_t)kPages * PS, 100 * (Uint64_t)PS, PS, fnCheck);
    if (rc == -2) {
        OSVirtualFree(in);
        close(fd);
        GTEST_SKIP() << "the system gives no asynchronous I/O context";
    }
    EXPECT_EQ(rc, 0);
    EXPECT_GT(nChecks, 0);
    EXPECT_EQ(memcmp(in, buf + 100 * PS, 8 * PS), 0);
    // A request below the smallest run is left to the plain read.
    EXPECT_EQ(os_file_read_checked(fd, in, OS_FILE_RUN_MIN - PS, 0, PS, fnCheck), -2);
    OSVirtualFree(in);
    close(fd);
}

} // namespace
