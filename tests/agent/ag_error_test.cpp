// The try-frame protocol, the last-error record and the error tables.
#include "agent/ag_error.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/ag_elog.h"

namespace {

// Runs fn under a frame whose handler settles any error; returns the code.
Uint32_t Settle(const std::function<void()> &fn)
{
    // The empty handler returns without raising again, which settles the error. AGTryFrame then
    // gives back the code, or 0 when nothing unwound.
    return AGTryFrame(
        fn, [] {}, nullptr);
}

class AgError : public ::testing::Test {
protected:
    // The last-error record outlives a frame and therefore a test, so it is cleared to keep the
    // tests independent.
    void SetUp() override { AGClearLastErrorData(); }
};

// A notice is logged and recorded but does not unwind: the raiser goes on, and the frame returns 0
// although the record holds the code. Its log line has no file or line number.
TEST_F(AgError, NoticeIsLoggedAndReturnsToTheRaiser)
{
    bool after = false;
    testing::internal::CaptureStdout();
    Uint32_t code = Settle([&] {
        AG_RAISE(NTC_BR_RESTORE_ARCHIVE_LOG_FILE, "log1_2.arc");
        after = true;
    });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(after);
    EXPECT_EQ(AGGetLastErrorCode(), 0x02090015u);
    EXPECT_STREQ(AGGetLastErrorInfo(), "恢复日志文件：log1_2.arc");
    EXPECT_NE(out.find(", Code: NTC_BR_RESTORE_ARCHIVE_LOG_FILE, Info: 恢复日志文件：log1_2.arc\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("File:"), std::string::npos);
}

TEST_F(AgError, ErrorUnwindsToTheInnermostFrameWithItsCode)
{
    std::vector<std::string> seen;
    testing::internal::CaptureStdout();
    Uint32_t code = Settle([&] {
        // The place of the error is given by hand here, so the log line and the record can be
        // checked against "x" and 7. The finish call does not return for an error code.
        AGElog_start("x", 7);
        AGElog_finish(ERR_INT_INVALID_PARA);
        seen.push_back("after raise");
    });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0x04010001u);
    EXPECT_TRUE(seen.empty());
    EXPECT_NE(out.find(", Code: ERR_INT_INVALID_PARA, Info: 内部参数无效, File: x, Line: 7\n"),
              std::string::npos)
        << out;
    EXPECT_STREQ(GeLastExceptionFile(), "x");
    EXPECT_EQ(AGGetLastErrorLine(), 7);
}

TEST_F(AgError, ArgumentsAreFormattedAndPercentInsideThemIsKept)
{
    testing::internal::CaptureStdout();
    // The path argument contains "%d%s". It must be inserted as plain text and the finished
    // message must not be formatted again, or the later steps would look for arguments that do not
    // exist.
    Uint32_t code = Settle([] { AG_RAISE(ERR_OS_FILE_FAILURE, "打开文件失败", "/tmp/a%d%s", 13); });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, ERR_OS_FILE_FAILURE);
    EXPECT_STREQ(AGGetLastErrorInfo(), "文件操作失败,打开文件失败,/tmp/a%d%s,系统错误码是:13");
    EXPECT_NE(out.find("/tmp/a%d%s"), std::string::npos);
}

TEST_F(AgError, MessageAndFileAreTruncated)
{
    std::string longArg(2000, 'm');
    std::string longFile(2000, 'f');
    Settle([&] {
        AGElog_start(longFile.c_str(), 1);
        AGElog_finish(ERR_FZR_GET_VERIFY_CODE_SUCCESS, longArg);
    });
    // Both inputs have 2000 characters. The message is cut to 1022 and the file name to 1023, and
    // the setter below keeps to the same message limit.
    EXPECT_EQ(strlen(AGGetLastErrorInfo()), 1022u);
    EXPECT_EQ(strlen(GeLastExceptionFile()), 1023u);
    EXPECT_EQ(std::string(AGGetLastErrorInfo()), longArg.substr(0, 1022));

    AGSetLastErrorInfo(longArg.c_str());
    EXPECT_EQ(strlen(AGGetLastErrorInfo()), 1022u);
    // Null is accepted and leaves an empty text, so the getter still returns a string.
    AGSetLastErrorInfo(nullptr);
    EXPECT_STREQ(AGGetLastErrorInfo(), "");
}

TEST_F(AgError, CleanupRunsOnEveryPathAndItsErrorReplacesTheBodys)
{
    std::vector<std::string> order;
    // The body raises ERR_OS_NO_SPACE and the handler passes it on. The cleanup runs before the
    // error leaves the frame, and its own error takes the place of the first, so the outer frame
    // sees ERR_OS_MEMORY_FAILURE. Neither the rest of the cleanup nor the code after the inner
    // frame runs.
    Uint32_t code = Settle([&] {
        AGTryFrame(
            [&] {
                order.push_back("body");
                AG_RAISE(ERR_OS_NO_SPACE);
            },
            [&] {
                order.push_back("handler");
                AG_RERAISE();
            },
            [&] {
                order.push_back("cleanup");
                AG_RAISE(ERR_OS_MEMORY_FAILURE);
                order.push_back("rest of cleanup");
            });
        order.push_back("after frame");
    });
    EXPECT_EQ(code, ERR_OS_MEMORY_FAILURE);
    EXPECT_EQ(order, (std::vector<std::string>{"body", "handler", "cleanup"}));

    order.clear();
    // Without an error the handler is skipped, the cleanup still runs and the result is 0.
    EXPECT_EQ(AGTryFrame([&] { order.push_back("body"); }, [&] { order.push_back("handler"); },
                         [&] { order.push_back("cleanup"); }),
              0u);
    EXPECT_EQ(order, (std::vector<std::string>{"body", "cleanup"}));
}

TEST_F(AgError, HandlerThatReturnsSettlesTheErrorAndTheRecordKeepsIt)
{
    bool after = false;
    Uint32_t code = AGTryFrame([] { AG_RAISE(ERR_BR_DB_ARCH); }, [] {}, nullptr);
    after = true;
    EXPECT_TRUE(after);
    EXPECT_EQ(code, ERR_BR_DB_ARCH);
    // Settling an error ends the unwinding but does not clear the record.
    EXPECT_EQ(AGGetLastErrorCode(), ERR_BR_DB_ARCH);
    EXPECT_STREQ(AGGetLastErrorInfo(), "数据库为归档模式");
}

TEST_F(AgError, ReraiseLogsAgainAndRunsTheHandlerOnce)
{
    int handled = 0;
    int line = 0;
    testing::internal::CaptureStdout();
    Uint32_t code = Settle([&] {
        AGTryFrame([] { AG_RAISE(ERR_BR_CRC_FAILURE); },
                   [&] {
                       handled++;
                       // Holds the number of the line right below, where the error is raised
                       // again. The two lines must stay next to each other, or the logged line
                       // number no longer matches.
                       line = __LINE__ + 1;
                       AG_RERAISE();
                   },
                   nullptr);
    });
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, ERR_BR_CRC_FAILURE);
    EXPECT_EQ(handled, 1);
    std::string again = "Again! Code: ERR_BR_CRC_FAILURE, File: " + std::string(__FILE__) +
                        ", Line: " + std::to_string(line) + "\n";
    EXPECT_NE(out.find(again), std::string::npos) << out;
}

