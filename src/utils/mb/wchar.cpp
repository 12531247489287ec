// Per-encoding character rules: the length of a character from its lead
// byte, conversion of byte strings to wide characters, UTF-8 legality and
// the character verifiers, with the two tables that index them by encoding.
#include "src/utils/mb/pg_wchar.h"

/* ------------------------------------------------------------------------
 * Character lengths
 * ---------------------------------------------------------------------- */

int pg_ascii_mblen(const unsigned char *)
{
    // Reads nothing from the string, which lets pg_encoding_mblen use it as the fallback for
    // encoding numbers outside the table.
    return 1;
}

// EUC: SS2 (0x8E) starts a 2-byte, SS3 (0x8F) a 3-byte character.
int pg_euc_mblen(const unsigned char *s)
{
    // Both shift bytes also have the high bit set, so they must be tested before the general 0x80
    // test; otherwise 0x8F would come out as 2 instead of 3.
    if (*s == 0x8E)
        return 2;
    if (*s == 0x8F)
        return 3;
    if (*s & 0x80)
        return 2;
    return 1;
}

int pg_eucjp_mblen(const unsigned char *s)
{
    return pg_euc_mblen(s);
}

int pg_euckr_mblen(const unsigned char *s)
{
    return pg_euc_mblen(s);
}

int pg_johab_mblen(const unsigned char *s)
{
    return pg_euc_mblen(s);
}

// Has no case for the shift bytes: 0x8E and 0x8F give 2 here like any other byte with the high bit
// set.
int pg_euccn_mblen(const unsigned char *s)
{
    return (*s & 0x80) ? 2 : 1;
}

int pg_euctw_mblen(const unsigned char *s)
{
    // Here 0x8E introduces four bytes, not two as in pg_euc_mblen: the shift byte and the three
    // bytes that pg_euctw2wchar_with_len packs into one value.
    if (*s == 0x8E)
        return 4;
    if (*s == 0x8F)
        return 3;
    if (*s & 0x80)
        return 2;
    return 1;
}

// Lead bytes 110xxxxx give 2, 111xxxxx give 3 (four-byte forms are not
// recognised as such), anything else 1.
int pg_utf_mblen(const unsigned char *s)
{
    if ((*s & 0x80) == 0)
        return 1;
    if ((*s & 0xE0) == 0xC0)
        return 2;
    if ((*s & 0xE0) == 0xE0)
        return 3;
    // Continuation bytes 0x80 to 0xBF end up here. Giving 1 keeps a scanning caller moving, and
    // pg_utf8_verifier then rejects such a byte through pg_utf8_islegal.
    return 1;
}

int pg_mule_mblen(const unsigned char *s)
{
    // The lead ranges tested here do not overlap, so the order of the tests is free. ASCII, 0x8E,
    // 0x8F and bytes from 0x9E up match none of them and count as single bytes.
    if (*s >= 0x81 && *s <= 0x8D)
        return 2;
    if (*s == 0x9A || *s == 0x9B)
        return 3;
    if (*s >= 0x90 && *s <= 0x99)
        return 3;
    if (*s == 0x9C || *s == 0x9D)
        return 4;
    return 1;
}

int pg_mic_mblen(const unsigned char *s)
{
    return pg_mule_mblen(s);
}

int pg_latin1_mblen(const unsigned char *)
{
    return 1;
}

int pg_sjis_mblen(const unsigned char *s)
{
    // Must come before the high-bit test, which these bytes would also pass: 0xB1 is one byte,
    // while 0x83 and 0xE0 each lead two.
    if (*s >= 0xA1 && *s <= 0xDF)
        return 1; /* half-width katakana */
    if (*s & 0x80)
        return 2;
    return 1;
}

int pg_big5_mblen(const unsigned char *s)
{
    // A Big5 trail byte can have an ASCII value such as 0x5C, so text has to be walked character
    // by character from a known boundary, not searched byte by byte.
    return (*s & 0x80) ? 2 : 1;
}

int pg_gbk_mblen(const unsigned char *s)
{
    return (*s & 0x80) ? 2 : 1;
}

int pg_uhc_mblen(const unsigned char *s)
{
    return (*s & 0x80) ? 2 : 1;
}

