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

void sm_set_state(Mode_t dwState)
{
    SM_m_dwDatabaseState.store(dwState, std::memory_order_release);
}

} // namespace

Mode_t SMGetDatabaseState(void)
{
    return SM_m_dwDatabaseState.load(std::memory_order_acquire);
}

Bool_t SMStartupInstance(void)
{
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
        if (!aSteps[i].fnStart())
            break;
    if (i == n && SMAttach(nullptr)) {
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
    if (!InotifyMount())
        return FALSE;
    if (!CRFMount(szCtrlFile)) {
        (void)InotifyDisMount();
        return FALSE;
    }
    static Bool_t (*const aMount[])(void) = {LOGMount, BUFMount, TSMount, SEGMount, TMMount};
    static Bool_t (*const aDismount[])(void) = {LOGDismount, BUFDismount, TSDismount, SEGDismount,
                                                TMDismount};
    const size_t n = sizeof aMount / sizeof aMount[0];
    size_t i = 0;
    for (; i < n; ++i)
        if (!aMount[i]())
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
    Bool_t bClosedAbnormally = FALSE;
    if (!CRFOpen(&bClosedAbnormally))
        return FALSE;
    // A failed open closes what it opened; closing the control file then
    // records a clean close.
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
        (void)CRFClose();
    };
    if (!LOGOpen(bNeedRecovery)) {
        undo(0);
        return FALSE;
    }
    if (!BUFOpen()) {
        undo(1);
        return FALSE;
    }
    if (!TSOpen()) {
        undo(2);
        return FALSE;
    }
    if (!SEGOpen()) {
        undo(3);
        return FALSE;
    }
    if (!TMOpen(bNeedRecovery, bCreate, bClosedAbnormally)) {
        undo(4);
        return FALSE;
    }
    sm_set_state(SM_STATE_OPEN);
    return TRUE;
}

Bool_t SMCloseDatabase(Mode_t dwModes, Bool_t bCreate)
{
    (void)TMClose(dwModes, bCreate);
    (void)SEGClose();
    BUFStopWriters(); // no writer writes through a file being closed
    (void)TSClose();
    (void)BUFClose();
    (void)LOGClose();
    (void)CRFClose();
    sm_set_state(SM_STATE_MOUNTED);
    return TRUE;
}

Bool_t SMDismountDatabase(void)
{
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
