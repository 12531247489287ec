// The data file a full restore is writing: its pages go out in direct
// writes of up to FZR_DF_OUT_PAGES pages, several in flight at once
// (os_file_writer.h), from buffers of its own that take turns.
//
// Each page is checked and copied in one pass: its stored check word is
// verified against its bytes before any of it is copied (a mismatch is
// refused, naming the file and the page, and nothing of that page is
// written), and the copy carries the check word the page I/O would have
// stamped (the same word, or a new one over a stored 0), so the pages need
// no second pass before their write.  The writes of a file are all waited
// for, and their first failure raised, before the file is handed on to be
// synced with the others (fzr_df_kept.h).
#pragma once

#include "os/types.h"

// Pages of one write, buffers taking turns, writes in flight.  Two writes
// of 4 MiB: the stream's reads share the device with them, and on a busy
// disk four in flight slowed the reads more than they sped up the writes.
#define FZR_DF_OUT_PAGES 512u
#define FZR_DF_OUT_BUFFERS 3u
#define FZR_DF_OUT_DEPTH 2u

typedef struct tagFzrDfOut FzrDfOut_t;

// Starts the writes of the open paged file hFile (8192-byte pages, kept
// open by the caller until fzr_df_out_free).  Raises ERR_OS_MEMORY_FAILURE.
FzrDfOut_t *fzr_df_out_new(Handle_t hFile);
// Checks and writes lwCount consecutive pages of sPages from page
// lwFirstPage on.  Raises ERR_FZR_INVALID_METADATA for a page that fails its
// check word, the write failure (ERR_OS_NO_SPACE or ERR_OS_FILE_FAILURE
// naming szPath) of an earlier write of the file.
void fzr_df_out_put(FzrDfOut_t *pOut, const char *szPath, const Uint8_t *sPages, Uint64_t lwFirstPage,
                    Uint64_t lwCount);
// Waits for every write; raises the first that failed.
void fzr_df_out_finish(FzrDfOut_t *pOut, const char *szPath);
// Waits for every write still in flight and frees everything; raises
// nothing.  Null is accepted.
void fzr_df_out_free(FzrDfOut_t *pOut);
