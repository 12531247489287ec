// File, folder, FIFO and free-space wrappers on real files.
#include "agent/ag_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "agent/ag_dir.h"
#include "agent/ag_fifo.h"
#include "agent/ag_freespace.h"

namespace {

// Each test works in its own new directory under /tmp. TearDown clears it with
// MyOSRemoveDirectory, so every test also depends on the recursive removal that one of them
// checks.
class AgFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/ag_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { MyOSRemoveDirectory(m_dir.c_str(), TRUE, TRUE); }
    std::string m_dir;
};

mode_t ModeOf(const std::string &p)
{
    // A path that stat cannot reach gives 0, so a missing file fails a mode comparison instead of
    // passing by accident. The mask drops the file type bits.
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(AgFile, CreateMakesMissingParentFoldersWithMode0700)
{
    std::string f = m_dir + "/a//b/c/f";
    // O_CREAT is absent here, so the open must fail while the folders above the file still appear.
    // The doubled slash counts as one: the folder is later found as /a/b/c.
    Int64_t h = MyOSCreateFile(f.c_str(), O_RDONLY, O_EXCL, 0644);
    EXPECT_EQ(h, -1); // the folders are made, the missing file is not opened
    EXPECT_EQ(ModeOf(m_dir + "/a"), 0700u);
    EXPECT_EQ(ModeOf(m_dir + "/a/b/c"), 0700u);
    EXPECT_FALSE(MyOSCheckFileExsit(f.c_str()));

    // The caller asks for 0644 and the file still ends with 0600, closed to group and others.
    h = MyOSCreateFile(f.c_str(), O_WRONLY, O_CREAT | O_EXCL, 0644);
    ASSERT_NE(h, -1);
    EXPECT_EQ(ModeOf(f), 0600u);
    EXPECT_EQ(MyOSWriteFile(h, "abc", 3), 3);
    EXPECT_TRUE(MyOSCloseFile(h));
    EXPECT_EQ(MyOSCreateFile(f.c_str(), O_WRONLY, O_CREAT | O_EXCL, 0), -1);

    // Over-long parent parts are refused, not cut.
    std::string deep = m_dir + "/" + std::string(300, 'p') + "/f";
    // Clearing errno first ties the ENAMETOOLONG below to this call and not to an earlier failure.
    errno = 0;
    EXPECT_EQ(MyOSCreateFile(deep.c_str(), O_WRONLY, O_CREAT, 0), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(MyOSCreateFile(nullptr, O_RDONLY, 0, 0), -1);
}

TEST_F(AgFile, InvalidDescriptorsAreRefusedWithoutACall)
{
    char b[4];
    EXPECT_FALSE(MyOSCloseFile(-1));
    EXPECT_FALSE(MyOSCloseFifo(-1));
    EXPECT_EQ(MyOSReadFile(-1, b, 4), -1);
    EXPECT_EQ(MyOSWriteFile(-1, b, 4), -1);
    EXPECT_EQ(MyOSGetFileSize(-1), -1);
    EXPECT_FALSE(MyOSSetFileSize(-1, 10, 1));
    // The two pointer calls give 0 for a bad descriptor, where the read, write and size calls give
    // -1. A caller cannot tell this 0 from the start of a file.
    EXPECT_EQ(MyOSSetFilePointer(-1, 10, SEEK_SET), 0);
    EXPECT_EQ(MyOSGetFilePointer(-1), 0);
    EXPECT_FALSE(MyOSDeleteFile(nullptr));
}

TEST_F(AgFile, SetFileSizeGrowsWithZerosOrSparseAndShrinks)
{
    std::string f = m_dir + "/s";
    Int64_t h = MyOSCreateFile(f.c_str(), O_RDWR, O_CREAT, 0);
    ASSERT_NE(h, -1);
    ASSERT_EQ(MyOSWriteFile(h, "xyz", 3), 3);
    EXPECT_TRUE(MyOSSetFileSize(h, 3, 1));
    EXPECT_EQ(MyOSGetFilePointer(h), 3); // nothing written
    // The file grows from 3 to 1048586 bytes. The read below starts at 1048578 and takes 8 bytes,
    // so it covers exactly the end of the new area.
    EXPECT_TRUE(MyOSSetFileSize(h, 1048576 + 10, 1));
    EXPECT_EQ(MyOSGetFileSize(h), 1048576 + 10);
    // The first byte starts as 1, so a read that stored nothing could not pass the comparison with
    // zeros.
    char buf[16] = {1};
    ASSERT_EQ(MyOSSetFilePointer(h, 1048576 + 2, SEEK_SET), 1048576 + 2);
    ASSERT_EQ(MyOSReadFile(h, buf, 8), 8);
    EXPECT_EQ(memcmp(buf, "\0\0\0\0\0\0\0\0", 8), 0);
    EXPECT_TRUE(MyOSSetFileSize(h, 2, 1));
    EXPECT_EQ(MyOSGetFileSize(h), 2);
    // With 0 as the last argument the 65536 bytes are not all backed by disk blocks. A full
    // allocation would show 128 units in st_blocks, which counts in 512 bytes.
    EXPECT_TRUE(MyOSSetFileSize(h, 4096 * 16, 0));
    struct stat st;
    ASSERT_EQ(fstat((int)h, &st), 0);
    EXPECT_LT(st.st_blocks * 512, 4096 * 16); // sparse
    MyOSCloseFile(h);
}

TEST_F(AgFile, TemporaryFilesAreUniqueAndFailuresAreBounded)
{
    char n1[1024], n2[1024];
    Int64_t h1 = MyOSCreateTempFile(m_dir.c_str(), "pre", n1, sizeof(n1));
    // This call passes the folder with a trailing slash, the one before it without, and both forms
    // must be accepted.
    Int64_t h2 = MyOSCreateTempFile((m_dir + "/").c_str(), "pre", n2, sizeof(n2));
    ASSERT_NE(h1, -1);
    ASSERT_NE(h2, -1);
    EXPECT_STRNE(n1, n2);
    EXPECT_EQ(std::string(n1).substr(0, m_dir.size() + 4), m_dir + "/pre");
    // The length is the folder, one slash, the 3 characters of the prefix and 12 more. A folder
    // name of 19 characters gives 35.
    EXPECT_EQ(strlen(n1), m_dir.size() + 1 + 3 + 8 + 4);
    EXPECT_EQ(ModeOf(n1), 0600u);
    MyOSCloseFile(h1);
    MyOSCloseFile(h2);

    // A folder that is a file: every attempt fails, and the call gives up.
    std::string notDir = std::string(n1) + "/sub";
    EXPECT_EQ(MyOSCreateTempFile(notDir.c_str(), "p", n2, sizeof(n2)), -1);
    // A name that would not fit the caller's buffer is refused.
    char tiny[8];
    EXPECT_EQ(MyOSCreateTempFile(m_dir.c_str(), "p", tiny, sizeof(tiny)), -1);
}

TEST_F(AgFile, SearchesAndRecursiveRemovalNeverFollowLinks)
{
    std::string outside = m_dir + "/outside";
    ASSERT_TRUE(os_create_parent_dirs((outside + "/keep").c_str(), TRUE));
    Int64_t h = MyOSCreateFile((outside + "/keep/precious").c_str(), O_WRONLY, O_CREAT, 0);
    ASSERT_NE(h, -1);
    MyOSCloseFile(h);

    std::string tree = m_dir + "/tree";
    ASSERT_TRUE(os_create_parent_dirs((tree + "/sub/deeper").c_str(), TRUE));
    MyOSCloseFile(MyOSCreateFile((tree + "/f1").c_str(), O_WRONLY, O_CREAT, 0));
    MyOSCloseFile(MyOSCreateFile((tree + "/sub/f2").c_str(), O_WRONLY, O_CREAT, 0));
    // The link leads from the tree to a folder that holds a file. Recursion that followed it would
    // delete that file.
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (tree + "/link").c_str()), 0);

    std::set<std::string> names;
    OSFindData d;
    Int64_t s = OSFindFirstFile(tree.c_str(), &d);
    ASSERT_NE(s, -1);
    // OSFindFirstFile already fills in the first entry, so the entry is used before the search
    // moves on. A set is compared because directory order is not fixed.
    do {
        names.insert(std::string(d.szFileName) + (d.dwIsFile ? "" : "/"));
    } while (OSFindNextFile(tree.c_str(), s, &d));
    EXPECT_TRUE(OSFindClose(s));
    // The search also returns "." and "..", which a recursive caller has to skip. The link to a
    // folder is reported as not being a file.
    EXPECT_EQ(names, (std::set<std::string>{"./", "../", "f1", "sub/", "link/"}));
    EXPECT_EQ(OSFindFirstFile((tree + "/f1").c_str(), &d), -1);
    EXPECT_FALSE(OSFindClose(-1));
    EXPECT_FALSE(OSFindNextFile(tree.c_str(), 0, &d));

    // Without recursion sub-folders stay and the folder cannot be removed.
    EXPECT_FALSE(MyOSRemoveDirectory(tree.c_str(), TRUE, FALSE));
    EXPECT_FALSE(MyOSCheckFileExsit((tree + "/f1").c_str()));
    EXPECT_TRUE(MyOSCheckFileExsit((tree + "/sub/f2").c_str()));
    EXPECT_TRUE(MyOSRemoveDirectory(tree.c_str(), TRUE, TRUE));
    EXPECT_FALSE(MyOSCheckFileExsit(tree.c_str()));
    EXPECT_TRUE(MyOSCheckFileExsit((outside + "/keep/precious").c_str()));
    EXPECT_FALSE(MyOSRemoveDirectory(tree.c_str(), TRUE, TRUE));
}

