// Whole-string conversion through the C library's iconv.
//
// The result buffer is sized once, three bytes per input byte plus three,
// zero-filled, and converted with a single call: a conversion that needs
// more room fails rather than being retried.  Each conversion opens and
// closes its own converter, so nothing is shared between threads.
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_heap.h"
#include "src/utils/mb/mb_conv.h"

// Converter of this module: closed on every path.
class IconvHandle {
public:
    // The destination comes first, as in iconv_open, while fzr_convert_encoding takes the source
    // first.
    IconvHandle(const char *to, const char *from) : m_cd(iconv_open(to, from)) {}
    ~IconvHandle()
    {
        // A failed open leaves no descriptor to close.
        if (ok())
            iconv_close(m_cd);
    }
    // A copy would close the same descriptor a second time.
    IconvHandle(const IconvHandle &) = delete;
    IconvHandle &operator=(const IconvHandle &) = delete;

    // iconv_open reports failure as (iconv_t)-1, not as null.
    bool ok() const { return m_cd != (iconv_t)-1; }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

Int32_t fzr_convert_encoding(Int16_t swSrcCode, const char *src, Int32_t len, Int16_t swDstCode,
                             char **ppResult)
{
    MemoryContext cxt;
    Size_t dwBufSize;
    char *buf;

    if (src == nullptr || ppResult == nullptr || len < 0)
        return -1;
    // *ppResult stays untouched here, so callers that look at it must set it to null beforehand.
    if (len == 0)
        return 0;

    // A thread without a variable block or a current context has nowhere to put the result.
    cxt = UTVars() ? UTVars()->pCurrentMemoryContext : nullptr;
    if (cxt == nullptr)
        return -1;
    // One spare byte beyond the converter's room keeps a full buffer
    // terminated.
    dwBufSize = 3 * ((Size_t)len + 1);
    buf = (char *)MemoryContextAlloc(cxt, dwBufSize + 1);
    if (buf == nullptr)
        return -1;
    // Some callers pass on only the pointer and drop the length, so the text must end in a zero
    // byte.
    memset(buf, 0, dwBufSize + 1);

    IconvHandle cd(fzr_get_character_code_name(swDstCode), fzr_get_character_code_name(swSrcCode));
    if (!cd.ok()) {
        OSFreeHeap(buf);
        return -1;
    }

    char *in = const_cast<char *>(src);
    size_t inLeft = (size_t)len;
    char *out = buf;
    size_t outLeft = dwBufSize;
    // Invalid input, a character cut short at the end and a full buffer all end here, and the
    // partial output is discarded.
    if (iconv(cd.get(), &in, &inLeft, &out, &outLeft) == (size_t)-1) {
        OSFreeHeap(buf);
        return -1;
    }
    *ppResult = buf;
    // Room minus what is left: 10 GBK bytes holding five common Chinese characters have 33 bytes
    // of room, leave 18 and return 15 as UTF-8.
    return (Int32_t)(dwBufSize - outLeft);
}

// Turns the byte count into a status. A zero length succeeds with length 0 and leaves *ppResult as
// it was.
Int32_t fzr_string_encoding_convert(Int16_t swSrcCode, const char *src, Int32_t len, Int16_t swDstCode,
                                    char **ppResult, Int32_t *pResultLen)
{
    Int32_t n;

    if (src == nullptr || ppResult == nullptr)
        return -1;
    n = fzr_convert_encoding(swSrcCode, src, len, swDstCode, ppResult);
    if (n < 0)
        return -1;
    if (pResultLen != nullptr)
        *pResultLen = n;
    return 0;
}

// Destinations for which both callers hand the text back as it is; their source is already GBK.
static bool conv_needs_nothing(int encoding)
{
    return encoding == PG_SQL_ASCII || encoding == PG_GBK || encoding == PG_UNICODE;
}

char *get_server_enconding_string(Int16_t swDstCode, char *text, Int32_t)
{
    char *result = nullptr;

    if (text == nullptr || conv_needs_nothing(swDstCode))
        return text;
    // An empty text converts to 0 bytes and is returned itself. The caller can tell a new buffer
    // from its own text only by comparing pointers.
    if (fzr_convert_encoding(PG_GBK, text, (Int32_t)strlen(text), swDstCode, &result) <= 0 ||
        result == nullptr)
        return text;
    return result;
}

char *elog_encoding_convert(char *text, MemoryContext context)
{
    MemoryContext old;
    char *result = nullptr;
    Int32_t n;

    if (text == nullptr || context == nullptr || conv_needs_nothing(g_CurEncoding))
        return text;
    // fzr_convert_encoding takes no context argument and allocates in the current one, hence the
    // switch around the call.
    old = MemoryContextSwitchTo(context);
    n = fzr_convert_encoding(PG_GBK, text, (Int32_t)strlen(text), (Int16_t)g_CurEncoding, &result);
    // Restored before the result is examined, so both returns below leave the caller's context in
    // place.
    MemoryContextSwitchTo(old);
    if (n <= 0 || result == nullptr || result[0] == '\0')
        return text;
    return result;
}

const char *convert_path_string_to_server_encoding(const char *path)
{
    char *result = nullptr;
    int local;

    if (path == nullptr || path[0] == '\0')
        return "";
    local = fzr_get_local_encoding();
    if (local == g_CurEncoding)
        return path;
    if (fzr_convert_encoding((Int16_t)local, path, (Int32_t)strlen(path), (Int16_t)g_CurEncoding, &result) <=
            0 ||
        result == nullptr)
        return path;
    return result;
}

pg_wchar sqlchar_to_unicode(const char *text, Int32_t len)
{
    const char *utf8;
    char *converted = nullptr;
    Int32_t n;
    pg_wchar wide[5];
    int l;

    if (text == nullptr || len <= 0)
        return 0;
    // UTF-8 text is read in place; `converted` stays null and nothing is freed later.
    if (g_CurEncoding == PG_UTF8) {
        utf8 = text;
        n = len;
    } else {
        n = fzr_convert_encoding((Int16_t)g_CurEncoding, text, len, PG_UTF8, &converted);
        if (n <= 0 || converted == nullptr)
            return 0;
        utf8 = converted;
    }

    l = pg_utf_mblen((const unsigned char *)utf8);
    // A last character cut short must not make the converter read past the n bytes available.
    if (l > n)
        l = n;
    pg_utf2wchar_with_len((const unsigned char *)utf8, wide, l);
    // Freed only after the conversion, since utf8 points into this buffer.
    if (converted != nullptr)
        OSFreeHeap(converted);
    return wide[0];
}
