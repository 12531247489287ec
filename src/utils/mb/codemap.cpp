// Conversion between a local encoding and UTF-8 through code maps that the
// caller supplies, sorted by their first field.  A character without an
// entry is dropped with a warning; a character cut short by the end of the
// input is dropped the same way, so nothing past `len` is read.
#include <cstdlib>

#include "src/os/os_elog.h"
#include "src/utils/mb/mb_conv.h"
#include "src/utils/mb/mb_errcodes.h"

static int compare_first_field(const void *p1, const void *p2)
{
    Uint32_t v1 = *(const Uint32_t *)p1;
    Uint32_t v2 = *(const Uint32_t *)p2;

    return (v1 > v2) ? 1 : (v1 == v2) ? 0 : -1;
}

int compare1(const void *p1, const void *p2)
{
    return compare_first_field(p1, p2);
}

int compare2(const void *p1, const void *p2)
{
    return compare_first_field(p1, p2);
}

// Writes the non-zero bytes of `v`, most significant first.
static unsigned char *put_nonzero_bytes(unsigned char *out, Uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned char b = (unsigned char)(v >> shift);
        if (b != 0)
            *out++ = b;
    }
    return out;
}

static Uint32_t key_of(const unsigned char *s, int l)
{
    Uint32_t key = 0;

    for (int i = 0; i < l; i++)
        key = (key << 8) | s[i];
    return key;
}

void LocalToUtf(const unsigned char *iso, unsigned char *utf, const pg_local_to_utf *map, int size,
                int encoding, int len)
{
    if (!PG_VALID_ENCODING(encoding)) {
        ELOGSetLastError_(MB_ERR_INVALID_ENCODING_NUMBER, encoding);
        *utf = '\0';
        return;
    }

    while (len > 0 && *iso) {
        int l;

        if (*iso < 0x80) {
            *utf++ = *iso++;
            len--;
            continue;
        }
        l = pg_encoding_mblen(encoding, (const char *)iso);
        if (l > len) {
            ELOGSetLastError_(MB_ERR_LOCAL_UNTRANSLATABLE);
            break;
        }
        Uint32_t key = key_of(iso, l);
        const pg_local_to_utf *p = (const pg_local_to_utf *)bsearch(&key, map, (size_t)(size < 0 ? 0 : size),
                                                                    sizeof(pg_local_to_utf), compare1);
        if (p == nullptr)
            ELOGSetLastError_(MB_ERR_LOCAL_UNTRANSLATABLE);
        else
            utf = put_nonzero_bytes(utf, p->utf);
        iso += l;
        len -= l;
    }
    *utf = '\0';
}

void UtfToLocal(const unsigned char *utf, unsigned char *iso, const pg_utf_to_local *map, int size, int len)
{
    while (len > 0 && *utf) {
        int l = pg_utf_mblen(utf);

        if (l == 1) {
            *iso++ = *utf++;
            len--;
            continue;
        }
        if (l > len) {
            ELOGSetLastError_(MB_ERR_UTF_UNTRANSLATABLE);
            break;
        }
        // Two-byte characters are keyed by both bytes, longer ones by their
        // first three.
        Uint32_t key = key_of(utf, l == 2 ? 2 : 3);
        const pg_utf_to_local *p = (const pg_utf_to_local *)bsearch(&key, map, (size_t)(size < 0 ? 0 : size),
                                                                    sizeof(pg_utf_to_local), compare2);
        if (p == nullptr)
            ELOGSetLastError_(MB_ERR_UTF_UNTRANSLATABLE);
        else
            iso = put_nonzero_bytes(iso, p->code);
        utf += l;
        len -= l;
    }
    *iso = '\0';
}
