// The storage manager's forwards of media recovery and of the undo of the
// transactions an open with recovery left unfinished.
#include "src/storage/sm.h"
#include "src/storage/sm_internal.h"
#include "src/storage/txn/txn_media.h"

Handle_t SMBeginRecovery(Lsn_t lsnStart, Lsn_t lsnRestrict, RecoveryMethodP_t prmMethod)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return nullptr;
    return TMBeginRecovery(lsnStart, lsnRestrict, prmMethod);
}

RecoveryState_t SMRecoveryNext(Handle_t hRecovery, const char *szArchiveLog)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return RECOVERY_FAILED;
    return TMRecoveryNext(hRecovery, szArchiveLog);
}

Bool_t SMEndRecovery(Handle_t hRecovery)
{
    return TMEndRecovery(hRecovery);
}

Bool_t SMRecoveryDatabaseUndo(void)
{
    if (!sm_state_allows(kSmOpen))
        return FALSE;
    return TMRecoveryDatabaseUndo();
}