TEST_F(AgFile, FifoCarriesOneMessageBetweenTwoThreads)
{
    std::string p = m_dir + "/agent/FZRDB_BR";
    // FALSE makes only the folder above and leaves the last name free for the FIFO itself.
    ASSERT_TRUE(os_create_parent_dirs(p.c_str(), FALSE));
    EXPECT_EQ(MyOSOpenFifo(p.c_str(), O_WRONLY), -1); // missing: at once
    // The writer must run before the FIFO is created, because a blocking open for reading waits
    // for a writer. Until the FIFO exists each open fails at once, so the thread sleeps 1 ms and
    // tries again.
    std::thread writer([&] {
        Int64_t w = -1;
        while ((w = MyOSOpenFifo(p.c_str(), O_WRONLY)) == -1) {
            usleep(1000);
        }
        Uint32_t v = 1;
        EXPECT_EQ(MyOSWriteFile(w, &v, 4), 4);
        MyOSCloseFifo(w);
    });
    Int64_t r = MyOSCreateFifo(p.c_str(), O_RDONLY);
    ASSERT_NE(r, -1);
    Uint32_t got = 0;
    EXPECT_EQ(MyOSReadFile(r, &got, 4), 4);
    writer.join();
    EXPECT_EQ(got, 1u);
    EXPECT_TRUE(MyOSCloseFifo(r));
    EXPECT_EQ(ModeOf(p), 0600u);
    // An existing FIFO is refused, not reused.
    EXPECT_EQ(MyOSCreateFifo(p.c_str(), O_RDONLY | O_NONBLOCK), -1); // exists
    // Success is 0 here and failure -1, the reverse of the TRUE and FALSE that MyOSCloseFifo
    // returns.
    EXPECT_EQ(MyOSDeleteFifo(p.c_str()), 0);
    EXPECT_EQ(MyOSDeleteFifo(p.c_str()), -1);
}

