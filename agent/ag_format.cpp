// Type-safe formatting of message formats. See ag_format.h.
//
// Each conversion is parsed into a ConvSpec, then printed by handing
// snprintf a rebuilt conversion ("%<flags><width>.<precision><len><conv>")
// that keeps only the flags valid for what is printed and always names the
// C type of the value passed with it, so the C library never reads a
// vararg of the wrong type.
#include "agent/ag_format.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// One parsed conversion.
struct ConvSpec {
    char szFlags[8]; // flags as written, at most 7 kept
    int nFlags;
    bool bWidth;
    int nWidth; // 0 .. AG_FMT_MAX_FIELD
    bool bPrec;
    int nPrec;     // 0 .. AG_FMT_MAX_FIELD
    char szLen[3]; // "", "h", "hh", "l", "ll" or "L"
    char cConv;
};

bool ag_fmt_is_digit(char c)
{
    return c >= '0' && c <= '9';
}

int ag_fmt_clamp_field(Int64_t v)
{
    if (v < 0)
        return 0;
    if (v > AG_FMT_MAX_FIELD)
        return AG_FMT_MAX_FIELD;
    return (int)v;
}

// Reads a written width or precision, capping it without overflow.
int ag_fmt_read_field(const char **pp)
{
    Int64_t v = 0;
    const char *p = *pp;
    while (ag_fmt_is_digit(*p)) {
        if (v <= AG_FMT_MAX_FIELD)
            v = v * 10 + (*p - '0');
        p++;
    }
    *pp = p;
    return ag_fmt_clamp_field(v);
}

void ag_fmt_add_flag(ConvSpec &s, char c)
{
    if (s.nFlags < (int)sizeof(s.szFlags) - 1)
        s.szFlags[s.nFlags++] = c;
}

bool ag_fmt_is_integer(const AgFmtArg_t &a)
{
    return a.byKind == AG_FMT_INT || a.byKind == AG_FMT_UINT;
}

// The integer of a star argument; FALSE for other kinds.
bool ag_fmt_star_value(const AgFmtArg_t &a, Int64_t *pv)
{
    switch (a.byKind) {
    case AG_FMT_INT:
        *pv = a.v.lwInt;
        return true;
    case AG_FMT_UINT:
        *pv = a.v.lwUint > (Uint64_t)INT64_MAX ? INT64_MAX : (Int64_t)a.v.lwUint;
        return true;
    default:
        return false;
    }
}

// A double cut toward zero into 64 bits; out of range saturates, NaN is 0.
Int64_t ag_fmt_double_to_int(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775808.0)
        return INT64_MAX;
    if (d < -9223372036854775808.0)
        return INT64_MIN;
    return (Int64_t)d;
}

// Builds the conversion handed to snprintf, keeping only the flags in
// szAllowed, the width, the precision when bPrec, and the given length and
// conversion letters.
std::string ag_fmt_spec_text(const ConvSpec &s, const char *szAllowed, bool bPrec, const char *szLen,
                             char cConv)
{
    std::string f = "%";
    for (int i = 0; i < s.nFlags; i++) {
        if (strchr(szAllowed, s.szFlags[i]) != nullptr)
            f += s.szFlags[i];
    }
    char szNum[16];
    if (s.bWidth) {
        snprintf(szNum, sizeof(szNum), "%d", s.nWidth);
        f += szNum;
    }
    if (bPrec && s.bPrec) {
        snprintf(szNum, sizeof(szNum), ".%d", s.nPrec);
        f += szNum;
    }
    f += szLen;
    f += cConv;
    return f;
}

template <typename T>
void ag_fmt_append(std::string &out, const std::string &strConv, T value)
{
    char szSmall[128];
    int n = snprintf(szSmall, sizeof(szSmall), strConv.c_str(), value);
    if (n < 0)
        return;
    if ((size_t)n < sizeof(szSmall)) {
        out.append(szSmall, (size_t)n);
        return;
    }
    // Long texts and wide fields: format again into a buffer of the right size.
    size_t nOld = out.size();
    out.resize(nOld + (size_t)n + 1);
    snprintf(&out[nOld], (size_t)n + 1, strConv.c_str(), value);
    out.resize(nOld + (size_t)n);
}

