// Online log files: the file head, segment heads, block I/O, and the file
// lifecycle (start-up, mount, open, close, dismount, shut-down, create,
// drop).
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_filewatch.h"
#include "src/os/os_vmem.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log_internal.h"

// Keeps one index entry per log group in a global table and moves the entries through their
// lifecycle. Start-up allocates the table, mount fills entries from the control file, and open
// reads each file's head and segment heads to rebuild segment state from the restart and archive
// LSNs. Close, dismount and shut-down undo those steps in reverse. The block I/O helpers check
// ranges against the entry's lwRealBlocks, so that field must be set before log blocks are
// touched. Create and drop change single entries under the entry's exclusive lock, and
// log_sync_files makes marked writes durable.
LogInfoP_t LOG_g_pliLogInfo = nullptr;
static Caddr_t LOG_m_sHeadBuffers = nullptr; // 256 head buffers of 512 bytes

// File head offsets (block 0: the check word, then the descriptor).
#define LFH_VERIFY 8u
// Each of these is the descriptor field's own offset plus 8, because the check word comes first:
// szPath is at 81 in the descriptor and at 89 here.
#define LFH_CUR_LVN 16u
#define LFH_PAR_LVN 24u
#define LFH_CTIME 32u
#define LFH_REAL 40u
#define LFH_INIT 48u
#define LFH_NEXT 56u
#define LFH_MAX 64u
#define LFH_STATUS 72u
#define LFH_ID 74u
#define LFH_SEGINIT 80u
#define LFH_SCALE 88u
#define LFH_PATH 89u

namespace {

// Fields are stored one by one in little-endian order, so the disk format does not depend on the
// host's byte order. Bytes 0-7 stay zero here, as does the rest of the block after the path. An
// offset changed here must change in decode_file_head too.
void encode_file_head(Uint8_t *b, const LogFileDesc_t &d)
{
    memset(b, 0, LOG_BLOCK_BYTES);
    kv_put_le64(b + LFH_VERIFY, d.lwVerifyCode);
    kv_put_le64(b + LFH_CUR_LVN, d.lwCurrentLVN);
    kv_put_le64(b + LFH_PAR_LVN, d.lwParentLVN);
    kv_put_le64(b + LFH_CTIME, (Uint64_t)d.tmCreationTime);
    kv_put_le64(b + LFH_REAL, d.lwRealBlocks);
    kv_put_le64(b + LFH_INIT, d.lwInitBlocks);
    kv_put_le64(b + LFH_NEXT, d.lwNextBlocks);
    kv_put_le64(b + LFH_MAX, d.lwMaxBlocks);
    kv_put_le16(b + LFH_STATUS, d.wFileStatus);
    kv_put_le16(b + LFH_ID, d.wFileId);
    kv_put_le64(b + LFH_SEGINIT, d.dwSegInitNum);
    b[LFH_SCALE] = d.bScaleExtend;
    memcpy(b + LFH_PATH, d.szPath, LOGFILE_PATH_SIZE);
}

void decode_file_head(const Uint8_t *b, LogFileDesc_t *d)
{
    memset(d, 0, sizeof *d);
    d->lwVerifyCode = kv_get_le64(b + LFH_VERIFY);
    d->lwCurrentLVN = kv_get_le64(b + LFH_CUR_LVN);
    d->lwParentLVN = kv_get_le64(b + LFH_PAR_LVN);
    d->tmCreationTime = (Time_t)kv_get_le64(b + LFH_CTIME);
    d->lwRealBlocks = kv_get_le64(b + LFH_REAL);
    d->lwInitBlocks = kv_get_le64(b + LFH_INIT);
    d->lwNextBlocks = kv_get_le64(b + LFH_NEXT);
    d->lwMaxBlocks = kv_get_le64(b + LFH_MAX);
    d->wFileStatus = kv_get_le16(b + LFH_STATUS);
    d->wFileId = kv_get_le16(b + LFH_ID);
    d->dwSegInitNum = kv_get_le64(b + LFH_SEGINIT);
    d->bScaleExtend = b[LFH_SCALE];
    // Only 255 bytes are copied and the last is forced to zero, so a head whose path has no
    // terminator still yields a bounded string.
    memcpy(d->szPath, b + LFH_PATH, LOGFILE_PATH_SIZE - 1);
    d->szPath[LOGFILE_PATH_SIZE - 1] = '\0';
}

// Wraps the message of the last recorded error, so it has to run straight after the failing call,
// before anything else records an error.
void file_io_error(LogFileIndexP_t pfi)
{
    ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)pfi->wFileId, ELOGGetLastErrorMsg());
}

// Resets the array size along with the counts, so that log_seg_num_inc starts again from an empty
// array. The three segment positions go back to LOG_NO_SEG because they are indexes into the freed
// array.
void free_segments(LogFileIndexP_t pfi)
{
    free(pfi->plsiSegHeader);
    pfi->plsiSegHeader = nullptr;
    pfi->dwLSNums = pfi->dwInternalLSNums = pfi->dwSegArrayNums = 0;
    pfi->dwFirstLS = pfi->dwLastLS = pfi->dwLastBWRLS = LOG_NO_SEG;
}

