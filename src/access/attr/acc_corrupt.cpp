// The one reporter of stored bytes that contradict their own layout.
#include "access/acc_errors.h"

void acc_report_corrupt(const char *szWhat)
{
    ELOGSetLastError_(ACC_ERR_CORRUPT, szWhat);
}
