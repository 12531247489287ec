// Data-file and log-group blocks: create, drop, look up, relocate, scan.
#include <cstring>
#include <string>

#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_filewatch.h"
#include "src/os/os_heap.h"
#include "src/storage/ctrlfile/crf_internal.h"

namespace {

// What differs between the two kinds of entry.
struct CrfKind {
    // Type byte written into the entry's block; it also selects which descriptor of the payload
    // the path helpers use.
    Uint8_t byBlockType;
    Mode8_t byWatchType;
    // Block number by file or group id. 0 means no entry, which is unambiguous because block 0
    // holds the database descriptor.
    Uint32_t *adwPos;
    // Exclusive upper bound for ids; it must be checked before adwPos is indexed.
    Count_t dwMaxIds;
    // Number of bytes copied between the block's payload and the caller's descriptor.
    Size_t dwDescSize;
};

// Points at the module's own position table, so what the functions below change through it is what
// mount filled, and it needs the block lock.
const CrfKind g_kindDataFile = {CRF_BLOCK_DATAFILE, INOTIFY_FILE_DATA, CRF_m_adwDataFilePos,
                                CRF_MAX_DATAFILES, sizeof(DataFileDesc_t)};
const CrfKind g_kindLogGroup = {CRF_BLOCK_LOGGROUP, INOTIFY_FILE_LOG, CRF_m_adwLogGroupPos, CRF_MAX_LOGGROUPS,
                                sizeof(LogFileDesc_t)};

// The result points into the block and is good only until the next read into the same buffer.
char *crf_desc_path(CRFBlockP_t pcb, Uint8_t byType)
{
    return byType == CRF_BLOCK_DATAFILE ? pcb->dfDesc.szPath : pcb->lgDesc.szPath;
}

// Works on the caller's copy, not on the block. A path that fills the whole field loses its last
// byte to the terminator.
void crf_terminate_path(void *pDesc, Uint8_t byType)
{
    if (byType == CRF_BLOCK_DATAFILE)
        static_cast<DataFileDescP_t>(pDesc)->szPath[DATAFILE_PATH_SIZE - 1] = '\0';
    else
        static_cast<LogFileDescP_t>(pDesc)->szPath[LOGFILE_PATH_SIZE - 1] = '\0';
}

// The entry's block under the exclusive lock: a new block filled with the
// descriptor, recorded in the position table.
Bool_t crf_create_entry(const CrfKind &kind, Id16_t wId, const void *pDesc, const char *szPath,
                        Bool_t bReadFirst)
{
    // The watch comes first, outside the lock, so a file that cannot be watched never gets a
    // block.
    if (!InotifyAddWatch(wId, szPath, kind.byWatchType))
        return FALSE;
    Bool_t bOk = FALSE;
    {
        OSMutexHolder lock(&CRF_m_rwlBlockInfo, TRUE, "crf_create_entry");
        if (wId >= kind.dwMaxIds || kind.adwPos[wId] != 0) {
            ELOGSetLastError_(CRFERR_BAD_FILE, szPath);
        } else {
            CRFBufferHolder buf;
            // Without a pool buffer no block is taken, so there is nothing to give back on that
            // path.
            const Id32_t dwBlock = buf.get() != nullptr ? crf_alloc_block() : 0;
            if (dwBlock != 0) {
                CRFBlockP_t pcb = buf.get();
                // Reading first keeps the block's reserved bytes and whatever follows the
                // descriptor; the other way starts from a block of zeros.
                if (bReadFirst && !crf_read_block(pcb, dwBlock)) {
                    crf_push_free_block(dwBlock);
                } else {
                    if (!bReadFirst)
                        memset(pcb, 0, CRF_BLOCK_SIZE);
                    pcb->byType = kind.byBlockType;
                    memcpy(pcb->abyPayload, pDesc, kind.dwDescSize);
                    if (crf_write_block(pcb, dwBlock)) {
                        // Recorded only after the write succeeded, so the table never points at a
                        // block whose entry was not stored. On failure the block goes back to the
                        // free stack.
                        kind.adwPos[wId] = dwBlock;
                        bOk = TRUE;
                    } else {
                        crf_push_free_block(dwBlock);
                    }
                }
            }
        }
    }
    if (!bOk)
        InotifyRemoveWatch(wId, kind.byWatchType, TRUE);
    return bOk;
}

// Frees the entry's block on disk, then in memory, and deletes the file itself unless bLogical is
// set. lwFileSeq counts for data files only.
Bool_t crf_drop_entry(const CrfKind &kind, Id16_t wId, Count64_t lwFileSeq, Bool_t bLogical)
{
    char szPath[CRF_PATH_SIZE] = {0};
    {
        OSMutexHolder lock(&CRF_m_rwlBlockInfo, TRUE, "crf_drop_entry");
        if (wId >= kind.dwMaxIds || kind.adwPos[wId] == 0)
            return FALSE;
        const Id32_t dwBlock = kind.adwPos[wId];
        CRFBufferHolder buf;
        CRFBlockP_t pcb = buf.get();
        if (pcb == nullptr || !crf_read_block(pcb, dwBlock))
            return FALSE;
        // The path has to be saved now, because reading block 0 further down reuses this buffer.
        // For a logical drop szPath stays empty.
        if (!bLogical)
            crf_copy_disk_text(szPath, CRF_PATH_MAXLEN + 1, crf_desc_path(pcb, kind.byBlockType),
                               CRF_PATH_SIZE);
        pcb->byType = CRF_BLOCK_FREE;
        // The free mark must be on disk before the block is pushed and the id cleared; if this
        // write fails, the entry remains in use.
        if (!crf_write_block(pcb, dwBlock))
            return FALSE;
        crf_push_free_block(dwBlock);
        kind.adwPos[wId] = 0;
        if (kind.byBlockType == CRF_BLOCK_DATAFILE) {
            if (!crf_read_block(pcb, 0))
                return FALSE;
            // The database sequence only moves up: with 10 stored, a dropped file's 12 is written,
            // while 8 changes nothing and saves the write.
            if (pcb->dbDesc.lwDatabaseSeq < lwFileSeq) {
                pcb->dbDesc.lwDatabaseSeq = lwFileSeq;
                if (!crf_write_block(pcb, 0))
                    return FALSE;
            }
        }
    }
    InotifyRemoveWatch(wId, kind.byWatchType, TRUE);
    if (!bLogical && szPath[0] != '\0')
        OSDeleteFile(szPath);
    return TRUE;
}

Bool_t crf_get_entry(const CrfKind &kind, Id16_t wId, void *pDesc)
{
    if (pDesc == nullptr)
        return FALSE;
    OSMutexHolder lock(&CRF_m_rwlBlockInfo, FALSE, "crf_get_entry");
    if (wId >= kind.dwMaxIds || kind.adwPos[wId] == 0)
        return FALSE;
    CRFBufferHolder buf;
    if (buf.get() == nullptr || !crf_read_block(buf.get(), kind.adwPos[wId]))
        return FALSE;
    // The payload starts with the descriptor, so one copy of the kind's size serves both kinds.
    memcpy(pDesc, buf.get()->abyPayload, kind.dwDescSize);
    crf_terminate_path(pDesc, kind.byBlockType);
    return TRUE;
}

// The handle comes from the calling thread's private heap and keeps one pool buffer until the
// close call. Each open scan therefore takes one of the 64 buffers, and a scan that is never
// closed does not return its own.
Handle_t crf_find_begin(Mode32_t dwType)
{
    if (gt_Vars == nullptr || gt_Vars->hPrivateHeap == nullptr)
        return nullptr;
    CRFScanHandleP_t h =
        static_cast<CRFScanHandleP_t>(OSAllocHeap(gt_Vars->hPrivateHeap, sizeof(CRFScanHandle_t)));
    if (h == nullptr)
        return nullptr;
    // The later calls compare this with their own kind, so a data-file handle passed to a
    // log-group function is refused.
    h->dwType = dwType;
    h->dwCount = 0;
    h->pcbBlock = crf_alloc_mem();
    if (h->pcbBlock == nullptr) {
        OSFreeHeap(h);
        return nullptr;
    }
    return h;
}

// Each step takes the lock anew, so entries may come and go between steps. FALSE means the end, a
// wrong handle or a failed read.
Bool_t crf_find_next(const CrfKind &kind, Mode32_t dwType, Handle_t hFind, void *pDesc)
{
    CRFScanHandleP_t h = static_cast<CRFScanHandleP_t>(hFind);
    if (h == nullptr || h->dwType != dwType || pDesc == nullptr)
        return FALSE;
    {
        OSMutexHolder lock(&CRF_m_rwlBlockInfo, FALSE, "crf_find_next");
        // dwCount is the next id to look at. With ids 0 and 3 in use, the first call returns 0 and
        // leaves 1; the second skips 1 and 2, returns 3 and leaves 4.
        Count_t i = h->dwCount;
        while (i < kind.dwMaxIds && kind.adwPos[i] == 0)
            ++i;
        if (i >= kind.dwMaxIds) {
            // Pins the scan at its end, so later calls also return FALSE even if a lower id has
            // been filled meanwhile.
            h->dwCount = kind.dwMaxIds;
            return FALSE;
        }
        if (!crf_read_block(h->pcbBlock, kind.adwPos[i]))
            return FALSE;
        // Advanced only after a good read; a call repeated after a failure tries the same entry
        // again.
        h->dwCount = i + 1;
    }
    // Needs no lock, since the buffer belongs to this scan alone.
    memcpy(pDesc, h->pcbBlock->abyPayload, kind.dwDescSize);
    crf_terminate_path(pDesc, kind.byBlockType);
    return TRUE;
}

Bool_t crf_find_close(Mode32_t dwType, Handle_t hFind)
{
    CRFScanHandleP_t h = static_cast<CRFScanHandleP_t>(hFind);
    if (h == nullptr || h->dwType != dwType)
        return FALSE;
    crf_free_mem(h->pcbBlock);
    OSFreeHeap(h);
    return TRUE;
}

// Looks for the first entry of the kind whose path equals szOld, in id
// order, and writes szNew into it.  -1: no match; else the result.
int crf_set_entry_path(const CrfKind &kind, CRFBlockP_t pcb, const char *szOld, const char *szNew)
{
    const Size_t dwOldLen = strlen(szOld);
    for (Count_t i = 0; i < kind.dwMaxIds; ++i) {
        if (kind.adwPos[i] == 0)
            continue;
        // A read failure gives FALSE, not -1, so CRFSetFilePath stops instead of going on to the
        // log groups.
        if (!crf_read_block(pcb, kind.adwPos[i]))
            return FALSE;
        char *szPath = crf_desc_path(pcb, kind.byBlockType);
        // The length is bounded because the stored text may lack a terminator. Comparing lengths
        // first makes the match exact: "/d/f1" does not match "/d/f10".
        if (strnlen(szPath, CRF_PATH_SIZE) != dwOldLen || memcmp(szPath, szOld, dwOldLen) != 0)
            continue;
        // The copy below brings no terminator; the cleared field provides it, as the caller has
        // limited szNew to less than CRF_PATH_SIZE.
        memset(szPath, 0, CRF_PATH_SIZE);
        memcpy(szPath, szNew, strlen(szNew));
        return crf_write_block(pcb, kind.adwPos[i]) ? TRUE : FALSE;
    }
    return -1;
}

} // namespace

