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
// device.  Written directly, each write waits for the device while the
// stream's reads wait behind it; written into the page cache, the writer
// goes on at once and the pages go out in the background while the stream
// is read.  Nothing is reported done before the sync that ends the data
// files (fzr_df_kept.h), so the files are as durable as they were with
// direct writes.
//
// Rolling write-back (os_writeback.h): each file's write-back is started
// every FZR_DF_OUT_WB_STEP bytes written, and the ranges more than
// FZR_DF_OUT_WB_WINDOW behind the written end are waited for, so the pages
// go to the device while the stream is read and the final sync finds
// little left to write.  A write-back that fails fails the file, as its
// sync would.
#pragma once

#include "os/types.h"

// Pages of one write (128 KiB), the buffer's size.  Measured on the
// benchmark machine (850 MiB restored, medians): writes of 4 MiB 3.7-4.0 s,
// no faster than the direct writes before them (3.0-3.7 s); 512 KiB 3.1 s;
// 64 KiB to 256 KiB 2.2-2.8 s.  A small buffer also stays in the
// processor's cache between the check's copy and the kernel's.
#define FZR_DF_OUT_PAGES 16u
// Bytes of one started write-back range, and bytes of a file written and
// started but not yet waited for.
#define FZR_DF_OUT_WB_STEP (4ull << 20)
#define FZR_DF_OUT_WB_WINDOW (32ull << 20)

typedef struct tagFzrDfOut FzrDfOut_t;

// The buffer.  Raises ERR_OS_MEMORY_FAILURE.
FzrDfOut_t *fzr_df_out_new(void);
// Makes the open paged file hFile (8192-byte pages) take its writes through
// the page cache (a descriptor that cannot leave direct I/O keeps it: the
// writes are whole aligned pages either way) and begins its write-back.
void fzr_df_out_start(FzrDfOut_t *pOut, Handle_t hFile);
// The file begun last has had its last write: starts the write-back of
// what is not yet started.  Raises a failed write-back as ERR_OS_NO_SPACE
// or ERR_OS_FILE_FAILURE naming szPath.
void fzr_df_out_end(FzrDfOut_t *pOut, const char *szPath);
// Checks and writes lwCount consecutive pages of sPages from page
// lwFirstPage on into hFile (the file begun last).  Raises
// ERR_FZR_INVALID_METADATA for a page that fails its check word, and a
// failed write or write-back as ERR_OS_NO_SPACE or ERR_OS_FILE_FAILURE
// naming szPath.
void fzr_df_out_put(FzrDfOut_t *pOut, Handle_t hFile, const char *szPath, const Uint8_t *sPages,
                    Uint64_t lwFirstPage, Uint64_t lwCount);
// Frees the buffer; null is accepted.
void fzr_df_out_free(FzrDfOut_t *pOut);
