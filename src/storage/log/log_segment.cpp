// Log segments: finding the segment of an LSN, writing flushed blocks into
// the current segment, switching, splitting, extending, shrinking, merging,
// and clearing the files at a reset LSN.
#include <cstring>

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_file.h"
#include "src/os/os_vmem.h"
#include "src/storage/log/log_internal.h"

namespace {

LogInfoP_t pli()
{
    return LOG_g_pliLogInfo;
}
LogFileIndexP_t file(Uint32_t i)
{
    return &LOG_g_pliLogInfo->alfiLogFileIndex[i];
}
bool file_open(LogFileIndexP_t pfi)
{
    return pfi->bInUse && pfi->hFile != nullptr;
}

// The caller must hold rwlLogInfoLock, shared or exclusive, as three fields are read together.
Lsn_t keep_point_locked(void)
{
    return log_keep_point(pli()->lsnRestartLSN, pli()->lsnArchiveLSN, pli()->bNeedArchive);
}

// Takes the info lock itself, for callers that do not hold it. A file lock may be held already:
// the order here is file lock first, then info lock.
Lsn_t end_lsn(void)
{
    OSAcquireMutexS(&pli()->rwlLogInfoLock, "end_lsn");
    Lsn_t l = pli()->lsnEndLSN;
    OSReleaseMutexS(&pli()->rwlLogInfoLock);
    return l;
}

// The first free segment of one kind from a start index, wrapping within the
// kind's range; LOG_NO_SEG when none.
Uint32_t find_reuse(LogFileIndexP_t pfi, Uint32_t dwStart, bool bExtend)
{
    // The segment table keeps the internal segments in front, at 0 to dwInternalLSNums - 1, and
    // the extension segments behind them up to dwLSNums - 1.
    Uint32_t lo = bExtend ? pfi->dwInternalLSNums : 0;
    Uint32_t hi = bExtend ? pfi->dwLSNums : pfi->dwInternalLSNums;
    if (lo >= hi)
        return LOG_NO_SEG;
    // A start outside the range falls back to its beginning, as when the caller passes the index
    // after the last internal segment.
    if (dwStart < lo || dwStart >= hi)
        dwStart = lo;
    for (Uint32_t k = 0; k < hi - lo; ++k) {
        // With lo 0, hi 4 and a start of 2, the indexes tried are 2, 3, 0, 1.
        Uint32_t i = lo + (dwStart - lo + k) % (hi - lo);
        if (pfi->plsiSegHeader[i].dwSegStatus == LSS_REUSE)
            return i;
    }
    return LOG_NO_SEG;
}

// Makes segment i current for redo (file lock exclusive) and writes its head.
Bool_t make_current_redo(LogFileIndexP_t pfi, Uint32_t i)
{
    LogSegmentIndexP_t s = &pfi->plsiSegHeader[i];
    OSAcquireMutexX(&pli()->rwlLogInfoLock, "make_current_redo");
    s->dwSegStatus = LSS_INUSE;
    // The segment takes over exactly where the log ends, so redo LSNs run on without a gap from
    // one segment to the next. Its end LSN is exclusive and counts the data blocks without the
    // head.
    s->lsnStartLSN = pli()->lsnEndLSN;
    s->lsnEndLSN = s->lsnStartLSN + LOG_BLOCK_BYTES * s->lwBlocks;
    s->bForBWR = 0;
    s->lwUsedBlocks = 0;
    s->lwBWRStartSeq = 0;
    // The current file and its segment index change under one hold of the info lock, together with
    // the end LSN they were derived from.
    pli()->wCurLogFile = pfi->wFileId;
    pfi->dwLastLS = i;
    OSReleaseMutexX(&pli()->rwlLogInfoLock);
    // The head is written after the info lock is released, so readers of the end LSN do not wait
    // for the file write. The exclusive file lock still keeps the segment table in place.
    if (!log_write_seghead(pfi, i)) {
        ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)pfi->wFileId, "");
        return FALSE;
    }
    return TRUE;
}

Bool_t make_current_bwr(LogFileIndexP_t pfi, Uint32_t i, Lsn_t lsnFirst, Uint64_t lwSeq)
{
    LogSegmentIndexP_t s = &pfi->plsiSegHeader[i];
    s->dwSegStatus = LSS_INUSE;
    s->bForBWR = 1;
    // A start LSN of 0 marks a segment without content, which log_files_reset skips, so a first
    // page LSN of 0 is replaced.
    s->lsnStartLSN = lsnFirst == 0 ? LOG_FIRST_LSN : lsnFirst;
    // Unlike a redo segment, the end is not known in advance: log_segment_write_bwr_log raises it
    // to the highest page LSN it stores.
    s->lsnEndLSN = 0;
    s->lwBWRStartSeq = lwSeq;
    // One sequence number is reserved per data block: a segment of 63 blocks that starts at 100
    // gets an end of 163.
    s->lwBWREndSeq = lwSeq + s->lwBlocks;
    s->lwUsedBlocks = 0;
    OSAcquireMutexX(&pli()->rwlLogInfoLock, "make_current_bwr");
    pli()->wCurBWRLogFile = pfi->wFileId;
    pfi->dwLastBWRLS = i;
    OSReleaseMutexX(&pli()->rwlLogInfoLock);
    return log_write_seghead(pfi, i);
}

// The file lock must be held exclusively. For redo, lsnFirst and lwSeq are ignored, since the
// start comes from the end of the log.
Bool_t make_current(LogFileIndexP_t pfi, Uint32_t i, Bool_t bForBWR, Lsn_t lsnFirst, Uint64_t lwSeq)
{
    return bForBWR ? make_current_bwr(pfi, i, lsnFirst, lwSeq) : make_current_redo(pfi, i);
}

