// The path configuration file "admin/system.conf" read and rewritten in a
// temporary product home.
#include "src/utils/util/pathcfg.h"

#include <gtest/gtest.h>

#include <string>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "os/threadvar.h"
#include "src/os/os_heap.h"
#include "src/os/os_init.h"
#include "tests/support/temp_home.h"

namespace {

const char *const kConf = "admin/system.conf";

// A record takes four lines: the name in brackets, the encoding, the control path and the
// configuration path. The last line feed is part of it, since a record without it is not loaded.
std::string record(const std::string &name, const std::string &enc, const std::string &ctl,
                   const std::string &cfg)
{
    return "[" + name + "]\n" + enc + "\n" + ctl + "\n" + cfg + "\n";
}

// Gives each test its own temporary home and an OS layer that is up. home is declared before path
// because path is built from it, and members are initialised in order of declaration.
class PathCfg : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OSInitialize()); }
    // The list is released while the OS layer is still up. Some tests have called CFGFinalize
    // themselves, so a second call must do no harm.
    void TearDown() override
    {
        CFGFinalize();
        OSDestroy();
    }

    // Joins the names from the head of PathList, so the text shows the order as well; an empty
    // list gives an empty string.
    std::string Names()
    {
        std::string out;
        for (PathInfoP_t p = PathList; p != nullptr; p = p->next)
            out += std::string(out.empty() ? "" : ",") + p->db_name;
        return out;
    }

    TempHome home{"pathcfg"};
    std::string path = home.Join(kConf);
};

} // namespace

