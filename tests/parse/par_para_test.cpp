// Filling the parameter records from options and agent settings, in
// process (the paths that end the process are covered end to end in
// tests/kuvat).
#include "src/parse/par_para.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "agent/ag_config.h"
#include "agent/ag_error.h"
#include "agent/ag_home.h"
#include "tests/support/temp_home.h"
#include "tests/support/raises.h"

namespace {

// A home with an agent.conf of the test's choice, loaded as the record.
class ParParaTest : public ::testing::Test {
protected:
    // An empty string writes no file, so settings fall back to defaults, but a file from an
    // earlier call in the same test would stay. A failed ASSERT leaves only this helper, not the
    // test that called it.
    void UseConf(const std::string &strConf)
    {
        if (!strConf.empty())
            m_home.Write("agent/agent.conf", strConf);
        SetFenloHome(m_home.Path().c_str());
        ASSERT_NE(cfgGetCfgAttr(TRUE), nullptr);
    }

    // Releases the loaded settings record so the next test does not start with this one's values.
    void TearDown() override { free_agcfg(); }

    // Parses the arguments (after a program name) into m_para; answers the
    // ERROR-level code that stopped it, 0 when none.
    Uint32_t Parse(std::vector<std::string> args)
    {
        m_args = {"kuvat"};
        m_args.insert(m_args.end(), args.begin(), args.end());
        m_argv.clear();
        // The pointers refer to the strings held in m_args, so that vector must be complete before
        // this loop and stay unchanged while m_argv is in use.
        for (std::string &a : m_args)
            m_argv.push_back(a.data());
        // Ends the array as main's argv ends; the count passed below leaves it out.
        m_argv.push_back(nullptr);
        // Parse can run several times in a test, so fields from the previous run must not show
        // through. References such as bk or rs point into m_para and see the newest run.
        memset(&m_para, 0, sizeof m_para);
        // Without this, a code left by an earlier parse could pass for one raised by this run.
        AGClearLastErrorData();
        testing::internal::CaptureStdout();
        Uint32_t code =
            KvRaisedCode([&] { par_oppara_from_arg((int)m_args.size(), m_argv.data(), &m_para); });
        m_out = testing::internal::GetCapturedStdout();
        return code;
    }