// GB18030: a digit as second byte marks a four-byte character.
int pg_gb18030_mblen(const unsigned char *s)
{
    // Answers for ASCII before s[1] is touched, so a lone ASCII byte needs nothing readable after
    // it.
    if (*s < 0x80)
        return 1;
    // Reads the second byte, so the caller must know it exists; a zero terminator there is enough
    // and yields 2. 0x81 0x30 gives 4, 0x81 0x40 gives 2.
    if (s[1] >= 0x30 && s[1] <= 0x39)
        return 4;
    return 2;
}

/* ------------------------------------------------------------------------
 * Conversion to wide characters.  Each converter stops at a zero byte or
 * when the length is used up; a multibyte form that needs more bytes than
 * remain is taken as a lone byte.
 * ---------------------------------------------------------------------- */

int pg_ascii2wchar_with_len(const unsigned char *from, pg_wchar *to, int len)
{
    // Each character uses up at least one input byte, so the output needs room for at most len + 1
    // elements, the last for the terminator. A len of zero or less writes just that terminator and
    // returns 0.
    int cnt = 0;

    while (len > 0 && *from) {
        *to++ = *from++;
        len--;
        cnt++;
    }
    *to = 0;
    return cnt;
}

int pg_latin12wchar_with_len(const unsigned char *from, pg_wchar *to, int len)
{
    // Every byte becomes one wide character with the same value. The table also pairs this
    // converter with SJIS, BIG5, UHC and GB18030, so for those the returned count is of bytes, not
    // of characters as their length functions see them.
    return pg_ascii2wchar_with_len(from, to, len);
}

int pg_euc2wchar_with_len(const unsigned char *from, pg_wchar *to, int len)
{
    int cnt = 0;

    // Only the lead byte of a character is tested for zero. A zero trail byte is folded into the
    // value and the walk goes on, bounded by len.
    while (len > 0 && *from) {
        if (*from == 0x8E && len >= 2) {
            // The shift byte is dropped and the next byte alone is the value: 0x8E 0xB1 becomes
            // 0xB1.
            from++;
            *to = *from++;
            // In each branch len must fall by exactly the number of bytes stepped over, shift byte
            // included, or the loop's bound no longer matches the pointer.
            len -= 2;
        } else if (*from == 0x8F && len >= 3) {
            // Clearing the top two bits of the last byte keeps this form apart from the two-byte
            // one: 0x8F 0xB0 0xA1 becomes 0xB021, while 0xB0 0xA1 becomes 0xB0A1. With just two
            // bytes left, 0x8F drops to the next branch and is packed as a two-byte value.
            from++;
            *to = (pg_wchar)*from++ << 8;
            *to |= 0x3F & *from++;
            len -= 3;
        } else if ((*from & 0x80) && len >= 2) {
            *to = (pg_wchar)*from++ << 8;
            *to |= *from++;
            len -= 2;
        } else {
            *to = *from++;
            len--;
        }
        to++;
        cnt++;
    }
    *to = 0;
    return cnt;
}

int pg_eucjp2wchar_with_len(const unsigned char *from, pg_wchar *to, int len)
{
    return pg_euc2wchar_with_len(from, to, len);
}

int pg_euckr2wchar_with_len(const unsigned char *from, pg_wchar *to, int len)
{
    return pg_euc2wchar_with_len(from, to, len);
}

int pg_johab2wchar_with_len(const unsigned char *from, pg_wchar *to, int len)
{
    return pg_euc2wchar_with_len(from, to, len);
}

int pg_euccn2wchar_with_len(const unsigned char *from, pg_wchar *to, int len)
{
    int cnt = 0;

    while (len > 0 && *from) {
        if (*from == 0x8E && len >= 3) {
            // The mask clears the top two bits of the high byte, where the 0x8F branch clears
            // those of the low byte. So 0x8E 0xB0 0xA1 gives 0x30A1, 0x8F 0xB0 0xA1 gives 0xB021
            // and plain 0xB0 0xA1 gives 0xB0A1.
            from++;
            *to = ((pg_wchar)*from++ << 8) & 0x3F00;
            *to |= *from++;
            len -= 3;
        } else if (*from == 0x8F && len >= 3) {
            from++;
            *to = (pg_wchar)*from++ << 8;
            *to |= 0x3F & *from++;
            len -= 3;
        } else if ((*from & 0x80) && len >= 2) {
            *to = (pg_wchar)*from++ << 8;
            *to |= *from++;
            len -= 2;
        } else {
            *to = *from++;
            len--;
        }
        to++;
        cnt++;
    }
    *to = 0;
    return cnt;
}

