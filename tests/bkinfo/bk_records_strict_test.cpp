// Backup records under careless and hostile files: a file that does not
// parse whole is refused and left as it is, nothing is rewritten without a
// change, the lines keep their order, the last of duplicated lines wins, and
// names match exactly everywhere; the records lock is waited for a bounded
// time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "agent/ag_error.h"
#include "src/bkinfo/bk_records.h"
#include "tests/support/raises.h"
#include "tests/support/temp_home.h"

namespace {

ino_t inode_of(const std::string &strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::string base_id(const std::string &strHome, const char *szDb, Int32_t nMode)
{
    char *sz = fzr_get_base_bkid(strHome.c_str(), szDb, nMode);
    std::string s = sz != nullptr ? sz : "<none>";
    free(sz);
    return s;
}

} // namespace

// Every file that does not parse whole fails the change, keeps its bytes
// and names the path in the error text.
TEST(BackupRecordsStrict, AFileThatDoesNotParseWholeIsRefusedAndLeftAsItIs)
{
    static const char kZero[] =
        "OTHER_lastbackupid=O1\nDB1_lastbackupid=I1\0garbage\nDB1_lastfullbackupid=F1\n";
    const struct {
        const char *szWhat;
        std::string strText;
    } aCases[] = {
        {"zero byte", std::string(kZero, sizeof kZero - 1)},
        {"binary content", std::string("OTHER_lastbackupid=O1\n\x01\x02\xff\xfe\x80\nDB1_lastbackupid=I1\n")},
        {"line without separator", "OTHER_lastbackupid=O1\nnot a record\nDB1_lastbackupid=I1\n"},
        {"empty name", "OTHER_lastbackupid=O1\n=value\n"},
        {"carriage return left in a value", "OTHER_lastbackupid=O1\r\r\nDB1_lastbackupid=I1\n"},
    };
    for (const auto &c : aCases) {
        TempHome home("recs");
        home.Write("agent/lastlsn.dat", c.strText);
        const std::string strPath = home.Join("agent/lastlsn.dat");
        EXPECT_EQ(KvRaisedCode([&] { fzr_update_base_lsn_id(home.Path().c_str(), "DB1", "0"); }),
                  ERR_FZR_BKINFO_FAILURE)
            << c.szWhat;
        EXPECT_NE(std::string(AGGetLastErrorInfo()).find(strPath), std::string::npos) << c.szWhat;
        EXPECT_EQ(KvRaisedCode(
                      [&] { fzr_set_base_lsn_id_scn(home.Path().c_str(), "DB2", BK_MODE_FULL, 5, "N", 6); }),
                  ERR_FZR_BKINFO_FAILURE)
            << c.szWhat;
        EXPECT_EQ(KvRaisedCode([&] { fzr_get_base_lsn(home.Path().c_str(), "DB1", BK_MODE_INCR); }),
                  ERR_BR_GET_BASE_BACKUP_FAILURE)
            << c.szWhat;
        EXPECT_EQ(home.Read("agent/lastlsn.dat"), c.strText) << c.szWhat;
    }
}

TEST(BackupRecordsStrict, ALastLineWithoutLineEndIsALine)
{
    TempHome home("recs");
    home.Write("agent/lastlsn.dat", "OTHER_lastbackupid=O1\nDB1_lastbackuplsn=9\nDB1_lastbackupid=I9");
    EXPECT_EQ(fzr_get_base_lsn(home.Path().c_str(), "DB1", BK_MODE_INCR), 9u);
    EXPECT_EQ(base_id(home.Path(), "DB1", BK_MODE_INCR), "I9");
    fzr_set_base_lsn_id_scn(home.Path().c_str(), "DB2", BK_MODE_INCR, 5, "N", 6);
    EXPECT_EQ(home.Read("agent/lastlsn.dat"),
              "OTHER_lastbackupid=O1\nDB1_lastbackuplsn=9\nDB1_lastbackupid=I9\n"
              "DB2_lastbackuplsn=5\nDB2_lastbackupscn=6\nDB2_lastbackupid=N\n");
}

// A change that changes nothing leaves the file alone (same inode, same
// bytes); a change keeps the other lines in their order.
TEST(BackupRecordsStrict, OnlyAChangeRewritesAndTheOrderStays)
{
    TempHome home("recs");
    const std::string strText = "A_lastbackupid=a\nDB1_lastbackuplsn=1\nDB1_lastbackupid=I1\n"
                                "DB1_lastfullbackuplsn=1\nDB1_lastfullbackupid=F1\nZ_lastbackupid=z\n";
    home.Write("agent/lastlsn.dat", strText);
    const std::string strPath = home.Join("agent/lastlsn.dat");
    const ino_t ino = inode_of(strPath);
    // An identifier the records do not hold, and one of another database.
    fzr_update_base_lsn_id(home.Path().c_str(), "DB1", "unknown");
    fzr_update_base_lsn_id(home.Path().c_str(), "NOSUCH", "0");
    EXPECT_EQ(inode_of(strPath), ino);
    EXPECT_EQ(home.Read("agent/lastlsn.dat"), strText);

    fzr_update_base_lsn_id(home.Path().c_str(), "DB1", "I1");
    EXPECT_EQ(home.Read("agent/lastlsn.dat"),
              "A_lastbackupid=a\nDB1_lastbackuplsn=1\nDB1_lastbackupid=F1\n"
              "DB1_lastfullbackuplsn=1\nDB1_lastfullbackupid=F1\nZ_lastbackupid=z\n");
    // Written again with the same values: nothing to do.
    const ino_t inoAfter = inode_of(strPath);
    fzr_update_base_lsn_id(home.Path().c_str(), "DB1", "F0");
    EXPECT_EQ(inode_of(strPath), inoAfter);
}

// With a key on two lines the last one counts, and an update changes that
// one, so that rewrite after rewrite the same value wins.
TEST(BackupRecordsStrict, TheLastOfDuplicatedLinesWinsInReadingAndWriting)
{
    TempHome home("recs");
    home.Write("agent/lastlsn.dat", "DB1_lastbackupid=old\nDB1_lastbackuplsn=1\nDB1_lastbackupid=new\n");
    EXPECT_EQ(base_id(home.Path(), "DB1", BK_MODE_INCR), "new");
    for (int i = 0; i < 3; i++) {
        fzr_set_base_lsn_id_scn(home.Path().c_str(), "DB2", BK_MODE_INCR, 10 + i, "x", 1);
        EXPECT_EQ(base_id(home.Path(), "DB1", BK_MODE_INCR), "new") << i;
    }
    fzr_set_base_lsn_id_scn(home.Path().c_str(), "DB1", BK_MODE_INCR, 2, "newer", 3);
    EXPECT_EQ(base_id(home.Path(), "DB1", BK_MODE_INCR), "newer");
    const std::string strText = home.Read("agent/lastlsn.dat");
    EXPECT_EQ(strText.find("DB1_lastbackupid=old\n"), 0u) << strText;
}

// Names match exactly in lookup, update and removal alike: a quoted lower
// case name never touches the upper case database's records.
TEST(BackupRecordsStrict, NamesMatchExactlyEverywhere)
{
    TempHome home("recs");
    const std::string strUpper =
        "DB1_lastbackuplsn=1\nDB1_lastbackupscn=2\nDB1_lastbackupid=I1\n"
        "DB1_lastfullbackuplsn=1\nDB1_lastfullbackupscn=2\nDB1_lastfullbackupid=I1\n";
    home.Write("agent/lastlsn.dat", strUpper);
    const std::string h = home.Path();
    EXPECT_EQ(fzr_get_base_lsn(h.c_str(), "db1", BK_MODE_INCR), 0u);
    EXPECT_EQ(base_id(h, "db1", BK_MODE_DIFF), "<none>");
    fzr_update_base_lsn_id(h.c_str(), "db1", "0");
    EXPECT_EQ(home.Read("agent/lastlsn.dat"), strUpper);
    fzr_set_base_lsn_id_scn(h.c_str(), "db1", BK_MODE_FULL, 7, "L7", 8);
    EXPECT_EQ(base_id(h, "DB1", BK_MODE_INCR), "I1");
    EXPECT_EQ(base_id(h, "db1", BK_MODE_INCR), "L7");
    // A lower case key in the file is found and removed under its own name.
    home.Write("agent/lastlsn.dat", "db2_lastbackupid=x\ndb2_lastfullbackupid=x\n");
    EXPECT_EQ(base_id(h, "db2", BK_MODE_INCR), "x");
    fzr_update_base_lsn_id(h.c_str(), "db2", "0");
    EXPECT_EQ(home.Read("agent/lastlsn.dat"), "");
}

// A writer stuck while holding the records lock makes a later change fail
// after the bounded wait, with the lock's folder in the text.
TEST(BackupRecordsStrict, AHeldLockFailsTheChangeAfterABoundedWait)
{
    TempHome home("recs");
    home.Write("agent/lastlsn.dat", "DB1_lastbackupid=I1\n");
    int fd = open(home.Join("agent").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    setenv(BK_RECORDS_LOCK_WAIT_ENV, "200", 1);
    EXPECT_EQ(KvRaisedCode([&] { fzr_update_base_lsn_id(home.Path().c_str(), "DB1", "0"); }),
              ERR_FZR_BKINFO_FAILURE);
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("等待超时"), std::string::npos);
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find(home.Join("agent")), std::string::npos);
    EXPECT_EQ(home.Read("agent/lastlsn.dat"), "DB1_lastbackupid=I1\n");
    // Once the lock is free the same change goes through.
    flock(fd, LOCK_UN);
    close(fd);
    fzr_update_base_lsn_id(home.Path().c_str(), "DB1", "0");
    EXPECT_EQ(home.Read("agent/lastlsn.dat"), "");
    unsetenv(BK_RECORDS_LOCK_WAIT_ENV);
}

