// Encoding numbers, names, aliases and the per-encoding character rules.
#include "src/utils/mb/pg_wchar.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/utils/mb/mb_errcodes.h"

namespace {

// Forwards to pg_verify_mbstr_len, which returns the number of characters on success and -1 for
// invalid text, so 0 is a good result for empty input.
int verify(int enc, const char *bytes, int len)
{
    return pg_verify_mbstr_len(enc, bytes, len);
}

} // namespace

TEST(EncodingNames, CanonicalNamesAreIndexedByNumber)
{
    // Each row's own number must equal its index. Code that picks a row by encoding number, as the
    // &pg_enc2name_tbl[PG_UTF8] check further down does, depends on this.
    for (int i = 0; i < _PG_LAST_ENCODING_; i++)
        EXPECT_EQ(pg_enc2name_tbl[i].encoding, i);
    EXPECT_STREQ(pg_encoding_to_char(0), "SQL_ASCII");
    EXPECT_STREQ(pg_encoding_to_char(6), "UTF8");
    EXPECT_STREQ(pg_encoding_to_char(21), "KOI8");
    EXPECT_STREQ(pg_encoding_to_char(22), "WIN");
    EXPECT_STREQ(pg_encoding_to_char(33), "GB18030");
    EXPECT_STREQ(pg_encoding_to_char(34), "UNICODE");
    // Numbers just past the last name and below zero give an empty string, not a null pointer, so
    // the result can be compared or printed without a check.
    EXPECT_STREQ(pg_encoding_to_char(35), "");
    EXPECT_STREQ(pg_encoding_to_char(-1), "");
}

