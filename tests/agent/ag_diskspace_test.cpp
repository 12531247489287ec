// Free-space lists and mount folders, from the real mount table and from a
// small table of the test's own.
#include <gtest/gtest.h>

#include <mntent.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "agent/ag_diskspace.h"
#include "agent/ag_freespace.h"
#include "tests/support/temp_home.h"

namespace {

// Reads the list format used by the functions under test: strings each ended by a zero, with an
// empty string closing the list. A null pointer gives an empty vector, so a null result can be
// compared like an empty list.
std::vector<std::string> strings_of(const char *p)
{
    std::vector<std::string> v;
    for (; p != nullptr && *p != '\0'; p += strlen(p) + 1)
        v.emplace_back(p);
    return v;
}

// A string list built from plain strings.
std::string list_of(const std::vector<std::string> &v)
{
    // Only the zero after each string is added here. The one that closes the list is the
    // terminator std::string keeps behind its data, so {"/", "/data"} is read through c_str() as
    // "/", "/data" and the end.
    std::string s;
    for (const auto &e : v)
        s += e + std::string(1, '\0');
    return s;
}

// Counts all free blocks, including those reserved for the superuser, as the partition list does.
Uint64_t free_mib(const char *szDir)
{
    struct statfs st;
    EXPECT_EQ(statfs(szDir, &st), 0);
    return ag_bytes_to_mib_rounded(st.f_bfree, st.f_bsize);
}

// Counts only the blocks open to ordinary users, which may be fewer than f_bfree. The sum over a
// folder set uses this figure.
Uint64_t avail_mib(const char *szDir)
{
    struct statfs st;
    EXPECT_EQ(statfs(szDir, &st), 0);
    return ag_bytes_to_mib_rounded(st.f_bavail, st.f_bsize);
}

// Free space may move a little between two measurements on a busy host.
void expect_near_mib(const std::string &strText, Uint64_t lwExpected)
{
    Int64_t lwGot = std::stoll(strText);
    EXPECT_LE(std::llabs(lwGot - (Int64_t)lwExpected), 4) << strText << " vs " << lwExpected;
}

// A mount table of the test's own: the root twice, /proc and a folder that
// does not exist.
struct FakeTable {
    // home must stay above strPath: members are initialised in the order of their declaration, and
    // strPath is built from home.
    TempHome home{"mtab"};
    std::string strPath = home.Join("mtab");
    FakeTable()
    {
        home.Write("mtab", "rootfs / ext4 rw 0 0\n"
                           "proc /proc proc rw 0 0\n"
                           "data /no/such/mount ext4 rw 0 0\n"
                           "again / ext4 rw 0 0\n");
    }
};

} // namespace

// The result alternates folder and free MiB as text, so four table entries give eight strings. The
// repeated root is not merged.
TEST(DiskSpace, PartitionListPairsEveryTableEntryInOrder)
{
    FakeTable t;
    // A non-null start value makes sure the pointer read below was set by the call.
    char *p = reinterpret_cast<char *>(1);
    ASSERT_TRUE(ag_disk_partitions_from(t.strPath.c_str(), &p));
    std::vector<std::string> v = strings_of(p);
    free(p);
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(v[0], "/");
    expect_near_mib(v[1], free_mib("/"));
    EXPECT_EQ(v[2], "/proc");
    // The proc file system has no blocks, so its free space is a true zero.
    EXPECT_EQ(v[3], "0");
    EXPECT_EQ(v[4], "/no/such/mount");
    EXPECT_EQ(v[5], "0"); // cannot be measured: listed with 0
    EXPECT_EQ(v[6], "/");
}

TEST(DiskSpace, FolderListKeepsDuplicatesAndMatchesTheSystemTable)
{
    FakeTable t;
    char *p = nullptr;
    ASSERT_TRUE(ag_root_dir_set_from(t.strPath.c_str(), &p));
    EXPECT_EQ(strings_of(p), (std::vector<std::string>{"/", "/proc", "/no/such/mount", "/"}));
    free(p);

    std::vector<std::string> expected;
    FILE *f = setmntent(AG_MOUNT_TABLE, "r");
    ASSERT_NE(f, nullptr);
    // getmntent reuses its buffer with the next call, so the folder name is copied at once.
    while (struct mntent *e = getmntent(f))
        expected.emplace_back(e->mnt_dir);
    endmntent(f);
    ASSERT_TRUE(GetRootDirSet(&p));
    EXPECT_EQ(strings_of(p), expected);
    free(p);

    ASSERT_TRUE(OSGetDiskPartition(&p));
    // Two strings per entry, folder and size, against one in the folder list.
    EXPECT_EQ(strings_of(p).size(), 2 * expected.size());
    free(p);
}

// Each of the three functions must overwrite the invalid start pointer with null, so that a caller
// can pass it to free even after a failure.
TEST(DiskSpace, UnreadableTableFailsWithNullList)
{
    char *p = reinterpret_cast<char *>(1);
    EXPECT_FALSE(ag_disk_partitions_from("/no/such/mtab", &p));
    EXPECT_EQ(p, nullptr);
    p = reinterpret_cast<char *>(1);
    EXPECT_FALSE(ag_root_dir_set_from("/no/such/mtab", &p));
    EXPECT_EQ(p, nullptr);
    p = reinterpret_cast<char *>(1);
    std::string paths = list_of({"/x/y"});
    EXPECT_FALSE(ag_root_dirs_of_paths_from("/no/such/mtab", paths.c_str(), &p));
    EXPECT_EQ(p, nullptr);
}

