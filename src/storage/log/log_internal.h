// Module state of the redo log manager, shared by its source files and
// visible to its tests.  Nothing outside src/storage/log uses it.
//
// Lock order inside the log manager (a thread that holds one takes only
// later ones):
//   spinArchiveModeLock -> a copy lock -> LOG_g_rwlWriteBufferLock ->
//   LOG_g_rwlReadBufferLock -> LOG_g_rwlReadCountLock -> a file's
//   rwlLogFileInfoLock -> rwlLogInfoLock
// Leaf spin locks (nothing is taken under them): LOG_m_mFlushSpinLock,
// LOG_g_spinBWRBufferLock, LOG_m_spinMutex (archive requests) and the
// parallel scan's spin locks.
//
// Words read without a lock are read and written only through the
// log_atomic_* helpers below.
#pragma once

#include "os/types.h"
#include "src/os/os_event.h"
#include "src/os/os_mutex.h"
#include "src/storage/log/log.h"

// ---- atomics for words read without a lock

inline Uint32_t log_load32(const volatile Uint32_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
inline void log_store32(volatile Uint32_t *p, Uint32_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
inline Uint64_t log_load64(const volatile Uint64_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
inline void log_store64(volatile Uint64_t *p, Uint64_t v)
{
    __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}
inline Uint64_t log_add64(volatile Uint64_t *p, Uint64_t v)
{
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}

// ---- segments and files

typedef enum tagLogSegType {
    LST_INTERNAL_ORIGIN = 0,
    LST_INTERNAL_SPLIT = 1,
    LST_INTERNAL_MERGE = 2,
    LST_EXTEND_ORIGIN = 16,
    LST_EXTEND_SPLIT = 17,
    LST_EXTEND_MERGE = 18
} LogSegType_t;
#define LST_EXTEND_BIT 16u

typedef enum tagLogSegStatus {
    LSS_REUSE = 0,      // free
    LSS_INUSE = 1,      // needed for recovery
    LSS_ARCHIVED = 2,   // archived, still needed for recovery
    LSS_ARCHIVEHOLD = 4 // no longer needed for recovery, not yet archived
} LogSegStatus_t;

// Segment head (first block of each segment):
// | 0 lwCRC | 8 lsnSegStartLSN (0 = free) | 16 lsnSegEndLSN | 24 lwBWRSeq |
// | 32 lwSegBlocks | 40 u32 dwSegType | 44 u16 bForBWR | rest zero |
#define LOG_SEGHEAD_START 8u
#define LOG_SEGHEAD_END 16u
#define LOG_SEGHEAD_BWRSEQ 24u
#define LOG_SEGHEAD_BLOCKS 32u
#define LOG_SEGHEAD_TYPE 40u
#define LOG_SEGHEAD_FORBWR 44u

typedef struct tagLogSegmentIndex {
    Lsn_t lsnStartLSN; // 0 when free
    Lsn_t lsnEndLSN;   // redo: exclusive end; BWR: highest page LSN stored
    Uint64_t lwBWRStartSeq;
    Uint64_t lwBWREndSeq;
    Uint64_t lwBlocks;     // data blocks (head not counted)
    Uint64_t lwUsedBlocks; // pages written into a BWR segment
    Uint64_t lwStartBlock; // file block of the segment head
    Uint32_t dwSegType;
    Uint16_t dwSegStatus;
    Uint16_t bForBWR;
} LogSegmentIndex_t, *LogSegmentIndexP_t;

#define LOG_NO_SEG 0xFFFFFFFFu
#define LOG_NO_FILE 0xFFFFu

typedef struct tagLogFileIndex {
    Uint64_t lwInitFileBlocks;
    Uint64_t lwRealBlocks;
    Uint64_t lwMaxBlocks;
    Uint64_t lwNextBlocks;
    Handle_t hFile; // NULL when closed
    LogSegmentIndexP_t plsiSegHeader;
    Caddr_t pSegAndFileHeadBuffer; // one 512-byte page-aligned buffer
    RWLock_t rwlLogFileInfoLock;
    Uint32_t dwLSNums;
    Uint32_t dwInternalLSNums;
    Uint32_t dwSegArrayNums;
    Uint32_t dwFirstLS;
    Uint32_t dwLastLS;
    Uint32_t dwLastBWRLS;
    Uint16_t wFileId;
    Uint16_t wFileStatus;
    Uint8_t bScaleExtend;
    Uint8_t bInMaxFile;
    Uint8_t bInUse;
    Uint32_t dwSegInitNum;
    volatile Uint32_t bNeedSync; // written since its last sync (flush thread)
    Uint32_t bSyncedWrites;      // the file is open O_SYNC/O_DSYNC: a write is durable when it returns
    char szPath[LOGFILE_PATH_SIZE];
} LogFileIndex_t, *LogFileIndexP_t;

typedef struct tagLogArchiveFileIndex {
    Time_t tmCreationTime;
    Lsn_t lsnStartLSN;
    Lsn_t lsnEndLSN;
    Uint64_t lwBlocks;
    Handle_t hFile; // NULL: no archive file
    char szPath[LOGFILE_PATH_SIZE];
} LogArchiveFileIndex_t, *LogArchiveFileIndexP_t;

typedef struct tagLogInfo {
    Lsn_t lsnRestartLSN;
    Lsn_t lsnRestartAtSegLSN;
    Lsn_t lsnEndLSN;
    Lsn_t lsnArchiveLSN;
    Uint64_t lwTotalBlocks;
    LogArchiveFileIndex_t lafiLogArchivelFile;
    RWLock_t rwlLogInfoLock;
    volatile Uint32_t dwUsageRatio;
    Uint16_t wCurLogFile;
    Uint16_t wCurBWRLogFile;
    volatile Uint32_t bNeedArchive;
    SpinLock_t spinArchiveModeLock;
    volatile Uint32_t bEextendFail;
    volatile Uint32_t bCreateArchFileFail;
    LogFileIndex_t alfiLogFileIndex[LOG_MAX_GROUPS];
    volatile Uint32_t bLogEmpty;
} LogInfo_t, *LogInfoP_t;

typedef struct tagLogStat {
    volatile Uint64_t lwLogRead;
    volatile Uint64_t lwLogWrite;
    volatile Uint64_t lwLogExtend;
    volatile Uint64_t lwLogShrink;
    volatile Uint64_t lwLogSync;
} LogStat_t;

typedef struct tagCopyBufferLock {
    RWLock_t rwCopylock;
    Uint32_t dwAppdex[12]; // keeps neighbouring locks on their own cache line
} CopyBufferLock_t;
static_assert(sizeof(CopyBufferLock_t) == 64, "one copy lock per cache line");

// ---- module globals

extern LogInfoP_t LOG_g_pliLogInfo;
extern volatile Uint32_t LOG_g_bLogReset;
extern volatile Uint32_t LOG_m_bLogOpened;
extern LogStat_t logStat;

// Write buffer (ring).
extern Caddr_t LOG_g_sWriteBuffer;
extern Size32_t LOG_g_dwWriteBufferTotalSize;
extern volatile Uint32_t LOG_g_dwWriteNextOffset;
extern volatile Uint32_t LOG_g_dwFlushNextOffset;
extern volatile Uint64_t LOG_g_lsnWriteBufferBaseLSN;
extern volatile Uint64_t LOG_g_lsnWriteLast;
extern volatile Uint64_t LOG_g_lsnWriteStart;
extern volatile Uint64_t LOG_g_lsnFlushNext;
extern CopyBufferLock_t *LOG_g_rwlCopyBufferLock;
extern Count32_t LOG_g_dwCopyLockNum;
extern RWLock_t LOG_g_rwlWriteBufferLock;

// Read buffer.
extern Caddr_t LOG_g_sReadBuffer;
extern Count32_t LOG_g_dwReadBufferSegments;
extern Size32_t LOG_g_dwReadBufferSegmentSize;
extern volatile Uint32_t *LOG_g_aReadBuffSegmentRefs;
extern Lsn_t *LOG_m_alsnReadSegStart;
extern Count32_t *LOG_m_adwReadSegBlocks;
extern Uint8_t *LOG_m_abReadSegLoading;
extern Uint32_t LOG_m_dwReadBufferGen;
extern RWLock_t LOG_g_rwlReadBufferLock;
extern RWLock_t LOG_g_rwlReadCountLock;

// BWR ring.
extern Caddr_t LOG_g_sBWRWriteBuffer;
extern Size32_t LOG_g_dwBWRWriteBufferTotalSize;
extern volatile Uint32_t LOG_g_dwBWRWriteNextOffset;
extern volatile Uint32_t LOG_g_dwBWRFlushNextOffset;
extern SpinLock_t LOG_g_spinBWRBufferLock;
extern Count64_t LOG_g_lsnNextBWRSeq;

// Smallest ring size the clamp allows, in blocks.  Tests lower it to make the
// ring wrap quickly; it never goes below what one waiting writer needs.
extern Count32_t LOG_m_dwMinBufferPages;
#define LOG_RING_MIN_FREE 1087489u // 2124 blocks and one byte: room a slow-path writer waits for
#define LOG_RING_ABS_MIN_PAGES 4096u

// ---- write buffer (log_buffer.cpp)
Bool_t log_write(Bool_t bSafeWrite, const void *sBuffer, Size32_t dwSize, Lsn_t *plsnWrite, Bool_t bComp,
                 Bool_t bFirstOfBlock);
// Free bytes of a ring with these offsets.
inline Size32_t log_ring_free(Uint32_t dwWrite, Uint32_t dwFlush, Size32_t dwTotal)
{
    return dwWrite >= dwFlush ? dwFlush - dwWrite + dwTotal : dwFlush - dwWrite;
}
// Positions the write state at W (write and flush offsets, base, write start,
// flushed LSN); called with the write-buffer lock held exclusively.
void log_buffer_position(Lsn_t lsnW);
// The end of all reservations: base + write offset, under the lock.
Lsn_t log_buffer_reserved_end(void);
// Clamps the buffer settings (in blocks) and writes them back.
void log_clamp_buffer_settings(void);
// Checks the write buffer's state: offsets inside the ring, flush offset on
// a block boundary, base a multiple of the ring.
void log_buffer_check_state(void);

// ---- reads (log_read.cpp)
LRMode_t log_read(Lsn_t lsnRead, Caddr_t sBuffer, Size32_t *pdwSize, Bool_t *pbCompress, Lsn_t *plsnNext,
                  Lsn_t *plsnStop);
// The raw record at an LSN from the files only (the read buffer), forward.
LRMode_t log_read_log_forward(Lsn_t lsnRead, Caddr_t sBuffer, Size32_t dwCapacity, Size32_t *pdwSize,
                              Bool_t *pbCompress, Lsn_t *plsnNext, Lsn_t *plsnStop);
// Loads the run of blocks around lsnRead from the files (the archive file
// opened for reading first when the thread reads it first) into sDest, one
// read-buffer segment; answers the run's first LSN and its blocks.  Takes no
// read-buffer lock: the caller owns the segment while it is filled.
LRMode_t log_load_from_file(Caddr_t sDest, Lsn_t lsnRead, Bool_t bForward, Lsn_t *plsnRun,
                            Count32_t *pdwBlocks);
// Forgets every loaded read-buffer segment (after a reset rewrote the files).
void log_read_buffer_invalidate(void);
// Loads the run of blocks from lsnRead's block on into the read buffer
// unless a loaded run holds that block already (*pbLoaded tells whether it
// read the files).  FALSE when the block is not in the log (past its end)
// or cannot be read; the thread's last error says which.
Bool_t log_read_preload(Lsn_t lsnRead, Bool_t *pbLoaded);
// Expands a stored record into the caller's buffer; FALSE with the message
// printed when the frame is bad.
Bool_t log_expand_record(const Caddr_t sStored, Size32_t dwStored, Bool_t bComp, void *sOut,
                         Size32_t dwCapacity, Size32_t *pdwSize);

// ---- files and segments (log_file.cpp, log_segment.cpp)
Bool_t logfile_startup(void);
Bool_t logfile_mount(void);
Bool_t logfile_open(void);
void logfiles_close(void);
void logfiles_dismount(void);
void logfiles_shutdown(void);
Bool_t log_read_log(LogFileIndexP_t pfi, Caddr_t sBuffer, Uint64_t lwBlockId, Uint64_t lwBlocks);
Bool_t log_write_log(LogFileIndexP_t pfi, Caddr_t sBuffer, Uint64_t lwBlockId, Uint64_t lwBlocks);
// Blocks [lwBlockId, lwBlockId + lwBlocks) read back as zero bytes, on
// stable storage when it returns (OSClearFilePages: one zero-range call
// where the file system has it, else zero blocks written); the range checks
// of log_write_log.
Bool_t log_clear_log(LogFileIndexP_t pfi, Uint64_t lwBlockId, Uint64_t lwBlocks);
Bool_t log_write_seghead(LogFileIndexP_t pfi, Uint32_t dwSeg);
Bool_t log_write_filehead_blocks(LogFileIndexP_t pfi, Bool_t bStatus);
void log_compute_max_file(LogFileIndexP_t pfi);
Bool_t log_seg_num_inc(LogFileIndexP_t pfi);
// Keep point K from R, A and archive mode.
inline Lsn_t log_keep_point(Lsn_t R, Lsn_t A, Bool_t bArchive)
{
    return bArchive && A < R ? A : R;
}
// Usage ratio from the log state; called with rwlLogInfoLock held
// exclusively.
void log_update_usage_ratio(void);
Bool_t log_file_seg_find_by_lsn_and_lock(Lsn_t lsnBeginLSN, Uint16_t *pwFileId, Uint32_t *pdwSegId);
Bool_t log_segment_write_log(Caddr_t pBuffer, Uint64_t lwBlockNums);
// The LSN the next block written by log_segment_write_log must carry (the
// log's end).
Lsn_t log_segment_end_lsn(void);
Bool_t log_segment_write_bwr_log(Caddr_t pBuffer, Uint64_t lwBlockNums);
Bool_t log_file_switch_and_lock(Bool_t bForBWR, Lsn_t lsnFirst, Uint64_t lwSeq, Uint16_t *pwFileId);
Bool_t log_file_extend(void);
Bool_t log_files_reset(Lsn_t lsnReset, Bool_t bLVNSet, Uint64_t lwCurLVN, Uint64_t lwParLVN);
void log_seg_merge_file(LogFileIndexP_t pfi);
// Syncs every open file written since its last sync; FALSE when one fails.
Bool_t log_sync_files(void);
// Whether the platform opened a file for synchronous writes.
Uint32_t log_file_synced_writes(Handle_t hFile);
const char *log_seg_type_name(Uint32_t dwType, char *szBuf, Size_t dwSize);
const char *log_seg_status_name(Uint32_t dwStatus, char *szBuf, Size_t dwSize);

// ---- lifecycle pieces (log_admin.cpp)
// Positions the write state at W and makes the segment of W current.
Bool_t log_reset(Lsn_t lsnW);
// The reset proper, run while the flush thread is paused.
Bool_t log_reset_locked(Lsn_t lsnReset, Bool_t bLVNSet);
// The record at an LSN from the files: its stored bytes and the raw end
// position (just past its last piece).
LRMode_t log_read_record_end(Lsn_t lsnRead, Caddr_t sBuffer, Size32_t *pdwSize, Bool_t *pbComp,
                             Lsn_t *plsnEnd, Lsn_t *plsnStop);

// ---- flush thread (log_flush.cpp, log_bwr.cpp)
Bool_t log_create_flush_thread(void);
void log_kill_flush_thread(void);
void log_flush_bwr(void);
// Tells the flush thread where the write state was positioned (called with
// the write-buffer lock held and the flush thread paused).
void log_flush_positioned(Lsn_t lsnW);
// Pauses (TRUE) and resumes (FALSE) the flush passes.
void log_flush_pause(Bool_t bPause);
extern Count32_t g_dwLogOverStockPageNum;
Bool_t log_bwr_buffer_init(void);

// ---- archiving (log_archive.cpp)
Bool_t log_create_archive_thread(void);
void log_kill_archive_thread(void);
// Loads the window around lsnRead from the archive file opened for reading
// into sAddr (DB_CFG_LOG_IO_PAGE_NUM blocks at most): the blocks loaded and
// the LSN of the first.
LRMode_t alf_load_log(Caddr_t sAddr, Lsn_t lsnRead, Bool_t bForward, Count32_t *pdwBlocks, Lsn_t *plsnRun);
// An archive file is open for reading (media recovery).
Bool_t log_archive_read_open(void);
LRMode_t log_load_archive_seg(Caddr_t sDest, Lsn_t lsnRead, Bool_t bForward, Lsn_t *plsnRun,
                              Count32_t *pdwBlocks);
Bool_t log_read_archive_log(LogArchiveFileIndexP_t pafi, Caddr_t sBuffer, Uint64_t lwBlockId,
                            Uint64_t lwBlocks);
Bool_t log_archive_running(void);
// The LSN range of the archive file opened for reading; FALSE when none.
Bool_t log_archive_read_range(Lsn_t *plsnStart, Lsn_t *plsnEnd);
// Copies the archive file's blocks from its start up to P into the online
// log (the reset's refill).
Bool_t log_refill_from_archive(Lsn_t lsnStart, Lsn_t P);
// Opens an archive file read-only for the printers, its head checked; NULL
// with the error recorded.
Handle_t log_archive_open_for_print(const char *szPath, Lsn_t *plsnStart, Lsn_t *plsnEnd);
// One segment's head line of the log dump.
void log_print_segheader(Id16_t wFileId, Uint32_t dwSeg, const LogSegmentIndex_t *ps);
// Size of the archive files the thread creates, in blocks (204800; tests
// lower it).
extern Count32_t LOG_m_dwArchiveFileBlocks;
// Test builds: LOGStartup takes the archive file size from the environment
// variable KV_TEST_ARCHIVE_BLOCKS when it holds a size from 2049 to 204800
// blocks; release builds ignore it.
void log_archive_apply_test_size(void);
// Builds an archive file name from the pattern; FALSE (0x2bf00015) when the
// pattern is bad or the name does not fit.
Bool_t alf_construct_filename(const char *szFormat, Lsn_t lsnStart, Uint64_t lwLVN, Uint64_t lwVerifyCode,
                              char *szOut, Size_t dwSize);

// Serial scan handle.
typedef struct tagLogScanHandle {
    Lsn_t lsnRead;
    Lsn_t lsnNextRead; // 0 = scan over
    Uint64_t lwVerifyCode;
    Uint64_t lwCurrentLVN;
    Caddr_t sRecord; // LOG_MAX_RECORD_SIZE bytes behind the handle
} LogScanHandle_t, *LogScanHandleP_t;