// Allocates capacity only: dwLSNums stays 0 and log_seg_num_inc hands out the entries. Existing
// segments are discarded first, even when the new allocation then fails.
Bool_t alloc_segments(LogFileIndexP_t pfi, Uint32_t dwCount)
{
    free_segments(pfi);
    pfi->plsiSegHeader = static_cast<LogSegmentIndexP_t>(calloc(dwCount, sizeof(LogSegmentIndex_t)));
    if (pfi->plsiSegHeader == nullptr)
        return FALSE;
    pfi->dwSegArrayNums = dwCount;
    return TRUE;
}

// Clearing hFile makes a second call harmless, so dismount may follow close. The segment array is
// left alone; callers reset or free it themselves.
void close_file(LogFileIndexP_t pfi)
{
    if (pfi->hFile != nullptr) {
        OSCloseFile(pfi->hFile);
        pfi->hFile = nullptr;
        InotifyRemoveWatch(pfi->wFileId, 2, TRUE);
    }
}

// Clamps a stored initial segment count into what the arrays allow.
Uint32_t seg_init_num(Uint64_t v)
{
    // A count outside 2 to 2097151 falls back to 2 and not to the nearest limit: 0 gives 2, and so
    // does 2097152. The upper limit also lets callers double the result in 32 bits.
    return v < 2 || v > 2097151 ? 2u : (Uint32_t)v;
}

} // namespace

// Reads whole blocks into sBuffer. A range may end exactly at lwRealBlocks: with 100 blocks, block
// 99 with count 1 is accepted, while count 2 reaches 101 and is refused.
Bool_t log_read_log(LogFileIndexP_t pfi, Caddr_t sBuffer, Uint64_t lwBlockId, Uint64_t lwBlocks)
{
    // Block id 0xFFFFFFFF stands for the file head: it becomes block 0 with a count of 1 whatever
    // the caller passed, and it skips the range check, so the head can be read before the file's
    // size is known.
    if (lwBlockId == 0xFFFFFFFFu) {
        lwBlockId = 0;
        lwBlocks = 1;
    } else if (lwBlocks == 0 || lwBlockId + lwBlocks > pfi->lwRealBlocks) {
        ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)pfi->wFileId, "");
        return FALSE;
    }
    if (pfi->hFile == nullptr || !OSReadFile(pfi->hFile, sBuffer, (Id32_t)lwBlockId, (Count32_t)lwBlocks)) {
        file_io_error(pfi);
        return FALSE;
    }
    return TRUE;
}

// Asks the open descriptor for its flags instead of trusting how the open was requested. A null
// handle or a failed fcntl gives 0, the cautious answer, which makes log_write_log mark the file
// for a sync.
Uint32_t log_file_synced_writes(Handle_t hFile)
{
    FileHandleP_t fh = static_cast<FileHandleP_t>(hFile);
    if (fh == nullptr)
        return 0;
    int nFlags = fcntl(fh->hFile, F_GETFL);
    return nFlags >= 0 && (nFlags & (O_SYNC | O_DSYNC)) != 0 ? 1 : 0;
}

// Takes the same head marker and range rule as log_read_log. Success means durable only when
// bSyncedWrites is set; otherwise the data counts as durable after log_sync_files or an explicit
// OSFileSync.
Bool_t log_write_log(LogFileIndexP_t pfi, Caddr_t sBuffer, Uint64_t lwBlockId, Uint64_t lwBlocks)
{
    if (lwBlockId == 0xFFFFFFFFu) {
        lwBlockId = 0;
        lwBlocks = 1;
    } else if (lwBlocks == 0 || lwBlockId + lwBlocks > pfi->lwRealBlocks) {
        ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)pfi->wFileId, "");
        return FALSE;
    }
    // A file opened for synchronous writes has its blocks on stable storage
    // when the write returns; any other is synced before the flushed LSN
    // moves (log_sync_files).
    if (!pfi->bSyncedWrites)
        log_store32(&pfi->bNeedSync, 1);
    // The mark is already set at this point, so a write that fails after changing part of the
    // range still leaves the file due for a sync.
    if (pfi->hFile == nullptr ||
        !OSWriteFile(pfi->hFile, sBuffer, (Id32_t)lwBlockId, (Count32_t)lwBlocks, FALSE)) {
        file_io_error(pfi);
        return FALSE;
    }
    return TRUE;
}

// The file head marker has no special meaning here; the range must lie within lwRealBlocks like
// any other.
Bool_t log_clear_log(LogFileIndexP_t pfi, Uint64_t lwBlockId, Uint64_t lwBlocks)
{
    if (lwBlocks == 0 || lwBlockId + lwBlocks > pfi->lwRealBlocks) {
        ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)pfi->wFileId, "");
        return FALSE;
    }
    if (pfi->hFile == nullptr || !OSClearFilePages(pfi->hFile, (Id32_t)lwBlockId, (Count32_t)lwBlocks)) {
        file_io_error(pfi);
        return FALSE;
    }
    return TRUE;
}

