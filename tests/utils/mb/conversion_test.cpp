// Encoding conversions: converter names, the local encoding from LANG,
// whole-string conversion through iconv into memory contexts, code-map
// conversion and the MULE internal form.
#include "src/utils/mb/mb_conv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/utils/mb/mb_errcodes.h"

namespace {

// "中文" in GBK and in UTF-8.
const char kGbk[] = "\xD6\xD0\xCE\xC4";
const char kUtf8[] = "\xE4\xB8\xAD\xE6\x96\x87";

// Sets or clears LANG for one test and puts the old value back.
class LangSetting {
public:
    explicit LangSetting(const char *value)
    {
        const char *old = getenv("LANG");
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        if (value)
            setenv("LANG", value, 1);
        else
            unsetenv("LANG");
    }
    ~LangSetting()
    {
        if (m_had)
            setenv("LANG", m_old.c_str(), 1);
        else
            unsetenv("LANG");
    }

private:
    bool m_had = false;
    std::string m_old;
};

// Makes g_CurEncoding something else for one test.
class CurEncoding {
public:
    explicit CurEncoding(pg_enc e) : m_saved(g_CurEncoding) { g_CurEncoding = e; }
    ~CurEncoding() { g_CurEncoding = m_saved; }

private:
    pg_enc m_saved;
};

class Conversion : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(MemoryContextInit());
        ELOGClearLastError();
    }
    void TearDown() override
    {
        MemoryContextFinal();
        OSDestroy();
    }
};

} // namespace

TEST(CharsetNames, NumbersAndNames)
{
    EXPECT_EQ(fzr_get_character_code("UTF-8"), 6);
    EXPECT_EQ(fzr_get_character_code("UTF8"), 35);
    EXPECT_EQ(fzr_get_character_code("utf-8"), 35);
    EXPECT_EQ(fzr_get_character_code("UNICODE"), 34);
    EXPECT_EQ(fzr_get_character_code("SQL_ASCII"), 0);
    EXPECT_EQ(fzr_get_character_code("OTHER"), 35);
    EXPECT_EQ(fzr_get_character_code(nullptr), 35);

    EXPECT_STREQ(fzr_get_character_code_name(0), "SQL_ASCII");
    EXPECT_STREQ(fzr_get_character_code_name(6), "UTF-8");
    EXPECT_STREQ(fzr_get_character_code_name(33), "GB18030");
    EXPECT_STREQ(fzr_get_character_code_name(34), "UNICODE");
    EXPECT_STREQ(fzr_get_character_code_name(35), "OTHER");
    EXPECT_STREQ(fzr_get_character_code_name(-1), "OTHER");
    // Every other number names its canonical encoding.
    for (int i = 1; i < 35; i++) {
        if (i != 6) {
            EXPECT_STREQ(fzr_get_character_code_name((Int16_t)i), pg_encoding_to_char(i)) << i;
        }
    }

    EncodedString_t s;
    char text[] = "x";
    fzr_make_encoded_string(&s, 30, text);
    EXPECT_EQ(s.swCharacterCode, 30);
    EXPECT_EQ(s.pstrEncodedString, text);
    EXPECT_EQ(s.sdwPos, -1);
    EXPECT_EQ(s.swStatus, 0);
}

TEST(CharsetNames, LocalEncodingFromLang)
{
    struct {
        const char *lang;
        int encoding;
    } cases[] = {
        {"zh_CN.GB18030", 33}, {"zh_CN.UTF-8", 6}, {"en_US.Utf-8", 0}, {"zh_CN.gbk", 30}, {"GBK.utf8", 30},
        {"zh_TW.BIG5", 29},    {"zh_TW.Big5", 0},  {"C", 0},           {nullptr, 0},
    };
    for (const auto &c : cases) {
        LangSetting lang(c.lang);
        EXPECT_EQ(fzr_get_local_encoding(), c.encoding) << (c.lang ? c.lang : "(unset)");
    }
}

