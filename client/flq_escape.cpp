// Escaping of texts and byte strings for SQL literals.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/flq_int.h"

// Turns text and raw bytes into the body of an SQL literal, and decodes backslash escapes back
// into bytes; adding the surrounding quotes is left to the caller. Escaped text goes into the
// caller's buffer, which needs room for 2 * length + 1 bytes because a quote or backslash is
// doubled. The two byte-string functions return malloc'ed memory that the caller frees, or null
// when memory runs out. No state is kept between calls.
size_t FLQescapeString(char *to, const char *from, size_t length)
{
    // A NUL inside a literal would end it early on the server's side.
    if (memchr(from, '\0', length) != nullptr) {
        to[0] = '\0';
        return (size_t)-1;
    }
    char *target = to;
    for (size_t i = 0; i < length; i++) {
        char c = from[i];
        if (c == '\'' || c == '\\') {
            *target++ = c;
        }
        *target++ = c;
    }
    *target = '\0';
    return (size_t)(target - to);
}

// The first pass counts and the second writes, so both must treat each byte alike. The bytes 41 00
// 27 (hex) give len 1 + 1 + 5 + 2 = 9, and *bytealen includes the final NUL.
char *FLQescapeBytea(const Uint8_t *bintext, size_t binlen, size_t *bytealen)
{
    size_t len = 1;
    for (size_t i = 0; i < binlen; i++) {
        Uint8_t c = bintext[i];
        if (c == 0 || c >= 0x80) {
            len += 5;
        } else if (c == '\'') {
            len += 2;
        } else if (c == '\\') {
            len += 4;
        } else {
            len++;
        }
    }
    char *result = (char *)malloc(len);
    if (result == nullptr) {
        return nullptr;
    }
    char *rp = result;
    for (size_t i = 0; i < binlen; i++) {
        Uint8_t c = bintext[i];
        if (c == 0 || c >= 0x80) {
            // Writes five characters plus a NUL, which the next byte or the final NUL overwrites.
            snprintf(rp, 6, "\\\\%03o", c);
            rp += 5;
        } else if (c == '\'') {
            *rp++ = '\\';
            *rp++ = '\'';
        } else if (c == '\\') {
            memcpy(rp, "\\\\\\\\", 4);
            rp += 4;
        } else {
            *rp++ = (char)c;
        }
    }
    *rp = '\0';
    *bytealen = len;
    return result;
}

Uint8_t *FLQunescapeBytea(const Uint8_t *strtext, size_t *retbuflen)
{
    if (strtext == nullptr) {
        return nullptr;
    }
    size_t strtextlen = strlen((const char *)strtext);
    Uint8_t *buffer = (Uint8_t *)malloc(strtextlen + 1);
    if (buffer == nullptr) {
        return nullptr;
    }
    size_t j = 0;
    // The state counts what has been seen of an escape: 1 a backslash, 2 one digit, 3 two digits.
    // Bytes are stored as they come, so an incomplete escape stays in the output unchanged.
    int state = 0;
    for (size_t i = 0; i < strtextlen; i++) {
        Uint8_t c = strtext[i];
        switch (state) {
        case 0:
            buffer[j++] = c;
            if (c == '\\') {
                state = 1;
            }
            break;
        case 1:
            if (c == '\'' || c == '\\') {
                buffer[j - 1] = c;
                state = 0;
            } else {
                buffer[j++] = c;
                state = (c >= '0' && c <= '9') ? 2 : 0;
            }
            break;
        case 2:
            buffer[j++] = c;
            state = (c >= '0' && c <= '9') ? 3 : 0;
            break;
        case 3:
            if (c >= '0' && c <= '9') {
                // For \101 the buffer holds the backslash, 1 and 0; the byte is 64 + 0 + 1 = 65,
                // and j falls from 3 to 1.
                int byte = (buffer[j - 2] - '0') * 64 + (buffer[j - 1] - '0') * 8 + (c - '0');
                j -= 2; // the backslash and two digits become one byte
                buffer[j - 1] = (Uint8_t)byte;
            } else {
                buffer[j++] = c;
            }
            state = 0;
            break;
        }
    }
    // Never asks for 0 bytes, since realloc may then free the block and return null, which would
    // look like a failure.
    Uint8_t *shrunk = (Uint8_t *)realloc(buffer, j > 0 ? j : 1);
    if (shrunk == nullptr) {
        free(buffer);
        return nullptr;
    }
    *retbuflen = j;
    return shrunk;
}