// Writes the head into the segment's own first block, lwStartBlock; the log blocks follow it. The
// segment status is not stored: open_seg_status works it out again from the LSNs at the next open.
Bool_t log_write_seghead(LogFileIndexP_t pfi, Uint32_t dwSeg)
{
    KV_ASSERT(dwSeg < pfi->dwLSNums);
    const LogSegmentIndex_t &s = pfi->plsiSegHeader[dwSeg];
    // The head buffer is shared by the file's users; the block is built in a
    // buffer of its own so that concurrent head writes of one file (under
    // its shared lock) never mix.
    alignas(8192) Uint8_t ab[LOG_BLOCK_BYTES];
    Caddr_t b = ab;
    memset(b, 0, sizeof ab);
    kv_put_le64(b + LOG_SEGHEAD_START, s.lsnStartLSN);
    kv_put_le64(b + LOG_SEGHEAD_END, s.lsnEndLSN);
    kv_put_le64(b + LOG_SEGHEAD_BWRSEQ, s.lwBWRStartSeq);
    kv_put_le64(b + LOG_SEGHEAD_BLOCKS, s.lwBlocks);
    kv_put_le32(b + LOG_SEGHEAD_TYPE, s.dwSegType);
    kv_put_le16(b + LOG_SEGHEAD_FORBWR, s.bForBWR);
    return log_write_log(pfi, b, s.lwStartBlock, 1);
}

// Reads block 0, patches it and writes it back, so the fields not touched here keep their disk
// values. With bStatus false the stored status word stays as it was, even if wFileStatus differs
// in memory.
Bool_t log_write_filehead_blocks(LogFileIndexP_t pfi, Bool_t bStatus)
{
    Caddr_t b = OSVirtualAlloc(LOG_BLOCK_BYTES);
    if (b == nullptr)
        return FALSE;
    Bool_t bOk = log_read_log(pfi, b, 0xFFFFFFFFu, 1);
    if (bOk) {
        kv_put_le64(b + LFH_REAL, pfi->lwRealBlocks);
        if (bStatus)
            kv_put_le16(b + LFH_STATUS, pfi->wFileStatus);
        bOk = log_write_log(pfi, b, 0xFFFFFFFFu, 1);
    }
    OSVirtualFree(b);
    return bOk;
}

void log_compute_max_file(LogFileIndexP_t pfi)
{
    // The first test guards the unsigned subtraction, which would wrap to a huge value if the file
    // were already above its limit. Room for less than one segment unit counts as full, and so
    // does an extension step of 0.
    if (pfi->lwMaxBlocks < pfi->lwRealBlocks || pfi->lwMaxBlocks - pfi->lwRealBlocks < LOG_SEG_UNIT_BLOCKS)
        pfi->bInMaxFile = 1;
    else
        pfi->bInMaxFile = pfi->lwNextBlocks == 0 ? 1 : 0;
}

// Adds one segment at the end, doubling a full array: 0 entries become 4, then 8. Growth may move
// the array, so pointers into plsiSegHeader taken before the call must not be used after it. An
// entry reused after the count was reset still holds old data, which is why callers clear it. On
// failure the old array and count stay valid.
Bool_t log_seg_num_inc(LogFileIndexP_t pfi)
{
    if (pfi->dwLSNums == pfi->dwSegArrayNums) {
        Uint32_t n = pfi->dwSegArrayNums == 0 ? 4 : pfi->dwSegArrayNums * 2;
        void *p = realloc(pfi->plsiSegHeader, (Size_t)n * sizeof(LogSegmentIndex_t));
        if (p == nullptr)
            return FALSE;
        pfi->plsiSegHeader = static_cast<LogSegmentIndexP_t>(p);
        memset(pfi->plsiSegHeader + pfi->dwSegArrayNums, 0,
               (Size_t)(n - pfi->dwSegArrayNums) * sizeof(LogSegmentIndex_t));
        pfi->dwSegArrayNums = n;
    }
    pfi->dwLSNums++;
    return TRUE;
}

// ---- lifecycle

Bool_t logfile_startup(void)
{
    LOG_g_pliLogInfo = static_cast<LogInfoP_t>(calloc(1, sizeof(LogInfo_t)));
    LOG_m_sHeadBuffers = OSVirtualAlloc((Size_t)LOG_MAX_GROUPS * LOG_BLOCK_BYTES);
    // Both allocations are tried before either is checked, so one failure path releases whichever
    // succeeded and leaves both globals null.
    if (LOG_g_pliLogInfo == nullptr || LOG_m_sHeadBuffers == nullptr) {
        free(LOG_g_pliLogInfo);
        LOG_g_pliLogInfo = nullptr;
        OSVirtualFree(LOG_m_sHeadBuffers);
        LOG_m_sHeadBuffers = nullptr;
        return FALSE;
    }
    LogInfoP_t pli = LOG_g_pliLogInfo;
    OSInitializeMutex(&pli->rwlLogInfoLock, RWLOCK_LOG_INFO_ENTRY, (Id32_t)-1, (Id32_t)-1);
    OSInitializeMutex(&pli->spinArchiveModeLock, SPIN_LOG_ARCHIEVE_MODE, (Id32_t)-1, (Id32_t)-1);
    for (Uint32_t i = 0; i < LOG_MAX_GROUPS; ++i) {
        LogFileIndexP_t pfi = &pli->alfiLogFileIndex[i];
        OSInitializeMutex(&pfi->rwlLogFileInfoLock, RWLOCK_LOG_FILE_INFO_ENTRY, i, (Id32_t)-1);
        // Each group gets a fixed slice of the one shared allocation: group 3 starts 3 *
        // LOG_BLOCK_BYTES in. The slices are therefore never freed one by one.
        pfi->pSegAndFileHeadBuffer = LOG_m_sHeadBuffers + (Size_t)i * LOG_BLOCK_BYTES;
        pfi->wFileId = (Uint16_t)i;
        pfi->dwFirstLS = pfi->dwLastLS = pfi->dwLastBWRLS = LOG_NO_SEG;
    }
    pli->wCurLogFile = pli->wCurBWRLogFile = LOG_NO_FILE;
    return TRUE;
}