// A file-size limit makes write() stop short without an error, as a full
// disk can; the wrapper reports it as ENOSPC.  Runs in a child process.
[[noreturn]] void ShortWriteChild(int fd)
{
    // A write that starts at the limit raises SIGXFSZ, which ends the process by default. Ignoring
    // it turns that into an ordinary error return.
    signal(SIGXFSZ, SIG_IGN);
    // Of the 13 bytes only the first 10 fit, so the expected result is 10. The limit holds for the
    // whole process and the hard value is lowered too, hence the child.
    struct rlimit rl = {10, 10};
    setrlimit(RLIMIT_FSIZE, &rl);
    errno = 0;
    Int64_t n = MyOSWriteFile(fd, "0123456789abc", 13);
    // The exit code carries the result to the parent. _exit skips exit handlers and does not flush
    // stdio buffers copied from the parent.
    _exit(n == 10 && errno == ENOSPC ? 0 : 1);
}

TEST(AgFileWrite, ASilentShortWriteIsReportedAsNoSpace)
{
    char tmpl[] = "/tmp/ag_short_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    EXPECT_EXIT(ShortWriteChild(fd), ::testing::ExitedWithCode(0), "");
    close(fd);
    unlink(tmpl);
}

TEST(AgFreeSpace, RoundsHalfUpAndMeasuresARealPath)
{
    EXPECT_EQ(ag_bytes_to_mib_rounded(3, 524288), 2u);  // 1.5 MiB
    EXPECT_EQ(ag_bytes_to_mib_rounded(1468006, 1), 1u); // 1.4 MiB
    EXPECT_EQ(ag_bytes_to_mib_rounded(0, 4096), 0u);
    EXPECT_GT(GetFreeSizeOfRootDir("/tmp"), 0u);
    // An unreadable path gives 0, the same value that rounding gives for less than half a MiB, so
    // a caller cannot tell the two apart.
    EXPECT_EQ(GetFreeSizeOfRootDir("/no/such/path"), 0u);
}

} // namespace
