// Archiving: the thread "log_archive_worker" copies filled online blocks, in
// LSN order, into archive files; other threads wait for it with LOGArchive.
// Media recovery opens one archive file for reading at a time.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_file.h"
#include "src/os/os_thread.h"
#include "src/os/os_vmem.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log_internal.h"

// Copies durable online log blocks into numbered archive files and reads such files back during
// recovery. LOGArchive queues the calling thread with an LSN and signals the archive thread;
// archive_pass copies batches, write_archive_info moves the archive point, and
// resume_archive_requests wakes the threads it has satisfied. One index, lafiLogArchivelFile,
// serves both the file being written and a file opened for reading, and LOG_m_bArchiveForRead
// tells them apart. Block 0 of an archive file is its head, so data block k of the log range is
// stored at k + 1.
#define LOG_ARCHIVE_FILE_BLOCKS 204800u
// Upper limit for one read from the online log, and the size of m_sArchiveBuffer in blocks.
#define LOG_ARCHIVE_BATCH_BLOCKS 2048u
// One slot stays empty so that a full ring differs from an empty one; 499 requests fit.
#define LOG_AR_QUEUE_SIZE 500
#define LOG_ARCHIVE_WAIT_SLICE_MS 180000u

// Archive file head offsets.
#define AFH_VERIFY 8u
#define AFH_CUR_LVN 16u
#define AFH_PAR_LVN 24u
#define AFH_BLOCKS 32u
#define AFH_CTIME 40u
#define AFH_START 48u
// The only head field that changes after creation. It equals AFH_START in a new file and grows as
// progress is recorded.
#define AFH_END 56u

// A waiting thread and the LSN that the archive point must reach before it is resumed.
typedef struct tagArchiveRequest {
    Lsn_t lsnArchive;
    Thread_t dwThreadId;
} ArchiveRequest_t;

// Entries run from dwARFront up to but not including dwARRear, modulo the size. LOG_m_spinMutex
// guards the ring and both indexes.
static ArchiveRequest_t LOG_m_arQueue[LOG_AR_QUEUE_SIZE];
static Int32_t dwARFront = 0, dwARRear = 0;
static SpinLock_t LOG_m_spinMutex;
static Thread_t LOG_m_hArchiveThreadInstance = 0;
static volatile Uint32_t LOG_m_bLogArchieveFlag = 0;
static Event_t LOG_g_evLogArchieve;
static Caddr_t m_sArchiveBuffer = nullptr;
static volatile Uint32_t LOG_m_bArchiveForRead = 0; // the index holds a file opened for reading
// Includes the head, so the default leaves 204799 blocks for log data.
Count32_t LOG_m_dwArchiveFileBlocks = LOG_ARCHIVE_FILE_BLOCKS;

void log_archive_apply_test_size(void)
{
#ifdef KV_ASSERTS
    // Test builds only: the tests' databases archive into small files, so
    // a run that archives a few records does not write 100 MiB. A file
    // takes at least one batch after its head (a batch that fills a file
    // spills into the next one); other values are ignored.
    const char *sz = getenv("KV_TEST_ARCHIVE_BLOCKS");
    if (sz == nullptr || *sz == '\0')
        return;
    char *pEnd = nullptr;
    unsigned long long n = strtoull(sz, &pEnd, 10);
    // The whole string must be a number, and the lowest value accepted is 2049: the head plus one
    // batch of 2048.
    if (*pEnd == '\0' && n >= LOG_ARCHIVE_BATCH_BLOCKS + 1 && n <= LOG_ARCHIVE_FILE_BLOCKS)
        LOG_m_dwArchiveFileBlocks = (Count32_t)n;
#endif
}

namespace {

LogArchiveFileIndexP_t arch()
{
    return &LOG_g_pliLogInfo->lafiLogArchivelFile;
}

// Clearing the whole index also resets the LSN range and size, so a later user finds no trace of
// the previous file. The archive thread must not be writing to the file when this runs.
void close_archive_index(void)
{
    LogArchiveFileIndexP_t a = arch();
    if (a->hFile != nullptr)
        OSCloseFile(a->hFile);
    memset(a, 0, sizeof *a);
    log_store32(&LOG_m_bArchiveForRead, 0);
}

Bool_t write_archive_log(LogArchiveFileIndexP_t a, Caddr_t b, Uint64_t lwBlockId, Uint64_t n)
{
    // This block number stands for the head: block 0 is written and the count becomes 1, whatever
    // n was.
    if (lwBlockId == 0xFFFFFFFFu) {
        lwBlockId = 0;
        n = 1;
    }
    if (a->hFile == nullptr || !OSWriteFile(a->hFile, b, (Id32_t)lwBlockId, (Count32_t)n, FALSE)) {
        ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)0xFFFFFFFFu, "写归档日志失败");
        return FALSE;
    }
    return TRUE;
}

