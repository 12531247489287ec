// "query_bkinfo" and "delete_backup" run by kuvat as the agent runs it.
#include <gtest/gtest.h>

#include <string>

#include "agent/ag_errcodes.h"
#include "tests/bkinfo/bk_block_maker.h"
#include "tests/support/agent_standin.h"
#include "tests/support/temp_home.h"

namespace {

StandinOptions_t db1()
{
    StandinOptions_t o;
    o.strDatabase = "DB1";
    return o;
}

} // namespace

TEST(QueryBkinfoE2E, PrintsTheBlockInListOrderAndEndsWithZero)
{
    TempHome home("qbk");
    // The properties stand in the file in the reverse of the order expected below, so copying the
    // block out as it is would fail. The 70000 bytes behind it play the rest of a backup.
    home.Write("bk/a_20240102_030405.fzrbk",
               make_block("ArchiveLog=FALSE\nBackupMode=full\nDatabaseName=DB1\n") + std::string(70000, 'z'));
    StandinResult_t r = StandinRun(
        home, {"-O", "query_bkinfo", "-d", "DB1", "-f", home.Join("bk/a_20240102_030405.fzrbk")}, db1());
    EXPECT_TRUE(r.bExited);
    EXPECT_EQ(r.nExitStatus, 0) << r.strStdout;
    ASSERT_TRUE(r.bGotResult);
    EXPECT_EQ(r.dwCode, 0u);
    size_t a = r.strStdout.find("DatabaseName=DB1\n"), b = r.strStdout.find("BackupMode=full\n"),
           c = r.strStdout.find("ArchiveLog=FALSE\n");
    ASSERT_NE(a, std::string::npos) << r.strStdout;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    // Needed beside the comparison above: npos is the largest size_t, so a missing third line
    // would still count as greater than b.
    EXPECT_NE(c, std::string::npos);
}

TEST(QueryBkinfoE2E, DamagedOrShortFilesFail)
{
    TempHome home("qbk");
    std::string bad = make_block("DatabaseName=DB1\n");
    // One flipped bit leaves the length as it was, so the checksum has to find it.
    bad[520] ^= 1;
    home.Write("bad.fzrbk", bad);
    StandinResult_t r =
        StandinRun(home, {"-O", "query_bkinfo", "-d", "DB1", "-f", home.Join("bad.fzrbk")}, db1());
    ASSERT_TRUE(r.bGotResult);
    EXPECT_EQ(r.dwCode, ERR_BR_CRC_FAILURE);
    // An exit status carries 8 bits, so it shows the low byte of the code; the whole code comes
    // with the result.
    EXPECT_EQ(r.nExitStatus, (int)(ERR_BR_CRC_FAILURE & 0xFF));
    EXPECT_EQ(r.strText, "备份文件CRC校验失败，备份文件可能已经损坏");

    // 300 bytes are too few for a block, which is a different failure from a bad checksum.
    home.Write("short.fzrbk", std::string(300, 'x'));
    r = StandinRun(home, {"-O", "query_bkinfo", "-d", "DB1", "-f", home.Join("short.fzrbk")}, db1());
    ASSERT_TRUE(r.bGotResult);
    EXPECT_EQ(r.dwCode, ERR_FZR_BKINFO_FAILURE);
    EXPECT_NE(r.strText.find("获取属性列表失败"), std::string::npos) << StandinGbToUtf8(r.strText);
}

TEST(DeleteBackupE2E, EditsTheRecordsAndAnswersThroughThePipe)
{
    TempHome home("del");
    // I1 is the last backup and F1 the full one before it. Deleting I1 sets the last backup back
    // to F1 with scn 10 and lsn 100; the DB2 line must stay as it is.
    home.Write("agent/lastlsn.dat",
               "DB1_lastfullbackupid=F1\nDB1_lastfullbackupscn=10\nDB1_lastfullbackuplsn=100\n"
               "DB1_lastbackupid=I1\nDB1_lastbackupscn=20\nDB1_lastbackuplsn=200\nDB2_lastbackupid=X\n");
    StandinResult_t r = StandinRun(home, {"-O", "delete_backup", "-d", "DB1", "-i", "I1"}, db1());
    EXPECT_EQ(r.nExitStatus, 0) << r.strStdout;
    ASSERT_TRUE(r.bGotResult);
    EXPECT_EQ(r.dwCode, 0u);
    const std::string strRec = home.Read("agent/lastlsn.dat");
    EXPECT_NE(strRec.find("DB1_lastbackupid=F1\n"), std::string::npos) << strRec;
    EXPECT_NE(strRec.find("DB1_lastbackuplsn=100\n"), std::string::npos);
    EXPECT_NE(strRec.find("DB1_lastbackupscn=10\n"), std::string::npos);
    EXPECT_NE(strRec.find("DB2_lastbackupid=X\n"), std::string::npos);

    // Without "-i" there is no backup to delete, and the run must say so instead of ending with 0.
    r = StandinRun(home, {"-O", "delete_backup", "-d", "DB1"}, db1());
    ASSERT_TRUE(r.bGotResult);
    EXPECT_EQ(r.dwCode, ERR_INT_INVALID_PARA);
    EXPECT_EQ(r.nExitStatus, 1);
    EXPECT_EQ(r.strText, "内部参数无效");
}