// Extension step of a file.
Uint64_t extend_blocks(LogFileIndexP_t pfi)
{
    // Also keeps the unsigned subtraction below from wrapping when a file is already at or over
    // its maximum.
    if (pfi->lwMaxBlocks <= pfi->lwRealBlocks)
        return 0;
    Uint64_t room = pfi->lwMaxBlocks - pfi->lwRealBlocks;
    // lwNextBlocks is a percentage of the present size when bScaleExtend is set, else a number of
    // blocks: at 1000 blocks and a value of 10 the step is 100.
    Uint64_t step = pfi->bScaleExtend ? pfi->lwRealBlocks * pfi->lwNextBlocks / 100 : pfi->lwNextBlocks;
    if (step < LOG_SEG_UNIT_BLOCKS)
        step = LOG_SEG_UNIT_BLOCKS;
    // A remainder too small for a segment of its own is added to this step. With room for two
    // units less one block and a step of one unit, the step becomes the whole room. The result can
    // be below a unit when the room is, and extend_one then passes over the file.
    if (step > room || room - step < LOG_SEG_UNIT_BLOCKS)
        step = room;
    return step;
}

// Grows the first file that can grow by one extension segment; with bMake
// the segment becomes current.  Returns with the file's lock held
// exclusively and its id, or FALSE.
Bool_t extend_one(Bool_t bMake, Bool_t bForBWR, Lsn_t lsnFirst, Uint64_t lwSeq, Uint16_t *pwFile)
{
    for (Uint32_t f = 0; f < LOG_MAX_GROUPS; ++f) {
        LogFileIndexP_t pfi = file(f);
        OSAcquireMutexX(&pfi->rwlLogFileInfoLock, "log_file_extend");
        // A file that is closed or already at its maximum gets a step of 0, which the next test
        // rejects together with steps below a unit.
        Uint64_t step = file_open(pfi) && !pfi->bInMaxFile ? extend_blocks(pfi) : 0;
        if (step < LOG_SEG_UNIT_BLOCKS || pfi->lwRealBlocks + step > LOG_MAX_FILE_BLOCKS ||
            !OSSetFileSize2(pfi->hFile, (Count32_t)pfi->lwRealBlocks,
                            (Count32_t)(pfi->lwRealBlocks + step))) {
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            continue;
        }
        if (!log_seg_num_inc(pfi)) {
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            continue;
        }
        // log_seg_num_inc has added an entry at the end of the table, and the new segment goes
        // there. The end of the table is the extension range, so dwInternalLSNums stays as it is.
        Uint32_t i = pfi->dwLSNums - 1;
        LogSegmentIndexP_t s = &pfi->plsiSegHeader[i];
        memset(s, 0, sizeof *s);
        s->lwStartBlock = pfi->lwRealBlocks;
        // One block of the step is the segment's head, so a step of 64 gives 63 blocks for log.
        s->lwBlocks = step - 1;
        s->dwSegType = LST_EXTEND_ORIGIN;
        s->dwSegStatus = LSS_REUSE;
        Uint64_t lwOld = pfi->lwRealBlocks;
        pfi->lwRealBlocks += step;
        // The new segment's head goes first; only then does the file head
        // count the new blocks, so a crash in between leaves the old file.
        Bool_t bOk = (bMake ? make_current(pfi, i, bForBWR, lsnFirst, lwSeq) : log_write_seghead(pfi, i)) &&
                     log_write_filehead_blocks(pfi, bMake);
        // Size and segment count go back to their old values and the next file is tried.
        if (!bOk) {
            pfi->lwRealBlocks = lwOld;
            pfi->dwLSNums--;
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            continue;
        }
        log_compute_max_file(pfi);
        OSAcquireMutexX(&pli()->rwlLogInfoLock, "log_file_extend");
        // The total counts whole segments with their head blocks, so the full step is added here,
        // as LOGForceShrink subtracts whole segments.
        pli()->lwTotalBlocks += step;
        log_update_usage_ratio();
        OSReleaseMutexX(&pli()->rwlLogInfoLock);
        log_add64(&logStat.lwLogExtend, 1);
        *pwFile = (Uint16_t)f;
        return TRUE;
    }
    return FALSE;
}

