// Media recovery: the recovery handle and its steps.
#include "src/storage/txn/txn_media.h"

#include "src/os/os_elog.h"
#include "src/storage/txn/txn.h"

namespace {

// Recorded by the steps until the replay is in place (module SM, generic).
constexpr Uint32_t kNotBuilt = 0x29300000;

} // namespace

Handle_t TMBeginRecovery(Lsn_t, Lsn_t, RecoveryMethodP_t)
{
    ELOGSetLastError_(kNotBuilt, "media recovery is not available in this build");
    return nullptr;
}

RecoveryState_t TMRecoveryNext(Handle_t, const char *)
{
    ELOGSetLastError_(kNotBuilt, "media recovery is not available in this build");
    return RECOVERY_FAILED;
}

Bool_t TMEndRecovery(Handle_t)
{
    return TRUE;
}

Bool_t TMRecoveryDatabaseUndo(void)
{
    if (TM_m_bRecoveryUndoIsFinished)
        return TRUE;
    ELOGSetLastError_(kNotBuilt, "recovery undo is not available in this build");
    return FALSE;
}