Bool_t CRFCreateDataFile(DataFileDescP_t pdfDesc)
{
    if (pdfDesc == nullptr)
        return FALSE;
    char szPath[CRF_PATH_SIZE];
    crf_copy_disk_text(szPath, sizeof szPath, pdfDesc->szPath, sizeof pdfDesc->szPath);
    // The last argument starts the block from zeros; CRFCreateLogGroup passes TRUE and keeps the
    // block's former bytes around the descriptor.
    return crf_create_entry(g_kindDataFile, pdfDesc->wFileId, pdfDesc, szPath, FALSE);
}

Bool_t CRFCreateLogGroup(LogFileDescP_t plgDesc)
{
    if (plgDesc == nullptr)
        return FALSE;
    char szPath[CRF_PATH_SIZE];
    crf_copy_disk_text(szPath, sizeof szPath, plgDesc->szPath, sizeof plgDesc->szPath);
    return crf_create_entry(g_kindLogGroup, plgDesc->wFileId, plgDesc, szPath, TRUE);
}

Bool_t CRFDropDataFile(Id16_t wFileId, Count64_t lwFileSeq, Bool_t bLogical)
{
    return crf_drop_entry(g_kindDataFile, wFileId, lwFileSeq, bLogical);
}

Bool_t CRFDropLogGroup(Id16_t wGroupId, Bool_t bLogical)
{
    return crf_drop_entry(g_kindLogGroup, wGroupId, 0, bLogical);
}

