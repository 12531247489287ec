// Protocol enumerations, time strings, schedule masks and typed parameters.
#include "agent/ag_protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/ag_error.h"
#include "agent/ag_schedule.h"
#include "agent/ag_timestr.h"
#include "tests/support/raises.h"

namespace {

// Checks the conversions between protocol text and typed values: enumerations, timestamps,
// schedule fields and parameters. A conversion that fails is expected to raise a coded error, and
// EXPECT_RAISES names that code, with 0 where the call must succeed. Results are assigned inside
// the macro and compared afterwards. Texts returned as new allocations are freed by the test,
// while texts that belong to a table are not.
TEST(AgProtocol, EnumerationConversions)
{
    // Starts at a value no conversion here returns, so the 1 below must come from the assignment.
    Int64_t v = -5;
    EXPECT_RAISES(0, v = BoolFromStr("true"));
    EXPECT_EQ(v, 1);
    EXPECT_RAISES(ERR_PT_INVALID_BOOL, BoolFromStr("yes"));
    EXPECT_RAISES(ERR_PT_INVALID_BOOL, BoolFromStr(nullptr));

    // Empty and null text both give request 1, yet turning 1 back into text raises an error, so
    // this value does not round-trip.
    EXPECT_RAISES(0, v = RequestFromStr(""));
    EXPECT_EQ(v, 1);
    EXPECT_RAISES(0, v = RequestFromStr(nullptr));
    EXPECT_EQ(v, 1);
    EXPECT_RAISES(0, v = RequestFromStr("CANCEL_TRANS"));
    EXPECT_EQ(v, 37);
    EXPECT_RAISES(ERR_PT_INVALID_REQUEST, RequestToStr(1, 0));
    EXPECT_RAISES(0, v = RespondFromStr("file_trans"));
    EXPECT_EQ(v, 4121);

    EXPECT_RAISES(0, v = DBRunStateFromStr("command_running"));
    EXPECT_EQ(v, 3);
    char *s = nullptr;
    EXPECT_RAISES(0, s = DBRunStateToStr(10, 0));
    EXPECT_STREQ(s, "command_running");

    // With 0 as second argument the pointer is the table's own text and must not be freed. With 1
    // it is a separate copy that the caller frees.
    EXPECT_RAISES(0, s = BackupModeToStr(2, 0));
    EXPECT_EQ(s, EnumIntToStr(g_epBackupMode, 2)); // the table's own text
    EXPECT_RAISES(0, s = BackupModeToStr(2, 1));
    EXPECT_STREQ(s, "incr");
    EXPECT_NE(s, EnumIntToStr(g_epBackupMode, 2));
    free(s);
    EXPECT_RAISES(ERR_PT_INVALID_BACKUP_MODE, BackupModeToStr(-1, 0));

    EXPECT_EQ(EnumStrToInt(g_epOPType, "query_db_verify_code"), AG_OP_QUERY_DB_VERIFY_CODE);
    EXPECT_EQ(EnumStrToInt(g_epRSMode, "time_point_last"), AG_RSMODE_TIME_POINT_LAST);
    EXPECT_EQ(EnumStrToInt(g_epSSType, "nbu"), AG_SSTYPE_NBU);
    EXPECT_EQ(EnumStrToInt(g_epBKStage, "al"), AG_BKSTAGE_AL);
}

TEST(AgTimeStr, TimeStringsAreValidated)
{
    // All zeros is accepted as a time although month 0 is no calendar month. The ninth character
    // may be T instead of an underscore, and after a separator the last digit may be missing, but
    // 13 or 16 plain digits are refused. Weekdays count from Sunday as 0, so Thursday 2024-02-29
    // gives 4.
    struct {
        const char *text;
        bool ok;
        int y, mo, d, h, mi, s, wd;
    } cases[] = {
        {"20240229_235959", true, 2024, 2, 29, 23, 59, 59, 4},
        {"20230229_000000", false, 0, 0, 0, 0, 0, 0, 0},
        {"00000000_000000", true, 0, 0, 0, 0, 0, 0, 0},
        {"00000000_240000", false, 0, 0, 0, 0, 0, 0, 0},
        {"20240101T120000", true, 2024, 1, 1, 12, 0, 0, 1},
        {"2024010112000", false, 0, 0, 0, 0, 0, 0, 0},
        {"20240101_12000", true, 2024, 1, 1, 12, 0, 0, 1},
        {"20241301_000000", false, 0, 0, 0, 0, 0, 0, 0},
        {"20240431_000000", false, 0, 0, 0, 0, 0, 0, 0},
        {"20240101_126000", false, 0, 0, 0, 0, 0, 0, 0},
        {"20240101_000060", false, 0, 0, 0, 0, 0, 0, 0},
        {"19000228_000000", true, 1900, 2, 28, 0, 0, 0, 3},
        {"2024010100000000", false, 0, 0, 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        OSTime t{};
        Uint32_t code = KvRaisedCode([&] { t = TimeFromStr(c.text); });
        if (!c.ok) {
            EXPECT_EQ(code, ERR_PT_INVALID_TIME) << c.text;
            // The fields are not checked after a failure, since the assignment to t never took
            // place.
            continue;
        }
        ASSERT_EQ(code, 0u) << c.text;
        EXPECT_EQ(t.wYear, c.y) << c.text;
        EXPECT_EQ(t.byMonth, c.mo) << c.text;
        EXPECT_EQ(t.byDay, c.d) << c.text;
        EXPECT_EQ(t.byHour, c.h) << c.text;
        EXPECT_EQ(t.byMinute, c.mi) << c.text;
        EXPECT_EQ(t.bySecond, c.s) << c.text;
        EXPECT_EQ(t.byWeekDay, c.wd) << c.text;
    }
    EXPECT_RAISES(ERR_INT_INVALID_PARA, TimeFromStr(nullptr));

    // Yesterday gets the weekday before today's.
    OSTime now = OSTimeCurTime(), y{};
    ASSERT_TRUE(OSTimeDayAdjust(now, -1, &y));
    char *text = TimeToStr(y);
    OSTime back{};
    EXPECT_RAISES(0, back = TimeFromStr(text));
    // Adding 6 modulo 7 steps back one day without going negative: Sunday 0 becomes Saturday 6.
    EXPECT_EQ(back.byWeekDay, (now.byWeekDay + 6) % 7);
    free(text);

    // Each field but the year is below ten, which shows the padding with zeros.
    OSTime t{};
    t.wYear = 2024;
    t.byMonth = 3;
    t.byDay = 5;
    t.byHour = 9;
    t.byMinute = 7;
    t.bySecond = 2;
    text = TimeToStr(t);
    EXPECT_STREQ(text, "20240305_090702");
    free(text);
    // Null gives 0 here, whereas TimeFromStr raises an error for it.
    EXPECT_EQ(SecondTimeFromStr(nullptr), 0);
}

TEST(AgSchedule, FieldsBecomeMasks)
{
    struct {
        const char *text;
        Uint32_t mask;
    } good[] = {{"*", 0xFFFFFFFFu}, {"1-5/2,7", 0xAAu},  {",,3,", 0x8u},           {"*/10", 0x40100401u},
                {"", 0u},           {"31", 0x80000000u}, {"0-31/31", 0x80000001u}, {"2-2", 0x4u}};
    for (auto &c : good) {
        Uint32_t m = 0;
        EXPECT_RAISES(0, m = SCTimeFromStr(c.text)) << c.text;
        EXPECT_EQ(m, c.mask) << c.text;
    }
    // Refused are values above 31, reversed ranges, a step without a range or star, steps of 0 or
    // 32, unfinished items, and blanks.
    const char *bad[] = {"32",     "5-3", "3/2", "-3", "**",   "1 2", "1-5/0",
                         "1-5/32", "/2",  "1-",  "*/", "1-5/", "*-3"};
    for (const char *b : bad) {
        EXPECT_RAISES(ERR_PT_INVALID_SCHEDULE_TIME, SCTimeFromStr(b)) << b;
    }
    EXPECT_RAISES(ERR_INT_INVALID_PARA, SCTimeFromStr(nullptr));
}

TEST(AgProtocol, ParameterValuesConvertByType)
{
    PtValue p{};
    p.szText = const_cast<char *>("restore");
    EXPECT_RAISES(0, para_from_str(&p, PT_TYPE_REQUEST));
    EXPECT_EQ(p.dwValue, 10);

    // Too large for 32 bits, so a conversion through a narrower type would show.
    p.szText = const_cast<char *>("-9000000000");
    EXPECT_RAISES(0, para_from_str(&p, PT_TYPE_INT64));
    EXPECT_EQ(p.lwValue, -9000000000LL);

    p.szText = const_cast<char *>("20240305_090702");
    EXPECT_RAISES(0, para_from_str(&p, PT_TYPE_TIME));
    EXPECT_EQ(p.tmValue.byDay, 5);

    // A string parameter needs no conversion, so the number placed here beforehand must survive
    // the call.
    p.lwValue = 77;
    p.szText = const_cast<char *>("anything");
    EXPECT_RAISES(0, para_from_str(&p, PT_TYPE_STRING));
    EXPECT_EQ(p.lwValue, 77);
    EXPECT_RAISES(ERR_PT_INVALID_PARA_TYPE, para_from_str(&p, 0));
    // The message quotes the text still held in p from the string case above.
    EXPECT_STREQ(AGGetLastErrorInfo(), "参数类型无效, anything, 该类型不支持");
    EXPECT_RAISES(ERR_PT_INVALID_PARA_TYPE, para_from_str(&p, 18));

    PtValue ma{}, mi{}, re{}, tm{};
    EXPECT_RAISES(0, ptGetVersionAndTime(&ma, &mi, &re, &tm));
    EXPECT_EQ(ma.dwValue, 2);
    EXPECT_STREQ(ma.szText, "2");
    EXPECT_STREQ(mi.szText, "4");
    EXPECT_STREQ(re.szText, "0");
    // 15 characters is the length of the YYYYMMDD_HHMMSS form. Like the three version texts, it
    // belongs to the caller and is freed below.
    ASSERT_NE(tm.szText, nullptr);
    EXPECT_EQ(strlen(tm.szText), 15u);
    free(ma.szText);
    free(mi.szText);
    free(re.szText);
    free(tm.szText);
}

} // namespace