// Prints an argument in its own kind, for a conversion that does not take it.
void ag_fmt_append_own_kind(std::string &out, const ConvSpec &s, const AgFmtArg_t &a)
{
    switch (a.byKind) {
    case AG_FMT_INT:
        ag_fmt_append(out, ag_fmt_spec_text(s, "-+ 0", false, "ll", 'd'), (long long)a.v.lwInt);
        break;
    case AG_FMT_UINT:
        ag_fmt_append(out, ag_fmt_spec_text(s, "-0", false, "ll", 'u'), (unsigned long long)a.v.lwUint);
        break;
    case AG_FMT_DOUBLE:
        ag_fmt_append(out, ag_fmt_spec_text(s, "-+ 0#", true, "", 'g'), a.v.fDouble);
        break;
    case AG_FMT_TEXT:
        ag_fmt_append(out, ag_fmt_spec_text(s, "-", true, "", 's'),
                      a.v.szText != nullptr ? a.v.szText : "(null)");
        break;
    default:
        ag_fmt_append(out, ag_fmt_spec_text(s, "-", false, "", 'p'), a.v.pPointer);
        break;
    }
}

// TRUE when the conversion takes an argument of this kind (the value is
// then converted to what the conversion prints).
bool ag_fmt_takes(const AgFmtPolicy_t &policy, char cConv, Uint8_t byKind)
{
    const bool bInt = byKind == AG_FMT_INT || byKind == AG_FMT_UINT;
    const bool bNumbers = policy.byMatch == AG_FMT_MATCH_NUMBERS;
    switch (cConv) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'c':
        return bInt || (bNumbers && byKind == AG_FMT_DOUBLE);
    case 'x':
    case 'X':
        return bInt || (bNumbers ? byKind == AG_FMT_DOUBLE : byKind == AG_FMT_POINTER);
    case 's':
        return byKind == AG_FMT_TEXT;
    case 'p':
        return bInt || byKind == AG_FMT_POINTER || (bNumbers && byKind == AG_FMT_TEXT);
    default: // f F e E g G a A
        return bInt || byKind == AG_FMT_DOUBLE;
    }
}

// The 64 bits an integer conversion reads from an argument it takes.
Uint64_t ag_fmt_raw_bits(const AgFmtArg_t &a)
{
    switch (a.byKind) {
    case AG_FMT_INT:
        return (Uint64_t)a.v.lwInt;
    case AG_FMT_UINT:
        return a.v.lwUint;
    case AG_FMT_DOUBLE:
        return (Uint64_t)ag_fmt_double_to_int(a.v.fDouble);
    default:
        return (Uint64_t)(uintptr_t)a.v.pPointer;
    }
}

// TRUE when an integer conversion without a length modifier reads the
// argument as a 32-bit int.
bool ag_fmt_reads_int32(const ConvSpec &s, const AgFmtArg_t &a)
{
    return s.szLen[0] == '\0' && ag_fmt_is_integer(a) && a.bySize <= 4;
}

long long ag_fmt_signed_value(const ConvSpec &s, const AgFmtArg_t &a)
{
    Uint64_t raw = ag_fmt_raw_bits(a);
    if (strcmp(s.szLen, "hh") == 0)
        return (signed char)(unsigned char)raw;
    if (strcmp(s.szLen, "h") == 0)
        return (short)(unsigned short)raw;
    if (ag_fmt_reads_int32(s, a))
        return (int)(Uint32_t)raw;
    return (long long)raw;
}

unsigned long long ag_fmt_unsigned_value(const ConvSpec &s, const AgFmtArg_t &a)
{
    Uint64_t raw = ag_fmt_raw_bits(a);
    if (strcmp(s.szLen, "hh") == 0)
        return (unsigned char)raw;
    if (strcmp(s.szLen, "h") == 0)
        return (unsigned short)raw;
    if (ag_fmt_reads_int32(s, a))
        return (Uint32_t)raw;
    return raw;
}

double ag_fmt_double_value(const AgFmtArg_t &a)
{
    switch (a.byKind) {
    case AG_FMT_INT:
        return (double)a.v.lwInt;
    case AG_FMT_UINT:
        return (double)a.v.lwUint;
    default:
        return a.v.fDouble;
    }
}

const void *ag_fmt_pointer_value(const AgFmtArg_t &a)
{
    switch (a.byKind) {
    case AG_FMT_POINTER:
        return a.v.pPointer;
    case AG_FMT_TEXT:
        return a.v.szText;
    default:
        return (const void *)(uintptr_t)a.v.lwUint;
    }
}

