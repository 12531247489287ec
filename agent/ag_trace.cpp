// Trace hooks: accepted and dropped.
#include "agent/ag_trace.h"

// Accepts trace calls and drops their arguments unread, so null pointers and any format text are
// accepted, nothing is written and no state is kept.
void RDTraceWrite(Int_t lwTarget, const char *szFormat, ...)
{
    (void)lwTarget;
    (void)szFormat;
}

void RDTraceWriteMem(Int_t lwTarget, const char *szLabel, const void *pMem, Size_t dwLength, Int_t lwFlags)
{
    (void)lwTarget;
    (void)szLabel;
    (void)pMem;
    (void)dwLength;
    (void)lwFlags;
}

void RDTracePrint(Int_t lwTarget, const char *szLabel, const void *pValue, Int_t lwKind)
{
    (void)lwTarget;
    (void)szLabel;
    (void)pValue;
    (void)lwKind;
}
