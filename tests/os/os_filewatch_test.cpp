/*
 * Checks that registering a file watches the file, its directory and the directories above it,
 * that these entries are counted and dropped along with their files, and that a deleted or moved
 * file is later reported missing. The fixture starts the service, turns the switch on and mounts,
 * in that order; registrations then fill the shared list in g_InotifyInfo, which Entries copies
 * out for comparison. A loss is noticed by a watcher running in the background, so those tests
 * poll InotifyFileIsMissing through Eventually. Dismounting must leave the list empty, which
 * TearDown checks after each fixture test.
 */
#include "src/os/os_filewatch.h"

#include <gtest/gtest.h>

#include <sys/fsuid.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "tests/support/temp_home.h"

namespace {

// A copy of the fields the tests compare, so a snapshot stays valid after the list changes.
struct Entry {
    Mode8_t type;
    Mode32_t mask;
    Int_t count;
    Id16_t id;
};

// The watch entries by path (a path registered twice shows its last entry).
std::multimap<std::string, Entry> Entries()
{
    // A multimap, since one file registered twice has two entries under the same path and size()
    // must count both.
    std::multimap<std::string, Entry> out;
    for (Dlelem *e = DLGetHead(&g_InotifyInfo.dllWDInfo); e != nullptr; e = DLGetSucc(e)) {
        auto *p = (WDInfoP_t)DLE_VAL(e);
        out.emplace(p->szPath, Entry{p->byFileType, p->dwMask, p->dwFileCount, p->wFileId});
    }
    return out;
}

void Touch(const std::string &path)
{
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0) << path;
    close(fd);
}

// Tries up to 1000 times, 5 ms apart, so it gives up after about five seconds of sleeping; it
// returns as soon as the condition holds.
bool Eventually(const std::function<bool()> &cond)
{
    for (int i = 0; i < 1000; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(FileWatchPaths, DirectoriesAndNames)
{
    // A file directly under the root gives "/", not an empty directory. A name without a
    // separator, or a path ending in one, has no directory and file pair and is refused.
    struct Case {
        const char *path;
        Bool_t ok;
        const char *dir;
    } cases[] = {
        {"/f", TRUE, "/"},  {"f", FALSE, ""},         {"/", FALSE, ""},
        {"/d/", FALSE, ""}, {"/a/b/c", TRUE, "/a/b"}, {"d/f", TRUE, "d"},
    };
    for (const auto &c : cases) {
        // The buffer starts with other text to show that a refusal clears it as well.
        char dir[INOTIFY_PATH_LEN] = "junk";
        EXPECT_EQ(inotify_get_dirpath(c.path, dir), c.ok) << c.path;
        EXPECT_STREQ(dir, c.dir) << c.path;
    }
    std::string longPath = "/" + std::string(300, 'x');
    char dir[INOTIFY_PATH_LEN];
    EXPECT_FALSE(inotify_get_dirpath(longPath.c_str(), dir));

    char shrunk[64];
    inotify_shrink_path("//d///e//f", shrunk);
    EXPECT_STREQ(shrunk, "/d/e/f");

    EXPECT_TRUE(inotify_same_file_path("/d", "f", "/d/f"));
    EXPECT_TRUE(inotify_same_file_path("/", "f", "/f"));
    // Near misses: the directory must match up to a separator and the name to the end of the path,
    // so shared prefixes are not enough.
    EXPECT_FALSE(inotify_same_file_path("/d", "f", "/dd/f"));
    EXPECT_FALSE(inotify_same_file_path("/d", "f", "/d/ff"));
    EXPECT_FALSE(inotify_same_file_path("/d", "f", "/df"));
    EXPECT_FALSE(inotify_same_file_path(nullptr, "f", "/d/f"));
}

// Each test runs with a mounted watcher and an empty list, while the platform layer is initialized
// once for the suite.
class FileWatch : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(OSInitialize());
        // One test looks for the file's path in the error text, which needs the message formats;
        // they are registered only if not loaded already.
        if (ELOGGetRegisteredFormat(OSERR_INOTIFY_DATA_MISSING) == nullptr) {
            ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        }
    }
    static void TearDownTestSuite() { OSDestroy(); }
    void SetUp() override
    {
        ASSERT_TRUE(InotifyStartup());
        // The switch has to be on before mounting: with it off, InotifyMount returns TRUE but
        // later registrations are ignored.
        g_bEnableFileInotify = TRUE;
        ASSERT_TRUE(InotifyMount());
    }
    void TearDown() override
    {
        EXPECT_TRUE(InotifyDisMount());
        EXPECT_TRUE(DLGetHead(&g_InotifyInfo.dllWDInfo) == nullptr);
        g_bEnableFileInotify = FALSE;
        InotifyShutdown();
    }
    // Number of directories from the home up to the root, both included.
    size_t Ancestors() const
    {
        // One more than the number of slashes: /tmp/x has two and gives three directories, /tmp/x,
        // /tmp and /. This relies on an absolute path without doubled or trailing slashes.
        size_t n = 1;
        for (char c : home_.Path())
            n += c == '/';
        return n;
    }
    TempHome home_{"watch"};
};