    TempHome m_home;
    std::vector<std::string> m_args;
    std::vector<char *> m_argv;
    OpPara_t m_para;
    std::string m_out;
};

TEST_F(ParParaTest, BackupDefaultsComeFromTheAgentSettings)
{
    UseConf("");
    ASSERT_EQ(Parse({"-O", "backup", "-t", "full"}), 0u);
    EXPECT_EQ(m_para.nOperation, AG_OP_BACKUP);
    const BkPara_t &bk = m_para.bkpara;
    EXPECT_STREQ(bk.szDatabaseName, "FZRDB");
    EXPECT_STREQ(m_para.szDatabaseName, "FZRDB");
    EXPECT_EQ(m_para.szLogPath, nullptr);
    EXPECT_STREQ(bk.szUserName, "sysdba");
    EXPECT_STREQ(bk.szPassword, "");
    EXPECT_STREQ(bk.szPort, "2003");
    EXPECT_STREQ(bk.szTransType, "file");
    EXPECT_EQ(bk.nTransType, 1);
    EXPECT_EQ(bk.nBackupMode, 1);
    EXPECT_EQ(bk.nStage, 1);
    EXPECT_EQ(bk.nBufferBytes, 4096 * 1024);
    EXPECT_EQ(bk.bCompress, 0u);
    EXPECT_EQ(bk.bManualDelete, 0u);
    EXPECT_EQ(bk.bAutoArchive, 0u);
    EXPECT_EQ(bk.bForHa, 1u); // not the "false" that the usage text names
    EXPECT_EQ(bk.szBackupFile, nullptr);
}

TEST_F(ParParaTest, BackupOptionsOverrideAndOnlyOneOfUserAndPasswordStays)
{
    // The settings differ from the options below on purpose: pipe would give transfer type 2, but
    // -k nbu gives 3, and COMPRESS=TRUE loses to -c FALSE.
    UseConf("DATABASE_PASSWORD=pw1\nCOMPRESS=TRUE\nTRAN_TYPE=pipe\n");
    ASSERT_EQ(Parse({"-O", "backup", "-t", "diff",  "-p", "x",     "-k", "nbu",      "-b", "1",
                     "-S", "LSN",    "-n", "false", "-c", "FALSE", "-f", "/b/x.bak", "-D", "d"}),
              0u);
    const BkPara_t &bk = m_para.bkpara;
    // Giving -p alone suppresses the default user, so sysdba is not filled in here.
    EXPECT_EQ(bk.szUserName, nullptr);
    EXPECT_STREQ(bk.szPassword, "x");
    EXPECT_EQ(bk.nTransType, 3);
    EXPECT_EQ(bk.nBackupMode, 3);
    EXPECT_EQ(bk.nBufferBytes, 1024);
    EXPECT_EQ(bk.nStage, 3);
    EXPECT_EQ(bk.bForHa, 0u);
    EXPECT_EQ(bk.bCompress, 0u);
    EXPECT_STREQ(bk.szBackupFile, "/b/x.bak");
    EXPECT_STREQ(bk.szBackupDesc, "d");

    // Neither -u nor -p: the administrator and the configured password.
    ASSERT_EQ(Parse({"-O", "backup", "-t", "full"}), 0u);
    EXPECT_STREQ(m_para.bkpara.szUserName, "sysdba");
    EXPECT_STREQ(m_para.bkpara.szPassword, "pw1");
    EXPECT_EQ(m_para.bkpara.bCompress, 1u);
    EXPECT_EQ(m_para.bkpara.nTransType, 2);

    // The reverse case: -u alone leaves the password null even though pw1 is configured.
    ASSERT_EQ(Parse({"-O", "backup", "-t", "full", "-u", "bob"}), 0u);
    EXPECT_STREQ(m_para.bkpara.szUserName, "bob");
    EXPECT_EQ(m_para.bkpara.szPassword, nullptr);
}

TEST_F(ParParaTest, RestoreRecordAndItsChecks)
{
    UseConf("");
    ASSERT_EQ(Parse({"-O", "restore", "-t", "backup_point", "-s", "/d", "-l", "/l", "-a", "/a//", "-B", "100",
                     "-F", "/p.xml", "-f", "/b.bak"}),
              0u);
    const RsPara_t &rs = m_para.rspara;
    EXPECT_EQ(rs.nRestoreType, 1);
    EXPECT_STREQ(rs.szDataPath, "/d");
    EXPECT_STREQ(rs.szArchLogPath, "/a//");
    // The page count from -B and the byte size are separate fields: 100 pages leave the default
    // 4096 KiB in place.
    EXPECT_EQ(rs.nBufferPages, 100);
    EXPECT_EQ(rs.nBufferBytes, 4096 * 1024);
    EXPECT_EQ(rs.tmTimePoint, 0);
    EXPECT_STREQ(rs.szParaFile, "/p.xml");

    ASSERT_EQ(Parse({"-O", "restore", "-t", "time_point_last", "-T", "20240301_120000"}), 0u);
    EXPECT_EQ(m_para.rspara.nRestoreType, 8);
    // Noon on 1 March 2024 is 1709294400 in UTC. The bound lies over three days lower, so the
    // check holds in whatever time zone the text is read.
    EXPECT_GT(m_para.rspara.tmTimePoint, 1709000000);
    EXPECT_EQ(m_para.rspara.nBufferPages, 8192);

    // The warning for folders with a type that ignores them does not stop.
    ASSERT_EQ(Parse({"-O", "restore", "-t", "full_last", "-a", "rel"}), 0u);
    // Parse answers 0 because only ERROR-level codes count there; the warning is still found as
    // the last error.
    EXPECT_EQ(AGGetLastErrorCode(), WRN_PT_INVALID_PARA_TYPE);

    EXPECT_EQ(Parse({"-O", "restore", "-t", "backup_point", "-a", "rel"}), ERR_PAR_INVALID_PATH_PARSE);
    EXPECT_EQ(Parse({"-O", "restore", "-t", "backup_point", "-s", "/d/"}), ERR_PAR_INVALID_PATH_PARSE);
    EXPECT_EQ(Parse({"-O", "restore", "-t", "nothing"}), ERR_PT_INVALID_PARA_TYPE);
}

TEST_F(ParParaTest, DatabaseNameRulesForOptionAndSetting)
{
    UseConf("DATABASE_NAME=Main\n");
    ASSERT_EQ(Parse({"-O", "query_bkinfo", "-f", "/x"}), 0u);
    EXPECT_STREQ(m_para.quepara.szDatabaseName, "Main"); // as written
    EXPECT_STREQ(m_para.quepara.szBackupFile, "/x");

    // An unquoted name is put in upper case, while quotes keep the case and are themselves
    // removed. The echo checked below lists both -d options, including the overridden one.
    ASSERT_EQ(Parse({"-O", "delete_backup", "-d", "one", "-d", "\"Two\"", "-i", "5"}), 0u);
    EXPECT_STREQ(m_para.delpara.szDatabaseName, "Two"); // the last -d counts
    EXPECT_STREQ(m_para.delpara.szBackupId, "5");
    EXPECT_EQ(m_out, "-O delete_backup\n-d ONE\n-d Two\n-i 5\n");

    // The last three cases are a quote inside a quoted name, a parent-directory name, and quotes
    // around nothing.
    for (const char *bad : {"a\\b", "a:b", "a*b", "a?b", "a<b", "a>b", "a|b", "\"x\"y\"", "..", "\"\""})
        EXPECT_EQ(Parse({"-O", "backup", "-d", bad}), ERR_FZR_INVALID_DATABASE_NAME) << bad;

    UseConf("DATABASE_NAME=../etc\n");
    EXPECT_EQ(Parse({"-O", "query_db_arch"}), ERR_FZR_INVALID_DATABASE_NAME);
    // A setting that is present but empty is an error, unlike a missing one, which gives FZRDB.
    UseConf("DATABASE_NAME=\n");
    EXPECT_EQ(Parse({"-O", "query_db_arch"}), ERR_FZR_INVALID_DATABASE_NAME);
}

TEST(ParBufferBytes, KibTimes1024InSixtyFourBitsWithinSignedThirtyTwo)
{
    // The limit is 2147483647 bytes: 2097151 KiB fits, one more does not. 4194305 KiB would wrap
    // to 1024 in 32 bits and look valid, hence the 64-bit product. Leading blanks and trailing
    // text are tolerated, so " 12kb" counts as 12.
    struct {
        const char *text;
        Int64_t bytes;
    } cases[] = {
        {"1", 1024},
        {"4096", 4194304},
        {"9000", 9216000},
        {"2097151", 2147482624},
        {"2097152", -1},
        {"4194305", -1},
        {"99999999999999999999", -1},
        {"0", -1},
        {"abc", -1},
        {"", -1},
        {"-4", -1},
        {" 12kb", 12288},
        {"+3", 3072},
        {nullptr, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(par_buffer_bytes(c.text), c.bytes) << (c.text != nullptr ? c.text : "(null)");
}

// The match is on the prefix -p, in lower case, with or without the password attached; a null
// argument is answered with false.
TEST(ParPasswordArg, OnlyArgumentsThatCarryThePassword)
{
    EXPECT_TRUE(par_is_password_arg("-p"));
    EXPECT_TRUE(par_is_password_arg("-psecret"));
    EXPECT_FALSE(par_is_password_arg("-P"));
    EXPECT_FALSE(par_is_password_arg("p"));
    EXPECT_FALSE(par_is_password_arg("--p"));
    EXPECT_FALSE(par_is_password_arg(nullptr));
}

} // namespace
