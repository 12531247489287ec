// The online-backup lock and the begin and end of an online backup.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "src/os/os_elog.h"
#include "src/os/os_mutex.h"
#include "src/storage/log/log.h"
#include "src/storage/sm.h"
#include "src/storage/sm_internal.h"
#include "src/storage/txn/txn.h"

namespace {

// Must be initialised before any use, so the functions that can run without an engine look at the
// flag below first.
RWLock_t SM_m_rwlOnlineBackup;
// True exactly while the lock above is initialised. It is stored with release order after the
// initialisation, so a thread that reads true with acquire order also sees a usable lock.
std::atomic<bool> SM_m_bOnlineBackupLock{false};

} // namespace

// Formats into a fixed buffer: text beyond 511 bytes is cut off, not overrun. It only records the
// error; the caller still has to return its own failure value.
void sm_fail(const char *szFormat, ...)
{
    char szText[512];
    va_list ap;
    va_start(ap, szFormat);
    vsnprintf(szText, sizeof szText, szFormat, ap);
    va_end(ap);
    ELOGSetLastError_(SMERR_GENERIC, static_cast<const char *>(szText));
}

void sm_online_backup_lock_init(void)
{
    OSInitializeMutex(&SM_m_rwlOnlineBackup, RWLOCK_ONLINE_BACKUP, (Id32_t)-1, (Id32_t)-1);
    SM_m_bOnlineBackupLock.store(true, std::memory_order_release);
}

void sm_online_backup_lock_destroy(void)
{
    // The exchange lets one caller alone see true, so a repeated call, or one without a preceding
    // init, destroys nothing.
    if (SM_m_bOnlineBackupLock.exchange(false))
        OSDestroyMutex(&SM_m_rwlOnlineBackup);
}

Bool_t SMTryOnlineBackupShared(void)
{
    if (!SM_m_bOnlineBackupLock.load(std::memory_order_acquire))
        return TRUE; // no engine started: nothing to exclude
    if (OSTryAcquireMutexS(&SM_m_rwlOnlineBackup, "SMTryOnlineBackupShared"))
        return TRUE;
    ELOGSetLastError_(SMERR_ONLINE_BACKUP);
    return FALSE;
}

void SMReleaseOnlineBackupShared(void)
{
    if (SM_m_bOnlineBackupLock.load(std::memory_order_acquire))
        OSReleaseMutexS(&SM_m_rwlOnlineBackup);
}

// On success the exclusive lock stays held after the return, and SMEndBackup gives it up.
Lsn_t SMBeginBackup(void)
{
    if (!sm_state_allows(kSmOpen))
        return 0;
    if (!OSTryAcquireMutexX(&SM_m_rwlOnlineBackup, "SMBeginBackup")) {
        ELOGSetLastError_(SMERR_ONLINE_BACKUP);
        return 0;
    }
    if (!TMForceCheckpoint()) {
        // A failed checkpoint means no backup has begun, so the lock must go back or later
        // tablespace changes would keep being refused.
        OSReleaseMutexX(&SM_m_rwlOnlineBackup);
        return 0;
    }
    return LOGGetRestartLsn();
}

Lsn_t SMEndBackup(void)
{
    if (!sm_state_allows(kSmOpen))
        return 0;
    // The release comes before the flush and the archiving, so a 0 from a failed archiving still
    // leaves the lock released.
    SMReleaseOnlineBackupLock();
    const Lsn_t lsn = LOGFlush(0, FALSE);
    if (!LOGArchive(lsn, TRUE))
        return 0;
    return lsn;
}

void SMReleaseOnlineBackupLock(void)
{
    if (!SM_m_bOnlineBackupLock.load(std::memory_order_acquire))
        return; // no engine started: no lock to release
    // Held exclusively: release. Free: take and release at once. Held
    // shared: leave it.
    if (OSMutexHeldByMe(&SM_m_rwlOnlineBackup) ||
        OSTryAcquireMutexX(&SM_m_rwlOnlineBackup, "SMReleaseOnlineBackupLock"))
        OSReleaseMutexX(&SM_m_rwlOnlineBackup);
}

Bool_t SMLogForceArchive(void)
{
    if (!sm_state_allows(kSmOpen))
        return FALSE;
    return LOGArchive(LOGFlush(0, FALSE), FALSE);
}

Bool_t SMForceCheckpoint(void)
{
    if (!sm_state_allows(kSmOpen))
        return FALSE;
    return TMForceCheckpoint();
}
