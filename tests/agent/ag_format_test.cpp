// The type-safe message formatter shared by agent raises and engine error
// texts: every conversion kind, both policies, missing and wrong-kind
// arguments, and the safety rules.
#include "agent/ag_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

// Each value becomes one tagged argument through ag_fmt_arg, whose overload picks the kind. Texts
// are held by address, so they must outlive the returned vector. An empty call gives a count of 0.
template <typename... A>
std::vector<AgFmtArg_t> Args(const A &...args)
{
    return std::vector<AgFmtArg_t>{ag_fmt_arg(args)...};
}

std::string Raise(const char *szFormat, const std::vector<AgFmtArg_t> &aArgs)
{
    return AGFormatMessage(szFormat, aArgs.data(), aArgs.size(), AG_FMT_POLICY_RAISE);
}

std::string Engine(const char *szFormat, const std::vector<AgFmtArg_t> &aArgs)
{
    return AGFormatMessage(szFormat, aArgs.data(), aArgs.size(), AG_FMT_POLICY_ENGINE);
}

// The C library decides how %p looks, so expected texts are built with snprintf instead of being
// written out.
std::string PointerText(const void *p)
{
    char sz[64];
    snprintf(sz, sizeof(sz), "%p", p);
    return sz;
}

// One format and one argument list run under both policies. The two expected texts stand side by
// side, so a row shows at once whether the policies agree.
struct FormatCase {
    const char *szName;
    const char *szFormat;
    std::vector<AgFmtArg_t> aArgs;
    std::string strRaise;  // under AG_FMT_POLICY_RAISE
    std::string strEngine; // under AG_FMT_POLICY_ENGINE
};

// The trace names the row in a failure message, and EXPECT lets the remaining rows run after one
// fails.
void RunCases(const std::vector<FormatCase> &aCases)
{
    for (const FormatCase &c : aCases) {
        SCOPED_TRACE(std::string(c.szName) + ": " + c.szFormat);
        EXPECT_EQ(Raise(c.szFormat, c.aArgs), c.strRaise);
        EXPECT_EQ(Engine(c.szFormat, c.aArgs), c.strEngine);
    }
}

// The value 255 in one unsigned byte would print as -1 if the formatter took the enumeration as
// signed. SignedKind covers the opposite case: its negative member forces a signed underlying
// type.
enum class SmallKind : Uint8_t { kOne = 1, kMax = 255 };
enum SignedKind { kMinusTwo = -2 };

TEST(AgFormat, EachConversionPrintsItsOwnKindAsPrintfWould)
{
    static const int nTarget = 0;
    const void *p = &nTarget;
    const std::string strP = PointerText(p);
    // Length modifiers cut the value before it prints: 0x12345 under %hx keeps its low 16 bits and
    // gives 2345, and 255 under %hhd gives -1. Malformed sequences such as %q are copied as they
    // stand. The grouping flag adds no separator in these rows.
    const std::vector<FormatCase> aCases = {
        {"d and i", "%d|%i|%5d|%-5d|%05d|%+d|% d|%.3d", Args(-42, 7, 42, 42, 42, 42, 42, 7),
         "-42|7|   42|42   |00042|+42| 42|007", "-42|7|   42|42   |00042|+42| 42|007"},
        {"unsigned, octal, hex", "%u|%o|%x|%X|%#x|%#o", Args(42u, 8, 255, 255, 255, 8),
         "42|10|ff|FF|0xff|010", "42|10|ff|FF|0xff|010"},
        {"char", "[%c|%-3c|%3c]", Args('A', 'b', 'c'), "[A|b  |  c]", "[A|b  |  c]"},
        {"text", "[%s|%.2s|%5s|%-5s|%5.1s]", Args("abc", "abc", "abc", "abc", "abc"),
         "[abc|ab|  abc|abc  |    a]", "[abc|ab|  abc|abc  |    a]"},
        {"floating", "%f|%.1e|%E|%g|%G|%a|%8.2f|%-8.2f|",
         Args(2.5, 12345.0, 0.5, 0.5, 1e-10, 1.0, 3.14159, 3.14159),
         "2.500000|1.2e+04|5.000000E-01|0.5|1E-10|0x1p+0|    3.14|3.14    |",
         "2.500000|1.2e+04|5.000000E-01|0.5|1E-10|0x1p+0|    3.14|3.14    |"},
        {"float and long double become double", "%.2f|%.2Lf", Args(1.5f, (long double)2.25), "1.50|2.25",
         "1.50|2.25"},
        {"pointer", "%p", Args(p), strP, strP},
        {"64-bit limits", "%lld|%llu|%ld", Args(INT64_MIN, UINT64_MAX, (long)-1),
         "-9223372036854775808|18446744073709551615|-1", "-9223372036854775808|18446744073709551615|-1"},
        {"length modifiers narrow", "%hhd|%hhu|%hd|%hu|%hx", Args(255, -1, 65535, -1, 0x12345),
         "-1|255|-1|65535|2345", "-1|255|-1|65535|2345"},
        {"enumerations keep signedness", "%d|%u|%d", Args(SmallKind::kMax, SmallKind::kOne, kMinusTwo),
         "255|1|-2", "255|1|-2"},
        {"bool", "%d%d", Args(true, false), "10", "10"},
        {"percent", "100%% of %d%%", Args(3), "100% of 3%", "100% of 3%"},
        {"grouping flag is accepted", "%'d", Args(1234), "1234", "1234"},
        {"not a conversion stays as written", "%q|%5|%-y|%", Args(1), "%q|%5|%-y|%", "%q|%5|%-y|%"},
        {"text without conversions", "plain", Args(1, "x"), "plain", "plain"},
    };
    RunCases(aCases);
}