// Splits the segment that holds the keep point, freeing its front part.
// TRUE when a split happened.
Bool_t of_seg_split(void)
{
    OSAcquireMutexS(&pli()->rwlLogInfoLock, "of_seg_split");
    Lsn_t K = keep_point_locked();
    OSReleaseMutexS(&pli()->rwlLogInfoLock);
    for (Uint32_t f = 0; f < LOG_MAX_GROUPS; ++f) {
        LogFileIndexP_t pfi = file(f);
        OSAcquireMutexX(&pfi->rwlLogFileInfoLock, "of_seg_split");
        Uint32_t x = pfi->dwFirstLS;
        if (!file_open(pfi) || x == LOG_NO_SEG || x >= pfi->dwLSNums) {
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            continue;
        }
        // A copy is needed because both the front and the tail are built from the old values after
        // its table entry is overwritten.
        LogSegmentIndex_t old = pfi->plsiSegHeader[x];
        // The first segment must be a redo segment that contains the keep point; otherwise nothing
        // in front of it could be freed here.
        if (old.bForBWR || !(old.lsnStartLSN <= K && K < old.lsnEndLSN)) {
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            continue;
        }
        // Only this file is considered.
        Uint64_t t = (old.lsnEndLSN - LOG_BLOCK_LSN(K)) / LOG_BLOCK_BYTES + 1;
        // t is the tail's size with its head. With 100 data blocks and the keep point in block 70,
        // counted from 0, 30 blocks must stay, so t is 31. Raising t to a unit makes the tail
        // begin further before the keep point, which is harmless to what must be kept.
        if (t < LOG_SEG_UNIT_BLOCKS)
            t = LOG_SEG_UNIT_BLOCKS;
        // The first test guards the subtraction in the second: a keep point in the first block
        // gives t = lwBlocks + 1. The second demands a front of at least one unit with its head.
        // The table grows last, once the split is certain to go ahead.
        if (t > old.lwBlocks || old.lwBlocks - t < LOG_SEG_UNIT_BLOCKS - 1 || !log_seg_num_inc(pfi)) {
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            return FALSE;
        }
        Uint64_t fBlocks = old.lwBlocks - t;
        // dwLSNums already counts the new entry. With 5 segments before and x = 1 it is now 6, and
        // the 3 entries at 2 to 4 move to 3 to 5.
        memmove(&pfi->plsiSegHeader[x + 2], &pfi->plsiSegHeader[x + 1],
                (Size_t)(pfi->dwLSNums - 2 - x) * sizeof(LogSegmentIndex_t));
        Uint32_t dwType = (old.dwSegType & LST_EXTEND_BIT) ? LST_EXTEND_SPLIT : LST_INTERNAL_SPLIT;
        LogSegmentIndexP_t front = &pfi->plsiSegHeader[x];
        LogSegmentIndexP_t tail = &pfi->plsiSegHeader[x + 1];
        *tail = old;
        tail->lwBlocks = t - 1;
        // In the example of 100 blocks and t = 31, the front keeps 69 data blocks and the tail's
        // head takes the place of old data block 69. The tail's 30 blocks then start at old block
        // 70, so no retained block changes its place in the file or its LSN.
        tail->lsnStartLSN = old.lsnEndLSN - LOG_BLOCK_BYTES * (t - 1);
        tail->lwStartBlock = old.lwStartBlock + fBlocks + 1;
        tail->dwSegType = dwType;
        // The zeroed entry has a start LSN of 0, so an LSN lookup passes over the freed front.
        memset(front, 0, sizeof *front);
        front->lwStartBlock = old.lwStartBlock;
        front->lwBlocks = fBlocks;
        front->dwSegType = dwType;
        front->dwSegStatus = LSS_REUSE;
        // Splitting an internal segment gives one more internal entry, and the border between the
        // two kinds must move with it or find_reuse would search the wrong ranges.
        if ((old.dwSegType & LST_EXTEND_BIT) == 0)
            pfi->dwInternalLSNums++;
        pfi->dwFirstLS = x + 1;
        OSAcquireMutexS(&pli()->rwlLogInfoLock, "of_seg_split");
        // Indexes from x on have moved up by one. If x itself was current, the tail at x + 1
        // carries on as the current segment, as it holds the old end.
        if (pli()->wCurLogFile == f && pfi->dwLastLS != LOG_NO_SEG && pfi->dwLastLS >= x)
            pfi->dwLastLS++;
        if (pli()->wCurBWRLogFile == f && pfi->dwLastBWRLS != LOG_NO_SEG && pfi->dwLastBWRLS >= x)
            pfi->dwLastBWRLS++;
        OSReleaseMutexS(&pli()->rwlLogInfoLock);
        // The tail head is written before the front head shrinks the old
        // segment: until then the tail head sits in a block below the keep
        // point that the old head still spans.
        Bool_t bOk = log_write_seghead(pfi, x + 1) && log_write_seghead(pfi, x);
        OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
        return bOk;
    }
    return FALSE;
}

// One pass over the files for a free segment of one kind; on success the
// segment is current and the file's lock is held shared.
Bool_t switch_pass(bool bExtend, Bool_t bForBWR, Lsn_t lsnFirst, Uint64_t lwSeq, Uint16_t *pwFile)
{
    OSAcquireMutexS(&pli()->rwlLogInfoLock, "log_file_switch_and_lock");
    Uint16_t wCur = bForBWR ? pli()->wCurBWRLogFile : pli()->wCurLogFile;
    OSReleaseMutexS(&pli()->rwlLogInfoLock);
    // The search begins at the file after the current one and comes to the current file last,
    // which spreads the segments over the files. With file 2 current, file 3 is tried first.
    Uint32_t first = wCur == LOG_NO_FILE ? 0 : (wCur + 1u) % LOG_MAX_GROUPS;
    for (Uint32_t k = 0; k < LOG_MAX_GROUPS; ++k) {
        Uint32_t f = (first + k) % LOG_MAX_GROUPS;
        LogFileIndexP_t pfi = file(f);
        OSAcquireMutexX(&pfi->rwlLogFileInfoLock, "log_file_switch_and_lock");
        Uint32_t i = file_open(pfi) ? find_reuse(pfi, 0, bExtend) : LOG_NO_SEG;
        if (i == LOG_NO_SEG) {
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            continue;
        }
        if (!make_current(pfi, i, bForBWR, lsnFirst, lwSeq)) {
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            return FALSE;
        }
        // The lock goes from exclusive to shared rather than being released, so the caller gets
        // the file with its new current segment still in place.
        OSDegradeMutex(&pfi->rwlLogFileInfoLock);
        *pwFile = (Uint16_t)f;
        return TRUE;
    }
    return FALSE;
}

} // namespace

// Stores the share of the log between the keep point and the end, in percent of the blocks in the
// files: 25 blocks in use of 100 give 25. The caller must hold the info lock, and has to call this
// again after changing the end LSN or the total.
void log_update_usage_ratio(void)
{
    LogInfoP_t p = pli();
    KV_ASSERT(OSMutexHeldByMe(&p->rwlLogInfoLock));
    Lsn_t K = keep_point_locked();
    // The flush thread and the figures read the ratio without this lock.
    if (p->lwTotalBlocks == 0 || p->lsnEndLSN <= K)
        log_store32(&p->dwUsageRatio, 0);
    else
        log_store32(&p->dwUsageRatio,
                    (Uint32_t)((p->lsnEndLSN - K) * 100 / (p->lwTotalBlocks * LOG_BLOCK_BYTES)));
}