int pg_euctw2wchar_with_len(const unsigned char *from, pg_wchar *to, int len)
{
    int cnt = 0;

    while (len > 0 && *from) {
        if (*from == 0x8E && len >= 4) {
            // The three bytes after the shift fill bits 0 to 23: 0x8E 0xA2 0xA1 0xA1 becomes
            // 0xA2A1A1. The other branches yield at most 16 bits, so the forms cannot collide.
            from++;
            *to = (pg_wchar)*from++ << 16;
            *to |= (pg_wchar)*from++ << 8;
            *to |= *from++;
            len -= 4;
        } else if (*from == 0x8F && len >= 3) {
            from++;
            *to = (pg_wchar)*from++ << 8;
            *to |= 0x3F & *from++;
            len -= 3;
        } else if ((*from & 0x80) && len >= 2) {
            *to = (pg_wchar)*from++ << 8;
            *to |= *from++;
            len -= 2;
        } else {
            *to = *from++;
            len--;
        }
        to++;
        cnt++;
    }
    *to = 0;
    return cnt;
}

int pg_utf2wchar_with_len(const unsigned char *from, pg_wchar *to, int len)
{
    int cnt = 0;

    while (len > 0 && *from) {
        if ((*from & 0xE0) == 0xC0 && len >= 2) {
            // The bytes are fetched in separate statements because several increments of from
            // inside one expression would have no defined order. 0xC3 0xA9 gives 0x03 and 0x29,
            // which join to 0xE9.
            pg_wchar c1 = *from++ & 0x1F;
            pg_wchar c2 = *from++ & 0x3F;
            *to = (c1 << 6) | c2;
            len -= 2;
        } else if ((*from & 0xE0) == 0xE0 && len >= 3) {
            // 0xE2 0x82 0xAC gives 2, 2 and 0x2C, which join to 0x20AC. The trail bytes are only
            // masked, not checked; legality is the job of pg_utf8_verifier.
            pg_wchar c1 = *from++ & 0x0F;
            pg_wchar c2 = *from++ & 0x3F;
            pg_wchar c3 = *from++ & 0x3F;
            *to = (c1 << 12) | (c2 << 6) | c3;
            len -= 3;
        } else {
            *to = *from++;
            len--;
        }
        to++;
        cnt++;
    }
    *to = 0;
    return cnt;
}

int pg_mule2wchar_with_len(const unsigned char *from, pg_wchar *to, int len)
{
    // Multibyte values carry their character set byte in bits 16 to 23 and the character's own
    // bytes below it. With a single byte after the set byte, the middle stays zero: 0x81 0xE9
    // becomes 0x8100E9.
    int cnt = 0;

    while (len > 0 && *from) {
        if (*from >= 0x81 && *from <= 0x8D && len >= 2) {
            *to = (pg_wchar)*from++ << 16;
            *to |= *from++;
            len -= 2;
        } else if ((*from == 0x9A || *from == 0x9B) && len >= 3) {
            // The prefix 0x9A or 0x9B is dropped and the second byte takes the character set
            // position: 0x9A 0xA0 0xE1 becomes 0xA000E1.
            from++;
            *to = (pg_wchar)*from++ << 16;
            *to |= *from++;
            len -= 3;
        } else if (*from >= 0x90 && *from <= 0x99 && len >= 3) {
            *to = (pg_wchar)*from++ << 16;
            *to |= (pg_wchar)*from++ << 8;
            *to |= *from++;
            len -= 3;
        } else if ((*from == 0x9C || *from == 0x9D) && len >= 4) {
            // As with 0x9A, the prefix is skipped, but two character bytes follow the set byte:
            // 0x9C 0xF0 0xA1 0xA2 becomes 0xF0A1A2.
            from++;
            *to = (pg_wchar)*from++ << 16;
            *to |= (pg_wchar)*from++ << 8;
            *to |= *from++;
            len -= 4;
        } else {
            *to = *from++;
            len--;
        }
        to++;
        cnt++;
    }
    *to = 0;
    return cnt;
}