TEST(AgFormat, MissingArgumentsPrintNullOrStayAsWritten)
{
    // A raise prints (null) for a missing argument and pads it like any text: %8s puts two spaces
    // before the 6 characters. An engine text keeps the conversion as written. In the star row the
    // 8 is used up as the width, and %d then finds nothing, yet the engine text still shows %*d
    // and not the width.
    const std::vector<FormatCase> aCases = {
        {"none passed", "[%s|%d|%f|%p|%c]", Args(), "[(null)|(null)|(null)|(null)|(null)]",
         "[%s|%d|%f|%p|%c]"},
        {"padded to the written width", "[%8s|%-8d]", Args(), "[  (null)|(null)  ]", "[%8s|%-8d]"},
        {"fewer than conversions", "%d %s %d", Args(1, "a"), "1 a (null)", "1 a %d"},
        {"star without its conversion's argument", "%*d|%.*s", Args(8), "  (null)|(null)", "%*d|%.*s"},
        {"%n passes over no argument", "a%nb%d", Args(), "ab(null)", "ab%d"},
    };
    RunCases(aCases);
    // A null argument array reads nothing whatever the count.
    EXPECT_EQ(AGFormatMessage("%d", nullptr, 3, AG_FMT_POLICY_RAISE), "(null)");
    // The count of 3 must not be trusted when the array is null, or the formatter would read
    // through a null pointer.
    EXPECT_EQ(AGFormatMessage("%d", nullptr, 3, AG_FMT_POLICY_ENGINE), "%d");
}

TEST(AgFormat, ArgumentsAConversionDoesNotTakePrintInTheirOwnKind)
{
    static const int nTarget = 0;
    const void *p = &nTarget;
    const std::string strP = PointerText(p);
    const char *szNull = nullptr;
    // The argument's kind decides how it prints, while width and precision still apply. So "ab"
    // under %.1f is cut to "a", because precision limits the characters of a text. Integers are
    // the exception for floating conversions: 3 under %.1f becomes 3.0. A null text and nullptr
    // both print (null).
    const std::vector<FormatCase> aCases = {
        {"text for numbers", "%d|%u|%x|%c|%f|%e", Args("a", "b", "c", "d", "e", "f"), "a|b|c|d|e|f",
         "a|b|c|d|e|f"},
        {"text keeps width and precision", "[%5d|%-5x|%.1f]", Args("ab", "ab", "ab"), "[   ab|ab   |a]",
         "[   ab|ab   |a]"},
        {"numbers for %s", "%s|%s|%s|%s", Args(-5, 7u, 2.5, UINT64_MAX), "-5|7|2.5|18446744073709551615",
         "-5|7|2.5|18446744073709551615"},
        {"number for %s keeps its width", "[%4s|%-4s]", Args(42, 42), "[  42|42  ]", "[  42|42  ]"},
        {"null texts", "%s|%d|%s", Args(szNull, szNull, nullptr), "(null)|(null)|(null)",
         "(null)|(null)|(null)"},
        {"pointer for signed, unsigned and floating", "%d|%u|%f", Args(p, p, p),
         strP + "|" + strP + "|" + strP, strP + "|" + strP + "|" + strP},
        {"double for %p", "%p", Args(2.5), "2.5", "2.5"},
        {"integers for floating conversions", "%.1f|%g", Args(3, 7u), "3.0|7", "3.0|7"},
        {"integer for %p", "%p", Args((uintptr_t)0x1234), "0x1234", "0x1234"},
    };
    RunCases(aCases);
}