TEST(FileWatchOff, EverythingIsNeutralWhileOff)
{
    ASSERT_TRUE(OSInitialize());
    ASSERT_TRUE(InotifyStartup());
    ASSERT_FALSE(g_bEnableFileInotify) << "file watching is off by default";
    EXPECT_TRUE(InotifyMount());
    // The directory does not exist, so TRUE shows that the path is not even tried while watching
    // is off.
    EXPECT_TRUE(InotifyAddWatch(3, "/tmp/kv_no_such_dir/f", INOTIFY_FILE_DATA));
    EXPECT_TRUE(DLGetHead(&g_InotifyInfo.dllWDInfo) == nullptr);
    EXPECT_FALSE(InotifyFileIsMissing(3, INOTIFY_FILE_DATA, TRUE));
    EXPECT_TRUE(InotifyRemoveWatch(3, INOTIFY_FILE_DATA, TRUE));
    EXPECT_TRUE(InotifyDisMount());
    InotifyShutdown();
    OSDestroy();
}

TEST_F(FileWatch, WatchesTheFileItsDirectoryAndEveryDirectoryAbove)
{
    ASSERT_EQ(mkdir(home_.Join("d").c_str(), 0700), 0);
    Touch(home_.Join("d/f"));
    Touch(home_.Join("d/g"));
    std::string messy = home_.Path() + "//d//f";
    ASSERT_TRUE(InotifyAddWatch(5, messy.c_str(), INOTIFY_FILE_DATA));

    auto e = Entries();
    // Two entries for the file and "d", plus one for each directory from the home up to the root.
    ASSERT_EQ(e.size(), 2 + Ancestors());
    ASSERT_EQ(e.count(home_.Join("d/f")), 1u) << "stored with single slashes";
    // A file's own directory gets a different mask from the file itself and from the directories
    // further up.
    EXPECT_EQ(e.find(home_.Join("d/f"))->second.mask, INOTIFY_MASK_MOVE);
    EXPECT_EQ(e.find(home_.Join("d"))->second.mask, INOTIFY_MASK_OWN_DIR);
    EXPECT_EQ(e.find(home_.Join("d"))->second.type, INOTIFY_FILE_DIRECTORY);
    EXPECT_EQ(e.find(home_.Path())->second.mask, INOTIFY_MASK_MOVE);
    EXPECT_EQ(e.find("/")->second.mask, INOTIFY_MASK_MOVE);
    EXPECT_EQ(e.find("/")->second.count, 1);

    // A second file shares the directories; the same file twice makes two
    // file entries and counts its directory twice.
    ASSERT_TRUE(InotifyAddWatch(6, home_.Join("d/g").c_str(), INOTIFY_FILE_DATA));
    ASSERT_TRUE(InotifyAddWatch(7, home_.Join("d/g").c_str(), INOTIFY_FILE_LOG));
    e = Entries();
    // The four are d/f, d/g twice and d.
    EXPECT_EQ(e.size(), 4 + Ancestors());
    // "d" counts its three registrations, 5, 6 and 7. The home stays at 1, because a directory
    // further up counts the directory below it and not the files.
    EXPECT_EQ(e.find(home_.Join("d"))->second.count, 3);
    EXPECT_EQ(e.find(home_.Path())->second.count, 1);

    // FALSE ignores the id and removes the entries of the type: 5 and 6 go, and the count of "d"
    // falls from 3 to 1.
    ASSERT_TRUE(InotifyRemoveWatch(0, INOTIFY_FILE_DATA, FALSE));
    e = Entries();
    EXPECT_EQ(e.size(), 2 + Ancestors()) << "the log entry keeps the directories";
    EXPECT_EQ(e.find(home_.Join("d"))->second.count, 1);
    ASSERT_TRUE(InotifyRemoveWatch(7, INOTIFY_FILE_LOG, TRUE));
    EXPECT_TRUE(Entries().empty()) << "the last file takes every directory above it along";
}

