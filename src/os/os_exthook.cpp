// Host hooks of the engine: fixed answers in this command. See os_exthook.h.
#include "src/os/os_exthook.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

// Answers the host hooks with constants and hands formatted trace text to one process-wide writer
// pointer, stored with release order and loaded with acquire order so that setting and tracing
// need no lock.
static EXTTraceWriterFN_t ext_m_fnTraceWriter = nullptr;

Bool_t EXTInitializeThread(void)
{
    return TRUE;
}

Bool_t EXTDestroyThread(void)
{
    return TRUE;
}

Int_t EXTEarlyExit(void)
{
    return 0;
}

void EXTSetTraceWriter(EXTTraceWriterFN_t fnWriter)
{
    __atomic_store_n(&ext_m_fnTraceWriter, fnWriter, __ATOMIC_RELEASE);
}

void EXTTraceWrite(const char *szFormat, ...)
{
    EXTTraceWriterFN_t fn = __atomic_load_n(&ext_m_fnTraceWriter, __ATOMIC_ACQUIRE);
    if (fn == nullptr || szFormat == nullptr)
        return;
    va_list ap;
    va_start(ap, szFormat);
    va_list ap2;
    va_copy(ap2, ap);
    // This pass only measures and uses up ap, so the real one reads ap2; "ab" gives n = 2 and a
    // 3-byte buffer.
    int n = vsnprintf(nullptr, 0, szFormat, ap);
    va_end(ap);
    if (n >= 0) {
        std::string strText((size_t)n + 1, '\0');
        vsnprintf(&strText[0], strText.size(), szFormat, ap2);
        strText.resize((size_t)n);
        fn(strText.c_str());
    }
    va_end(ap2);
}

void ExceptionalCondition(const char *, const char *, const char *, Int_t)
{
    abort();
}