TEST_F(Conversion, GbkToUtf8IntoTheCurrentMemoryContext)
{
    char *out = nullptr;
    ASSERT_EQ(fzr_convert_encoding(PG_GBK, kGbk, 4, PG_UTF8, &out), 6);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, kUtf8);
    EXPECT_TRUE(MemoryContextContains(UTVars()->pCurrentMemoryContext, out));
    EXPECT_GE(GetMemoryChunkSpace(out), 15u);

    char *back = nullptr;
    ASSERT_EQ(fzr_convert_encoding(PG_UTF8, out, 6, PG_GB18030, &back), 4);
    EXPECT_STREQ(back, kGbk);

    Int32_t len = -1;
    char *r = nullptr;
    EXPECT_EQ(fzr_string_encoding_convert(PG_GBK, kGbk, 4, PG_UTF8, &r, &len), 0);
    EXPECT_EQ(len, 6);
    EXPECT_STREQ(r, kUtf8);
    EXPECT_EQ(fzr_string_encoding_convert(PG_GBK, kGbk, 4, PG_UTF8, &r, nullptr), 0);
}

TEST_F(Conversion, ConversionFailures)
{
    char *out = (char *)"untouched";
    EXPECT_EQ(fzr_convert_encoding(PG_GBK, kGbk, 0, PG_UTF8, &out), 0);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(fzr_convert_encoding(PG_GBK, nullptr, 4, PG_UTF8, &out), -1);
    EXPECT_EQ(fzr_convert_encoding(PG_GBK, kGbk, 4, PG_UTF8, nullptr), -1);
    EXPECT_EQ(fzr_convert_encoding(PG_GBK, kGbk, -2, PG_UTF8, &out), -1);
    // A converter the library does not know, an out-of-range number, an
    // incomplete character and an invalid one.
    EXPECT_EQ(fzr_convert_encoding(PG_SQL_ASCII, "abc", 3, PG_UTF8, &out), -1);
    EXPECT_EQ(fzr_convert_encoding(99, "abc", 3, PG_UTF8, &out), -1);
    EXPECT_EQ(fzr_convert_encoding(PG_GBK, "\xD6", 1, PG_UTF8, &out), -1);
    EXPECT_EQ(fzr_convert_encoding(PG_UTF8, "\xFF\xFE", 2, PG_GBK, &out), -1);
    EXPECT_STREQ(out, "untouched");

    Int32_t len = 77;
    EXPECT_EQ(fzr_string_encoding_convert(PG_UTF8, "\xFF", 1, PG_GBK, &out, &len), -1);
    EXPECT_EQ(len, 77);
    EXPECT_EQ(fzr_string_encoding_convert(PG_UTF8, nullptr, 1, PG_GBK, &out, &len), -1);
}

TEST_F(Conversion, ResultsFitTheirBufferAndAreTerminated)
{
    // UTF-8 to UNICODE (UCS-2 with a byte-order mark): 2 bytes of mark and
    // 2 per ASCII character, within 3 x (len + 1).
    char *out = nullptr;
    EXPECT_EQ(fzr_convert_encoding(PG_UTF8, "ab", 2, PG_UNICODE, &out), 6);
    // A single-byte character set to UTF-8: the result is terminated.
    std::string euro(50, '\x80'); // LATIN1 0x80 is U+0080, two bytes in UTF-8
    EXPECT_EQ(fzr_convert_encoding(PG_LATIN1, euro.c_str(), 50, PG_UTF8, &out), 100);
    EXPECT_EQ(strlen(out), 100u);
}

TEST_F(Conversion, ServerEncodingHelpers)
{
    char text[] = "\xD6\xD0\xCE\xC4";
    EXPECT_EQ(get_server_enconding_string(0, text, 0), text);
    EXPECT_EQ(get_server_enconding_string(30, text, 0), text);
    EXPECT_EQ(get_server_enconding_string(34, text, 0), text);
    EXPECT_EQ(get_server_enconding_string(7, text, 0), text); // converter unknown
    EXPECT_EQ(get_server_enconding_string(6, nullptr, 0), nullptr);
    char *r = get_server_enconding_string(6, text, 999);
    EXPECT_NE(r, text);
    EXPECT_STREQ(r, kUtf8);

    MemoryContext cxt = UTVars()->pConvEncodingMemoryContext;
    ASSERT_NE(cxt, nullptr);
    MemoryContext before = UTVars()->pCurrentMemoryContext;
    EXPECT_EQ(elog_encoding_convert(text, cxt), text); // current encoding SQL_ASCII
    {
        CurEncoding cur(PG_UTF8);
        EXPECT_EQ(elog_encoding_convert(nullptr, cxt), nullptr);
        EXPECT_EQ(elog_encoding_convert(text, nullptr), text);
        char *e = elog_encoding_convert(text, cxt);
        EXPECT_STREQ(e, kUtf8);
        EXPECT_TRUE(MemoryContextContains(cxt, e));
        EXPECT_EQ(UTVars()->pCurrentMemoryContext, before);
        char empty[] = "";
        EXPECT_EQ(elog_encoding_convert(empty, cxt), empty);
        char bad[] = "\xD6";
        EXPECT_EQ(elog_encoding_convert(bad, cxt), bad);
    }
    {
        CurEncoding cur(PG_GBK);
        EXPECT_EQ(elog_encoding_convert(text, cxt), text);
    }
}