TEST(AgFormat, PoliciesDifferInWhatIsConvertedNotInHowWideIntegersAre)
{
    const char *szText = "abc";
    // The address points to nothing real. Only its value is printed, and a fixed value makes the
    // expected text the same on each run.
    const void *p = reinterpret_cast<const void *>((uintptr_t)0xbeef);
    // For a raise, 2.5 under %d is cut to 2 and 65.0 under %c becomes A. Values beyond 64 bits
    // stop at the nearest limit and NaN gives 0, since a plain C++ cast of them is undefined. For
    // integers the recorded size matters: a 4-byte -1 gives 4294967295 under %u, but %lu extends
    // its sign to 64 bits first. An 8-byte argument is read whole even under plain %u, where
    // printf would read an int.
    const std::vector<FormatCase> aCases = {
        // Raises match a number with any number; engine texts keep a double a double.
        {"double for integer conversions", "%d|%u|%x|%c", Args(2.5, 3.9, 255.0, 65.0), "2|3|ff|A",
         "2.5|3.9|255|65"},
        {"double out of range saturates", "%d|%d|%d", Args(1e300, -1e300, std::nan("")),
         "9223372036854775807|-9223372036854775808|0", "1e+300|-1e+300|nan"},
        // A text for %p is its address to a raise, its text to an engine text.
        {"text for %p", "%p", Args(szText), PointerText(szText), "abc"},
        // A pointer for %x is its address in hexadecimal to an engine text.
        {"pointer for %x", "%x|%#X", Args(p, p), "0xbeef|0xbeef", "beef|0XBEEF"},
        // Both read a 4-byte integer without a length modifier as int.
        {"32-bit integers without length modifier", "%u|%x|%d",
         Args((Int32_t)-1, (Int32_t)-1, (Uint32_t)0xFFFFFFFF), "4294967295|ffffffff|-1",
         "4294967295|ffffffff|-1"},
        {"a length modifier reads them whole in both", "%lu|%lld", Args((Int32_t)-1, (Uint32_t)0xFFFFFFFF),
         "18446744073709551615|4294967295", "18446744073709551615|4294967295"},
        {"64-bit integers are read whole in both", "%u|%d", Args((Int64_t)-1, (Uint64_t)UINT64_MAX),
         "18446744073709551615|-1", "18446744073709551615|-1"},
    };
    RunCases(aCases);
}

TEST(AgFormat, PercentNIsNeverPerformed)
{
    int nTarget = 7;
    // The pointer is consumed although nothing is stored through it, so %d gets the 5. If %n left
    // its argument in place, %d would print an address.
    const std::vector<AgFmtArg_t> aArgs = Args(&nTarget, 5);
    EXPECT_EQ(Raise("x%ny%d", aArgs), "xy5");
    EXPECT_EQ(Engine("x%ny%d", aArgs), "xy5");
    // Two arguments serve three %n conversions. The last one has none left and still prints
    // nothing, even under the engine policy, which keeps other unfed conversions as written.
    EXPECT_EQ(Engine("%hhn%lln%n", aArgs), "");
    // The 7 must survive: any store through the pointer would replace it with a character count.
    EXPECT_EQ(nTarget, 7);
}

TEST(AgFormat, WidthsAndPrecisionsAreCapped)
{
    // One character less than the cap, so that the padding and the single digit together fill
    // exactly AG_FMT_MAX_FIELD places.
    const std::string strPad(AG_FMT_MAX_FIELD - 1, ' ');
    // The written width has 20 digits and exceeds 64 bits, so reading it must stop at the cap and
    // not wrap around. UINT64_MAX taken as signed would be -1 and would left-justify in one place.
    // INT64_MIN has no positive counterpart in 64 bits, so it cannot simply be negated. A star
    // that meets a text or a double uses the argument up but ignores it: "x" is dropped and 5
    // prints without a width.
    const std::vector<FormatCase> aCases = {
        {"written width", "%99999999999999999999d", Args(1), strPad + "1", strPad + "1"},
        {"written precision", "%.99999f", Args(1.0), "1." + std::string(AG_FMT_MAX_FIELD, '0'),
         "1." + std::string(AG_FMT_MAX_FIELD, '0')},
        {"star width", "%*d", Args(INT64_MAX, 1), strPad + "1", strPad + "1"},
        {"huge unsigned star width", "%*d", Args(UINT64_MAX, 1), strPad + "1", strPad + "1"},
        {"most negative star width left-justifies", "%*d|", Args(INT64_MIN, 1), "1" + strPad + "|",
         "1" + strPad + "|"},
        {"negative star width left-justifies", "%*d|", Args(-3, 1), "1  |", "1  |"},
        {"negative star precision counts as none", "%.*s", Args(-1, "abc"), "abc", "abc"},
        {"star precision", "%.*s|%.*f", Args(2, "abc", 1, 2.25), "ab|2.2", "ab|2.2"},
        {"a star takes only an integer", "[%*d|%.*s]", Args("x", 5, 2.5, "abc"), "[5|abc]", "[5|abc]"},
        {"own kind keeps a capped width", "%99999s", Args(1), strPad + "1", strPad + "1"},
    };
    RunCases(aCases);
}

