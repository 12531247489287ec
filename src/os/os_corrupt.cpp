// The corruption reporter: see os_corrupt.h.
#include "src/os/os_corrupt.h"

#include <cstdio>

#include "src/os/os_elog.h"

// Reports damaged data in one place: a line on standard error, the thread's last error, a
// process-wide count and then an optional observer. The count and the observer pointer are shared
// by all threads and accessed atomically, without a lock.
static Uint64_t os_m_lwCorruptCount = 0;
static OSCorruptObserverFN_t os_m_fnCorruptObserver = NULL;

const char *os_corrupt_unit_name(OSCorruptUnit_t eUnit)
{
    switch (eUnit) {
    case OS_CORRUPT_PAGE:
        return "page";
    case OS_CORRUPT_BLOCK:
        return "block";
    case OS_CORRUPT_RECORD:
        return "record";
    case OS_CORRUPT_OFFSET:
        return "offset";
    }
    // Reached only for a value outside the enumeration, so the report still has a word to print.
    return "unit";
}

void OSReportCorruption(Uint32_t dwCode, const char *szFile, OSCorruptUnit_t eUnit, Uint64_t lwNumber,
                        const char *szCheck)
{
    // Lives on this stack frame and borrows the caller's strings, so an observer must copy
    // whatever it keeps.
    OSCorruption_t report;
    report.dwCode = dwCode != 0 ? dwCode : OSERR_CORRUPT;
    report.szFile = szFile != NULL ? szFile : "";
    report.eUnit = eUnit;
    report.lwNumber = lwNumber;
    report.szCheck = szCheck != NULL ? szCheck : "";
    const char *szUnit = os_corrupt_unit_name(eUnit);

    // One line, written whole, so lines of several threads do not mix.
    char szLine[1024];
    snprintf(szLine, sizeof(szLine), "Error: corrupt data. File: %s, %s %llu: %s\n", report.szFile, szUnit,
             (unsigned long long)lwNumber, report.szCheck);
    fputs(szLine, stderr);
    fflush(stderr);

    ELOGSetLastError_(report.dwCode, report.szFile, szUnit, lwNumber, report.szCheck);
    __atomic_add_fetch(&os_m_lwCorruptCount, 1, __ATOMIC_RELAXED);
    // Loaded once, so the null test and the call use the same pointer even if another thread swaps
    // the observer in between.
    OSCorruptObserverFN_t fnObserver = __atomic_load_n(&os_m_fnCorruptObserver, __ATOMIC_ACQUIRE);
    if (fnObserver != NULL)
        fnObserver(&report);
}

Uint64_t os_corrupt_count(void)
{
    return __atomic_load_n(&os_m_lwCorruptCount, __ATOMIC_RELAXED);
}

OSCorruptObserverFN_t os_corrupt_set_observer(OSCorruptObserverFN_t fnObserver)
{
    return __atomic_exchange_n(&os_m_fnCorruptObserver, fnObserver, __ATOMIC_ACQ_REL);
}
