// Block-written (BWR) records: entries packed 30 to a BWR page in a ring of
// their own, flushed by the flush thread into BWR segments, and the scan
// that reads them back in the order of their sequences.
#include <cstdlib>
#include <cstring>

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_heap.h"
#include "src/os/os_vmem.h"
#include "src/storage/log/log_internal.h"

// Page-write entries pass through a ring of 512-byte pages to segments and come back through a
// scan. LogWriteBWR fills the current page under a spin lock, and log_flush_bwr writes out the
// pages before it, so an unfinished page stays in memory. A scan is opened, read one entry at a
// time and closed; it walks segments by rising start sequence and loads their pages in batches.
// LogBlockGetLastFullLogNextLsn stands apart and finds where whole records end in an ordinary log
// block.
Caddr_t LOG_g_sBWRWriteBuffer = nullptr;
Size32_t LOG_g_dwBWRWriteBufferTotalSize = 0;
volatile Uint32_t LOG_g_dwBWRWriteNextOffset = 0;
volatile Uint32_t LOG_g_dwBWRFlushNextOffset = 0;
SpinLock_t LOG_g_spinBWRBufferLock;
// Goes up by one per page under the spin lock. It starts above zero, the value a new scan holds,
// because the scan looks for strictly greater sequences.
Count64_t LOG_g_lsnNextBWRSeq = LOG_FIRST_LSN;

Bool_t log_bwr_buffer_init(void)
{
    // Equal offsets mean an empty ring.
    OSVirtualClear(LOG_g_sBWRWriteBuffer, LOG_g_dwBWRWriteBufferTotalSize);
    log_store32(&LOG_g_dwBWRWriteNextOffset, 0);
    log_store32(&LOG_g_dwBWRFlushNextOffset, 0);
    return TRUE;
}

void LogWriteBWR(const BWRLog_t *pBWRLogs, Count_t dwLogCount)
{
    const Size32_t R = LOG_g_dwBWRWriteBufferTotalSize;
    Lsn_t lsnR = LOGGetRestartLsn();
    OSAcquireMutexX(&LOG_g_spinBWRBufferLock, "LogWriteBWR");
    Count_t i = 0;
    while (i < dwLogCount) {
        const BWRLog_t &e = pBWRLogs[i];
        // Entries with a flush LSN below the restart LSN are dropped.
        if (e.lsnFlush < lsnR) {
            ++i;
            continue;
        }
        Uint32_t W = LOG_g_dwBWRWriteNextOffset;
        // Asks for a page plus one byte, so that filling a page cannot bring the write offset onto
        // the flush offset and make a full ring look empty.
        if (log_ring_free(W, log_load32(&LOG_g_dwBWRFlushNextOffset), R) < 513) {
            OSReleaseMutexX(&LOG_g_spinBWRBufferLock);
            LOGActivateLogFlush();
            OSSleepEx(SLEEP_LOG_FILE_EXTEND, 10, 0);
            // The restart LSN may have moved during the wait, so the same entry is tested again.
            // Entries stored earlier in this call stay stored.
            lsnR = LOGGetRestartLsn();
            OSAcquireMutexX(&LOG_g_spinBWRBufferLock, "LogWriteBWR");
            continue;
        }
        Uint8_t *page = LOG_g_sBWRWriteBuffer + (W & ~(LOG_BLOCK_BYTES - 1));
        if (W % LOG_BLOCK_BYTES == 0) {
            // Clears bytes 8 to 31 and leaves the check word alone. Old entries further on are not
            // cleared; the count tells which ones are valid.
            memset(page + 8, 0, LOG_BWR_ENTRIES_OFF - 8);
            log_set_block_lsn(page, e.lsnFlush);
            log_put_piece(page + LOG_BLOCK_HEAD_SIZE, LR_BWR, LOG_PIECE_MAX_DATA);
            kv_put_le64(page + LOG_BWR_SEQ_OFF, LOG_g_lsnNextBWRSeq++);
            W += LOG_BWR_ENTRIES_OFF;
        } else if (e.lsnFlush > log_block_lsn(page)) {
            // The page keeps its highest flush LSN, so a scan that skips a page by this value
            // skips no entry at or above its start.
            log_set_block_lsn(page, e.lsnFlush);
        }
        kv_put_le64(LOG_g_sBWRWriteBuffer + W, e.pipPage);
        kv_put_le64(LOG_g_sBWRWriteBuffer + W + 8, e.lwPageSeq);
        page[LOG_BWR_COUNT_OFF]++;
        // Since 32 + 30 * 16 = 512, the 30th entry carries the offset to the next page, which both
        // completes this page and makes the next entry start a new one.
        W += LOG_BWR_ENTRY_SIZE;
        if (W == R)
            W = 0;
        // Stored after the entry and count are written, because the flush takes pages before this
        // offset as complete.
        log_store32(&LOG_g_dwBWRWriteNextOffset, W);
        ++i;
    }
    OSReleaseMutexX(&LOG_g_spinBWRBufferLock);
}

