// Process and host queries; see os_sysquery.h.
#include "src/os/os_sysquery.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

// Answers questions about the process and the machine by asking the system afresh on each call.
// Results start at zero and are copied out at the end, so a failed query still fills the caller's
// variables, and in the queries with result pointers a null pointer skips that value. Figures that
// have no system call here are cut out of the text of a /proc file by a small parser.
const char g_szUnknownSystem[] = "UNKNOW SYSTEM";

// Reads the number after szKey in szText up to " kB"; 0 when absent.
Uint64_t os_status_kb(const char *szText, const char *szKey)
{
    const char *p = strstr(szText, szKey);
    if (p == nullptr)
        return 0;
    p += strlen(szKey);
    // The search starts behind the key, so it finds the unit that follows this key and the text
    // between is the number.
    const char *end = strstr(p, " kB");
    if (end == nullptr)
        return 0;
    char num[32];
    size_t n = (size_t)(end - p);
    // At most 31 characters fit beside the terminator; a longer stretch is no plain number and
    // counts as absent.
    if (n >= sizeof num)
        return 0;
    memcpy(num, p, n);
    num[n] = '\0';
    // strtoull skips the blanks that pad the column: "VmRSS:", a tab and "    1234 kB" gives 1234.
    return strtoull(num, nullptr, 10);
}

} // namespace

Size_t os_get_sys_align_size()
{
    return 8192;
}

Count_t OSGetLogicalCpuNum()
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 when it cannot tell; callers then get 1, so the count is at least one.
    return n > 0 ? (Count_t)n : 1;
}

void OSGetSystemVersion(char *szBuf)
{
    if (szBuf == nullptr)
        return;
    char line[512];
    FILE *f = fopen("/etc/issue", "r");
    if (f == nullptr) {
        snprintf(szBuf, OS_SYSTEM_VERSION_SIZE, "%s", g_szUnknownSystem);
        return;
    }
    // One byte is kept back for the terminator. A failed read gives 0 bytes and ends as an empty
    // line below.
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = '\0';
    char *nl = strpbrk(line, "\r\n");
    if (nl != nullptr)
        *nl = '\0';
    // This also catches a file whose first line is blank, even if more text follows it.
    if (line[0] == '\0') {
        snprintf(szBuf, OS_SYSTEM_VERSION_SIZE, "%s", g_szUnknownSystem);
        return;
    }
    // At most 254 characters; the buffer's last byte always ends the text.
    size_t len = strnlen(line, OS_SYSTEM_VERSION_SIZE - 2);
    memcpy(szBuf, line, len);
    szBuf[len] = '\0';
    szBuf[OS_SYSTEM_VERSION_SIZE - 1] = '\0';
}

Count_t OSGetInstanceHandleCount()
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd", (int)getpid());
    DIR *d = opendir(path);
    if (d == nullptr)
        return 0;
    Count_t n = 0;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

void OSGetInstanceCpuTime(Uint64_t *plwKernelUs, Uint64_t *plwUserUs)
{
    struct rusage ru;
    Uint64_t k = 0, u = 0;
    if (getrusage(RUSAGE_SELF, &ru) != 0) {
        printf("获取进程CPU信息失败，系统错误码%d", errno);
    } else {
        // The seconds are widened before the multiplication, so they cannot overflow a narrower
        // type; 2 s and 345678 us become 2345678.
        k = (Uint64_t)ru.ru_stime.tv_sec * 1000000u + (Uint64_t)ru.ru_stime.tv_usec;
        u = (Uint64_t)ru.ru_utime.tv_sec * 1000000u + (Uint64_t)ru.ru_utime.tv_usec;
    }
    if (plwKernelUs != nullptr)
        *plwKernelUs = k;
    if (plwUserUs != nullptr)
        *plwUserUs = u;
}

void OSGetInstanceIOCount(Uint64_t *plwReadCount, Uint64_t *plwReadSize, Uint64_t *plwWriteCount,
                          Uint64_t *plwWriteSize)
{
    struct rusage ru;
    Uint64_t r = 0, w = 0;
    if (getrusage(RUSAGE_SELF, &ru) != 0) {
        printf("获取进程IO信息失败，系统错误码%d", errno);
    } else {
        r = (Uint64_t)ru.ru_inblock;
        w = (Uint64_t)ru.ru_oublock;
    }
    if (plwReadCount != nullptr)
        *plwReadCount = r;
    if (plwWriteCount != nullptr)
        *plwWriteCount = w;
    if (plwReadSize != nullptr)
        *plwReadSize = 0;
    if (plwWriteSize != nullptr)
        *plwWriteSize = 0;
}

void OSGetSystemMemInfo(Uint64_t *plwFreeMem, Uint64_t *plwTotalMem, Uint64_t *plwFreeSwap,
                        Uint64_t *plwTotalSwap)
{
    struct sysinfo si;
    Uint64_t fm = 0, tm = 0, fs = 0, ts = 0;
    if (sysinfo(&si) == 0) {
        // sysinfo gives its sizes in units of mem_unit bytes, so each must be multiplied to become
        // bytes.
        Uint64_t unit = si.mem_unit;
        fm = (Uint64_t)si.freeram * unit;
        tm = (Uint64_t)si.totalram * unit;
        fs = (Uint64_t)si.freeswap * unit;
        ts = (Uint64_t)si.totalswap * unit;
    }
    if (plwFreeMem != nullptr)
        *plwFreeMem = fm;
    if (plwTotalMem != nullptr)
        *plwTotalMem = tm;
    if (plwFreeSwap != nullptr)
        *plwFreeSwap = fs;
    if (plwTotalSwap != nullptr)
        *plwTotalSwap = ts;
}

void OSGetInstanceMemUsage(Uint64_t *plwResidentKb, Uint64_t *plwVirtualKb)
{
    Uint64_t rss = 0, vsz = 0;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)getpid());
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("获取进程内存信息失败，系统错误码%d", errno);
    } else {
        char buf[1025];
        // The buffer is one byte larger than the read, which leaves room for the terminator that
        // the text search needs.
        ssize_t n = read(fd, buf, 1024);
        // close may change errno, so the read's error is kept for the message.
        int err = errno;
        close(fd);
        if (n < 0) {
            printf("获取进程内存信息失败，系统错误码%d", err);
        } else {
            buf[n] = '\0';
            // A key that is missing from the bytes read gives 0, and the two values are looked up
            // independently.
            rss = os_status_kb(buf, "VmRSS:\t");
            vsz = os_status_kb(buf, "VmSize:\t");
        }
    }
    if (plwResidentKb != nullptr)
        *plwResidentKb = rss;
    if (plwVirtualKb != nullptr)
        *plwVirtualKb = vsz;
}
