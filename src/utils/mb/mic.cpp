// Conversion between single-byte encodings and the MULE internal form, in
// which a non-ASCII character is its charset's leading byte `lc` followed
// by its code.  Every conversion stops at a zero byte or when `len` is used
// up and ends its output with a zero byte; none reads past `len` bytes
// (pg_mic2ascii, whose `len` counts characters, stops at a zero byte).
#include <cstdio>

#include "src/utils/mb/mb_conv.h"

void latin2mic(const unsigned char *l, unsigned char *p, int len, int lc)
{
    while (len-- > 0 && *l) {
        if (*l & 0x80)
            *p++ = (unsigned char)lc;
        *p++ = *l++;
    }
    *p = '\0';
}

void pg_ascii2mic(const unsigned char *l, unsigned char *p, int len)
{
    while (len-- > 0 && *l)
        *p++ = (unsigned char)(*l++ & 0x7F);
    *p = '\0';
}

void latin2mic_with_table(const unsigned char *l, unsigned char *p, int len, int lc, const unsigned char *tab)
{
    unsigned char c1;

    while (len-- > 0 && (c1 = *l) != 0) {
        if (c1 < 0x80) {
            *p++ = c1;
        } else {
            unsigned char c2 = tab[c1 - 0x80];
            if (c2) {
                *p++ = (unsigned char)lc;
                *p++ = c2;
            } else {
                *p++ = ' '; /* no equivalent */
            }
        }
        l++;
    }
    *p = '\0';
}

void mic2latin_with_table(const unsigned char *mic, unsigned char *p, int len, int lc,
                          const unsigned char *tab)
{
    unsigned char c1;

    while (len-- > 0 && (c1 = *mic) != 0) {
        if (c1 < 0x80) {
            *p++ = c1;
        } else if (c1 == lc) {
            if (len <= 0) {
                *p++ = ' '; /* leading byte without its code */
                break;
            }
            c1 = *++mic;
            len--;
            if (c1 < 0x80) {
                *p++ = ' ';
            } else {
                unsigned char c2 = tab[c1 - 0x80];
                *p++ = c2 ? c2 : ' ';
            }
        } else {
            *p++ = ' '; /* another charset */
        }
        mic++;
    }
    *p = '\0';
}

// Writes "(" and the bytes of the MULE character at *mic as "%02x", then
// ")", and advances both positions.  A zero byte ends the character early.
void pg_print_bogus_char(const unsigned char **mic, unsigned char **p)
{
    int l = pg_mic_mblen(*mic);
    char hex[3];

    *(*p)++ = '(';
    for (int i = 0; i < l && **mic != 0; i++) {
        snprintf(hex, sizeof hex, "%02x", **mic);
        *(*p)++ = (unsigned char)hex[0];
        *(*p)++ = (unsigned char)hex[1];
        (*mic)++;
    }
    *(*p)++ = ')';
}

void mic2latin(const unsigned char *mic, unsigned char *p, int len, int lc)
{
    unsigned char c1;

    while (len > 0 && (c1 = *mic) != 0) {
        int l = pg_mic_mblen(mic);

        if (l > len)
            break; /* character cut short by the end of the input */
        if (c1 < 0x80) {
            *p++ = c1;
            mic++;
        } else if (c1 == lc && l == 2) {
            *p++ = mic[1];
            mic += 2;
        } else {
            pg_print_bogus_char(&mic, &p);
        }
        len -= l;
    }
    *p = '\0';
}

void pg_mic2ascii(const unsigned char *mic, unsigned char *p, int len)
{
    unsigned char c1;

    while (len > 0 && (c1 = *mic) != 0) {
        if (c1 < 0x80) {
            *p++ = c1;
            mic++;
        } else {
            pg_print_bogus_char(&mic, &p);
        }
        len--;
    }
    *p = '\0';
}
