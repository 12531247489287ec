// The services the engine's modules take from each other, registered once
// when the storage manager starts the engine: the redo appliers and undo
// operations of every page kind, the log-record writers' page services of
// the buffer pool and the tablespaces, and the transaction manager's
// services of the buffer pool, the lock manager and the undo segments.
#include "access/acc_services.h"
#include "access/btree.h"
#include "access/heap.h"
#include "access/heap_page.h"
#include "access/lob.h"
#include "access/lob_liblock.h"
#include "access/plblock.h"
#include "src/access/systable/cache/cat_heapsource.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/lock/lm.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/sm_internal.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn_rec.h"
#include "src/storage/txn/txn_services.h"
#include "src/storage/undoseg/useg.h"

namespace {

Count_t sm_lr_mark_dirty_no_log(PageP_t ppPage)
{
    return BUFMarkDirtyNoLog(ppPage) ? 1 : 0;
}

PageP_t sm_lr_latch(Id16_t wFileId, Id32_t dwPageId)
{
    return BUFLatch(wFileId, dwPageId, (Mode_t)-1, nullptr);
}

// The page services the log-record writers and LRUndo need; the
// transaction manager adds its own entries at its start-up.
void sm_install_lr_page_services(void)
{
    AccServices_t acc = {};
    BUFFillAccServices(&acc);
    LRHooks_t hooks = *LRGetHooks();
    hooks.pfnPageId = acc.pfnPageId;
    hooks.pfnMarkDirtyNoLog = sm_lr_mark_dirty_no_log;
    hooks.pfnIsTempFile = TSIsTempTablespaceByFileId;
    hooks.pfnLatch = sm_lr_latch;
    hooks.pfnAlloc = BUFAlloc;
    hooks.pfnUnlatch = BUFUnlatch;
    LRSetHooks(&hooks);
}

} // namespace

// The commit's clean-out of a heap data page or a leaf index page.
static Bool_t sm_page_fast_cleanout(AcXid_t aXid, PhyXid_t pXid, Scn_t commitScn, PageP_t ppPage)
{
    switch (ppPage->byPageType) {
    case 19:
        return PHBlockFastCleanout(aXid, pXid, commitScn, ppPage);
    case 21:
        return PLBlockFastCleanout(aXid, pXid, commitScn, ppPage);
    default:
        return TRUE;
    }
}

void sm_install_services(void)
{
    LRRegisterAllRedoAppliers();
    sm_install_lr_page_services();
    PLBlockRegisterUndoOps();
    LIBlockRegisterUndoOps();
    LOBRegisterCodec();
    BTRegisterUndoOps();
    HeapInstallAccServices();
    TMServices_t svc = *TMGetServices();
    svc.pfnFlushAll = BUFFlushAll;
    svc.pfnPageFastCleanout = sm_page_fast_cleanout;
    svc.pfnBeforeRecoveryUndo = CATCacheStartForRecovery;
    lm_fill_tm_services(&svc);
    svc.pfnRecoveryRedo = tm_recovery_database_redo;
    TMSetServices(&svc);
    // The undo segments fill their own entries of the table as it stands.
    USRegisterTMServices();
}