// On TRUE the file's shared lock stays held and the caller must release it, because the segment id
// is an index that a split or merge would shift. On FALSE no lock is held.
Bool_t log_file_seg_find_by_lsn_and_lock(Lsn_t L, Uint16_t *pwFileId, Uint32_t *pdwSegId)
{
    auto holds = [L](const LogSegmentIndex_t &s) {
        // BWR segments are left out: their start and end are page LSNs and may cover the same
        // values as a redo segment. The end LSN is exclusive.
        return !s.bForBWR && s.lsnStartLSN != 0 && s.lsnStartLSN <= L && L < s.lsnEndLSN;
    };
    OSAcquireMutexS(&pli()->rwlLogInfoLock, "log_file_seg_find_by_lsn_and_lock");
    Uint16_t wCur = pli()->wCurLogFile;
    OSReleaseMutexS(&pli()->rwlLogInfoLock);
    // Round 0 looks at the current file and the later rounds at the others, hence one round more
    // than there are files. With file 2 current the order is 2, 0, 1, 3 and on.
    for (Uint32_t k = 0; k <= LOG_MAX_GROUPS; ++k) {
        Uint32_t f = k == 0 ? wCur : k - 1;
        if (f >= LOG_MAX_GROUPS || (k > 0 && f == wCur))
            continue;
        LogFileIndexP_t pfi = file(f);
        OSAcquireMutexS(&pfi->rwlLogFileInfoLock, "log_file_seg_find_by_lsn_and_lock");
        if (file_open(pfi)) {
            Uint32_t last = pfi->dwLastLS;
            // The file's last used redo segment is tested before the whole table is searched. The
            // bound check also covers a file without one.
            if (last < pfi->dwLSNums && holds(pfi->plsiSegHeader[last])) {
                *pwFileId = (Uint16_t)f;
                *pdwSegId = last;
                return TRUE;
            }
            for (Uint32_t i = 0; i < pfi->dwLSNums; ++i) {
                if (holds(pfi->plsiSegHeader[i])) {
                    *pwFileId = (Uint16_t)f;
                    *pdwSegId = i;
                    return TRUE;
                }
            }
        }
        OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
    }
    return FALSE;
}

// Tries free internal segments, then free extension segments, then splits the segment at the keep
// point and looks once more, and grows a file last. On TRUE the new segment is current and its
// file's lock is held shared; the caller releases it.
Bool_t log_file_switch_and_lock(Bool_t bForBWR, Lsn_t lsnFirst, Uint64_t lwSeq, Uint16_t *pwFileId)
{
    for (int nTry = 0; nTry < 2; ++nTry) {
        if (switch_pass(false, bForBWR, lsnFirst, lwSeq, pwFileId) ||
            switch_pass(true, bForBWR, lsnFirst, lwSeq, pwFileId))
            return TRUE;
        // A split leaves a free front segment, which the second round can find. If nothing was
        // split, a second round would have nothing new to look for.
        if (nTry == 0 && !of_seg_split())
            break;
    }
    // No free segment anywhere: grow a file.  Once the log is reset this
    // waits until some file can grow, as the log must not lose a block.
    for (;;) {
        if (extend_one(TRUE, bForBWR, lsnFirst, lwSeq, pwFileId)) {
            // extend_one returns with the exclusive lock, while callers of this function expect a
            // shared one.
            OSDegradeMutex(&file(*pwFileId)->rwlLogFileInfoLock);
            log_store32(&pli()->bEextendFail, 0);
            return TRUE;
        }
        ELOGSetLastError_(LOGERR_NO_EXTEND);
        // Before the log is reset the failure goes back to the caller; afterwards the loop sleeps
        // and tries again.
        if (!log_load32(&LOG_g_bLogReset))
            return FALSE;
        log_store32(&pli()->bEextendFail, 1);
        OSSleepEx(SLEEP_LOG_FILE_EXTEND, 3000, 0);
        // While this thread slept, a segment may have become free, so the free ones are looked for
        // again before the next attempt to grow a file.
        if (switch_pass(false, bForBWR, lsnFirst, lwSeq, pwFileId) ||
            switch_pass(true, bForBWR, lsnFirst, lwSeq, pwFileId))
            return TRUE;
    }
}

// Adds a free segment ahead of need without making it current. extend_one leaves the file's lock
// held exclusively, so it is released here.
Bool_t log_file_extend(void)
{
    Uint16_t w;
    if (!extend_one(FALSE, FALSE, 0, 0, &w)) {
        ELOGSetLastError_(LOGERR_NO_EXTEND);
        return FALSE;
    }
    OSReleaseMutexX(&file(w)->rwlLogFileInfoLock);
    return TRUE;
}

namespace {

// After the current redo segment is full: the next free internal segment of
// the same file, else any file.  Holds no file lock on entry or exit.
Bool_t switch_after_full(Uint16_t wFile)
{
    Uint16_t wNew;
    if (DB_CFG_LOG_FIND_SEGMENT_ON_CUR_FILE) {
        LogFileIndexP_t pfi = file(wFile);
        OSAcquireMutexX(&pfi->rwlLogFileInfoLock, "log_segment_switch");
        Uint32_t i = LOG_NO_SEG;
        if (file_open(pfi)) {
            // Starting after the last used segment makes the file's internal segments take turns.
            // Past the last of them find_reuse starts over at 0.
            Uint32_t next = pfi->dwLastLS == LOG_NO_SEG ? 0 : pfi->dwLastLS + 1;
            i = find_reuse(pfi, next, false);
        }
        // No free segment and a failed head write are treated alike: both go on to the search over
        // the files.
        Bool_t bOk = i != LOG_NO_SEG && make_current_redo(pfi, i);
        OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
        if (bOk)
            return TRUE;
    }
    if (!log_file_switch_and_lock(FALSE, 0, 0, &wNew)) {
        ELOGSetLastError_(LOGERR_SWITCH, ELOGGetLastErrorMsg());
        return FALSE;
    }
    // The writer reads the current file and locks it again on its next turn, so the lock is not
    // passed on.
    OSReleaseMutexS(&file(wNew)->rwlLogFileInfoLock);
    return TRUE;
}

} // namespace

