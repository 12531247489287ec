// Client encodings: names and aliases, valid client and server encodings,
// character lengths, and lengths that never pass the remaining bytes.
#include <gtest/gtest.h>

#include "client/flq_encoding.h"

TEST(FlqEncoding, NamesAndAliases)
{
    struct {
        const char *name;
        Int32_t encoding;
    } cases[] = {
        {"UTF-8", 6}, {"utf8", 6},        {"Unicode", 6},  {"GB-18030", 33}, {"latin-1", 8}, {"win1258", 19},
        {"ABC", 19},  {"windows950", 29}, {"sqlascii", 0}, {"nonsense", -1}, {"", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(zq_char_to_encoding(c.name), c.encoding) << c.name;
    }
    EXPECT_EQ(zq_char_to_encoding(nullptr), -1);
    EXPECT_EQ(zq_char_to_encoding(std::string(65, 'a').c_str()), -1);
    EXPECT_EQ(zq_valid_server_encoding("SJIS"), -1);
    EXPECT_EQ(zq_valid_client_encoding("SJIS"), 28);
    EXPECT_STREQ(zq_encoding_to_char(34), "");
    EXPECT_STREQ(zq_encoding_to_char(33), "GB18030");
    EXPECT_STREQ(zq_encoding_to_char(6), "UNICODE");
    // The alias table is sorted for the binary search.
    for (Uint32_t i = 1; i < zq_encname_tbl_sz; i++) {
        EXPECT_LT(strcmp(zq_encname_tbl[i - 1].name, zq_encname_tbl[i].name), 0) << i;
    }
}

TEST(FlqEncoding, CharacterLengths)
{
    const Uint8_t gb4[] = {0x81, 0x30, 0};
    const Uint8_t gb2[] = {0x81, 0x41, 0};
    const Uint8_t f0[] = {0xF0, 0x9F, 0x98, 0};
    const Uint8_t euctw[] = {0x8E, 0xA1, 0xA1, 0xA1, 0};
    EXPECT_EQ(FLQmblen(gb4, 33), 4);
    EXPECT_EQ(FLQmblen(gb2, 33), 2);
    EXPECT_EQ(zq_encoding_mblen(6, f0), 3);
    EXPECT_EQ(zq_encoding_mblen(99, f0), 1);
    EXPECT_EQ(zq_encoding_mblen(4, euctw), 4);
    EXPECT_EQ(zq_encoding_max_length(6), 3);
    // Bounded: the length never passes what is left, and a lone lead byte
    // is not followed into the next one.
    EXPECT_EQ(zq_encoding_mblen_n(33, gb4, 1), 1);
    EXPECT_EQ(zq_encoding_mblen_n(4, euctw, 2), 2);
    EXPECT_EQ(zq_encoding_mblen_n(6, f0, 3), 3);
}

TEST(FlqEncoding, ConversionsStopAtTheByteCount)
{
    zq_wchar out[8];
    const Uint8_t utf[] = {0xE4, 0xB8, 0xAD, 'a'};
    EXPECT_EQ(zq_mb2wchar_with_len(6, utf, out, 4), 2);
    EXPECT_EQ(out[0], 0x4E2Du);
    EXPECT_EQ(out[1], (zq_wchar)'a');
    EXPECT_EQ(out[2], 0u);
    // Two bytes of a three-byte form: each stands alone.
    EXPECT_EQ(zq_mb2wchar_with_len(6, utf, out, 2), 2);
    EXPECT_EQ(out[0], 0xE4u);
    EXPECT_EQ(zq_mb2wchar_with_len(30, utf, out, 4), -1);
}
