// The storage manager: the one facade through which the command, the
// platform's thread attach and the catalog layer use the storage engine.
//
// It runs the six storage modules (control file, redo log, buffer pool,
// tablespaces, segments, transactions) and the file watcher through their
// lifecycle in a fixed order, keeps the engine state, owns the online-backup
// lock, and forwards every other request to the module that serves it,
// choosing the control file (mounted) or the open modules by the state.
//
// States (SMGetDatabaseState): 0 not started, 1 started, 2 mounted, 3 open.
// Only the lifecycle operations change it. Each runs from one state only
// (start-up from 0, mount from 1, open from 2, close from 3, dismount from
// 2, shut-down from 1); from any other it fails with SMERR_GENERIC
// ("当前数据库状态是%d，操作非法" with the state) and changes nothing. A failed
// start-up, mount or open leaves the state as it was after undoing what it
// did. Close, dismount and shut-down always complete and move the state on;
// close answers FALSE when a module did not close cleanly. The crash mark
// of the control file (byIsActive) is cleared only by a close that
// succeeded: a failed open or close leaves the database known as crashed.
//
// The online-backup lock is only ever tried, never waited for: exclusively
// by SMBeginBackup (held until SMEndBackup), shared for the duration of a
// tablespace creation, file addition, drop or reset, which fail at once
// with SMERR_ONLINE_BACKUP while a backup holds it.
#pragma once

#include "os/types.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log_desc.h"
#include "src/storage/txn/txn_media.h"
#include "storage/datafile_desc.h"
#include "storage/scn.h"
#include "storage/xid.h"

// A generic failure of the facade: its argument is the formatted message.
constexpr Uint32_t SMERR_GENERIC = 0x29300000;
// Bad arguments to SMIsArchiveFileInRange: (start LSN, end LSN).
constexpr Uint32_t SMERR_ARCHIVE_ARGS = 0x29300003;
// The online-backup lock is held.
constexpr Uint32_t SMERR_ONLINE_BACKUP = 0x2BF0004E;

#define SM_STATE_NOT_STARTED 0
#define SM_STATE_STARTED 1
#define SM_STATE_MOUNTED 2
#define SM_STATE_OPEN 3

// The process-wide processing mode the catalog cache reads.
typedef enum tagProcessingMode {
    BootstrapProcessing = 0,
    InitProcessing = 1,
    NormalProcessing = 2,
    SingleProcessing = 3
} ProcessingMode;
extern ProcessingMode Mode;

// ---- lifecycle
Bool_t SMStartupInstance(void);
Bool_t SMMountDatabase(const char *szCtrlFile);
Bool_t SMOpenDatabase(Bool_t bNeedRecovery, Bool_t bCreate);
Bool_t SMCloseDatabase(Mode_t dwModes, Bool_t bCreate);
Bool_t SMDismountDatabase(void);
Bool_t SMShutdownInstance(void);
Mode_t SMGetDatabaseState(void);
// Test-only fault hook: the next start-up (dwTarget 1), mount (2) or open
// (3) fails at its step nStep (from 0, in the order the call runs them:
// start-up CRF, LOG, BUF, TS, TM, Inotify, attach; mount Inotify, CRF,
// LOG, BUF, TS, SEG, TM; open CRF, LOG, BUF, TS, SEG, TM) with
// SMERR_GENERIC, before that step runs, and undoes the steps before it as
// any failure does. The hook fires once; nStep -1 disarms it.
void SMInjectStepFault(Mode_t dwTarget, int nStep);

// Every other call that needs the engine in a given state is refused,
// with SMERR_GENERIC as above, outside it: creating or dropping a control
// file in states 0 and 1; the database descriptor, its name, file paths,
// archive status and log version, data-file and log-group descriptors,
// log groups, the raw log write and media recovery's begin and steps in
// states 2 and 3; tablespace changes, data-file checks, the online backup,
// checkpoints, archiving and the undo step in state 3. SMGetSysScn (kept
// after shut-down), SMIsInRecoveryUndo, SMEndRecovery (frees its handle in
// any state), SMIsArchiveFileInRange (reads only the named file), the
// online-backup lock's shared try and releases (no-ops without an engine)
// and the page helpers answer in every state.

// ---- database and control file
Bool_t SMCreateDatabase(const char *szCtrlFile, DatabaseDescP_t pdbDesc);
Bool_t SMDropDatabase(const char *szCtrlFile);
Bool_t SMGetDatabaseDesc(DatabaseDescP_t pdbDesc);
Bool_t SMSetDatabaseName(const char *szName);
Bool_t SMSetFilePath(const char *szOldFile, const char *szNewFile);
Bool_t SMSetDatabaseArchiveStatus(Uint8_t byNeedArchiving, const char *szArchivePath);
// Starts a new log version: current = now + restart LSN (now alone when
// that sum is 0), parent = the old current.
Bool_t SMSetDatabaseLVN(void);