Lsn_t log_segment_end_lsn(void)
{
    return end_lsn();
}

// Writes whole blocks at the end of the log, for which the buffer's first block must carry the end
// LSN. Each turn writes what fits into the current segment and advances the end; the rest goes to
// the next segment. A failure can leave earlier parts written and counted in lsnEndLSN.
Bool_t log_segment_write_log(Caddr_t pBuffer, Uint64_t lwBlockNums)
{
    while (lwBlockNums > 0) {
        OSAcquireMutexS(&pli()->rwlLogInfoLock, "log_segment_write_log");
        Uint16_t wFile = pli()->wCurLogFile;
        OSReleaseMutexS(&pli()->rwlLogInfoLock);
        if (wFile == LOG_NO_FILE) {
            if (!log_file_switch_and_lock(FALSE, 0, 0, &wFile)) {
                ELOGSetLastError_(LOGERR_SWITCH, ELOGGetLastErrorMsg());
                return FALSE;
            }
        } else {
            // The shared lock is enough for writing blocks, as the segment table is read here but
            // not changed. It matches the lock that log_file_switch_and_lock leaves held in the
            // other branch.
            OSAcquireMutexS(&file(wFile)->rwlLogFileInfoLock, "log_segment_write_log");
        }
        LogFileIndexP_t pfi = file(wFile);
        Uint32_t x = pfi->dwLastLS;
        Lsn_t lsnEnd = end_lsn();
        // The current file may have changed between reading wCurLogFile and getting its lock, so
        // the segment is checked against the end LSN. If it does not fit, the loop switches and
        // starts over with fresh values.
        if (x >= pfi->dwLSNums || pfi->plsiSegHeader[x].bForBWR ||
            !(pfi->plsiSegHeader[x].lsnStartLSN <= lsnEnd && lsnEnd < pfi->plsiSegHeader[x].lsnEndLSN)) {
            // No current segment that takes the next block.
            OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
            if (!switch_after_full(wFile))
                return FALSE;
            continue;
        }
        LogSegmentIndexP_t s = &pfi->plsiSegHeader[x];
        KV_ASSERT(log_block_lsn(pBuffer) == lsnEnd);
        // Offsets count data blocks, and the 1 added below skips the head. With 63 data blocks, 60
        // written and 5 to write, off is 60 and k is 3: they go to lwStartBlock + 61, the segment
        // is full, and the other 2 blocks go to the next one.
        Uint64_t off = (lsnEnd - s->lsnStartLSN) / LOG_BLOCK_BYTES;
        Uint64_t k = s->lwBlocks - off;
        if (k > lwBlockNums)
            k = lwBlockNums;
        if (!log_write_log(pfi, pBuffer, s->lwStartBlock + 1 + off, k)) {
            OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
            return FALSE;
        }
        log_add64(&logStat.lwLogWrite, 1);
        bool bFull = off + k == s->lwBlocks;
        OSAcquireMutexX(&pli()->rwlLogInfoLock, "log_segment_write_log");
        // The end moves after the write has succeeded, so a failed write does not count blocks as
        // part of the log.
        pli()->lsnEndLSN += k * LOG_BLOCK_BYTES;
        log_update_usage_ratio();
        OSReleaseMutexX(&pli()->rwlLogInfoLock);
        // switch_after_full takes this lock exclusively, so it must be released before that call.
        OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
        pBuffer += k * LOG_BLOCK_BYTES;
        lwBlockNums -= k;
        // A current segment always has room: a full one is left at once.
        if (bFull && !switch_after_full(wFile))
            return FALSE;
    }
    return TRUE;
}