void log_flush_bwr(void)
{
    const Size32_t R = LOG_g_dwBWRWriteBufferTotalSize;
    if (LOG_g_sBWRWriteBuffer == nullptr || LOG_g_pliLogInfo == nullptr)
        return;
    // Pages before the one that holds the write offset are complete.
    Uint32_t W = log_load32(&LOG_g_dwBWRWriteNextOffset) & ~(LOG_BLOCK_BYTES - 1);
    Uint32_t F = log_load32(&LOG_g_dwBWRFlushNextOffset);
    while (F != W) {
        // One request cannot cross the ring's end. With an 8192-byte ring, F = 7168 and W = 1024,
        // two pages go out up to the end, then two from the start.
        Uint32_t dwEnd = W > F ? W : R;
        Uint64_t n = (dwEnd - F) / LOG_BLOCK_BYTES;
        if (n > DB_CFG_LOG_IO_PAGE_NUM)
            n = DB_CFG_LOG_IO_PAGE_NUM;
        if (!log_segment_write_bwr_log(LOG_g_sBWRWriteBuffer + F, n))
            ELOGSetLastError_(LOGERR_FLUSH_WRITE);
        F += (Uint32_t)(n * LOG_BLOCK_BYTES);
        if (F == R)
            F = 0;
        // Stored after each request, so waiting writers get room before the whole run is done.
        log_store32(&LOG_g_dwBWRFlushNextOffset, F);
    }
}

// ---- the BWR scan

typedef struct tagBWRLogScanHandle {
    Lsn_t lsnStart;
    Uint16_t wFileId; // 0xFFFF: no segment
    Uint32_t dwSegId;
    // Blocks of the current segment loaded so far; all ones means the segment has ended.
    Uint64_t lwReadBlocks;
    // Start sequence of the current segment, 0 before the first one.
    Uint64_t lwBWRSeq;
    Bool_t bFinish;
    Caddr_t pBWRLogPages;
    Count32_t dwBWRPageCount;
    Count32_t dwBWRPageId;
    Count32_t dwBWRId;
} BWRLogScanHandle_t, *BWRLogScanHandleP_t;

// Returns null if memory runs out. Nothing is read yet: the zeroed counts and the missing file
// make the first read choose a segment. The caller must close the handle.
Handle_t LOGOpenBWRScan(Lsn_t lsnStart)
{
    BWRLogScanHandleP_t h = static_cast<BWRLogScanHandleP_t>(calloc(1, sizeof(BWRLogScanHandle_t)));
    if (h == nullptr)
        return nullptr;
    h->pBWRLogPages = OSVirtualAlloc((Size_t)DB_CFG_LOG_IO_PAGE_NUM * LOG_BLOCK_BYTES);
    if (h->pBWRLogPages == nullptr) {
        free(h);
        return nullptr;
    }
    h->lsnStart = lsnStart;
    h->wFileId = LOG_NO_FILE;
    return h;
}

void LOGCloseBWRScan(Handle_t hScan)
{
    BWRLogScanHandleP_t h = static_cast<BWRLogScanHandleP_t>(hScan);
    if (h == nullptr)
        return;
    OSVirtualFree(h->pBWRLogPages);
    free(h);
}

namespace {

// Chooses the in-use BWR segment with the lowest start sequence above the
// scan's, over every segment of every open file.
bool next_bwr_segment(BWRLogScanHandleP_t h)
{
    LogInfoP_t pli = LOG_g_pliLogInfo;
    bool bFound = false;
    Uint64_t best = 0;
    for (Uint32_t f = 0; f < LOG_MAX_GROUPS; ++f) {
        LogFileIndexP_t pfi = &pli->alfiLogFileIndex[f];
        // One file is locked at a time, so the choice is not a snapshot of all files.
        // load_bwr_pages therefore checks the segment again.
        OSAcquireMutexS(&pfi->rwlLogFileInfoLock, "LOGReadBWRNext");
        for (Uint32_t i = 0; pfi->bInUse && pfi->hFile != nullptr && i < pfi->dwLSNums; ++i) {
            const LogSegmentIndex_t &s = pfi->plsiSegHeader[i];
            // The strict comparison visits a segment once. With starts 512, 600 and 700 and the
            // scan at 600, the next is 700.
            if (!s.bForBWR || s.dwSegStatus != LSS_INUSE || s.lwBWRStartSeq <= h->lwBWRSeq)
                continue;
            if (!bFound || s.lwBWRStartSeq < best) {
                bFound = true;
                best = s.lwBWRStartSeq;
                h->wFileId = (Uint16_t)f;
                h->dwSegId = i;
            }
        }
        OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
    }
    if (!bFound) {
        h->bFinish = TRUE;
        return false;
    }
    h->lwBWRSeq = best;
    h->lwReadBlocks = 0;
    h->dwBWRPageCount = 0;
    h->dwBWRPageId = 0;
    h->dwBWRId = 0;
    return true;
}

// Loads the next pages of the current segment; false when it has no more.
bool load_bwr_pages(BWRLogScanHandleP_t h)
{
    if (h->wFileId == LOG_NO_FILE)
        return false;
    LogFileIndexP_t pfi = &LOG_g_pliLogInfo->alfiLogFileIndex[h->wFileId];
    OSAcquireMutexS(&pfi->rwlLogFileInfoLock, "LOGReadBWRNext");
    bool bOk = false;
    if (pfi->hFile != nullptr && h->dwSegId < pfi->dwLSNums) {
        const LogSegmentIndex_t &s = pfi->plsiSegHeader[h->dwSegId];
        // The lock was free since the segment was chosen, so it may have been reused; a changed
        // start sequence reveals that.
        if (s.bForBWR && s.lwBWRStartSeq == h->lwBWRSeq && h->lwReadBlocks < s.lwUsedBlocks) {
            Uint64_t n = s.lwUsedBlocks - h->lwReadBlocks;
            if (n > DB_CFG_LOG_IO_PAGE_NUM)
                n = DB_CFG_LOG_IO_PAGE_NUM;
            // The + 1 passes over the segment's first block. With start block 1000 and 256 blocks
            // read, the next read begins at 1257. A failed read leaves the scan position as it
            // was, and the caller moves to another segment.
            bOk = log_read_log(pfi, h->pBWRLogPages, s.lwStartBlock + 1 + h->lwReadBlocks, n) != FALSE;
            if (bOk) {
                h->lwReadBlocks += n;
                h->dwBWRPageCount = (Count32_t)n;
                h->dwBWRPageId = 0;
                h->dwBWRId = 0;
            }
        }
    }
    OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
    return bOk;
}

} // namespace

