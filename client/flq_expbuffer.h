// Expandable text buffer of the client library.
//
// Every error message, SQLSTATE, message text and generated statement is
// built in one of these.  `data` is always NUL-terminated while it exists;
// a buffer whose first allocation failed has no `data` and `maxlen` 0, and
// every append to it does nothing.  Buffers grow by doubling: a new buffer
// starts with 256 bytes, a buffer enlarged from nothing with 64.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "os/types.h"

typedef struct tagFLQExpBuffer {
    char *data;
    Uint64_t len;    // bytes in use, without the NUL
    Uint64_t maxlen; // bytes allocated
} FLQExpBufferData, *FLQExpBuffer;

#define FLQ_EXPBUFFER_INITIAL 256

FLQExpBuffer createFLQExpBuffer(void);
void initFLQExpBuffer(FLQExpBuffer str);
void destroyFLQExpBuffer(FLQExpBuffer str);
void termFLQExpBuffer(FLQExpBuffer str);
void resetFLQExpBuffer(FLQExpBuffer str);
// 1 when len + needed + 1 bytes fit (after growing), else 0 with the buffer
// unchanged.
int enlargeFLQExpBuffer(FLQExpBuffer str, Uint64_t needed);
void printfFLQExpBuffer(FLQExpBuffer str, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendFLQExpBuffer(FLQExpBuffer str, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void appendFLQExpBufferVA(FLQExpBuffer str, const char *fmt, va_list args);
void appendFLQExpBufferStr(FLQExpBuffer str, const char *data);
void appendFLQExpBufferChar(FLQExpBuffer str, char ch);
void appendBinaryFLQExpBuffer(FLQExpBuffer str, const char *data, size_t datalen);
// Overwrites the text with zero bytes, then empties it (for secrets).
void wipeFLQExpBuffer(FLQExpBuffer str);
