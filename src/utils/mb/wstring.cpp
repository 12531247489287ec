// Length and comparison of zero-terminated wide-character strings.
//
// The comparisons return the difference of the first differing pair, first
// minus second, computed in 64 bits so its sign always tells the order; a
// byte of the narrow string is taken unsigned both when testing equality
// and when forming the difference.
#include "src/utils/mb/pg_wchar.h"

Size_t pg_wchar_strlen(const pg_wchar *s)
{
    const pg_wchar *p = s;

    while (*p)
        p++;
    return (Size_t)(p - s);
}

Int_t pg_wchar_strncmp(const pg_wchar *s1, const pg_wchar *s2, Size_t n)
{
    for (; n > 0; s1++, s2++, n--) {
        if (*s1 != *s2)
            return (Int_t)*s1 - (Int_t)*s2;
        if (*s1 == 0)
            return 0;
    }
    return 0;
}

Int_t pg_char_and_wchar_strncmp(const char *s1, const pg_wchar *s2, Size_t n)
{
    const unsigned char *p1 = (const unsigned char *)s1;

    for (; n > 0; p1++, s2++, n--) {
        if ((pg_wchar)*p1 != *s2)
            return (Int_t)*p1 - (Int_t)*s2;
        if (*p1 == 0)
            return 0;
    }
    return 0;
}

Int_t pg_char_and_wchar_strcmp(const char *s1, const pg_wchar *s2)
{
    const unsigned char *p1 = (const unsigned char *)s1;

    while ((pg_wchar)*p1 == *s2) {
        if (*p1 == 0)
            return 0;
        p1++;
        s2++;
    }
    return (Int_t)*p1 - (Int_t)*s2;
}
