// The command's view of a database's files.
//
// Two sources: the path configuration file "admin/system.conf" of the
// product home, which maps a database name to its control-file path and
// encoding, and the control file itself (read through the control-file
// module, started and mounted alone for each read and shut down after it),
// which lists the data files and log groups and records the archive folder,
// verify code, restart LSN and archive mode.
//
// Everything here reports failures by raising agent errors; engine failures
// carry the engine's last error text in ERR_FZR_CRF_FAILURE.
#pragma once

#include "os/types.h"
#include "src/fenlo/fl_brpara.h"
#include "src/storage/ctrlfile/crf_block.h"

#define FL_ARCH_PATH_SIZE 256      // an archive entry's path: 255 characters and a terminator
#define FL_DIR_ENTRY_PATH_MAX 1023 // a path formed from the archive folder
#define FL_RS_CRF_PATH_MAX 259     // the restore's fallback control-file path

// One archive log file of a list.
typedef struct tagArchFileDesc {
    Uint16_t wNumber; // order in which the folder listed the file among those taken, from 0
    Lsn_t lsnBegin;   // the file's first LSN
    Lsn_t lsnEnd;     // the LSN after its last
    char szPath[FL_ARCH_PATH_SIZE];
} ArchFileDesc_t, *ArchFileDescP_t;

// One entry of a file list, on the C heap, owned by its list.
typedef struct tagFileListEntry {
    union {
        DataFileDesc_t dfDesc; // data file; lwSize holds the size the file system reports
        LogFileDesc_t lgDesc;  // log group
        ArchFileDesc_t alDesc; // archive file
    };
    struct tagFileListEntry *prev; // set in archive lists only
    struct tagFileListEntry *next;
} FileListEntry_t, *FileListEntryP_t;

// ---- control-file access ----------------------------------------------------

// Starts the control-file module and mounts the file (read-only when
// bReadOnly: a reader that changes nothing never opens it for writing).
void crf_startup_and_mount(const char *szCtrlFile, Bool_t bReadOnly = FALSE);
void crf_dismount_and_shutdown(void);
// The process-wide descriptor cache: read when empty or when bReload, else
// returned as it is, whatever path is given.
const DatabaseDesc_t *crf_get_database_desc(const char *szCtrlFile, Bool_t bReload);
// Block 0's descriptor, read through a read-only mount, bypassing the cache.
DatabaseDesc_t crf_read_database_desc(const char *szCtrlFile);
// TRUE when block 0's fields lie in their ranges (name and archive folder
// terminated, the name not empty, the open flag 0 or 1, the creation time
// not negative, a current log version of at least 1 above its parent);
// otherwise FALSE with the first field out of range in *pszField.
Bool_t crf_database_desc_valid(const DatabaseDesc_t *pDb, const char **pszField);
Uint64_t crf_get_database_scn(const char *szCtrlFile);
Lsn_t get_backup_lsn(const char *szCtrlFile);
Uint64_t get_backup_scn(const char *szCtrlFile);
Uint64_t get_database_verify_code(const char *szCtrlFile);
// A new text (free()) with the archive folder when the database archives,
// else null.
char *get_alpath(const char *szCtrlFile, Bool_t bReload);

// ---- path configuration look-ups (new texts, free()) --------------------------

char *get_bk_crf_path(const char *szHome, const char *szDatabaseName);
char *get_bk_crf_enc(const char *szHome, const char *szDatabaseName);
char *get_rs_crf_path(const char *szHome, const char *szDatabaseName);

// ---- file lists ---------------------------------------------------------------

// Data files in the reverse of the control file's order; temporary files are
// left out (and removed from the disk when bDeleteTemp) except for a site
// image (backup mode 4).
FileListEntryP_t get_dflist(const char *szCtrlFile, Bool_t bDeleteTemp, Int32_t nBackupMode);
// Log groups in the reverse of the control file's order; with bStartMount
// FALSE the control file must be mounted already.
FileListEntryP_t get_ollist(const char *szCtrlFile, Bool_t bStartMount);
// The archive files that cover [lsnBegin, lsnEnd), sorted by begin LSN and
// chained end to begin; null when the database does not archive.  A range
// that the chain does not cover from its begin to its end raises
// ERR_FZR_LOG_FAILURE: a backup never silently lacks logs it needs.
FileListEntryP_t get_allist(const char *szCtrlFile, Lsn_t lsnBegin, Lsn_t lsnEnd, Bool_t bStartMount);
// The same chain from a given archive folder, with the database's control
// file already mounted, and without the coverage demand: the chain from the
// first file that overlaps the range, cut at its first gap, or null. A
// media recovery walks it and finds a gap as a file it still needs.
FileListEntryP_t get_allist_in_folder(const char *szFolder, Lsn_t lsnBegin, Lsn_t lsnEnd);
void free_file_list(FileListEntryP_t pList);

// The check of one archive file that get_allist asks the storage manager
// for: TRUE with the file's LSN range when the file's head carries the
// mounted database's verify code and current log version and its range
// overlaps [lsnBegin, lsnEnd).  Until one is set (FlSetArchiveCheck),
// get_allist raises instead of guessing.
typedef Bool_t (*FlArchiveCheckFN_t)(const char *szFileName, Lsn_t lsnBegin, Lsn_t lsnEnd,
                                     Lsn_t *plsnFileBegin, Lsn_t *plsnFileEnd);
// Sets the check; returns the previous one.
FlArchiveCheckFN_t FlSetArchiveCheck(FlArchiveCheckFN_t fnCheck);

// ---- relocation ---------------------------------------------------------------

// The old path's last dwLevels + 1 components in the new folder, cut to
// dwSize - 1 bytes; the old path when szNewFolder is null.
void replace_file_path(const char *szOldPath, const char *szNewFolder, char *szOut, Size_t dwSize,
                       Int32_t dwLevels);
// Rewrites the data-file, log-group and archive paths of a control file from
// the three folders or from the restore parameter record. Every data file and
// log group must be named by the record, temporary data files excepted: they
// move when the record names them (or with the data folder) and stay where
// they are when it does not.
void alter_path_in_crf(const char *szCtrlFile, const char *szDataPath, const char *szLogPath,
                       const char *szArchPath, const BrPara_t *pBrPara);

// ---- queries --------------------------------------------------------------------

// The database's archive flag (byNeedArchiving).
Uint8_t is_db_arch(const char *szDatabaseName);
// The verify code as signed decimal text (free()).
char *fzr_get_database_verify_code(const char *szDatabaseName);
