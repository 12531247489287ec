// Reading one record back by its LSN: from the write buffer while its blocks
// are still there, otherwise from the read buffer, a cache of runs of blocks
// loaded from the log files (or the archive file opened for reading).
#include <cstdio>
#include <cstring>

#include "os/kv_assert.h"
#include "os/threadvar.h"
#include "src/storage/sm_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_heap.h"
#include "src/os/os_thread.h"
#include "src/storage/log/log_internal.h"
#include "src/storage/log/log_walk.h"
#include "src/utils/lzop/lzo_frame.h"

Caddr_t LOG_g_sReadBuffer = nullptr;
Count32_t LOG_g_dwReadBufferSegments = 0;
Size32_t LOG_g_dwReadBufferSegmentSize = 0;
volatile Uint32_t *LOG_g_aReadBuffSegmentRefs = nullptr;
Lsn_t *LOG_m_alsnReadSegStart = nullptr;     // LSN of each segment's first block, 0 = empty
Count32_t *LOG_m_adwReadSegBlocks = nullptr; // blocks loaded into each segment
Uint8_t *LOG_m_abReadSegLoading = nullptr;   // 1 while a load fills the segment outside the lock
Uint32_t LOG_m_dwReadBufferGen = 0;          // bumped when the loaded segments are forgotten
RWLock_t LOG_g_rwlReadBufferLock;
RWLock_t LOG_g_rwlReadCountLock;

LRMode_t log_walk(LogWalk_t *w, Lsn_t p, LogBlockFN_t fnBlock, void *ctx)
{
    for (;;) {
        Lsn_t blk = LOG_BLOCK_LSN(p);
        const Uint8_t *b = fnBlock(ctx, blk);
        if (b == nullptr) {
            w->lsnStop = p;
            return LOG_READ_CONTINUE;
        }
        Uint32_t off = LOG_BLOCK_OFF(p);
        if (off < LOG_BLOCK_HEAD_SIZE) {
            off = LOG_BLOCK_HEAD_SIZE;
            p = blk + off;
        }
        Uint32_t left = LOG_BLOCK_BYTES - off;
        if (left < 3) {
            if (w->bInSplit)
                return LOG_READ_ERROR;
            p = blk + LOG_BLOCK_BYTES + LOG_BLOCK_HEAD_SIZE;
            continue;
        }
        Uint32_t t = log_piece_type(b + off);
        Uint32_t len = log_piece_len(b + off);
        if (t == LR_BLOCKEND) {
            if (w->bInSplit)
                return LOG_READ_ERROR;
            p = blk + LOG_BLOCK_BYTES + LOG_BLOCK_HEAD_SIZE;
            continue;
        }
        if (LOG_PIECE_HEAD_SIZE + len > left)
            return LOG_READ_ERROR;
        bool bTail = false;
        switch (t) {
        case LR_NORMAL:
        case LR_NORMAL_NC:
        case LR_EMPTY:
        case LR_HEAD:
        case LR_HEAD_NC:
            if (w->bInSplit) {
                ELOGSetLastError_(LOGERR_NOT_IN_LOG, (Uint64_t)p);
                return LOG_READ_ERROR;
            }
            if (t == LR_EMPTY)
                len = 0;
            w->lsnRecord = p;
            w->bComp = (t == LR_NORMAL || t == LR_HEAD) ? TRUE : FALSE;
            w->dwSize = 0;
            if (t == LR_HEAD || t == LR_HEAD_NC) {
                // A first piece fills its block.
                if (LOG_PIECE_HEAD_SIZE + len != left)
                    return LOG_READ_ERROR;
                w->bInSplit = TRUE;
            } else {
                bTail = true;
            }
            break;
        case LR_CONTINUE:
        case LR_TAIL:
            if (!w->bInSplit) {
                ELOGSetLastError_(LOGERR_NOT_IN_LOG, (Uint64_t)p);
                return LOG_READ_ERROR;
            }
            if (off != LOG_BLOCK_HEAD_SIZE || (t == LR_CONTINUE && len != LOG_PIECE_MAX_DATA))
                return LOG_READ_ERROR;
            bTail = (t == LR_TAIL);
            break;
        default:
            return LOG_READ_ERROR;
        }
        if (w->dwSize + len > w->dwCapacity)
            return LOG_READ_ERROR;
        memcpy(w->sOut + w->dwSize, b + off + LOG_PIECE_HEAD_SIZE, len);
        // A block may be replaced while it is copied (the ring's next lap);
        // a copy is good only when the block still carries its LSN.
        if (w->bRecheck && fnBlock(ctx, blk) != b) {
            w->lsnStop = p;
            return LOG_READ_CONTINUE;
        }
        w->dwSize += len;
        if (!bTail) {
            p = blk + LOG_BLOCK_BYTES + LOG_BLOCK_HEAD_SIZE;
            continue;
        }
        w->bInSplit = FALSE;
        Lsn_t next = p + LOG_PIECE_HEAD_SIZE + len;
        w->lsnEnd = next;
        Uint32_t noff = LOG_BLOCK_OFF(next);
        if (noff == 0 || LOG_BLOCK_BYTES - noff < 3 || log_piece_type(b + noff) == LR_BLOCKEND)
            next = LOG_BLOCK_LSN(next - 1) + LOG_BLOCK_BYTES + LOG_BLOCK_HEAD_SIZE;
        w->lsnNext = next;
        return LOG_READ_SUCCESS;
    }
}

