// Stream sections: the blocks of a backup stream after the
// backup-information block, and the two sides that make and consume them.
//
// Block payloads (common header: length u32 BE, type u16 BE, file id u16 BE;
// every header byte not listed is zero):
//
//   type 2, control file: header 512, file id 0; the control file's 512-byte
//           blocks from block 0, at most 16383.
//   type 3, data pages: header 16384, file id = the data file's id;
//           8   u64 BE  in the first block of a file: its size in bytes as
//                       the backup listed it; 0 in blocks that continue it
//           8208        page offset table: per page of the payload, its byte
//                       offset in the file (page number x 8192), u64
//                       LITTLE-endian, strictly increasing
//           16384       up to 1022 pages of 8192 bytes, as read
//   type 4, LSN range: header 512, file id 0; the dump of a configuration
//           list with "beginlsn" inserted first and "endlsn", signed decimal
//           (so the "endlsn" line comes first), NUL-padded to a multiple of
//           512 (at least one NUL).
//   type 5, archive log: header 512, file id = the archive file's number in
//           its list; whole 512-byte blocks of the file from its block 0.
//   type 8, online log: header 512, file id = the log group's id; whole
//           512-byte blocks of the group's file from its block 0.
//
// Exporters fill one block of the 8 MiB buffer per call, keeping their place
// in the state between calls, and answer a header of length 0 when their
// files are exhausted. A data file whose pages an incremental or
// differential backup leaves out entirely gives no block at all. A failed
// read is retried after 10 ms, at most 100 failures per chunk (data pages),
// per call (logs) or per control file; the failure after that raises
// ERR_OS_FILE_FAILURE.
//
// Importers write one block's content back to the database's files, check
// the block type first (ERR_FZR_INVALID_METADATA for a type they do not
// accept) and report a write that fails for want of space as
// ERR_OS_NO_SPACE.
#pragma once

#include "src/bkinfo/bk_stream.h"
#include "src/control/fzr_state.h"

// ---- exporters: (state, 8 MiB block buffer, its size) ----
void exp_crfdata(const char *szCtrlFile, Uint8_t *sBuffer, Uint32_t dwBufferSize);
void exp_dfdata(BkStateP_t pState, Uint8_t *sBuffer, Uint32_t dwBufferSize);
void exp_lsn(BkStateP_t pState, Uint8_t *sBuffer, Uint32_t dwBufferSize);
void exp_aldata(BkStateP_t pState, Uint8_t *sBuffer, Uint32_t dwBufferSize);
void exp_oldata(BkStateP_t pState, Uint8_t *sBuffer, Uint32_t dwBufferSize);

// ---- importers ----
void imp_crfdata(const char *szCtrlFile, const Uint8_t *sBlock);
// Also accepts the first block after the data pages (types 4, 7, 8), which
// ends the last data file and syncs the data files written.
// A full restore's data files are written through the page cache and
// synced together when they end (fzr_df_out.h, fzr_df_kept.h); a failure
// closes the file (fzr_abandon_data_file) before it is raised.
void imp_dfdata(RsStateP_t pState, const Uint8_t *sBlock);
// Closes the data file being written, and the written files kept for their
// sync, without syncing them, and frees the write buffer; raises nothing.
void fzr_abandon_data_file(RsStateP_t pState);
void imp_lsn(RsStateP_t pState, const Uint8_t *sBlock);
// Also accepts types 4 and 7, which close the last log file.
void imp_oldata(RsStateP_t pState, const Uint8_t *sBlock);

// The first entry of a data-file (log-group) list whose id equals wFileId,
// compared as signed 16-bit values; null when none.
FileListEntryP_t get_datafile_by_fid(FileListEntryP_t pList, Uint16_t wFileId);
FileListEntryP_t get_olfile_by_fid(FileListEntryP_t pList, Uint16_t wFileId);

// The block's header, refused (ERR_FZR_INVALID_METADATA) when its length
// does not fit its type; ERR_INT_INVALID_PARA without a state or block.
BKBlockHeader_t fzr_imp_header(const void *pState, const Uint8_t *sBlock);
// Checks the stored check word of lwCount pages of dwPageSize bytes (page
// numbers from lwFirstPage, for the message) before they are written: the
// backup's reads verified them, so a mismatch is damage after the backup
// and is refused (ERR_FZR_INVALID_METADATA naming the file and page). A
// stored 0 passes, as it does for the page I/O.
void fzr_imp_verify(const Uint8_t *sData, Uint64_t lwCount, Uint32_t dwPageSize, const char *szPath,
                    Uint64_t lwFirstPage);
// The same check while the pages are copied to sTo, each page in one pass:
// verified before any byte of it is copied, and copied with the check word
// the page I/O would stamp on it (the same word, or a new one over a stored
// 0), so that it can be written as it is.
void fzr_imp_copy_checked(Uint8_t *sTo, const Uint8_t *sData, Uint64_t lwCount, Uint32_t dwPageSize,
                          const char *szPath, Uint64_t lwFirstPage);
// Raises ERR_FZR_INVALID_METADATA for page lwPage of szPath, whose check
// word does not match its bytes.
void fzr_raise_bad_page(const char *szPath, Uint64_t lwPage);
// Creates (or reuses) a file of dwPageSize pages for an importer to write.
Handle_t fzr_imp_create(const char *szPath, Uint32_t dwPageSize, const char *szText);
// Writes lwCount pages at lwStart with the restore flag (past the file's
// recorded size).
void fzr_imp_write(Handle_t h, const char *szPath, const Uint8_t *sData, Uint64_t lwStart, Uint64_t lwCount,
                   const char *szText);

// Raises the failure of a file operation: ERR_OS_NO_SPACE when the system
// error number says the disk is full (the text and the path logged before
// it), else ERR_OS_FILE_FAILURE with the text, the path and the error
// number.
void fzr_raise_write_failure(const char *szText, const char *szPath);