TEST(AgFormat, LongTextsGrowTheResultWhole)
{
    const std::string strLong(100000, 'x');
    // Both arguments point to the same 100000 characters. The one-conversion format leaves the
    // second unused, which is allowed.
    const std::vector<AgFmtArg_t> aArgs = Args(strLong.c_str(), strLong.c_str());
    EXPECT_EQ(Raise("<%s>", aArgs), "<" + strLong + ">");
    EXPECT_EQ(Engine("<%s|%s>", aArgs), "<" + strLong + "|" + strLong + ">");

    // Many wide fields, each beyond the formatter's small buffer.
    std::string strFormat;
    std::string strExpected;
    std::vector<AgFmtArg_t> aMany;
    for (int i = 0; i < 50; i++) {
        strFormat += "%300d;";
        // The padding shrinks with the number of digits: 7 gets 299 spaces and 49 gets 298, so
        // every field is 300 wide before its semicolon. Fifty of them make 15050 characters, which
        // also shows that earlier fields survive as the result grows.
        strExpected += std::string(300 - std::to_string(i).size(), ' ') + std::to_string(i) + ";";
        aMany.push_back(ag_fmt_arg(i));
    }
    EXPECT_EQ(Raise(strFormat.c_str(), aMany), strExpected);
    EXPECT_EQ(Engine(strFormat.c_str(), aMany), strExpected);
}

TEST(AgFormat, NullFormatGivesAnEmptyText)
{
    const std::vector<AgFmtArg_t> aArgs = Args(1);
    EXPECT_EQ(Raise(nullptr, aArgs), "");
    EXPECT_EQ(Engine(nullptr, aArgs), "");
}

TEST(AgFormat, ArgumentsAreRecordedWithKindAndWidth)
{
    // The size is recorded only for integers and is 0 for texts, pointers and doubles. The
    // formatter needs it to read a 4-byte integer as int when there is no length modifier.
    struct KindCase {
        const char *szName;
        AgFmtArg_t a;
        Uint8_t byKind;
        Uint8_t bySize;
    };
    char szBuf[8] = "buf";
    const unsigned char *pbyText = reinterpret_cast<const unsigned char *>("u");
    const signed char *psbText = reinterpret_cast<const signed char *>("s");
    int n = 0;
    // The expected sizes hold where long has 8 bytes. The signed enumeration uses sizeof because
    // the implementation may choose its underlying type.
    const KindCase aCases[] = {
        {"char array", ag_fmt_arg(szBuf), AG_FMT_TEXT, 0},
        {"literal", ag_fmt_arg("lit"), AG_FMT_TEXT, 0},
        {"unsigned char pointer", ag_fmt_arg(pbyText), AG_FMT_TEXT, 0},
        {"signed char pointer", ag_fmt_arg(psbText), AG_FMT_TEXT, 0},
        {"nullptr", ag_fmt_arg(nullptr), AG_FMT_TEXT, 0},
        {"int pointer", ag_fmt_arg(&n), AG_FMT_POINTER, 0},
        {"char", ag_fmt_arg('c'), AG_FMT_INT, 1},
        {"short", ag_fmt_arg((short)-1), AG_FMT_INT, 2},
        {"unsigned", ag_fmt_arg(1u), AG_FMT_UINT, 4},
        {"unsigned long", ag_fmt_arg(1ul), AG_FMT_UINT, 8},
        {"bool", ag_fmt_arg(true), AG_FMT_UINT, 1},
        {"unsigned enum", ag_fmt_arg(SmallKind::kOne), AG_FMT_UINT, 1},
        {"signed enum", ag_fmt_arg(kMinusTwo), AG_FMT_INT, sizeof(SignedKind)},
        {"float", ag_fmt_arg(1.5f), AG_FMT_DOUBLE, 0},
    };
    for (const KindCase &c : aCases) {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(c.a.byKind, c.byKind);
        EXPECT_EQ(c.a.bySize, c.bySize);
    }
    // The recorded text is the caller's own address and not a copy, so the buffer must stay alive
    // and unchanged until the message is built.
    EXPECT_EQ(ag_fmt_arg(szBuf).v.szText, szBuf);
    EXPECT_EQ(ag_fmt_arg(nullptr).v.szText, nullptr);
    // Widening to 64 bits keeps the sign: a short -1 is stored as -1, not as 65535.
    EXPECT_EQ(ag_fmt_arg((short)-1).v.lwInt, -1);
    EXPECT_EQ(ag_fmt_arg(1.5f).v.fDouble, 1.5);
}

} // namespace