// ---- the write buffer as a block source

const Uint8_t *log_ring_block(void *ctx, Lsn_t blk)
{
    (void)ctx;
    const Uint8_t *b = LOG_g_sWriteBuffer + blk % LOG_g_dwWriteBufferTotalSize;
    return log_block_lsn(b) == blk ? b : nullptr;
}

// ---- the read buffer

namespace {

// Finds the read-buffer segment whose run holds blk and whose block there
// carries blk; all ones when none.  Called with the read-buffer lock held.
Count32_t find_read_seg(Lsn_t blk)
{
    for (Count32_t i = 0; i < LOG_g_dwReadBufferSegments; ++i) {
        Lsn_t s = LOG_m_alsnReadSegStart[i];
        if (s == 0 || blk < s || blk >= s + (Lsn_t)LOG_m_adwReadSegBlocks[i] * LOG_BLOCK_BYTES)
            continue;
        const Uint8_t *b = LOG_g_sReadBuffer + (Size_t)i * LOG_g_dwReadBufferSegmentSize + (Size_t)(blk - s);
        if (log_block_lsn(b) == blk)
            return i;
    }
    return 0xFFFFFFFFu;
}

void mark_used(Count32_t i)
{
    OSAcquireMutexX(&LOG_g_rwlReadCountLock, "mark_used");
    LOG_g_aReadBuffSegmentRefs[i] = 0xFFFFFFFFu;
    OSReleaseMutexX(&LOG_g_rwlReadCountLock);
}

// Block source over the read buffer; ctx holds the segment used last, which
// a walk through consecutive blocks finds again without a search.
const Uint8_t *read_buffer_block(void *ctx, Lsn_t blk)
{
    Count32_t *pdwLast = static_cast<Count32_t *>(ctx);
    Count32_t i = *pdwLast;
    if (i < LOG_g_dwReadBufferSegments) {
        Lsn_t s = LOG_m_alsnReadSegStart[i];
        if (s != 0 && blk >= s && blk < s + (Lsn_t)LOG_m_adwReadSegBlocks[i] * LOG_BLOCK_BYTES) {
            const Uint8_t *b =
                LOG_g_sReadBuffer + (Size_t)i * LOG_g_dwReadBufferSegmentSize + (Size_t)(blk - s);
            if (log_block_lsn(b) == blk)
                return b;
        }
    }
    i = find_read_seg(blk);
    if (i == 0xFFFFFFFFu)
        return nullptr;
    mark_used(i);
    *pdwLast = i;
    return LOG_g_sReadBuffer + (Size_t)i * LOG_g_dwReadBufferSegmentSize +
           (Size_t)(blk - LOG_m_alsnReadSegStart[i]);
}

// The least recently used segment (a never used one first) that no load is
// filling; all ones when every segment is being filled.  Called with the
// read-buffer lock held exclusively.
Count32_t pick_victim(void)
{
    OSAcquireMutexS(&LOG_g_rwlReadCountLock, "pick_victim");
    Count32_t best = 0xFFFFFFFFu;
    for (Count32_t i = 0; i < LOG_g_dwReadBufferSegments; ++i) {
        if (LOG_m_abReadSegLoading[i] != 0)
            continue;
        if (LOG_g_aReadBuffSegmentRefs[i] == 0) {
            best = i;
            break;
        }
        if (best == 0xFFFFFFFFu || LOG_g_aReadBuffSegmentRefs[i] < LOG_g_aReadBuffSegmentRefs[best])
            best = i;
    }
    OSReleaseMutexS(&LOG_g_rwlReadCountLock);
    return best;
}

// Online files: loads the window of blocks around lsnRead into sDest (a
// read-buffer segment), answering the LSN of its first block and the blocks
// loaded.
LRMode_t olf_load_log(Caddr_t sDest, Lsn_t lsnRead, Bool_t bForward, Lsn_t *plsnRun, Count32_t *pdwBlocks)
{
    Uint16_t wFile;
    Uint32_t dwSegId;
    Lsn_t blk = LOG_BLOCK_LSN(lsnRead);
    if (!log_file_seg_find_by_lsn_and_lock(blk, &wFile, &dwSegId)) {
        ELOGSetLastError_(LOGERR_NOT_IN_LOG, (Uint64_t)lsnRead);
        return LOG_READ_NOTINFILE;
    }
    LogFileIndexP_t pfi = &LOG_g_pliLogInfo->alfiLogFileIndex[wFile];
    LogSegmentIndexP_t ps = &pfi->plsiSegHeader[dwSegId];
    Uint64_t k = (blk - ps->lsnStartLSN) / LOG_BLOCK_BYTES;
    Uint64_t c = ps->lwBlocks - k;
    if (c > DB_CFG_LOG_IO_PAGE_NUM)
        c = DB_CFG_LOG_IO_PAGE_NUM;
    Uint64_t ws = k;
    if (!bForward && c >= 2124 && k + 2123 >= c)
        ws = k + 2123 - c;
    Bool_t bOk = log_read_log(pfi, sDest, ps->lwStartBlock + 1 + ws, c);
    Lsn_t lsnRun = ps->lsnStartLSN + ws * LOG_BLOCK_BYTES;
    if (!bOk) {
        // A block that fails its check word ends the loaded run.  When it is
        // the block wanted, it is the torn end of the log unless the block
        // after it carries the next LSN (then the log is damaged inside).
        Uint64_t good = 0;
        while (good < c && OSReadFile(pfi->hFile, sDest + good * LOG_BLOCK_BYTES,
                                      (Id32_t)(ps->lwStartBlock + 1 + ws + good), 1))
            ++good;
        bool bCheck = good < c && ELOGGetLastError() == OSERR_FILE_PAGE_CHECK;
        Lsn_t lsnBad = lsnRun + good * LOG_BLOCK_BYTES;
        if (bCheck && lsnBad == blk) {
            bool bNextGood = ws + good + 1 < ps->lwBlocks &&
                             OSReadFile(pfi->hFile, sDest, (Id32_t)(ps->lwStartBlock + 2 + ws + good), 1) &&
                             log_block_lsn(sDest) == blk + LOG_BLOCK_BYTES;
            OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
            if (bNextGood) {
                ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)wFile, "bad block inside the log");
                return LOG_READ_ERROR;
            }
            ELOGSetLastError_(LOGERR_NOT_IN_LOG, (Uint64_t)lsnRead);
            return LOG_READ_NOTINFILE;
        }
        if (!bCheck || good == 0) {
            OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
            ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)wFile, ELOGGetLastErrorMsg());
            return LOG_READ_ERROR;
        }
        c = good; // the good blocks before the bad one
    }
    OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
    log_add64(&logStat.lwLogRead, 1);
    *plsnRun = lsnRun;
    *pdwBlocks = (Count32_t)c;
    if (log_block_lsn(sDest + (blk - lsnRun)) != blk) {
        ELOGSetLastError_(LOGERR_NOT_IN_LOG, (Uint64_t)lsnRead);
        return LOG_READ_NOTINFILE;
    }
    return LOG_READ_SUCCESS;
}

} // namespace

