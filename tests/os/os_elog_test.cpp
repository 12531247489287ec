// Engine error registry: loading message files, forming texts safely, and
// the thread's last error, which stays the engine's own (the agent side's
// record is never written from here).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

#include "agent/ag_elog.h"
#include "agent/ag_error.h"
#include "src/os/os_elog.h"
#include "src/os/os_thread.h"
#include "tests/support/temp_home.h"

namespace {

const std::string kBegin = "BEGIN_ERROR_MESSAGE_DEFINITION\n";
const std::string kEnd = "END_ERROR_MESSAGE_DEFINITION\n";

// Every test begins with an empty registry, a last error of 0 without a text, and an empty agent
// record. The registry and the last error outlive a test, so definitions or a text left by one
// would otherwise decide what the next one reads.
class ElogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        elog_registry_reset();
        // This drops the stored text as well as the code. ELOGClearLastError would store an empty
        // text instead, and the next ELOGGetLastErrorMsg would return "" where the tests expect
        // the default text.
        ELOGSetLastErrorNoMsg(0);
        AGSetLastErrorInfo(nullptr);
    }
    void TearDown() override { elog_registry_reset(); }

    // Writes a message file into the temporary home and loads it.
    Bool_t Load(const std::string &strText)
    {
        // The result of the load is passed on as it is; after FALSE the reason is in the thread's
        // last error text, which the tests of broken files compare.
        m_home.Write("admin/errormessage.txt", strText);
        return ELOGRegisterError(m_home.Join("admin/errormessage.txt").c_str());
    }

    TempHome m_home{"elog", false};
};

TEST_F(ElogTest, DefinitionsRegisterWithLevelModuleAndNumber)
{
    // The lines show how much looseness the parser allows: blanks and tabs before the word, around
    // the brackets and around the commas, and empty lines. A BEGIN line inside the file is
    // skipped, and so is END with only blanks after it, since the definition below them still
    // registers. 1048575 is 0xFFFFF, the largest number that 20 bits hold.
    ASSERT_TRUE(Load(kBegin +
                     "ERRORCODE(ELOG_L_ERROR, TRELM, 5, \"file %s failed\")\n"
                     "  \t ERRORCODE ( ELOG_L_WARNING ,SM, 3,\"range INT64FORMATu to INT64FORMATx\" )\n"
                     "\n"
                     "BEGIN anything here is ignored\n"
                     "END   \n"
                     "ERRORCODE(ELOG_L_PANIC, MMGR, 1048575, \"said \"yes\" and left\")\n" +
                     kEnd));
    EXPECT_EQ(ELOGGetRegisteredCount(), 3u);
    // The code is written as a plain number so that a change to the layout in ELOG_CODE is noticed
    // here. The low 20 bits, 0x00005, are the definition's number 5; level and module make up the
    // 0x33F above them.
    EXPECT_STREQ(ELOGGetRegisteredFormat(0x33F00005u), "file %s failed");
    // Every INT64FORMAT is replaced, and quotes inside the format stay: the
    // format ends at the last double quote of the line.
    EXPECT_STREQ(ELOGGetRegisteredFormat(ELOG_CODE(ELOG_L_WARNING, ELOG_M_SM, 3)), "range %llu to %llx");
    EXPECT_STREQ(ELOGGetRegisteredFormat(ELOG_CODE(ELOG_L_PANIC, ELOG_M_MMGR, 0xFFFFF)),
                 "said \"yes\" and left");
}

struct BadFileCase {
    const char *szName;
    std::string strText;
    const char *szMessage;
    // How many definitions must be left after the failure. Loading does not roll back: what was
    // registered before the bad line stays.
    Count_t dwRegistered;
};