TEST_F(AgError, ReraiseUnwindsEvenForANoticeCode)
{
    Uint32_t code = Settle([] {
        AG_RAISE(NTC_BR_RESTORE_ARCHIVE_LOG_FILE, "f");
        // The notice raised before it only returned. Raising again takes the code from the record
        // and unwinds whatever its level, so the frame gives back a notice code.
        AG_RERAISE();
    });
    EXPECT_EQ(code, NTC_BR_RESTORE_ARCHIVE_LOG_FILE);
}

// Frames form a chain through pPrev. The inner frame is still the current one while its cleanup
// runs, and once both have ended the chain is back to null, even though an error passed through.
TEST_F(AgError, FramesChainAndRestoreThePreviousFrame)
{
    EXPECT_EQ(GetCurrentJmpBuf(), nullptr);
    AGJmpBuf *outer = nullptr;
    AGJmpBuf *inner = nullptr;
    AGJmpBuf *innerPrev = nullptr;
    Settle([&] {
        outer = GetCurrentJmpBuf();
        AGTryFrame(
            [&] {
                inner = GetCurrentJmpBuf();
                innerPrev = inner->pPrev;
                AG_RAISE(ERR_OS_NO_SPACE);
            },
            nullptr, [&] { EXPECT_EQ(GetCurrentJmpBuf(), inner); });
    });
    EXPECT_NE(outer, nullptr);
    EXPECT_NE(inner, nullptr);
    EXPECT_NE(outer, inner);
    EXPECT_EQ(innerPrev, outer);
    EXPECT_EQ(GetCurrentJmpBuf(), nullptr);
}

// An exception that is not one of the agent's errors is not turned into a code. It leaves the
// frame unchanged, after the cleanup has run and the previous frame is current again.
TEST_F(AgError, ForeignExceptionsRunTheCleanupAndPropagate)
{
    bool cleaned = false;
    EXPECT_THROW(AGTryFrame([] { throw std::runtime_error("x"); }, nullptr, [&] { cleaned = true; }),
                 std::runtime_error);
    EXPECT_TRUE(cleaned);
    EXPECT_EQ(GetCurrentJmpBuf(), nullptr);
}

TEST(AgErrorDeath, ErrorWithoutAFrameLogsAndAborts)
{
    // The statement runs in a child process, so the abort does not end the test run. The text is
    // looked for in the child's standard error.
    EXPECT_DEATH(AG_RAISE(ERR_INT_INVALID_PARA), "no try frame for Code: ERR_INT_INVALID_PARA");
}

