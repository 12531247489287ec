// Bounded formatting and the byte-wise upper-case conversion.
#include "src/os/os_snprintf.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(OsSnprintf, AnswersLengthOrMinusOneWhenCut)
{
    char buf[4];
    EXPECT_EQ(os_snprintf(buf, sizeof buf, "%s", "abcd"), -1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(os_snprintf(buf, sizeof buf, "%s", "abc"), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(os_snprintf(buf, sizeof buf, "%d", 7), 1);
    EXPECT_EQ(os_snprintf(nullptr, 0, "%s", "abcdef"), 6);
}

TEST(OsSnprintf, StruprTouchesOnlyAsciiLetters)
{
    // "mixed" plus the UTF-8 bytes of a CJK character and every high byte.
    char text[300];
    strcpy(text, "ab-Zz09\xE4\xB8\xAD"
                 "x");
    EXPECT_STREQ(_strupr(text), "AB-ZZ09\xE4\xB8\xAD"
                                "X");

    for (int i = 0; i < 256; ++i) {
        unsigned char want = (i >= 'a' && i <= 'z') ? (unsigned char)(i - 32) : (unsigned char)i;
        EXPECT_EQ(upperTable[i], want) << i;
    }
    EXPECT_EQ(_strupr(nullptr), nullptr);
    char empty[1] = "";
    EXPECT_EQ(_strupr(empty), empty);
}
