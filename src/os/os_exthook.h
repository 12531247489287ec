// Hooks the engine expects from its host program. In this command they are
// fixed answers: the per-thread hooks succeed, nobody asks the engine to stop
// early, and a failed assertion ends the process at once. The trace writer is
// the one hook a host may register: the engine's dump routines hand it their
// lines; with none registered (this command) the lines are dropped.
#pragma once

#include "os/types.h"

// Code with which long file copies, file extensions and lock waits stop when
// EXTEarlyExit answers non-zero.
#define OS_ERR_EARLY_EXIT 0x2BF00007u

Bool_t EXTInitializeThread(void);
Bool_t EXTDestroyThread(void);
Int_t EXTEarlyExit(void);
// Ends the process abnormally (abort signal); the arguments are ignored.
// Registers the host's trace writer (NULL: none); called at start-up.
typedef void (*EXTTraceWriterFN_t)(const char *szText);
void EXTSetTraceWriter(EXTTraceWriterFN_t fnWriter);
// Formats one trace text and hands it to the registered writer.
void EXTTraceWrite(const char *szFormat, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void ExceptionalCondition(const char *szCondition, const char *szErrorType, const char *szFile,
                                       Int_t nLine);