int pg_gbk2wchar_with_len(const unsigned char *from, pg_wchar *to, int len)
{
    int cnt = 0;

    while (len > 0 && *from) {
        // There are no shift bytes in this encoding, so 0x8E is an ordinary lead and 0x8E 0x40
        // becomes 0x8E40.
        if ((*from & 0x80) && len >= 2) {
            *to = (pg_wchar)*from++ << 8;
            *to |= *from++;
            len -= 2;
        } else {
            *to = *from++;
            len--;
        }
        to++;
        cnt++;
    }
    *to = 0;
    return cnt;
}

/* ------------------------------------------------------------------------
 * UTF-8 legality and the verifiers
 * ---------------------------------------------------------------------- */

// Whether the `length` bytes at `source` are one legal UTF-8 character:
// no overlong forms, no surrogates, nothing above U+10FFFF.
Bool_t pg_utf8_islegal(const unsigned char *source, int length)
{
    unsigned char a;

    // The switch enters at the last byte and falls through towards the lead, so every byte is
    // checked. The length is not compared with the lead byte: 0x41 0x80 with length 2 would pass,
    // so callers must derive the length from the lead. A length of 0 or above 4 is refused.
    switch (length) {
    default:
        return FALSE;
    case 4:
        a = source[3];
        if (a < 0x80 || a > 0xBF)
            return FALSE;
        [[fallthrough]];
    case 3:
        a = source[2];
        if (a < 0x80 || a > 0xBF)
            return FALSE;
        [[fallthrough]];
    case 2:
        a = source[1];
        // The lead byte narrows what the second byte may be; the default case takes the whole
        // continuation range.
        switch (*source) {
        case 0xE0:
            // A second byte below 0xA0 would encode a value under U+0800, which fits in two bytes.
            if (a < 0xA0 || a > 0xBF)
                return FALSE;
            break;
        case 0xED:
            // 0xED 0xA0 0x80 would be U+D800, the first surrogate.
            if (a < 0x80 || a > 0x9F)
                return FALSE;
            break;
        case 0xF0:
            // A second byte below 0x90 would encode a value under U+10000, which fits in three
            // bytes.
            if (a < 0x90 || a > 0xBF)
                return FALSE;
            break;
        case 0xF4:
            // 0xF4 0x90 would start at U+110000, just past the last code point.
            if (a < 0x80 || a > 0x8F)
                return FALSE;
            break;
        default:
            if (a < 0x80 || a > 0xBF)
                return FALSE;
            break;
        }
        [[fallthrough]];
    case 1:
        a = *source;
        // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could lead only overlong forms of
        // ASCII.
        if (a >= 0x80 && a < 0xC2)
            return FALSE;
        if (a > 0xF4)
            return FALSE;
        break;
    }
    return TRUE;
}

int pg_ascii_verifier(const unsigned char *, int)
{
    // Neither argument is looked at: any byte, zero included, passes as one character.
    return 1;
}

int pg_utf8_verifier(const unsigned char *s, int len)
{
    int l = pg_utf_mblen(s);

    // Must precede pg_utf8_islegal, which reads l bytes without knowing len. The lead byte has
    // already been read by then, so s must point to a readable byte even when len is 0.
    if (len < l)
        return -1;
    if (!pg_utf8_islegal(s, l))
        return -1;
    return l;
}

// Lead-and-trail check shared by BIG5, GBK and GB18030: the whole
// character must be within the remaining length and hold no zero byte.
static int mb_lead_trail_verify(const unsigned char *s, int len, int l)
{
    if (len < l)
        return -1;
    // Starts at 1, so single-byte characters pass unexamined. Trail bytes are tested only for
    // zero, not for the ranges the encoding allows.
    for (int i = 1; i < l; i++) {
        if (s[i] == 0)
            return -1;
    }
    return l;
}

int pg_big5_verifier(const unsigned char *s, int len)
{
    // The length function reads only the lead byte, so calling it before the helper compares len
    // is fine. 0xA4 with len 1 gives 2 and is refused.
    return mb_lead_trail_verify(s, len, pg_big5_mblen(s));
}

