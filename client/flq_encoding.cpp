// Client encodings: see flq_encoding.h.
#include "client/flq_encoding.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Aliases sorted in byte order for the binary search.
const ZqEncName_t zq_encname_tbl[] = {
    {"abc", 19},         {"alt", 23},        {"big5", 29},        {"euccn", 2},        {"eucjp", 1},
    {"euckr", 3},        {"euctw", 4},       {"gb18030", 33},     {"gbk", 30},         {"iso88591", 8},
    {"iso885910", 13},   {"iso885913", 14},  {"iso885914", 15},   {"iso885915", 16},   {"iso885916", 17},
    {"iso88592", 9},     {"iso88593", 10},   {"iso88594", 11},    {"iso88595", 24},    {"iso88596", 25},
    {"iso88597", 26},    {"iso88598", 27},   {"iso88599", 12},    {"johab", 5},        {"koi8", 21},
    {"koi8r", 21},       {"latin1", 8},      {"latin10", 17},     {"latin2", 9},       {"latin3", 10},
    {"latin4", 11},      {"latin5", 12},     {"latin6", 13},      {"latin7", 14},      {"latin8", 15},
    {"latin9", 16},      {"mskanji", 28},    {"muleinternal", 7}, {"shiftjis", 28},    {"sjis", 28},
    {"sqlascii", 0},     {"tcvn", 19},       {"tcvn5712", 19},    {"uhc", 31},         {"unicode", 6},
    {"utf8", 6},         {"vscii", 19},      {"win", 22},         {"win1250", 32},     {"win1251", 22},
    {"win1256", 18},     {"win1258", 19},    {"win874", 20},      {"win932", 28},      {"win936", 30},
    {"win949", 31},      {"win950", 29},     {"windows1250", 32}, {"windows1251", 22}, {"windows1256", 18},
    {"windows1258", 19}, {"windows874", 20}, {"windows932", 28},  {"windows936", 30},  {"windows949", 31},
    {"windows950", 29},
};
const Uint32_t zq_encname_tbl_sz = sizeof(zq_encname_tbl) / sizeof(zq_encname_tbl[0]);
// A new alias needs this number raised and its place in byte order kept, or the binary search will
// miss names.
static_assert(sizeof(zq_encname_tbl) / sizeof(zq_encname_tbl[0]) == 66, "66 aliases");

// The index is the encoding number used in the alias table: "mskanji" has 28, and entry 28 is
// "SJIS".
static const char *const zq_enc2name_tbl[ZQ_ENC_COUNT] = {
    "SQL_ASCII",     "EUC_JP", "EUC_CN", "EUC_KR",     "EUC_TW",     "JOHAB",      "UNICODE",
    "MULE_INTERNAL", "LATIN1", "LATIN2", "LATIN3",     "LATIN4",     "LATIN5",     "LATIN6",
    "LATIN7",        "LATIN8", "LATIN9", "LATIN10",    "WIN1256",    "TCVN",       "WIN874",
    "KOI8",          "WIN",    "ALT",    "ISO_8859_5", "ISO_8859_6", "ISO_8859_7", "ISO_8859_8",
    "SJIS",          "BIG5",   "GBK",    "UHC",        "WIN1250",    "GB18030",
};

// Drops everything but letters and digits and lowers the case, so "ISO-8859-1" becomes "iso88591".
// newkey needs room for strlen(key) + 1 bytes.
char *zq_clean_encoding_name(const char *key, char *newkey)
{
    char *np = newkey;
    for (const char *p = key; *p != '\0'; p++) {
        if (isalnum((unsigned char)*p)) {
            *np++ = (*p >= 'A' && *p <= 'Z') ? (char)(*p + ('a' - 'A')) : *p;
        }
    }
    *np = '\0';
    return newkey;
}

