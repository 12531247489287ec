// The redo log manager: one endless byte stream of records, cut into
// 512-byte blocks (log_block.h), kept in online log files cut into segments,
// written by one flush thread, copied into archive files in archive mode,
// and read back by LSN, by serial scan, by parallel scan and by the
// block-written scan.  See README.md in this folder for the formats, the
// locking and the recovery protocol.
//
// Lifecycle (the storage manager runs it in this order and undoes it in
// reverse): LOGStartup -> LOGMount -> LOGOpen -> LOGReset ... LOGClose ->
// LOGDismount -> LOGShutdown.  Records are written only after LOGReset.
//
// Failures return FALSE, 0 or NULL after recording one engine code as the
// thread's last error.
#pragma once

#include "os/types.h"
#include "src/storage/log/log_block.h"
#include "src/storage/log/log_desc.h"

// Engine codes of the log manager (module TRELM).
constexpr Uint32_t LOGERR_BAD_SIZES = 0x2BF00048;        // () bad log file sizes at creation
constexpr Uint32_t LOGERR_BAD_GROUP = 0x2BF00068;        // (id) bad or closed log group id
constexpr Uint32_t LOGERR_NO_EXTEND = 0x2BF00069;        // () no log file can grow
constexpr Uint32_t LOGERR_FILE_IO = 0x43F0006A;          // (file id, text) block read or write failed
constexpr Uint32_t LOGERR_VERIFY_CODE = 0x2BF0006B;      // (path) file of another database
constexpr Uint32_t LOGERR_RECORD_SIZE = 0x2BF0006C;      // (size, limit) record no reader can read
constexpr Uint32_t LOGERR_FILE_BUSY = 0x2BF0006D;        // (id) log file in use
constexpr Uint32_t LOGERR_FLUSH_WRITE = 0x43F0006E;      // () flush could not write log blocks
constexpr Uint32_t LOGERR_NOT_IN_ARCHIVE = 0x2BF00070;   // (lsn) LSN outside the archive file
constexpr Uint32_t LOGERR_NOT_IN_LOG = 0x2BF00071;       // (lsn) no online segment holds the LSN
constexpr Uint32_t LOGERR_RESET_EMPTY = 0x2BF00072;      // (lsn) reset goes on with an empty log
constexpr Uint32_t LOGERR_NO_FILES = 0x2BF00073;         // () no log file at open
constexpr Uint32_t LOGERR_SWITCH = 0x43F00074;           // (text) segment switch failed
constexpr Uint32_t LOGERR_NO_GROUP_ID = 0x2BF00075;      // () all 256 group ids taken
constexpr Uint32_t LOGERR_ARCHIVE_CREATE = 0x2BF00076;   // (path) archive file cannot be made
constexpr Uint32_t LOGERR_RESET = 0x43F00078;            // (lsn) reset failed / restart LSN not found
constexpr Uint32_t LOGERR_NOT_ARCHIVING = 0x33F00079;    // () archive mode is off
constexpr Uint32_t LOGERR_ARCHIVE_MISMATCH = 0x2BF00028; // (path, what) archive of another database
constexpr Uint32_t LOGERR_ARCHIVE_NAME = 0x2BF00015;     // () bad archive name pattern
constexpr Uint32_t LOGERR_PARALLEL_WAIT = 0x0BF000A7;    // () parallel readers wait for memory

// Limits.
#define LOG_MAX_RECORD_SIZE 131072u     // bytes of one record, as given and as stored
#define LOG_MIN_FILE_BLOCKS 4097u       // smallest log file
#define LOG_MAX_FILE_BLOCKS 4294967295u // largest log file
#define LOG_SEG_UNIT_BLOCKS 2048u       // blocks per initial segment unit / smallest extension
#define LOG_BUFFER_MIN_PAGES 32768u     // write and read buffer bounds, in blocks
#define LOG_BUFFER_MAX_PAGES 4194304u   // 2 GiB: ring offsets and free-space sums stay in 32 bits
#define LOG_IO_MAX_PAGES 16384u
#define LOG_COPY_LOCK_MAX 1024u

