// Memory quota: see os_quota.h.
//
// The total, the holder of the right to grow and the group table change only
// under mqu_m_spinMutex.  A waiting request sleeps without the lock (its
// caller may hold the process chunk-map lock meanwhile).
#include "src/os/os_quota.h"

#include <cstring>

#include "os/threadvar.h"
#include "src/os/os_event.h"
#include "src/os/os_mutex.h"
#include "src/os/os_waitstat.h"

// Keeps one process-wide page total that callers raise before they take memory and lower after
// they give it back. A request passes its group's failure mark, the soft limit and the hard limit
// in turn; what falls between the limits is granted to the thread that holds the right to grow. A
// request takes that right when it is free, and a release that brings the total under the soft
// limit gives it up. mqu_init must run first, because it sets up the mutex that guards this state.
Size64_t DB_CFG_MEMQUOTA_SOFTLIMIT = 0xFFFFFFFFull;
Size64_t DB_CFG_MEMQUOTA_HARDLIMIT = 0x2FFFFFFFFull;
Count_t DB_CFG_MEMQUOTA_TIMEOUT = 3;

static SpinLock_t mqu_m_spinMutex;
static Size64_t mqu_m_lwCurMemQuota;
static Id_t mqu_m_dwCurThreadId;
// Slot 0 stays unused, because group id 0 stands for a thread without a group.
static ThreadGroup_t mqu_m_atgThreadGroup[MQU_MAX_GROUPS];

#define MQU_WAIT_MS 1000

void mqu_init(void)
{
    OSInitializeMutex(&mqu_m_spinMutex, SPIN_OS_MQU, INVALID_ID32, INVALID_ID32);
    memset(mqu_m_atgThreadGroup, 0, sizeof(mqu_m_atgThreadGroup));
    mqu_m_lwCurMemQuota = 0;
    mqu_m_dwCurThreadId = 0;
}

void mqu_destroy(void)
{
    OSDestroyMutex(&mqu_m_spinMutex);
}

Bool_t mqu_acquire_memquota(Size_t dwSize)
{
    Count_t dwTries = 0;
    Id_t dwSelf = gt_Vars != NULL ? (Id_t)gt_Vars->dwCurThread : 0;
    for (;;) {
        OSAcquireMutexX(&mqu_m_spinMutex, "mqu_acquire_memquota");
        dwTries++;
        Id_t g = gt_Vars != NULL ? (Id_t)gt_Vars->dwCurGroupId : 0;
        // Tested again on each try, so a thread that slept gives up once another thread of its
        // group has hit the hard limit.
        if (g != 0 && g < MQU_MAX_GROUPS && mqu_m_atgThreadGroup[g].byAllocFailed) {
            OSReleaseMutexX(&mqu_m_spinMutex);
            return FALSE;
        }
        Size64_t lwNew = mqu_m_lwCurMemQuota + dwSize;
        // The comparison is strict: with the default limit, a total of 0xFFFFFFFE plus 1 page
        // gives 0xFFFFFFFF, which already needs the right to grow.
        if (lwNew < DB_CFG_MEMQUOTA_SOFTLIMIT) {
            mqu_m_lwCurMemQuota = lwNew;
            OSReleaseMutexX(&mqu_m_spinMutex);
            return TRUE;
        }
        if (lwNew >= DB_CFG_MEMQUOTA_HARDLIMIT) {
            if (g != 0 && g < MQU_MAX_GROUPS)
                mqu_m_atgThreadGroup[g].byAllocFailed = TRUE;
            OSReleaseMutexX(&mqu_m_spinMutex);
            return FALSE;
        }
        // A free right goes to the first request that gets here, which then passes the next test
        // at once.
        if (mqu_m_dwCurThreadId == 0)
            mqu_m_dwCurThreadId = dwSelf;
        if (mqu_m_dwCurThreadId == dwSelf) {
            mqu_m_lwCurMemQuota = lwNew;
            OSReleaseMutexX(&mqu_m_spinMutex);
            return TRUE;
        }
        // Copied under the lock, since the holder may change as soon as the lock is released.
        Thread_t dwHolder = (Thread_t)mqu_m_dwCurThreadId;
        OSReleaseMutexX(&mqu_m_spinMutex);
        OSSleepEx(SLEEP_OS_MQU, MQU_WAIT_MS, dwHolder);
        // With the default of 3, a request tries three times and sleeps after each, then fails
        // without marking its group.
        if (dwTries == DB_CFG_MEMQUOTA_TIMEOUT)
            return FALSE;
    }
}

void mqu_release_memquota(Size_t dwSize)
{
    OSAcquireMutexX(&mqu_m_spinMutex, "mqu_release_memquota");
    mqu_m_lwCurMemQuota -= dwSize;
    if (mqu_m_lwCurMemQuota < DB_CFG_MEMQUOTA_SOFTLIMIT)
        mqu_m_dwCurThreadId = 0;
    OSReleaseMutexX(&mqu_m_spinMutex);
}

// Answers MQU_MAX_GROUPS when all slots are in use; the other functions treat that id as no group.
Id_t mqu_assign_group(void)
{
    OSAcquireMutexX(&mqu_m_spinMutex, "mqu_assign_group");
    Id_t g = 1;
    for (; g < MQU_MAX_GROUPS; g++) {
        if (!mqu_m_atgThreadGroup[g].byInUse) {
            mqu_m_atgThreadGroup[g].byInUse = TRUE;
            mqu_m_atgThreadGroup[g].byAllocFailed = FALSE;
            break;
        }
    }
    OSReleaseMutexX(&mqu_m_spinMutex);
    return g;
}

void mqu_deassign_group(Id_t dwGroupId)
{
    if (dwGroupId == 0 || dwGroupId >= MQU_MAX_GROUPS)
        return;
    OSAcquireMutexX(&mqu_m_spinMutex, "mqu_deassign_group");
    // The failure mark is left as it is; mqu_assign_group clears it when the slot is handed out
    // again.
    mqu_m_atgThreadGroup[dwGroupId].byInUse = FALSE;
    OSReleaseMutexX(&mqu_m_spinMutex);
}

void mqu_register_group(Id_t dwGroupId)
{
    if (gt_Vars != NULL)
        gt_Vars->dwCurGroupId = dwGroupId;
}

Size64_t mqu_current_quota(void)
{
    OSAcquireMutexX(&mqu_m_spinMutex, "mqu_current_quota");
    Size64_t v = mqu_m_lwCurMemQuota;
    OSReleaseMutexX(&mqu_m_spinMutex);
    return v;
}

Id_t mqu_current_holder(void)
{
    OSAcquireMutexX(&mqu_m_spinMutex, "mqu_current_holder");
    Id_t v = mqu_m_dwCurThreadId;
    OSReleaseMutexX(&mqu_m_spinMutex);
    return v;
}

Bool_t mqu_group_failed(Id_t dwGroupId)
{
    if (dwGroupId == 0 || dwGroupId >= MQU_MAX_GROUPS)
        return FALSE;
    OSAcquireMutexX(&mqu_m_spinMutex, "mqu_group_failed");
    Bool_t b = mqu_m_atgThreadGroup[dwGroupId].byAllocFailed;
    OSReleaseMutexX(&mqu_m_spinMutex);
    return b;
}
