// Descriptors of data files as queries see them: the header page's
// descriptor, the control file's path and the free space counted from the
// allocation maps; one file, or every file in id order through a scan.
#include <cstring>

#include "src/storage/tablespace/ts_internal.h"

#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/ctrlfile/crf.h"

namespace {

// Data-file scan handle (the thread's local heap).
typedef struct tagTSScanHandle {
    Uint32_t dwType; // always 1
    Uint32_t dwNextDataFileId;
} TSScanHandle_t, *TSScanHandleP_t;

// Called with the entry's lock held shared, the entry in use.
Bool_t ts_read_desc(DataFileIndexP_t e, DataFileDescP_t pdfDesc)
{
    PageP_t p = BUFLatch(e->wFileId, 0, (Mode_t)-1, nullptr);
    if (p == nullptr)
        return FALSE;
    Bool_t bOk = ts_fhdr_get_desc(p, pdfDesc);
    BUFUnlatch(p);
    DataFileDesc_t ctl;
    if (bOk)
        bOk = CRFGetDataFileDesc(e->wFileId, &ctl);
    if (bOk) {
        memcpy(pdfDesc->szPath, ctl.szPath, DATAFILE_PATH_SIZE - 1);
        pdfDesc->szPath[DATAFILE_PATH_SIZE - 1] = 0;
        const Uint32_t dwFree = ts_get_free_extents(e->wFileId, e->dwTotalExtents, &bOk);
        pdfDesc->lwFreeSize = (Uint64_t)dwFree * DATAFILE_EXTENT_BYTES;
    }
    return bOk;
}

} // namespace

Bool_t TSGetDataFileDesc(Id16_t wFileId, DataFileDescP_t pdfDesc)
{
    TSFileShared file(wFileId);
    return file.Entry() != nullptr && ts_read_desc(file.Entry(), pdfDesc);
}

Handle_t TSFindDataFileBegin(void)
{
    TSScanHandleP_t h = (TSScanHandleP_t)OSAllocHeap(ts_local_heap(), sizeof(TSScanHandle_t));
    if (h == nullptr)
        return nullptr;
    h->dwType = 1;
    h->dwNextDataFileId = 0;
    return h;
}

Bool_t TSFindDataFileNext(Handle_t hFind, DataFileDescP_t pdfDesc)
{
    TSScanHandleP_t h = (TSScanHandleP_t)hFind;
    for (; h->dwNextDataFileId < TS_MAX_FILES; h->dwNextDataFileId++) {
        DataFileIndexP_t e = &TS_m_adfiDataFileIndex[h->dwNextDataFileId];
        if (!e->byIsValid)
            continue;
        OSMutexHolder lock(&e->rwlAccess, FALSE, __func__);
        if (!e->byIsValid)
            continue;
        h->dwNextDataFileId++;
        if (ts_read_desc(e, pdfDesc))
            return TRUE;
        ELOGSetLastError_(TSERR_FILE_NOT_IN_USE, (Uint32_t)e->wFileId);
        return FALSE;
    }
    ELOGSetLastError_(TSERR_FILE_NOT_IN_USE, (Uint32_t)TS_MAX_FILES);
    return FALSE;
}

Bool_t TSFindDataFileClose(Handle_t hFind)
{
    if (hFind != nullptr)
        OSFreeHeap(hFind);
    return TRUE;
}