TEST_F(FileWatch, ARelativePathStopsAtItsFirstDirectory)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(home_.Path().c_str()), 0);
    ASSERT_EQ(mkdir("d", 0700), 0);
    Touch("d/f");
    // The result is kept and checked only after the working directory is restored, so that a
    // failed ASSERT does not leave later tests inside the temporary home.
    Bool_t ok = InotifyAddWatch(1, "d/f", INOTIFY_FILE_CONTROL);
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_TRUE(ok);
    auto e = Entries();
    // Only d/f and d: the path "d" has no separator, so there is no directory above it to go on
    // to.
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e.count("d/f"), 1u);
    EXPECT_EQ(e.find("d")->second.mask, INOTIFY_MASK_OWN_DIR);
}

TEST_F(FileWatch, AFileThatCannotBeWatchedIsRefused)
{
    ELOGClearLastError();
    EXPECT_FALSE(InotifyAddWatch(1, home_.Join("missing/f").c_str(), INOTIFY_FILE_DATA));
    EXPECT_EQ(ELOGGetLastError(), OSERR_FILE_IO);
    EXPECT_TRUE(Entries().empty());
    // "x" does not exist either, so TRUE shows the type is looked at before the file.
    EXPECT_TRUE(InotifyAddWatch(1, home_.Join("x").c_str(), 8)) << "other types are accepted and ignored";
    EXPECT_TRUE(Entries().empty());
}