TEST(DiskSpace, RootPathAndTotalsMeasureFreeBlocks)
{
    char *p = nullptr;
    ASSERT_TRUE(OSGetRootPath(&p));
    std::vector<std::string> v = strings_of(p);
    free(p);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], "/");
    expect_near_mib(v[1], free_mib("/"));

    Int64_t lwTotal = GetDiskFreeSize();
    // The total includes the root file system, so it cannot be below that figure apart from the
    // allowed drift of 4 MiB.
    EXPECT_GE(lwTotal + 4, (Int64_t)free_mib("/"));
}

TEST(GetRootDirFromPath, WalksUpToTheNearestListedFolder)
{
    std::string dirs = list_of({"/", "/data"});
    // The search starts at the part before the last slash and goes up from there. "/data"
    // therefore ends at "/", while "/data/" still finds "/data". An empty path succeeds with an
    // empty result, and a relative path never reaches a listed folder.
    struct Case {
        const char *szPath;
        bool bFound;
        const char *szMount;
    } cases[] = {
        {"/data/x/file", true, "/data"},
        {"/data", true, "/"}, // a mount folder belongs to the file system
                              // holding it
        {"/data/", true, "/data"},
        {"/other/file", true, "/"},
        {"", true, ""},
        {"rel/file", false, nullptr},
        {"file", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szPath);
        // The result is the path cut short, so a buffer of the path's length plus one is enough.
        // The 'z' filling shows whether the terminating zero was written.
        std::string out(strlen(c.szPath) + 1, 'z');
        EXPECT_EQ(GetRootDirFromPath(c.szPath, dirs.c_str(), out.data()) != FALSE, c.bFound);
        if (c.bFound) {
            EXPECT_STREQ(out.c_str(), c.szMount);
        }
    }
    // The root is not assumed: without "/" in the list, "/x/y" has no match.
    std::string noRoot = list_of({"/data"});
    char out[16];
    EXPECT_FALSE(GetRootDirFromPath("/x/y", noRoot.c_str(), out));
    EXPECT_FALSE(GetRootDirFromPath(nullptr, dirs.c_str(), out));
}

TEST(GetRootDirFromPathSet, GivesDistinctFoldersInFirstSeenOrder)
{
    TempHome home("mtab");
    home.Write("mtab", "a / ext4 rw 0 0\nb /data ext4 rw 0 0\nc /data ext4 rw 0 0\n");
    std::string strTable = home.Join("mtab");
    char *p = nullptr;

    // The four paths lead to /data, /, /data and /, and the repeats are dropped. That /data stands
    // twice in the table makes no difference.
    std::string paths = list_of({"/data/a", "/etc/x", "/data/b/c", "/y"});
    ASSERT_TRUE(ag_root_dirs_of_paths_from(strTable.c_str(), paths.c_str(), &p));
    EXPECT_EQ(strings_of(p), (std::vector<std::string>{"/data", "/"}));
    free(p);

    p = reinterpret_cast<char *>(1);
    // Success with a null list means there were no paths, so callers must look at the return value
    // to tell this from a failure.
    EXPECT_TRUE(ag_root_dirs_of_paths_from(strTable.c_str(), "", &p));
    EXPECT_EQ(p, nullptr);

    p = reinterpret_cast<char *>(1);
    std::string bad = list_of({"/data/a", "relative"});
    // One path without a mount folder fails the whole call, and the /data already found for the
    // first path is not handed out.
    EXPECT_FALSE(ag_root_dirs_of_paths_from(strTable.c_str(), bad.c_str(), &p));
    EXPECT_EQ(p, nullptr);

    // Two files in one folder of the real system: one mount folder.
    std::string two = list_of({home.Join("f1"), home.Join("f2")});
    ASSERT_TRUE(GetRootDirFromPathSet(two.c_str(), &p));
    EXPECT_EQ(strings_of(p).size(), 1u);
    free(p);
}

TEST(GetFreeSizeOfRootDirSet, SumsAvailableSpaceAndFailsOnAnUnmeasurableFolder)
{
    // The same folder given twice is counted twice, so the tolerance doubles from 4 to 8 MiB.
    std::string twice = list_of({"/", "/"});
    Int64_t lwSum = GetFreeSizeOfRootDirSet(twice.c_str());
    EXPECT_LE(std::llabs(lwSum - 2 * (Int64_t)avail_mib("/")), 8);
    std::string bad = list_of({"/", "/no/such/mount"});
    // No partial sum is given. The partition list shows such a folder with 0 instead, but here a 0
    // could not be told from the empty list below.
    EXPECT_EQ(GetFreeSizeOfRootDirSet(bad.c_str()), -1);
    EXPECT_EQ(GetFreeSizeOfRootDirSet(""), 0);
}