TEST(EncodingNames, AliasesMatchAfterCleaning)
{
    // Lookup cleans the name and then needs a match on the whole of it. "ISO_8859-5" becomes
    // "iso88595" and gives 24, "U T F 8" becomes "utf8" and gives 6, while "utf8x" stays a
    // different word and gives -1.
    struct {
        const char *name;
        int encoding;
    } cases[] = {
        {"UTF-8", 6},   {"utf8", 6},          {"U T F 8", 6},      {"Utf_8", 6},       {"Unicode", 34},
        {"koi8-r", 21}, {"KOI8", 21},         {"ISO-8859-1", 8},   {"iso8859_10", 13}, {"ISO_8859-5", 24},
        {"GBK", 30},    {"CP936", -1},        {"Windows-936", 30}, {"win950", 29},     {"Shift_JIS", 28},
        {"abc", 19},    {"windows950", 29},   {"gb18030", 33},     {"SQL_ASCII", 0},   {"euc-tw", 4},
        {"", -1},       {"no-such-name", -1}, {"utf8x", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pg_char_to_encoding(c.name), c.encoding) << c.name;
    // Null and empty names are answered like unknown ones: -1 from the number lookup and a null
    // pointer from the row lookup.
    EXPECT_EQ(pg_char_to_encoding(nullptr), -1);
    EXPECT_EQ(pg_char_to_encname_struct(nullptr), nullptr);
    EXPECT_EQ(pg_char_to_encname_struct(""), nullptr);
}

TEST(EncodingNames, EveryAliasIsFoundAndTableIsClosed)
{
    // The size counts the 66 usable aliases. One more row with a null name closes the table at
    // index 66, so adding an alias means changing both checks.
    ASSERT_EQ(pg_encname_tbl_sz, 66u);
    EXPECT_EQ(pg_encname_tbl[66].name, nullptr);
    for (Uint64_t i = 0; i < pg_encname_tbl_sz; i++) {
        const pg_encname *p = pg_char_to_encname_struct(pg_encname_tbl[i].name);
        ASSERT_NE(p, nullptr) << pg_encname_tbl[i].name;
        // Comparing addresses shows that the lookup lands on this very row. A duplicate alias, or
        // one stored in a form that cleaning would alter, would fail here.
        EXPECT_EQ(p, &pg_encname_tbl[i]);
        if (i > 0) {
            // The order is strictly ascending by byte value, which also rules out equal
            // neighbours. A new alias has to go in at its sorted place.
            EXPECT_LT(strcmp(pg_encname_tbl[i - 1].name, pg_encname_tbl[i].name), 0);
        }
    }
}

TEST(EncodingNames, OverlongNameIsRefusedWithAnError)
{
    ELOGClearLastError();
    // The limit is 128 bytes and applies to the name as passed, before cleaning. A name of exactly
    // 128 bytes is still looked up and merely fails to match, so no error is recorded.
    std::string name(128, 'u');
    EXPECT_EQ(pg_char_to_encoding(name.c_str()), -1); // 128 bytes: looked up, no match
    EXPECT_EQ(ELOGGetLastError(), 0u);
    name = std::string(125, '-') + "utf8"; // 129 bytes, would clean to "utf8"
    EXPECT_EQ(pg_char_to_encoding(name.c_str()), -1);
    EXPECT_EQ(ELOGGetLastError(), MB_ERR_ENCODING_NAME_TOO_LONG);
    ELOGClearLastError();
    // The 124 hyphens plus 4 letters sit exactly on the limit. Cleaning removes the hyphens and
    // leaves "utf8", hence 6, whereas one more hyphen above was refused.
    name = std::string(124, '-') + "utf8"; // 128 bytes
    EXPECT_EQ(pg_char_to_encoding(name.c_str()), 6);
}

TEST(EncodingNames, CleaningKeepsOnlyAsciiLettersAndDigits)
{
    char out[32];
    // Underscore, hyphen, space and the two bytes 0xC3 0xA4 are dropped and letters are lowered.
    // The final x survives because it is a character of its own: the hex escape ends before it.
    EXPECT_STREQ(clean_encoding_name("ISO_8859-1 \xC3\xA4x", out), "iso88591x");
}

TEST(EncodingNames, ServerAndClientValidity)
{
    const int valid[] = {0, 6, 29, 30, 33, 34};
    // Running to 39 goes past the highest known number, 34, so that out-of-range numbers are
    // checked as well as known but refused ones.
    for (int e = 0; e < 40; e++) {
        bool expect = false;
        for (int v : valid)
            expect = expect || v == e;
        EXPECT_EQ(fzr_be_valid_encoding((Uint16_t)e), expect ? TRUE : FALSE) << e;
    }
    // The cast turns -1 into 65535, so this tests the top of the unsigned range and not a negative
    // number.
    EXPECT_EQ(fzr_be_valid_encoding((Uint16_t)-1), FALSE);
    EXPECT_EQ(pg_valid_server_encoding("gbk"), 30);
    // "latin1" is a known name with number 8, yet it is refused for the server and accepted for
    // the client. A result of -1 from the server check therefore does not mean that the name is
    // unknown.
    EXPECT_EQ(pg_valid_server_encoding("latin1"), -1);
    EXPECT_EQ(pg_valid_server_encoding("bogus"), -1);
    EXPECT_EQ(pg_valid_client_encoding("latin1"), 8);
    EXPECT_EQ(pg_valid_client_encoding("bogus"), -1);
}

TEST(CharacterRules, LengthTable)
{
    // The length is what the leading bytes announce, not what is present: "\xF0\x9F" holds two
    // bytes and gives 3. For GB18030 the second byte decides: 0x30, a digit, makes it 4, and 0x3A,
    // the first value after '9', makes it 2.
    struct {
        int encoding;
        const char *bytes;
        int len;
    } cases[] = {
        {PG_GB18030, "\x81\x30", 4},
        {PG_GB18030, "\x81\x3A", 2},
        {PG_GB18030, "A", 1},
        {PG_UTF8, "A", 1},
        {PG_UTF8, "\xC3\xA4", 2},
        {PG_UTF8, "\xE4\xB8\xAD", 3},
        {PG_UTF8, "\xF0\x9F", 3},
        {PG_UTF8, "\x80", 1},
        {PG_EUC_JP, "\x8E", 2},
        {PG_EUC_JP, "\x8F", 3},
        {PG_EUC_KR, "\xB0", 2},
        {PG_JOHAB, "a", 1},
        {PG_EUC_CN, "\x8E", 2},
        {PG_EUC_TW, "\x8E", 4},
        {PG_EUC_TW, "\x8F", 3},
        {PG_EUC_TW, "\xA1", 2},
        {PG_MULE_INTERNAL, "\x81", 2},
        {PG_MULE_INTERNAL, "\x9A", 3},
        {PG_MULE_INTERNAL, "\x95", 3},
        {PG_MULE_INTERNAL, "\x9D", 4},
        {PG_MULE_INTERNAL, "\x8E", 1},
        {PG_SJIS, "\xA1", 1},
        {PG_SJIS, "\xDF", 1},
        {PG_SJIS, "\x81", 2},
        {PG_SJIS, "\xE0", 2},
        {PG_BIG5, "\xA4", 2},
        {PG_GBK, "\xD6", 2},
        {PG_UHC, "\xB0", 2},
        {PG_LATIN1, "\xE4", 1},
        {PG_WIN1250, "\xE4", 1},
        {PG_UNICODE, "\xE4", 1},
        {35, "\xE4", 1},
        {-7, "\xE4", 1},
    };
    // The last two rows use 35 and -7, which name no encoding. They fall back to a length of 1, so
    // a loop that advances by this result still moves forward.
    for (const auto &c : cases)
        EXPECT_EQ(pg_encoding_mblen(c.encoding, c.bytes), c.len)
            << c.encoding << " " << (int)(unsigned char)c.bytes[0];

    // Indexed by encoding number, 0 to 33. PG_UNICODE is number 34 and has no entry here, which is
    // why its maximum of 1 is checked separately below.
    const int maxlen[PG_WCHAR_TABLE_SIZE] = {1, 3, 3, 3, 3, 3, 4, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                             1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 1, 4};
    for (int e = 0; e < PG_WCHAR_TABLE_SIZE; e++)
        EXPECT_EQ(pg_encoding_max_length(e), maxlen[e]) << e;
    EXPECT_EQ(pg_encoding_max_length(PG_UNICODE), 1);
    EXPECT_EQ(pg_mic_mblen((const unsigned char *)"\x9C"), 4);
}

TEST(CharacterRules, WideCharacterConversion)
{
    // Prefix bytes may vanish from the value: for "\x8F\xB0\xC1" the 0x8F is dropped and 0xC1
    // leaves only 0x01, giving 0xB001. In the internal form "\x81\xE9" the lead moves to the third
    // byte, giving 0x8100E9, while 0x9A is dropped in favour of the byte after it.
    struct {
        // The converter is called directly, not through pg_wchar_table, so a wrong table entry
        // cannot hide a wrong conversion. The wiring is checked for two encodings after the loop.
        mb2wchar_with_len_converter fn;
        const char *bytes;
        // The length handed to the converter, which may be less than the bytes supplied: the last
        // row holds two bytes but passes 1.
        int len;
        std::vector<pg_wchar> expect;
    } cases[] = {
        {pg_euccn2wchar_with_len, "\x8E\x41\x42", 3, {0x0142}},
        {pg_euccn2wchar_with_len, "\x8E\x41", 2, {0x8E41}}, // too short for 0x8E's form: a pair
        {pg_euc2wchar_with_len, "\x8E\xB1", 2, {0xB1}},
        {pg_euc2wchar_with_len, "\x8F\xB0\xC1x", 4, {0xB001, 'x'}},
        {pg_euc2wchar_with_len, "\xB0\xA1", 2, {0xB0A1}},
        {pg_euc2wchar_with_len, "a\xB0", 2, {'a', 0xB0}}, // lone lead at the end
        {pg_euctw2wchar_with_len, "\x8E\xA2\xA1\xA1", 4, {0xA2A1A1}},
        {pg_utf2wchar_with_len, "\xE4\xB8\xAD\xC3\xA4z", 6, {0x4E2D, 0xE4, 'z'}},
        {pg_utf2wchar_with_len, "\xE4\xB8", 2, {0xE4, 0xB8}}, // truncated form: bytes alone
        {pg_mule2wchar_with_len, "\x81\xE9", 2, {0x8100E9}},
        {pg_mule2wchar_with_len, "\x9A\xA0\xB1", 3, {0xA000B1}},
        {pg_mule2wchar_with_len, "\x92\xB0\xA1", 3, {0x92B0A1}},
        {pg_mule2wchar_with_len, "\x9C\xF5\xA1\xA1", 4, {0xF5A1A1}},
        {pg_gbk2wchar_with_len,
         "\xD6\xD0"
         "a\xB0",
         4,
         {0xD6D0, 'a', 0xB0}},
        {pg_ascii2wchar_with_len, "ab\0cd", 5, {'a', 'b'}}, // stops at a zero byte
        {pg_latin12wchar_with_len, "\xE4\xF6", 1, {0xE4}},  // stops when the length is used
    };
    for (const auto &c : cases) {
        pg_wchar out[16];
        // The filler is not zero, so the zero found at out[n] afterwards must have been written by
        // the converter.
        for (auto &w : out)
            w = 0xDEADBEEF;
        int n = c.fn((const unsigned char *)c.bytes, out, c.len);
        // This has to stop the test on a mismatch, because the loop below uses n as the bound for
        // reading c.expect.
        ASSERT_EQ(n, (int)c.expect.size()) << c.bytes;
        for (int i = 0; i < n; i++)
            EXPECT_EQ(out[i], c.expect[i]) << c.bytes << " char " << i;
        // The closing zero is not part of the returned count, so an output buffer needs room for
        // one value more than the number of characters.
        EXPECT_EQ(out[n], 0u);
    }
    EXPECT_EQ(pg_wchar_table[PG_EUC_CN].mb2wchar_with_len, pg_euccn2wchar_with_len);
    // GB18030 uses the single-byte converter, so its wide form holds one value per byte, even
    // though the length table above knows two-byte and four-byte characters.
    EXPECT_EQ(pg_wchar_table[PG_GB18030].mb2wchar_with_len, pg_latin12wchar_with_len);
}

TEST(CharacterRules, Utf8Legality)
{
    // The bytes must form exactly one character of the given length, so "abcde" and empty input
    // fail. The edges are overlong forms (C0 80, E0 80 80, F0 8F BF BF), the surrogate ED A0 80,
    // and the top of the range: F4 8F BF BF is U+10FFFF and legal, F4 90 80 80 lies beyond it.
    struct {
        const char *bytes;
        int len;
        bool legal;
    } cases[] = {
        {"\xE4\xB8\xAD", 3, true},
        {"\xE0\x80\x80", 3, false},
        {"\xED\xA0\x80", 3, false},
        {"\xF4\x90\x80\x80", 4, false},
        {"\xF4\x8F\xBF\xBF", 4, true},
        {"\xF0\x8F\xBF\xBF", 4, false},
        {"\xF0\x90\x80\x80", 4, true},
        {"\xC0\x80", 2, false},
        {"\xC1\xBF", 2, false},
        {"\xC2\x80", 2, true},
        {"\xF5\x80\x80\x80", 4, false},
        {"A", 1, true},
        {"\x80", 1, false},
        {"\xE4\xB8\x41", 3, false},
        {"abcde", 5, false},
        {"", 0, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pg_utf8_islegal((const unsigned char *)c.bytes, c.len), c.legal ? TRUE : FALSE) << c.len;
}

TEST(CharacterRules, Verification)
{
    EXPECT_EQ(verify(PG_UTF8, "abc", 3), 3);
    // A zero byte inside the given length makes the text invalid. This holds for SQL_ASCII too,
    // which accepts every other byte.
    EXPECT_EQ(verify(PG_UTF8, "a\0c", 3), -1);
    EXPECT_EQ(verify(PG_SQL_ASCII, "hello", 5), 5);
    EXPECT_EQ(verify(PG_SQL_ASCII, "he\0lo", 5), -1);
    EXPECT_EQ(verify(PG_LATIN1, "\xE4\xF6", 2), 2);
    // The result counts characters, not bytes: a three-byte and a two-byte character make 2.
    EXPECT_EQ(verify(PG_UTF8, "\xE4\xB8\xAD\xC3\xA4", 5), 2);
    // A four-byte character: the lead counts three, the fourth byte is an
    // illegal lead.
    EXPECT_EQ(verify(PG_UTF8, "\xF0\x9F\x98\x80", 4), -1);
    EXPECT_EQ(verify(PG_UTF8, "\xE4\xB8", 2), -1);
    EXPECT_EQ(verify(PG_GBK, "\xD6\xD0", 2), 1);
    EXPECT_EQ(verify(PG_GBK, "\xD6", 1), -1);
    // The digit 0x30 in second place announces four bytes, so these four are one character. With
    // only three of them, as in the next check, the character is cut short and the text is
    // refused.
    EXPECT_EQ(verify(PG_GB18030, "\x81\x30\x81\x30", 4), 1);
    EXPECT_EQ(verify(PG_GB18030, "\x81\x30\x81", 3), -1);
    EXPECT_EQ(verify(PG_GB18030, "\x81", 1), -1);
    EXPECT_EQ(verify(PG_BIG5, "\xA4\x40", 2), 1);
    // PG_UNICODE text is judged here by the UTF-8 rules: three bytes count as one character and
    // the overlong E0 80 80 is refused, although pg_encoding_mblen reports 1 for this encoding.
    EXPECT_EQ(verify(PG_UNICODE, "\xE4\xB8\xAD", 3), 1);
    EXPECT_EQ(verify(PG_UNICODE, "\xE0\x80\x80", 3), -1);
    // A length of zero or less is empty text, valid with 0 characters. It must not be confused
    // with -1.
    EXPECT_EQ(verify(PG_UTF8, "abc", 0), 0);
    EXPECT_EQ(verify(PG_SQL_ASCII, "abc", -4), 0);
    EXPECT_EQ(verify(PG_UTF8, "abc", -4), 0);
    // The verifier reads nothing past the given length: the buffer below
    // ends right after its lead byte (checked by AddressSanitizer).
    char *lead = new char[1]{'\x81'};
    // GB18030 normally looks at a second byte to choose between two and four bytes. With a length
    // of 1 the remaining length has to be tested before that byte is read.
    EXPECT_EQ(verify(PG_GB18030, lead, 1), -1);
    EXPECT_EQ(verify(PG_GBK, lead, 1), -1);
    delete[] lead;

    // The current encoding is SQL_ASCII: every text without zero bytes is valid.
    EXPECT_EQ(g_CurEncoding, PG_SQL_ASCII);
    // This call takes no encoding and uses g_CurEncoding. The bytes FF FE can never occur in
    // UTF-8, so they pass only because SQL_ASCII is current.
    EXPECT_TRUE(pg_verifymbstr("\xFF\xFE", 2));
    EXPECT_FALSE(pg_verifymbstr("a\0", 2));
    EXPECT_EQ(pg_getvalid_mbstr_len("\xFF\xFE", 2), 2);
    EXPECT_EQ(pg_getvalid_mbstr_len("a\0", 2), -1);
}

TEST(CharacterRules, ValidPrefixInAMultibyteCurrentEncoding)
{
    // The encoding is a global shared with the other tests. Only EXPECT checks stand between here
    // and the restore, because a failing ASSERT would return early and leave UTF-8 set.
    pg_enc saved = g_CurEncoding;
    g_CurEncoding = PG_UTF8;
    // The result is a length in bytes, 5 here for three characters, unlike the character count
    // that pg_verify_mbstr_len returns.
    EXPECT_EQ(pg_getvalid_mbstr_len("ab\xE4\xB8\xAD", 5), 5);
    // An illegal or cut-off character ends the valid prefix, leaving the 2 bytes of "ab". A zero
    // byte is treated differently: it makes the whole call return -1, as the last length check
    // shows.
    EXPECT_EQ(pg_getvalid_mbstr_len("ab\xE0\x80\x80z", 6), 2);
    EXPECT_EQ(pg_getvalid_mbstr_len("ab\xE4\xB8", 4), 2);
    EXPECT_EQ(pg_getvalid_mbstr_len("ab\0z", 4), -1);
    EXPECT_FALSE(pg_verifymbstr("\xE4\xB8", 2));
    g_CurEncoding = saved;
}

TEST(CharacterRules, DetectEncoding)
{
    EXPECT_EQ(pg_detect_mbstr_encoding("\xE4\xB8\xAD", 3), PG_UTF8);
    // The same six bytes are two UTF-8 characters and also three GBK pairs, and GBK wins. The
    // three bytes above leave a lone 0xAD after one pair, so GBK is ruled out there and UTF-8 is
    // reported.
    EXPECT_EQ(pg_detect_mbstr_encoding("\xE4\xB8\xAD\xE6\x96\x87", 6), PG_GBK);
    EXPECT_EQ(pg_detect_mbstr_encoding("plain text", 10), PG_GBK);
    EXPECT_EQ(pg_detect_mbstr_encoding("ab\0cd", 5), -1);
    // Lead byte on the last position: neither GBK, UTF-8, GB18030 nor BIG5.
    EXPECT_EQ(pg_detect_mbstr_encoding("ab\xB0", 3), -1);
}

TEST(CharacterRules, UnicodeToUtf8)
{
    // The values sit on the edges where the length changes: 0x7F and 0x80, 0x7FF, 0xFFFF and
    // 0x10000. For 0x4E2D the top four bits give 0xE0 + 0x4, the middle six 0x80 + 0x38 and the
    // low six 0x80 + 0x2D, that is E4 B8 AD.
    struct {
        pg_wchar c;
        const char *utf8;
        int len;
    } cases[] = {
        {0x41, "A", 1},
        {0x7F, "\x7F", 1},
        {0x80, "\xC2\x80", 2},
        {0x7FF, "\xDF\xBF", 2},
        {0x4E2D, "\xE4\xB8\xAD", 3},
        {0xFFFF, "\xEF\xBF\xBF", 3},
        {0x10000, "\xF0\x90\x80\x80", 4},
        {0x1F600, "\xF0\x9F\x98\x80", 4},
    };
    for (const auto &c : cases) {
        // Five bytes leave one spare after the longest result, so a write past the character would
        // show. Callers that want a C string have to supply the zero byte themselves.
        unsigned char out[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
        EXPECT_EQ(unicode_to_utf8(c.c, out), out);
        EXPECT_EQ(memcmp(out, c.utf8, c.len), 0) << std::hex << c.c;
        EXPECT_EQ(out[c.len], 0xAA) << "no terminator is written";
    }
}

TEST(WideStrings, LengthAndComparison)
{
    const pg_wchar abc[] = {'a', 'b', 'c', 0};
    const pg_wchar abd[] = {'a', 'b', 'd', 0};
    const pg_wchar ab[] = {'a', 'b', 0};
    const pg_wchar wide[] = {0xE4, 'x', 0};
    const pg_wchar empty[] = {0};
    EXPECT_EQ(pg_wchar_strlen(abc), 3u);
    EXPECT_EQ(pg_wchar_strlen(empty), 0u);

    EXPECT_EQ(pg_wchar_strncmp(abc, abd, 2), 0);
    EXPECT_EQ(pg_wchar_strncmp(abc, abd, 0), 0);
    EXPECT_LT(pg_wchar_strncmp(abc, abd, 3), 0);
    EXPECT_GT(pg_wchar_strncmp(abd, abc, 3), 0);
    // The shorter string's closing zero takes part in the comparison: 'c' against 0 makes the
    // longer string greater.
    EXPECT_GT(pg_wchar_strncmp(abc, ab, 5), 0);
    // Equal strings end the comparison at their closing zero, so a limit of 100 does not read
    // beyond these three-element arrays.
    EXPECT_EQ(pg_wchar_strncmp(ab, ab, 100), 0);

    EXPECT_EQ(pg_char_and_wchar_strncmp("abc", abc, 3), 0);
    EXPECT_LT(pg_char_and_wchar_strncmp("abc", abd, 3), 0);
    EXPECT_EQ(pg_char_and_wchar_strncmp("abz", abd, 2), 0);
    EXPECT_EQ(pg_char_and_wchar_strcmp("ab", ab), 0);
    EXPECT_LT(pg_char_and_wchar_strcmp("ab", abc), 0);
    EXPECT_GT(pg_char_and_wchar_strcmp("abd", abc), 0);
    // Bytes above 0x7F compare as the unsigned character they are.
    EXPECT_EQ(pg_char_and_wchar_strcmp("\xE4x", wide), 0);
    EXPECT_LT(pg_char_and_wchar_strcmp("\xE4w", wide), 0);
    EXPECT_GT(pg_char_and_wchar_strcmp("\xE4y", wide), 0);
    EXPECT_EQ(pg_char_and_wchar_strncmp("\xE4x", wide, 2), 0);
    EXPECT_GT(pg_char_and_wchar_strncmp("\xE5", wide, 1), 0);
}

TEST(FullWidthTable, RowsMatchTheirCodePoints)
{
    // Row i here, character i of the ascii string and row i of the table belong together. Usually
    // the code point is the ASCII value plus 0xFEE0, as 0x21 becomes 0xFF01; the space, '^', '`'
    // and '~' are exceptions and must be listed by hand.
    const pg_wchar cps[FULL_WIDTH_CHAR_ROWS] = {0x3000, 0xFF01, 0xFF03, 0xFF05, 0xFF06, 0xFF08, 0xFF09,
                                                0xFF0A, 0xFF0B, 0xFF0C, 0xFF0D, 0xFF0F, 0xFF1A, 0xFF1B,
                                                0xFF1C, 0xFF1D, 0xFF1E, 0xFF1F, 0xFF20, 0xFF3B, 0xFF3D,
                                                0xFE3F, 0x2018, 0xFF5C, 0x223C};
    const char ascii[] = " !#%&()*+,-/:;<=>?@[]^`|~";
    for (int i = 0; i < FULL_WIDTH_CHAR_ROWS; i++) {
        // Zeroed because unicode_to_utf8 writes no terminator and the comparison below reads a C
        // string.
        unsigned char utf8[5] = {0};
        unicode_to_utf8(cps[i], utf8);
        EXPECT_EQ(g_full_width_char_table[i][0][0], ascii[i]);
        EXPECT_EQ(g_full_width_char_table[i][0][1], '\0');
        EXPECT_STREQ(g_full_width_char_table[i][1], (const char *)utf8) << i;
        EXPECT_EQ(strlen(g_full_width_char_table[i][2]), 2u);
        EXPECT_EQ((unsigned char)g_full_width_char_table[i][2][0], i == 0 ? 0xA1 : 0xA3);
    }
    // The two-byte column follows the ASCII value with its high bit set: '~' is 0x7E, so its
    // second byte is 0xFE.
    EXPECT_STREQ(g_full_width_char_table[24][2], "\xA3\xFE");
}

namespace {

// Builds the thread's variable block before each test and destroys it afterwards, so an encoding
// set by one test is gone in the next. No memory contexts are initialised, as these tests need
// none.
class ThreadEncoding : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OSInitialize()); }
    void TearDown() override { OSDestroy(); }
};

} // namespace

