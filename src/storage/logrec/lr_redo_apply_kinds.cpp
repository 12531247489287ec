// The registration of every page kind's redo appliers that the engine
// carries, called once by the storage manager at start-up.
#include "access/heap_page.h"
#include "access/iblock.h"
#include "access/lob_liblock.h"
#include "access/plblock.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/segment/seg.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/undoseg/useg_page.h"

namespace {

// The non-leaf appliers take no physical transaction id.
template <Bool_t (*Fn)(AcXid_t, PageP_t, const LRDecoded_t *)>
Bool_t lr_nonleaf(AcXid_t aXid, PhyXid_t, PageP_t ppPage, const LRDecoded_t *pDec)
{
    return Fn(aXid, ppPage, pDec);
}

void lr_register_index_appliers(void)
{
    for (Uint32_t t = LR_PLBLOCK_INIT_IN_SPLIT; t <= LR_PLBLOCK_BULK_LOAD_UNDO; t++) {
        LRRegisterRedoApplier(t, plblock_redo_applier(t));
    }
    LRRegisterRedoApplier(LR_IBLOCK_INIT_IN_SPLIT, lr_nonleaf<iblock_init_redo>);
    LRRegisterRedoApplier(LR_IBLOCK_REMOVE_HALF_IN_SPLIT, lr_nonleaf<iblock_remove_half_redo>);
    LRRegisterRedoApplier(LR_IBLOCK_INSERT_ITEM, lr_nonleaf<iblock_insert_item_redo>);
    LRRegisterRedoApplier(LR_IBLOCK_DELETE_ITEM, lr_nonleaf<iblock_delete_item_redo>);
    LRRegisterRedoApplier(LR_IBLOCK_REVISE_ITEM, lr_nonleaf<iblock_revise_item_redo>);
    LRRegisterRedoApplier(LR_IBLOCK_SET_PREV_SIBLING, lr_nonleaf<iblock_set_prev_sibling_redo>);
}

} // namespace

void LRRegisterAllRedoAppliers(void)
{
    TSRegisterRedoAppliers();
    SEGRegisterAppliers();
    lr_register_index_appliers();
    LIBlockRegisterRedoAppliers();
    PHBlockRegisterLogOps();
    USRegisterRedoAppliers();
}