TEST_F(PathCfg, AbsentFileIsAnEmptyListAndIsNotCreated)
{
    ASSERT_FALSE(home.Exists(kConf));
    ASSERT_TRUE(CFGInitialize(path.c_str()));
    EXPECT_FALSE(home.Exists(kConf));
    EXPECT_EQ(PathList, nullptr);
    // The path is remembered although no file exists, so a later insert can create it.
    EXPECT_STREQ(MetaCfgFileName, path.c_str());

    // Junk start values prove that the call sets both outputs for an empty list.
    char **names = (char **)1;
    Count_t count = 99;
    EXPECT_TRUE(CFGGetDbNames(&names, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(names, nullptr);
}

TEST_F(PathCfg, MissingFolderIsAnEmptyListAndNothingIsMade)
{
    EXPECT_TRUE(CFGInitialize(home.Join("no/such/dir/system.conf").c_str()));
    EXPECT_EQ(PathList, nullptr);
    EXPECT_FALSE(home.Exists("no"));
    EXPECT_FALSE(CFGInitialize(nullptr));
}

// A pipe, a device or a folder in the file's place fails at once, without
// waiting for a writer or reading without end.
TEST_F(PathCfg, NoRegularFileFailsTheLoadWithoutWaiting)
{
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_FALSE(CFGInitialize(path.c_str()));
    EXPECT_STREQ(CFGLoadFailure(), "not a regular file");
    unlink(path.c_str());
    // Reading /dev/zero would give neither a line feed nor an end; the link puts the device in the
    // file's place without creating a device node.
    ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
    EXPECT_FALSE(CFGInitialize(path.c_str()));
    unlink(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_FALSE(CFGInitialize(path.c_str()));
    EXPECT_STREQ(CFGLoadFailure(), strerror(EISDIR));
}

TEST_F(PathCfg, RecordsLoadInOrderAndLookUps)
{
    home.Write(kConf, record("DB1", "DATABASE_ENC=UTF8", "/d/db1.ctrl", "/d/db1.conf") +
                          record("DB2", "DATABASE_ENC=GBK", "/d/db2.ctrl", "/d/db2.conf"));
    ASSERT_TRUE(CFGInitialize(path.c_str()));
    EXPECT_EQ(Names(), "DB1,DB2");

    char *ctl = nullptr, *cfg = nullptr;
    ASSERT_TRUE(CFGGetPath("DB2", &ctl, &cfg));
    EXPECT_STREQ(ctl, "/d/db2.ctrl");
    EXPECT_STREQ(cfg, "/d/db2.conf");
    EXPECT_FALSE(CFGGetPath("db2", &ctl, &cfg)); // names are case-sensitive
    EXPECT_EQ(ctl, nullptr);
    EXPECT_EQ(cfg, nullptr);
    // A null name is refused before the outputs are touched, unlike an unknown one, which clears
    // them.
    ctl = (char *)"untouched";
    EXPECT_FALSE(CFGGetPath(nullptr, &ctl, &cfg));
    EXPECT_STREQ(ctl, "untouched");

    char *enc = nullptr;
    ASSERT_TRUE(CFGGetEnc("DB1", &enc));
    EXPECT_STREQ(enc, "DATABASE_ENC=UTF8");
    EXPECT_FALSE(CFGGetEnc("nope", &enc));
    EXPECT_EQ(enc, nullptr);

    int n = 0;
    EXPECT_TRUE(CFGGetDBEnc("DB1", &n));
    EXPECT_EQ(n, 6);
    EXPECT_TRUE(CFGGetDBEnc("DB2", &n));
    EXPECT_EQ(n, 30);
    // FALSE means that the database is unknown; a known database with an unusable encoding gives
    // TRUE, also with -1.
    EXPECT_FALSE(CFGGetDBEnc("nope", &n));
    EXPECT_EQ(n, -1);

    char **names = nullptr;
    Count_t count = 0;
    ASSERT_TRUE(CFGGetDbNames(&names, &count));
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(names[0], "DB1");
    EXPECT_STREQ(names[1], "DB2");
    // The array comes from the private heap and belongs to the caller, who frees it in one call.
    EXPECT_TRUE(OSContainHeap(gt_Vars->hPrivateHeap, names));
    OSFreeHeap(names);
}

TEST_F(PathCfg, EncodingLineVariants)
{
    // SHORT is shorter than the DATABASE_ENC= prefix, and bogus follows the prefix but names no
    // encoding; both read as -1 rather than failing.
    home.Write(kConf, record("A", "DATABASE_ENC=utf-8", "c", "f") + record("B", "SHORT", "c", "f") +
                          record("C", "DATABASE_ENC=bogus", "c", "f"));
    ASSERT_TRUE(CFGInitialize(path.c_str()));
    int n = 0;
    EXPECT_TRUE(CFGGetDBEnc("A", &n));
    EXPECT_EQ(n, 6);
    EXPECT_TRUE(CFGGetDBEnc("B", &n));
    EXPECT_EQ(n, -1);
    EXPECT_TRUE(CFGGetDBEnc("C", &n));
    EXPECT_EQ(n, -1);
}

TEST_F(PathCfg, SetDefaultRewritesWithTheRecordFirst)
{
    const std::string r1 = record("DB1", "DATABASE_ENC=UTF8", "/d/db1.ctrl", "/d/db1.conf");
    const std::string r2 = record("DB2", "DATABASE_ENC=GBK", "/d/db2.ctrl", "/d/db2.conf");
    // The mode is checked after the rewrite, which puts a new file in place and so has to carry it
    // over.
    home.Write(kConf, r1 + r2, 0640);
    ASSERT_TRUE(CFGInitialize(path.c_str()));

    EXPECT_TRUE(CFGSetDefaultDBName("DB2"));
    EXPECT_EQ(home.Read(kConf), r2 + r1);
    EXPECT_EQ(Names(), "DB2,DB1");
    EXPECT_EQ(home.Mode(kConf), 0640); // the rewrite keeps the file's permissions

    // Already first: TRUE without rewriting.
    home.Write(kConf, "marker", 0640);
    // The order is judged from the list in memory, so the changed file is neither read nor
    // overwritten.
    EXPECT_TRUE(CFGSetDefaultDBName("DB2"));
    EXPECT_EQ(home.Read(kConf), "marker");

    EXPECT_FALSE(CFGSetDefaultDBName("DB3"));
    EXPECT_FALSE(CFGSetDefaultDBName(nullptr));

    // What was written reads back the same.
    CFGFinalize();
    home.Write(kConf, r2 + r1);
    ASSERT_TRUE(CFGInitialize(path.c_str()));
    EXPECT_EQ(Names(), "DB2,DB1");
}

TEST_F(PathCfg, InsertPathReplacesAndMovesToTheEnd)
{
    home.Write(kConf, record("DB1", "DATABASE_ENC=UTF8", "/old.ctrl", "/old.conf") +
                          record("DB2", "DATABASE_ENC=GBK", "/d2.ctrl", "/d2.conf"));
    ASSERT_TRUE(CFGInitialize(path.c_str()));

    // The old record is taken out and the new one appended, so DB1 loses the first place, which
    // marks the default, to DB2.
    ASSERT_TRUE(CFGInsertPath("DB1", "DATABASE_ENC=GB18030", "/new.ctrl", "/new.conf"));
    EXPECT_EQ(Names(), "DB2,DB1");
    EXPECT_EQ(home.Read(kConf), record("DB2", "DATABASE_ENC=GBK", "/d2.ctrl", "/d2.conf") +
                                    record("DB1", "DATABASE_ENC=GB18030", "/new.ctrl", "/new.conf"));
    // The restore's sequence: record the database, then make it the default.
    ASSERT_TRUE(CFGInsertPath("DB3", "DATABASE_ENC=UTF8", "/d3.ctrl", "/d3.conf"));
    ASSERT_TRUE(CFGSetDefaultDBName("DB3"));
    EXPECT_EQ(Names(), "DB3,DB2,DB1");

    CFGFinalize();
    ASSERT_TRUE(CFGInitialize(path.c_str()));
    EXPECT_EQ(Names(), "DB3,DB2,DB1");
    char *ctl = nullptr, *cfg = nullptr;
    ASSERT_TRUE(CFGGetPath("DB1", &ctl, &cfg));
    EXPECT_STREQ(ctl, "/new.ctrl");

    EXPECT_FALSE(CFGInsertPath(nullptr, "e", "c", "f"));
    EXPECT_FALSE(CFGInsertPath("X", nullptr, "c", "f"));
    EXPECT_FALSE(CFGInsertPath("X", "e", nullptr, "f"));
    EXPECT_FALSE(CFGInsertPath("X", "e", "c", nullptr));
}

// A change that leaves the text as it is writes nothing (the file keeps its
// inode); one that changes it replaces the file.
TEST_F(PathCfg, UnchangedTextIsNotWrittenAgain)
{
    const std::string r1 = record("DB1", "DATABASE_ENC=UTF8", "/d1.ctrl", "/d1.conf");
    const std::string r2 = record("DB2", "DATABASE_ENC=GBK", "/d2.ctrl", "/d2.conf");
    home.Write(kConf, r1 + r2);
    ASSERT_TRUE(CFGInitialize(path.c_str()));
    auto inode = [&] {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_ino : (ino_t)0;
    };
    const ino_t first = inode();
    ASSERT_NE(first, (ino_t)0);

    // The restore's sequence for a database recorded last, as it already is.
    ASSERT_TRUE(CFGInsertPath("DB2", "DATABASE_ENC=GBK", "/d2.ctrl", "/d2.conf"));
    EXPECT_EQ(inode(), first);
    EXPECT_EQ(home.Read(kConf), r1 + r2);

    ASSERT_TRUE(CFGSetDefaultDBName("DB2"));
    // The changed order is written to a new file that takes the old one's place, hence another
    // inode.
    EXPECT_NE(inode(), first);
    EXPECT_EQ(home.Read(kConf), r2 + r1);
}

TEST_F(PathCfg, InsertDBPathBuildsTheEncodingLineAndRefusesDuplicates)
{
    ASSERT_TRUE(CFGInitialize(path.c_str()));
    ASSERT_TRUE(CFGInsertDBPath("G", 30, "/g.ctrl", "/g.conf"));
    // 35 yields no encoding name, so the prefix is written alone and the insert still succeeds.
    ASSERT_TRUE(CFGInsertDBPath("X", 35, "/x.ctrl", "/x.conf"));
    EXPECT_EQ(home.Read(kConf), record("G", "DATABASE_ENC=GBK", "/g.ctrl", "/g.conf") +
                                    record("X", "DATABASE_ENC=", "/x.ctrl", "/x.conf"));
    const std::string before = home.Read(kConf);
    // CFGInsertPath would replace the record; this call refuses a known name and leaves file and
    // list alone.
    EXPECT_FALSE(CFGInsertDBPath("G", 6, "/other.ctrl", "/other.conf"));
    EXPECT_EQ(home.Read(kConf), before);
    EXPECT_EQ(Names(), "G,X");
}

TEST_F(PathCfg, DropPath)
{
    ASSERT_TRUE(CFGInitialize(path.c_str()));
    EXPECT_FALSE(CFGDropPath("A")); // empty list
    ASSERT_TRUE(CFGInsertPath("A", "DATABASE_ENC=UTF8", "/a", "/a.conf"));
    ASSERT_TRUE(CFGInsertPath("B", "DATABASE_ENC=UTF8", "/b", "/b.conf"));
    EXPECT_FALSE(CFGDropPath("C"));
    EXPECT_FALSE(CFGDropPath(nullptr));
    ASSERT_TRUE(CFGDropPath("A"));
    EXPECT_EQ(home.Read(kConf), record("B", "DATABASE_ENC=UTF8", "/b", "/b.conf"));
    ASSERT_TRUE(CFGDropPath("B"));
    EXPECT_EQ(home.Read(kConf), "");
    EXPECT_EQ(PathList, nullptr);
}

TEST_F(PathCfg, LinesThatCannotBeRecordStartsAreSkipped)
{
    // The text abc has no bracket, so it is skipped where a record could start, both before and
    // between records. Once a first line is found, the next three are taken as the record's
    // fields.
    home.Write(kConf, "abc\n" + record("A", "DATABASE_ENC=UTF8", "/a", "/a.conf") + "abc\n" +
                          "junk [B] tail\nDATABASE_ENC=GBK\n/b\n/b.conf\n");
    ASSERT_TRUE(CFGInitialize(path.c_str()));
    // The name is the text between the first "[" and the "]" after it.
    EXPECT_EQ(Names(), "A,B");
}

TEST_F(PathCfg, BrokenFiles)
{
    // The last line without its line feed: the record is not loaded.
    home.Write(kConf,
               record("A", "DATABASE_ENC=UTF8", "/a", "/a.conf") + "[B]\nDATABASE_ENC=UTF8\n/b\n/b.conf");
    // The load reports failure but keeps the complete records before the broken one.
    EXPECT_FALSE(CFGInitialize(path.c_str()));
    EXPECT_EQ(Names(), "A");
    CFGFinalize();

    // Ending while reading line 3: the records before stay.
    home.Write(kConf, record("A", "DATABASE_ENC=UTF8", "/a", "/a.conf") + "[B]\nDATABASE_ENC=UTF8\n");
    EXPECT_FALSE(CFGInitialize(path.c_str()));
    EXPECT_EQ(Names(), "A");
    CFGFinalize();

    // Ending while reading line 2: the whole list is dropped.
    home.Write(kConf, record("A", "DATABASE_ENC=UTF8", "/a", "/a.conf") + "[B]\n");
    EXPECT_FALSE(CFGInitialize(path.c_str()));
    EXPECT_EQ(PathList, nullptr);

    // A line 1 without "]".
    home.Write(kConf, record("A", "DATABASE_ENC=UTF8", "/a", "/a.conf") + "[B\nx\ny\nz\n");
    EXPECT_FALSE(CFGInitialize(path.c_str()));
    EXPECT_EQ(Names(), "A");

    // A last line 1 without its line feed counts as the end of the file.
    home.Write(kConf, record("A", "DATABASE_ENC=UTF8", "/a", "/a.conf") + "[B]");
    // There was no CFGFinalize since the last load, yet the list reads A and not A,A: a load
    // replaces the list instead of adding to it.
    EXPECT_TRUE(CFGInitialize(path.c_str()));
    EXPECT_EQ(Names(), "A");
}

// A line longer than its field, or one holding a zero byte, fails the load:
// a path read in part would name another file, and an encoding line read in
// pieces would shift the record.
TEST_F(PathCfg, OverlongLinesAreRefusedNotCut)
{
    const std::string strOk = record("A", "DATABASE_ENC=UTF8", "/a", "/a.conf");
    // The limits count bytes without the line feed: 510 for a name line or control path and 126
    // for the encoding line. The 13 bytes of DATABASE_ENC= plus 113 make 126, which loads; one
    // more fails. The name's brackets count too, so 509 characters make a line of 511.
    const struct {
        const char *szWhat;
        std::string strText;
        bool bLoads;
    } aCases[] = {
        {"control path of 510 bytes",
         strOk + record("B", "DATABASE_ENC=UTF8", "/" + std::string(509, 'p'), "/b"), true},
        {"control path of 511 bytes",
         strOk + record("B", "DATABASE_ENC=UTF8", "/" + std::string(510, 'p'), "/b"), false},
        {"configuration path of 601 bytes",
         strOk + record("B", "DATABASE_ENC=UTF8", "/b", "/" + std::string(600, 'p')), false},
        {"name line of 511 bytes", strOk + record(std::string(509, 'n'), "DATABASE_ENC=UTF8", "/b", "/b"),
         false},
        {"encoding line of 126 bytes",
         strOk + record("B", "DATABASE_ENC=" + std::string(113, 'E'), "/b", "/b"), true},
        {"encoding line of 127 bytes",
         strOk + record("B", "DATABASE_ENC=" + std::string(114, 'E'), "/b", "/b"), false},
        {"zero byte in a path", strOk + record("B", "DATABASE_ENC=UTF8", std::string("/b\0/x", 5), "/b"),
         false},
    };
    for (const auto &c : aCases) {
        home.Write(kConf, c.strText);
        EXPECT_EQ(CFGInitialize(path.c_str()), c.bLoads ? TRUE : FALSE) << c.szWhat;
        // A loaded case must show a record after A, as the comma proves; a refused one must give a
        // reason.
        if (c.bLoads)
            EXPECT_EQ(Names().substr(0, 2), "A,") << c.szWhat;
        else
            EXPECT_NE(std::string(CFGLoadFailure()), "") << c.szWhat;
        EXPECT_EQ(home.Read(kConf), c.strText) << c.szWhat;
        CFGFinalize();
    }
}

TEST_F(PathCfg, TextsThatWouldBreakTheFileAreRefused)
{
    ASSERT_TRUE(CFGInitialize(path.c_str()));
    ASSERT_TRUE(CFGInsertPath("A", "DATABASE_ENC=UTF8", "/a", "/a.conf"));
    const std::string before = home.Read(kConf);

    // A line feed would split the field and shift the lines after it, or start a record of its own
    // as [X] would.
    EXPECT_FALSE(CFGInsertPath("B\nC", "DATABASE_ENC=UTF8", "/b", "/b.conf"));
    // The name ends at the first closing bracket, so this one would read back as B.
    EXPECT_FALSE(CFGInsertPath("B]", "DATABASE_ENC=UTF8", "/b", "/b.conf"));
    EXPECT_FALSE(CFGInsertPath("B", "DATABASE_ENC=UTF8\n[X]", "/b", "/b.conf"));
    EXPECT_FALSE(CFGInsertPath("B", "DATABASE_ENC=UTF8", "/b\n", "/b.conf"));
    EXPECT_FALSE(CFGInsertPath("B", "DATABASE_ENC=UTF8", "/b", "/b.conf\n[C]"));
    EXPECT_FALSE(CFGInsertDBPath("B\n", 6, "/b", "/b.conf"));
    // One byte over each limit: a path of 511, then an encoding line of 127 and a name line of
    // 511.
    EXPECT_FALSE(CFGInsertPath("B", "DATABASE_ENC=UTF8", ("/" + std::string(510, 'x')).c_str(), "/b.conf"));
    EXPECT_FALSE(CFGInsertPath("B", ("DATABASE_ENC=" + std::string(114, 'x')).c_str(), "/b", "/b.conf"));
    EXPECT_FALSE(CFGInsertPath(std::string(509, 'n').c_str(), "DATABASE_ENC=UTF8", "/b", "/b.conf"));
    EXPECT_EQ(home.Read(kConf), before);
    // Refused texts do not reach the list, unlike a failed write, after which the list keeps the
    // change.
    EXPECT_EQ(Names(), "A");

    // The longest texts that fit read back unchanged.
    const std::string name(508, 'n'), enc = "DATABASE_ENC=" + std::string(113, 'e'), ctl(510, 'c'),
                                      cfg(510, 'f');
    // 508 characters and two brackets make a name line of 510; the encoding line has 126 bytes and
    // both paths 510.
    ASSERT_TRUE(CFGInsertPath(name.c_str(), enc.c_str(), ctl.c_str(), cfg.c_str()));
    // Further opening brackets are allowed in a name, and blanks, a carriage return or a tab come
    // back untrimmed.
    ASSERT_TRUE(CFGInsertPath("[odd[name", "DATABASE_ENC=UTF8", "/ c\r", "\t"));
    CFGFinalize();
    ASSERT_TRUE(CFGInitialize(path.c_str()));
    char *c = nullptr, *f = nullptr, *e = nullptr;
    ASSERT_TRUE(CFGGetPath(name.c_str(), &c, &f));
    ASSERT_TRUE(CFGGetEnc(name.c_str(), &e));
    EXPECT_EQ(c, ctl);
    EXPECT_EQ(f, cfg);
    EXPECT_EQ(e, enc);
    ASSERT_TRUE(CFGGetPath("[odd[name", &c, &f));
    EXPECT_STREQ(c, "/ c\r");
    EXPECT_STREQ(f, "\t");
}

TEST_F(PathCfg, FailedRewriteLeavesTheOldFileWhole)
{
    const std::string r1 = record("A", "DATABASE_ENC=UTF8", "/a", "/a.conf");
    home.Write(kConf, r1);
    ASSERT_TRUE(CFGInitialize(path.c_str()));

    // A file-size limit below the new contents makes the write fail (EFBIG
    // with SIGXFSZ ignored), also for root.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // r1 has 33 bytes, so the limit is 38, while records A and B together need 66.
    small.rlim_cur = r1.size() + 5;
    // Unless ignored, SIGXFSZ would by default end the process instead of letting the write return
    // an error.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Bool_t ok = CFGInsertPath("B", "DATABASE_ENC=UTF8", "/b", "/b.conf");
    // Limit and handler are restored before anything is checked, since the limit covers each file
    // the process writes, test output included.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    EXPECT_EQ(home.Read(kConf), r1);
    // The list changed in memory all the same.
    EXPECT_EQ(Names(), "A,B");

    // Neither the failed nor a successful rewrite leaves a temporary file.
    ASSERT_TRUE(CFGDropPath("B"));
    EXPECT_EQ(home.Read(kConf), r1);
    int entries = 0;
    DIR *dir = opendir(home.Join("admin").c_str());
    ASSERT_NE(dir, nullptr);
    // Counts each name that begins with system.conf, so a leftover with a suffix would raise the
    // total above 1.
    while (struct dirent *e = readdir(dir))
        entries += (strncmp(e->d_name, "system.conf", 11) == 0) ? 1 : 0;
    closedir(dir);
    EXPECT_EQ(entries, 1);
}

TEST_F(PathCfg, NothingRememberedMeansNoRewrite)
{
    // MetaCfgFileName persists between loads in one process; a fresh list
    // without a load still refuses to write when no path is known.
    free(MetaCfgFileName);
    // The global must not keep the freed address; null is what tells the writer that no path is
    // known.
    MetaCfgFileName = nullptr;
    EXPECT_FALSE(CFGInsertPath("A", "DATABASE_ENC=UTF8", "/a", "/a.conf"));
    EXPECT_FALSE(CFGDropPath("A"));
    EXPECT_FALSE(update_list_to_file(nullptr, nullptr));
}