TEST_F(ThreadEncoding, DefaultsAndSetting)
{
    EXPECT_EQ(GetDatabaseEncoding(), PG_SQL_ASCII);
    EXPECT_STREQ(GetDatabaseEncodingName(), "SQL_ASCII");
    // The client encoding is kept as a pointer into the name table, so it is compared by address.
    EXPECT_EQ(UTVars()->pClientEncoding, &pg_enc2name_tbl[0]);

    ELOGClearLastError();
    SetDatabaseEncoding(PG_UTF8);
    EXPECT_EQ(ELOGGetLastError(), 0u);
    EXPECT_EQ(GetDatabaseEncoding(), PG_UTF8);
    EXPECT_STREQ(GetDatabaseEncodingName(), "UTF8");
    EXPECT_EQ(pg_database_encoding_max_length(), 4);
    // The variants with trailing underscores do not follow SetDatabaseEncoding: they still report
    // SQL_ASCII and a maximum length of 1 after the change to UTF-8.
    EXPECT_EQ(GetDatabaseEncoding__(), PG_SQL_ASCII);
    EXPECT_EQ(pg_database_encoding_max_length__(), 1);

    // The default for the client is taken from the database encoding in force at this moment,
    // UTF-8, so it must be called after the setting.
    SetDefaultClientEncoding();
    EXPECT_EQ(UTVars()->pClientEncoding, &pg_enc2name_tbl[PG_UTF8]);

    // 31 to 34 are stored with an error recorded.
    SetDatabaseEncoding(PG_GB18030);
    EXPECT_EQ(ELOGGetLastError(), MB_ERR_DATABASE_ENCODING);
    EXPECT_EQ(GetDatabaseEncoding(), PG_GB18030);
    EXPECT_EQ(pg_database_encoding_max_length(), 4);

    // Numbers outside the table change nothing.
    ELOGClearLastError();
    SetDatabaseEncoding(35);
    EXPECT_EQ(ELOGGetLastError(), MB_ERR_DATABASE_ENCODING);
    EXPECT_EQ(GetDatabaseEncoding(), PG_GB18030);
    ELOGClearLastError();
    // Both out-of-range numbers leave the setting alone, but only 35 records an error. A caller
    // cannot detect a negative number through the last error.
    SetDatabaseEncoding(-1);
    EXPECT_EQ(ELOGGetLastError(), 0u);
    EXPECT_EQ(GetDatabaseEncoding(), PG_GB18030);
}

