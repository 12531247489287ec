// Verification of multibyte strings: counting the characters of a byte
// string that must be well formed in an encoding, measuring its valid
// prefix in the current encoding, and guessing the encoding of a text.
#include "src/utils/mb/pg_wchar.h"

#include <cstring>

// Read without a lock: nothing in this program changes it after start.
pg_enc g_CurEncoding = PG_SQL_ASCII;

// Verifier of an encoding whose characters may be longer than one byte, or
// NULL when every character is one byte.  UNICODE has no character rules
// but is verified as UTF-8; numbers out of range count as single-byte.
static mbverifier mb_verifier_of(int encoding)
{
    if (encoding == PG_UNICODE)
        return pg_wchar_verify_table[PG_UNICODE].mbverify;
    if (!PG_VALID_ENCODING(encoding) || pg_encoding_max_length(encoding) < 2)
        return nullptr;
    return pg_wchar_verify_table[encoding].mbverify;
}

int pg_verify_mbstr_len(int encoding, const char *mbstr, int len)
{
    mbverifier verify = mb_verifier_of(encoding);
    const unsigned char *s = (const unsigned char *)mbstr;
    int count = 0;

    // A negative length describes no bytes at all.
    if (len <= 0)
        return 0;

    if (verify == nullptr)
        return memchr(mbstr, 0, (size_t)len) == nullptr ? len : -1;

    while (len > 0) {
        int l;

        if (*s == 0)
            return -1;
        if (*s < 0x80) {
            s++;
            len--;
            count++;
            continue;
        }
        l = verify(s, len);
        if (l < 0)
            return -1;
        s += l;
        len -= l;
        count++;
    }
    return count;
}

Bool_t pg_verifymbstr(const char *mbstr, int len)
{
    return pg_verify_mbstr_len(g_CurEncoding, mbstr, len) >= 0;
}

int pg_getvalid_mbstr_len(const char *mbstr, int len)
{
    mbverifier verify = mb_verifier_of(g_CurEncoding);
    const unsigned char *s = (const unsigned char *)mbstr;
    int remaining = len;

    if (len <= 0)
        return 0;

    if (verify == nullptr)
        return memchr(mbstr, 0, (size_t)len) == nullptr ? len : -1;

    while (remaining > 0) {
        int l;

        if (*s == 0)
            return -1;
        if (*s < 0x80) {
            s++;
            remaining--;
            continue;
        }
        l = verify(s, remaining);
        if (l < 0)
            return (int)(s - (const unsigned char *)mbstr);
        s += l;
        remaining -= l;
    }
    return len;
}

int pg_detect_mbstr_encoding(const char *mbstr, int len)
{
    static const int candidates[] = {PG_GBK, PG_UTF8, PG_GB18030, PG_BIG5};

    for (int encoding : candidates) {
        if (pg_verify_mbstr_len(encoding, mbstr, len) != -1)
            return encoding;
    }
    return -1;
}
