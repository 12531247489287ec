/*
 * Tests a growing string buffer: its start at 256 bytes, doubling on demand, reset, and appends of
 * characters, binary data, formatted text and length-prefixed values. The length excludes the
 * closing zero byte, for which a byte is kept. Tests fill the buffer to a chosen length first and
 * then append across the limit, reading maxlen to see whether it grew.
 */
#include <cstdarg>
#include <cstring>
#include <string>

#include "src/utils/support/stringinfo.h"
#include "tests/utils/mmgr/mcxt_test_env.h"

using StringInfoTest = ThreadTreeTest;

namespace {

// len must not be below the current length, as the difference becomes the size of the filler.
void FillTo(StringInfo str, Int_t len)
{
    std::string filler((size_t)(len - str->len), 'x');
    appendBinaryStringInfo(str, filler.data(), (Int_t)filler.size());
    ASSERT_EQ(str->len, len);
}

// Makes one formatting attempt with a fresh argument list; false means that the text did not fit
// and the caller would have to enlarge and retry.
bool TryVA(StringInfo str, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    bool ok = appendStringInfoVA(str, fmt, args);
    va_end(args);
    return ok;
}

} // namespace

TEST_F(StringInfoTest, StartsEmptyAndResetKeepsSize)
{
    StringInfo str = makeStringInfo();
    ASSERT_NE(str, nullptr);
    EXPECT_EQ(str->maxlen, 256);
    EXPECT_EQ(str->len, 0);
    EXPECT_STREQ(str->data, "");
    appendStringInfoString(str, "abc");
    str->cursor = 2;
    FillTo(str, 300);
    Int_t grown = str->maxlen;
    resetStringInfo(str);
    EXPECT_EQ(str->len, 0);
    EXPECT_EQ(str->cursor, 0);
    EXPECT_STREQ(str->data, "");
    EXPECT_EQ(str->maxlen, grown);
}

TEST_F(StringInfoTest, GrowthDoublesUntilItFits)
{
    // From 250 bytes, 5 more need 256 with the zero byte and still fit; 10 need 261, 300 need 551
    // and 2000 need 2251, so the size doubles to 512, 1024 and 4096.
    struct {
        Int_t append;
        Int_t maxlen;
    } cases[] = {{5, 256}, {10, 512}, {300, 1024}, {2000, 4096}};
    for (const auto &c : cases) {
        StringInfoData str;
        initStringInfo(&str);
        FillTo(&str, 250);
        std::string more((size_t)c.append, 'y');
        appendBinaryStringInfo(&str, more.data(), c.append);
        EXPECT_EQ(str.maxlen, c.maxlen) << c.append;
        EXPECT_EQ(str.len, 250 + c.append);
        EXPECT_EQ(str.data[str.len], '\0');
        EXPECT_EQ(str.data[250], 'y');
    }
}

TEST_F(StringInfoTest, CharGrowsOnlyWhenFull)
{
    StringInfoData str;
    initStringInfo(&str);
    FillTo(&str, 254);
    appendStringInfoChar(&str, 'a'); // len + 1 = 255 < 256
    EXPECT_EQ(str.maxlen, 256);
    appendStringInfoChar(&str, 'b'); // len + 1 = 256: grows
    EXPECT_EQ(str.maxlen, 512);
    EXPECT_EQ(str.len, 256);
    EXPECT_EQ(std::string(str.data + 254), "ab");
}

TEST_F(StringInfoTest, FormattedAppendGrowsAsNeeded)
{
    StringInfoData str;
    initStringInfo(&str);
    appendStringInfo(&str, "%s-%d", "page", 42);
    EXPECT_STREQ(str.data, "page-42");
    std::string big(1000, 'z');
    appendStringInfo(&str, "[%s]", big.c_str());
    EXPECT_EQ(str.len, 7 + 1002);
    EXPECT_EQ(str.maxlen, 1024); // enlarged by maxlen twice
    EXPECT_EQ(std::string(str.data + 7), "[" + big + "]");
}

TEST_F(StringInfoTest, FormatNeedsSeventeenBytesOfRoom)
{
    StringInfoData str;
    initStringInfo(&str);
    FillTo(&str, 239); // room = 256 - 239 - 1 = 16
    appendStringInfo(&str, "%d", 7);
    EXPECT_EQ(str.maxlen, 512); // enlarged before formatting
    EXPECT_EQ(std::string(str.data + 239), "7");

    StringInfoData va;
    initStringInfo(&va);
    FillTo(&va, 240); // room 15
    EXPECT_FALSE(TryVA(&va, "%d", 7));
    EXPECT_EQ(va.len, 240);
    EXPECT_EQ(va.data[240], '\0');
    EXPECT_EQ(va.maxlen, 256);

    // Reset keeps the 256 bytes, so the room can be worked out as before.
    resetStringInfo(&va);
    FillTo(&va, 239); // room 16: one attempt is made
    EXPECT_TRUE(TryVA(&va, "%d", 7));
    EXPECT_EQ(va.len, 240);
    // A text that would fill the room exactly counts as cut and is dropped.
    resetStringInfo(&va);
    FillTo(&va, 230); // room 25
    EXPECT_FALSE(TryVA(&va, "%s", std::string(24, 'q').c_str()));
    EXPECT_EQ(va.len, 230);
    EXPECT_EQ(va.data[230], '\0');
}

TEST_F(StringInfoTest, AppendsTextValue)
{
    unsigned char text[4 + 5];
    Uint32_t word = 9 | 0x40000000u; // flag bits above the 30-bit length are ignored
    // The length counts its own 4 bytes, so 9 means 5 bytes of text, which carry no closing zero.
    memcpy(text, &word, 4);
    memcpy(text + 4, "hello", 5);
    StringInfoData str;
    initStringInfo(&str);
    appendStringInfoText(&str, text);
    EXPECT_STREQ(str.data, "hello");
    EXPECT_EQ(str.len, 5);
}
