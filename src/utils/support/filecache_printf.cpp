// Formatted writing into a buffered file cache, and the decimal formatting
// it uses.

#include <cctype>
#include <cstring>

#include "src/utils/support/filecache.h"

// Renders a format string piece by piece into a file cache. UTILIOCacheVPrintf alternates between
// copying literal text and handling one directive, fetching arguments in order and passing the
// bytes through printf_write, which skips empty pieces. Integers are first turned into decimal
// text in a local buffer by int10_to_str, whose returned end pointer gives the length. The running
// byte count is the result, and the first failed write ends the call with all bits set instead.
char *int10_to_str(Int64_t val, char *dst, Int_t radix)
{
    // Digits are produced last first, so they fill this buffer from its end. The longest unsigned
    // value has 20 digits, which with the terminator needs 21 bytes.
    char buffer[24];
    char *p = buffer + sizeof(buffer) - 1;
    *p = '\0';
    Uint64_t uval = (Uint64_t)val;
    // Only the sign of radix matters: negative means val is signed, and the digits are decimal
    // either way. For -120 the '-' goes straight to dst and "120" follows.
    if (radix < 0 && val < 0) {
        *dst++ = '-';
        uval = 0 - uval; // magnitude, also of the smallest value
    }
    do {
        *--p = (char)('0' + uval % 10);
        uval /= 10;
    } while (uval != 0);
    while ((*dst = *p++) != '\0')
        dst++;
    // Points at the terminator, so subtracting the start of the buffer gives the length, 4 for
    // "-120".
    return dst;
}

char *pg_intNtoa_new(Int64_t i, char *dst)
{
    return int10_to_str(i, dst, -10);
}

namespace {

Int_t printf_write(IOCacheP_t info, const char *p, Size_t n)
{
    // A zero length succeeds without touching p, which lets callers pass a null pointer with it.
    return n == 0 ? 0 : UTILIOCacheSafeWrite(info, (const unsigned char *)p, n);
}

// Writes n bytes of c, a piece at a time.
Int_t printf_pad(IOCacheP_t info, char c, Size_t n)
{
    char piece[64];
    memset(piece, c, sizeof(piece));
    while (n > 0) {
        // A pad of 150 goes out as 64, 64 and 22 bytes.
        Size_t k = n < sizeof(piece) ? n : sizeof(piece);
        if (printf_write(info, piece, k) != 0)
            return 1;
        n -= k;
    }
    return 0;
}

} // namespace

Size_t UTILIOCacheVPrintf(IOCacheP_t info, const char *fmt, va_list args)
{
    Size_t out_length = 0;
    for (;;) {
        const char *start = fmt;
        while (*fmt != '\0' && *fmt != '%')
            fmt++;
        if (printf_write(info, start, fmt - start) != 0)
            return ~(Size_t)0;
        out_length += fmt - start;
        if (*fmt == '\0')
            return out_length;

        // Remembers the '%' so that an unknown directive can be written back as text.
        const char *backtrack = fmt++;
        Int64_t minimum_width = 0;
        Int64_t precision = 0;
        int width_sign = 1;
        bool zero_pad = false;
        // Flags may come in any order and repeat; '+', ' ' and '#' are accepted without effect.
        while (*fmt == '-' || *fmt == '+' || *fmt == '0' || *fmt == ' ' || *fmt == '#') {
            if (*fmt == '-')
                width_sign = -1;
            else if (*fmt == '0')
                zero_pad = true;
            fmt++;
        }
        if (*fmt == '*') {
            precision = va_arg(args, Int64_t);
            fmt++;
        } else {
            // Accumulation stops once the value reaches 1000000000, so it cannot overflow; the
            // next loop skips the digits left over.
            while (isdigit((unsigned char)*fmt) && minimum_width < 1000000000)
                minimum_width = minimum_width * 10 + (*fmt++ - '0');
            while (isdigit((unsigned char)*fmt))
                fmt++;
        }
        minimum_width *= width_sign;
        if (*fmt == '.') {
            fmt++;
            if (*fmt == '*') {
                precision = va_arg(args, Int64_t);
                fmt++;
            } else {
                while (isdigit((unsigned char)*fmt) && precision < 1000000000)
                    precision = precision * 10 + (*fmt++ - '0');
                while (isdigit((unsigned char)*fmt))
                    fmt++;
            }
        }

        if (*fmt == 's') {
            const char *par = va_arg(args, const char *);
            Size_t n = par != nullptr ? strlen(par) : 0;
            if (printf_write(info, par, n) != 0)
                return ~(Size_t)0;
            out_length += n;
        } else if (*fmt == 'b') {
            const char *par = va_arg(args, const char *);
            // A null buffer writes nothing, whatever length was asked for.
            Size_t n = (precision > 0 && par != nullptr) ? (Size_t)precision : 0;
            if (printf_write(info, par, n) != 0)
                return ~(Size_t)0;
            out_length += n;
        } else if (*fmt == 'd' || *fmt == 'u') {
            char buff[24];
            // Integers are fetched as 64 bits, so callers must pass arguments of that width.
            Int64_t iarg = va_arg(args, Int64_t);
            Size_t n = pg_intNtoa_new(iarg, buff) - buff;
            // With "%5d" and 42, n is 2 and three pad characters come first.
            if (minimum_width > (Int64_t)n) {
                Size_t pad = (Size_t)minimum_width - n;
                if (printf_pad(info, zero_pad ? '0' : ' ', pad) != 0)
                    return ~(Size_t)0;
                out_length += pad;
            }
            if (printf_write(info, buff, n) != 0)
                return ~(Size_t)0;
            out_length += n;
        } else if (*fmt == 'l' && (fmt[1] == 'd' || fmt[1] == 'u')) {
            char buff[24];
            Int64_t iarg = va_arg(args, Int64_t);
            Size_t n = pg_intNtoa_new(iarg, buff) - buff;
            if (printf_write(info, buff, n) != 0)
                return ~(Size_t)0;
            out_length += n;
            // Steps over the 'l'; the shared increment below then passes the 'd' or 'u'.
            fmt++;
        } else {
            // Not a directive this formatter knows: write it as text up to
            // the character, which is dropped ("%%" writes "%").
            Size_t n = fmt - backtrack;
            if (printf_write(info, backtrack, n) != 0)
                return ~(Size_t)0;
            out_length += n;
            // The format ended inside a directive; the shared increment would step past the
            // terminator.
            if (*fmt == '\0')
                return out_length;
        }
        fmt++;
    }
}

Size_t util_io_cache_printf_widened(IOCacheP_t info, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    Size_t n = UTILIOCacheVPrintf(info, fmt, args);
    va_end(args);
    return n;
}
