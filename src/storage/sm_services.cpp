// The services the engine's modules take from each other, registered once
// when the storage manager starts the engine: the redo appliers and undo
// operations of every page kind, and the transaction manager's services of
// the buffer pool, the lock manager and the undo segments.
#include "access/heap.h"
#include "access/plblock.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/lock/lm.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/sm_internal.h"
#include "src/storage/txn/txn_rec.h"
#include "src/storage/txn/txn_services.h"
#include "src/storage/undoseg/useg.h"

void sm_install_services(void)
{
    LRRegisterAllRedoAppliers();
    PLBlockRegisterUndoOps();
    HeapInstallAccServices();
    TMServices_t svc = *TMGetServices();
    svc.pfnFlushAll = BUFFlushAll;
    lm_fill_tm_services(&svc);
    svc.pfnRecoveryRedo = tm_recovery_database_redo;
    TMSetServices(&svc);
    // The undo segments fill their own entries of the table as it stands.
    USRegisterTMServices();
}