LRMode_t log_load_from_file(Caddr_t sDest, Lsn_t lsnRead, Bool_t bForward, Lsn_t *plsnRun,
                            Count32_t *pdwBlocks)
{
    Bool_t bArchFirst = SMVars() != nullptr && SMVars()->bTmBarchive;
    Bool_t bArchOpen = log_archive_read_open();
    if (bArchFirst && bArchOpen)
        return log_load_archive_seg(sDest, lsnRead, bForward, plsnRun, pdwBlocks);
    LRMode_t r = olf_load_log(sDest, lsnRead, bForward, plsnRun, pdwBlocks);
    if (r == LOG_READ_NOTINFILE && bArchOpen)
        r = log_load_archive_seg(sDest, lsnRead, bForward, plsnRun, pdwBlocks);
    return r;
}

LRMode_t log_load_archive_seg(Caddr_t sDest, Lsn_t lsnRead, Bool_t bForward, Lsn_t *plsnRun,
                              Count32_t *pdwBlocks)
{
    LRMode_t r = alf_load_log(sDest, lsnRead, bForward, pdwBlocks, plsnRun);
    if (r == LOG_READ_SUCCESS &&
        log_block_lsn(sDest + (LOG_BLOCK_LSN(lsnRead) - *plsnRun)) != LOG_BLOCK_LSN(lsnRead)) {
        ELOGSetLastError_(LOGERR_NOT_IN_ARCHIVE, (Uint64_t)lsnRead);
        return LOG_READ_NOTINFILE;
    }
    return r;
}

