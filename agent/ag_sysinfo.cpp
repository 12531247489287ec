// Memory, host and system figures.
#include "agent/ag_sysinfo.h"

#include <strings.h>
#include <sys/sysinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Wraps C library and Linux calls behind the agent's own types; a failed query comes back as null,
// -1 or, for processors, 1. The functions hold no common state and may be called in any order. The
// character set choice has two layers, one deciding from a given LANG value and one that reads the
// environment once and keeps the answer.
void *MyOSVirtualAlloc(Size_t dwSize)
{
    void *p = nullptr;
    // A size of 0 is asked for as 1 byte, because posix_memalign may answer a zero size with a
    // null pointer, which callers would take for failure.
    if (posix_memalign(&p, MYOS_VIRTUAL_ALIGN, dwSize == 0 ? 1 : dwSize) != 0) {
        return nullptr;
    }
    memset(p, 0, dwSize);
    return p;
}

void MyOSVirtualFree(void *pBuf)
{
    free(pBuf);
}

Bool_t OSSocketInit()
{
    return TRUE;
}

Int32_t OSSystem(const char *szCommand)
{
    if (szCommand == nullptr) {
        return -1;
    }
    return (Int32_t)system(szCommand);
}

Int32_t GetProcessorNumber()
{
    FILE *f = fopen("/proc/cpuinfo", "r");
    if (f == nullptr) {
        return 1;
    }
    Int32_t n = 0;
    char *line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f) >= 0) {
        if (strstr(line, "processor") != nullptr) {
            n++;
        }
    }
    free(line);
    fclose(f);
    return n < 1 ? 1 : n;
}

Int32_t GetCpuUsage()
{
    return -1;
}

Int64_t GetPhymemTotal()
{
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        return -1;
    }
    return (Int64_t)(si.totalram >> 10);
}

Int64_t GetPhymemAvail()
{
    struct sysinfo si;
    if (sysinfo(&si) != 0) {
        return -1;
    }
    return (Int64_t)(si.freeram >> 10);
}

const char *ag_local_character_of(const char *szLang)
{
    if (szLang != nullptr) {
        const char *dot = strchr(szLang, '.');
        // The whole rest of the text must match: "zh_CN.utf-8" gives UTF-8, while "zh_CN.utf8"
        // falls through to GB18030.
        if (dot != nullptr && strcasecmp(dot + 1, "UTF-8") == 0) {
            return "UTF-8";
        }
    }
    return "GB18030";
}

const char *GetLocalCharacter()
{
    static const char *s_szLocal = nullptr;
    // The cached pointer refers to a string literal, so it stays valid after later changes to the
    // environment.
    if (s_szLocal == nullptr) {
        s_szLocal = ag_local_character_of(getenv("LANG"));
    }
    return s_szLocal;
}
