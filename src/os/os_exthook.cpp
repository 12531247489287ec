// Host hooks of the engine: fixed answers in this command. See os_exthook.h.
#include "src/os/os_exthook.h"

#include <cstdlib>

Bool_t EXTInitializeThread(void)
{
    return TRUE;
}

Bool_t EXTDestroyThread(void)
{
    return TRUE;
}

Int_t EXTEarlyExit(void)
{
    return 0;
}

void ExceptionalCondition(const char *, const char *, const char *, Int_t)
{
    abort();
}