// The rewrite goes through a new file renamed over the records: a second
// link to the old file keeps the old bytes, and no temporary file stays.
TEST(BackupRecordsStrict, ARewriteReplacesTheFileWholeThroughARename)
{
    TempHome home("recs");
    home.Write("agent/lastlsn.dat", "DB1_lastbackupid=I1\n");
    ASSERT_EQ(link(home.Join("agent/lastlsn.dat").c_str(), home.Join("old.dat").c_str()), 0);
    fzr_set_base_lsn_id_scn(home.Path().c_str(), "DB1", BK_MODE_INCR, 1, "I2", 1);
    EXPECT_EQ(home.Read("old.dat"), "DB1_lastbackupid=I1\n");
    EXPECT_NE(home.Read("agent/lastlsn.dat").find("DB1_lastbackupid=I2\n"), std::string::npos);
    EXPECT_EQ(home.Mode("agent/lastlsn.dat") & 0777, 0600);
}

// A folder, a pipe or a device in the file's place is refused at once.
TEST(BackupRecordsStrict, NoRegularFileIsRefusedWithoutWaiting)
{
    TempHome home("recs");
    const std::string strPath = home.Join("agent/lastlsn.dat");
    ASSERT_EQ(mkfifo(strPath.c_str(), 0600), 0);
    EXPECT_EQ(KvRaisedCode([&] { fzr_update_base_lsn_id(home.Path().c_str(), "DB1", "0"); }),
              ERR_FZR_BKINFO_FAILURE);
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("not a regular file"), std::string::npos);
    struct stat st;
    ASSERT_EQ(lstat(strPath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    unlink(strPath.c_str());
    ASSERT_EQ(symlink("/dev/zero", strPath.c_str()), 0);
    EXPECT_EQ(KvRaisedCode([&] { fzr_get_base_bkid(home.Path().c_str(), "DB1", BK_MODE_INCR); }),
              ERR_FZR_BKINFO_FAILURE);
    unlink(strPath.c_str());
    ASSERT_EQ(mkdir(strPath.c_str(), 0700), 0);
    EXPECT_EQ(KvRaisedCode([&] { fzr_update_base_lsn_id(home.Path().c_str(), "DB1", "0"); }),
              ERR_FZR_BKINFO_FAILURE);
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("Is a directory"), std::string::npos);
}

// A rewrite that cannot be written whole (here: a file-size limit below the
// new text) fails with the path and the system error, and leaves the old
// file as it was.
TEST(BackupRecordsStrict, AFailedRewriteNamesPathAndSystemErrorAndKeepsTheFile)
{
    TempHome home("recs");
    const std::string strText = "OTHER_lastbackupid=O1\n";
    home.Write("agent/lastlsn.dat", strText);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    small.rlim_cur = 40;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Uint32_t dwCode =
        KvRaisedCode([&] { fzr_set_base_lsn_id_scn(home.Path().c_str(), "DB1", BK_MODE_FULL, 5, "N", 6); });
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(dwCode, ERR_FZR_BKINFO_FAILURE);
    const std::string strInfo = AGGetLastErrorInfo();
    EXPECT_NE(strInfo.find(home.Join("agent/lastlsn.dat")), std::string::npos) << strInfo;
    EXPECT_NE(strInfo.find(strerror(EFBIG)), std::string::npos) << strInfo;
    EXPECT_EQ(home.Read("agent/lastlsn.dat"), strText);
}