// ---- data files and tablespaces
// Creation, file addition, drop and reset try the online-backup lock shared
// (through the tablespaces' hook) and fail at once with SMERR_ONLINE_BACKUP
// while a backup holds it; size changes do not take it.
Bool_t SMCreateTableSpace(AcXid_t xid, DataFileDescP_t pdfDesc);
Bool_t SMAddDataFile(AcXid_t xid, DataFileDescP_t pdfDesc);
Bool_t SMDropTableSpace(AcXid_t xid, Id16_t wTablespaceId);
Bool_t SMResetTableSpace(AcXid_t xid, Id16_t wTablespaceId);
Bool_t SMSetDataFileSize(AcXid_t xid, Id16_t wFileId, Size64_t lwSize);
Bool_t SMSetDataFileNext(AcXid_t xid, Id16_t wFileId, Size64_t lwNextSize);
Bool_t SMSetDataFileMaxSize(AcXid_t xid, Id16_t wFileId, Size64_t lwMaxSize);
Bool_t SMDataFileIsValid(Id32_t dwDataFileIndex);
Bool_t SMGetDataFileDesc(Id16_t wFileId, DataFileDescP_t pdfDesc);
// Scans of the data files: the control file's in state 2, the open
// tablespaces' in state 3 (with free sizes); any other state fails with
// SMERR_GENERIC. A scan ends in the state it began in.
Handle_t SMFindDataFileBegin(void);
Bool_t SMFindDataFileNext(Handle_t hFind, DataFileDescP_t pdfDesc);
Bool_t SMFindDataFileClose(Handle_t hFind);

// ---- log groups and the log
Handle_t SMFindLogGroupBegin(void);
Bool_t SMFindLogGroupNext(Handle_t hFind, LogFileDescP_t plgDesc);
Bool_t SMFindLogGroupClose(Handle_t hFind);
Bool_t SMGetLogGroupDesc(Id16_t wGroupId, LogFileDescP_t plgDesc);
Bool_t SMCreateLogGroup(LogFileDescP_t plgDesc);
Bool_t SMDropLogGroup(Id16_t wGroupId);
Bool_t SMLogFileIsValid(Id16_t wLogFileId);
Size64_t SMGetLogTotalSize(void);
// Writes dwBlockNum raw 512-byte blocks where LOGReset positioned the log,
// in pieces of at most DB_CFG_LOG_IO_PAGE_NUM blocks. Each block is checked
// first: its stored check word passes (0: none) and its LSN continues the
// log; else nothing is written and it fails with SMERR_GENERIC.
Bool_t SMLogWrite(const Uint8_t *sLogBuf, Count32_t dwBlockNum);
Bool_t SMIsArchiveFileInRange(const char *szFileName, Lsn_t lsnStartLSN, Lsn_t lsnEndLSN,
                              Lsn_t *plsnCurArchStartLSN, Lsn_t *plsnCurArchEndLSN);

// ---- online backup
// The restart LSN after a checkpoint, the lock kept; 0 when the lock is
// held (SMERR_ONLINE_BACKUP) or the checkpoint failed.
Lsn_t SMBeginBackup(void);
// Releases the lock, flushes and archives the log; the flushed LSN, 0 when
// archiving failed.
Lsn_t SMEndBackup(void);
void SMReleaseOnlineBackupLock(void);
Bool_t SMLogForceArchive(void);
Bool_t SMForceCheckpoint(void);
// The shared single try that tablespace changes take; FALSE with
// SMERR_ONLINE_BACKUP while a backup holds the lock.
Bool_t SMTryOnlineBackupShared(void);
void SMReleaseOnlineBackupShared(void);

// ---- transactions
Scn_t SMGetSysScn(void);
Bool_t SMIsInRecoveryUndo(void);

// ---- media recovery (txn_media.h): begin, one step per archive file and
// one for the online logs (szArchiveLog NULL), end.
Handle_t SMBeginRecovery(Lsn_t lsnStart, Lsn_t lsnRestrict, RecoveryMethodP_t prmMethod);
RecoveryState_t SMRecoveryNext(Handle_t hRecovery, const char *szArchiveLog);
Bool_t SMEndRecovery(Handle_t hRecovery);
// Undoes the transactions the last open with recovery left unfinished.
Bool_t SMRecoveryDatabaseUndo(void);

// ---- page helpers
Bool_t SMIsGAMPage(const void *pPage);
Uint64_t SMGetPageSequence(const void *pPage);
Lsn_t SMRecoveryGetLastLSN(Handle_t hRecovery);