void log_read_buffer_invalidate(void)
{
    OSAcquireMutexX(&LOG_g_rwlReadBufferLock, "log_read_buffer_invalidate");
    for (Count32_t i = 0; i < LOG_g_dwReadBufferSegments; ++i) {
        LOG_m_alsnReadSegStart[i] = 0;
        LOG_g_aReadBuffSegmentRefs[i] = 0;
    }
    // A load still filling a segment read the files as they were: it is
    // not published.
    ++LOG_m_dwReadBufferGen;
    OSReleaseMutexX(&LOG_g_rwlReadBufferLock);
}

namespace {

// Loads the run of blocks holding lsnRead into a read-buffer segment.
// Called with the read-buffer lock held exclusively and answers with it
// held exclusively, but lets it go for the file read: the segment chosen is
// marked as being filled (no reader finds it, no other load takes it), and
// is published afterwards only if no invalidation came in between.  A load
// that was not published answers LOG_READ_CONTINUE (look again); *pdwSeg is
// the segment published.
LRMode_t load_outside_lock(Lsn_t lsnRead, Count32_t *pdwSeg)
{
    KV_ASSERT(OSMutexHeldByMe(&LOG_g_rwlReadBufferLock));
    const Count32_t dwSeg = pick_victim();
    if (dwSeg == 0xFFFFFFFFu) {
        // Every segment is being filled by another load: let one finish.
        OSReleaseMutexX(&LOG_g_rwlReadBufferLock);
        OSYieldCurrentThread(SLEEP_YIELD_THREAD);
        OSAcquireMutexX(&LOG_g_rwlReadBufferLock, "log_read_log_forward");
        return LOG_READ_CONTINUE;
    }
    LOG_m_alsnReadSegStart[dwSeg] = 0;
    LOG_m_adwReadSegBlocks[dwSeg] = 0;
    LOG_m_abReadSegLoading[dwSeg] = 1;
    const Uint32_t dwGen = LOG_m_dwReadBufferGen;
    OSReleaseMutexX(&LOG_g_rwlReadBufferLock);

    Caddr_t sDest = LOG_g_sReadBuffer + (Size_t)dwSeg * LOG_g_dwReadBufferSegmentSize;
    Lsn_t lsnRun = 0;
    Count32_t dwBlocks = 0;
    LRMode_t r = log_load_from_file(sDest, lsnRead, TRUE, &lsnRun, &dwBlocks);

    OSAcquireMutexX(&LOG_g_rwlReadBufferLock, "log_read_log_forward");
    LOG_m_abReadSegLoading[dwSeg] = 0;
    if (dwGen != LOG_m_dwReadBufferGen)
        return LOG_READ_CONTINUE;
    if (r == LOG_READ_SUCCESS || (r == LOG_READ_NOTINFILE && dwBlocks != 0)) {
        // A run whose wanted block is not the log's is still good for the
        // blocks before it.
        LOG_m_alsnReadSegStart[dwSeg] = lsnRun;
        LOG_m_adwReadSegBlocks[dwSeg] = dwBlocks;
    }
    if (r == LOG_READ_SUCCESS)
        mark_used(dwSeg);
    *pdwSeg = dwSeg;
    return r;
}

} // namespace