// Does not close file handles, so logfiles_close or logfiles_dismount has to run first. Returns
// quietly when start-up never succeeded or shut-down has already run.
void logfiles_shutdown(void)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    if (pli == nullptr)
        return;
    for (Uint32_t i = 0; i < LOG_MAX_GROUPS; ++i) {
        free_segments(&pli->alfiLogFileIndex[i]);
        OSDestroyMutex(&pli->alfiLogFileIndex[i].rwlLogFileInfoLock);
    }
    OSDestroyMutex(&pli->rwlLogInfoLock);
    OSDestroyMutex(&pli->spinArchiveModeLock);
    free(pli);
    LOG_g_pliLogInfo = nullptr;
    OSVirtualFree(LOG_m_sHeadBuffers);
    LOG_m_sHeadBuffers = nullptr;
}

namespace {

// Loads the configured limits and resets the run-time state. It sets hFile to null without closing
// it, so the entry's file must already be closed. Size and status stay 0 until the file head has
// been read.
void mount_index(LogFileIndexP_t pfi, const LogFileDesc_t &d)
{
    pfi->lwInitFileBlocks = d.lwInitBlocks;
    pfi->lwMaxBlocks = d.lwMaxBlocks;
    pfi->lwNextBlocks = d.lwNextBlocks;
    pfi->bScaleExtend = d.bScaleExtend;
    pfi->dwSegInitNum = seg_init_num(d.dwSegInitNum);
    pfi->lwRealBlocks = 0;
    pfi->hFile = nullptr;
    pfi->wFileStatus = 0;
    pfi->bInMaxFile = 0;
    memcpy(pfi->szPath, d.szPath, LOGFILE_PATH_SIZE);
    pfi->szPath[LOGFILE_PATH_SIZE - 1] = '\0';
}

} // namespace

Bool_t logfile_mount(void)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    for (Uint32_t i = 0; i < LOG_MAX_GROUPS; ++i) {
        LogFileIndexP_t pfi = &pli->alfiLogFileIndex[i];
        LogFileDesc_t d;
        // A group id without a descriptor is simply skipped; gaps in the ids are normal.
        if (!CRFGetLogGroupDesc((Id16_t)i, &d))
            continue;
        mount_index(pfi, d);
        // Twice the initial count leaves room for segments added later before log_seg_num_inc has
        // to reallocate.
        if (!alloc_segments(pfi, 2 * pfi->dwSegInitNum)) {
            logfiles_dismount();
            return FALSE;
        }
        pfi->bInUse = 1;
    }
    // Lookups of absent groups may have left an error behind, and that is not a failure of the
    // mount.
    ELOGClearLastError();
    return TRUE;
}

// Also serves as the clean-up for a mount that fails half-way, so it has to cope with entries that
// were never filled. It takes no file locks.
void logfiles_dismount(void)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    for (Uint32_t i = 0; i < LOG_MAX_GROUPS; ++i) {
        LogFileIndexP_t pfi = &pli->alfiLogFileIndex[i];
        close_file(pfi);
        free_segments(pfi);
        pfi->bInUse = 0;
    }
}

// Keeps bInUse and the allocated segment array, so logfile_open can follow without a new mount.
// Only the counts and positions are reset, since the heads are read again at open.
void logfiles_close(void)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    for (Uint32_t i = 0; i < LOG_MAX_GROUPS; ++i) {
        LogFileIndexP_t pfi = &pli->alfiLogFileIndex[i];
        OSAcquireMutexX(&pfi->rwlLogFileInfoLock, "logfiles_close");
        close_file(pfi);
        pfi->dwLSNums = pfi->dwInternalLSNums = 0;
        pfi->dwFirstLS = pfi->dwLastLS = pfi->dwLastBWRLS = LOG_NO_SEG;
        OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
    }
    pli->wCurLogFile = pli->wCurBWRLogFile = LOG_NO_FILE;
}

