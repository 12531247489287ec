// The storage manager's forwards of media recovery and of the undo of the
// transactions an open with recovery left unfinished.
#include "src/storage/sm.h"
#include "src/storage/txn/txn_media.h"

Handle_t SMBeginRecovery(Lsn_t lsnStart, Lsn_t lsnRestrict, RecoveryMethodP_t prmMethod)
{
    return TMBeginRecovery(lsnStart, lsnRestrict, prmMethod);
}

RecoveryState_t SMRecoveryNext(Handle_t hRecovery, const char *szArchiveLog)
{
    return TMRecoveryNext(hRecovery, szArchiveLog);
}

Bool_t SMEndRecovery(Handle_t hRecovery)
{
    return TMEndRecovery(hRecovery);
}

Bool_t SMRecoveryDatabaseUndo(void)
{
    return TMRecoveryDatabaseUndo();
}
