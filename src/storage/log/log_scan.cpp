// The serial log scan (records in LSN order from the log files and the open
// archive file) and the enumerations of log groups and segments.
#include <cstdlib>
#include <cstring>

#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log_internal.h"
#include "src/storage/log/log_walk.h"

namespace {

// Returns null when the thread has no gt_Vars, so the open and find-begin functions hand back a
// null handle instead of allocating from some other heap.
Handle_t private_heap(void)
{
    return gt_Vars != nullptr ? gt_Vars->hPrivateHeap : nullptr;
}

} // namespace

// One allocation holds the handle and, right behind it, a buffer of LOG_MAX_RECORD_SIZE bytes for
// the stored form of a record. An lsnStart of 0 begins the scan at the restart LSN.
Handle_t LOGOpenScan(Lsn_t lsnStart)
{
    Handle_t hHeap = private_heap();
    if (hHeap == nullptr)
        return nullptr;
    LogScanHandleP_t h =
        static_cast<LogScanHandleP_t>(OSAllocHeap(hHeap, sizeof(LogScanHandle_t) + LOG_MAX_RECORD_SIZE));
    if (h == nullptr)
        return nullptr;
    // Clears the handle but not the record buffer behind it, which the walk fills before it is
    // read.
    memset(h, 0, sizeof *h);
    h->sRecord = reinterpret_cast<Caddr_t>(h + 1);
    h->lsnNextRead = lsnStart != 0 ? lsnStart : LOGGetRestartLsn();
    DatabaseDesc_t db;
    // When the descriptor cannot be read, both values stay 0 from the memset and the scan still
    // opens.
    if (CRFGetDatabaseDesc(&db)) {
        h->lwVerifyCode = db.lwVerifyCode;
        h->lwCurrentLVN = db.lwCurrentLVN;
    }
    return h;
}

// Walks the files from lsnNextRead, gathers one record in sRecord and expands it into sBuffer,
// which must have room for LOG_MAX_RECORD_SIZE bytes. The position moves on success alone, so a
// call after a failed one starts at the same LSN again.
Bool_t LOGReadNext(Handle_t hScan, void *sBuffer, Size32_t *pdwSize, Lsn_t *plsnScan)
{
    LogScanHandleP_t h = static_cast<LogScanHandleP_t>(hScan);
    if (h == nullptr || h->lsnNextRead == 0) {
        *plsnScan = 0;
        return FALSE;
    }
    // The walk state is built anew on each call; what carries over between calls is lsnNextRead.
    LogWalk_t w{};
    w.sOut = h->sRecord;
    w.dwCapacity = LOG_MAX_RECORD_SIZE;
    LRMode_t r = log_walk_files(&w, h->lsnNextRead);
    // When no record comes back, plsnScan tells where the scan stopped: the start of the record if
    // the log ends inside a split one, otherwise the walk's stop LSN, with the scan position
    // standing in when that is 0.
    if (r != LOG_READ_SUCCESS) {
        *plsnScan = r == LOG_READ_ERROR ? w.lsnStop : (w.bInSplit ? w.lsnRecord : w.lsnStop);
        if (*plsnScan == 0)
            *plsnScan = h->lsnNextRead;
        return FALSE;
    }
    if (!log_expand_record(h->sRecord, w.dwSize, w.bComp, sBuffer, LOG_MAX_RECORD_SIZE, pdwSize))
        return FALSE;
    *plsnScan = w.lsnRecord;
    h->lsnRead = w.lsnRecord;
    h->lsnNextRead = w.lsnNext;
    return TRUE;
}

Bool_t LOGCloseScan(Handle_t hScan)
{
    if (hScan != nullptr)
        OSFreeHeap(hScan);
    return TRUE;
}

// ---- log groups

typedef struct tagLOGFileScanHandle {
    // Index of the next file to try. The zeroed allocation makes it start at file 0.
    Uint16_t wNextFileId;
    Uint8_t abyPad[14];
} LOGFileScanHandle_t, *LOGFileScanHandleP_t;

Handle_t LOGFindLogGroupBegin(void)
{
    Handle_t hHeap = private_heap();
    return hHeap != nullptr ? OSCallocHeap(hHeap, sizeof(LOGFileScanHandle_t)) : nullptr;
}