Bool_t LOGReadBWRNext(Handle_t hScan, BWRLogP_t pBWRLog)
{
    BWRLogScanHandleP_t h = static_cast<BWRLogScanHandleP_t>(hScan);
    if (h == nullptr)
        return FALSE;
    while (!h->bFinish) {
        while (h->dwBWRPageId < h->dwBWRPageCount) {
            const Uint8_t *p = h->pBWRLogPages + (Size_t)h->dwBWRPageId * LOG_BLOCK_BYTES;
            Uint64_t lwSeq = kv_get_le64(p + LOG_BWR_SEQ_OFF);
            // A page of another type, or with a sequence below the segment's start, does not
            // belong to this use of the segment.
            if (log_piece_type(p + LOG_BLOCK_HEAD_SIZE) != LR_BWR || lwSeq < h->lwBWRSeq) {
                // The segment's written part ends here.
                h->dwBWRPageCount = 0;
                // Keeps the code below from loading more of this segment.
                h->lwReadBlocks = (Uint64_t)-1;
                break;
            }
            Uint32_t dwCount = p[LOG_BWR_COUNT_OFF];
            // The limit keeps entry reads inside the 512-byte page.
            if (dwCount > LOG_BWR_PER_PAGE)
                dwCount = LOG_BWR_PER_PAGE;
            if (log_block_lsn(p) >= h->lsnStart && h->dwBWRId < dwCount) {
                const Uint8_t *e = p + LOG_BWR_ENTRIES_OFF + (Size_t)h->dwBWRId * LOG_BWR_ENTRY_SIZE;
                // Entries hold no flush LSN of their own, so each gets its page's highest.
                pBWRLog->lsnFlush = log_block_lsn(p);
                pBWRLog->pipPage = kv_get_le64(e);
                pBWRLog->lwPageSeq = kv_get_le64(e + 8);
                // Moved on before returning, so the next call resumes at the following entry.
                h->dwBWRId++;
                return TRUE;
            }
            h->dwBWRPageId++;
            h->dwBWRId = 0;
        }
        if (h->lwReadBlocks != (Uint64_t)-1 && load_bwr_pages(h))
            continue;
        next_bwr_segment(h);
    }
    return FALSE;
}

// Returns the LSN just after the last record that ends in this block, or 0 if none does. At block
// LSN 1024, a 100-byte tail ends at offset 118 and a 50-byte whole record at 170; if a cut
// record's head follows, the result is 1194.
Lsn_t LogBlockGetLastFullLogNextLsn(const void *sBlock)
{
    const Uint8_t *b = static_cast<const Uint8_t *>(sBlock);
    Lsn_t blk = log_block_lsn(b);
    Lsn_t last = 0;
    Uint32_t off = LOG_BLOCK_HEAD_SIZE;
    while (LOG_BLOCK_BYTES - off >= 3) {
        Uint32_t t = log_piece_type(b + off);
        Uint32_t len = log_piece_len(b + off);
        // An end mark gives the next block's LSN, even when no record came before it.
        if (t == LR_BLOCKEND)
            return blk + LOG_BLOCK_BYTES;
        if (t == LR_EMPTY)
            len = 0;
        // A length that runs past the block ends the walk, and the last good position is kept.
        if (LOG_PIECE_HEAD_SIZE + len > LOG_BLOCK_BYTES - off)
            break;
        if (t == LR_NORMAL || t == LR_NORMAL_NC || t == LR_TAIL || t == LR_EMPTY) {
            off += LOG_PIECE_HEAD_SIZE + len;
            last = blk + off;
            continue;
        }
        break;
    }
    return last;
}