TEST_F(ElogTest, BrokenFilesFailWithThePartsMessageAndKeepEarlierDefinitions)
{
    // Only two texts cover all the cases. A first line that is not the begin marker gives this
    // one; whatever goes wrong after it, be it a bad level, a bad number or a comment line, is
    // reported as a missing end marker.
    const char *szBeginMissing = "在errormessage文件中BEGIN_ERROR_MESSAGE_DEFINITION标记缺失";
    const char *szEndMissing = "在errormessage文件中END_ERROR_MESSAGE_DEFINITION标记缺失";
    const std::string d1 = "ERRORCODE(ELOG_L_WARNING, TRELM, 1, \"one\")\n";
    const std::string d2 = "ERRORCODE(ELOG_L_WARNING, TRELM, 2, \"two\")\n";
    // The count shows where reading stopped. With "ENDING" it is 1, because that line ends the
    // load before d2 is reached, while a file that merely lacks its end marker registers both and
    // gives 2. 1048576 is one more than 20 bits hold. A definition on a last line without a line
    // end is not registered, so that case gives 1 as well.
    const BadFileCase aCases[] = {
        {"first line is a definition", d1 + d2 + kEnd, szBeginMissing, 0},
        {"empty file", "", szBeginMissing, 0},
        {"comment line mid-file", kBegin + d1 + "# a comment\n" + d2 + kEnd, szEndMissing, 1},
        {"unknown level", kBegin + d1 + "ERRORCODE(ELOG_L_LOUD, TRELM, 2, \"x\")\n" + kEnd, szEndMissing, 1},
        {"unknown module", kBegin + d1 + "ERRORCODE(ELOG_L_ERROR, trelm, 2, \"x\")\n" + kEnd, szEndMissing,
         1},
        {"number beyond 20 bits", kBegin + d1 + "ERRORCODE(ELOG_L_ERROR, TRELM, 1048576, \"x\")\n" + kEnd,
         szEndMissing, 1},
        {"format without closing quote", kBegin + d1 + "ERRORCODE(ELOG_L_ERROR, TRELM, 3, \"x)\n" + kEnd,
         szEndMissing, 1},
        {"no end marker", kBegin + d1 + d2, szEndMissing, 2},
        {"END followed by text", kBegin + d1 + "ENDING\n" + d2 + kEnd, szEndMissing, 1},
        {"last line without line end is a definition",
         kBegin + d1 + "ERRORCODE(ELOG_L_WARNING, TRELM, 2, \"two\")", szEndMissing, 1},
    };
    for (const BadFileCase &c : aCases) {
        SCOPED_TRACE(c.szName);
        // The counts are compared exactly, so definitions kept from the case before would spoil
        // them.
        elog_registry_reset();
        EXPECT_FALSE(Load(c.strText));
        EXPECT_STREQ(ELOGGetLastErrorMsg(), c.szMessage);
        EXPECT_EQ(ELOGGetRegisteredCount(), c.dwRegistered);
    }
}

TEST_F(ElogTest, EndMarkerOnALastLineWithoutLineEndCompletesTheFile)
{
    // A missing line end is forgiven for the end marker, unlike for a definition, which is lost in
    // that position.
    EXPECT_TRUE(Load(kBegin + "ERRORCODE(ELOG_L_WARNING, TRELM, 1, \"one\")\nEND_ERROR_MESSAGE_DEFINITION"));
    EXPECT_EQ(ELOGGetRegisteredCount(), 1u);
}

// The check takes no arguments, so the test passes its answer through this variable.
bool g_bHostLogOpen = false;
Bool_t host_log_open()
{
    return g_bHostLogOpen ? TRUE : FALSE;
}

TEST_F(ElogTest, MissingFileAndMissingLogAreReported)
{
    EXPECT_FALSE(ELOGRegisterError(m_home.Join("admin/none.txt").c_str()));
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "打开errormessage文件失败");

    // The host's log: no check registered, then a closed log, then an open one.
    m_home.Write("admin/errormessage.txt", kBegin + kEnd);
    // A valid message file is already in place, so the failures that follow can only come from the
    // log check. Having no check registered counts as a log that is not open.
    ELOGSetHostLogCheck(nullptr);
    EXPECT_FALSE(ELOGInit(m_home.Path().c_str()));
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "无效的elog文件指针");
    ELOGSetHostLogCheck(host_log_open);
    g_bHostLogOpen = false;
    EXPECT_FALSE(ELOGInit(m_home.Path().c_str()));
    g_bHostLogOpen = true;
    EXPECT_TRUE(ELOGInit(m_home.Path().c_str()));
    // The check is taken out again so that later tests do not start with this function registered.
    ELOGSetHostLogCheck(nullptr);
    EXPECT_STREQ(AGGetLastErrorInfo(), "");
}

TEST_F(ElogTest, DirectoryDotReadsTheFileInTheWorkingDirectory)
{
    // For "." the file is looked for directly in the working directory, without the admin/ part
    // that the other directories need.
    m_home.Write("errormessage.txt", kBegin + "ERRORCODE(ELOG_L_WARNING, TRELM, 9, \"here\")\n" + kEnd);
    char szCwd[4096];
    ASSERT_NE(getcwd(szCwd, sizeof(szCwd)), nullptr);
    ASSERT_EQ(chdir(m_home.Path().c_str()), 0);
    g_bHostLogOpen = true;
    ELOGSetHostLogCheck(host_log_open);
    // The result is kept and tested only after the way back, because the working directory belongs
    // to the whole process and a failed assertion here would leave the later tests in the
    // temporary home.
    Bool_t bOk = ELOGInit(".");
    ELOGSetHostLogCheck(nullptr);
    ASSERT_EQ(chdir(szCwd), 0);
    EXPECT_TRUE(bOk);
    EXPECT_STREQ(ELOGGetRegisteredFormat(ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 9)), "here");
}

