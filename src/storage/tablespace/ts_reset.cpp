// Resetting a tablespace: every extent of every file free again. Each map
// page is formatted afresh under a logged record (LR_GAM_INIT), so that
// recovery repeats the reset like any other change.
#include "src/storage/tablespace/ts_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/logrec/lr.h"

namespace {

// Called with the file's entry lock held exclusively.
Bool_t ts_reset_datafile(AcXid_t aXid, DataFileIndexP_t e)
{
    KV_ASSERT(OSMutexHeldByMe(&e->rwlAccess));
    PageP_t hdr = BUFLatch(e->wFileId, 0, (Mode_t)-1, nullptr);
    if (hdr == nullptr)
        return FALSE;
    DataFileDesc_t d;
    Bool_t bOk = ts_fhdr_get_desc(hdr, &d);
    for (Uint32_t k = 0; bOk && k < ts_gam_count(d.lwSize >> 16); k++) {
        PageP_t p = BUFLatch(e->wFileId, ts_gam_page_of(k), (Mode_t)-1, nullptr);
        bOk = p != nullptr && BUFPreUpdate(aXid, p) && LRWriteRedoLog(aXid, LR_GAM_INIT, p);
        if (bOk) {
            ts_gam_init_redo(p);
            p->lwPageSequence++;
        }
        if (p != nullptr)
            BUFUnlatch(p);
    }
    BUFUnlatch(hdr);
    // The allocation cursor starts again at the first map page and the
    // tablespace's quota is chosen afresh.
    e->pipCurGam.dwPageId = 1;
    e->dwCurAlloc = 1;
    DataFileIndexP_t pFirst = &TS_m_adfiDataFileIndex[e->wTableSpaceId];
    OSMutexHolder alloc(&pFirst->spinAlloc, TRUE, __func__);
    pFirst->pdfiCurAlloc = nullptr;
    pFirst->dwRemainAlloc = 0;
    return bOk;
}

} // namespace

Bool_t TSResetTablespace(AcXid_t aXid, Id16_t wTablespaceId)
{
    return ts_walk_tablespace(aXid, wTablespaceId, ts_reset_datafile);
}
