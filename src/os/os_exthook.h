// Hooks the engine expects from its host program. In this command they are
// fixed answers: the per-thread hooks succeed, nobody asks the engine to stop
// early, and a failed assertion ends the process at once.
#pragma once

#include "os/types.h"

// Code with which long file copies, file extensions and lock waits stop when
// EXTEarlyExit answers non-zero.
#define OS_ERR_EARLY_EXIT 0x2BF00007u

Bool_t EXTInitializeThread(void);
Bool_t EXTDestroyThread(void);
Int_t EXTEarlyExit(void);
// Ends the process abnormally (abort signal); the arguments are ignored.
[[noreturn]] void ExceptionalCondition(const char *szCondition, const char *szErrorType, const char *szFile,
                                       Int_t nLine);