TEST_F(ElogTest, RegistryHoldsAtMost2048Definitions)
{
    std::string strText = kBegin;
    // This writes one definition more than fits, each with its own number. The load fails on the
    // last one, and those before it stay registered.
    for (int i = 0; i < ELOG_MAX_MESSAGES + 1; i++)
        strText += "ERRORCODE(ELOG_L_WARNING, FTS, " + std::to_string(i) + ", \"m\")\n";
    strText += kEnd;
    EXPECT_FALSE(Load(strText));
    EXPECT_EQ(ELOGGetRegisteredCount(), (Count_t)ELOG_MAX_MESSAGES);
}

TEST_F(ElogTest, SetLastErrorFormsTheTextAndKeepsItFromTheAgentSide)
{
    ASSERT_TRUE(Load(kBegin +
                     "ERRORCODE(ELOG_L_WARNING, TRELM, 11, \"文件不存在：%s（系统错误码 %d）\")\n"
                     "ERRORCODE(ELOG_L_WARNING, TRELM, 11, \"the second definition of the code\")\n"
                     "ERRORCODE(ELOG_L_WARNING, TRELM, 12, \"<%s>\")\n"
                     "ERRORCODE(ELOG_L_WARNING, TRELM, 13, \"lsn INT64FORMATu, id %d\")\n" +
                     kEnd));
    const Uint32_t dwCode = ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 11);
    ELOGSetLastError_(dwCode, "/data/db/f1.dbf", 2);
    EXPECT_EQ(ELOGGetLastError(), dwCode);
    // Two definitions of one code: the first is used.
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "文件不存在：/data/db/f1.dbf（系统错误码 2）");
    // The agent side's record is the command's to write, with a code of its
    // own: an engine error never puts its text there.
    EXPECT_STREQ(AGGetLastErrorInfo(), "");

    // The largest 64-bit value followed by an int shows two things: the value is not cut to 32
    // bits, and the argument after it is still read correctly as 7.
    ELOGSetLastError_(ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 13), (Uint64_t)18446744073709551615ull, 7);
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "lsn 18446744073709551615, id 7");

    // A long text is formed whole.
    std::string strLong(5000, 'x');
    ELOGSetLastError_(ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 12), strLong.c_str());
    EXPECT_EQ(std::string(ELOGGetLastErrorMsg()), "<" + strLong + ">");

    // No definition has number 99, so the fixed text is used and the argument is left out.
    ELOGSetLastError_(ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 99), 1);
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "No Corresponding Error Description");
}

// Each argument carries its own type from elog_make_arg, so the letter of a conversion only
// chooses how the value is shown and never how memory is read. Arguments are used up in order, and
// a conversion that finds none left stays in the text as written.
TEST_F(ElogTest, ConversionsThatDoNotMatchTheArgumentsCannotCrash)
{
    // Some cases traced: each %n uses up one argument and prints nothing, so "%n%n%d" reaches 2.5.
    // In "%10.2s" the text abc is cut to ab and padded with 8 blanks to 10. The star takes -5 as
    // its width, giving abc left-justified in 5 columns. The huge width is cut to
    // ELOG_MAX_FIELD_WIDTH, of which "-5" fills two. -5 read unsigned is 4294967296 - 5, and as
    // one byte it is 0xFB.
    struct FormatCase {
        const char *szFormat;
        std::string strExpected;
    };
    // Arguments of every case: an int, a text, a double.
    const FormatCase aCases[] = {
        {"%d|%s|%f", "-5|abc|2.500000"},
        {"%s|%d|%s", "-5|abc|2.5"},             // a number for %s, a text for %d
        {"%s|%s|%s|%s|%s", "-5|abc|2.5|%s|%s"}, // more conversions than arguments
        {"%u|%x", "4294967291|abc"},            // an int read unsigned keeps its width
        {"%n%n%d", "2.5"},                      // %n is never performed
        {"%lld %10.2s!", "-5 " + std::string(8, ' ') + "ab!"},
        {"%*d|", "abc  |"}, // a negative star width left-justifies
        {"%99999999d", std::string(ELOG_MAX_FIELD_WIDTH - 2, ' ') + "-5"},
        {"100%% %q %", "100% %q %"},
        {"%c%c", std::string("\xFB") + "abc"},
    };
    for (const FormatCase &c : aCases) {
        SCOPED_TRACE(c.szFormat);
        const ElogArg_t aArgs[] = {elog_make_arg(-5), elog_make_arg("abc"), elog_make_arg(2.5)};
        // The text is allocated for the caller, who releases it with free. The null check must
        // come first, as a std::string cannot be built from a null pointer.
        char *szText = elog_format_text(c.szFormat, aArgs, 3);
        ASSERT_NE(szText, nullptr);
        EXPECT_EQ(std::string(szText), c.strExpected);
        free(szText);
    }
    // The pointer has a declared type so that the argument is made as a text that happens to be
    // null.
    const char *szNull = nullptr;
    const ElogArg_t aNull[] = {elog_make_arg(szNull)};
    char *szText = elog_format_text("[%s]", aNull, 1);
    EXPECT_STREQ(szText, "[(null)]");
    free(szText);
}