TEST_F(Conversion, PathsIntoTheServerEncoding)
{
    EXPECT_STREQ(convert_path_string_to_server_encoding(nullptr), "");
    EXPECT_STREQ(convert_path_string_to_server_encoding(""), "");

    const char *gbkPath = "/data/\xD6\xD0\xCE\xC4";
    {
        LangSetting lang("zh_CN.GBK");
        CurEncoding cur(PG_UTF8);
        EXPECT_STREQ(convert_path_string_to_server_encoding(gbkPath), "/data/\xE4\xB8\xAD\xE6\x96\x87");
    }
    {
        LangSetting lang("zh_CN.UTF-8");
        CurEncoding cur(PG_UTF8);
        EXPECT_EQ(convert_path_string_to_server_encoding(gbkPath), gbkPath); // same encoding
    }
    {
        LangSetting lang("zh_CN.GB18030");
        // The current encoding SQL_ASCII has no converter: the path itself.
        EXPECT_EQ(convert_path_string_to_server_encoding(gbkPath), gbkPath);
    }
}

TEST_F(Conversion, FirstCharacterAsCodePoint)
{
    EXPECT_EQ(sqlchar_to_unicode("A", 1), 0u); // SQL_ASCII has no converter
    {
        CurEncoding cur(PG_GBK);
        EXPECT_EQ(sqlchar_to_unicode(kGbk, 4), 0x4E2Du);
        EXPECT_EQ(sqlchar_to_unicode("Az", 2), 0x41u);
        EXPECT_EQ(sqlchar_to_unicode("\xD6", 1), 0u);
        EXPECT_EQ(sqlchar_to_unicode(kGbk, 0), 0u);
    }
    {
        CurEncoding cur(PG_UTF8);
        EXPECT_EQ(sqlchar_to_unicode(kUtf8, 6), 0x4E2Du);
        EXPECT_EQ(sqlchar_to_unicode("\xC3\xA4", 2), 0xE4u);
    }
}

TEST_F(Conversion, LocalToUtfThroughACodeMap)
{
    const pg_local_to_utf map[] = {{0xB0A1, 0xE5958A}, {0xCEC4, 0xE69687}, {0xD6D0, 0x00E4B8AD}};
    unsigned char out[64];

    LocalToUtf((const unsigned char *)"a\xD6\xD0"
                                      "b\xCE\xC4",
               out, map, 3, PG_GBK, 6);
    EXPECT_STREQ((char *)out, "a\xE4\xB8\xAD"
                              "b\xE6\x96\x87");
    EXPECT_EQ(ELOGGetLastError(), 0u);

    // A character without an entry is dropped with a warning.
    LocalToUtf((const unsigned char *)"\xD6\xD0\xC1\xC1z", out, map, 3, PG_GBK, 5);
    EXPECT_STREQ((char *)out, "\xE4\xB8\xAD"
                              "z");
    EXPECT_EQ(ELOGGetLastError(), MB_ERR_LOCAL_UNTRANSLATABLE);

    // An encoding number out of range converts nothing.
    ELOGClearLastError();
    memset(out, 'x', sizeof out);
    LocalToUtf((const unsigned char *)"abc", out, map, 3, 35, 3);
    EXPECT_STREQ((char *)out, "");
    EXPECT_EQ(ELOGGetLastError(), MB_ERR_INVALID_ENCODING_NUMBER);

    // Length limits: nothing for a non-positive length, a lead byte at the
    // end of the length is not read past.
    memset(out, 'x', sizeof out);
    LocalToUtf((const unsigned char *)"abc", out, map, 3, PG_GBK, 0);
    EXPECT_STREQ((char *)out, "");
    LocalToUtf((const unsigned char *)"ab\xD6\xD0", out, map, 3, PG_GBK, 3);
    EXPECT_STREQ((char *)out, "ab");
    // A zero byte ends the input.
    LocalToUtf((const unsigned char *)"a\0\xD6\xD0", out, map, 3, PG_GBK, 4);
    EXPECT_STREQ((char *)out, "a");
}