struct ArchHead {
    Uint64_t lwVerify, lwCur, lwPar, lwBlocks;
    Time_t tm;
    Lsn_t start, end;
};

ArchHead decode_head(const Uint8_t *b)
{
    ArchHead h;
    h.lwVerify = kv_get_le64(b + AFH_VERIFY);
    h.lwCur = kv_get_le64(b + AFH_CUR_LVN);
    h.lwPar = kv_get_le64(b + AFH_PAR_LVN);
    h.lwBlocks = kv_get_le64(b + AFH_BLOCKS);
    h.tm = (Time_t)kv_get_le64(b + AFH_CTIME);
    h.start = kv_get_le64(b + AFH_START);
    h.end = kv_get_le64(b + AFH_END);
    return h;
}

// Opens an archive file and reads its head.
Handle_t open_and_read_head(const char *szPath, Bool_t bReadOnly, ArchHead *ph)
{
    // On success the caller owns the open handle. A file that cannot be read or has an implausible
    // head is closed here and gives nullptr.
    Handle_t h = OSOpenFile(szPath, LOG_BLOCK_BYTES, bReadOnly);
    if (h == nullptr)
        return nullptr;
    Caddr_t b = OSVirtualAlloc(LOG_BLOCK_BYTES);
    if (b == nullptr || !OSReadFile(h, b, 0, 1)) {
        OSVirtualFree(b);
        OSCloseFile(h);
        return nullptr;
    }
    *ph = decode_head(b);
    OSVirtualFree(b);
    // The order matters: lwBlocks is known to be at least 1 before 1 is subtracted from it, and
    // end is known not to lie below start before the span is formed. A file of 2049 blocks may
    // claim at most 2048 archived blocks and must really be that long.
    if (ph->start == 0 || ph->end < ph->start || ph->lwBlocks < 1 ||
        (ph->end - ph->start) / LOG_BLOCK_BYTES > ph->lwBlocks - 1 || ph->lwBlocks > OSGetFileSize(h)) {
        ELOGSetLastError_(LOGERR_ARCHIVE_MISMATCH, szPath, "head");
        OSCloseFile(h);
        return nullptr;
    }
    return h;
}

// One block is taken off for the head. A file of 2049 blocks with 48 archived has 2049 - 1 - 48 =
// 2000 left.
Uint64_t free_blocks(LogArchiveFileIndexP_t a)
{
    return a->lwBlocks - 1 - (a->lsnEndLSN - a->lsnStartLSN) / LOG_BLOCK_BYTES;
}

// Builds the whole file first and publishes it in the index last, so a failure leaves the index
// unchanged. The outcome goes into bCreateArchFileFail, which a waiting backup reads in
// LOGArchive.
Bool_t create_archive_file(Lsn_t S, Uint64_t N)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    DatabaseDesc_t db;
    char szName[LOGFILE_PATH_SIZE], szPath[LOGFILE_PATH_SIZE];
    Handle_t h = nullptr;
    Bool_t bOk =
        CRFGetDatabaseDesc(&db) && alf_construct_filename(DB_CFG_LOG_ARCHIVE_FORMAT, S, db.lwCurrentLVN,
                                                          db.lwVerifyCode, szName, sizeof szName);
    if (bOk) {
        size_t n = strnlen(db.szArchivePath, sizeof db.szArchivePath);
        // Room is needed for the path, the separator, the name and the terminator; a longer result
        // is refused rather than cut.
        if (n + 1 + strlen(szName) >= LOGFILE_PATH_SIZE - 1) {
            ELOGSetLastError_(LOGERR_ARCHIVE_NAME);
            bOk = FALSE;
        } else {
            memcpy(szPath, db.szArchivePath, n);
            szPath[n] = '/';
            memcpy(szPath + n + 1, szName, strlen(szName) + 1);
            h = OSCreateFile(szPath, LOG_BLOCK_BYTES, (Count32_t)N, TRUE);
            bOk = h != nullptr;
        }
    }
    Caddr_t b = bOk ? OSVirtualAlloc(LOG_BLOCK_BYTES) : nullptr;
    Time_t tm = (Time_t)time(nullptr);
    if (bOk && b != nullptr) {
        kv_put_le64(b + AFH_VERIFY, db.lwVerifyCode);
        kv_put_le64(b + AFH_CUR_LVN, db.lwCurrentLVN);
        kv_put_le64(b + AFH_PAR_LVN, db.lwParentLVN);
        kv_put_le64(b + AFH_BLOCKS, N);
        kv_put_le64(b + AFH_CTIME, (Uint64_t)tm);
        kv_put_le64(b + AFH_START, S);
        kv_put_le64(b + AFH_END, S);
        // The head is synced before the file is used, with an end equal to its start, so after a
        // crash it reads as a valid file without log data.
        bOk = OSWriteFile(h, b, 0, 1, FALSE) && OSFileSync(h);
    } else {
        bOk = FALSE;
    }
    OSVirtualFree(b);
    if (!bOk) {
        if (h != nullptr) {
            OSCloseFile(h);
            // The handle shows that this call created the file, so only then is the path deleted.
            OSDeleteFile(szPath);
        }
        log_store32(&pli->bCreateArchFileFail, 1);
        return FALSE;
    }
    OSAcquireMutexX(&pli->rwlLogInfoLock, "log_create_archive_file");
    LogArchiveFileIndexP_t a = arch();
    a->lwBlocks = N;
    a->hFile = h;
    a->lsnStartLSN = a->lsnEndLSN = S;
    a->tmCreationTime = tm;
    snprintf(a->szPath, sizeof a->szPath, "%s", szPath);
    OSReleaseMutexX(&pli->rwlLogInfoLock);
    log_store32(&pli->bCreateArchFileFail, 0);
    return TRUE;
}