namespace {

// Sets a segment's status from R, A and archive mode (at open).
void open_seg_status(LogFileIndexP_t pfi, Uint32_t i, Lsn_t R, Lsn_t A, Bool_t bArch)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    LogSegmentIndexP_t s = &pfi->plsiSegHeader[i];
    Lsn_t K = log_keep_point(R, A, bArch);
    // A start LSN of 0 marks a segment that holds no log.
    if (s->lsnStartLSN == 0) {
        s->dwSegStatus = LSS_REUSE;
        return;
    }
    if (s->bForBWR) {
        // The end sequence is the start plus the block count: start 1000 with 50 blocks ends at
        // 1050. The global next sequence is raised before the segment is judged, so it also passes
        // the ranges of segments freed just below.
        Uint64_t lwEndSeq = s->lwBWRStartSeq + s->lwBlocks;
        s->lwBWREndSeq = lwEndSeq;
        if (LOG_g_lsnNextBWRSeq < lwEndSeq)
            LOG_g_lsnNextBWRSeq = lwEndSeq;
        // A BWR segment depends on R alone; the archive position plays no part. An end LSN of 0
        // keeps it in use whatever R is.
        if (s->lsnEndLSN == 0 || s->lsnEndLSN > R) {
            s->dwSegStatus = LSS_INUSE;
        } else {
            s->lsnStartLSN = s->lsnEndLSN = 0;
            s->bForBWR = 0;
            s->dwSegStatus = LSS_REUSE;
        }
        return;
    }
    // End LSNs are exclusive. A segment from 1024 with four 512-byte blocks ends at 3072: K = 3072
    // frees it, K = 3071 keeps it. Freeing changes only the entry in memory; the head on disk
    // keeps its old LSNs.
    if (s->lsnEndLSN <= K) {
        s->lsnStartLSN = s->lsnEndLSN = 0;
        s->dwSegStatus = LSS_REUSE;
        return;
    }
    // With archiving on and an end of 3072, A = 4096 gives archived, while A = 2048 gives in use
    // for R = 2000 and archive hold for R = 4096.
    if (!bArch || A < s->lsnEndLSN)
        s->dwSegStatus = R < s->lsnEndLSN ? LSS_INUSE : LSS_ARCHIVEHOLD;
    else
        s->dwSegStatus = LSS_ARCHIVED;
    // The segment that contains K is the oldest one still needed, so its index and start LSN are
    // recorded as the place where restart begins.
    if (s->lsnStartLSN <= K && K < s->lsnEndLSN) {
        pfi->dwFirstLS = i;
        pli->lsnRestartAtSegLSN = s->lsnStartLSN;
    }
}

// Opens one mounted file and reads its segment heads.
Bool_t open_one(LogFileIndexP_t pfi, Lsn_t R, Lsn_t A, Bool_t bArch)
{
    LogFileDesc_t d;
    if (!CRFGetLogGroupDesc(pfi->wFileId, &d))
        return FALSE;
    // The descriptor is read again from the control file, so changes made to it since the mount
    // take effect.
    mount_index(pfi, d);
    pfi->hFile = OSOpenFile(d.szPath, LOG_BLOCK_BYTES, FALSE);
    if (pfi->hFile == nullptr)
        return FALSE;
    pfi->bSyncedWrites = log_file_synced_writes(pfi->hFile);
    InotifyAddWatch(pfi->wFileId, d.szPath, 2);
    Caddr_t b = pfi->pSegAndFileHeadBuffer;
    pfi->lwRealBlocks = 1;
    if (!log_read_log(pfi, b, 0xFFFFFFFFu, 1))
        return FALSE;
    LogFileDesc_t h;
    decode_file_head(b, &h);
    // The verify code ties the file to the control file's group; a file from another database at
    // the same path is refused before its size or segments are used.
    if (h.lwVerifyCode != d.lwVerifyCode) {
        ELOGSetLastError_(LOGERR_VERIFY_CODE, d.szPath);
        return FALSE;
    }
    Count32_t dwOnDisk = OSGetFileSize(pfi->hFile);
    // Takes the smaller of the recorded and actual sizes, so a file cut short on disk is never
    // read past its end.
    pfi->lwRealBlocks = h.lwRealBlocks < dwOnDisk ? h.lwRealBlocks : dwOnDisk;
    pfi->wFileStatus = h.wFileStatus;
    log_compute_max_file(pfi);
    pfi->dwLSNums = pfi->dwInternalLSNums = 0;
    pfi->dwFirstLS = pfi->dwLastLS = pfi->dwLastBWRLS = LOG_NO_SEG;
    Uint64_t lwBlock = 1;
    // Segments lie back to back from block 1, each a head block plus lwBlocks log blocks. A head
    // at block 1 with 49 blocks puts the next head at 51.
    while (pfi->lwRealBlocks >= 2 && lwBlock < pfi->lwRealBlocks) {
        if (!log_read_log(pfi, b, lwBlock, 1))
            return FALSE;
        Uint64_t lwBlocks = kv_get_le64(b + LOG_SEGHEAD_BLOCKS);
        // The zero test and the upper limit keep the walk inside the file. With 101 real blocks
        // and a head at 51, at most 49 log blocks fit (52 to 100).
        if (lwBlocks == 0 || lwBlocks > pfi->lwRealBlocks - lwBlock - 1) {
            ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)pfi->wFileId, "bad segment head");
            return FALSE;
        }
        if (!log_seg_num_inc(pfi))
            return FALSE;
        LogSegmentIndexP_t s = &pfi->plsiSegHeader[pfi->dwLSNums - 1];
        memset(s, 0, sizeof *s);
        s->lsnStartLSN = kv_get_le64(b + LOG_SEGHEAD_START);
        s->lwBlocks = lwBlocks;
        s->dwSegType = kv_get_le32(b + LOG_SEGHEAD_TYPE);
        s->lwStartBlock = lwBlock;
        s->bForBWR = kv_get_le16(b + LOG_SEGHEAD_FORBWR) != 0 ? 1 : 0;
        s->lwBWRStartSeq = kv_get_le64(b + LOG_SEGHEAD_BWRSEQ);
        if (s->lsnStartLSN == 0) {
            s->lsnEndLSN = 0;
            s->bForBWR = 0;
        } else if (s->bForBWR) {
            s->lsnEndLSN = kv_get_le64(b + LOG_SEGHEAD_END);
            s->lwUsedBlocks = s->lwBlocks;
        } else {
            // The end of an ordinary segment is computed from its size, not read from the head: it
            // is the LSN just past its last block, even if the segment was only partly filled.
            s->lsnEndLSN = s->lsnStartLSN + LOG_BLOCK_BYTES * lwBlocks;
            LOG_g_pliLogInfo->bLogEmpty = 0;
        }
        if ((s->dwSegType & LST_EXTEND_BIT) == 0)
            pfi->dwInternalLSNums++;
        lwBlock += lwBlocks + 1;
    }
    // Runs only after the whole chain has been read, so a bad head stops the open before any
    // segment status is set.
    for (Uint32_t i = 0; i < pfi->dwLSNums; ++i)
        open_seg_status(pfi, i, R, A, bArch);
    return TRUE;
}

} // namespace

