// Size changes of a data file: its size, its extension step and its largest
// size, and the growth of a tablespace whose files have no free extent left.
#include "src/storage/tablespace/ts_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/logrec/lr.h"

// Changes a data file's size, extension step or largest size along one path, and grows a
// tablespace by extending one of its files. The public setters go through ts_set_datafile_size,
// which holds the file's shared entry lock and header latch while ts_set_size_latched checks the
// request, logs it, changes the header page and flushes it; the redo is synced after the latch is
// released. ts_extend_tablespace picks a file and enters by the same path with size 0, which asks
// for one extension step.
const char *ts_setsizetype_str(Uint8_t bySetType)
{
    switch (bySetType) {
    case TS_SET_DATAFILE_SIZE:
        return "TS_SET_DATAFILE_SIZE";
    case TS_SET_DATAFILE_NEXT:
        return "TS_SET_DATAFILE_NEXT";
    case TS_SET_DATAFILE_MAXSIZE:
        return "TS_SET_DATAFILE_MAXSIZE";
    default:
        return "INVALID";
    }
}

namespace {

// The new size of a size change (type 1); 0 with *pbNothing when an explicit
// size below the current one leaves the file as it is; 0 with a code when
// the change is refused.
Uint64_t ts_new_size(const DataFileDesc_t &d, Uint64_t lwRounded, bool *pbNothing)
{
    *pbNothing = false;
    Uint64_t lwNew;
    if (lwRounded == 0) {
        // A requested size of 0 means growth by the file's own step, so a step of 0 forbids it.
        if (d.lwNextSize == 0) {
            ELOGSetLastError_(TSERR_NO_NEXT_SIZE);
            return 0;
        }
        if (d.lwMaxSize != 0 && d.lwSize >= d.lwMaxSize) {
            ELOGSetLastError_(TSERR_AT_MAX_SIZE, d.lwSize);
            return 0;
        }
        lwNew = d.lwSize + d.lwNextSize;
        // Growth by step is cut to the largest size: 10 MB with a step of 8 MB and a limit of 16
        // MB becomes 16 MB, not 18. An explicit size above the limit is refused instead.
        if (d.lwMaxSize != 0 && lwNew > d.lwMaxSize)
            lwNew = d.lwMaxSize;
    } else {
        if (lwRounded <= d.lwSize) {
            *pbNothing = true;
            return 0;
        }
        if (d.lwMaxSize != 0 && lwRounded > d.lwMaxSize) {
            ELOGSetLastError_(TSERR_AT_MAX_SIZE, d.lwSize);
            return 0;
        }
        lwNew = lwRounded;
    }
    if (lwNew >= TS_SIZE_LIMIT || (lwNew >> 16) > TS_MAX_EXTENTS) {
        ELOGSetLastError_(TSERR_SIZE_RANGE);
        return 0;
    }
    return lwNew;
}

// Called with the file's entry lock held and its header page latched.
Bool_t ts_set_size_latched(AcXid_t aXid, DataFileIndexP_t e, PageP_t hdr, Uint8_t bySetType, Uint64_t lwSize)
{
    KV_ASSERT(OSMutexIsHeld(&e->rwlAccess));
    // Tested before rounding, so that the addition below cannot wrap for a huge request.
    if (lwSize > TS_SIZE_LIMIT) {
        ELOGSetLastError_(TSERR_SIZE_RANGE);
        return FALSE;
    }
    // Rounds up to whole extents, which needs a power of two: with extents of 65536 bytes, 65537
    // becomes 131072, while 0 stays 0 and keeps its special meaning.
    const Uint64_t lwRounded = (lwSize + DATAFILE_EXTENT_BYTES - 1) & ~(Uint64_t)(DATAFILE_EXTENT_BYTES - 1);
    if (lwRounded >= TS_SIZE_LIMIT) {
        ELOGSetLastError_(TSERR_SIZE_RANGE);
        return FALSE;
    }
    DataFileDesc_t d;
    if (!ts_fhdr_get_desc(hdr, &d))
        return FALSE;
    switch (bySetType) {
    case TS_SET_DATAFILE_MAXSIZE:
        // A largest size of 0 means no limit, so it is not compared with the current size.
        if (lwRounded != 0 && lwRounded < d.lwSize) {
            ELOGSetLastError_(TSERR_MAX_BELOW_SIZE);
            return FALSE;
        }
        // The log record is written before the page changes; if either call fails, the header
        // stays untouched.
        if (!BUFPreUpdate(aXid, hdr) || !LRWriteRedoLog(aXid, LR_FHDR_SET_DATAFILE_MAX_SIZE, hdr, lwRounded))
            return FALSE;
        ts_fhdr_set_datafile_maxsize_redo(hdr, lwRounded);
        break;
    case TS_SET_DATAFILE_NEXT:
        if (!BUFPreUpdate(aXid, hdr) || !LRWriteRedoLog(aXid, LR_FHDR_SET_DATAFILE_NEXT_SIZE, hdr, lwRounded))
            return FALSE;
        ts_fhdr_set_datafile_nextsize_redo(hdr, lwRounded);
        break;
    case TS_SET_DATAFILE_SIZE: {
        bool bNothing = false;
        const Uint64_t lwNew = ts_new_size(d, lwRounded, &bNothing);
        // Nothing was changed, so the page sequence and the flush below are skipped.
        if (bNothing)
            return TRUE;
        if (lwNew == 0)
            return FALSE;
        const Uint32_t dwOldExtents = (Uint32_t)(d.lwSize >> 16), dwNewExtents = (Uint32_t)(lwNew >> 16);
        // The file and its new map pages first, so that the header never
        // describes extents the file lacks.
        if (!OSSetFileSize2(e->hFile, (Count32_t)(d.lwSize / PAGE_SIZE_DATA),
                            (Count32_t)(lwNew / PAGE_SIZE_DATA)) ||
            !ts_init_gam_pages(e->wFileId, dwOldExtents, dwNewExtents, hdr->lwPageSequence))
            return FALSE;
        if (!BUFPreUpdate(aXid, hdr) || !LRWriteRedoLog(aXid, LR_FHDR_SET_DATAFILE_SIZE, hdr, lwNew))
            return FALSE;
        d.lwSize = lwNew;
        ts_fhdr_put_desc(hdr, &d);
        // Keeps the index in step with the header, since page counts and the choice of a file to
        // extend read it from here.
        e->dwTotalExtents = dwNewExtents;
        break;
    }
    default:
        KV_ASSERT(!"unknown set type");
        return FALSE;
    }
    hdr->lwPageSequence++;
    return BUFMarkDirtyNoLog(hdr) && BUFFlushPage(hdr);
}

} // namespace

