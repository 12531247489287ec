// The undo step of recovery: every transaction the undo segments still hold
// as active is rolled back and ended, by a bounded set of undo workers.
//
// Transactions whose ids share an active-transaction slot (an older crash
// left one unfinished, a later one another with the same slot) are undone
// one after the other by the same worker, since each needs its own slot
// while it rolls back.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <vector>

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_thread.h"
#include "src/os/os_timeconv.h"
#include "src/storage/txn/txn_internal.h"
#include "src/storage/txn/txn_media.h"
#include "src/storage/txn/txn_rec.h"
#include "src/storage/undoseg/useg.h"
#include "src/utils/mmgr/mcxt.h"
#include "src/utils/util/ut_threadvar.h"

volatile Int_t TM_m_uncompletedUndoTxnNum = 0;
Count_t DB_CFG_TM_UNDO_WORKER_NUM = 4;

namespace {

// One run of the work list: the entries [dwFirst, dwEnd) share a slot.
struct UndoRun {
    size_t dwFirst;
    size_t dwEnd;
};

struct UndoWork {
    std::vector<UndoTableInfo_t> vTxns; // sorted by slot
    std::vector<UndoRun> vRuns;
    std::atomic<size_t> dwNextRun{0};
    std::atomic<bool> bFailed{false};
};

// Rolls one unfinished transaction back in its own slot and ends it; FALSE
// when its undo failed (the transaction then stays unfinished in its undo
// segment, and its slot is given back).
bool undo_one(const UndoTableInfo_t &e)
{
    if (e.aXid.dwQuadPart == INVALID_ACXID)
        return true;
    AcXidSlotP_t pSlot = tm_get_slot(e.aXid);
    if (pSlot == nullptr)
        return false;
    if (tm_slot_locklist(pSlot) == nullptr &&
        tm_recovery_start_transaction(e.aXid, e.pXid).dwQuadPart == INVALID_ACXID)
        return false;
    if (!tm_slot_holds(pSlot, e.aXid)) {
        // The slot is held by a transaction of another id.
        return false;
    }
    OSAcquireMutexX(&pSlot->slotSpinLock, "tm_undo_txn_thread_main");
    pSlot->snapShot.snapScn = TMGetSysScn();
    pSlot->snapShot.pXid = e.pXid;
    pSlot->snapShot.snapUla = e.ripUla;
    pSlot->firstLSN = pSlot->lastLSN = 0;
    OSReleaseMutexX(&pSlot->slotSpinLock);
    RowIdPart_t none;
    none.QuadPart = 0;
    if (TMRollbackTransactionFunc(e.aXid, none, TRUE, e.bBinlogDone))
        return true;
    const Uint32_t dwCode = ELOGGetLastError();
    elog_start(__FILE__, __LINE__, "tm_undo_txn_thread_main");
    elog_finish(TMERR_RECOVERY_ROLLBACK, "事务 %d 回滚失败!", (int)e.aXid.wBaseValue);
    fprintf(stdout, "recovery undo: rollback of transaction %u (slot %u) failed, code 0x%08X\n",
            (unsigned)e.aXid.dwQuadPart, (unsigned)(e.aXid.dwQuadPart >> 16), (unsigned)dwCode);
    fflush(stdout);
    // A slot still held by the failed transaction is given back; its undo
    // stays in the segment for the next recovery.
    if (tm_slot_holds(pSlot, e.aXid))
        (void)tm_recovery_commit_transaction(e.aXid);
    return false;
}

// The undo worker: takes runs until none is left.
void *tm_undo_txn_thread_main(void *pArg)
{
    UndoWork *w = static_cast<UndoWork *>(pArg);
    // Memory contexts for the page kinds' undo operations that allocate.
    const bool bContexts =
        UTVars() != nullptr && UTVars()->pTopMemoryContext == nullptr && MemoryContextInit();
    if (bContexts)
        UTVars()->pTopTransactionContext =
            AllocSetContextCreate(UTVars()->pTopMemoryContext, "TopTransactionContext", 0, 0, 0);
    for (;;) {
        const size_t r = w->dwNextRun.fetch_add(1);
        if (r >= w->vRuns.size())
            break;
        for (size_t i = w->vRuns[r].dwFirst; i < w->vRuns[r].dwEnd; i++) {
            if (!undo_one(w->vTxns[i]))
                w->bFailed.store(true);
            __atomic_fetch_sub(&TM_m_uncompletedUndoTxnNum, 1, __ATOMIC_SEQ_CST);
        }
    }
    if (bContexts)
        MemoryContextFinal();
    return nullptr;
}

} // namespace

