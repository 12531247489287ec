// The storage manager's lifecycle: the modules started, mounted, opened,
// closed, dismounted and shut down in a fixed order (see sm.h).
#include <atomic>

#include "os/kv_assert.h"
#include "src/os/os_filewatch.h"
#include "src/os/os_mutex.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "src/storage/segment/seg.h"
#include "src/storage/sm.h"
#include "src/storage/sm_attach.h"
#include "src/storage/sm_internal.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"

ProcessingMode Mode = InitProcessing;

namespace {

std::atomic<Mode_t> SM_m_dwDatabaseState{SM_STATE_NOT_STARTED};

// The armed fault of the test hook: the lifecycle call that leads to
// SM_m_dwFaultTarget fails at its step SM_m_nFaultStep (-1: none).
std::atomic<Mode_t> SM_m_dwFaultTarget{SM_STATE_NOT_STARTED};
std::atomic<int> SM_m_nFaultStep{-1};

void sm_set_state(Mode_t dwState)
{
    SM_m_dwDatabaseState.store(dwState, std::memory_order_release);
}

// A lifecycle step runs only from the one state it leaves; from any other
// it is refused with SMERR_GENERIC and changes nothing.
bool sm_in_state(Mode_t dwWanted)
{
    const Mode_t dwState = SMGetDatabaseState();
    if (dwState == dwWanted)
        return true;
    sm_fail("当前数据库状态是%d，操作非法", (int)dwState);
    return false;
}

} // namespace

bool sm_state_allows(Uint32_t dwStates)
{
    const Mode_t dwState = SMGetDatabaseState();
    if (dwState < 32 && (dwStates & SM_STATE_BIT(dwState)) != 0)
        return true;
    sm_fail("当前数据库状态是%d，操作非法", (int)dwState);
    return false;
}

bool sm_step_faulted(Mode_t dwTarget, int nStep)
{
    if (SM_m_nFaultStep.load() != nStep || SM_m_dwFaultTarget.load() != dwTarget)
        return false;
    SM_m_nFaultStep.store(-1);
    sm_fail("注入的故障：第%d步", nStep);
    return true;
}

void SMInjectStepFault(Mode_t dwTarget, int nStep)
{
    SM_m_nFaultStep.store(-1);
    SM_m_dwFaultTarget.store(dwTarget);
    SM_m_nFaultStep.store(nStep);
}

Mode_t SMGetDatabaseState(void)
{
    return SM_m_dwDatabaseState.load(std::memory_order_acquire);
}

Bool_t SMStartupInstance(void)
{
    if (!sm_in_state(SM_STATE_NOT_STARTED))
        return FALSE;
    // Each start-up, and the shut-down that undoes it.
    struct Step {
        Bool_t (*fnStart)(void);
        Bool_t (*fnStop)(void);
    };
    static const Step aSteps[] = {
        {CRFStartup, CRFShutdown}, {LOGStartup, LOGShutdown}, {BUFStartup, BUFShutdown},
        {TSStartup, TSShutdown},   {TMStartup, TMShutdown},   {InotifyStartup, InotifyShutdown},
    };
    sm_install_services();
    const size_t n = sizeof aSteps / sizeof aSteps[0];
    size_t i = 0;
    for (; i < n; ++i)
        if (sm_step_faulted(SM_STATE_STARTED, (int)i) || !aSteps[i].fnStart())
            break;
    if (i == n && !sm_step_faulted(SM_STATE_STARTED, (int)n) && SMAttach(nullptr)) {
        sm_online_backup_lock_init();
        // Tablespace changes try the online-backup lock and move their
        // transaction's redo into the log through these.
        static const TSHooks_t tsHooks = {SMTryOnlineBackupShared, SMReleaseOnlineBackupShared,
                                          TMSyncRedoLog};
        TSSetHooks(&tsHooks);
        sm_set_state(SM_STATE_STARTED);
        return TRUE;
    }
    while (i-- > 0)
        (void)aSteps[i].fnStop();
    return FALSE;
}