// Block-written pages go to BWR segments: see README.md ("BWR segments").
Bool_t log_segment_write_bwr_log(Caddr_t pBuffer, Uint64_t lwBlockNums)
{
    while (lwBlockNums > 0) {
        OSAcquireMutexS(&pli()->rwlLogInfoLock, "log_segment_write_bwr_log");
        Uint16_t wFile = pli()->wCurBWRLogFile;
        OSReleaseMutexS(&pli()->rwlLogInfoLock);
        LogFileIndexP_t pfi = wFile == LOG_NO_FILE ? nullptr : file(wFile);
        Uint32_t x = LOG_NO_SEG;
        if (pfi != nullptr) {
            // Exclusive, unlike the redo path, because the used count and the end LSN in the
            // segment entry change with each write.
            OSAcquireMutexX(&pfi->rwlLogFileInfoLock, "log_segment_write_bwr_log");
            x = pfi->dwLastBWRLS;
            // The segment found must still be an open BWR segment with room. A full, freed or
            // missing one leads to a new segment below.
            if (!file_open(pfi) || x >= pfi->dwLSNums || !pfi->plsiSegHeader[x].bForBWR ||
                pfi->plsiSegHeader[x].dwSegStatus == LSS_REUSE ||
                pfi->plsiSegHeader[x].lwUsedBlocks >= pfi->plsiSegHeader[x].lwBlocks) {
                OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
                pfi = nullptr;
            }
        }
        if (pfi == nullptr) {
            // A fresh BWR segment starting with this page.
            Uint16_t wNew;
            // The first page supplies the new segment's start LSN and its first sequence number.
            if (!log_file_switch_and_lock(TRUE, log_block_lsn(pBuffer),
                                          kv_get_le64(pBuffer + LOG_BWR_SEQ_OFF), &wNew))
                return FALSE;
            pfi = file(wNew);
            // This lock is shared and the write needs an exclusive one, so it is released and the
            // next turn finds and checks the new segment from the start.
            OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
            continue;
        }
        LogSegmentIndexP_t s = &pfi->plsiSegHeader[x];
        Uint64_t k = s->lwBlocks - s->lwUsedBlocks;
        if (k > lwBlockNums)
            k = lwBlockNums;
        // The place follows from the count of blocks used, not from an LSN as in the redo path,
        // since page LSNs here need not be in order.
        Bool_t bOk = log_write_log(pfi, pBuffer, s->lwStartBlock + 1 + s->lwUsedBlocks, k);
        if (bOk) {
            // The head keeps the highest page LSN stored, which decides when
            // the restart point has passed the segment.
            for (Uint64_t j = 0; j < k; ++j) {
                // Pages with LSNs 500, 900 and 700 leave an end of 900, so the whole batch has to
                // be looked at and not just its last page.
                Lsn_t l = log_block_lsn(pBuffer + j * LOG_BLOCK_BYTES);
                if (l > s->lsnEndLSN)
                    s->lsnEndLSN = l;
            }
            s->lwUsedBlocks += k;
            // The head follows the data, so it does not count blocks whose write failed.
            bOk = log_write_seghead(pfi, x);
            log_add64(&logStat.lwLogWrite, 1);
        }
        OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
        if (!bOk)
            return FALSE;
        pBuffer += k * LOG_BLOCK_BYTES;
        lwBlockNums -= k;
    }
    return TRUE;
}

// ---- merging free segments (LOGSetRestartLsn; file lock exclusive)

namespace {

// Joins neighbouring free segments into the first one and removes the others from the table. The
// run must be of one kind, as the kind of the first decides the new type and whether
// dwInternalLSNums shrinks.
void of_seg_merge(LogFileIndexP_t pfi, Uint32_t first, Uint32_t count)
{
    KV_ASSERT(count >= 2 && first + count <= pfi->dwLSNums);
    LogSegmentIndexP_t a = &pfi->plsiSegHeader[first];
    bool bExtend = (a->dwSegType & LST_EXTEND_BIT) != 0;
    // The heads of the absorbed segments become ordinary blocks, hence the 1 for each: 31 blocks
    // joined with another 31 give 63.
    for (Uint32_t j = 1; j < count; ++j)
        a->lwBlocks += pfi->plsiSegHeader[first + j].lwBlocks + 1;
    a->dwSegType = bExtend ? LST_EXTEND_MERGE : LST_INTERNAL_MERGE;
    a->lsnStartLSN = a->lsnEndLSN = 0;
    a->dwSegStatus = LSS_REUSE;
    log_write_seghead(pfi, first);
    Uint32_t removed = count - 1;
    // Closes the gap in the table. With 8 entries, first 2 and count 3, the entries 5 to 7 move
    // down to 3 to 5.
    memmove(&pfi->plsiSegHeader[first + 1], &pfi->plsiSegHeader[first + count],
            (Size_t)(pfi->dwLSNums - first - count) * sizeof(LogSegmentIndex_t));
    pfi->dwLSNums -= removed;
    if (!bExtend)
        pfi->dwInternalLSNums -= removed;
    // Stored indexes behind the run move down with their entries. The two current segments are not
    // inside a run, because log_seg_merge_file does not count them as free.
    for (Uint32_t *p : {&pfi->dwFirstLS, &pfi->dwLastLS, &pfi->dwLastBWRLS})
        if (*p != LOG_NO_SEG && *p >= first + count)
            *p -= removed;
}

} // namespace

// Collects runs of adjacent free segments of the same kind and merges them, up to a size limit and
// a maximum count per run. It stops when the file is back to dwSegInitNum segments, so that enough
// separate segments remain to switch between.
void log_seg_merge_file(LogFileIndexP_t pfi)
{
    const Uint64_t lwMax = DB_CFG_LOG_MERGE_MAX_PERCENT * pfi->lwRealBlocks / 100;
    Uint32_t runStart = LOG_NO_SEG, runCount = 0;
    Uint64_t runSize = 0;
    bool runExtend = false;
    // Merges the open run when it has two or more segments; returns by how
    // many places the entries after it moved down.
    auto close_run = [&]() -> Uint32_t {
        Uint32_t moved = 0;
        if (runCount >= 2) {
            of_seg_merge(pfi, runStart, runCount);
            moved = runCount - 1;
        }
        runStart = LOG_NO_SEG;
        runCount = 0;
        runSize = 0;
        return moved;
    };
    // An internal segment starts no run while few internal segments are left.
    auto start_run = [&](Uint32_t i, bool bExtend) {
        if (!bExtend && pfi->dwInternalLSNums <= pfi->dwSegInitNum / 2)
            return;
        runStart = i;
        runCount = 1;
        runSize = pfi->plsiSegHeader[i].lwBlocks + 1;
        runExtend = bExtend;
    };
    Uint32_t i = 0;
    while (i < pfi->dwLSNums && pfi->dwLSNums > pfi->dwSegInitNum) {
        LogSegmentIndexP_t s = &pfi->plsiSegHeader[i];
        bool bExtend = (s->dwSegType & LST_EXTEND_BIT) != 0;
        // A current segment is left alone even if its status says it is free, since its index must
        // go on naming the same segment.
        bool bFree = s->dwSegStatus == LSS_REUSE && i != pfi->dwLastLS && i != pfi->dwLastBWRLS;
        if (!bFree) {
            // Subtracting the shift keeps i on the same segment. After a run at 2 to 4 is merged,
            // the entry that was at 5 is at 3, and the loop goes on with 4.
            i -= close_run();
        } else if (runStart == LOG_NO_SEG) {
            start_run(i, bExtend);
        } else if (bExtend != runExtend || runSize + s->lwBlocks + 1 > lwMax) {
            // A change of kind or a size over the limit ends the run, and this segment may start
            // the next one at its shifted index.
            i -= close_run();
            start_run(i, bExtend);
        } else {
            runCount++;
            runSize += s->lwBlocks + 1;
            // The number of entries a merge would remove now. With 12 segments and dwSegInitNum
            // 10, a run of 3 removes 2 and is merged at once. The internal limit cannot wrap,
            // since start_run refuses internal runs when no more than half of dwSegInitNum are
            // left.
            Uint32_t L = runCount - 1;
            bool bNow = L >= pfi->dwLSNums - pfi->dwSegInitNum ||
                        (!runExtend && L >= (Uint32_t)(pfi->dwInternalLSNums - pfi->dwSegInitNum / 2)) ||
                        runCount >= DB_CFG_LOG_MERGE_MAX_SEGS || i + 1 == pfi->dwLSNums;
            if (bNow)
                i -= close_run();
        }
        ++i;
    }
    if (pfi->dwLSNums > pfi->dwSegInitNum)
        close_run();
}