TEST_F(Conversion, UtfToLocalThroughACodeMap)
{
    const pg_utf_to_local map[] = {{0xC3A4, 0xE4}, {0xE4B8AD, 0xD6D0}, {0xF09F98, 0x8139}};
    unsigned char out[64];

    UtfToLocal((const unsigned char *)"x\xC3\xA4\xE4\xB8\xAD", out, map, 3, 6);
    EXPECT_STREQ((char *)out, "x\xE4\xD6\xD0");
    EXPECT_EQ(ELOGGetLastError(), 0u);

    UtfToLocal((const unsigned char *)"\xE6\x96\x87y", out, map, 3, 4);
    EXPECT_STREQ((char *)out, "y");
    EXPECT_EQ(ELOGGetLastError(), MB_ERR_UTF_UNTRANSLATABLE);

    // A four-byte character counts three bytes and is keyed by them; its
    // fourth byte is then taken as a one-byte character.
    UtfToLocal((const unsigned char *)"\xF0\x9F\x98\x80", out, map, 3, 4);
    EXPECT_STREQ((char *)out, "\x81\x39\x80");

    UtfToLocal((const unsigned char *)"a\xE4\xB8", out, map, 3, 3);
    EXPECT_STREQ((char *)out, "a");

    Uint32_t big = 0x80000000u, small = 1;
    EXPECT_EQ(compare1(&big, &small), 1);
    EXPECT_EQ(compare2(&small, &big), -1);
    EXPECT_EQ(compare1(&small, &small), 0);
}

TEST(MuleInternal, SingleByteForms)
{
    unsigned char out[64];
    const int lc = 0x81;

    latin2mic((const unsigned char *)"a\xE4z", out, 3, lc);
    EXPECT_STREQ((char *)out, "a\x81\xE4z");
    latin2mic((const unsigned char *)"a\xE4z", out, 2, lc);
    EXPECT_STREQ((char *)out, "a\x81\xE4");

    pg_ascii2mic((const unsigned char *)"\xC1"
                                        "b",
                 out, 2);
    EXPECT_STREQ((char *)out, "Ab");

    unsigned char tab[128] = {0};
    tab[0xE4 - 0x80] = 0xC4;
    latin2mic_with_table((const unsigned char *)"a\xE4\xE5", out, 3, lc, tab);
    EXPECT_STREQ((char *)out, "a\x81\xC4 ");

    unsigned char back[128] = {0};
    back[0xC4 - 0x80] = 0xE4;
    mic2latin_with_table((const unsigned char *)"a\x81\xC4\x81\x41\x82\xC4\x81\xC5", out, 9, lc, back);
    // 81 C4 -> E4; 81 41 -> blank; 82 and C4 of another charset -> a blank
    // each; 81 C5 without a table entry -> blank.
    EXPECT_STREQ((char *)out, "a\xE4    ");
    // A leading byte at the very end of the input.
    mic2latin_with_table((const unsigned char *)"a\x81\xC4", out, 2, lc, back);
    EXPECT_STREQ((char *)out, "a ");

    mic2latin((const unsigned char *)"a\x81\xE4\x82\xE9z", out, 6, lc);
    EXPECT_STREQ((char *)out, "a\xE4(82e9)z");
    mic2latin((const unsigned char *)"a\x81\xE4", out, 2, lc); // cut short: dropped
    EXPECT_STREQ((char *)out, "a");

    pg_mic2ascii((const unsigned char *)"a\x81\xE9\x90\xA1\xB2z", out, 3);
    EXPECT_STREQ((char *)out, "a(81e9)(90a1b2)");
    // A character ended early by a zero byte is printed as far as it goes.
    pg_mic2ascii((const unsigned char *)"\x9C\xA1", out, 5);
    EXPECT_STREQ((char *)out, "(9ca1)");
}

TEST(MuleInternal, BogusCharacterIsPrintedInHex)
{
    const unsigned char in[] = {0x81, 0xE9, 'x'};
    unsigned char out[16] = {0};
    const unsigned char *ip = in;
    unsigned char *op = out;
    pg_print_bogus_char(&ip, &op);
    EXPECT_EQ(ip, in + 2);
    EXPECT_EQ(op, out + 6);
    EXPECT_STREQ((char *)out, "(81e9)");
}
