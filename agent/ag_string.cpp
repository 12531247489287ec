// String, number and option-value utilities.
#include "agent/ag_string.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/bytes.h"

// Collects text helpers: slash and suffix tests, number conversion, quoting and upper-casing of
// names, and checks on paths and database names. Most work on plain C strings without shared
// state, and those returning text hand over a fresh heap copy. The name functions build on each
// other: a database name is either unquoted with its case kept or upper-cased, and its validity
// check starts from the forbidden-character test.
void OSReplaceSlash(char *szText, char chOld, char chNew)
{
    if (szText == nullptr) {
        return;
    }
    for (char *p = szText; *p != '\0'; p++) {
        if (*p == chOld) {
            *p = chNew;
        }
    }
}

Bool_t OSEndSlash(const char *szText)
{
    // The empty text is excluded first because strlen - 1 would wrap and index outside it.
    if (szText == nullptr || szText[0] == '\0') {
        return FALSE;
    }
    char last = szText[strlen(szText) - 1];
    return (last == '/' || last == '\\') ? TRUE : FALSE;
}

Bool_t OSEndSuffix(const char *szText, const char *szSuffix)
{
    if (szText == nullptr || szSuffix == nullptr) {
        return FALSE;
    }
    size_t n = strlen(szText);
    size_t m = strlen(szSuffix);
    // A suffix longer than the text would put the comparison's start before the text.
    if (n < m) {
        return FALSE;
    }
    return memcmp(szText + n - m, szSuffix, m) == 0 ? TRUE : FALSE;
}

char *OSitoa(Int32_t dwValue, Int32_t dwBase)
{
    char buf[40];
    switch (dwBase) {
    case 10:
        snprintf(buf, sizeof(buf), "%d", dwValue);
        break;
    case 16:
        // The unsigned cast shows negative values as their bit pattern: -1 gives "ffffffff". Only
        // base 10 prints a sign.
        snprintf(buf, sizeof(buf), "%x", (unsigned)dwValue);
        break;
    case 8:
        snprintf(buf, sizeof(buf), "%o", (unsigned)dwValue);
        break;
    default:
        return nullptr;
    }
    return strdup(buf);
}

char *OSi64toa(Int64_t lwValue, Int32_t dwBase)
{
    // The longest result is 22 octal digits, so 40 bytes hold any value with its terminator.
    char buf[40];
    switch (dwBase) {
    case 10:
        snprintf(buf, sizeof(buf), "%lld", (long long)lwValue);
        break;
    case 16:
        snprintf(buf, sizeof(buf), "%llx", (unsigned long long)lwValue);
        break;
    case 8:
        snprintf(buf, sizeof(buf), "%llo", (unsigned long long)lwValue);
        break;
    default:
        return nullptr;
    }
    return strdup(buf);
}

Int32_t OSatoi(const char *szText)
{
    if (szText == nullptr) {
        return 0;
    }
    // strtol keeps atoi's reading (blanks, sign, digits) without its
    // undefined behaviour on overflow; the result wraps like atoi in practice.
    return (Int32_t)strtol(szText, nullptr, 10);
}

Int64_t OSatoi64(const char *szText)
{
    if (szText == nullptr) {
        return 0;
    }
    // strtoll clamps a number outside the 64-bit range to the nearest limit.
    return (Int64_t)strtoll(szText, nullptr, 10);
}

// The value's bytes laid out most significant first, read back as a host
// value; the same operation both ways.
Uint64_t htonl64(Uint64_t lwValue)
{
    Uint8_t aby[8];
    kv_put_be64(aby, lwValue);
    Uint64_t lwOut;
    // memcpy reads the bytes back without alignment or aliasing trouble. On a little-endian host
    // 0x0102030405060708 becomes 0x0807060504030201.
    memcpy(&lwOut, aby, sizeof(lwOut));
    return lwOut;
}

Uint64_t ntohl64(Uint64_t lwValue)
{
    return htonl64(lwValue);
}

char *GetQuoteString(const char *szText, Uint32_t bOnlyWithLower, Uint32_t bEscape)
{
    if (szText == nullptr) {
        return nullptr;
    }
    bool quote;
    // In this mode one lower-case letter is enough to ask for quotes: "ABC" is copied unchanged,
    // "ABc" is quoted.
    if (bOnlyWithLower) {
        quote = false;
        for (const char *p = szText; *p != '\0'; p++) {
            if (*p >= 'a' && *p <= 'z') {
                quote = true;
                break;
            }
        }
    } else {
        quote = szText[0] != '\0';
    }
    if (!quote) {
        return strdup(szText);
    }
    const char *q = bEscape ? "\\\"" : "\"";
    // Room for the text, a delimiter on either side and the terminator: "ab" with bEscape needs 2
    // + 2 * 2 + 1 = 7 bytes.
    size_t n = strlen(szText) + 2 * strlen(q) + 1;
    char *r = (char *)malloc(n);
    if (r == nullptr) {
        return nullptr;
    }
    snprintf(r, n, "%s%s%s", q, szText, q);
    return r;
}