// Records archive progress to E: the archived blocks are synced, then the
// head's end LSN (synced), then the control file, then the log state.
Bool_t write_archive_info(Lsn_t E)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    LogArchiveFileIndexP_t a = arch();
    Caddr_t b = OSVirtualAlloc(LOG_BLOCK_BYTES);
    // The data blocks are synced before the head may claim them. The head is read back so that its
    // other fields survive when only the end LSN is replaced.
    Bool_t bOk = b != nullptr && OSFileSync(a->hFile) && OSReadFile(a->hFile, b, 0, 1);
    if (bOk) {
        kv_put_le64(b + AFH_END, E);
        bOk = write_archive_log(a, b, 0xFFFFFFFFu, 1) && OSFileSync(a->hFile);
    }
    OSVirtualFree(b);
    // The control file follows the synced head, so its archive point does not run ahead of what
    // the file can prove. On failure the point in memory stays put and no waiter is released
    // early.
    if (!bOk || !CRFSetDatabaseArchiveLSN(E))
        return FALSE;
    OSAcquireMutexX(&pli->rwlLogInfoLock, "log_write_archive_info");
    pli->lsnArchiveLSN = E;
    log_update_usage_ratio();
    OSReleaseMutexX(&pli->rwlLogInfoLock);
    return TRUE;
}

void resume_archive_requests(void)
{
    Lsn_t A;
    OSAcquireMutexS(&LOG_g_pliLogInfo->rwlLogInfoLock, "log_resume_archive_requests");
    A = LOG_g_pliLogInfo->lsnArchiveLSN;
    OSReleaseMutexS(&LOG_g_pliLogInfo->rwlLogInfoLock);
    OSAcquireMutexX(&LOG_m_spinMutex, "log_resume_archive_requests");
    for (Int32_t i = dwARFront; i != dwARRear; i = (i + 1) % LOG_AR_QUEUE_SIZE) {
        // A satisfied entry is swapped with the front one and dropped. The entry moved to i was
        // already checked, so nothing is skipped. With A = 600 and requests 900, 300, 500, the
        // threads for 300 and 500 are resumed and 900 stays at the front.
        if (LOG_m_arQueue[i].lsnArchive <= A) {
            ArchiveRequest_t t = LOG_m_arQueue[i];
            LOG_m_arQueue[i] = LOG_m_arQueue[dwARFront];
            LOG_m_arQueue[dwARFront] = t;
            dwARFront = (dwARFront + 1) % LOG_AR_QUEUE_SIZE;
            OSResumeThread(t.dwThreadId);
        }
    }
    OSReleaseMutexX(&LOG_m_spinMutex);
}

// Marks the segment that holds blk archived (or free when the restart point
// has passed it).  Called with the file's lock held shared.
void segment_archived(LogSegmentIndexP_t s)
{
    // Counterpart of the rule in LOGSetRestartLsn: the restart point passed this segment earlier,
    // so archiving was the last thing that kept it.
    if (s->dwSegStatus == LSS_ARCHIVEHOLD) {
        s->lsnStartLSN = s->lsnEndLSN = 0;
        s->dwSegStatus = LSS_REUSE;
    } else if (s->dwSegStatus == LSS_INUSE) {
        s->dwSegStatus = LSS_ARCHIVED;
    }
}