const ZqEncName_t *zq_char_to_encname_struct(const char *name)
{
    if (name == nullptr || *name == '\0') {
        return nullptr;
    }
    // The raw name is measured, and cleaning can only shorten it, so the buffer below is large
    // enough.
    if (strlen(name) > ZQ_ENCNAME_MAXLEN) {
        fprintf(stderr, "zq_char_to_encname_struct(): encoding name too long");
        return nullptr;
    }
    char buff[ZQ_ENCNAME_MAXLEN + 1];
    const char *key = zq_clean_encoding_name(name, buff);
    Int32_t lo = 0;
    Int32_t hi = (Int32_t)zq_encname_tbl_sz - 1;
    while (lo <= hi) {
        Int32_t mid = (lo + hi) / 2;
        int cmp = strcmp(key, zq_encname_tbl[mid].name);
        if (cmp == 0) {
            // This points into the static table and must not be freed.
            return &zq_encname_tbl[mid];
        }
        if (cmp < 0) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return nullptr;
}

// Null, empty, overlong and unknown names all give -1.
Int32_t zq_char_to_encoding(const char *name)
{
    const ZqEncName_t *p = zq_char_to_encname_struct(name);
    return p != nullptr ? p->encoding : -1;
}

const char *zq_encoding_to_char(Int32_t encoding)
{
    if (encoding < 0 || encoding >= ZQ_ENC_COUNT) {
        // An unknown number gives an empty string, so callers can print the result without a null
        // test.
        return "";
    }
    return zq_enc2name_tbl[encoding];
}

Int32_t zq_valid_client_encoding(const char *name)
{
    Int32_t enc = zq_char_to_encoding(name);
    return (enc >= 0 && enc < ZQ_ENC_COUNT) ? enc : -1;
}

// Server encodings are the numbers from 0 up to ZQ_ENC_LAST_SERVER; those above it are valid for
// clients only.
Int32_t zq_valid_server_encoding(const char *name)
{
    Int32_t enc = zq_char_to_encoding(name);
    return (enc >= 0 && enc <= ZQ_ENC_LAST_SERVER) ? enc : -1;
}

// ---- character lengths ----------------------------------------------------

static Int32_t zq_euc_rule(Uint8_t b)
{
    // These two lead bytes must be tested before the general rule, which would give 2 for any byte
    // from 0x80 up.
    if (b == 0x8E) {
        return 2;
    }
    if (b == 0x8F) {
        return 3;
    }
    return b < 0x80 ? 1 : 2;
}

// The length by the first byte; `second` is consulted only by GB18030 and
// is -1 when no second byte may be read.
static Int32_t zq_mblen_first(Int32_t encoding, Uint8_t b, Int32_t second)
{
    // The cases are indexes into zq_enc2name_tbl. Encodings not listed use one byte per character.
    switch (encoding) {
    case 1:
    case 3:
    case 5:
        return zq_euc_rule(b);
    case 2:
    case 29:
    case 30:
    case 31:
        return b >= 0x80 ? 2 : 1;
    // EUC_TW has its own case because 0x8E starts four bytes here, against two in zq_euc_rule.
    case 4:
        if (b == 0x8E) {
            return 4;
        }
        if (b == 0x8F) {
            return 3;
        }
        return b >= 0x80 ? 2 : 1;
    case 6:
        if (b < 0x80) {
            return 1;
        }
        // The top three bits decide: 0xC3 gives 2 and 0xE2 gives 3. A stray continuation byte such
        // as 0x82 counts as 1, so a scan still moves on.
        if ((b & 0xE0) == 0xC0) {
            return 2;
        }
        if ((b & 0xE0) == 0xE0) {
            return 3;
        }
        return 1;
    case 7:
        if (b >= 0x81 && b <= 0x8D) {
            return 2;
        }
        if (b >= 0x90 && b <= 0x9B) {
            return 3;
        }
        if (b >= 0x9C && b <= 0x9D) {
            return 4;
        }
        return 1;
    case 28:
        // These high bytes are single characters in SJIS, so they have to be picked out before the
        // two-byte rule.
        if (b >= 0xA1 && b <= 0xDF) {
            return 1;
        }
        return b >= 0x80 ? 2 : 1;
    case 33:
        if (b < 0x80) {
            return 1;
        }
        // A digit as second byte marks the four-byte form: 0x81 0x30 gives 4, 0x81 0x81 gives 2.
        // An unavailable second byte, -1, also gives 2.
        if (second >= 0x30 && second <= 0x39) {
            return 4;
        }
        return 2;
    default:
        return 1;
    }
}

Int32_t zq_encoding_mblen(Int32_t encoding, const Uint8_t *mbstr)
{
    // No length is known here, so the second byte is read just where GB18030 needs it. In a
    // zero-terminated string that is at worst the terminator.
    Int32_t second = (encoding == ZQ_ENC_GB18030 && mbstr[0] >= 0x80) ? mbstr[1] : -1;
    return zq_mblen_first(encoding, mbstr[0], second);
}

// Bounded form: a character cut off by the end counts as the bytes left. EUC_TW 0x8E with 2 bytes
// left gives 2 instead of 4. The result is 0 only when nothing is left, so a loop over the text
// advances at each step.
Int32_t zq_encoding_mblen_n(Int32_t encoding, const Uint8_t *mbstr, size_t left)
{
    if (left == 0) {
        return 0;
    }
    Int32_t second = (left >= 2 && mbstr[0] >= 0x80) ? mbstr[1] : -1;
    Int32_t len = zq_mblen_first(encoding, mbstr[0], second);
    return (size_t)len > left ? (Int32_t)left : len;
}

Int32_t zq_encoding_max_length(Int32_t encoding)
{
    switch (encoding) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
        return 3;
    case 28:
    case 29:
    case 30:
    case 31:
    case 33:
        return 2;
    default:
        return 1;
    }
}

