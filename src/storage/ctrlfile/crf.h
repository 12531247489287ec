// The control-file module: names a database and lists its data files and
// online log groups (format in crf_block.h).
//
// Nothing of a descriptor is cached: every query reads its block from the
// file and every change reads, modifies and writes back the one block it
// concerns.  In memory the module keeps only where each data file's and log
// group's block lies and which blocks are free.
//
// Lifecycle: CRFStartup (buffer pool, locks) -> CRFMount (file open, block
// tables built) -> CRFOpen ... CRFClose -> CRFDismount -> CRFShutdown.
// CRFCreateCtrlFile and CRFDropCtrlFile work on a path and need no mount.
//
// Failures return FALSE (or NULL) with one engine code recorded as the
// thread's last error (ELOGSetLastError_); the codes are below.
#pragma once

#include "os/types.h"
#include "src/storage/ctrlfile/crf_block.h"
#include "storage/scn.h"

// Engine codes of the module (module TRELM).
constexpr Uint32_t CRFERR_PATH_TOO_LONG = 0x2BF00014; // (path, 255)
constexpr Uint32_t CRFERR_NAME_TOO_LONG = 0x2BF00015; // ()
constexpr Uint32_t CRFERR_BAD_FILE = 0x2BF00016;      // (path): block count, duplicate or out-of-range id
constexpr Uint32_t CRFERR_NO_SUCH_PATH = 0x2BF0000B;  // (path): no file with that path
constexpr Uint32_t CRFERR_BLOCK_IO = 0x43F00017;      // (text of the file layer's error)
// Conditions without a code of their own are recorded with the engine's
// plain-text code (format "%s").
constexpr Uint32_t CRFERR_TEXT = 0x2BF00000; // (text)

// Scan handle types.
#define CRF_SCAN_DATAFILE 1
#define CRF_SCAN_LOGGROUP 2

typedef struct tagCRFScanHandle {
    Mode32_t dwType;      // CRF_SCAN_DATAFILE or CRF_SCAN_LOGGROUP
    Count_t dwCount;      // table index where the next step starts
    CRFBlockP_t pcbBlock; // one pool buffer, held for the life of the scan
} CRFScanHandle_t, *CRFScanHandleP_t;

// Lifecycle.
Bool_t CRFStartup(void);
Bool_t CRFMount(const char *szCtrlFile);
// The same with the file opened read-only, for readers that change nothing
// (a block write then fails).
Bool_t CRFMountReadOnly(const char *szCtrlFile);
// *pbClosedAbnormally: TRUE when the last open was not followed by a close.
// FALSE when block 0 cannot be read or written.
Bool_t CRFOpen(Bool_t *pbClosedAbnormally);
Bool_t CRFClose(void); // FALSE when block 0 cannot be read or written
Bool_t CRFDismount(void);
Bool_t CRFShutdown(void);

// The control file as a whole.  The defaults CRFCreateCtrlFile sets are
// also left in *pdbDesc.
Bool_t CRFCreateCtrlFile(const char *szCtrlFile, DatabaseDescP_t pdbDesc);
Bool_t CRFDropCtrlFile(const char *szCtrlFile, Bool_t bLogical);

// Database descriptor (block 0).
Bool_t CRFGetDatabaseDesc(DatabaseDescP_t pdbDesc);
Count64_t CRFGetDatabaseSeq(void);
Id16_t CRFGetDatabaseUndoTsId(void);
Count16_t CRFGetDatabaseUpgradeVersion(void);
Bool_t CRFSetDatabaseRestartLSN(Lsn_t lsnRestartLSN);
Bool_t CRFSetDatabaseArchiveLSN(Lsn_t lsnArchiveLSN);
Bool_t CRFSetDatabaseLVN(Uint64_t lwCurrentLVN, Uint64_t lwParentLVN);
Bool_t CRFSetDatabaseUpgradeVersion(Count16_t wUpgradeVersion);
// The undo-tablespace setters report whether their block was written.
Bool_t CRFSetDatabaseUndoTsId(Id16_t tsId);
Bool_t CRFSetDatabaseName(const char *szName);
Bool_t CRFSetDatabaseArchiveStatus(Uint64_t byNeedArchiving, const char *szArchivePath);

// Undo tablespace facts.
Bool_t CRFGetDatabaseUndoRg(Id16_t tsId);
Bool_t CRFSetDatabaseUndoRg(Id16_t tsId, Bool_t bRg);
Bool_t CRFGetDatabaseOfflineSysScn(ScnP_t pSysScn);

// Data files and log groups.
Bool_t CRFCreateDataFile(DataFileDescP_t pdfDesc);
Bool_t CRFCreateLogGroup(LogFileDescP_t plgDesc);
Bool_t CRFDropDataFile(Id16_t wFileId, Count64_t lwFileSeq, Bool_t bLogical);
Bool_t CRFDropLogGroup(Id16_t wGroupId, Bool_t bLogical);
Bool_t CRFGetDataFileDesc(Id16_t wFileId, DataFileDescP_t pdfDesc);
Bool_t CRFGetLogGroupDesc(Id16_t wGroupId, LogFileDescP_t plgDesc);
Bool_t CRFSetFilePath(const char *szOldFile, const char *szNewFile);

// Scans in id order.  Begin returns NULL when the handle cannot be had.
Handle_t CRFFindDataFileBegin(void);
Bool_t CRFFindDataFileNext(Handle_t hFind, DataFileDescP_t pdfDesc);
Bool_t CRFFindDataFileClose(Handle_t hFind);
Handle_t CRFFindLogGroupBegin(void);
Bool_t CRFFindLogGroupNext(Handle_t hFind, LogFileDescP_t plgDesc);
Bool_t CRFFindLogGroupClose(Handle_t hFind);