// Needs lsnRestartLSN, lsnArchiveLSN and bNeedArchive set beforehand, because segment states are
// derived from them. One file that cannot be opened fails the whole call.
Bool_t logfile_open(void)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    pli->bLogEmpty = 1;
    LOG_g_lsnNextBWRSeq = LOG_FIRST_LSN;
    pli->lwTotalBlocks = 0;
    Bool_t bAny = FALSE;
    for (Uint32_t i = 0; i < LOG_MAX_GROUPS; ++i) {
        LogFileIndexP_t pfi = &pli->alfiLogFileIndex[i];
        if (!pfi->bInUse)
            continue;
        OSAcquireMutexX(&pfi->rwlLogFileInfoLock, "logfile_open");
        Bool_t bOk = open_one(pfi, pli->lsnRestartLSN, pli->lsnArchiveLSN, pli->bNeedArchive);
        if (bOk) {
            pli->lwTotalBlocks += pfi->lwRealBlocks;
            bAny = TRUE;
        }
        OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
        // The file lock has to be released first, because logfiles_close takes every group's lock
        // exclusively, this one included. It also closes the handle a failed open_one leaves
        // behind.
        if (!bOk) {
            logfiles_close();
            return FALSE;
        }
    }
    log_store32(&pli->dwUsageRatio, 0);
    if (!bAny) {
        ELOGSetLastError_(LOGERR_NO_FILES);
        return FALSE;
    }
    return TRUE;
}

// ---- creating and dropping

namespace {

// Cuts a new file into dwSegInit free internal segments (2 when the file is
// smaller than that many units); the last takes every block up to the end
// of the file.  Writes every segment head.
Bool_t layout_segments(LogFileIndexP_t pfi, Uint64_t lwReal, Uint32_t dwSegInit)
{
    // Asking for 4 segments needs at least 4 units plus the head block; a smaller file gets 2
    // segments instead.
    Uint32_t n = lwReal < (Uint64_t)dwSegInit * LOG_SEG_UNIT_BLOCKS + 1 ? 2 : dwSegInit;
    Uint64_t q = lwReal / n;
    // Every segment but the last gets q - 1 log blocks, so q below 2 would leave nothing beside
    // the head.
    if (q < 2)
        return FALSE;
    pfi->dwLSNums = pfi->dwInternalLSNums = 0;
    for (Uint32_t i = 0; i < n; ++i) {
        if (!log_seg_num_inc(pfi))
            return FALSE;
        LogSegmentIndexP_t s = &pfi->plsiSegHeader[i];
        memset(s, 0, sizeof *s);
        s->lwStartBlock = (Uint64_t)i * q + 1;
        // Example with 101 blocks and n = 2: q is 50, segment 0 has its head at 1 and 49 blocks (2
        // to 50), segment 1 has its head at 51 and 101 - 1 - 51 = 49 blocks (52 to 100). The last
        // one absorbs the remainder of the division.
        s->lwBlocks = i + 1 < n ? q - 1 : lwReal - 1 - s->lwStartBlock;
        s->dwSegType = LST_INTERNAL_ORIGIN;
        s->dwSegStatus = LSS_REUSE;
        pfi->dwInternalLSNums++;
        if (!log_write_seghead(pfi, i))
            return FALSE;
    }
    return TRUE;
}

} // namespace

// Lays out an existing file through a temporary index entry, without touching the global table.
// Block 0 is left as it is. Success includes a sync of the segment heads.
Bool_t LOGLayoutSegments(const char *szPath, Count_t dwSegInitNum)
{
    LogFileIndex_t fi;
    memset(&fi, 0, sizeof fi);
    fi.hFile = OSOpenFile(szPath, LOG_BLOCK_BYTES, FALSE);
    if (fi.hFile == nullptr)
        return FALSE;
    // Must be set before the layout, since log_write_log refuses blocks beyond lwRealBlocks.
    fi.lwRealBlocks = OSGetFileSize(fi.hFile);
    Bool_t bOk = layout_segments(&fi, fi.lwRealBlocks, seg_init_num(dwSegInitNum)) && OSFileSync(fi.hFile);
    OSCloseFile(fi.hFile);
    free(fi.plsiSegHeader);
    return bOk;
}

