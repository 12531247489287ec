// No failure reported as success: a broken message file, an unusable -e,
// an agent.conf last line without line end, strict -T and -B, a result text
// cut on a character, a damaged control-file block 0.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/ag_errcodes.h"
#include "src/kuvat/kv_result.h"
#include "src/os/os_elog.h"
#include "src/parse/par_para.h"
#include "tests/kuvat/kv_run_util.h"
#include "tests/support/agent_standin.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

using kvrun::contains;
using kvrun::db1;
using kvrun::exists;
using kvrun::make_db;
using kvrun::status_of;

// A message file that cannot be loaded fails the load with the file and the
// reason; run as the agent runs it, it fails the run with a code and that
// text.
TEST(KuvatFailures, ABrokenMessageFileFailsTheRun)
{
    TempHome home("failures");
    const std::string strGood = home.Read("admin/errormessage.txt");
    const size_t nFirstEnd = strGood.find('\n');
    ASSERT_NE(nFirstEnd, std::string::npos);
    std::string strLongLine = strGood;
    strLongLine.insert(nFirstEnd + 1,
                       "ERRORCODE(ELOG_L_ERROR, TRELM, 999, \"" + std::string(1100, 'x') + "\")\n");
    const std::string strPath = home.Join("admin/errormessage.txt");
    const struct {
        const char *szWhat;
        std::function<void()> fnSetUp;
        const char *szReason;
    } aCases[] = {
        {"missing", [&] { home.Remove("admin/errormessage.txt"); }, "No such file or directory"},
        {"folder",
         [&] {
             home.Remove("admin/errormessage.txt");
             ASSERT_EQ(mkdir(strPath.c_str(), 0700), 0);
         },
         "Is a directory"},
        {"empty", [&] { home.Write("admin/errormessage.txt", ""); }, "empty file"},
        {"no begin marker", [&] { home.Write("admin/errormessage.txt", strGood.substr(nFirstEnd + 1)); },
         "BEGIN_ERROR_MESSAGE_DEFINITION missing"},
        {"no end marker",
         [&] {
             home.Write("admin/errormessage.txt",
                        strGood.substr(0, strGood.rfind("END_ERROR_MESSAGE_DEFINITION")));
         },
         "END_ERROR_MESSAGE_DEFINITION missing"},
        {"line over the limit", [&] { home.Write("admin/errormessage.txt", strLongLine); },
         "line 2 is longer than 1023 bytes"},
        {"a line that is no definition",
         [&] {
             home.Write("admin/errormessage.txt",
                        strGood.substr(0, nFirstEnd + 1) + "# note\n" + strGood.substr(nFirstEnd + 1));
         },
         "line 2 is no definition"},
    };
    for (const auto &c : aCases) {
        home.Remove("admin/errormessage.txt");
        home.Write("admin/errormessage.txt", strGood);
        c.fnSetUp();
        elog_registry_reset();
        EXPECT_FALSE(ELOGRegisterError(strPath.c_str())) << c.szWhat;
        const char *szPath = nullptr, *szReason = nullptr;
        int nErrno = 0;
        ASSERT_TRUE(ELOGLoadFailure(&szPath, &szReason, &nErrno)) << c.szWhat;
        EXPECT_EQ(std::string(szPath), strPath) << c.szWhat;
        EXPECT_TRUE(contains(szReason, c.szReason)) << c.szWhat << ": " << szReason;
    }
    elog_registry_reset();

    // The whole run: the code, the file and the reason.
    home.Write("admin/errormessage.txt", strLongLine);
    StandinResult_t r = StandinRun(home, {"-O", "delete_backup", "-d", "DB1", "-i", "x"}, db1());
    EXPECT_EQ(r.nExitStatus, status_of(ERR_OS_FILE_FAILURE));
    EXPECT_TRUE(contains(r.strStdout, strPath)) << StandinGbToUtf8(r.strStdout);
    EXPECT_TRUE(contains(r.strStdout, "line 2 is longer than 1023 bytes")) << StandinGbToUtf8(r.strStdout);
}

TEST(KuvatFailures, AnUnusableLogNamedWithDashEFailsTheRun)
{
    TempHome home("failures");
    // A log file whose folder is a file cannot be made.
    home.Write("afile", "x");
    StandinResult_t r = StandinRun(
        home, {"-O", "delete_backup", "-d", "DB1", "-i", "x", "-e", home.Join("afile/log.txt")}, db1());
    EXPECT_EQ(r.nExitStatus, status_of(ERR_OS_FILE_FAILURE)) << StandinGbToUtf8(r.strStdout);
    EXPECT_TRUE(contains(r.strStdout, home.Join("afile/log.txt")));
    EXPECT_FALSE(r.bGotResult);
}

TEST(KuvatFailures, AgentConfLastLineWithoutLineEndCounts)
{
    TempHome home("failures");
    home.Write("agent/agent.conf", "TRAN_TYPE=file\nDATABASE_NAME=LASTDB");
    StandinOptions_t o = db1();
    o.strDatabase = "LASTDB";
    StandinResult_t r = StandinRun(home, {"-O", "delete_backup", "-i", "x"}, o);
    EXPECT_EQ(r.nExitStatus, 0) << StandinGbToUtf8(r.strStdout);
    EXPECT_TRUE(r.bGotResult);
    EXPECT_TRUE(exists(home.Join("log/LASTDB/agent_log.txt")));
}