int pg_gbk_verifier(const unsigned char *s, int len)
{
    return mb_lead_trail_verify(s, len, pg_gbk_mblen(s));
}

int pg_gb18030_verifier(const unsigned char *s, int len)
{
    // A lead byte needs at least two bytes; answer before looking at a
    // second byte that may lie beyond the caller's buffer.
    if (*s >= 0x80 && len < 2)
        return -1;
    // Four-byte forms get their full length check in the helper: 0x81 0x30 with len 3 gives 4 and
    // returns -1.
    return mb_lead_trail_verify(s, len, pg_gb18030_mblen(s));
}

/* ------------------------------------------------------------------------
 * Tables
 * ---------------------------------------------------------------------- */

const pg_wchar_tbl pg_wchar_table[PG_WCHAR_TABLE_SIZE] = {
    {pg_ascii2wchar_with_len, pg_ascii_mblen, 1},   /* 0 SQL_ASCII */
    {pg_eucjp2wchar_with_len, pg_eucjp_mblen, 3},   /* 1 EUC_JP */
    {pg_euccn2wchar_with_len, pg_euccn_mblen, 3},   /* 2 EUC_CN */
    {pg_euckr2wchar_with_len, pg_euckr_mblen, 3},   /* 3 EUC_KR */
    {pg_euctw2wchar_with_len, pg_euctw_mblen, 3},   /* 4 EUC_TW */
    {pg_johab2wchar_with_len, pg_johab_mblen, 3},   /* 5 JOHAB */
    {pg_utf2wchar_with_len, pg_utf_mblen, 4},       /* 6 UTF8 */
    {pg_mule2wchar_with_len, pg_mule_mblen, 3},     /* 7 MULE_INTERNAL */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 8 LATIN1 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 9 LATIN2 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 10 LATIN3 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 11 LATIN4 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 12 LATIN5 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 13 LATIN6 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 14 LATIN7 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 15 LATIN8 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 16 LATIN9 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 17 LATIN10 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 18 WIN1256 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 19 TCVN */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 20 WIN874 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 21 KOI8 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 22 WIN */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 23 ALT */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 24 ISO_8859_5 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 25 ISO_8859_6 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 26 ISO_8859_7 */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 27 ISO_8859_8 */
    {pg_latin12wchar_with_len, pg_sjis_mblen, 2},   /* 28 SJIS */
    {pg_latin12wchar_with_len, pg_big5_mblen, 2},   /* 29 BIG5 */
    {pg_gbk2wchar_with_len, pg_gbk_mblen, 2},       /* 30 GBK */
    {pg_latin12wchar_with_len, pg_uhc_mblen, 2},    /* 31 UHC */
    {pg_latin12wchar_with_len, pg_latin1_mblen, 1}, /* 32 WIN1250 */
    {pg_latin12wchar_with_len, pg_gb18030_mblen, 4} /* 33 GB18030 */
};

