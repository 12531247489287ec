// Bounded formatting and upper-case conversion; see os_snprintf.h.
#include "src/os/os_snprintf.h"

#include <array>
#include <cstdio>

namespace {

// Builds an ASCII upper-case table at compile time and converts text through it, which keeps the
// result independent of the locale. The formatting half wraps vsnprintf and turns both its
// failures and cut text into -1.
constexpr std::array<unsigned char, 256> os_make_upper_table()
{
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; ++i)
        t[i] = (unsigned char)((i >= 'a' && i <= 'z') ? i - 'a' + 'A' : i);
    return t;
}

constexpr std::array<unsigned char, 256> g_aUpper = os_make_upper_table();

} // namespace

// Each R16 yields sixteen neighbouring entries, and sixteen uses fill the 256; entry 97 ("a")
// holds 65 ("A").
const unsigned char upperTable[256] = {
#define R16(b)                                                                                               \
    g_aUpper[b], g_aUpper[b + 1], g_aUpper[b + 2], g_aUpper[b + 3], g_aUpper[b + 4], g_aUpper[b + 5],        \
        g_aUpper[b + 6], g_aUpper[b + 7], g_aUpper[b + 8], g_aUpper[b + 9], g_aUpper[b + 10],                \
        g_aUpper[b + 11], g_aUpper[b + 12], g_aUpper[b + 13], g_aUpper[b + 14], g_aUpper[b + 15]
    R16(0),   R16(16),  R16(32),  R16(48),  R16(64),  R16(80),  R16(96), R16(112), R16(128),
    R16(144), R16(160), R16(176), R16(192), R16(208), R16(224), R16(240)
#undef R16
};

Int_t os_vsnprintf(char *szBuf, Size_t nSize, const char *szFormat, va_list args)
{
    int n = vsnprintf(szBuf, (size_t)nSize, szFormat, args);
    if (n < 0)
        return -1;
    // vsnprintf answers the full length without the terminator, so 8 characters for an 8-byte
    // buffer already count as cut.
    if (nSize > 0 && (Size_t)n >= nSize)
        return -1;
    return n;
}

Int_t os_snprintf(char *szBuf, Size_t nSize, const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    Int_t n = os_vsnprintf(szBuf, nSize, szFormat, args);
    va_end(args);
    return n;
}

char *_strupr(char *szText)
{
    if (szText == nullptr)
        return szText;
    // Unsigned bytes keep the index within 0 to 255; a plain char could be negative.
    for (unsigned char *p = (unsigned char *)szText; *p != '\0'; ++p)
        *p = upperTable[*p];
    return szText;
}