// Creates a file and registers it as a new group. The descriptor is both input and output: on
// success it carries the group id, the real size, the creation time and the database's verify code
// and log versions.
Bool_t LOGCreateLogFile(LogFileDescP_t pd)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    if (pli == nullptr || pd == nullptr)
        return FALSE;
    // The step is judged by its unit: up to 100 when it is a percentage, otherwise up to the
    // largest file size in blocks.
    if (pd->lwInitBlocks > LOG_MAX_FILE_BLOCKS || pd->lwMaxBlocks > LOG_MAX_FILE_BLOCKS ||
        (pd->bScaleExtend ? pd->lwNextBlocks > 100 : pd->lwNextBlocks > LOG_MAX_FILE_BLOCKS)) {
        ELOGSetLastError_(LOGERR_BAD_SIZES);
        return FALSE;
    }
    Uint64_t lwReal = pd->lwInitBlocks;
    // Without a given size, the file gets one unit per requested segment plus one block for the
    // file head. The limits below then apply, so a segment count of 0 ends up at the minimum size.
    if (lwReal == 0)
        lwReal = (Uint64_t)pd->dwSegInitNum * LOG_SEG_UNIT_BLOCKS + 1;
    if (lwReal < LOG_MIN_FILE_BLOCKS)
        lwReal = LOG_MIN_FILE_BLOCKS;
    if (lwReal > LOG_MAX_FILE_BLOCKS)
        lwReal = LOG_MAX_FILE_BLOCKS;
    Uint32_t dwSegInit = seg_init_num(pd->dwSegInitNum);
    // A maximum of 0 means the largest size allowed, and a maximum below the initial size is
    // raised to it.
    if (pd->lwMaxBlocks == 0)
        pd->lwMaxBlocks = LOG_MAX_FILE_BLOCKS;
    if (pd->lwMaxBlocks < lwReal)
        pd->lwMaxBlocks = lwReal;

    LogFileIndexP_t pfi = nullptr;
    for (Uint32_t i = 0; i < LOG_MAX_GROUPS; ++i) {
        LogFileIndexP_t p = &pli->alfiLogFileIndex[i];
        // The lock of the free slot is kept when the loop ends and held until the function
        // returns, so two creations cannot pick the same group id.
        OSAcquireMutexX(&p->rwlLogFileInfoLock, "LOGCreateLogFile");
        if (!p->bInUse) {
            pfi = p;
            break;
        }
        OSReleaseMutexX(&p->rwlLogFileInfoLock);
    }
    if (pfi == nullptr) {
        ELOGSetLastError_(LOGERR_NO_GROUP_ID);
        return FALSE;
    }
    DatabaseDesc_t db;
    Bool_t bOk = CRFGetDatabaseDesc(&db);
    Handle_t h = bOk ? OSCreateFile(pd->szPath, LOG_BLOCK_BYTES, (Count32_t)lwReal, FALSE) : nullptr;
    if (h == nullptr) {
        OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
        return FALSE;
    }
    pd->wFileId = pfi->wFileId;
    pd->lwInitBlocks = pd->lwRealBlocks = lwReal;
    pd->tmCreationTime = (Time_t)time(nullptr);
    pd->wFileStatus = 0;
    pd->dwSegInitNum = dwSegInit;
    pd->lwVerifyCode = db.lwVerifyCode;
    pd->lwCurrentLVN = db.lwCurrentLVN;
    pd->lwParentLVN = db.lwParentLVN;
    mount_index(pfi, *pd);
    pfi->hFile = h;
    pfi->bSyncedWrites = 0; // synced below before the control file lists it
    pfi->lwRealBlocks = lwReal;
    log_compute_max_file(pfi);
    encode_file_head(pfi->pSegAndFileHeadBuffer, *pd);
    // The head buffer is shared by the file's users; the exclusive lock held here makes it usable
    // for building the block.
    bOk =
        log_write_log(pfi, pfi->pSegAndFileHeadBuffer, 0xFFFFFFFFu, 1) && alloc_segments(pfi, 2 * dwSegInit);
    bOk = bOk && layout_segments(pfi, lwReal, dwSegInit);
    // Registration comes last, so any earlier failure can delete the file without leaving a group
    // in the control file that points to it.
    bOk = bOk && OSFileSync(h) && CRFCreateLogGroup(pd);
    if (!bOk) {
        close_file(pfi);
        free_segments(pfi);
        OSDeleteFile(pd->szPath);
        OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
        return FALSE;
    }
    // The writes above marked the file as unsynced, but the sync has covered them. From here on
    // bSyncedWrites reflects the real handle.
    log_store32(&pfi->bNeedSync, 0);
    pfi->bSyncedWrites = log_file_synced_writes(h);
    // While the log is closed the new file is closed again too, and its counts are cleared,
    // because logfile_open will read the heads from disk. The total size changes only in the open
    // case, as logfile_open sums it afresh.
    if (!log_load32(&LOG_m_bLogOpened)) {
        close_file(pfi);
        pfi->dwLSNums = pfi->dwInternalLSNums = 0;
    } else {
        InotifyAddWatch(pfi->wFileId, pd->szPath, 2);
        OSAcquireMutexX(&pli->rwlLogInfoLock, "LOGCreateLogFile");
        pli->lwTotalBlocks += lwReal;
        log_update_usage_ratio();
        OSReleaseMutexX(&pli->rwlLogInfoLock);
    }
    pfi->bInUse = 1;
    OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
    return TRUE;
}