// The entry lock is held until return, so it also covers the sync of the redo. A failed change
// skips the sync.
Bool_t ts_set_datafile_size(AcXid_t aXid, Id16_t wFileId, Uint8_t bySetType, Uint64_t lwSize)
{
    TSFileShared file(wFileId);
    DataFileIndexP_t e = file.Entry();
    if (e == nullptr)
        return FALSE;
    PageP_t hdr = BUFLatch(wFileId, 0, (Mode_t)-1, nullptr);
    if (hdr == nullptr)
        return FALSE;
    Bool_t bOk = ts_set_size_latched(aXid, e, hdr, bySetType, lwSize);
    BUFUnlatch(hdr);
    return bOk && ts_sync_redo(aXid);
}

Bool_t TSSetDataFileSize(AcXid_t aXid, Id16_t wFileId, Size64_t lwSize)
{
    return ts_set_datafile_size(aXid, wFileId, TS_SET_DATAFILE_SIZE, lwSize);
}

Bool_t TSSetDataFileNext(AcXid_t aXid, Id16_t wFileId, Size64_t lwNextSize)
{
    return ts_set_datafile_size(aXid, wFileId, TS_SET_DATAFILE_NEXT, lwNextSize);
}

// A size of 0 removes the limit; any other value must not round to less than the file's current
// size.
Bool_t TSSetDataFileMaxSize(AcXid_t aXid, Id16_t wFileId, Size64_t lwMaxSize)
{
    return ts_set_datafile_size(aXid, wFileId, TS_SET_DATAFILE_MAXSIZE, lwMaxSize);
}

// Extends one file by one step and returns at once. The caller holds the first entry's spinAlloc;
// byCanPassed marks the files ruled out during this call.
Bool_t ts_extend_tablespace(AcXid_t aXid, DataFileIndexP_t pFirst)
{
    KV_ASSERT(OSMutexHeldByMe(&pFirst->spinAlloc));
    Uint32_t dwReason = 0, dwReasonFile = 0;
    for (DataFileIndexP_t f = pFirst; f != nullptr; f = f->pdfiNext)
        f->byCanPassed = 0;
    for (;;) {
        DataFileIndexP_t pCand = nullptr;
        for (DataFileIndexP_t f = pFirst; f != nullptr; f = f->pdfiNext) {
            if (f->byCanPassed)
                continue;
            if (f->dwNextExtents == 0) {
                f->byCanPassed = 1;
                // Of several reasons one is reported: a missing step outranks a reached limit, and
                // the first file with the winning reason is named.
                if (dwReason != TSERR_NO_NEXT_SIZE) {
                    dwReason = TSERR_NO_NEXT_SIZE;
                    dwReasonFile = f->wFileId;
                }
            } else if (f->dwTotalExtents == f->dwMaxExtents) {
                f->byCanPassed = 1;
                if (dwReason != TSERR_AT_MAX_SIZE && dwReason != TSERR_NO_NEXT_SIZE) {
                    dwReason = TSERR_AT_MAX_SIZE;
                    dwReasonFile = f->wFileId;
                }
            } else if (pCand == nullptr || f->dwTotalExtents < pCand->dwTotalExtents) {
                // The smallest file is chosen, which evens out growth: of files with 10, 4 and 7
                // extents the one with 4 is extended. On a tie the earlier in the chain wins.
                pCand = f;
            }
        }
        if (pCand == nullptr)
            break;
        if (TSSetDataFileSize(aXid, pCand->wFileId, 0))
            return TRUE;
        // Any other failure ends the search, with its own code left as the last error.
        if (ELOGGetLastError() != TSERR_DEVICE_FULL)
            return FALSE;
        // The device is full: try the next file.
        pCand->byCanPassed = 1;
        if (dwReason == 0) {
            dwReason = TSERR_DEVICE_FULL;
            dwReasonFile = pCand->wFileId;
        }
    }
    // When the reason is a full device, the failed extension has already left that code as the
    // last error.
    if (dwReason != TSERR_DEVICE_FULL)
        ELOGSetLastError_(dwReason != 0 ? dwReason : TSERR_NO_FREE_EXTENT, dwReasonFile);
    return FALSE;
}
