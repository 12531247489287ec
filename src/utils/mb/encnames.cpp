// Canonical encoding names, the alias table and the name look-ups.
//
// Aliases are stored cleaned (lower-case letters and digits only) and
// sorted in plain byte order; the look-up cleans the name it is given and
// searches the table by halves, so a new alias must be inserted in place
// (the static_assert below refuses an unsorted table).
#include "src/utils/mb/pg_wchar.h"

#include <cstring>

#include "src/os/os_elog.h"
#include "src/utils/mb/mb_errcodes.h"

// Rows must follow the enum order, because pg_encoding_to_char indexes by number and does not look
// at the encoding field: number 21 yields "KOI8" from the row of PG_KOI8R.
const pg_enc2name pg_enc2name_tbl[_PG_LAST_ENCODING_] = {
    {"SQL_ASCII", PG_SQL_ASCII},
    {"EUC_JP", PG_EUC_JP},
    {"EUC_CN", PG_EUC_CN},
    {"EUC_KR", PG_EUC_KR},
    {"EUC_TW", PG_EUC_TW},
    {"JOHAB", PG_JOHAB},
    {"UTF8", PG_UTF8},
    {"MULE_INTERNAL", PG_MULE_INTERNAL},
    {"LATIN1", PG_LATIN1},
    {"LATIN2", PG_LATIN2},
    {"LATIN3", PG_LATIN3},
    {"LATIN4", PG_LATIN4},
    {"LATIN5", PG_LATIN5},
    {"LATIN6", PG_LATIN6},
    {"LATIN7", PG_LATIN7},
    {"LATIN8", PG_LATIN8},
    {"LATIN9", PG_LATIN9},
    {"LATIN10", PG_LATIN10},
    {"WIN1256", PG_WIN1256},
    {"TCVN", PG_TCVN},
    {"WIN874", PG_WIN874},
    {"KOI8", PG_KOI8R},
    {"WIN", PG_WIN1251},
    {"ALT", PG_ALT},
    {"ISO_8859_5", PG_ISO_8859_5},
    {"ISO_8859_6", PG_ISO_8859_6},
    {"ISO_8859_7", PG_ISO_8859_7},
    {"ISO_8859_8", PG_ISO_8859_8},
    {"SJIS", PG_SJIS},
    {"BIG5", PG_BIG5},
    {"GBK", PG_GBK},
    {"UHC", PG_UHC},
    {"WIN1250", PG_WIN1250},
    {"GB18030", PG_GB18030},
    {"UNICODE", PG_UNICODE},
};

// Number of aliases without the closing entry; raise it by one for each alias added, or the table
// no longer compiles.
#define PG_ENCNAME_COUNT 66

// Declared extern in the header, so it keeps external linkage.
constexpr pg_encname pg_encname_tbl[PG_ENCNAME_COUNT + 1] = {
    {"abc", PG_TCVN},
    {"alt", PG_ALT},
    {"big5", PG_BIG5},
    {"euccn", PG_EUC_CN},
    {"eucjp", PG_EUC_JP},
    {"euckr", PG_EUC_KR},
    {"euctw", PG_EUC_TW},
    {"gb18030", PG_GB18030},
    {"gbk", PG_GBK},
    {"iso88591", PG_LATIN1},
    {"iso885910", PG_LATIN6},
    {"iso885913", PG_LATIN7},
    {"iso885914", PG_LATIN8},
    {"iso885915", PG_LATIN9},
    {"iso885916", PG_LATIN10},
    {"iso88592", PG_LATIN2},
    {"iso88593", PG_LATIN3},
    {"iso88594", PG_LATIN4},
    {"iso88595", PG_ISO_8859_5},
    {"iso88596", PG_ISO_8859_6},
    {"iso88597", PG_ISO_8859_7},
    {"iso88598", PG_ISO_8859_8},
    {"iso88599", PG_LATIN5},
    {"johab", PG_JOHAB},
    {"koi8", PG_KOI8R},
    {"koi8r", PG_KOI8R},
    {"latin1", PG_LATIN1},
    {"latin10", PG_LATIN10},
    {"latin2", PG_LATIN2},
    {"latin3", PG_LATIN3},
    {"latin4", PG_LATIN4},
    {"latin5", PG_LATIN5},
    {"latin6", PG_LATIN6},
    {"latin7", PG_LATIN7},
    {"latin8", PG_LATIN8},
    {"latin9", PG_LATIN9},
    {"mskanji", PG_SJIS},
    {"muleinternal", PG_MULE_INTERNAL},
    {"shiftjis", PG_SJIS},
    {"sjis", PG_SJIS},
    {"sqlascii", PG_SQL_ASCII},
    {"tcvn", PG_TCVN},
    {"tcvn5712", PG_TCVN},
    {"uhc", PG_UHC},
    {"unicode", PG_UNICODE},
    {"utf8", PG_UTF8},
    {"vscii", PG_TCVN},
    {"win", PG_WIN1251},
    {"win1250", PG_WIN1250},
    {"win1251", PG_WIN1251},
    {"win1256", PG_WIN1256},
    {"win1258", PG_TCVN},
    {"win874", PG_WIN874},
    {"win932", PG_SJIS},
    {"win936", PG_GBK},
    {"win949", PG_UHC},
    {"win950", PG_BIG5},
    {"windows1250", PG_WIN1250},
    {"windows1251", PG_WIN1251},
    {"windows1256", PG_WIN1256},
    {"windows1258", PG_TCVN},
    {"windows874", PG_WIN874},
    {"windows932", PG_SJIS},
    {"windows936", PG_GBK},
    {"windows949", PG_UHC},
    {"windows950", PG_BIG5},
    {nullptr, PG_SQL_ASCII}, /* closing entry */
};