void archive_pass(void)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    // Held for the whole pass, so archive mode cannot be switched while blocks are copied and
    // segment states change.
    OSAcquireMutexX(&pli->spinArchiveModeLock, "log_archive");
    if (!pli->bNeedArchive || !log_load32(&LOG_g_bLogReset)) {
        OSReleaseMutexX(&pli->spinArchiveModeLock);
        return;
    }
    OSAcquireMutexS(&pli->rwlLogInfoLock, "log_archive");
    Lsn_t S = pli->lsnArchiveLSN == 0 ? LOG_FIRST_LSN : pli->lsnArchiveLSN;
    // The block in which the log currently ends may still grow, so only whole blocks before it are
    // candidates.
    Lsn_t lsnTop = LOG_BLOCK_LSN(pli->lsnEndLSN);
    OSReleaseMutexS(&pli->rwlLogInfoLock);
    // Only what is durable online is archived.
    Lsn_t lsnFlushed = log_load64(&LOG_g_lsnFlushNext);
    if (lsnTop > lsnFlushed)
        lsnTop = lsnFlushed;
    LogArchiveFileIndexP_t a = arch();
    if (S < lsnTop && a->hFile == nullptr && !create_archive_file(S, LOG_m_dwArchiveFileBlocks)) {
        ELOGSetLastError_(LOGERR_ARCHIVE_CREATE, "");
        // Without a file nothing can be copied; S at the top skips the loop, and the next pass
        // tries again.
        S = lsnTop;
    }
    // Next free block in the archive file, after the head. With 3 blocks archived it is 4.
    Uint64_t lwNext = a->hFile != nullptr ? (a->lsnEndLSN - a->lsnStartLSN) / LOG_BLOCK_BYTES + 1 : 0;
    while (S < lsnTop) {
        Uint16_t wFile;
        Uint32_t dwSeg;
        if (!log_file_seg_find_by_lsn_and_lock(S, &wFile, &dwSeg)) {
            ELOGSetLastError_(LOGERR_NOT_IN_LOG, (Uint64_t)S);
            break;
        }
        LogFileIndexP_t pfi = &pli->alfiLogFileIndex[wFile];
        // The file's lock is given up in this case, and S is then looked up afresh, because the
        // file and segment numbers may have changed in the meantime.
        if (LOGIsOverStock()) {
            OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
            if (!log_file_seg_find_by_lsn_and_lock(S, &wFile, &dwSeg)) {
                ELOGSetLastError_(LOGERR_NOT_IN_LOG, (Uint64_t)S);
                break;
            }
            pfi = &pli->alfiLogFileIndex[wFile];
        }
        LogSegmentIndexP_t s = &pfi->plsiSegHeader[dwSeg];
        Uint64_t k = (lsnTop - S) / LOG_BLOCK_BYTES;
        Uint64_t lwSegLeft = (s->lsnEndLSN - S) / LOG_BLOCK_BYTES;
        // A batch ends at the top, the batch limit or the segment end, whichever is nearest. With
        // 5000 blocks to the top and 3000 in the segment, the batches are 2048 and 952, and the
        // next one starts in another segment.
        if (k > LOG_ARCHIVE_BATCH_BLOCKS)
            k = LOG_ARCHIVE_BATCH_BLOCKS;
        if (k > lwSegLeft)
            k = lwSegLeft;
        bool bSegEnd = k == lwSegLeft;
        // Blocks that cannot be read are neither archived nor counted.
        if (!log_read_log(pfi, m_sArchiveBuffer, s->lwStartBlock + 1 + (S - s->lsnStartLSN) / LOG_BLOCK_BYTES,
                          k)) {
            OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
            break;
        }
        // Within a segment the lock is dropped before the archive write. At a segment end it is
        // kept, because the segment's state is changed afterwards.
        if (!bSegEnd)
            OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
        // The part of the batch that still fits into the current archive file.
        Uint64_t w = free_blocks(a) < k ? free_blocks(a) : k;
        Bool_t bOk = w == 0 || write_archive_log(a, m_sArchiveBuffer, lwNext, w);
        if (bOk) {
            lwNext += w;
            S += w * LOG_BLOCK_BYTES;
            a->lsnEndLSN += w * LOG_BLOCK_BYTES;
        }
        if (bOk && free_blocks(a) == 0) {
            // A full file has its final end LSN recorded before it is closed, and its successor
            // starts exactly at S, so the files join without a gap.
            bOk = write_archive_info(S);
            if (bOk) {
                OSCloseFile(a->hFile);
                a->hFile = nullptr;
                bOk = create_archive_file(S, LOG_m_dwArchiveFileBlocks);
                if (!bOk)
                    ELOGSetLastError_(LOGERR_ARCHIVE_CREATE, "");
            }
            lwNext = 1;
            if (bOk && k > w) {
                // The rest of the batch opens the new file. With 1000 blocks free and k = 2048,
                // blocks 1 to 1048 are filled and lwNext becomes 1049. The minimum file size
                // ensures that the rest fits.
                bOk = write_archive_log(a, m_sArchiveBuffer + w * LOG_BLOCK_BYTES, 1, k - w);
                if (bOk) {
                    lwNext += k - w;
                    S += (k - w) * LOG_BLOCK_BYTES;
                    a->lsnEndLSN += (k - w) * LOG_BLOCK_BYTES;
                    bOk = write_archive_info(S);
                }
            }
        }
        // Progress is recorded at segment ends and at the top rather than after each batch, which
        // saves syncs. After a crash, batches since the last record are archived again.
        if (bOk && (bSegEnd || S >= lsnTop))
            bOk = write_archive_info(S);
        if (bSegEnd) {
            // The segment may be given up only once its blocks and the archive point are recorded.
            if (bOk)
                segment_archived(s);
            OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
        }
        if (!bOk)
            break;
    }
    // Runs after an early stop too, since part of the range may have been recorded and can satisfy
    // some waiters.
    resume_archive_requests();
    OSReleaseMutexX(&pli->spinArchiveModeLock);
}