// ---- shrinking

void LOGForceShrink(Count_t dwFreePercent)
{
    for (Uint32_t f = 0; f < LOG_MAX_GROUPS; ++f) {
        LogFileIndexP_t pfi = file(f);
        // The cut is worked out under shared locks, so a file with nothing to give up does not
        // hold up its writers.
        OSAcquireMutexS(&pfi->rwlLogFileInfoLock, "of_shrink");
        if (!file_open(pfi) || pfi->dwLSNums <= 1) {
            OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
            continue;
        }
        OSAcquireMutexS(&pli()->rwlLogInfoLock, "of_shrink");
        Lsn_t K = keep_point_locked();
        Uint64_t used = pli()->lsnEndLSN > K ? (pli()->lsnEndLSN - K) / LOG_BLOCK_BYTES : 0;
        Uint64_t total = pli()->lwTotalBlocks;
        OSReleaseMutexS(&pli()->rwlLogInfoLock);
        // Tells whether the log would still have dwFreePercent of its blocks free. With 1000
        // blocks, 200 used and 500 removed, 300 of the remaining 500 are free, which is 60
        // percent. The first test also keeps the division from having a zero divisor.
        auto share_ok = [&](Uint64_t removed) {
            return total > removed && total - removed >= used &&
                   (total - removed - used) * 100 / (total - removed) >= dwFreePercent;
        };
        Uint32_t n = pfi->dwLSNums, cut = 0;
        Uint64_t removed = 0;
        // A file can be shortened at its end alone, so the walk goes backwards and stops at the
        // first segment that is internal, in use, current or needed for the free share. One
        // segment is left in any case.
        while (n - cut > 1) {
            LogSegmentIndexP_t s = &pfi->plsiSegHeader[n - cut - 1];
            if ((s->dwSegType & LST_EXTEND_BIT) == 0 || s->dwSegStatus != LSS_REUSE ||
                n - cut - 1 == pfi->dwLastLS || n - cut - 1 == pfi->dwLastBWRLS ||
                !share_ok(removed + s->lwBlocks + 1))
                break;
            removed += s->lwBlocks + 1;
            cut++;
        }
        // The upgrade does not wait. If it fails, the shared lock is still held and is released,
        // and this file is left for another call.
        if (cut == 0 || !OSTryUpgradeMutex(&pfi->rwlLogFileInfoLock, "of_shrink")) {
            OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
            continue;
        }
        if (!OSTryAcquireMutexX(&pli()->rwlLogInfoLock, "of_shrink")) {
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            continue;
        }
        // The info lock was released after the first look, so the log may have grown since. The
        // figures are read again under the exclusive lock before the file is cut.
        K = keep_point_locked();
        used = pli()->lsnEndLSN > K ? (pli()->lsnEndLSN - K) / LOG_BLOCK_BYTES : 0;
        total = pli()->lwTotalBlocks;
        if (!share_ok(removed)) {
            OSReleaseMutexX(&pli()->rwlLogInfoLock);
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            // The free share is a figure for the whole log, so the remaining files are not tried
            // either.
            return;
        }
        Uint64_t lwOld = pfi->lwRealBlocks;
        pfi->lwRealBlocks -= removed;
        // The file head shrinks first, then the file: a crash in between
        // leaves blocks past the head's size, which open ignores.
        Bool_t bOk =
            log_write_filehead_blocks(pfi, FALSE) && OSSetFileSize(pfi->hFile, (Count32_t)pfi->lwRealBlocks);
        if (!bOk) {
            pfi->lwRealBlocks = lwOld;
            ELOGSetLastError_(LOGERR_FILE_IO, (Uint64_t)f, "");
            OSReleaseMutexX(&pli()->rwlLogInfoLock);
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            return;
        }
        pli()->lwTotalBlocks -= removed;
        log_update_usage_ratio();
        OSReleaseMutexX(&pli()->rwlLogInfoLock);
        // The segments cut are the last entries of the table, so lowering the count removes them
        // and no other index has to change.
        pfi->dwLSNums -= cut;
        log_compute_max_file(pfi);
        log_add64(&logStat.lwLogShrink, 1);
        OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
    }
}

// ---- reset

