// Trace hooks that the storage engine's print and dump routines report
// through.  In this program they accept every call and write nothing, so
// those dumps are silent.
#pragma once

#include "os/types.h"

void RDTraceWrite(Int_t lwTarget, const char *szFormat, ...);
void RDTraceWriteMem(Int_t lwTarget, const char *szLabel, const void *pMem, Size_t dwLength, Int_t lwFlags);
void RDTracePrint(Int_t lwTarget, const char *szLabel, const void *pValue, Int_t lwKind);
