// The data-file index's entries in the log-record codec's tables: one redo
// applier per record type it writes (the database-level records as well,
// for a replay that looks them up there too) and the undo operation of an
// extent allocation.
#include "src/storage/tablespace/ts_internal.h"

#include "src/storage/ctrlfile/crf_codec.h"
#include "src/storage/logrec/lr.h"

namespace {

Uint64_t ts_field(const LRDecoded_t *pDec, Count_t i)
{
    return pDec->aValue[i].v;
}

// A descriptor image of a decoded record.
Bool_t ts_field_desc(const LRDecoded_t *pDec, Count_t i, DataFileDescP_t pdfDesc)
{
    const LRValue_t &v = pDec->aValue[i];
    return v.p != nullptr && crf_decode_datafile_desc(v.p, v.v, pdfDesc);
}

Bool_t ts_apply_create(AcXid_t, PhyXid_t, PageP_t, const LRDecoded_t *pDec)
{
    DataFileDesc_t d;
    return ts_field_desc(pDec, 1, &d) && ts_create_tablespace_redo(ts_field(pDec, 0), &d);
}

Bool_t ts_apply_drop(AcXid_t, PhyXid_t, PageP_t, const LRDecoded_t *pDec)
{
    return ts_drop_datafile_redo((Id16_t)ts_field(pDec, 0), ts_field(pDec, 1));
}

Bool_t ts_apply_fhdr_init(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    DataFileDesc_t d;
    return ts_field_desc(pDec, 0, &d) && ts_fhdr_init_redo(p, &d);
}

Bool_t ts_apply_gam_init(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *)
{
    return ts_gam_init_redo(p);
}

Bool_t ts_apply_size(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    return ts_fhdr_set_datafile_size_redo(p, ts_field(pDec, 0));
}

Bool_t ts_apply_next(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    return ts_fhdr_set_datafile_nextsize_redo(p, ts_field(pDec, 0));
}

Bool_t ts_apply_max(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    return ts_fhdr_set_datafile_maxsize_redo(p, ts_field(pDec, 0));
}

Bool_t ts_apply_alloc(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    return ts_gam_alloc_extent_redo(p, (Uint32_t)ts_field(pDec, 0));
}

Bool_t ts_apply_free(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    return ts_gam_free_extent_redo(p, (Uint32_t)ts_field(pDec, 0), ts_field(pDec, 1));
}

// Rollback takes the allocation back on the shared page (logged); a
// consistent read only clears the bit on its private copy.
Bool_t ts_undo_alloc(const LRUndoCall_t *pCall)
{
    const LRValue_t *pOff = LRDecodedField(pCall->pDec, "dwOffset");
    if (pOff == nullptr)
        return FALSE;
    const Uint32_t dwOffset = (Uint32_t)pOff->v;
    if (pCall->bRollback)
        return ts_gam_alloc_extent_undo(pCall->aXid, pCall->ppPage, dwOffset);
    if (dwOffset != 0 && dwOffset < TS_GAM_EXTENTS && ts_gam_bit(pCall->ppPage, dwOffset)) {
        ts_gam_put_bit(pCall->ppPage, dwOffset, false);
        ts_gam_set_free(pCall->ppPage, ts_gam_free(pCall->ppPage) + 1);
    }
    return TRUE;
}

} // namespace

void TSRegisterRedoAppliers(void)
{
    LRRegisterRedoApplier(LR_CREATE_TABLESPACE, ts_apply_create);
    LRRegisterRedoApplier(LR_DROP_DATAFILE, ts_apply_drop);
    LRRegisterRedoApplier(LR_FHDR_INIT, ts_apply_fhdr_init);
    LRRegisterRedoApplier(LR_GAM_INIT, ts_apply_gam_init);
    LRRegisterRedoApplier(LR_FHDR_SET_DATAFILE_SIZE, ts_apply_size);
    LRRegisterRedoApplier(LR_FHDR_SET_DATAFILE_NEXT_SIZE, ts_apply_next);
    LRRegisterRedoApplier(LR_FHDR_SET_DATAFILE_MAX_SIZE, ts_apply_max);
    LRRegisterRedoApplier(LR_GAM_ALLOC_EXTENT, ts_apply_alloc);
    LRRegisterRedoApplier(LR_GAM_FREE_EXTENT, ts_apply_free);
    LRRegisterUndoOp(LR_GAM_ALLOC_EXTENT, ts_undo_alloc);
}