LRMode_t log_walk_files(LogWalk_t *w, Lsn_t p)
{
    OSAcquireMutexS(&LOG_g_rwlReadBufferLock, "log_read_log_forward");
    OSAcquireMutexX(&LOG_g_rwlReadCountLock, "log_read_log_forward");
    for (Count32_t i = 0; i < LOG_g_dwReadBufferSegments; ++i)
        if (LOG_g_aReadBuffSegmentRefs[i] != 0)
            LOG_g_aReadBuffSegmentRefs[i] = LOG_g_aReadBuffSegmentRefs[i] - 1;
    OSReleaseMutexX(&LOG_g_rwlReadCountLock);
    LRMode_t r;
    Count32_t dwLast = 0xFFFFFFFFu;
    for (;;) {
        r = log_walk(w, p, read_buffer_block, &dwLast);
        if (r != LOG_READ_CONTINUE)
            break;
        p = w->lsnStop;
        Lsn_t blk = LOG_BLOCK_LSN(p);
        if (!OSUpgradeMutex(&LOG_g_rwlReadBufferLock, "log_read_log_forward") &&
            find_read_seg(blk) != 0xFFFFFFFFu) {
            OSDegradeMutex(&LOG_g_rwlReadBufferLock);
            continue;
        }
        r = load_outside_lock(p, &dwLast);
        OSDegradeMutex(&LOG_g_rwlReadBufferLock);
        if (r == LOG_READ_CONTINUE)
            continue;
        if (r != LOG_READ_SUCCESS) {
            w->lsnStop = p;
            break;
        }
    }
    OSReleaseMutexS(&LOG_g_rwlReadBufferLock);
    return r;
}

Bool_t log_read_preload(Lsn_t lsnRead, Bool_t *pbLoaded)
{
    const Lsn_t blk = LOG_BLOCK_LSN(lsnRead);
    *pbLoaded = FALSE;
    OSAcquireMutexX(&LOG_g_rwlReadBufferLock, "log_read_preload");
    LRMode_t r = LOG_READ_SUCCESS;
    while (find_read_seg(blk) == 0xFFFFFFFFu) {
        Count32_t dwSeg = 0;
        r = load_outside_lock(blk, &dwSeg);
        if (r == LOG_READ_CONTINUE) {
            r = LOG_READ_SUCCESS;
            continue;
        }
        if (r == LOG_READ_SUCCESS)
            *pbLoaded = TRUE;
        break;
    }
    OSReleaseMutexX(&LOG_g_rwlReadBufferLock);
    return r == LOG_READ_SUCCESS;
}

LRMode_t log_read_log_forward(Lsn_t lsnRead, Caddr_t sBuffer, Size32_t dwCapacity, Size32_t *pdwSize,
                              Bool_t *pbCompress, Lsn_t *plsnNext, Lsn_t *plsnStop)
{
    LogWalk_t w{};
    w.sOut = sBuffer;
    w.dwCapacity = dwCapacity;
    LRMode_t r = log_walk_files(&w, lsnRead);
    if (plsnStop != nullptr)
        *plsnStop = r == LOG_READ_SUCCESS ? w.lsnNext : w.lsnStop;
    if (r == LOG_READ_SUCCESS) {
        *pdwSize = w.dwSize;
        *pbCompress = w.bComp;
        if (plsnNext != nullptr)
            *plsnNext = w.lsnNext;
    }
    return r;
}

