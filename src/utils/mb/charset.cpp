// Converter names of the encoding numbers, and the local encoding.
#include <cstdlib>
#include <cstring>

#include "src/utils/mb/mb_conv.h"

// The names of the encoding table, except that UTF-8 carries its
// converter spelling.
const CharacterSet_t CS_Table[CS_TABLE_SIZE] = {
    {"SQL_ASCII", 0},   {"EUC_JP", 1},      {"EUC_CN", 2},        {"EUC_KR", 3},   {"EUC_TW", 4},
    {"JOHAB", 5},       {"UTF-8", 6},       {"MULE_INTERNAL", 7}, {"LATIN1", 8},   {"LATIN2", 9},
    {"LATIN3", 10},     {"LATIN4", 11},     {"LATIN5", 12},       {"LATIN6", 13},  {"LATIN7", 14},
    {"LATIN8", 15},     {"LATIN9", 16},     {"LATIN10", 17},      {"WIN1256", 18}, {"TCVN", 19},
    {"WIN874", 20},     {"KOI8", 21},       {"WIN", 22},          {"ALT", 23},     {"ISO_8859_5", 24},
    {"ISO_8859_6", 25}, {"ISO_8859_7", 26}, {"ISO_8859_8", 27},   {"SJIS", 28},    {"BIG5", 29},
    {"GBK", 30},        {"UHC", 31},        {"WIN1250", 32},      {"GB18030", 33}, {"UNICODE", 34},
    {"OTHER", -1},
};

// Answers a static string that the caller must not free; a number without a row gives "OTHER"
// rather than null.
const char *fzr_get_character_code_name(Int16_t swCharacterCode)
{
    int i;

    if (swCharacterCode == 0)
        return CS_Table[0].pstrCodeName;
    // The row numbered -1 ends the search, so it must stay last in the table. The loop leaves i on
    // that row, which also makes it the answer for -1 itself.
    for (i = 1; CS_Table[i].swCharacterCode != -1; i++) {
        if (CS_Table[i].swCharacterCode == swCharacterCode)
            return CS_Table[i].pstrCodeName;
    }
    return CS_Table[i].pstrCodeName; /* "OTHER" */
}

// The match is exact and case-sensitive: "UTF-8" gives 6, while "utf-8" and "UTF8" match no row. A
// null or unmatched name gives _PG_LAST_ENCODING_, which callers must test for before using the
// result as an encoding.
Int16_t fzr_get_character_code(const char *pstrCodeName)
{
    if (pstrCodeName != nullptr) {
        for (int i = 0; i < _PG_LAST_ENCODING_; i++) {
            if (strcmp(CS_Table[i].pstrCodeName, pstrCodeName) == 0)
                return CS_Table[i].swCharacterCode;
        }
    }
    return _PG_LAST_ENCODING_;
}

// Only the pointer is stored, so the text must outlive the record.
void fzr_make_encoded_string(EncodedStringP_t pString, Int16_t swCharacterCode, char *pstrText)
{
    pString->swCharacterCode = swCharacterCode;
    pString->pstrEncodedString = pstrText;
    pString->sdwPos = -1;
    pString->swStatus = 0;
}

int fzr_get_local_encoding(void)
{
    static const struct {
        const char *lower;
        const char *upper;
        int encoding;
    } rules[] = {
        {"gbk", "GBK", PG_GBK},
        {"utf", "UTF", PG_UTF8},
        {"big5", "BIG5", PG_BIG5},
        {"gb18030", "GB18030", PG_GB18030},
    };
    const char *lang = getenv("LANG");

    if (lang == nullptr)
        return PG_SQL_ASCII;
    // The first rule found anywhere in LANG wins: "zh_CN.GB18030" passes the first three rules and
    // matches the fourth. Only all-lower or all-upper spellings count, so "Gbk" falls through to
    // PG_SQL_ASCII, as does "C".
    for (const auto &r : rules) {
        if (strstr(lang, r.lower) != nullptr || strstr(lang, r.upper) != nullptr)
            return r.encoding;
    }
    return PG_SQL_ASCII;
}