// Prints one argument for one conversion.
void ag_fmt_render(std::string &out, const AgFmtPolicy_t &policy, const ConvSpec &s, const AgFmtArg_t &a)
{
    if (!ag_fmt_takes(policy, s.cConv, a.byKind)) {
        ag_fmt_append_own_kind(out, s, a);
        return;
    }
    switch (s.cConv) {
    case 'd':
    case 'i':
        ag_fmt_append(out, ag_fmt_spec_text(s, "-+ 0'", true, "ll", 'd'), ag_fmt_signed_value(s, a));
        break;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        ag_fmt_append(out, ag_fmt_spec_text(s, "-0#'", true, "ll", s.cConv), ag_fmt_unsigned_value(s, a));
        break;
    case 'c':
        ag_fmt_append(out, ag_fmt_spec_text(s, "-", false, "", 'c'), (int)(unsigned char)ag_fmt_raw_bits(a));
        break;
    case 's':
        ag_fmt_append(out, ag_fmt_spec_text(s, "-", true, "", 's'),
                      a.v.szText != nullptr ? a.v.szText : "(null)");
        break;
    case 'p':
        ag_fmt_append(out, ag_fmt_spec_text(s, "-", false, "", 'p'), ag_fmt_pointer_value(a));
        break;
    default: // the value is always passed as double, so no length letter
        ag_fmt_append(out, ag_fmt_spec_text(s, "-+ 0#'", true, "", s.cConv), ag_fmt_double_value(a));
        break;
    }
}

} // namespace

std::string AGFormatMessage(const char *szFormat, const AgFmtArg_t *aArgs, size_t nArgs,
                            const AgFmtPolicy_t &policy)
{
    std::string out;
    if (szFormat == nullptr)
        return out;
    if (aArgs == nullptr)
        nArgs = 0;
    size_t nNext = 0;
    const char *p = szFormat;
    while (*p != '\0') {
        if (*p != '%') {
            const char *q = strchr(p, '%');
            size_t n = (q != nullptr) ? (size_t)(q - p) : strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        const char *szStart = p++;
        if (*p == '%') {
            out += '%';
            p++;
            continue;
        }
        ConvSpec s{};
        while (*p != '\0' && strchr("-+ #0'", *p) != nullptr)
            ag_fmt_add_flag(s, *p++);
        bool bWidthStar = false;
        bool bPrecStar = false;
        if (*p == '*') {
            bWidthStar = true;
            p++;
        } else if (ag_fmt_is_digit(*p)) {
            s.bWidth = true;
            s.nWidth = ag_fmt_read_field(&p);
        }
        if (*p == '.') {
            p++;
            s.bPrec = true;
            if (*p == '*') {
                bPrecStar = true;
                p++;
            } else {
                s.nPrec = ag_fmt_read_field(&p);
            }
        }
        if ((p[0] == 'h' && p[1] == 'h') || (p[0] == 'l' && p[1] == 'l')) {
            s.szLen[0] = p[0];
            s.szLen[1] = p[1];
            p += 2;
        } else if (*p != '\0' && strchr("hlLqjzt", *p) != nullptr) {
            s.szLen[0] = (*p == 'h' || *p == 'L') ? *p : 'l';
            p++;
        }
        s.cConv = *p;
        if (s.cConv == '\0' || strchr("diuoxXcsfFeEgGaApn", s.cConv) == nullptr) {
            // Not a conversion: the text stays as written.
            if (s.cConv != '\0')
                p++;
            out.append(szStart, (size_t)(p - szStart));
            continue;
        }
        p++;
        if (s.cConv == 'n') {
            if (nNext < nArgs)
                nNext++;
            continue;
        }
        const size_t nNeeded = (bWidthStar ? 1 : 0) + (bPrecStar ? 1 : 0) + 1;
        if (nArgs - nNext < nNeeded && policy.byMissing == AG_FMT_MISSING_AS_WRITTEN) {
            out.append(szStart, (size_t)(p - szStart));
            continue;
        }
        if (bWidthStar && nNext < nArgs) {
            Int64_t w = 0;
            if (ag_fmt_star_value(aArgs[nNext], &w)) {
                s.bWidth = true;
                if (w < 0) {
                    ag_fmt_add_flag(s, '-');
                    w = (w == INT64_MIN) ? INT64_MAX : -w;
                }
                s.nWidth = ag_fmt_clamp_field(w);
            }
            nNext++;
        }
        if (bPrecStar && nNext < nArgs) {
            Int64_t w = 0;
            if (ag_fmt_star_value(aArgs[nNext], &w) && w >= 0)
                s.nPrec = ag_fmt_clamp_field(w);
            else
                s.bPrec = false;
            nNext++;
        } else if (bPrecStar) {
            s.bPrec = false;
        }
        if (nNext >= nArgs) {
            ag_fmt_append(out, ag_fmt_spec_text(s, "-", false, "", 's'), "(null)");
            continue;
        }
        ag_fmt_render(out, policy, s, aArgs[nNext]);
        nNext++;
    }
    return out;
}