// Dropping a group id that is not in use counts as success, so the call can be repeated.
Bool_t LOGDropLogFile(Id16_t wFileId)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    if (wFileId >= LOG_MAX_GROUPS) {
        ELOGSetLastError_(LOGERR_BAD_GROUP, (Uint64_t)wFileId);
        return FALSE;
    }
    LogFileIndexP_t pfi = &pli->alfiLogFileIndex[wFileId];
    OSAcquireMutexX(&pfi->rwlLogFileInfoLock, "LOGDropLogFile");
    if (!pfi->bInUse) {
        OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
        return TRUE;
    }
    Bool_t bOpen = log_load32(&LOG_m_bLogOpened) != 0;
    if (bOpen) {
        // An open file may go only if it is neither current file, holds no first needed segment
        // and has every segment in the reuse state. With the log closed there are no loaded
        // segments to judge, so the test is skipped.
        Bool_t bBusy =
            pfi->dwFirstLS != LOG_NO_SEG || pli->wCurLogFile == wFileId || pli->wCurBWRLogFile == wFileId;
        for (Uint32_t i = 0; !bBusy && i < pfi->dwLSNums; ++i)
            bBusy = pfi->plsiSegHeader[i].dwSegStatus != LSS_REUSE;
        if (bBusy) {
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            ELOGSetLastError_(LOGERR_FILE_BUSY, (Uint64_t)wFileId);
            return FALSE;
        }
    }
    // Taken before close_file clears hFile, which tells whether this file's blocks were part of
    // the total.
    Uint64_t lwBlocks = pfi->hFile != nullptr ? pfi->lwRealBlocks : 0;
    close_file(pfi);
    if (!CRFDropLogGroup(wFileId, FALSE)) {
        OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
        return FALSE;
    }
    free_segments(pfi);
    pfi->bInUse = 0;
    pfi->lwRealBlocks = 0;
    OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
    if (bOpen) {
        OSAcquireMutexX(&pli->rwlLogInfoLock, "LOGDropLogFile");
        // Subtracts at most the current total, so the unsigned counter cannot wrap below zero.
        pli->lwTotalBlocks -= lwBlocks < pli->lwTotalBlocks ? lwBlocks : pli->lwTotalBlocks;
        log_update_usage_ratio();
        OSReleaseMutexX(&pli->rwlLogInfoLock);
    }
    return TRUE;
}

// Syncs every open file written since its last sync.  Run by the flush
// thread before it publishes a new flushed LSN, and by the reset.
Bool_t log_sync_files(void)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    Bool_t bOk = TRUE;
    for (Uint32_t i = 0; i < LOG_MAX_GROUPS; ++i) {
        LogFileIndexP_t pfi = &pli->alfiLogFileIndex[i];
        if (log_load32(&pfi->bNeedSync) == 0)
            continue;
        // The shared lock keeps the handle from being closed during the sync, since close and drop
        // need the lock exclusively, while other holders of the shared lock can go on.
        OSAcquireMutexS(&pfi->rwlLogFileInfoLock, "log_sync_files");
        // The mark is cleared before the sync: a write that lands meanwhile
        // sets it again and is synced next time.
        log_store32(&pfi->bNeedSync, 0);
        if (pfi->hFile != nullptr) {
            if (OSFileSync(pfi->hFile)) {
                log_add64(&logStat.lwLogSync, 1);
            } else {
                // Marks the file again so that the next call retries it. The loop still goes on to
                // the other files, and the FALSE result tells the caller that not everything is
                // durable.
                log_store32(&pfi->bNeedSync, 1);
                ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)pfi->wFileId, "sync");
                bOk = FALSE;
            }
        }
        OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
    }
    return bOk;
}

// Known types return a constant string and leave szBuf untouched; only an unknown value is
// formatted into it. Callers must use the returned pointer, not szBuf, and keep the buffer alive
// as long as the result.
const char *log_seg_type_name(Uint32_t dwType, char *szBuf, Size_t dwSize)
{
    switch (dwType) {
    case LST_INTERNAL_ORIGIN:
        return "internal origin";
    case LST_INTERNAL_SPLIT:
        return "internal split";
    case LST_INTERNAL_MERGE:
        return "internal merge";
    case LST_EXTEND_ORIGIN:
        return "extend origin";
    case LST_EXTEND_SPLIT:
        return "extend split";
    case LST_EXTEND_MERGE:
        return "extend merge";
    default:
        snprintf(szBuf, dwSize, "invalid type %x", dwType);
        return szBuf;
    }
}

// Follows the same buffer rule as log_seg_type_name: the result may point into szBuf, but only for
// an unknown status, which is printed in hex.
const char *log_seg_status_name(Uint32_t dwStatus, char *szBuf, Size_t dwSize)
{
    switch (dwStatus) {
    case LSS_REUSE:
        return "reuse";
    case LSS_INUSE:
        return "inuse";
    case LSS_ARCHIVED:
        return "archived";
    case LSS_ARCHIVEHOLD:
        return "archivehold";
    default:
        snprintf(szBuf, dwSize, "invalid status %x", dwStatus);
        return szBuf;
    }
}