char *GetNoQuoteString(const char *szText)
{
    if (szText == nullptr) {
        return nullptr;
    }
    size_t n = strlen(szText);
    // The minimum of 2 keeps a lone quote from counting as both the opening and the closing one. A
    // pair with nothing inside gives an empty text.
    if (n >= 2 && szText[0] == '"' && szText[n - 1] == '"') {
        return strndup(szText + 1, n - 2);
    }
    return strdup(szText);
}

char *GetUpperString(const char *szText)
{
    if (szText == nullptr) {
        return nullptr;
    }
    char *r = strdup(szText);
    if (r == nullptr) {
        return nullptr;
    }
    for (char *p = r; *p != '\0'; p++) {
        // The explicit range ignores the locale and leaves bytes outside a-z alone, including
        // those of multibyte characters.
        if (*p >= 'a' && *p <= 'z') {
            *p = (char)(*p - 'a' + 'A');
        }
    }
    return r;
}

char *GetCurrentDbname(const char *szName)
{
    if (szName == nullptr) {
        return nullptr;
    }
    size_t n = strlen(szName);
    // Requiring 3 characters means an empty pair of quotes is not stripped to an empty name; it
    // takes the upper-casing path and stays as it is. "Ab" in quotes gives Ab, while a bare Ab
    // gives AB.
    if (n >= 3 && szName[0] == '"' && szName[n - 1] == '"') {
        return GetNoQuoteString(szName);
    }
    return GetUpperString(szName);
}

Bool_t CheckForbiddenCharacter(const char *szText, const char *szForbidden)
{
    // TRUE means refused, so missing input counts as a violation.
    if (szText == nullptr || szText[0] == '\0' || szForbidden == nullptr) {
        return TRUE;
    }
    return strpbrk(szText, szForbidden) != nullptr ? TRUE : FALSE;
}

Bool_t CheckAbsolutePathValidity(const char *szPath, Uint32_t bIgnoreTrailing)
{
    if (szPath == nullptr) {
        return FALSE;
    }
    // The scan is bounded, so an overlong text is not read to its end. A length of at most 259
    // also guarantees that the copy below fits with its terminator.
    size_t len = strnlen(szPath, AG_MAX_PATH_CHECK);
    if (len >= AG_MAX_PATH_CHECK) {
        return FALSE;
    }
    if (!(szPath[0] == '/' || (szPath[0] == '\\' && szPath[1] == '/'))) {
        return FALSE;
    }
    char copy[AG_MAX_PATH_CHECK];
    memcpy(copy, szPath, len + 1);
    // Trailing separators (never the first character).
    while (len > 1 && (copy[len - 1] == '/' || copy[len - 1] == '\\')) {
        if (!bIgnoreTrailing) {
            return FALSE;
        }
        copy[--len] = '\0';
    }
    if (len == 1 && !bIgnoreTrailing) {
        // "/" (or "\") alone ends in a separator.
        return FALSE;
    }
    // Checks components from last to first, shortening the copy each time. "/a//b" checks "b", is
    // cut to "/a", checks "a" and ends at the leading slash.
    for (;;) {
        char *slash = strrchr(copy, '/');
        if (slash == nullptr) {
            // No slash is left only for paths that began with "\/": cutting "\/a" at its slash
            // leaves the lone backslash accepted here.
            return strcmp(copy, "\\") == 0 ? TRUE : FALSE;
        }
        const char *comp = slash + 1;
        size_t clen = strlen(comp);
        if (clen >= 4 && strcmp(comp + clen - 2, "..") == 0) {
            return FALSE;
        }
        if (slash == copy) {
            return TRUE;
        }
        // Cut before this slash and the run of slashes before it.
        char *cut = slash;
        // Dropping the whole run of slashes avoids empty components in later rounds; a run that
        // reaches the start means nothing is left to check.
        while (cut > copy && cut[-1] == '/') {
            cut--;
        }
        if (cut == copy) {
            return TRUE;
        }
        *cut = '\0';
    }
}

Bool_t AGCheckDatabaseName(const char *szName)
{
    // This goes first because it also refuses null, which strcmp below could not take.
    if (CheckForbiddenCharacter(szName, AG_DBNAME_FORBIDDEN_CHARS)) {
        return FALSE;
    }
    if (strcmp(szName, ".") == 0 || strcmp(szName, "..") == 0) {
        return FALSE;
    }
    return TRUE;
}
