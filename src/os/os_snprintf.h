// Bounded formatting and the byte-wise upper-case conversion.
#pragma once

#include <cstdarg>

#include "os/types.h"

// Formats into szBuf (at most nSize bytes with the terminator).  Answers the
// length written, or -1 when the text did not fit (its length was nSize or
// more, for nSize above 0) or could not be formed; the buffer then holds
// the text cut to nSize - 1 bytes.  With nSize 0 nothing is written and the
// length the text needs is answered.
Int_t os_snprintf(char *szBuf, Size_t nSize, const char *szFormat, ...) __attribute__((format(printf, 3, 4)));
Int_t os_vsnprintf(char *szBuf, Size_t nSize, const char *szFormat, va_list args)
    __attribute__((format(printf, 3, 0)));

// Entry i is i, except that "a" to "z" map to "A" to "Z".
extern const unsigned char upperTable[256];

// Upper-cases the text in place through upperTable, byte by byte (bytes from
// 128 up stay as they are, so multi-byte characters are untouched); NULL or
// an empty text is returned untouched.
char *_strupr(char *szText);