LRMode_t log_read(Lsn_t lsnRead, Caddr_t sBuffer, Size32_t *pdwSize, Bool_t *pbCompress, Lsn_t *plsnNext,
                  Lsn_t *plsnStop)
{
    LogWalk_t w{};
    w.sOut = sBuffer;
    w.dwCapacity = LOG_MAX_RECORD_SIZE;
    w.bRecheck = TRUE;
    OSAcquireMutexS(&LOG_g_rwlWriteBufferLock, "log_read");
    LRMode_t r = log_walk(&w, lsnRead, log_ring_block, nullptr);
    OSReleaseMutexS(&LOG_g_rwlWriteBufferLock);
    if (r == LOG_READ_CONTINUE) {
        w = LogWalk_t{};
        w.sOut = sBuffer;
        w.dwCapacity = LOG_MAX_RECORD_SIZE;
        r = log_walk_files(&w, lsnRead);
        if (r == LOG_READ_NOTINFILE) {
            // The record runs past what the files hold: its rest is in the
            // ring, unless the flush thread has just moved it to the files.
            OSAcquireMutexS(&LOG_g_rwlWriteBufferLock, "log_read");
            w = LogWalk_t{};
            w.sOut = sBuffer;
            w.dwCapacity = LOG_MAX_RECORD_SIZE;
            r = log_walk_files(&w, lsnRead);
            if (r == LOG_READ_NOTINFILE) {
                w.bRecheck = TRUE;
                r = log_walk(&w, w.lsnStop, log_ring_block, nullptr);
                if (r == LOG_READ_CONTINUE)
                    r = LOG_READ_NOTINFILE;
            }
            OSReleaseMutexS(&LOG_g_rwlWriteBufferLock);
        }
    }
    if (plsnStop != nullptr)
        *plsnStop = r == LOG_READ_SUCCESS ? w.lsnNext : w.lsnStop;
    if (r != LOG_READ_SUCCESS)
        return r;
    *pdwSize = w.dwSize;
    *pbCompress = w.bComp;
    if (plsnNext != nullptr)
        *plsnNext = w.lsnNext;
    return r;
}

LRMode_t log_read_record_end(Lsn_t lsnRead, Caddr_t sBuffer, Size32_t *pdwSize, Bool_t *pbComp,
                             Lsn_t *plsnEnd, Lsn_t *plsnStop)
{
    LogWalk_t w{};
    w.sOut = sBuffer;
    w.dwCapacity = LOG_MAX_RECORD_SIZE;
    LRMode_t r = log_walk_files(&w, lsnRead);
    *plsnStop = w.lsnStop;
    if (r == LOG_READ_SUCCESS) {
        *pdwSize = w.dwSize;
        *pbComp = w.bComp;
        *plsnEnd = w.lsnEnd;
    }
    return r;
}

Bool_t log_expand_record(const Caddr_t sStored, Size32_t dwStored, Bool_t bComp, void *sOut,
                         Size32_t dwCapacity, Size32_t *pdwSize)
{
    if (!bComp) {
        if (dwStored > dwCapacity)
            return FALSE;
        memcpy(sOut, sStored, dwStored);
        *pdwSize = dwStored;
        return TRUE;
    }
    Size_t dwOut = 0;
    if (!LZODecode2(sStored, dwStored, (Caddr_t)sOut, dwCapacity, &dwOut)) {
        printf("***  日志文件解压缩失败！  ***\n");
        return FALSE;
    }
    *pdwSize = (Size32_t)dwOut;
    return TRUE;
}

Bool_t LOGRead(Lsn_t lsnRead, void *sBuffer, Size32_t *pdwSize)
{
    Handle_t hHeap = gt_Vars != nullptr ? gt_Vars->hPrivateHeap : nullptr;
    Caddr_t sWork = hHeap != nullptr ? (Caddr_t)OSAllocHeap(hHeap, LOG_MAX_RECORD_SIZE) : nullptr;
    if (sWork == nullptr)
        return FALSE;
    Size32_t dwStored = 0;
    Bool_t bComp = FALSE;
    Bool_t bOk = log_read(lsnRead, sWork, &dwStored, &bComp, nullptr, nullptr) == LOG_READ_SUCCESS &&
                 log_expand_record(sWork, dwStored, bComp, sBuffer, LOG_MAX_RECORD_SIZE, pdwSize);
    OSFreeHeap(sWork);
    return bOk;
}
