// The access layer's corruption report: the platform's one reporter, with
// the check that failed. Row images and index pages are read from memory
// here, so the report names no file; the caller's failure carries the page.
#include "access/acc_errors.h"

void acc_report_corrupt(const char *szWhat)
{
    OSReportCorruption(0, "", OS_CORRUPT_RECORD, 0, szWhat);
}
