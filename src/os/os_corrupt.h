// The one corruption reporter.
//
// Every reader of a stored format (paged files, control-file blocks, backup
// stream blocks, log blocks, page items) that finds bytes it cannot trust
// reports it here, once, at the place that knows what failed:
//
//     OSReportCorruption(0, szPath, OS_CORRUPT_BLOCK, dwBlock, "item length past block end");
//     return FALSE;
//
// The report writes one line on standard error
//     "Error: corrupt data. File: <path>, <unit> <number>: <check>\n"
// and records an engine code as the thread's last error: OSERR_CORRUPT
// (path, unit, number, check) when dwCode is 0, else dwCode with the same
// arguments (a reader whose failure has a code of its own, such as the
// paged files' check word, passes it; its format uses as many of the
// arguments as it names). Callers return their failure without re-wording.
//
// Each report also moves a process-wide count and calls the observer a test
// may install, so a test can tell that a damaged page was reported exactly
// once.
#pragma once

#include "os/types.h"

// A stored unit that failed a check (level WARNING, module TRELM).
constexpr Uint32_t OSERR_CORRUPT = 0x2BF000C8; // (path, unit, number, check)

// What the number of a report counts.
typedef enum tagOSCorruptUnit {
    OS_CORRUPT_PAGE = 0,   // page of a paged file
    OS_CORRUPT_BLOCK = 1,  // block of the control file, a log or a stream
    OS_CORRUPT_RECORD = 2, // record or item within a page or block
    OS_CORRUPT_OFFSET = 3, // byte offset within the file
} OSCorruptUnit_t;

// One report, as the observer sees it.
typedef struct tagOSCorruption {
    Uint32_t dwCode;       // the code recorded
    const char *szFile;    // the file (never NULL; "" when unknown)
    OSCorruptUnit_t eUnit; // what lwNumber counts
    Uint64_t lwNumber;     // the page, block, record or offset
    const char *szCheck;   // the check that failed (never NULL)
} OSCorruption_t;

void OSReportCorruption(Uint32_t dwCode, const char *szFile, OSCorruptUnit_t eUnit, Uint64_t lwNumber,
                        const char *szCheck);

// Name of a unit as the report writes it ("page", "block", ...).
const char *os_corrupt_unit_name(OSCorruptUnit_t eUnit);

// Reports made since the process started.
Uint64_t os_corrupt_count(void);

// Test seam: called with every report after it is recorded, on the
// reporting thread. Returns the previous observer; NULL removes it.
typedef void (*OSCorruptObserverFN_t)(const OSCorruption_t *pReport);
OSCorruptObserverFN_t os_corrupt_set_observer(OSCorruptObserverFN_t fnObserver);