TEST_F(ThreadEncoding, EachThreadHasItsOwn)
{
    SetDatabaseEncoding(PG_GBK);
    int seen = -1;
    std::thread other([&] {
        // A new thread starts without a variable block. A failing ASSERT leaves only the lambda;
        // seen then stays -1 and the check after the join fails.
        ASSERT_EQ(gt_Vars, nullptr);
        ThreadVarP_t block = os_new_thread_vars();
        ASSERT_NE(block, nullptr);
        // The block has to be made current before InitThreadVars, which takes no argument and
        // works on the current block.
        ThreadVarsSwitchTo(block);
        InitThreadVars();
        seen = GetDatabaseEncoding();
        SetDatabaseEncoding(PG_UTF8);
        // Detach first, so that the thread's pointer does not refer to the block once it is freed.
        ThreadVarsSwitchTo(nullptr);
        os_free_thread_vars(block);
    });
    // The join must come before seen is read, since the other thread writes it without a lock.
    other.join();
    EXPECT_EQ(seen, PG_SQL_ASCII);
    EXPECT_EQ(GetDatabaseEncoding(), PG_GBK);
}

TEST(EncodingMessages, EveryCodeRaisedHasItsText)
{
    // The message registry outlives a single test. It is emptied here so that only texts from this
    // file can satisfy the checks, and again at the end so that nothing is left for later tests.
    elog_registry_reset();
    ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
    // A new error code of this module has to be added to this list by hand, or its missing text
    // goes unnoticed.
    for (Uint32_t code :
         {MB_ERR_UTF_UNTRANSLATABLE, MB_ERR_INVALID_ENCODING_NUMBER, MB_ERR_LOCAL_UNTRANSLATABLE,
          MB_ERR_ENCODING_NAME_TOO_LONG, MB_ERR_DATABASE_ENCODING})
        EXPECT_NE(ELOGGetRegisteredFormat(code), nullptr) << std::hex << code;
    ELOGSetLastError_(MB_ERR_INVALID_ENCODING_NUMBER, 35);
    EXPECT_STREQ(ELOGGetLastErrorMsg(), "无效的编码编号: 35");
    ELOGClearLastError();
    elog_registry_reset();
}
