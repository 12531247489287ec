// The data-file writers a full restore has finished with, given up on a
// thread of their own.
//
// A writer gives up its asynchronous context when it is freed, and the
// kernel's io_destroy waits for a grace period of its read-copy-update
// before it returns: tens of milliseconds, and up to 150 ms on a busy
// machine, for a context whose writes all ended long before.  Paid on the
// restore's thread it comes once per data file, between the last write of
// one file and the first of the next.  Here a thread of the set frees the
// writers handed to it (fzr_df_out_free) while the restore goes on with the
// next file.  Only writers whose writes have all ended are handed over (no
// buffer or descriptor is still in use by the device); a writer abandoned
// with writes in flight is freed by its owner on the spot.
#pragma once

#include "src/control/fzr_df_out.h"

typedef struct tagFzrDfRetire FzrDfRetire_t;

// An empty set; its thread starts with the first writer handed over.
// Raises ERR_OS_MEMORY_FAILURE.
FzrDfRetire_t *fzr_df_retire_new(void);
// Takes pOut (fzr_df_out_finish has returned for it): it is freed on the
// set's thread, or here when no thread can be started.  Raises nothing.
void fzr_df_retire_add(FzrDfRetire_t *pRetire, FzrDfOut_t *pOut);
// Waits until every writer taken is freed, stops the thread and frees the
// set; raises nothing.  Null is accepted.
void fzr_df_retire_free(FzrDfRetire_t *pRetire);
