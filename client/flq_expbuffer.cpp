// Expandable text buffer: see flq_expbuffer.h.
#include "client/flq_expbuffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Builds NUL-terminated text in a growing heap block. Every append first goes through
// enlargeFLQExpBuffer, then writes at len and closes the text again. When memory runs out the
// earlier text stays and the new piece is dropped without a report. The struct returned here may
// therefore exist without data, which callers check through data.
FLQExpBuffer createFLQExpBuffer(void)
{
    FLQExpBuffer res = (FLQExpBuffer)malloc(sizeof(FLQExpBufferData));
    if (res != nullptr) {
        initFLQExpBuffer(res);
    }
    return res;
}

void initFLQExpBuffer(FLQExpBuffer str)
{
    str->data = (char *)malloc(FLQ_EXPBUFFER_INITIAL);
    if (str->data == nullptr) {
        str->maxlen = 0;
        str->len = 0;
        return;
    }
    str->maxlen = FLQ_EXPBUFFER_INITIAL;
    str->len = 0;
    str->data[0] = '\0';
}

void destroyFLQExpBuffer(FLQExpBuffer str)
{
    if (str != nullptr) {
        termFLQExpBuffer(str);
        free(str);
    }
}

void termFLQExpBuffer(FLQExpBuffer str)
{
    free(str->data);
    str->data = nullptr;
    str->len = 0;
    str->maxlen = 0;
}

// Empties the text but keeps the block for reuse.
void resetFLQExpBuffer(FLQExpBuffer str)
{
    if (str != nullptr && str->data != nullptr) {
        str->len = 0;
        str->data[0] = '\0';
    }
}

void wipeFLQExpBuffer(FLQExpBuffer str)
{
    if (str != nullptr && str->data != nullptr) {
        // Clears the whole block, because older, longer text may remain beyond len.
        explicit_bzero(str->data, str->maxlen);
        str->len = 0;
    }
}

int enlargeFLQExpBuffer(FLQExpBuffer str, Uint64_t needed)
{
    // A request that cannot be counted in 64 bits cannot be met either.
    if (needed > UINT64_MAX / 4 || str->len > UINT64_MAX / 4) {
        return 0;
    }
    // With len 200 and maxlen 256, a request for 100 needs 301 bytes, so the block grows to 512.
    needed += str->len + 1;
    if (needed <= str->maxlen) {
        return 1;
    }
    Uint64_t newlen = str->maxlen > 0 ? 2 * str->maxlen : 64;
    while (needed > newlen) {
        newlen *= 2;
    }
    char *newdata = (char *)realloc(str->data, newlen);
    if (newdata == nullptr) {
        return 0;
    }
    str->data = newdata;
    str->maxlen = newlen;
    return 1;
}

void printfFLQExpBuffer(FLQExpBuffer str, const char *fmt, ...)
{
    // The old text is gone before formatting starts, so no argument may point into this same
    // buffer.
    resetFLQExpBuffer(str);
    va_list args;
    va_start(args, fmt);
    appendFLQExpBufferVA(str, fmt, args);
    va_end(args);
}

void appendFLQExpBuffer(FLQExpBuffer str, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    appendFLQExpBufferVA(str, fmt, args);
    va_end(args);
}

void appendFLQExpBufferVA(FLQExpBuffer str, const char *fmt, va_list args)
{
    if (str->data == nullptr) {
        return;
    }
    for (;;) {
        if (str->maxlen > str->len + 16) {
            Uint64_t avail = str->maxlen - str->len - 1;
            // Each try formats from a fresh copy: a va_list is spent by use.
            va_list copy;
            va_copy(copy, args);
            int nprinted = vsnprintf(str->data + str->len, avail, fmt, copy);
            va_end(copy);
            // A result that nearly fills the space is treated as cut off. In an empty 256-byte
            // buffer avail is 255: 253 characters are accepted, while 254 enlarge the block to 512
            // and format again.
            if (nprinted >= 0 && (Uint64_t)nprinted < avail - 1) {
                str->len += (Uint64_t)nprinted;
                return;
            }
            if (nprinted >= 0 && (Uint64_t)nprinted >= avail - 1) {
                if (!enlargeFLQExpBuffer(str, (Uint64_t)nprinted + 2)) {
                    // Cuts away the partly written text, leaving the buffer as before the call.
                    str->data[str->len] = '\0';
                    return;
                }
                continue;
            }
        }
        // Asking for maxlen more bytes always exceeds the present size, so each round at least
        // doubles the block.
        if (!enlargeFLQExpBuffer(str, str->maxlen)) {
            str->data[str->len] = '\0';
            return;
        }
    }
}

void appendFLQExpBufferStr(FLQExpBuffer str, const char *data)
{
    appendBinaryFLQExpBuffer(str, data, strlen(data));
}

void appendFLQExpBufferChar(FLQExpBuffer str, char ch)
{
    if (str->data == nullptr || !enlargeFLQExpBuffer(str, 1)) {
        return;
    }
    str->data[str->len] = ch;
    str->len++;
    str->data[str->len] = '\0';
}

void appendBinaryFLQExpBuffer(FLQExpBuffer str, const char *data, size_t datalen)
{
    // data must not point into this buffer, since growing may move the block.
    if (str->data == nullptr || !enlargeFLQExpBuffer(str, datalen)) {
        return;
    }
    if (datalen > 0) {
        memcpy(str->data + str->len, data, datalen);
    }
    str->len += datalen;
    str->data[str->len] = '\0';
}