namespace {

// The descriptor of an open file with its current size.
Bool_t open_group_desc(Uint32_t f, LogFileDescP_t pd)
{
    // Open state and size are copied under the file's shared lock, which is released before the
    // control file is asked for the descriptor.
    LogFileIndexP_t pfi = &LOG_g_pliLogInfo->alfiLogFileIndex[f];
    OSAcquireMutexS(&pfi->rwlLogFileInfoLock, "LOGFindLogGroupNext");
    Bool_t bOpen = pfi->bInUse && pfi->hFile != nullptr;
    Uint64_t lwReal = pfi->lwRealBlocks;
    OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
    if (!bOpen || !CRFGetLogGroupDesc((Id16_t)f, pd))
        return FALSE;
    // The size known in memory replaces the one that came with the control file's descriptor.
    pd->lwRealBlocks = lwReal;
    return TRUE;
}

} // namespace

Bool_t LOGFindLogGroupNext(Handle_t hFind, LogFileDescP_t plgDesc)
{
    LOGFileScanHandleP_t h = static_cast<LOGFileScanHandleP_t>(hFind);
    if (h == nullptr)
        return FALSE;
    while (h->wNextFileId < LOG_MAX_GROUPS) {
        // The cursor moves before the test, so a file that is not open is passed over, and a call
        // after the end returns FALSE again.
        Uint32_t f = h->wNextFileId++;
        if (open_group_desc(f, plgDesc))
            return TRUE;
    }
    return FALSE;
}

Bool_t LOGFindLogGroupClose(Handle_t hFind)
{
    if (hFind != nullptr)
        OSFreeHeap(hFind);
    return TRUE;
}

Bool_t LOGGetLogGroupDesc(Id16_t wFileId, LogFileDescP_t plfDesc)
{
    // The range test comes first because open_group_desc indexes the file table with the id
    // unchecked.
    if (wFileId >= LOG_MAX_GROUPS || !open_group_desc(wFileId, plfDesc)) {
        ELOGSetLastError_(LOGERR_BAD_GROUP, (Uint64_t)wFileId);
        return FALSE;
    }
    return TRUE;
}

// ---- segments

LogSegContextP_t LOGFindLogSegBegin(void)
{
    Handle_t hHeap = private_heap();
    LogSegContextP_t p = hHeap != nullptr
                             ? static_cast<LogSegContextP_t>(OSCallocHeap(hHeap, sizeof(LogSegContext_t)))
                             : nullptr;
    if (p != nullptr) {
        // File 0 and segment 0 are valid positions, so separate marker values say that nothing has
        // been returned yet.
        p->wFileId = LOG_NO_FILE;
        p->dwSegId = LOG_NO_SEG;
    }
    return p;
}

// The context doubles as the cursor and holds the segment returned last. After file 2, segment 4
// the search goes on at segment 5 of file 2, and if that file has five segments, at segment 0 of
// file 3. The lock is dropped between calls, so the indexes refer to a table that may have changed
// meanwhile.
Bool_t LOGFindLogSegNext(LogSegContextP_t c)
{
    if (c == nullptr)
        return FALSE;
    Uint32_t f = c->wFileId == LOG_NO_FILE ? 0 : c->wFileId;
    Uint32_t i = c->dwSegId == LOG_NO_SEG ? 0 : c->dwSegId + 1;
    for (; f < LOG_MAX_GROUPS; ++f, i = 0) {
        LogFileIndexP_t pfi = &LOG_g_pliLogInfo->alfiLogFileIndex[f];
        OSAcquireMutexS(&pfi->rwlLogFileInfoLock, "LOGFindLogSegNext");
        if (pfi->bInUse && i < pfi->dwLSNums) {
            const LogSegmentIndex_t &s = pfi->plsiSegHeader[i];
            c->wFileId = (Id16_t)f;
            c->dwSegId = i;
            // lwBlocks leaves out the segment's head block, hence the 1 added: 63 blocks of log
            // make a segment of 64.
            c->lwSegSize = (s.lwBlocks + 1) * LOG_BLOCK_BYTES;
            c->lwSegOffset = s.lwStartBlock * LOG_BLOCK_BYTES;
            c->lsnStartLSN = s.lsnStartLSN;
            char szTmp[64];
            snprintf(c->sSegStatus, sizeof c->sSegStatus, "%s",
                     log_seg_status_name(s.dwSegStatus, szTmp, sizeof szTmp));
            snprintf(c->sSegType, sizeof c->sSegType, "%s%s",
                     log_seg_type_name(s.dwSegType, szTmp, sizeof szTmp), s.bForBWR ? " bwr" : "");
            OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
            return TRUE;
        }
        OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
    }
    return FALSE;
}

void LOGFindLogSegEnd(LogSegContextP_t plscSeg)
{
    if (plscSeg != nullptr)
        OSFreeHeap(plscSeg);
}
