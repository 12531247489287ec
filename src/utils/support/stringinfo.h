// Growable string buffers (StringInfoData), allocated in the calling
// thread's current memory context.
//
// The buffer is always terminated by a zero byte at len.  It grows by
// doubling through repalloc, so it stays in the heap that holds it.  When
// the memory context cannot give more room the buffer keeps its old size and
// contents and the append is not made; the context has recorded the error.
#pragma once

#include <cstdarg>

#include "os/types.h"

typedef struct StringInfoData {
    char *data;     // terminated at len
    Int_t len;      // bytes in use, terminator not counted
    Int_t maxlen;   // allocated size of data
    Int32_t cursor; // read position for callers that parse the buffer
} StringInfoData, *StringInfo;

constexpr Int_t STRINGINFO_INITIAL_SIZE = 256;
// appendStringInfo formats only with at least this much room.
constexpr Int_t STRINGINFO_MIN_FORMAT_ROOM = 17;

StringInfo makeStringInfo(void);
void initStringInfo(StringInfo str);
void resetStringInfo(StringInfo str);
// TRUE when len + needed + 1 bytes now fit.
bool enlargeStringInfo(StringInfo str, Int_t needed);
void appendBinaryStringInfo(StringInfo str, const char *data, Int_t datalen);
void appendStringInfoString(StringInfo str, const char *s);
void appendStringInfoChar(StringInfo str, char ch);
// t is a length-prefixed text value: a 32-bit length word whose low 30 bits
// hold the total length, the word included, then the bytes.
void appendStringInfoText(StringInfo str, const void *t);
void appendStringInfo(StringInfo str, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// One attempt without growing; FALSE: enlarge and call again with the same
// arguments (nothing was appended).
bool appendStringInfoVA(StringInfo str, const char *fmt, va_list args) __attribute__((format(printf, 2, 0)));