void *log_archive(void *arg)
{
    (void)arg;
    while (log_load32(&LOG_m_bLogArchieveFlag)) {
        OSWaitEvent(&LOG_g_evLogArchieve, EVENT_LOG_ARCHIEVE, DB_CFG_LOG_ARCHIVE_INTERVAL);
        // Checked again after the wait, so the signal from log_kill_archive_thread ends the thread
        // without another pass.
        if (!log_load32(&LOG_m_bLogArchieveFlag))
            break;
        archive_pass();
    }
    return nullptr;
}

} // namespace

// Expands %S and %V to 20 digits with leading zeros, %s and %v to plain digits, and %d to the
// verify code. On FALSE, szOut may hold an unterminated part of the name and must not be used.
Bool_t alf_construct_filename(const char *szFormat, Lsn_t lsnStart, Uint64_t lwLVN, Uint64_t lwVerifyCode,
                              char *szOut, Size_t dwSize)
{
    Size_t n = 0;
    for (const char *p = szFormat; *p != '\0'; ++p) {
        char szPart[32];
        const char *sz = szPart;
        if (*p != '%') {
            szPart[0] = *p;
            szPart[1] = '\0';
        } else {
            ++p;
            switch (*p) {
            case 'S':
                snprintf(szPart, sizeof szPart, "%020llu", (unsigned long long)lsnStart);
                break;
            case 'V':
                snprintf(szPart, sizeof szPart, "%020llu", (unsigned long long)lwLVN);
                break;
            case 's':
                snprintf(szPart, sizeof szPart, "%llu", (unsigned long long)lsnStart);
                break;
            case 'v':
                snprintf(szPart, sizeof szPart, "%llu", (unsigned long long)lwLVN);
                break;
            case 'd':
                snprintf(szPart, sizeof szPart, "%llu", (unsigned long long)lwVerifyCode);
                break;
            // Also reached when the format ends in a percent sign, so the loop does not step past
            // the terminator.
            default:
                ELOGSetLastError_(LOGERR_ARCHIVE_NAME);
                return FALSE;
            }
        }
        Size_t k = strlen(sz);
        // The 1 reserves room for the terminator written after the loop.
        if (n + k + 1 > dwSize || n + k + 1 > LOGFILE_PATH_SIZE) {
            ELOGSetLastError_(LOGERR_ARCHIVE_NAME);
            return FALSE;
        }
        memcpy(szOut + n, sz, k);
        n += k;
    }
    szOut[n] = '\0';
    return TRUE;
}

// Both LSNs are set only on success, and the caller must close the returned handle.
Handle_t log_archive_open_for_print(const char *szPath, Lsn_t *plsnStart, Lsn_t *plsnEnd)
{
    ArchHead h;
    Handle_t hFile = open_and_read_head(szPath, TRUE, &h);
    if (hFile != nullptr) {
        *plsnStart = h.start;
        *plsnEnd = h.end;
    }
    return hFile;
}

Bool_t log_archive_running(void)
{
    return LOG_m_hArchiveThreadInstance != 0;
}

Bool_t log_archive_read_open(void)
{
    // An open handle alone is not enough, because the archive thread keeps its output file in the
    // same index.
    return log_load32(&LOG_m_bArchiveForRead) != 0 && LOG_g_pliLogInfo->lafiLogArchivelFile.hFile != nullptr;
}

Bool_t log_archive_read_range(Lsn_t *plsnStart, Lsn_t *plsnEnd)
{
    if (!log_archive_read_open())
        return FALSE;
    *plsnStart = arch()->lsnStartLSN;
    *plsnEnd = arch()->lsnEndLSN;
    return TRUE;
}

Bool_t log_read_archive_log(LogArchiveFileIndexP_t a, Caddr_t b, Uint64_t lwBlockId, Uint64_t n)
{
    if (lwBlockId == 0xFFFFFFFFu) {
        lwBlockId = 0;
        n = 1;
    }
    if (a->hFile == nullptr || !OSReadFile(a->hFile, b, (Id32_t)lwBlockId, (Count32_t)n)) {
        ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)0xFFFFFFFFu, ELOGGetLastErrorMsg());
        return FALSE;
    }
    return TRUE;
}