Bool_t CRFGetDataFileDesc(Id16_t wFileId, DataFileDescP_t pdfDesc)
{
    return crf_get_entry(g_kindDataFile, wFileId, pdfDesc);
}

Bool_t CRFGetLogGroupDesc(Id16_t wGroupId, LogFileDescP_t plgDesc)
{
    return crf_get_entry(g_kindLogGroup, wGroupId, plgDesc);
}

// Changes the stored path only and does not rename the file. Data files are searched before log
// groups, and the first match alone is changed.
Bool_t CRFSetFilePath(const char *szOldFile, const char *szNewFile)
{
    for (const char *sz : {szOldFile, szNewFile}) {
        if (sz == nullptr || strlen(sz) >= CRF_PATH_SIZE) {
            ELOGSetLastError_(CRFERR_PATH_TOO_LONG, sz != nullptr ? sz : "(null)", CRF_PATH_MAXLEN);
            return FALSE;
        }
    }
    OSMutexHolder lock(&CRF_m_rwlBlockInfo, TRUE, "CRFSetFilePath");
    CRFBufferHolder buf;
    if (buf.get() == nullptr)
        return FALSE;
    int nResult = crf_set_entry_path(g_kindDataFile, buf.get(), szOldFile, szNewFile);
    if (nResult < 0)
        nResult = crf_set_entry_path(g_kindLogGroup, buf.get(), szOldFile, szNewFile);
    if (nResult < 0) {
        ELOGSetLastError_(CRFERR_NO_SUCH_PATH, szOldFile);
        return FALSE;
    }
    return nResult ? TRUE : FALSE;
}

Handle_t CRFFindDataFileBegin(void)
{
    return crf_find_begin(CRF_SCAN_DATAFILE);
}

Bool_t CRFFindDataFileNext(Handle_t hFind, DataFileDescP_t pdfDesc)
{
    return crf_find_next(g_kindDataFile, CRF_SCAN_DATAFILE, hFind, pdfDesc);
}

Bool_t CRFFindDataFileClose(Handle_t hFind)
{
    return crf_find_close(CRF_SCAN_DATAFILE, hFind);
}

Handle_t CRFFindLogGroupBegin(void)
{
    return crf_find_begin(CRF_SCAN_LOGGROUP);
}

Bool_t CRFFindLogGroupNext(Handle_t hFind, LogFileDescP_t plgDesc)
{
    return crf_find_next(g_kindLogGroup, CRF_SCAN_LOGGROUP, hFind, plgDesc);
}

Bool_t CRFFindLogGroupClose(Handle_t hFind)
{
    return crf_find_close(CRF_SCAN_LOGGROUP, hFind);
}