TEST(AgErrorFormat, ArgumentsOfTheWrongKindOrMissingNeverCrash)
{
    AgFmtArg num = ag_make_fmt_arg(42);
    AgFmtArg str = ag_make_fmt_arg("abc");
    AgFmtArg nul = ag_make_fmt_arg(nullptr);
    // The argument's own kind decides how it is printed, not the letter in the format. A number
    // under %s is thus never taken for a pointer.
    EXPECT_EQ(AGFormatArgs("[%s]", &num, 1), "[42]");
    EXPECT_EQ(AGFormatArgs("[%d]", &str, 1), "[abc]");
    EXPECT_EQ(AGFormatArgs("[%s]", &nul, 1), "[(null)]");
    // Conversions without an argument print "(null)" instead of reading past the array.
    EXPECT_EQ(AGFormatArgs("[%s,%d]", nullptr, 0), "[(null),(null)]");
    const AgFmtArg three[] = {str, num, num};
    // "%5.2s" cuts "abc" to "ab" and pads it to five places, "%-4d" fills 42 up on the right, and
    // 42 in hex is 2a. "%%" uses up no argument, and the unknown "%q" is copied as it stands.
    EXPECT_EQ(AGFormatArgs("%5.2s|%-4d|%x|%%|%q", three, 3), "   ab|42  |2a|%|%q");
    AgFmtArg neg = ag_make_fmt_arg((Int32_t)-1);
    EXPECT_EQ(AGFormatArgs("%u", &neg, 1), "4294967295"); // a 32-bit -1, as printf reads it
    // The h length keeps the low 16 bits: 0xFFFFFFFF becomes 65535.
    EXPECT_EQ(AGFormatArgs("%hu", &neg, 1), "65535");
    std::string s = "std";
    AgFmtArg sa = ag_make_fmt_arg(s);
    EXPECT_EQ(AGFormatArgs("%s", &sa, 1), "std");
}

TEST(AgErrorTables, EveryCodeHasANameMatchingItsLevelAndAFormat)
{
    int count = 0;
    // The table ends at the entry that has both the value -1 and a null name.
    for (const EnumPair *p = g_epErrCodeStr_en; !(p->value == -1 && p->name == nullptr); p++, count++) {
        Uint32_t code = (Uint32_t)p->value;
        std::string name = p->name;
        const char *prefix = AG_ERRCODE_LEVEL(code) == 4   ? "ERR_"
                             : AG_ERRCODE_LEVEL(code) == 3 ? "WRN_"
                                                           : "NTC_";
        EXPECT_EQ(name.substr(0, 4), prefix) << name;
        // Compares pointers, not text. If two entries shared a code, the lookup would return the
        // same name for both and one of them would fail here.
        EXPECT_EQ(AGGetErrcodeStr(code), p->name) << name << " is not unique";
        const char *fmt = get_errcode_fmt(code);
        ASSERT_NE(fmt, nullptr) << name;
        // Formatting with no argument at all must be harmless.
        (void)AGFormatArgs(fmt, nullptr, 0);
    }
    // The constant has to be raised together with the table when a code is added.
    EXPECT_EQ(count, AG_ERRCODE_COUNT);
    EXPECT_STREQ(AGGetErrcodeStr(0x04020002u), "ERR_OS_FILE_FAILURE");
    // The warning and the error share the lower digits and differ only in the level at the front,
    // 3 against 4.
    EXPECT_EQ(WRN_OS_THREAD_FAILURE, 0x03020005u);
    EXPECT_EQ(ERR_OS_THREAD_FAILURE, 0x04020005u);
    EXPECT_STREQ(get_errcode_fmt(ERR_FZR_INVALID_DATABASE_NAME),
                 "数据库名称无效，可能包含非法字符：\\ / : * ? \" < > | ");
    EXPECT_EQ(AGGetErrcodeStr(0x04FF0001u), nullptr);
    EXPECT_STREQ(get_errlevel_str(4), "ERROR");
    EXPECT_EQ(get_errmodule_str(7), nullptr);
    EXPECT_STREQ(get_errmodule_str(16), "SSAPI");
}

TEST(AgEnum, LookupsIgnoreCaseAndNeverMatchTheTerminator)
{
    // The value 3 and the name "dup" both occur twice, to show that the first entry wins in either
    // direction.
    static const EnumPair t[] = {{0, "FALSE"}, {1, "TRUE"}, {3, "dup"},
                                 {4, "dup"},   {3, "late"}, {-1, nullptr}};
    EXPECT_EQ(EnumStrToInt(t, "true"), 1);
    EXPECT_EQ(EnumStrToInt(t, "dup"), 3);
    EXPECT_EQ(EnumStrToInt(t, "nope"), -1);
    EXPECT_EQ(EnumStrToInt(nullptr, "TRUE"), -1);
    EXPECT_EQ(EnumStrToInt(t, nullptr), -1);
    EXPECT_STREQ(EnumIntToStr(t, 3), "dup");
    // -1 is the terminator's own value, so the search has to stop there before comparing. In the
    // other direction -1 means that the name was not found.
    EXPECT_EQ(EnumIntToStr(t, -1), nullptr);
    EXPECT_EQ(EnumIntToStr(t, 9), nullptr);
}

} // namespace
