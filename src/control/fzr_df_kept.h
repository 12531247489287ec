// The data files a full restore has written and not yet synced.
//
// The files' pages wait in the page cache (fzr_df_out.h) until the data
// files end; then the write-back of every kept file is started at once and
// each is synced in order, so the device takes all their pages together
// (its whole queue) and the first sync commits the file system's records
// of all of them (the reserved extents the writes turned into written
// ones).  The files stay open until their sync, so a write-back failure
// reaches it.  At most FZR_DF_KEPT_MAX files are kept: when one more comes,
// the oldest is synced and closed first.
#pragma once

#include "os/types.h"

// Files kept open between their last write and the sync at the end.
#define FZR_DF_KEPT_MAX 64u

typedef struct tagFzrDfKept FzrDfKept_t;

// An empty set.  Raises ERR_OS_MEMORY_FAILURE.
FzrDfKept_t *fzr_df_kept_new(void);
// Takes hFile (an open paged file whose writes have all ended).  When
// FZR_DF_KEPT_MAX files are kept already, the oldest is synced and closed
// first; its failure is raised (ERR_OS_NO_SPACE or ERR_OS_FILE_FAILURE
// naming it) after hFile is taken.
void fzr_df_kept_add(FzrDfKept_t *pKept, Handle_t hFile);
// Starts the write-back of every file taken, then syncs and closes them in
// order; the first failure is raised, naming its file, after all of them
// are closed.
void fzr_df_kept_sync(FzrDfKept_t *pKept);
// Closes every file still kept, without syncing, and frees the set; raises
// nothing.  Null is accepted.
void fzr_df_kept_free(FzrDfKept_t *pKept);
