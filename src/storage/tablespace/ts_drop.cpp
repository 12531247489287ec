// Dropping the data files of a tablespace, and replaying a drop.
#include "src/storage/tablespace/ts_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/logrec/lr.h"

namespace {

// The highest page sequence of the header page and the map pages, read
// with the header latched; all ones when a page cannot be had.
Uint64_t ts_drop_sequence(DataFileIndexP_t e, PageP_t hdr)
{
    Uint64_t lwSeq = hdr->lwPageSequence;
    for (Uint32_t k = 0; k < ts_gam_count(e->dwTotalExtents); k++) {
        PageP_t p = BUFLatch(e->wFileId, ts_gam_page_of(k), (Mode_t)-1, nullptr);
        if (p == nullptr)
            return ~(Uint64_t)0;
        if (p->lwPageSequence > lwSeq)
            lwSeq = p->lwPageSequence;
        BUFUnlatch(p);
    }
    return lwSeq;
}

// Leaves the entry unused: its pages out of the pool, its file closed and
// deleted, its control-file block freed (the database sequence raised to
// lwDropSeq).
void ts_forget_file(DataFileIndexP_t e, Uint64_t lwDropSeq)
{
    BUFDropDataFile(e->wFileId);
    OSCloseFile(e->hFile);
    e->hFile = nullptr;
    CRFDropDataFile(e->wFileId, lwDropSeq, FALSE);
    e->byIsValid = 0;
    e->pdfiCurAlloc = nullptr;
    e->dwRemainAlloc = 0;
}

// Called with the file's entry lock held exclusively.
Bool_t ts_drop_datafile(AcXid_t aXid, DataFileIndexP_t e)
{
    KV_ASSERT(OSMutexHeldByMe(&e->rwlAccess));
    PageP_t hdr = BUFLatch(e->wFileId, 0, (Mode_t)-1, nullptr);
    if (hdr == nullptr)
        return FALSE;
    const Uint64_t lwSeq = ts_drop_sequence(e, hdr);
    Bool_t bOk = lwSeq != ~(Uint64_t)0 && LRWriteRedoLog(aXid, LR_DROP_DATAFILE, nullptr, e->wFileId, lwSeq);
    BUFUnlatch(hdr);
    if (!bOk)
        return FALSE;
    if (!BUFDropDataFile(e->wFileId) || !ts_sync_redo(aXid))
        return FALSE;
    if (e->wTableSpaceId != e->wFileId)
        ts_unlink_file(e);
    ts_forget_file(e, lwSeq);
    return TRUE;
}

} // namespace

Bool_t TSDropTableSpace(AcXid_t aXid, Id16_t wTablespaceId)
{
    return ts_walk_tablespace(aXid, wTablespaceId, ts_drop_datafile);
}

Bool_t ts_drop_datafile_redo(Id16_t wFileId, Uint64_t lwFileSeq)
{
    if (wFileId >= TS_MAX_FILES)
        return TRUE;
    DataFileIndexP_t e = &TS_m_adfiDataFileIndex[wFileId];
    if (!e->byIsValid || e->lwFileSeq > lwFileSeq)
        return TRUE;
    if (e->wTableSpaceId != wFileId)
        ts_unlink_file(e);
    ts_forget_file(e, lwFileSeq);
    return TRUE;
}
