// The agent error log.
#include "agent/ag_elog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/ag_dir.h"
#include "agent/ag_file.h"
#include "agent/ag_spinlock.h"
#include "agent/ag_time.h"

FILE *g_hElogFile = nullptr;
Uint32_t g_spinWriteElog = 0;

static const char m_szElogBanner[] =
    "\n\n****************************************************************\n\n";
static_assert(sizeof(m_szElogBanner) - 1 == 68);

Bool_t AGElogInit(const char *szPath)
{
    if (szPath == nullptr || szPath[0] == '\0') {
        return FALSE;
    }
    if (!MyOSCheckFileExsit(szPath)) {
        // Only the parent folders are wanted: the open of the missing file
        // itself fails.
        Int64_t h = MyOSCreateFile(szPath, O_RDONLY, O_EXCL, 0600);
        if (h != -1) {
            MyOSCloseFile(h);
        }
    }
    // Never through a symbolic link, and without blocking (a named pipe at
    // the path would otherwise hold the open until a reader came): only a
    // regular file receives the log.
    int fd = open(szPath,
                  O_RDWR | O_APPEND | O_CREAT | O_LARGEFILE | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                  0600);
    if (fd < 0) {
        return FALSE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return FALSE;
    }
    int nFlags = fcntl(fd, F_GETFL);
    if (nFlags != -1) {
        fcntl(fd, F_SETFL, nFlags & ~O_NONBLOCK);
    }
    FILE *f = fdopen(fd, "a+");
    if (f == nullptr) {
        close(fd);
        return FALSE;
    }
    MyOSInitializeSpinLock(&g_spinWriteElog);
    FILE *old = g_hElogFile;
    g_hElogFile = f;
    if (old != nullptr) {
        fclose(old);
    }
    fputs(m_szElogBanner, g_hElogFile);
    fflush(g_hElogFile);
    write_elog_file("%s", "Agent elog init succeed!");
    return TRUE;
}

void AGWriteElogFile(const char *szText)
{
    if (g_hElogFile == nullptr || szText == nullptr || szText[0] == '\0') {
        return;
    }
    fputs(szText, g_hElogFile);
    fputc('\n', g_hElogFile);
    fflush(g_hElogFile);
}

void AGWriteAuditInfo(const char *szText)
{
    write_elog_file("%s\n", szText != nullptr ? szText : "");
}

void write_elog_file(const char *szFormat, ...)
{
    if (szFormat == nullptr) {
        return;
    }
    OSTime now = OSTimeCurTime();
    char stamp[64];
    snprintf(stamp, sizeof(stamp), "%.4d-%.2d-%.2d, %.2d:%.2d:%.2d, ", (int)now.wYear, (int)now.byMonth,
             (int)now.byDay, (int)now.byHour, (int)now.byMinute, (int)now.bySecond);
    // The built format is the stamp (digits and punctuation only), the
    // caller's format and a line end: only the caller's format converts.
    std::string built;
    try {
        built.reserve(strlen(szFormat) + 49);
        built += stamp;
        built += szFormat;
        built += '\n';
    } catch (...) {
        return; // no memory: the line is dropped
    }

    va_list ap;
    va_start(ap, szFormat);
    {
        MyOSSpinLockHolder hold(&g_spinWriteElog);
        va_list apOut;
        va_copy(apOut, ap);
        vfprintf(stdout, built.c_str(), apOut);
        va_end(apOut);
        fflush(stdout);
        if (g_hElogFile != nullptr) {
            va_list apFile;
            va_copy(apFile, ap);
            vfprintf(g_hElogFile, built.c_str(), apFile);
            va_end(apFile);
            fflush(g_hElogFile);
        }
    }
    va_end(ap);
}