void tm_end_recovered_transactions(void)
{
    for (Count_t i = 0; i < TM_ACTIVE_SLOTS; i++) {
        AcXidSlotP_t pSlot = &TM_g_ActiveTxnSlot[i];
        if (tm_slot_locklist(pSlot) != nullptr && pSlot->bRecovery) {
            AcXid_t a;
            a.dwQuadPart = tm_slot_xid(pSlot);
            (void)tm_recovery_commit_transaction(a);
        }
    }
}

namespace {

// The unfinished transactions of the undo segments; FALSE when the scan
// could not begin or broke off.
bool scan_unfinished(std::vector<UndoTableInfo_t> *pv)
{
    Handle_t h = USBeginScanUncommittedTxn();
    if (h == nullptr)
        return false;
    for (;;) {
        UndoTableInfo_t e{};
        e.pXid.QuadPart = INVALID_PHYXID;
        if (!USScanNext(h, &e.pXid, &e.aXid, &e.ripUla)) {
            // The scan hands out an entry before it moves on; an entry handed
            // out together with FALSE means it could not move on.
            USEndScan(h);
            return e.pXid.QuadPart == INVALID_PHYXID;
        }
        e.bBinlogDone = FALSE;
        if (pv->size() >= TM_ACTIVE_SLOTS) {
            USEndScan(h);
            return false;
        }
        pv->push_back(e);
    }
}

} // namespace

Bool_t tm_retrieve_and_undo_txn_table(Bool_t, Handle_t)
{
    tm_end_recovered_transactions();
    UndoWork w;
    if (!scan_unfinished(&w.vTxns))
        return FALSE;
    __atomic_store_n(&TM_m_uncompletedUndoTxnNum, (Int_t)w.vTxns.size(), __ATOMIC_SEQ_CST);
    if (w.vTxns.empty())
        return TRUE;
    if (TMGetServices()->pfnBeforeRecoveryUndo != nullptr)
        (void)TMGetServices()->pfnBeforeRecoveryUndo();
    std::stable_sort(w.vTxns.begin(), w.vTxns.end(), [](const UndoTableInfo_t &a, const UndoTableInfo_t &b) {
        return a.aXid.wBaseValue < b.aXid.wBaseValue;
    });
    for (size_t i = 0; i < w.vTxns.size();) {
        size_t j = i + 1;
        while (j < w.vTxns.size() && w.vTxns[j].aXid.wBaseValue == w.vTxns[i].aXid.wBaseValue)
            j++;
        w.vRuns.push_back(UndoRun{i, j});
        i = j;
    }
    const size_t nWorkers =
        std::min<size_t>(w.vRuns.size(), DB_CFG_TM_UNDO_WORKER_NUM == 0 ? 1 : DB_CFG_TM_UNDO_WORKER_NUM);
    std::vector<Thread_t> vThreads;
    for (size_t i = 0; i < nWorkers; i++) {
        char szName[32];
        snprintf(szName, sizeof szName, "undo_worker_%d", (int)i);
        Thread_t t = OSCreateThread(tm_undo_txn_thread_main, &w, 0, szName);
        if (t == 0) {
            elog_start(__FILE__, __LINE__, "tm_retrieve_and_undo_txn_table");
            elog_finish(TMERR_UNDO_WORKER_START, "thread name: %s", szName);
            continue;
        }
        vThreads.push_back(t);
    }
    // Without any worker the calling thread does the work itself.
    if (vThreads.empty())
        (void)tm_undo_txn_thread_main(&w);
    for (Thread_t t : vThreads)
        OSWaitThreadToFinish(t);
    KV_ASSERT(__atomic_load_n(&TM_m_uncompletedUndoTxnNum, __ATOMIC_SEQ_CST) == 0);
    return w.bFailed.load() ? FALSE : TRUE;
}

Bool_t tm_recovery_database_undo(void)
{
    printf("instance recovery... 4: start undo... \n");
    fflush(stdout);
    const Bool_t bOpen = TM_g_bOpen;
    const time_t tmStart = time(nullptr);
    __atomic_store_n(&TM_g_bUndo, TRUE, __ATOMIC_RELEASE);
    const Bool_t bOk = tm_retrieve_and_undo_txn_table(FALSE, nullptr);
    if (bOk) {
        printf("instance recovery... 4: finish undo, waste %lld(S)\n\n",
               (long long)(time(nullptr) - tmStart));
        fflush(stdout);
    }
    tm_destroy_dirtypage_tab();
    TM_g_bOpen = bOpen;
    __atomic_store_n(&TM_g_bUndo, FALSE, __ATOMIC_RELEASE);
    return bOk;
}

Bool_t TMRecoveryDatabaseUndo(void)
{
    if (TM_m_bRecoveryUndoIsFinished)
        return TRUE;
    if (!tm_recovery_database_undo())
        return FALSE;
    TM_m_bRecoveryUndoIsFinished = TRUE;
    return TRUE;
}