LRMode_t alf_load_log(Caddr_t sAddr, Lsn_t L, Bool_t bForward, Count32_t *pdwBlocks, Lsn_t *plsnRun)
{
    LogArchiveFileIndexP_t a = arch();
    Lsn_t blk = LOG_BLOCK_LSN(L);
    // The end is exclusive: a block that starts at lsnEndLSN has not been archived.
    if (blk < a->lsnStartLSN || blk >= a->lsnEndLSN) {
        ELOGSetLastError_(LOGERR_NOT_IN_ARCHIVE, (Uint64_t)L);
        return LOG_READ_NOTINFILE;
    }
    Uint64_t k = (blk - a->lsnStartLSN) / LOG_BLOCK_BYTES;
    Uint64_t c = (a->lsnEndLSN - blk) / LOG_BLOCK_BYTES;
    if (c > DB_CFG_LOG_IO_PAGE_NUM)
        c = DB_CFG_LOG_IO_PAGE_NUM;
    Uint64_t ws = k;
    // A backward read moves the start back so that most of the run can lie before the wanted
    // block. With c = 4096 and k = 3000, ws is 1027 and the run ends before block 5123. The lower
    // bound on c keeps ws below k and the run within the archived blocks. With the default 256 the
    // start stays at k.
    if (!bForward && c >= 2124 && k + 2123 >= c)
        ws = k + 2123 - c;
    if (!log_read_archive_log(a, sAddr, ws + 1, c))
        return LOG_READ_ERROR;
    log_add64(&logStat.lwLogRead, 1);
    *pdwBlocks = (Count32_t)c;
    *plsnRun = a->lsnStartLSN + ws * LOG_BLOCK_BYTES;
    return LOG_READ_SUCCESS;
}

// Copies the log from lsnStart to P out of the archive file opened for reading, which must cover
// that range. log_reset first places the online log at lsnStart, and the blocks follow in order.
Bool_t log_refill_from_archive(Lsn_t lsnStart, Lsn_t P)
{
    LogArchiveFileIndexP_t a = arch();
    Uint64_t io = DB_CFG_LOG_IO_PAGE_NUM;
    Caddr_t b = OSVirtualAlloc((Size_t)io * LOG_BLOCK_BYTES);
    Bool_t bOk = b != nullptr && log_reset(lsnStart);
    Lsn_t blk = lsnStart;
    while (bOk && blk < LOG_BLOCK_LSN(P)) {
        Uint64_t n = (LOG_BLOCK_LSN(P) - blk) / LOG_BLOCK_BYTES;
        if (n > io)
            n = io;
        bOk = log_read_archive_log(a, b, (blk - a->lsnStartLSN) / LOG_BLOCK_BYTES + 1, n) &&
              log_segment_write_log(b, n);
        blk += n * LOG_BLOCK_BYTES;
    }
    // The block that holds P is restored up to P, then cleared and closed with LR_BLOCKEND. With
    // 512-byte blocks, lsnStart 10240 and P 13412, six whole blocks are copied and 100 bytes of
    // the seventh are kept.
    if (bOk && LOG_BLOCK_OFF(P) >= 17) {
        bOk = log_read_archive_log(a, b, (blk - a->lsnStartLSN) / LOG_BLOCK_BYTES + 1, 1);
        if (bOk) {
            memset(b + LOG_BLOCK_OFF(P), 0, LOG_BLOCK_BYTES - LOG_BLOCK_OFF(P));
            log_put_piece_type(b + LOG_BLOCK_OFF(P), LR_BLOCKEND);
            bOk = log_segment_write_log(b, 1);
        }
    }
    // The archive point goes back to lsnStart, so the restored range will be archived again. It
    // moves only after the copied blocks are synced.
    bOk = bOk && log_sync_files() && CRFSetDatabaseArchiveLSN(lsnStart);
    OSVirtualFree(b);
    if (!bOk)
        ELOGSetLastError_(LOGERR_RESET, (Uint64_t)P);
    return bOk;
}

Bool_t log_create_archive_thread(void)
{
    m_sArchiveBuffer = OSVirtualAlloc((Size_t)LOG_ARCHIVE_BATCH_BLOCKS * LOG_BLOCK_BYTES);
    if (m_sArchiveBuffer == nullptr)
        return FALSE;
    OSInitializeMutex(&LOG_m_spinMutex, SPIN_LOG_GLOBAL, (Id32_t)-1, (Id32_t)-1);
    dwARFront = dwARRear = 0;
    // Set before the thread exists, because the thread leaves its loop as soon as it reads 0.
    log_store32(&LOG_m_bLogArchieveFlag, 1);
    if (!OSInitializeEvent(&LOG_g_evLogArchieve, FALSE)) {
        OSVirtualFree(m_sArchiveBuffer);
        m_sArchiveBuffer = nullptr;
        return FALSE;
    }
    LOG_m_hArchiveThreadInstance = OSCreateThread(log_archive, nullptr, 0, "log_archive_worker");
    if (LOG_m_hArchiveThreadInstance == 0) {
        log_store32(&LOG_m_bLogArchieveFlag, 0);
        OSDestroyEvent(&LOG_g_evLogArchieve);
        OSVirtualFree(m_sArchiveBuffer);
        m_sArchiveBuffer = nullptr;
        return FALSE;
    }
    return TRUE;
}

