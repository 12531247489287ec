// Services the data-file index takes from the modules above it: the storage
// manager's online-backup lock and the transaction manager's move of a
// transaction's private redo into the log.
#include "src/storage/tablespace/ts_internal.h"

#include "src/os/os_elog.h"

namespace {
TSHooks_t TS_m_hooks = {};
}

void TSSetHooks(const TSHooks_t *pHooks)
{
    TS_m_hooks = pHooks != nullptr ? *pHooks : TSHooks_t{};
}

const TSHooks_t *ts_hooks(void)
{
    return &TS_m_hooks;
}

Bool_t ts_sync_redo(AcXid_t aXid)
{
    if (TS_m_hooks.fnSyncRedoLog == nullptr)
        return TRUE;
    Lsn_t lsnFirst = 0, lsnLast = 0;
    return TS_m_hooks.fnSyncRedoLog(aXid, (Count_t)-1, &lsnFirst, &lsnLast);
}

Bool_t ts_backup_try(void)
{
    if (TS_m_hooks.fnTryBackupShared == nullptr || TS_m_hooks.fnTryBackupShared())
        return TRUE;
    ELOGSetLastError_(TSERR_BACKUP_RUNNING);
    return FALSE;
}

void ts_backup_release(void)
{
    if (TS_m_hooks.fnTryBackupShared != nullptr && TS_m_hooks.fnReleaseBackupShared != nullptr)
        TS_m_hooks.fnReleaseBackupShared();
}