// Settings (engine-wide variables with their defaults).
extern Count_t DB_CFG_LOG_WRITE_BUFFER_PAGES;         // 65536 blocks
extern Count_t DB_CFG_LOG_READ_BUFFER_PAGES;          // 65536 blocks
extern Count_t DB_CFG_LOG_IO_PAGE_NUM;                // 256 blocks per request
extern Bool_t DB_CFG_LOG_COMPRESS_ENABLED;            // 1
extern Count_t DB_CFG_LOG_COPY_LOCK_NUM;              // 32 (at most 1024)
extern Count_t DB_CFG_LOG_SINGLE_READ_BLOCKS;         // 20480 blocks per parallel chunk
extern Bool_t DB_CFG_LOG_FIND_SEGMENT_ON_CUR_FILE;    // 1
extern Count_t DB_CFG_LOG_MERGE_MAX_SEGS;             // 5
extern Count_t DB_CFG_LOG_MERGE_MAX_PERCENT;          // 10
extern Bool_t DB_CFG_LOG_AUTO_SHRINK;                 // 1
extern Count_t DB_CFG_LOG_FLUSH_INTERVAL;             // 3000 ms
extern Count_t DB_CFG_LOG_ARCHIVE_INTERVAL;           // 60000 ms
extern const char *DB_CFG_LOG_ARCHIVE_FORMAT;         // "log%s_%v.arc"
extern Count_t DB_CFG_LOG_PARALLEL_READ_TREAD_NUMBER; // 4 (at most 256)
extern Size64_t DB_CFG_LOG_PARALLEL_MAX_RESULT_BYTES; // 256 MiB of decoded records held at once
extern Count_t DB_CFG_LOG_SCAN_AHEAD_LOADS;           // 2 loads in flight ahead of a scan (0: none)
extern Count_t DB_CFG_LOG_SCAN_AHEAD_RUNS;            // 32 runs at most ahead (at most half the read buffer)

// Lifecycle.
Bool_t LOGStartup(void);
Bool_t LOGMount(void);
Bool_t LOGOpen(Bool_t bNeedRecovery);
Bool_t LOGClose(void);
Bool_t LOGDismount(void);
Bool_t LOGShutdown(void);

// Writing and flushing.
Lsn_t LOGWrite(const void *sBuffer, Size32_t dwSize);
Lsn_t LOGWriteAtFirstOfBlock(const void *sBuffer, Size32_t dwSize);
void LOGGetLastLsn(Lsn_t *plsnCur);
void LOGGetStartLsn(Lsn_t *plsnCur);
// Waits until every record below lsnUpdate is durable (0: every record
// written so far); returns the LSN waited for, 0 before the reset.
Lsn_t LOGFlush(Lsn_t lsnUpdate, Bool_t bWaitSlaveRedo = FALSE);
Bool_t LOGIsFlushed(Lsn_t lsnCur);
Bool_t LOGActivateLogFlush(void);
Bool_t LOGIsOverStock(void);
Count_t LOGGetFlushWaiterCount(void);
void LOGResumeFlushRequests(void);

// Reading.
Bool_t LOGRead(Lsn_t lsnRead, void *sBuffer, Size32_t *pdwSize);
Handle_t LOGOpenScan(Lsn_t lsnStart);
Bool_t LOGReadNext(Handle_t hScan, void *sBuffer, Size32_t *pdwSize, Lsn_t *plsnScan);
Bool_t LOGCloseScan(Handle_t hScan);
// Read-ahead for a serial scan from lsnStart: DB_CFG_LOG_SCAN_AHEAD_LOADS
// threads load the runs of blocks ahead of the scan into the read buffer,
// up to DB_CFG_LOG_SCAN_AHEAD_RUNS runs past the position the scan reports,
// and end by themselves at the end of the log. NULL when it is switched off
// or no thread started (the scan reads the files itself, as without it).
Handle_t LOGOpenReadAhead(Lsn_t lsnStart);
// The scan has come to lsnScan.
void LOGReadAheadProgress(Handle_t hAhead, Lsn_t lsnScan);
// Runs the threads read from the files so far.
Uint64_t LOGReadAheadLoads(Handle_t hAhead);
// Stops the threads and frees the handle; NULL is ignored.
void LOGCloseReadAhead(Handle_t hAhead);