Bool_t SMMountDatabase(const char *szCtrlFile)
{
    if (!sm_in_state(SM_STATE_STARTED))
        return FALSE;
    if (sm_step_faulted(SM_STATE_MOUNTED, 0) || !InotifyMount())
        return FALSE;
    if (sm_step_faulted(SM_STATE_MOUNTED, 1) || !CRFMount(szCtrlFile)) {
        (void)InotifyDisMount();
        return FALSE;
    }
    static Bool_t (*const aMount[])(void) = {LOGMount, BUFMount, TSMount, SEGMount, TMMount};
    static Bool_t (*const aDismount[])(void) = {LOGDismount, BUFDismount, TSDismount, SEGDismount,
                                                TMDismount};
    const size_t n = sizeof aMount / sizeof aMount[0];
    size_t i = 0;
    for (; i < n; ++i)
        if (sm_step_faulted(SM_STATE_MOUNTED, (int)i + 2) || !aMount[i]())
            break;
    if (i == n) {
        sm_set_state(SM_STATE_MOUNTED);
        return TRUE;
    }
    while (i-- > 0)
        (void)aDismount[i]();
    (void)CRFDismount();
    (void)InotifyDisMount();
    return FALSE;
}

Bool_t SMOpenDatabase(Bool_t bNeedRecovery, Bool_t bCreate)
{
    if (!sm_in_state(SM_STATE_MOUNTED))
        return FALSE;
    Bool_t bClosedAbnormally = FALSE;
    if (sm_step_faulted(SM_STATE_OPEN, 0) || !CRFOpen(&bClosedAbnormally))
        return FALSE;
    // A failed open closes what it opened, but leaves the crash mark that
    // CRFOpen set: a recovery that failed half way, or an open that never
    // got to it, must not pass for a clean close, so the next open
    // recovers.
    auto undo = [](int nDone) {
        if (nDone >= 4)
            (void)SEGClose();
        if (nDone >= 3) {
            BUFStopWriters(); // no writer writes through a file being closed
            (void)TSClose();
        }
        if (nDone >= 2)
            (void)BUFClose();
        if (nDone >= 1)
            (void)LOGClose();
    };
    if (sm_step_faulted(SM_STATE_OPEN, 1) || !LOGOpen(bNeedRecovery)) {
        undo(0);
        return FALSE;
    }
    if (sm_step_faulted(SM_STATE_OPEN, 2) || !BUFOpen()) {
        undo(1);
        return FALSE;
    }
    if (sm_step_faulted(SM_STATE_OPEN, 3) || !TSOpen()) {
        undo(2);
        return FALSE;
    }
    if (sm_step_faulted(SM_STATE_OPEN, 4) || !SEGOpen()) {
        undo(3);
        return FALSE;
    }
    if (sm_step_faulted(SM_STATE_OPEN, 5) || !TMOpen(bNeedRecovery, bCreate, bClosedAbnormally)) {
        undo(4);
        return FALSE;
    }
    sm_set_state(SM_STATE_OPEN);
    return TRUE;
}

Bool_t SMCloseDatabase(Mode_t dwModes, Bool_t bCreate)
{
    if (!sm_in_state(SM_STATE_OPEN))
        return FALSE;
    // Every module is closed whatever the others answer; the crash mark is
    // cleared only when all of them closed cleanly (the checkpoint written,
    // every page and the log on disk), else the next open recovers.
    bool bClean = TMClose(dwModes, bCreate) != FALSE;
    bClean = SEGClose() != FALSE && bClean;
    BUFStopWriters(); // no writer writes through a file being closed
    bClean = TSClose() != FALSE && bClean;
    bClean = BUFClose() != FALSE && bClean;
    bClean = LOGClose() != FALSE && bClean;
    if (bClean)
        bClean = CRFClose() != FALSE;
    sm_set_state(SM_STATE_MOUNTED);
    return bClean ? TRUE : FALSE;
}

Bool_t SMDismountDatabase(void)
{
    if (!sm_in_state(SM_STATE_MOUNTED))
        return FALSE;
    (void)TMDismount();
    (void)SEGDismount();
    (void)TSDismount();
    (void)BUFDismount();
    (void)LOGDismount();
    (void)CRFDismount();
    (void)InotifyDisMount();
    sm_set_state(SM_STATE_STARTED);
    return TRUE;
}

Bool_t SMShutdownInstance(void)
{
    if (!sm_in_state(SM_STATE_STARTED))
        return FALSE;
    (void)InotifyShutdown();
    (void)TMShutdown();
    (void)SEGShutdown();
    (void)TSShutdown();
    (void)BUFShutdown();
    (void)LOGShutdown();
    (void)CRFShutdown();
    TSSetHooks(nullptr);
    sm_online_backup_lock_destroy();
    sm_set_state(SM_STATE_NOT_STARTED);
    return TRUE;
}