void log_kill_archive_thread(void)
{
    if (LOG_m_hArchiveThreadInstance != 0) {
        log_store32(&LOG_m_bLogArchieveFlag, 0);
        OSSetEvent(&LOG_g_evLogArchieve);
        // The event, the ring's lock and the batch buffer are used by the thread, so they are
        // released only after it has ended.
        OSWaitThreadToFinish(LOG_m_hArchiveThreadInstance);
        LOG_m_hArchiveThreadInstance = 0;
        OSDestroyEvent(&LOG_g_evLogArchieve);
        OSDestroyMutex(&LOG_m_spinMutex);
    }
    OSVirtualFree(m_sArchiveBuffer);
    m_sArchiveBuffer = nullptr;
    // A file opened for reading belongs to recovery and stays open; only the thread's output file
    // is closed here.
    if (LOG_g_pliLogInfo != nullptr && !log_archive_read_open())
        close_archive_index();
}

Bool_t LOGActivateLogArchive(void)
{
    if (LOG_m_hArchiveThreadInstance != 0)
        OSSetEvent(&LOG_g_evLogArchieve);
    return TRUE;
}

// Queues the caller and waits until the archive point reaches lsnUpdate. TRUE means the log is
// archived up to there; FALSE means that archiving is off or stopped, or that a backup gave up.
Bool_t LOGArchive(Lsn_t lsnUpdate, Bool_t bInBackup)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    if (!log_load32(&LOG_g_bLogReset) || LOG_m_hArchiveThreadInstance == 0)
        return FALSE;
    if (!LOGGetDatabaseArchiveStatus()) {
        ELOGSetLastError_(LOGERR_NOT_ARCHIVING);
        return FALSE;
    }
    Thread_t self = OSGetCurrentThreadId();
    // A full ring blocks the requester until the archive thread makes room;
    // it never wraps onto its front (which would make it look empty).
    for (;;) {
        OSAcquireMutexX(&LOG_m_spinMutex, "LOGArchive");
        Int32_t next = (dwARRear + 1) % LOG_AR_QUEUE_SIZE;
        if (next != dwARFront) {
            // The entry is filled in before dwARRear moves, all under the lock, so the archive
            // thread does not see a partial request.
            LOG_m_arQueue[dwARRear].lsnArchive = lsnUpdate;
            LOG_m_arQueue[dwARRear].dwThreadId = self;
            dwARRear = next;
            OSReleaseMutexX(&LOG_m_spinMutex);
            break;
        }
        OSReleaseMutexX(&LOG_m_spinMutex);
        LOGActivateLogArchive();
        os_sleep(10);
    }
    LOGActivateLogArchive();
    Count_t dwWaited = 0;
    for (;;) {
        OSAcquireMutexS(&pli->rwlLogInfoLock, "LOGArchive");
        Lsn_t A = pli->lsnArchiveLSN;
        OSReleaseMutexS(&pli->rwlLogInfoLock);
        // The point is read before each wait, so log that is already archived returns without
        // suspending. A resumed thread also checks here instead of relying on the wake-up.
        if (A >= lsnUpdate)
            return TRUE;
        if (LOG_m_hArchiveThreadInstance == 0 || !log_load32(&LOG_m_bLogArchieveFlag))
            return FALSE;
        // Only a backup gives up, and only after 180 rounds of 1000 while the last attempt to
        // create an archive file had failed.
        if (bInBackup && dwWaited >= LOG_ARCHIVE_WAIT_SLICE_MS && log_load32(&pli->bCreateArchFileFail)) {
            OSAcquireMutexX(&LOG_m_spinMutex, "LOGArchive");
            for (Int32_t i = dwARFront; i != dwARRear; i = (i + 1) % LOG_AR_QUEUE_SIZE) {
                // The caller's entry is withdrawn by the same swap with the front as in
                // resume_archive_requests, so the thread is not resumed later for a wait it has
                // left.
                if (LOG_m_arQueue[i].dwThreadId == self) {
                    ArchiveRequest_t t = LOG_m_arQueue[i];
                    LOG_m_arQueue[i] = LOG_m_arQueue[dwARFront];
                    LOG_m_arQueue[dwARFront] = t;
                    dwARFront = (dwARFront + 1) % LOG_AR_QUEUE_SIZE;
                }
            }
            OSReleaseMutexX(&LOG_m_spinMutex);
            return FALSE;
        }
        OSSuspendThread(1000, SUSPEND_ON_LOG_ARCHIEVE);
        // Counts a full 1000 even if the thread was resumed sooner, so dwWaited is an upper
        // estimate.
        dwWaited += 1000;
        if (dwWaited % LOG_ARCHIVE_WAIT_SLICE_MS != 0)
            LOGActivateLogArchive();
    }
}