// Restart point, reset, state.
// The restart LSN; 0 before the log has started.
Lsn_t LOGGetRestartLsn(void);
Bool_t LOGSetRestartLsn(Lsn_t lsnRestartLSN);
Bool_t LOGReset(Lsn_t lsnReset, Bool_t bLVNSet);
Bool_t LOGIsEmpty(void);
Bool_t LOGReservedInsufficient(void);
Size64_t LOGGetLogTotalSize(void);
Count_t LOGGetUsageRatio(void);
double LOGGetLogFileUsageRatio(Id16_t wFileId);
Bool_t LOGLogFileIsValid(Id16_t wFileId);
Bool_t LOGIsLogFileActive(Id16_t wFileId);
Bool_t LOGGetDatabaseArchiveStatus(void);
Bool_t LOGSetDatabaseArchiveStatus(Uint64_t byNeedArchiving, const char *szArchivePath);

// Log files.
Bool_t LOGCreateLogFile(LogFileDescP_t plfdLogFileDesc);
Bool_t LOGDropLogFile(Id16_t wFileId);
// Cuts an existing log file whose head is written into free segments, as
// LOGCreateLogFile does (for tools that lay out a database by hand).
Bool_t LOGLayoutSegments(const char *szPath, Count_t dwSegInitNum);
void LOGForceShrink(Count_t dwFreePercent);
Handle_t LOGFindLogGroupBegin(void);
Bool_t LOGFindLogGroupNext(Handle_t hFind, LogFileDescP_t plgDesc);
Bool_t LOGFindLogGroupClose(Handle_t hFind);
Bool_t LOGGetLogGroupDesc(Id16_t wFileId, LogFileDescP_t plfDesc);

// Segment enumeration.
typedef struct tagLogSegContext {
    Id16_t wFileId;      // 0xFFFF before the first call
    Id32_t dwSegId;      // all ones before the first call
    Size64_t lwSegSize;  // bytes, head included
    Off64_t lwSegOffset; // byte offset of the segment head in the file
    Lsn_t lsnStartLSN;
    char sSegStatus[128];
    char sSegType[128];
} LogSegContext_t, *LogSegContextP_t;
LogSegContextP_t LOGFindLogSegBegin(void);
Bool_t LOGFindLogSegNext(LogSegContextP_t plscSeg);
void LOGFindLogSegEnd(LogSegContextP_t plscSeg);

// Block-written records.
typedef struct tagBWRLog {
    Lsn_t lsnFlush;     // the flush LSN recorded with the page write
    Uint64_t pipPage;   // page-id word: page number bits 0-31, file id bits 32-47
    Uint64_t lwPageSeq; // the page sequence that was written
} BWRLog_t, *BWRLogP_t;
void LogWriteBWR(const BWRLog_t *pBWRLogs, Count_t dwLogCount);
Handle_t LOGOpenBWRScan(Lsn_t lsnStart);
Bool_t LOGReadBWRNext(Handle_t hScan, BWRLogP_t pBWRLog);
void LOGCloseBWRScan(Handle_t hScan);
// The LSN just past the last record that ends in one log block; 0 when none.
Lsn_t LogBlockGetLastFullLogNextLsn(const void *sBlock);

// Archiving.
Bool_t LOGArchive(Lsn_t lsnUpdate, Bool_t bInBackup);
Bool_t LOGActivateLogArchive(void);
Bool_t LOGSetArchiveLogGroup(Handle_t hScan, const char *szPath);
Bool_t LOGClearArchiveLogGroup(void);
Bool_t LOGIsArchiveFileInRange(const char *szFileName, Lsn_t lsnStartLSN, Lsn_t lsnEndLSN,
                               Lsn_t *plsnCurArchStartLSN, Lsn_t *plsnCurArchEndLSN);
