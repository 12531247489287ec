// Media recovery: a restored database rolled forward through archive log
// files and then the online logs, to an end LSN, to the end of the logs or
// to a point in time; the transactions still open there undone; then a
// checkpoint and a new log version.
//
// A caller drives it in steps: TMBeginRecovery once, TMRecoveryNext once per
// archive file in LSN order (szArchiveLog the file) and once more with NULL
// for the online logs, as long as the answer is RECOVERY_NEED_NEXT_FILE, and
// finally TMEndRecovery.  The database stays open (without instance
// recovery) for the whole time.  Only one recovery lives at a time.
//
// See README.md in this folder ("Media recovery") for the steps.
#pragma once

#include <cstddef>

#include "os/types.h"

// How the end of a media recovery is given.
typedef enum tagRecoveryMode {
    RECOVERY_INVALID = 0,
    RECOVERY_LSN = 1,  // an end LSN (0: replay everything there is)
    RECOVERY_TIME = 2, // a point in time, in seconds
} RecoveryMode_t;

// The result of one step.
typedef enum tagRecoveryState {
    RECOVERY_FINISHED = 0,
    RECOVERY_NEED_PREV_FILE = 1, // never answered
    RECOVERY_NEED_NEXT_FILE = 2,
    RECOVERY_FAILED = 3,
    RECOVERY_WRONG_END_CONDITION = 4, // the end time lies before the restrict LSN
} RecoveryState_t;

// What the caller asks for (memory only; 24 bytes).
//
// | Offset | Field           | Meaning                                     |
// |--------|-----------------|---------------------------------------------|
// | 0      | recMode         | RECOVERY_LSN or RECOVERY_TIME               |
// | 8      | bisIncomplete   | logs may end early or break: stop there     |
// | 16     | lsnEnd / tmEnd  | the end LSN (0: no end) or the end time (s) |
typedef struct tagRecoveryMethod {
    alignas(8) RecoveryMode_t recMode;
    alignas(8) Bool_t bisIncomplete;
    union {
        Lsn_t lsnEnd;
        Time_t tmEnd;
    };
} RecoveryMethod, *RecoveryMethodP_t;
static_assert(sizeof(RecoveryMethod) == 24);
static_assert(offsetof(RecoveryMethod, bisIncomplete) == 8);
static_assert(offsetof(RecoveryMethod, lsnEnd) == 16);

// Engine code (module TRELM): the end LSN lies below the LSN the recovery
// must at least reach.
constexpr Uint32_t TMERR_RECOVERY_END_BELOW_RESTRICT = 0x2BF00052;
// () no method, an unknown mode, or a handle that is not the live recovery.
constexpr Uint32_t TMERR_RECOVERY_ARGS = 0x2BF00053;
// () a recovery is already in progress.
constexpr Uint32_t TMERR_RECOVERY_BUSY = 0x2BF00054;

// A recovery handle; NULL when memory is short, or with
// TMERR_RECOVERY_END_BELOW_RESTRICT when an LSN-mode end lies below a given
// restrict LSN.  lsnStart is where replay begins (the backup's begin LSN);
// a restrict LSN below it is raised to it.
Handle_t TMBeginRecovery(Lsn_t lsnStart, Lsn_t lsnRestrict, RecoveryMethodP_t prmMethod);
// One step over the named archive file, or over the online logs when
// szArchiveLog is NULL.  After RECOVERY_FINISHED, RECOVERY_FAILED and
// RECOVERY_WRONG_END_CONDITION the handle is gone; after
// RECOVERY_NEED_NEXT_FILE it lives on for the next step.  A failure leaves
// the engine's last error recorded.
RecoveryState_t TMRecoveryNext(Handle_t hRecovery, const char *szArchiveLog);
// TRUE; the steps already freed the handle.  Safe to call twice.
Bool_t TMEndRecovery(Handle_t hRecovery);
// Undoes the transactions an open with recovery left unfinished, once per
// such open: TRUE at once when already done.  FALSE when the undo of any of
// them failed.
Bool_t TMRecoveryDatabaseUndo(void);