Bool_t LOGClearArchiveLogGroup(void)
{
    if (LOG_g_pliLogInfo == nullptr)
        return TRUE;
    OSAcquireMutexX(&LOG_g_pliLogInfo->rwlLogInfoLock, "LOGClearArchiveLogGroup");
    // While the archive thread exists, a file it is writing is left alone; a file opened for
    // reading is closed in either case.
    if (LOG_m_hArchiveThreadInstance == 0 || log_archive_read_open())
        close_archive_index();
    OSReleaseMutexX(&LOG_g_pliLogInfo->rwlLogInfoLock);
    return TRUE;
}

Bool_t LOGSetArchiveLogGroup(Handle_t hScan, const char *szPath)
{
    LogScanHandleP_t sh = static_cast<LogScanHandleP_t>(hScan);
    // The previous archive file is released first, so after a failure none is open for reading.
    LOGClearArchiveLogGroup();
    if (sh == nullptr || szPath == nullptr)
        return FALSE;
    ArchHead h;
    Handle_t hFile = open_and_read_head(szPath, TRUE, &h);
    if (hFile == nullptr)
        return FALSE;
    if (h.lwVerify != sh->lwVerifyCode) {
        ELOGSetLastError_(LOGERR_ARCHIVE_MISMATCH, szPath, "验证码");
        OSCloseFile(hFile);
        return FALSE;
    }
    // A file also matches if the scanned LVN is its parent, which lets a scan read an archive
    // written after a reset gave the log a new LVN.
    if (h.lwCur != sh->lwCurrentLVN && h.lwPar != sh->lwCurrentLVN) {
        ELOGSetLastError_(LOGERR_ARCHIVE_MISMATCH, szPath, "LVN");
        OSCloseFile(hFile);
        return FALSE;
    }
    OSAcquireMutexX(&LOG_g_pliLogInfo->rwlLogInfoLock, "LOGSetArchiveLogGroup");
    LogArchiveFileIndexP_t a = arch();
    // The handle now belongs to the index and is closed through close_archive_index.
    a->hFile = hFile;
    a->lsnStartLSN = h.start;
    a->lsnEndLSN = h.end;
    a->lwBlocks = h.lwBlocks;
    a->tmCreationTime = h.tm;
    snprintf(a->szPath, sizeof a->szPath, "%s", szPath);
    log_store32(&LOG_m_bArchiveForRead, 1);
    OSReleaseMutexX(&LOG_g_pliLogInfo->rwlLogInfoLock);
    // The buffer may hold blocks from another source for the same LSNs, so reads must go to the
    // new file.
    log_read_buffer_invalidate();
    return TRUE;
}

Bool_t LOGIsArchiveFileInRange(const char *szFileName, Lsn_t lsnStartLSN, Lsn_t lsnEndLSN,
                               Lsn_t *plsnCurArchStartLSN, Lsn_t *plsnCurArchEndLSN)
{
    *plsnCurArchStartLSN = 0;
    *plsnCurArchEndLSN = 0;
    ArchHead h;
    Handle_t hFile = open_and_read_head(szFileName, TRUE, &h);
    if (hFile == nullptr)
        return FALSE;
    OSCloseFile(hFile);
    DatabaseDesc_t db;
    if (!CRFGetDatabaseDesc(&db))
        return FALSE;
    if (h.lwVerify != db.lwVerifyCode) {
        ELOGSetLastError_(LOGERR_ARCHIVE_MISMATCH, szFileName, "验证码");
        return FALSE;
    }
    // Stricter than LOGSetArchiveLogGroup: only the current LVN is accepted, not the parent.
    if (h.lwCur != db.lwCurrentLVN) {
        ELOGSetLastError_(LOGERR_ARCHIVE_MISMATCH, szFileName, "LVN");
        return FALSE;
    }
    // Both ranges exclude their end. A file covering 1000 to 2000 overlaps 1999 to 3000 but not
    // 2000 to 3000. Without an overlap both outputs stay 0.
    if (lsnStartLSN < h.end && h.start < lsnEndLSN) {
        *plsnCurArchStartLSN = h.start;
        *plsnCurArchEndLSN = h.end;
        return TRUE;
    }
    return FALSE;
}