namespace {

// Clears a segment from LSN P to its end.  The whole rest is cleared, also
// without a new log version: a block left behind would carry an LSN of the
// new log and be read as part of it once writing reaches its place.  The
// first request of zero blocks is written; what lies behind it is cleared
// in one call (log_clear_log), not in synchronous writes of a request each.
Bool_t log_segment_reset(LogFileIndexP_t pfi, Uint32_t x, Lsn_t P)
{
    LogSegmentIndexP_t s = &pfi->plsiSegHeader[x];
    // The end goes back to the segment's full extent, as the cleared space takes log again up to
    // its last block.
    s->lsnEndLSN = s->lsnStartLSN + LOG_BLOCK_BYTES * s->lwBlocks;
    Uint64_t io = DB_CFG_LOG_IO_PAGE_NUM;
    Caddr_t b = OSVirtualAlloc((Size_t)io * LOG_BLOCK_BYTES);
    if (b == nullptr)
        return FALSE;
    Uint64_t k = (LOG_BLOCK_LSN(P) - s->lsnStartLSN) / LOG_BLOCK_BYTES;
    Bool_t bOk = TRUE;
    // P lies inside a block: the bytes before it stay, the rest is zeroed, and a block end mark at
    // P tells a reader that no more records follow there. When P is at or before the end of the
    // block head, the block is cleared whole below.
    if (LOG_BLOCK_OFF(P) > LOG_BLOCK_HEAD_SIZE) {
        bOk = log_read_log(pfi, b, s->lwStartBlock + 1 + k, 1);
        if (bOk) {
            Uint32_t off = LOG_BLOCK_OFF(P);
            memset(b + off, 0, LOG_BLOCK_BYTES - off);
            log_put_piece_type(b + off, LR_BLOCKEND);
            bOk = log_write_log(pfi, b, s->lwStartBlock + 1 + k, 1);
        }
        k++;
        memset(b, 0, LOG_BLOCK_BYTES);
    }
    if (bOk && k < s->lwBlocks) {
        // With 100 blocks, P inside block 40 and a request size of 32, block 40 is patched, 41 to
        // 72 are written as zeros here, and 73 to 99 go to log_clear_log.
        Uint64_t n = s->lwBlocks - k < io ? s->lwBlocks - k : io;
        memset(b, 0, (Size_t)n * LOG_BLOCK_BYTES);
        bOk = log_write_log(pfi, b, s->lwStartBlock + 1 + k, n);
        k += n;
    }
    if (bOk && k < s->lwBlocks)
        bOk = log_clear_log(pfi, s->lwStartBlock + 1 + k, s->lwBlocks - k);
    OSVirtualFree(b);
    return bOk;
}

} // namespace

// Brings the files to the state of a log that ends at P. Redo segments that end at or before P
// stay as they are, the one holding P is cleared from there and becomes current, and later ones
// are cleared and freed. With bLVNSet the two version numbers are also stored in each open file.
Bool_t log_files_reset(Lsn_t P, Bool_t bLVNSet, Uint64_t lwCurLVN, Uint64_t lwParLVN)
{
    Bool_t bOk = TRUE;
    for (Uint32_t f = 0; f < LOG_MAX_GROUPS && bOk; ++f) {
        LogFileIndexP_t pfi = file(f);
        OSAcquireMutexX(&pfi->rwlLogFileInfoLock, "log_files_reset");
        if (!file_open(pfi)) {
            OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
            continue;
        }
        for (Uint32_t i = 0; i < pfi->dwLSNums && bOk; ++i) {
            LogSegmentIndexP_t s = &pfi->plsiSegHeader[i];
            // A start LSN of 0 means the segment holds no log, so there is nothing to clear.
            if (s->lsnStartLSN == 0)
                continue;
            if (s->bForBWR) {
                // A BWR segment that has no end LSN yet gets P; its pages are not cleared.
                if (s->lsnEndLSN == 0)
                    s->lsnEndLSN = P;
                bOk = log_write_seghead(pfi, i);
            } else if (s->lsnStartLSN > P) {
                // The clearing works from the segment's start LSN, so it must come before the LSNs
                // are set to 0. A segment that starts exactly at P does not come here: it is
                // cleared by the next branch and becomes current.
                bOk = log_segment_reset(pfi, i, s->lsnStartLSN);
                s->lsnStartLSN = s->lsnEndLSN = 0;
                s->dwSegStatus = LSS_REUSE;
                bOk = bOk && log_write_seghead(pfi, i);
                // The segment is free now, so the file must not go on naming it as its first or
                // last one.
                if (pfi->dwFirstLS == i)
                    pfi->dwFirstLS = LOG_NO_SEG;
                if (pfi->dwLastLS == i)
                    pfi->dwLastLS = LOG_NO_SEG;
            } else if (P < s->lsnEndLSN) {
                bOk = log_segment_reset(pfi, i, P);
                OSAcquireMutexX(&pli()->rwlLogInfoLock, "log_files_reset");
                pli()->wCurLogFile = (Uint16_t)f;
                pfi->dwLastLS = i;
                OSReleaseMutexX(&pli()->rwlLogInfoLock);
            }
        }
        if (bOk && bLVNSet) {
            Caddr_t b = OSVirtualAlloc(LOG_BLOCK_BYTES);
            // The block is read first and written back whole, so that its other fields survive the
            // change of the two version numbers.
            bOk = b != nullptr && log_read_log(pfi, b, 0xFFFFFFFFu, 1);
            if (bOk) {
                kv_put_le64(b + 16, lwCurLVN);
                kv_put_le64(b + 24, lwParLVN);
                bOk = log_write_log(pfi, b, 0xFFFFFFFFu, 1);
            }
            OSVirtualFree(b);
        }
        OSReleaseMutexX(&pfi->rwlLogFileInfoLock);
    }
    // The files are synced once at the end, and only if each step before it succeeded.
    return bOk && log_sync_files();
}
