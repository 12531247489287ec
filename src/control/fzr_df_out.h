// The writes of the data files a full restore lays down: pages checked and
// copied in one pass into a buffer kept for the whole restore, then written
// through the page cache.
//
// Each page is checked and copied in one pass: its stored check word is
// verified against its bytes before any of it is copied (a mismatch is
// refused, naming the file and the page, and nothing of that page is
// written), and the copy carries the check word the page I/O would have
// stamped (the same word, or a new one over a stored 0), so the pages need
// no second pass before their write.
//
// Why the page cache: the stream's reads and the files' writes share one
// device.  Written directly, the writes go out while the stream is read,
// and each side waits for the other for the whole run; written into the
// page cache, the device reads the stream alone, and the files go out in
// one burst at the sync that ends the data files (fzr_df_kept.h), the
// device's whole queue taken by the writes.  Nothing is reported done
// before that sync, so the files are as durable as they were with direct
// writes.
#pragma once

#include "os/types.h"

// Pages of one write (128 KiB), the buffer's size.  Measured on the
// benchmark machine (850 MiB restored, medians): writes of 4 MiB 3.7-4.0 s,
// no faster than the direct writes before them (3.0-3.7 s); 512 KiB 3.1 s;
// 64 KiB to 256 KiB 2.2-2.8 s.  A small buffer also stays in the
// processor's cache between the check's copy and the kernel's.
#define FZR_DF_OUT_PAGES 16u

typedef struct tagFzrDfOut FzrDfOut_t;

// The buffer.  Raises ERR_OS_MEMORY_FAILURE.
FzrDfOut_t *fzr_df_out_new(void);
// Makes the open paged file hFile (8192-byte pages) take its writes through
// the page cache; a descriptor that cannot leave direct I/O keeps it (the
// writes are whole aligned pages either way).
void fzr_df_out_start(Handle_t hFile);
// Checks and writes lwCount consecutive pages of sPages from page
// lwFirstPage on into hFile.  Raises ERR_FZR_INVALID_METADATA for a page
// that fails its check word, and a failed write as ERR_OS_NO_SPACE or
// ERR_OS_FILE_FAILURE naming szPath.
void fzr_df_out_put(FzrDfOut_t *pOut, Handle_t hFile, const char *szPath, const Uint8_t *sPages,
                    Uint64_t lwFirstPage, Uint64_t lwCount);
// Frees the buffer; null is accepted.
void fzr_df_out_free(FzrDfOut_t *pOut);
