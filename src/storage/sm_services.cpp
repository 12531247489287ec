// The services the engine's modules take from each other, registered once
// when the storage manager starts the engine: the redo appliers of every
// page kind and the transaction manager's services of the buffer pool.
#include "src/storage/buffer/buf.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/sm_internal.h"
#include "src/storage/txn/txn_services.h"

void sm_install_services(void)
{
    LRRegisterAllRedoAppliers();
    TMServices_t svc = *TMGetServices();
    svc.pfnFlushAll = BUFFlushAll;
    TMSetServices(&svc);
}
