// Growable string buffers in the current memory context.
#include "src/utils/support/stringinfo.h"

#include <cstdio>
#include <cstring>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/utils/mmgr/mcxt.h"

StringInfo makeStringInfo(void)
{
    StringInfo str = (StringInfo)MemoryContextAlloc(UTVars()->pCurrentMemoryContext, sizeof(StringInfoData));
    if (str != NULL)
        initStringInfo(str);
    return str;
}

void initStringInfo(StringInfo str)
{
    str->data = (char *)MemoryContextAlloc(UTVars()->pCurrentMemoryContext, STRINGINFO_INITIAL_SIZE);
    str->maxlen = str->data != NULL ? STRINGINFO_INITIAL_SIZE : 0;
    str->len = 0;
    str->cursor = 0;
    if (str->data != NULL)
        str->data[0] = '\0';
}

void resetStringInfo(StringInfo str)
{
    if (str->data != NULL)
        str->data[0] = '\0';
    str->len = 0;
    str->cursor = 0;
}

bool enlargeStringInfo(StringInfo str, Int_t needed)
{
    if (str->data == NULL || needed < 0)
        return false;
    Int_t required = str->len + needed + 1;
    if (required <= str->maxlen)
        return true;
    Int_t newlen = str->maxlen * 2;
    while (newlen < required)
        newlen *= 2;
    char *grown = (char *)repalloc(str->data, (Size_t)newlen);
    if (grown == NULL)
        return false; // the old buffer stays as it was
    str->data = grown;
    str->maxlen = newlen;
    return true;
}

void appendBinaryStringInfo(StringInfo str, const char *data, Int_t datalen)
{
    if (!enlargeStringInfo(str, datalen))
        return;
    memcpy(str->data + str->len, data, (size_t)datalen);
    str->len += datalen;
    str->data[str->len] = '\0';
}

void appendStringInfoString(StringInfo str, const char *s)
{
    appendBinaryStringInfo(str, s, (Int_t)strlen(s));
}

void appendStringInfoChar(StringInfo str, char ch)
{
    if (str->len + 1 >= str->maxlen && !enlargeStringInfo(str, 1))
        return;
    str->data[str->len] = ch;
    str->len++;
    str->data[str->len] = '\0';
}

void appendStringInfoText(StringInfo str, const void *t)
{
    Uint32_t dwLenWord;
    memcpy(&dwLenWord, t, sizeof(dwLenWord));
    Int_t total = (Int_t)(dwLenWord & 0x3FFFFFFF);
    if (total < (Int_t)sizeof(dwLenWord))
        return;
    appendBinaryStringInfo(str, (const char *)t + sizeof(dwLenWord), total - (Int_t)sizeof(dwLenWord));
}

namespace {

enum { SI_FORMAT_DONE, SI_FORMAT_NO_ROOM, SI_FORMAT_ERROR };

// One formatting attempt into the room left: done when the text surely fit
// (a result of exactly room - 1 may have been cut).  A format the C library
// refuses (an encoding error) is an error, not a lack of room, so that the
// caller does not grow the buffer for ever.
int si_try_format(StringInfo str, Int_t room, const char *fmt, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(str->data + str->len, (size_t)room, fmt, copy);
    va_end(copy);
    if (n >= 0 && n < room - 1) {
        str->len += n;
        return SI_FORMAT_DONE;
    }
    str->data[str->len] = '\0';
    return n < 0 ? SI_FORMAT_ERROR : SI_FORMAT_NO_ROOM;
}

} // namespace

void appendStringInfo(StringInfo str, const char *fmt, ...)
{
    if (str->data == NULL)
        return;
    for (;;) {
        Int_t room = str->maxlen - str->len - 1;
        if (room >= STRINGINFO_MIN_FORMAT_ROOM) {
            va_list args;
            va_start(args, fmt);
            int nResult = si_try_format(str, room, fmt, args);
            va_end(args);
            if (nResult != SI_FORMAT_NO_ROOM)
                return;
        }
        // Enlarging by maxlen at least doubles the buffer.
        if (!enlargeStringInfo(str, str->maxlen))
            return;
    }
}

bool appendStringInfoVA(StringInfo str, const char *fmt, va_list args)
{
    if (str->data == NULL)
        return false;
    Int_t room = str->maxlen - str->len - 1;
    if (room < STRINGINFO_MIN_FORMAT_ROOM - 1)
        return false;
    return si_try_format(str, room, fmt, args) == SI_FORMAT_DONE;
}