TEST_F(FileWatch, ARegistrationRefusedHalfWayLeavesNothingBehind)
{
    // "a" may be searched but not read: the file and "a/b" can be watched,
    // "a" cannot.  Root reads everything, so the check runs under another
    // file-system identity (this thread only).
    ASSERT_EQ(chmod(home_.Path().c_str(), 0711), 0);
    ASSERT_EQ(mkdir(home_.Join("a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(home_.Join("a/b").c_str(), 0755), 0);
    Touch(home_.Join("a/b/f"));
    ASSERT_EQ(chmod(home_.Join("a/b/f").c_str(), 0644), 0);
    // 0311 takes read permission from the owner too, so the test also works when it is not run as
    // root.
    ASSERT_EQ(chmod(home_.Join("a").c_str(), 0311), 0);
    // Already registered: a directory the failing call must leave counted
    // as it was.
    ASSERT_EQ(mkdir(home_.Join("c").c_str(), 0700), 0);
    Touch(home_.Join("c/g"));
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // Relative paths end the climb at "a" and "c", which keeps the home and the directories above
    // it out of the registrations.
    ASSERT_EQ(chdir(home_.Path().c_str()), 0);
    Bool_t okOther = InotifyAddWatch(2, "c/g", INOTIFY_FILE_DATA);
    const bool bRoot = geteuid() == 0;
    if (bRoot)
        setfsuid(65534);
    ELOGClearLastError();
    Bool_t ok = InotifyAddWatch(9, "a/b/f", INOTIFY_FILE_DATA);
    // Read at once, before the restoring calls below could change the last error.
    Uint32_t dwError = ELOGGetLastError();
    if (bRoot)
        setfsuid(0);
    ASSERT_EQ(chdir(cwd), 0);
    // Make the directory readable again so that the temporary home can be cleaned up.
    chmod(home_.Join("a").c_str(), 0700);
    ASSERT_TRUE(okOther);
    EXPECT_FALSE(ok);
    EXPECT_EQ(dwError, OSERR_FILE_IO);
    auto e = Entries();
    EXPECT_EQ(e.size(), 2u) << "only c/g and c remain";
    EXPECT_EQ(e.count("c/g"), 1u);
    EXPECT_EQ(e.count("a/b/f"), 0u);
    EXPECT_EQ(e.count("a/b"), 0u);
    EXPECT_FALSE(InotifyFileIsMissing(9, INOTIFY_FILE_DATA, TRUE));
}

TEST_F(FileWatch, ADeletedDataFileIsReportedMissing)
{
    ASSERT_EQ(mkdir(home_.Join("data").c_str(), 0700), 0);
    Touch(home_.Join("data/t1.dbf"));
    Touch(home_.Join("data/t2.dbf"));
    ASSERT_TRUE(InotifyAddWatch(11, home_.Join("data/t1.dbf").c_str(), INOTIFY_FILE_DATA));
    ASSERT_TRUE(InotifyAddWatch(12, home_.Join("data/t2.dbf").c_str(), INOTIFY_FILE_DATA));
    EXPECT_FALSE(InotifyFileIsMissing(11, INOTIFY_FILE_DATA, TRUE));

    ASSERT_EQ(unlink(home_.Join("data/t1.dbf").c_str()), 0);
    // The watcher learns of the deletion some time after unlink returns, hence the polling.
    ASSERT_TRUE(Eventually([] { return InotifyFileIsMissing(11, INOTIFY_FILE_DATA, TRUE) == TRUE; }));
    EXPECT_EQ(ELOGGetLastError(), OSERR_INOTIFY_DATA_MISSING);
    EXPECT_NE(std::string(ELOGGetLastErrorMsg()).find(home_.Join("data/t1.dbf")), std::string::npos)
        << ELOGGetLastErrorMsg();
    // g_byFileMissing gathers the types that have lost a file as bits, so the type is masked out
    // before comparing.
    EXPECT_EQ(g_byFileMissing & INOTIFY_FILE_DATA, INOTIFY_FILE_DATA);
    // Loss is recorded per id and type: neither another data file nor the same id under another
    // type is affected.
    EXPECT_FALSE(InotifyFileIsMissing(12, INOTIFY_FILE_DATA, TRUE));
    EXPECT_FALSE(InotifyFileIsMissing(11, INOTIFY_FILE_LOG, TRUE));

    // The next mount watches afresh: nothing is missing until its watcher
    // sees a file go.
    ASSERT_TRUE(InotifyDisMount());
    EXPECT_EQ(g_byFileMissing, 0);
    ASSERT_TRUE(InotifyMount());
    EXPECT_EQ(g_byFileMissing, 0);
}

TEST_F(FileWatch, MovingADirectoryAwayMarksEveryFileUnderIt)
{
    ASSERT_EQ(mkdir(home_.Join("redo").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(home_.Join("redox").c_str(), 0700), 0);
    Touch(home_.Join("redo/a.log"));
    Touch(home_.Join("redo/b.log"));
    Touch(home_.Join("redox/c.log"));
    ASSERT_TRUE(InotifyAddWatch(1, home_.Join("redo/a.log").c_str(), INOTIFY_FILE_LOG));
    ASSERT_TRUE(InotifyAddWatch(2, home_.Join("redo/b.log").c_str(), INOTIFY_FILE_LOG));
    ASSERT_TRUE(InotifyAddWatch(3, home_.Join("redox/c.log").c_str(), INOTIFY_FILE_LOG));

    // The files are not touched themselves; only the watch on their directory sees the move, and
    // the files registered under that path have to be marked from it.
    ASSERT_EQ(rename(home_.Join("redo").c_str(), home_.Join("moved").c_str()), 0);
    ASSERT_TRUE(Eventually([] { return InotifyFileIsMissing(2, INOTIFY_FILE_LOG, TRUE) == TRUE; }));
    EXPECT_EQ(ELOGGetLastError(), OSERR_INOTIFY_LOG_MISSING);
    // Asked without polling: by the time file 2 is marked, the same move must have marked file 1.
    EXPECT_TRUE(InotifyFileIsMissing(1, INOTIFY_FILE_LOG, TRUE));
    EXPECT_FALSE(InotifyFileIsMissing(3, INOTIFY_FILE_LOG, TRUE)) << "a sibling whose name shares the prefix";
}

TEST_F(FileWatch, DismountStopsTheWatcherPromptly)
{
    Touch(home_.Join("ctl"));
    ASSERT_TRUE(InotifyAddWatch(0, home_.Join("ctl").c_str(), INOTIFY_FILE_CONTROL));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(InotifyDisMount());
    // The watcher may be waiting for events when the dismount comes, so it has to be woken and not
    // left until the next event.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(Entries().empty());
    // Also leaves a mounted watcher for TearDown to dismount.
    ASSERT_TRUE(InotifyMount()) << "and it mounts again";
}

} // namespace