// Indexed by encoding number, so the order of the rows matters. UTF8, BIG5, GBK, GB18030 and
// UNICODE have checks of their own; the remaining rows accept every byte. UNICODE has a row here
// but none in pg_wchar_table.
const pg_wchar_verify_tbl pg_wchar_verify_table[_PG_LAST_ENCODING_] = {
    {pg_ascii_verifier},   /* 0 SQL_ASCII */
    {pg_ascii_verifier},   /* 1 EUC_JP */
    {pg_ascii_verifier},   /* 2 EUC_CN */
    {pg_ascii_verifier},   /* 3 EUC_KR */
    {pg_ascii_verifier},   /* 4 EUC_TW */
    {pg_ascii_verifier},   /* 5 JOHAB */
    {pg_utf8_verifier},    /* 6 UTF8 */
    {pg_ascii_verifier},   /* 7 MULE_INTERNAL */
    {pg_ascii_verifier},   /* 8 LATIN1 */
    {pg_ascii_verifier},   /* 9 LATIN2 */
    {pg_ascii_verifier},   /* 10 LATIN3 */
    {pg_ascii_verifier},   /* 11 LATIN4 */
    {pg_ascii_verifier},   /* 12 LATIN5 */
    {pg_ascii_verifier},   /* 13 LATIN6 */
    {pg_ascii_verifier},   /* 14 LATIN7 */
    {pg_ascii_verifier},   /* 15 LATIN8 */
    {pg_ascii_verifier},   /* 16 LATIN9 */
    {pg_ascii_verifier},   /* 17 LATIN10 */
    {pg_ascii_verifier},   /* 18 WIN1256 */
    {pg_ascii_verifier},   /* 19 TCVN */
    {pg_ascii_verifier},   /* 20 WIN874 */
    {pg_ascii_verifier},   /* 21 KOI8 */
    {pg_ascii_verifier},   /* 22 WIN */
    {pg_ascii_verifier},   /* 23 ALT */
    {pg_ascii_verifier},   /* 24 ISO_8859_5 */
    {pg_ascii_verifier},   /* 25 ISO_8859_6 */
    {pg_ascii_verifier},   /* 26 ISO_8859_7 */
    {pg_ascii_verifier},   /* 27 ISO_8859_8 */
    {pg_ascii_verifier},   /* 28 SJIS */
    {pg_big5_verifier},    /* 29 BIG5 */
    {pg_gbk_verifier},     /* 30 GBK */
    {pg_ascii_verifier},   /* 31 UHC */
    {pg_ascii_verifier},   /* 32 WIN1250 */
    {pg_gb18030_verifier}, /* 33 GB18030 */
    {pg_utf8_verifier}     /* 34 UNICODE */
};

/* ------------------------------------------------------------------------
 * Per-encoding dispatch
 * ---------------------------------------------------------------------- */

int pg_encoding_mblen(int encoding, const char *mbstr)
{
    // The length rules compare lead bytes with values from 0x80 up, which a signed char could not
    // match.
    const unsigned char *s = (const unsigned char *)mbstr;

    // The result comes from the leading bytes alone and may run past the end of a truncated
    // string, so callers must compare it with what remains. A zero byte gives 1, so a loop has to
    // test for the terminator itself.
    if (encoding >= 0 && encoding < PG_WCHAR_TABLE_SIZE)
        return pg_wchar_table[encoding].mblen(s);
    return pg_ascii_mblen(s);
}

// Numbers without character rules (UNICODE and anything out of range)
// count as SQL_ASCII, so the table is never indexed past its end.
int pg_encoding_max_length(int encoding)
{
    if (encoding >= 0 && encoding < PG_WCHAR_TABLE_SIZE)
        return (int)pg_wchar_table[encoding].maxmblen;
    return 1;
}

unsigned char *unicode_to_utf8(pg_wchar c, unsigned char *utf8string)
{
    // Writes one to four bytes with no terminator and does not return how many, so the buffer
    // needs room for four. Surrogates are not refused: 0xD800 is written as 0xED 0xA0 0x80, which
    // pg_utf8_islegal rejects.
    if (c <= 0x7F) {
        utf8string[0] = (unsigned char)c;
    } else if (c <= 0x7FF) {
        // Inverse of the two-byte case in pg_utf2wchar_with_len: 0xE9 splits into 3 and 0x29,
        // giving 0xC3 0xA9.
        utf8string[0] = (unsigned char)(0xC0 | ((c >> 6) & 0x1F));
        utf8string[1] = (unsigned char)(0x80 | (c & 0x3F));
    } else if (c <= 0xFFFF) {
        // 0x20AC splits into 2, 2 and 0x2C, giving 0xE2 0x82 0xAC.
        utf8string[0] = (unsigned char)(0xE0 | ((c >> 12) & 0x0F));
        utf8string[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
        utf8string[2] = (unsigned char)(0x80 | (c & 0x3F));
    } else {
        // 0x1F600 splits into 0, 0x1F, 0x18 and 0, giving 0xF0 0x9F 0x98 0x80. Bits above the
        // lowest 21 are lost in the 0x07 mask.
        utf8string[0] = (unsigned char)(0xF0 | ((c >> 18) & 0x07));
        utf8string[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
        utf8string[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
        utf8string[3] = (unsigned char)(0x80 | (c & 0x3F));
    }
    return utf8string;
}