// -T takes exactly YYYYMMDD_HHMMSS and -B a count that fits 32 bits; the
// options are checked before the restore would start.
TEST(KuvatFailures, TimePointAndBufferPagesAreStrict)
{
    const struct {
        const char *szValue;
        bool bOk;
    } aTimes[] = {
        {"20240101_120000", true},   {"-9990101_000000", false},
        {"20240101_12000", false},   {"2024010a_120000", false},
        {"+0240101_120000", false},  {"20240101-120000", false},
        {"20240101_1200000", false}, {"", false},
    };
    for (const auto &c : aTimes)
        EXPECT_EQ(par_is_time_point(c.szValue), c.bOk ? TRUE : FALSE) << c.szValue;
    const struct {
        const char *szValue;
        Int64_t lwPages;
    } aPages[] = {
        {"1", 1},           {"8192", 8192},     {"2147483647", 2147483647},
        {"2147483648", -1}, {"4294967297", -1}, {"-5", -1},
        {"+5", -1},         {"12x", -1},        {"0", -1},
        {"", -1},           {" 5", -1},
    };
    for (const auto &c : aPages)
        EXPECT_EQ(par_buffer_pages(c.szValue), c.lwPages) << c.szValue;

    TempHome home("failures");
    const struct {
        const char *szOption;
        const char *szValue;
        Uint32_t dwCode;
    } aRuns[] = {
        {"-T", "20240101_12000", ERR_PT_INVALID_TIME},
        {"-B", "4294967297", ERR_PT_INVALID_PARA_TYPE},
        // Accepted: the restore itself answers, here that its backup object
        // cannot be opened.
        {"-B", "2147483647", ERR_SS_OPEN_OBJECT_FAILURE},
    };
    for (const auto &c : aRuns) {
        StandinOptions_t o = db1();
        o.bCreateResultFifo = false;
        StandinResult_t r = StandinRun(
            home,
            {"-O", "restore", "-d", "DB1", "-t", "time_point", "-f", "/x/b.fzrbk", c.szOption, c.szValue}, o);
        EXPECT_EQ(r.nExitStatus, status_of(c.dwCode)) << c.szOption << " " << c.szValue;
    }
}

// A block 0 that passes its check word but whose fields are out of range
// answers no verify code.
TEST(KuvatFailures, ADamagedBlockZeroAnswersNoVerifyCode)
{
    TempHome home("failures");
    const DbMakerResult db = make_db(home, "DB1");
    std::string strCtrl = home.Read(db.strCtrlFile.substr(home.Path().size() + 1));
    ASSERT_GE(strCtrl.size(), 512u);
    for (size_t i = 16; i < 512; i++)
        strCtrl[i] = (char)0xFF;
    // The check word: the XOR of the block's later 64-bit words, top bit set.
    uint64_t x = 0;
    for (size_t i = 8; i < 512; i += 8) {
        uint64_t w;
        memcpy(&w, strCtrl.data() + i, 8);
        x ^= w;
    }
    x |= 1ull << 63;
    memcpy(strCtrl.data(), &x, 8);
    home.Write(db.strCtrlFile.substr(home.Path().size() + 1), strCtrl);
    StandinResult_t r = StandinRun(home, {"-O", "query_db_verify_code", "-d", "DB1"}, db1());
    ASSERT_TRUE(r.bGotResult);
    EXPECT_NE(r.dwCode, ERR_FZR_GET_VERIFY_CODE_SUCCESS) << StandinGbToUtf8(r.strText);
    EXPECT_EQ(r.dwCode, ERR_FZR_CRF_FAILURE) << StandinGbToUtf8(r.strText);
    EXPECT_TRUE(contains(r.strText, "block 0 field")) << StandinGbToUtf8(r.strText);
}

// The result text is cut at 1022 bytes on a whole GB18030 character.
TEST(KuvatFailures, ResultTextIsCutOnACharacterBoundary)
{
    const struct {
        std::string strText;
        size_t nExpect;
    } aCases[] = {
        {std::string(1021, 'a') + "\xb5\xc4", 1021},               // a two-byte character across the limit
        {std::string(1020, 'a') + "\xb5\xc4" + "b", 1022},         // one that ends at the limit
        {std::string(1019, 'a') + "\x81\x30\x81\x30", 1019},       // a four-byte character across the limit
        {std::string(1018, 'a') + "\x81\x30\x81\x30" + "b", 1022}, // four bytes ending at the limit
        {std::string(1025, 'a'), 1022},                            // single bytes
        {std::string(1021, 'a') + "\xff\xff", 1022},               // bytes that start no character
        {std::string(10, 'a'), 10},
    };
    for (const auto &c : aCases) {
        EXPECT_EQ(kv_result_text_length(c.strText.c_str()), c.nExpect) << c.strText.size();
        unsigned char aMsg[KV_RESULT_MSG_MAX];
        EXPECT_EQ(kv_result_message(1, c.strText.c_str(), aMsg), KV_RESULT_CODE_SIZE + c.nExpect);
    }
}