Int32_t FLQmblen(const Uint8_t *s, Int32_t encoding)
{
    // Note the swapped order of the arguments.
    return zq_encoding_mblen(encoding, s);
}

Int32_t FLQenv2encoding(void)
{
    const char *str = getenv("ZQCLIENTENCODING");
    // An unset or empty variable selects 0, SQL_ASCII, while an unknown name gives -1, so callers
    // can tell the two apart.
    if (str == nullptr || *str == '\0') {
        return 0;
    }
    return zq_char_to_encoding(str);
}

// ---- conversions ------------------------------------------------------------

Int32_t zq_mb2wchar_with_len(Int32_t encoding, const Uint8_t *from, zq_wchar *to, Int32_t len)
{
    // Encodings 28 to 31 and 33 are neither single-byte nor in 1 to 7; they are refused before
    // anything is written.
    bool single = encoding == 0 || (encoding >= 8 && encoding <= 27) || encoding == 32;
    if (!single && !(encoding >= 1 && encoding <= 7)) {
        return -1;
    }
    // Each code uses up at least one byte, so `to` needs room for at most len + 1 codes,
    // terminator included. A zero byte ends the input early.
    Int32_t cnt = 0;
    while (len > 0 && *from != 0) {
        Uint8_t b = from[0];
        // The fallback is one byte standing for itself. It also covers a sequence cut short by
        // len: a final 0xE2 in UNICODE becomes code 0xE2.
        Int32_t used = 1;
        zq_wchar code = b;
        if (single) {
            // one byte, one code
        } else if (encoding >= 1 && encoding <= 5) {
            // The EUC family: 0x8E differs between its members, the rest not.
            if (b == 0x8E && encoding == 2 && len >= 3) {
                code = (((zq_wchar)from[1] << 8) & 0x3F00) | from[2];
                used = 3;
            } else if (b == 0x8E && encoding == 4 && len >= 4) {
                code = ((zq_wchar)from[1] << 16) | ((zq_wchar)from[2] << 8) | from[3];
                used = 4;
            } else if (b == 0x8E && encoding != 2 && encoding != 4 && len >= 2) {
                code = from[1];
                used = 2;
            } else if (b == 0x8F && len >= 3) {
                code = ((zq_wchar)from[1] << 8) | (from[2] & 0x3F);
                used = 3;
            } else if (b >= 0x80 && len >= 2) {
                // Both bytes are kept whole: 0xB0 0xA1 becomes 0xB0A1. A sequence led by 0x8F with
                // just two bytes left lands here too.
                code = ((zq_wchar)b << 8) | from[1];
                used = 2;
            }
        } else if (encoding == 6) {
            if ((b & 0xE0) == 0xC0 && len >= 2) {
                // 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
                code = ((zq_wchar)(b & 0x1F) << 6) | (from[1] & 0x3F);
                used = 2;
            } else if ((b & 0xE0) == 0xE0 && len >= 3) {
                // 0xE2 0x82 0xAC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
                code = ((zq_wchar)(b & 0x0F) << 12) | ((zq_wchar)(from[1] & 0x3F) << 6) | (from[2] & 0x3F);
                used = 3;
            }
        } else { // 7, MULE
            if (b >= 0x81 && b <= 0x8D && len >= 2) {
                // The lead byte stays in bits 16 to 23 to keep character sets apart: 0x81 0xE9
                // becomes 0x8100E9.
                code = ((zq_wchar)b << 16) | from[1];
                used = 2;
            } else if ((b == 0x9A || b == 0x9B) && len >= 3) {
                // Here the lead byte is dropped and the second byte takes its place: 0x9A 0xA0
                // 0xE9 becomes 0xA000E9. The branch for 0x9C and 0x9D does the same with one byte
                // more.
                code = ((zq_wchar)from[1] << 16) | from[2];
                used = 3;
            } else if (b >= 0x90 && b <= 0x99 && len >= 3) {
                code = ((zq_wchar)b << 16) | ((zq_wchar)from[1] << 8) | from[2];
                used = 3;
            } else if ((b == 0x9C || b == 0x9D) && len >= 4) {
                code = ((zq_wchar)from[1] << 16) | ((zq_wchar)from[2] << 8) | from[3];
                used = 4;
            }
        }
        *to++ = code;
        from += used;
        len -= used;
        cnt++;
    }
    *to = 0;
    // The terminating zero code is not counted.
    return cnt;
}
