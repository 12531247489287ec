// The crash and corruption harness itself: a power loss keeps exactly the
// synced bytes, a torn page fails its check word and is reported once,
// chosen calls fail with their errno, a killed child leaves only what it
// synced, and byte patches damage what they say.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/ag_error.h"
#include "os/bytes.h"
#include "src/os/os_corrupt.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_vmem.h"
#include "tests/support/byte_patch.h"
#include "tests/support/crash_run.h"
#include "tests/support/fault_fs.h"
#include "tests/support/raises.h"

namespace {

constexpr Size32_t PS = 8192;

std::vector<OSCorruption_t> g_vReports;
std::vector<std::string> g_vReportFiles;

void record_report(const OSCorruption_t *p)
{
    g_vReports.push_back(*p);
    g_vReportFiles.push_back(p->szFile);
}

struct Harness : ::testing::Test {
    std::string dir;

    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        char tmpl[] = "/tmp/kv_harness_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ELOGClearLastError();
        g_vReports.clear();
        g_vReportFiles.clear();
    }
    void TearDown() override
    {
        os_corrupt_set_observer(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
        OSDestroy();
    }
    std::string path(const char *name) const { return dir + "/" + name; }

    // Makes a file of n zero pages (created files are written O_SYNC, so
    // these are durable) and closes it.
    void make_zero_file(const std::string &p, Count32_t n)
    {
        Handle_t h = OSCreateFile(p.c_str(), PS, n, FALSE);
        ASSERT_NE(h, nullptr);
        OSCloseFile(h);
    }
    // Writes page `page` through a handle: pseudo-random bytes from `fill`
    // (so no part of a page repeats another's XOR), with `fill` itself at
    // bytes 100 and PS - 1 as marks.
    static bool write_page(Handle_t h, Id32_t page, unsigned char fill)
    {
        Caddr_t buf = OSVirtualAlloc(PS);
        Uint64_t x = fill;
        for (Size32_t i = 8; i < PS; i++) {
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            buf[i] = (unsigned char)(x >> 56);
        }
        buf[100] = buf[PS - 1] = fill;
        Bool_t ok = OSWriteFile(h, buf, page, 1, FALSE);
        OSVirtualFree(buf);
        return ok;
    }
    // The byte at offset 100 of each page of a file, as a plain reader sees it.
    static std::string page_marks(const std::string &p)
    {
        std::string data, marks;
        if (!ReadFileBytes(p, &data))
            return "?";
        for (size_t off = 0; off + PS <= data.size(); off += PS)
            marks += (char)('a' + (unsigned char)data[off + 100] % 26);
        if (data.size() % PS != 0)
            marks += '+';
        return marks;
    }
};

TEST_F(Harness, PowerLossKeepsExactlyTheSyncedBytes)
{
    std::string p = path("data.dbf");
    make_zero_file(p, 4);
    FaultFs fs(dir);
    Handle_t h = OSOpenFile(p.c_str(), PS, FALSE); // 8192-byte pages: not O_SYNC
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(write_page(h, 0, 1));
    ASSERT_TRUE(write_page(h, 1, 1));
    ASSERT_TRUE(OSFileSync(h));
    std::string synced;
    ASSERT_TRUE(ReadFileBytes(p, &synced));
    // Not synced: a page overwritten, another written, the file grown.
    ASSERT_TRUE(write_page(h, 1, 2));
    ASSERT_TRUE(write_page(h, 3, 2));
    ASSERT_TRUE(OSSetFileSize(h, 6));
    EXPECT_EQ(page_marks(p), "bcacaa");
    OSCloseFile(h);

    fs.PowerLoss();
    std::string after;
    ASSERT_TRUE(ReadFileBytes(p, &after));
    EXPECT_EQ(after.size(), 4u * PS);
    EXPECT_TRUE(after == synced) << page_marks(p);
    EXPECT_EQ(page_marks(p), "bbaa");
}

TEST_F(Harness, PowerLossKeepsWritesOfSynchronousFilesAndEmptiesUnsyncedNewOnes)
{
    FaultFs fs(dir);
    // 512-byte pages are opened O_SYNC: every completed write is durable.
    std::string log = path("redo.log");
    Handle_t h = OSCreateFile(log.c_str(), 512, 8, FALSE);
    ASSERT_NE(h, nullptr);
    OSCloseFile(h);
    h = OSOpenFile(log.c_str(), 512, FALSE);
    ASSERT_NE(h, nullptr);
    Caddr_t buf = OSVirtualAlloc(PS);
    memset(buf, 0x5A, 512);
    ASSERT_TRUE(OSWriteFile(h, buf, 3, 1, FALSE));
    OSVirtualFree(buf);
    OSCloseFile(h);
    std::string before;
    ASSERT_TRUE(ReadFileBytes(log, &before));

    // A file made by plain writes and never synced is empty after the loss.
    std::string other = path("sub/new.dat");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    h = OSCreateFile(other.c_str(), PS, 0, FALSE);
    ASSERT_NE(h, nullptr);
    OSCloseFile(h);
    h = OSOpenFile(other.c_str(), PS, FALSE);
    ASSERT_TRUE(OSSetFileSize(h, 2));
    OSCloseFile(h);

    fs.PowerLoss();
    std::string after;
    ASSERT_TRUE(ReadFileBytes(log, &after));
    EXPECT_TRUE(after == before);
    EXPECT_EQ((unsigned char)after[3 * 512 + 100], 0x5A);
    struct stat st;
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(Harness, TornPageFailsItsCheckWordAndIsReportedOnce)
{
    std::string p = path("data.dbf");
    make_zero_file(p, 4);
    FaultFs fs(dir);
    fs.TearNextWrite(PS / 2, "data.dbf");
    Handle_t h = OSOpenFile(p.c_str(), PS, FALSE);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(write_page(h, 2, 7)); // the disk claims the whole page
    EXPECT_EQ(fs.Hits(), 1);
    ASSERT_TRUE(write_page(h, 1, 7)); // the rule was for one write only
    ASSERT_TRUE(OSFileSync(h));
    OSCloseFile(h);

    h = OSOpenFile(p.c_str(), PS, TRUE);
    ASSERT_NE(h, nullptr);
    os_corrupt_set_observer(record_report);
    Uint64_t lwBefore = os_corrupt_count();
    Caddr_t buf = OSVirtualAlloc(4 * PS);
    EXPECT_TRUE(OSReadFile(h, buf, 0, 2));
    EXPECT_FALSE(OSReadFile(h, buf, 0, 4));
    EXPECT_EQ(ELOGGetLastError(), OSERR_FILE_PAGE_CHECK);
    OSVirtualFree(buf);
    OSCloseFile(h);

    EXPECT_EQ(os_corrupt_count() - lwBefore, 1u);
    ASSERT_EQ(g_vReports.size(), 1u);
    EXPECT_EQ(g_vReports[0].dwCode, OSERR_FILE_PAGE_CHECK);
    EXPECT_EQ(g_vReports[0].eUnit, OS_CORRUPT_PAGE);
    EXPECT_EQ(g_vReports[0].lwNumber, 2u);
    EXPECT_EQ(g_vReportFiles[0], p);
}

TEST_F(Harness, ChosenCallsFailWithTheirErrno)
{
    std::string p = path("data.dbf");
    make_zero_file(p, 4);
    struct Case {
        const char *szName;
        FaultOp op;
        int nErrno;
        int nSkip;
        Uint32_t dwCode; // 0: the call fails without recording a code
    };
    const Case aCases[] = {
        {"full disk on a write", FaultOp::Write, ENOSPC, 0, OSERR_FILE_NO_SPACE},
        {"the second write fails", FaultOp::Write, EIO, 1, OSERR_FILE_IO},
        {"read error", FaultOp::Read, EIO, 0, OSERR_FILE_IO},
        {"sync error", FaultOp::Sync, EIO, 0, 0},
        {"read-only file system on a resize", FaultOp::Truncate, EROFS, 0, OSERR_FILE_READ_ONLY},
        {"too many open files", FaultOp::Open, EMFILE, 0, OSERR_FILE_TOO_MANY_OPEN},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szName);
        FaultFs fs(dir);
        fs.FailNext(FaultOp::Write, EIO, "other.dbf"); // never matches this file
        fs.FailNext(c.op, c.nErrno, "data.dbf", c.nSkip);
        ELOGClearLastError();
        Handle_t h = OSOpenFile(p.c_str(), PS, FALSE);
        bool bFailed = h == nullptr;
        Caddr_t buf = OSVirtualAlloc(PS);
        memset(buf, 3, PS);
        for (int i = 0; i < 2 && !bFailed; i++) {
            switch (c.op) {
            case FaultOp::Write:
                bFailed = !OSWriteFile(h, buf, (Id32_t)i, 1, FALSE);
                break;
            case FaultOp::Read:
                bFailed = !OSReadFile(h, buf, (Id32_t)i, 1);
                break;
            case FaultOp::Sync:
                bFailed = !OSFileSync(h);
                break;
            case FaultOp::Truncate:
                bFailed = !OSSetFileSize(h, 5 + (Count32_t)i);
                break;
            case FaultOp::Open:
                break;
            }
            EXPECT_EQ(bFailed, i == c.nSkip) << "call " << i;
        }
        EXPECT_TRUE(bFailed);
        EXPECT_EQ(ELOGGetLastError(), c.dwCode);
        EXPECT_EQ(fs.Hits(), 1);
        OSVirtualFree(buf);
        OSCloseFile(h);
        // Put the file back for the next case.
        h = OSOpenFile(p.c_str(), PS, FALSE);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(OSSetFileSize(h, 4));
        OSCloseFile(h);
    }
}

// The child writes pages 0..N-1 in order with a sync after each; killed at a
// random moment and then cut off from power, the file must hold a prefix of
// finished pages and zero pages behind it, every page passing its check word.
TEST_F(Harness, KilledChildLeavesOnlyWhatItSyncedAfterPowerLoss)
{
    constexpr Count32_t N = 24;
    std::string p = path("data.dbf");
    make_zero_file(p, N);
    OSDestroy(); // the parent forks with no engine running
    FaultFs fs(dir);
    CrashRunOptions o;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = 30;
    o.bWaitStarted = true;
    o.bPowerLoss = true;
    o.strShadowDir = fs.ShadowDir();
    int nKilled = 0;
    std::string strFail = CrashRun(
        [&](const CrashRound &r) {
            if (!OSInitialize())
                return 2;
            Handle_t h = OSOpenFile(p.c_str(), PS, FALSE);
            if (h == nullptr)
                return 3;
            CrashChildStarted();
            for (Id32_t i = 0; i < N; i++) {
                if (!write_page(h, i, (unsigned char)(1 + (r.nRound + i) % 200)) || !OSFileSync(h))
                    return 4;
            }
            OSCloseFile(h);
            OSDestroy();
            return 0;
        },
        [&](const CrashRound &r) -> std::string {
            if (r.bKilled)
                nKilled++;
            else if (r.nExitStatus != 0)
                return "child failed with " + std::to_string(r.nExitStatus);
            std::string data;
            if (!ReadFileBytes(p, &data) || data.size() != (size_t)N * PS)
                return "file size changed";
            bool bInPrefix = true;
            for (Id32_t i = 0; i < N; i++) {
                const unsigned char *page = (const unsigned char *)data.data() + (size_t)i * PS;
                unsigned char fill = (unsigned char)(1 + (r.nRound + i) % 200);
                if (!os_verify_xor(page + 8, PS - 8, kv_get_le64(page)))
                    return "page " + std::to_string(i) + " fails its check word";
                bool bNew = page[100] == fill && page[PS - 1] == fill;
                bool bZero = page[100] == 0 && page[PS - 1] == 0;
                if (!bNew && !bZero)
                    return "page " + std::to_string(i) + " is neither old nor new";
                if (bNew && !bInPrefix)
                    return "page " + std::to_string(i) + " survived after a lost one";
                bInPrefix = bInPrefix && bNew;
            }
            if (!r.bKilled && !bInPrefix)
                return "a finished child lost pages";
            // The next round starts from zero pages again.
            std::string zero((size_t)N * PS, '\0');
            for (Id32_t i = 0; i < N; i++)
                kv_put_le64(&zero[(size_t)i * PS], OS_XOR_TOP_BIT);
            if (!WriteFileBytes(p, zero))
                return "cannot reset the file";
            fs.Settle();
            return "";
        },
        o);
    EXPECT_EQ(strFail, "");
    EXPECT_GE(CrashRoundCount(0), 1);
    ASSERT_TRUE(OSInitialize()); // for TearDown
}

// A kill at an exact call: the child dies at its third sync, so pages 0..2
// were written and only 0 and 1 were synced.
TEST_F(Harness, KillAtAnExactCallLosesTheUnsyncedTail)
{
    std::string p = path("data.dbf");
    make_zero_file(p, 8);
    OSDestroy();
    FaultFs fs(dir);
    CrashRunOptions o;
    o.nRounds = 1;
    o.nMinDelayMs = o.nMaxDelayMs = 10000; // the rule kills long before
    o.bPowerLoss = true;
    o.strShadowDir = fs.ShadowDir();
    std::string strFail = CrashRun(
        [&](const CrashRound &) {
            fs.KillAt(FaultOp::Sync, "data.dbf", 2);
            if (!OSInitialize())
                return 2;
            Handle_t h = OSOpenFile(p.c_str(), PS, FALSE);
            for (Id32_t i = 0; i < 8; i++) {
                if (!write_page(h, i, 9) || !OSFileSync(h))
                    return 4;
            }
            return 0;
        },
        [&](const CrashRound &r) -> std::string {
            if (!r.bKilled)
                return "the child was not killed";
            std::string m = page_marks(p);
            return m == "jjaaaaaa" ? "" : "pages " + m;
        },
        o);
    EXPECT_EQ(strFail, "");
    ASSERT_TRUE(OSInitialize());
}

TEST_F(Harness, BytePatchesDamageWhatTheySay)
{
    std::string fixture = path("fixture.dbf");
    Handle_t h = OSCreateFile(fixture.c_str(), PS, 3, FALSE);
    ASSERT_NE(h, nullptr);
    for (Id32_t i = 0; i < 3; i++)
        ASSERT_TRUE(write_page(h, i, (unsigned char)(0x10 + i)));
    OSCloseFile(h);
    std::string original;
    ASSERT_TRUE(ReadFileBytes(fixture, &original));

    struct Case {
        const char *szName;
        BytePatch patch;
        Uint32_t dwCode; // what reading all pages records (0: the read succeeds)
        Count32_t dwPages;
    };
    const Case aCases[] = {
        {"flipped byte", BytePatch::FlipByte(PS + 100), OSERR_FILE_PAGE_CHECK, 3},
        {"flipped check-word bit 63 only", BytePatch::FlipByte(PS + 7, 0x80), 0, 3},
        {"flipped byte, page re-stamped", BytePatch::FlipByte(PS + 100).Restamped(PS), 0, 3},
        {"byte set, page re-stamped", BytePatch::SetByte(2 * PS + 9, 0xEE).Restamped(PS), 0, 3},
        {"byte of the check word flipped", BytePatch::FlipByte(PS + 1), OSERR_FILE_PAGE_CHECK, 3},
        {"page re-stamped alone", BytePatch::RestampPage(PS, 1), 0, 3},
        {"file cut inside the last page", BytePatch::Shorten(2 * PS + 10), OSERR_FILE_PAGE_RANGE, 2},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szName);
        std::string p = path("case.dbf");
        ASSERT_TRUE(WriteFileBytes(p, original));
        ASSERT_TRUE(ApplyPatch(p, c.patch));
        std::string patched;
        ASSERT_TRUE(ReadFileBytes(p, &patched));
        if (c.patch.eKind == BytePatch::kShorten) {
            EXPECT_EQ(patched.size(), c.patch.lwOffset);
        } else if (c.patch.eKind != BytePatch::kRestamp) {
            size_t at = (size_t)c.patch.lwOffset;
            unsigned char want = c.patch.eKind == BytePatch::kSet
                                     ? c.patch.byValue
                                     : (unsigned char)(original[at] ^ c.patch.byValue);
            if (c.patch.dwRestampPageSize == 0 || at % PS >= 8) {
                EXPECT_EQ((unsigned char)patched[at], want);
            }
        }
        h = OSOpenFile(p.c_str(), PS, TRUE);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(OSGetFileSize(h), c.dwPages);
        ELOGClearLastError();
        Caddr_t buf = OSVirtualAlloc(3 * PS);
        EXPECT_EQ(OSReadFile(h, buf, 0, 3), c.dwCode == 0 ? TRUE : FALSE);
        EXPECT_EQ(ELOGGetLastError(), c.dwCode);
        OSVirtualFree(buf);
        OSCloseFile(h);
    }
    EXPECT_FALSE(PatchSetByte(path("case.dbf"), 10 * PS, 1)); // past the end
    EXPECT_FALSE(PatchShorten(path("case.dbf"), 10 * PS));    // that is growing
}

TEST(Raises, ExpectRaisesComparesTheRaisedCode)
{
    EXPECT_RAISES(ERR_INT_INVALID_PARA, AG_RAISE(ERR_INT_INVALID_PARA));
    EXPECT_RAISES(0, (void)0);
    EXPECT_NONFATAL_FAILURE(EXPECT_RAISES(0, AG_RAISE(ERR_INT_INVALID_PARA)), "KvRaisedCode");
    EXPECT_NONFATAL_FAILURE(EXPECT_RAISES(ERR_INT_INVALID_PARA, (void)0), "KvRaisedCode");
}

} // namespace
