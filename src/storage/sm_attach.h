// Per-thread attach and detach of the storage manager.
//
// Every engine thread, the main thread included, is attached to the storage
// engine before it runs (the platform layer's os_attach calls SMAttach) and
// detached at its end (os_detach calls SMDetatch). The platform knows these
// two only through the hooks SMInstallThreadHooks registers with it; a
// program that uses the engine calls it once at start-up. The attach runs the
// managers' own attaches in a fixed order:
//   SM_ATTACH_TM   transaction and lock manager (free pool of lock records)
//   SM_ATTACH_BUF  buffer manager (flush list id, buffer action list)
//   SM_ATTACH_SEG  segment manager (clears the local segment cache)
//   SM_ATTACH_US   undo-segment manager (the thread's undo state list)
// and the detach runs their detaches in the reverse order. When one attach
// fails, the ones already done are detached in reverse and SMAttach answers
// FALSE, so a failed attach leaves nothing behind.
//
// Each manager fills its slot of the table with its attach/detach pair:
// either in the built-in table of sm_attach.cpp (where the managers' own
// functions are named once they exist) or at run time with
// SMRegisterAttach, e.g. by a test. An empty slot is skipped.
#pragma once

#include "os/types.h"

typedef enum tagSMAttachSlot {
    SM_ATTACH_TM = 0,
    SM_ATTACH_BUF = 1,
    SM_ATTACH_SEG = 2,
    SM_ATTACH_US = 3,
    SM_ATTACH_SLOTS = 4
} SMAttachSlot_t;

typedef Bool_t (*SMAttachFN_t)(void);
typedef void (*SMDetachFN_t)(void);

typedef struct tagSMAttachEntry {
    const char *szName;
    SMAttachFN_t fnAttach;
    SMDetachFN_t fnDetach;
} SMAttachEntry_t;

// Attaches the calling thread; the argument is not used (always NULL).
Bool_t SMAttach(Handle_t pArg);
// Detaches the calling thread in the reverse order of the attach.
void SMDetatch(Handle_t pArg = NULL);

// Registers SMAttach and SMDetatch as the platform's thread attach hooks
// (OSSetThreadAttachHooks); before the first OSInitialize.
void SMInstallThreadHooks(void);

// Fills (or, with two NULL functions, empties) one slot. Only while no
// thread attaches or detaches (start-up, tests). FALSE for a bad slot.
Bool_t SMRegisterAttach(SMAttachSlot_t dwSlot, const char *szName, SMAttachFN_t fnAttach,
                        SMDetachFN_t fnDetach);
// Puts the built-in table back.
void SMResetAttachTable(void);