// Byte-order comparison usable at compile time.
static constexpr int encname_cmp(const char *a, const char *b)
{
    // Testing *a alone is enough: if b ends first, its zero byte differs from *a and the loop
    // stops. A prefix sorts first: "win" against "win1250" stops at 0 against '1' and gives -49.
    while (*a && *a == *b) {
        a++;
        b++;
    }
    // The casts make bytes from 0x80 up compare as large values, as strcmp does, even where char
    // is signed.
    return (int)(unsigned char)*a - (int)(unsigned char)*b;
}

static constexpr bool encname_tbl_sorted()
{
    for (int i = 1; i < PG_ENCNAME_COUNT; i++) {
        // Equality fails too, so a duplicate alias stops the build; with two equal names the
        // result would depend on which one the search met first.
        if (encname_cmp(pg_encname_tbl[i - 1].name, pg_encname_tbl[i].name) >= 0)
            return false;
    }
    // The slot after the last alias must be the closing entry, which ties PG_ENCNAME_COUNT to the
    // real number of rows.
    return pg_encname_tbl[PG_ENCNAME_COUNT].name == nullptr;
}
static_assert(encname_tbl_sorted(), "encoding aliases must stay in byte order");

// The closing entry is not counted, so the search does not reach its null name.
const Uint64_t pg_encname_tbl_sz = PG_ENCNAME_COUNT;

// A number outside 0-34 gives an empty string rather than null, so the result can be printed
// without a test.
const char *pg_encoding_to_char(int encoding)
{
    if (PG_VALID_ENCODING(encoding))
        return pg_enc2name_tbl[encoding].name;
    return "";
}

// Keeps only ASCII letters and digits, upper case lowered.  `newkey` must
// hold strlen(key) + 1 bytes.
char *clean_encoding_name(const char *key, char *newkey)
{
    char *np = newkey;

    // Punctuation, spaces and non-ASCII bytes are dropped, so "UTF-8" and "utf_8" both become
    // "utf8". The explicit ranges keep the result independent of the locale.
    for (const char *p = key; *p; p++) {
        char c = *p;
        if (c >= 'A' && c <= 'Z')
            *np++ = (char)(c + ('a' - 'A'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            *np++ = c;
    }
    *np = '\0';
    return newkey;
}

// Null means a null, empty, overlong or unknown name; only the overlong one records an error here.
const pg_encname *pg_char_to_encname_struct(const char *name)
{
    char buff[PG_ENCNAME_MAX_LEN + 1];
    const pg_encname *base = pg_encname_tbl;
    // `last` is inclusive, so the search range is empty once it falls below `base`.
    const pg_encname *last = base + pg_encname_tbl_sz - 1;
    const char *key;

    if (name == nullptr || *name == '\0')
        return nullptr;
    // The raw length is tested before cleaning, since it bounds what can be written to buff. A
    // name of 129 characters is refused even if cleaning would shorten it.
    if (strlen(name) > PG_ENCNAME_MAX_LEN) {
        ELOGSetLastError_(MB_ERR_ENCODING_NAME_TOO_LONG);
        return nullptr;
    }
    key = clean_encoding_name(name, buff);

    // "UTF-8" is searched as "utf8" and probes rows 32 (latin6), 49 (win1251), 40 (sqlascii), 44
    // (unicode), 46 (vscii) and 45, the match.
    while (last >= base) {
        const pg_encname *position = base + ((last - base) >> 1);
        // Comparing first bytes saves a strcmp on most probes. Cleaned keys are plain ASCII, so
        // the signed comparison agrees with the table's byte order. A name with no letters or
        // digits cleans to an empty key, sorts below every alias and is not found.
        int result = (signed char)key[0] - (signed char)position->name[0];

        if (result == 0) {
            result = strcmp(key, position->name);
            if (result == 0)
                return position;
        }
        if (result < 0)
            last = position - 1;
        else
            base = position + 1;
    }
    return nullptr;
}

int pg_char_to_encoding(const char *name)
{
    const pg_encname *p;

    if (name == nullptr)
        return -1;
    p = pg_char_to_encname_struct(name);
    return p ? p->encoding : -1;
}

int pg_valid_client_encoding(const char *name)
{
    int enc = pg_char_to_encoding(name);

    // An unknown name arrives as -1 and leaves as -1; any encoding in the alias table is accepted
    // for a client.
    return PG_VALID_ENCODING(enc) ? enc : -1;
}

int pg_valid_server_encoding(const char *name)
{
    int enc = pg_char_to_encoding(name);

    // The negative test comes before the cast, which would turn -1 into 65535. "latin1" is a known
    // name (8) but gives -1 here, because fzr_be_valid_encoding does not list it.
    if (enc < 0 || !fzr_be_valid_encoding((Uint16_t)enc))
        return -1;
    return enc;
}

// Encodings a database may be created in.
Bool_t fzr_be_valid_encoding(Uint16_t encoding)
{
    switch (encoding) {
    case PG_SQL_ASCII:
    case PG_UTF8:
    case PG_BIG5:
    case PG_GBK:
    case PG_GB18030:
    case PG_UNICODE:
        return TRUE;
    default:
        return FALSE;
    }
}
