// The states of one backup run and one restore run, as the state machines
// and the stream sections (fzr_sections.h) share them.
//
// One process makes one backup or one restore, so each run has exactly one
// state; it owns what its comments say it owns and frees it when the run
// ends.
#pragma once

#include "agent/ag_protocol.h"
#include "os/types.h"
#include "src/fenlo/fl_brpara.h"
#include "src/fenlo/fl_dbfiles.h"

typedef struct tagZQconn ZQconn;
typedef struct tagFzrIncrPages FzrIncrPages_t;
typedef struct tagFzrDfOut FzrDfOut_t;
typedef struct tagFzrDfKept FzrDfKept_t;

// Where an exporter stands in its current file: the byte offset at which
// its next read begins and the file's size in pages or 512-byte blocks.
// Reset when the exporter opens a file.
typedef struct tagFzrExpCursor {
    Uint64_t lwFileOff;
    Uint64_t lwPageNumTotal;
} FzrExpCursor_t;

// Why an incremental or differential backup copied or left out the data
// pages it read, counted as it reads them; the run's log gets them in one
// line when the data files are done.
typedef struct tagFzrIncrCounts {
    Uint64_t lwRead;       // pages read
    Uint64_t lwUnused;     // copied: not yet used (never written, or formatted for a segment only)
    Uint64_t lwOtherKind;  // copied: any other page that is neither a heap nor a leaf index page
    Uint64_t lwUnsettled;  // copied: a heap or leaf index page with a slot not settled
    Uint64_t lwNotOlder;   // copied: settled at or above the base backup's change number
    Uint64_t lwLogChanged; // copied: settled below the base, but a redo record since the base changed it
    Uint64_t lwLeftOut;    // left out
    Bool32_t bLogged;      // the line was written
} FzrIncrCounts_t;

typedef struct tagBkState {
    const char *szHome;         // product home (not owned)
    const char *szDatabaseName; // not owned
    char *szDatabaseEnc;        // "DATABASE_ENC=<name>" (owned)
    const char *szBackupDesc;   // -D, or null (not owned)
    char *szCtrlFilePath;       // owned
    char *szBackupId;           // owned
    char *szBaseBackupId;       // owned, or null
    const char *szBackupFile;   // the backup object's name (not owned)
    char *szTempCtrlFile;       // temporary control-file copy, or null (owned)
    ZQconn *pConn;              // server connection, or null (owned)
    FileListEntryP_t pFileList; // the current step's file list (owned)
    FileListEntryP_t pFileCursor;
    Handle_t hFile;      // the file being read, or null (owned)
    Int32_t nBackupMode; // AG_BKMODE_*
    Bool32_t bCompress;
    Bool32_t bArchiveLog;
    Bool32_t bManualDelete;
    Bool32_t bAutoArchive;
    Bool32_t bOnlineBackup;
    Bool32_t bEndMarkDue; // the server was marked in backup and not yet told the end
    Bool32_t bForHa;
    Int32_t nStep;
    Int32_t nTransType;
    Int32_t nStage; // AG_BKSTAGE_*
    Lsn_t lsnBackup;
    Lsn_t lsnBaseBackup;
    Lsn_t lsnBegin;
    Lsn_t lsnEnd;
    Uint64_t scnBackup;
    Uint64_t scnBaseBackup;
    Int64_t lwVerifyCode;
    // An incremental or differential backup's pages that the log says
    // changed since the base (fzr_incr_pages.h), or null (owned).
    FzrIncrPages_t *pIncrPages;
    // An incremental or differential backup's data pages read ahead of the
    // block: pages lwStagePage.. of the current data file, dwStageCount of
    // them, dwStageNext the next to test; the block takes the pages kept,
    // so pages left out never shrink the reads. Null until first needed
    // (owned).
    Uint8_t *sStage;
    Uint64_t lwStagePage;
    Uint32_t dwStageCount;
    Uint32_t dwStageNext;
    FzrIncrCounts_t incrCounts;
    // The exporters' places, one per file kind.
    FzrExpCursor_t ecData;
    FzrExpCursor_t ecArch;
    FzrExpCursor_t ecOnline;
} BkState_t, *BkStateP_t;

typedef struct tagRsState {
    const char *szHome; // not owned
    char *szCtrlFilePath;
    const char *szDataPath; // -s (not owned)
    const char *szLogPath;  // -l (not owned)
    const char *szArchPath; // -a (not owned), or szOwnedArchPath
    char *szOwnedArchPath;
    char *szDatabaseName;
    char *szDatabaseEnc;
    const char *szParaFile; // -F (not owned)
    BrParaP_t pBrPara;      // owned, or null
    FileListEntryP_t pFileList;
    FileListEntryP_t pFileCursor;
    Handle_t hRecovery;
    char szTempPath[260];
    Uint32_t dwBackupMode;
    Bool32_t bForHa;
    Bool32_t bRegisterService;
    Uint32_t dwBufferPages;
    Uint32_t dwRestoreType;
    Uint32_t dwStep;
    Time_t tmTimePoint;
    Lsn_t lsnRecoveryBegin;
    Lsn_t lsnBackupEnd;
    Lsn_t lsnArchive;
    Lsn_t lsnBackup;
    Handle_t hFile; // the file being written, or null
    // The buffer of a full restore's data-file writes (fzr_df_out.h), kept
    // from its first data file to the end of the data files, or null.
    FzrDfOut_t *pDfOut;
    // The data files a full restore has written and not yet synced, or
    // null (fzr_df_kept.h).
    FzrDfKept_t *pDfKept;
    // 512-byte blocks written to the current online or archive log file.
    Uint64_t lwPageWritten;
    // The media recovery's last answer (a RecoveryState_t); RECOVERY_FAILED
    // until a step answered, meaning "not finished yet".
    Uint32_t dwLastRecovery;
    // A recovery step has been made on this run's handle.
    Bool32_t bRecoveryStepped;
    // The archive logs of a standby backup written into the online log:
    // before the first block, the current archive file's id, the answer.
    Bool32_t bAlToOlFirst;
    Uint16_t wAlToOlFileId;
    Uint32_t dwAlToOlAnswer;
} RsState_t, *RsStateP_t;
