// Base64 encoder of the mailer.
#include "agent/ag_mail_base64.h"

#include <cstdint>

namespace {

// Packs each group of three input bytes into a 24-bit number and writes it as four 6-bit alphabet
// characters. Both public encoders share one loop and differ only in whether it breaks lines. They
// do not check the output's capacity, so the caller sizes the buffer first.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Groups of 4 characters on one line.
constexpr Int32_t kGroupsPerLine = LineWidth / 4;
static_assert(LineWidth % 4 == 0, "a line holds whole groups");

Int32_t base64_encode(const Uint8_t *pIn, Int32_t dwLen, char *szOut, bool bLineBreaks)
{
    if (pIn == nullptr || szOut == nullptr || dwLen < 1) {
        return 0;
    }
    char *p = szOut;
    Int32_t dwGroups = 0;
    for (Int32_t i = 0; i < dwLen; i += 3) {
        Int32_t nIn = dwLen - i < 3 ? dwLen - i : 3;
        // Absent bytes stay zero bits: the single byte 0x4D gives v = 0x4D0000, indexes 19 and 16,
        // and the text TQ==.
        Uint32_t v = (Uint32_t)pIn[i] << 16;
        if (nIn > 1) {
            v |= (Uint32_t)pIn[i + 1] << 8;
        }
        if (nIn > 2) {
            v |= (Uint32_t)pIn[i + 2];
        }
        *p++ = kAlphabet[(v >> 18) & 0x3F];
        *p++ = kAlphabet[(v >> 12) & 0x3F];
        *p++ = nIn > 1 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        *p++ = nIn > 2 ? kAlphabet[v & 0x3F] : '=';
        if (bLineBreaks && ++dwGroups % kGroupsPerLine == 0) {
            *p++ = '\r';
            *p++ = '\n';
        }
    }
    return (Int32_t)(p - szOut);
}

} // namespace

Int32_t Base64_Encode(const Uint8_t *pIn, Int32_t dwLen, char *szOut)
{
    return base64_encode(pIn, dwLen, szOut, true);
}

Int32_t ag_base64_encode_line(const Uint8_t *pIn, Int32_t dwLen, char *szOut)
{
    return base64_encode(pIn, dwLen, szOut, false);
}

Int32_t Base64EncodeSize(Int32_t dwLen)
{
    if (dwLen < 1) {
        return 0;
    }
    // 57 bytes give 76 characters and one line break, 78 in all. The 64-bit arithmetic keeps large
    // lengths from overflowing before the range check.
    Int64_t lwChars = 4 * (((Int64_t)dwLen + 2) / 3);
    Int64_t lwSize = lwChars + 2 * (lwChars / LineWidth);
    return lwSize > INT32_MAX ? -1 : (Int32_t)lwSize;
}

Int32_t Base64DecodeSize(Int32_t dwLen)
{
    if (dwLen < 1) {
        return 0;
    }
    Int64_t lwSize = 3 * (((Int64_t)dwLen + 3) / 4);
    return lwSize > INT32_MAX ? -1 : (Int32_t)lwSize;
}