TEST_F(ElogTest, TextFromTheCodeAloneLeavesConversionsAsWritten)
{
    ASSERT_TRUE(
        Load(kBegin + "ERRORCODE(ELOG_L_ERROR, MMGR, 6, \"size INT64FORMATu of %s is wrong\")\n" + kEnd));
    const Uint32_t dwCode = ELOG_CODE(ELOG_L_ERROR, ELOG_M_MMGR, 6);
    elog_start(__FILE__, __LINE__, "test");
    // The format and arguments given here are not used, because the code has a registered text.
    // That text is stored without filling in its conversions; only INT64FORMAT was replaced, when
    // the file was loaded.
    elog_finish(dwCode, "ignored %s %d", "x", 1);
    EXPECT_EQ(ELOGGetLastError(), dwCode);
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "size %llu of %s is wrong");

    // elog_finish leaves a stored text in place.
    elog_finish(ELOG_CODE(ELOG_L_ERROR, ELOG_M_MMGR, 7), "");
    EXPECT_EQ(ELOGGetLastError(), ELOG_CODE(ELOG_L_ERROR, ELOG_M_MMGR, 7));
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "size %llu of %s is wrong");

    // Without a text the new code's text is formed.
    ELOGSetLastErrorNoMsg(ELOG_CODE(ELOG_L_ERROR, ELOG_M_MMGR, 7));
    // Only number 6 was loaded, so forming a text for 7 ends in the fixed one.
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "No Corresponding Error Description");
}

TEST_F(ElogTest, NoErrorTextIsStoredOnceAndClearingEmptiesTheText)
{
    const char *szFirst = ELOGGetLastErrorMsg();
    EXPECT_STREQ(szFirst, "No error message in backend");
    // The pointers are compared, not the texts: the second call must return the stored text
    // without forming it again.
    EXPECT_EQ(ELOGGetLastErrorMsg(), szFirst);

    ELOGSetLastError_(0x2BF00001u);
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "No Corresponding Error Description");
    // Clearing stores an empty text, which counts as a text, so no default is formed. Setting 0
    // without a message, further down, brings the default back.
    ELOGClearLastError();
    EXPECT_EQ(ELOGGetLastError(), 0u);
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "");

    ELOGSetLastErrorNoMsg(0);
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "No error message in backend");
}

TEST_F(ElogTest, EachThreadHasItsOwnLastError)
{
    ELOGSetLastError_(0x2BF00001u);
    // Starting from 1 makes the 0 expected later proof that the thread really read its own fresh
    // record. The variable needs no lock, since it is read only after the join.
    Uint32_t dwOther = 1;
    std::thread t([&] {
        dwOther = ELOGGetLastError();
        ELOGSetLastError_(0x2BF00002u, "x");
    });
    t.join();
    EXPECT_EQ(dwOther, 0u);
    EXPECT_EQ(ELOGGetLastError(), 0x2BF00001u);
}

TEST_F(ElogTest, ShippedMessageFileDefinesTheThreadCodes)
{
    // A failed load prints the loader's own message, which tells a missing file from a broken one.
    ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt")) << ELOGGetLastErrorMsg();
    EXPECT_NE(ELOGGetRegisteredFormat(OS_ERR_THREAD_CREATE), nullptr);
    EXPECT_NE(ELOGGetRegisteredFormat(OS_ERR_THREAD_TABLE_FULL), nullptr);
    EXPECT_NE(ELOGGetRegisteredFormat(OS_ERR_THREAD_DEADLOCK), nullptr);
    // The whole text is compared, so rewording this message in the shipped file means changing
    // this test too.
    ELOGSetLastError_(OS_ERR_THREAD_CREATE, 11);
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "创建线程失败，系统错误代码是11");
}

} // namespace
