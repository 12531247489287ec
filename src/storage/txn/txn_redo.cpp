// Each transaction's private redo buffer: appending change vectors, moving
// the pending ones into the log as one transaction redo record, and the
// write-ahead hook the buffer pool calls before it writes a page.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/os/os_thread.h"
#include "src/os/os_waitstat.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "src/storage/sm_threadvar.h"
#include "src/storage/txn/txn_internal.h"

void tm_put_record_header(Uint8_t *sOut, Uint8_t byStatus, Uint32_t dwTotalUsed, Uint32_t dwLogSyncSeq,
                          AcXid_t aXid, PhyXid_t pXid)
{
    sOut[0] = byStatus;
    sOut[1] = sOut[2] = sOut[3] = 0;
    kv_put_le32(sOut + 4, dwTotalUsed);
    kv_put_le32(sOut + 8, dwLogSyncSeq);
    kv_put_le32(sOut + 12, aXid.dwQuadPart);
    kv_put_le64(sOut + 16, pXid.QuadPart);
}

void tm_put_vector_head(Uint8_t *sOut, PageIdPart_t piPage, Size16_t wLogSize, Uint8_t byLogType)
{
    kv_put_le32(sOut, piPage.dwPageId);
    kv_put_le16(sOut + 4, piPage.wFileId);
    kv_put_le16(sOut + 6, wLogSize);
    sOut[8] = byLogType;
}

Lsn_t tm_log_last_lsn(void)
{
    Lsn_t lsn = 0;
    LOGGetLastLsn(&lsn);
    return lsn;
}

void tm_init_private_redo_buffer(AcXidSlotP_t pSlot, TMPrivateLogP_t pBuf)
{
    KV_ASSERT(OSMutexHeldByMe(&pSlot->logSpinLock));
    pBuf->dwBasePoint = 0;
    pBuf->dwWritePoint = 0;
    pSlot->logHead.byStatus = TMIsInRecoveryUndo() ? TM_REC_LATER : TM_REC_FIRST;
    pSlot->logHead.dwLogSyncSeq = 1;
    pSlot->logHead.pXid.QuadPart = INVALID_PHYXID;
}

// The thread's spare buffer, else a new one; not initialised.
static TMPrivateLogP_t tm_new_private_log_buffer(void)
{
    SMThreadVarP_t pVars = SMVars();
    if (pVars != nullptr && pVars->pTmPrivateLogBuf != nullptr) {
        TMPrivateLogP_t pBuf = (TMPrivateLogP_t)pVars->pTmPrivateLogBuf;
        pVars->pTmPrivateLogBuf = nullptr;
        return pBuf;
    }
    // From the global heap: a full buffer may be sealed for the redo movers
    // and freed by another thread, after this one and its private heap are
    // gone.
    return (TMPrivateLogP_t)OSAllocHeap(OS_g_hGlobalHeap, sizeof(TMPrivateLog_t));
}

TMPrivateLogP_t tm_alloc_private_log_buffer(AcXidSlotP_t pSlot)
{
    TMPrivateLogP_t pBuf = tm_new_private_log_buffer();
    if (pBuf == nullptr)
        return nullptr;
    tm_init_private_redo_buffer(pSlot, pBuf);
    return pBuf;
}

void tm_release_private_log_buffer(TMPrivateLogP_t pBuf)
{
    if (pBuf == nullptr)
        return;
    SMThreadVarP_t pVars = SMVars();
    if (pVars != nullptr && pVars->pTmPrivateLogBuf == nullptr)
        pVars->pTmPrivateLogBuf = pBuf;
    else
        OSFreeHeap(pBuf);
}

// Full buffers handed to the redo movers, and full buffers moved by their
// own thread while the movers ran (none free to seal).
static std::atomic<Count64_t> tm_m_lwSealed{0};
static std::atomic<Count64_t> tm_m_lwSynchronous{0};

void TMRedoSealCounts(Count64_t *plwSealed, Count64_t *plwSynchronous)
{
    *plwSealed = tm_m_lwSealed.load(std::memory_order_relaxed);
    *plwSynchronous = tm_m_lwSynchronous.load(std::memory_order_relaxed);
}

void tm_free_redo_pipe(AcXidSlotP_t pSlot)
{
    TMRedoPipeP_t pPipe = pSlot->pRedoPipe;
    pSlot->pRedoPipe = nullptr;
    if (pPipe == nullptr)
        return;
    for (Count_t i = 0; i < pPipe->dwSealed; i++)
        OSFreeHeap(pPipe->apSealed[i]);
    for (Count_t i = 0; i < pPipe->dwFree; i++)
        OSFreeHeap(pPipe->apFree[i]);
    OSFreeHeap(pPipe);
}

// The first and last LSN reported for a transaction with nothing (more) to
// move: its own, or, before its first record, the restart LSN and the log's
// end, so that a page writer flushes far enough.
static void tm_default_lsns(Lsn_t *pfirstLSN, Lsn_t *plastLSN)
{
    if (*pfirstLSN == 0) {
        *pfirstLSN = tm_load_u64(&TM_g_lsnDBRestart);
        *plastLSN = tm_log_last_lsn();
        if (tm_load_u64(&TM_g_lsnDBRestart) == 0)
            *pfirstLSN = *plastLSN;
    }
}

// Hands the mover role to the next queued thread. Called with logSpinLock
// held; releases it.
static void tm_handoff_mover(AcXidSlotP_t pSlot)
{
    KV_ASSERT(OSMutexHeldByMe(&pSlot->logSpinLock));
    WaitSyncListP_t pHead = pSlot->syncList;
    WaitSyncListP_t pNext = pHead->pNextNode;
    if (pNext == nullptr) {
        pHead->dwThreadID = 0;
        OSReleaseMutexX(&pSlot->logSpinLock);
        return;
    }
    pSlot->syncList = pNext;
    Thread_t dwNext = pNext->dwThreadID;
    SemaP_t pSema = pNext->pSema;
    OSReleaseMutexX(&pSlot->logSpinLock);
    OSWaitOffThread(dwNext);
    OSSignalSema(pSema, FALSE);
    OSFreeHeap(pHead);
}

// Takes the slot's mover role: one thread moves a transaction's redo at a
// time, the others queue in arrival order. Called with logSpinLock held;
// returns TRUE with it held and the role taken, FALSE with it released.
static Bool_t tm_take_mover_role(AcXidSlotP_t pSlot)
{
    KV_ASSERT(OSMutexHeldByMe(&pSlot->logSpinLock));
    ThreadInfoP_t pSelf = OSGetCurrentThreadInfo();
    KV_ASSERT(pSelf != nullptr);
    Thread_t dwMe = pSelf->dwThreadId;
    WaitSyncListP_t pHead = pSlot->syncList;
    if (pHead == nullptr) {
        // The slot's first move: its queue's head node, kept for later
        // moves (the open frees it).
        pHead = (WaitSyncListP_t)OSAllocHeap(OS_g_hGlobalHeap, sizeof(WaitSyncList_t));
        if (pHead == nullptr) {
            OSReleaseMutexX(&pSlot->logSpinLock);
            return FALSE;
        }
        pHead->dwThreadID = 0;
        pHead->pSema = nullptr;
        pHead->pNextNode = nullptr;
        pSlot->syncList = pHead;
    }
    if (pHead->dwThreadID == 0) {
        pHead->dwThreadID = dwMe;
        return TRUE;
    }
    // The mover never comes back here while it moves: nothing it calls
    // during a move asks for a transaction's redo.
    KV_ASSERT(pHead->dwThreadID != dwMe);
    WaitSyncListP_t pLast = pHead;
    while (pLast->pNextNode != nullptr)
        pLast = pLast->pNextNode;
    Thread_t dwLast = pLast->dwThreadID;
    if (!OSWaitOnThread(dwMe, dwLast, 0)) {
        OSReleaseMutexX(&pSlot->logSpinLock);
        return FALSE;
    }
    WaitSyncListP_t pNode = (WaitSyncListP_t)OSAllocHeap(OS_g_hGlobalHeap, sizeof(WaitSyncList_t));
    if (pNode == nullptr) {
        OSReleaseMutexX(&pSlot->logSpinLock);
        OSWaitOffThread(dwMe);
        return FALSE;
    }
    pNode->dwThreadID = dwMe;
    pNode->pSema = &pSelf->sSema;
    pNode->pNextNode = nullptr;
    pLast->pNextNode = pNode;
    // The releaser makes this node the head before it signals.
    while (pSlot->syncList != pNode) {
        Count64_t lwCount = OSResetSema(&pSelf->sSema);
        OSReleaseMutexX(&pSlot->logSpinLock);
        OSWaitSemaEx(&pSelf->sSema, SEMA_LM_SUSPEND_ON_LOCK, dwLast, lwCount);
        OSAcquireMutexX(&pSlot->logSpinLock, "tm_take_mover_role");
    }
    return TRUE;
}

// TRUE while some thread holds the slot's mover role. Called with
// logSpinLock held.
static bool tm_mover_role_held(const AcXidSlot_t *pSlot)
{
    return pSlot->syncList != nullptr && pSlot->syncList->dwThreadID != 0;
}

// Moves the vectors of pBuf from its base point to its write point into the
// log as one record with the given status and physical id. Called with
// logSpinLock held and the mover role; the lock is let go around the log's
// write and held again on return. On success the transaction's LSNs, status
// and ordinal move on and *plsn is the record's LSN; on failure nothing
// changes (the vectors are where they were) and *plsn is 0. bMoverThread: a
// redo mover thread moves a sealed buffer.
static Bool_t tm_move_buffer_locked(AcXidSlotP_t pSlot, TMPrivateLogP_t pBuf, Uint8_t byStatus, PhyXid_t pXid,
                                    bool bMoverThread, Lsn_t *plsn)
{
    KV_ASSERT(OSMutexHeldByMe(&pSlot->logSpinLock));
    const Uint32_t dwBase = pBuf->dwBasePoint;
    const Uint32_t n = pBuf->dwWritePoint - dwBase;
    AcXid_t aXid;
    aXid.dwQuadPart = tm_slot_xid(pSlot);
    // Header and pending vectors must be one run of bytes: the header goes
    // into the 24 moved bytes before the vectors when there are that many,
    // else the vectors move down behind the header's own room. The owner
    // appends only past the write point, so neither touches its bytes.
    Uint8_t *pRecord;
    bool bMovedDown = false;
    if (dwBase >= TM_REDO_HEADER_SIZE + 1) {
        pRecord = pBuf->abyData + dwBase - TM_REDO_HEADER_SIZE;
    } else {
        if (dwBase != 0) {
            memmove(pBuf->abyData, pBuf->abyData + dwBase, n);
            bMovedDown = true;
        }
        pRecord = pBuf->abyHeader;
    }
    tm_put_record_header(pRecord, byStatus, n, pSlot->logHead.dwLogSyncSeq, aXid, pXid);
    OSReleaseMutexX(&pSlot->logSpinLock);

    Lsn_t lsn = 0;
    const TMRedoMoverHookFN_t fnHook = tm_redo_mover_hook();
    if (fnHook == nullptr || fnHook(aXid, bMoverThread ? TRUE : FALSE))
        lsn = LOGWrite(pRecord, n + TM_REDO_HEADER_SIZE);
    *plsn = lsn;
    OSAcquireMutexX(&pSlot->logSpinLock, "tm_move_buffer_locked");
    if (lsn == 0) {
        // Nothing is lost: the base point stays and the vectors go back to
        // it, so a later move writes the same record again.
        if (bMovedDown)
            memmove(pBuf->abyData + dwBase, pBuf->abyData, n);
        return FALSE;
    }
    if (pSlot->firstLSN == 0)
        pSlot->firstLSN = lsn;
    pSlot->lastLSN = lsn;
    pSlot->logHead.byStatus = TM_REC_LATER;
    pBuf->dwBasePoint = dwBase + n;
    pSlot->logHead.dwLogSyncSeq++;
    return TRUE;
}

// Moves the slot's sealed buffers into the log, oldest first, each as the
// record its owner would have moved when it filled: the status and ordinal
// of the moment, the physical id as of its seal. A buffer leaves the queue
// (for the free list) only once its record is reserved. Called with
// logSpinLock held and the mover role. A redo mover thread's failure is kept
// for the owner's next vector; the buffer stays first in line.
static Bool_t tm_move_sealed_locked(AcXidSlotP_t pSlot, bool bMoverThread)
{
    KV_ASSERT(OSMutexHeldByMe(&pSlot->logSpinLock));
    // Only the holder of the mover role takes buffers off the queue or
    // frees the pipe, so the pipe stays while the lock is let go.
    if (pSlot->pRedoPipe != nullptr && pSlot->pRedoPipe->dwXid != tm_slot_xid(pSlot))
        tm_free_redo_pipe(pSlot);
    TMRedoPipeP_t pPipe = pSlot->pRedoPipe;
    while (pPipe != nullptr && pPipe->dwSealed != 0) {
        TMPrivateLogP_t pBuf = pPipe->apSealed[0];
        Lsn_t lsn = 0;
        if (pBuf->dwBasePoint != pBuf->dwWritePoint &&
            !tm_move_buffer_locked(pSlot, pBuf, pSlot->logHead.byStatus, pPipe->aPXid[0], bMoverThread,
                                   &lsn)) {
            if (bMoverThread) {
                pPipe->bMoveFailed = TRUE;
                pPipe->dwMoveError = ELOGGetLastError();
                const char *szMsg = ELOGGetLastErrorMsg();
                snprintf(pPipe->szMoveError, sizeof pPipe->szMoveError, "%s", szMsg != nullptr ? szMsg : "");
            }
            return FALSE;
        }
        for (Count_t i = 1; i < pPipe->dwSealed; i++) {
            pPipe->apSealed[i - 1] = pPipe->apSealed[i];
            pPipe->aPXid[i - 1] = pPipe->aPXid[i];
        }
        pPipe->dwSealed--;
        KV_ASSERT(pPipe->dwFree < TM_REDO_SEALED_MAX);
        pPipe->apFree[pPipe->dwFree++] = pBuf;
    }
    return TRUE;
}

Bool_t tm_sync_redo_log(AcXidSlotP_t pSlot, Count_t dwLogNum, Lsn_t *pfirstLSN, Lsn_t *plastLSN,
                        Bool_t isCommit)
{
    OSAcquireMutexX(&pSlot->logSpinLock, "tm_sync_redo_log");
    if (pSlot->privateLogBuffer == nullptr) {
        *pfirstLSN = pSlot->firstLSN;
        *plastLSN = pSlot->lastLSN;
        OSReleaseMutexX(&pSlot->logSpinLock);
        tm_default_lsns(pfirstLSN, plastLSN);
        return TRUE;
    }
    if (!tm_take_mover_role(pSlot))
        return FALSE;

    // Every record sealed before is reserved before anything newer.
    if (!tm_move_sealed_locked(pSlot, false)) {
        *plastLSN = 0;
        tm_handoff_mover(pSlot);
        return FALSE;
    }
    TMPrivateLogP_t pBuf = pSlot->privateLogBuffer;
    if (pBuf == nullptr ||
        (!isCommit && (pBuf->dwBasePoint == pBuf->dwWritePoint || dwLogNum < pSlot->logHead.dwLogSyncSeq))) {
        *pfirstLSN = pSlot->firstLSN;
        *plastLSN = pSlot->lastLSN;
        tm_handoff_mover(pSlot);
        tm_default_lsns(pfirstLSN, plastLSN);
        return TRUE;
    }

    Uint8_t byStatus = pSlot->logHead.byStatus;
    if (isCommit) {
        if (byStatus == TM_REC_LATER)
            byStatus = TM_REC_COMMIT_LATER;
        else if (byStatus == TM_REC_FIRST)
            byStatus = TM_REC_COMMIT_ONLY;
    }
    if (!tm_move_buffer_locked(pSlot, pBuf, byStatus, pSlot->logHead.pXid, false, plastLSN)) {
        tm_handoff_mover(pSlot);
        return FALSE;
    }
    *pfirstLSN = pSlot->firstLSN;
    // The commit record is the transaction's last: its spare buffers go.
    TMRedoPipe_t *pDone = nullptr;
    if (isCommit) {
        pDone = pSlot->pRedoPipe;
        pSlot->pRedoPipe = nullptr;
    }
    tm_handoff_mover(pSlot);
    if (pDone != nullptr) {
        KV_ASSERT(pDone->dwSealed == 0);
        for (Count_t i = 0; i < pDone->dwFree; i++)
            OSFreeHeap(pDone->apFree[i]);
        OSFreeHeap(pDone);
    }
    return TRUE;
}

Bool_t tm_move_sealed_redo(AcXid_t aXid)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr)
        return TRUE;
    OSAcquireMutexX(&pSlot->logSpinLock, "tm_move_sealed_redo");
    TMRedoPipeP_t pPipe = pSlot->pRedoPipe;
    // A job may outlive its transaction: the commit moved the sealed
    // buffers and took the pipe, or the slot went to another transaction.
    if (pPipe == nullptr || tm_slot_xid(pSlot) != aXid.dwQuadPart) {
        OSReleaseMutexX(&pSlot->logSpinLock);
        return TRUE;
    }
    // A seal from now on posts a new job; those before are moved below.
    pPipe->bJobPosted = FALSE;
    if (pPipe->dwSealed == 0) {
        OSReleaseMutexX(&pSlot->logSpinLock);
        return TRUE;
    }
    if (!tm_take_mover_role(pSlot))
        return FALSE;
    const Bool_t bOk = tm_slot_xid(pSlot) != aXid.dwQuadPart ? TRUE : tm_move_sealed_locked(pSlot, true);
    tm_handoff_mover(pSlot);
    return bOk;
}

Count_t tm_append_redo_log(AcXidSlotP_t pSlot, PageIdPart_t piPage, Uint8_t byLogType,
                           const Uint8_t *sContent, Size16_t wLogSize)
{
    TMPrivateLogP_t pBuf = pSlot->privateLogBuffer;
    Uint8_t *p = pBuf->abyData + pBuf->dwWritePoint;
    tm_put_vector_head(p, piPage, wLogSize, byLogType);
    if (wLogSize != 0)
        memcpy(p + TM_VECTOR_HEAD_SIZE, sContent, wLogSize);
    return pSlot->logHead.dwLogSyncSeq;
}

namespace {
enum class TMSeal { None, Sealed, SealedPost };
}

// Seals the slot's full buffer for the redo movers and gives the transaction
// a fresh one (the pipe's or a new one). None when the
// movers do not run, recovery replays, TM_REDO_SEALED_MAX buffers wait
// already or memory is short: the owner then moves the buffer itself.
// SealedPost: the caller posts a job once the lock is let go. Called with
// logSpinLock held by the owner.
static TMSeal tm_seal_private_buffer(AcXidSlotP_t pSlot)
{
    KV_ASSERT(OSMutexHeldByMe(&pSlot->logSpinLock));
    if (!tm_redo_movers_running() || __atomic_load_n(&TM_g_bRedo, __ATOMIC_ACQUIRE))
        return TMSeal::None;
    TMRedoPipeP_t pPipe = pSlot->pRedoPipe;
    if (pPipe == nullptr) {
        pPipe = (TMRedoPipeP_t)OSAllocHeap(OS_g_hGlobalHeap, sizeof(TMRedoPipe_t));
        if (pPipe == nullptr)
            return TMSeal::None;
        memset(pPipe, 0, sizeof *pPipe);
        pPipe->dwXid = tm_slot_xid(pSlot);
        pSlot->pRedoPipe = pPipe;
    } else if (pPipe->dwXid != tm_slot_xid(pSlot)) {
        // Another transaction's, left by its failed commit: the move below
        // drops it.
        return TMSeal::None;
    }
    if (pPipe->dwSealed == TM_REDO_SEALED_MAX) {
        tm_m_lwSynchronous.fetch_add(1, std::memory_order_relaxed);
        return TMSeal::None;
    }
    TMPrivateLogP_t pNew = pPipe->dwFree != 0
                               ? pPipe->apFree[--pPipe->dwFree]
                               : (TMPrivateLogP_t)OSAllocHeap(OS_g_hGlobalHeap, sizeof(TMPrivateLog_t));
    if (pNew == nullptr)
        return TMSeal::None;
    pNew->dwBasePoint = 0;
    pNew->dwWritePoint = 0;
    pPipe->apSealed[pPipe->dwSealed] = pSlot->privateLogBuffer;
    pPipe->aPXid[pPipe->dwSealed] = pSlot->logHead.pXid;
    pPipe->dwSealed++;
    pSlot->privateLogBuffer = pNew;
    tm_m_lwSealed.fetch_add(1, std::memory_order_relaxed);
    if (pPipe->bJobPosted)
        return TMSeal::Sealed;
    pPipe->bJobPosted = TRUE;
    return TMSeal::SealedPost;
}

Count_t TMWriteRedoLog(AcXid_t aXid, PageIdPart_t piPage, PageP_t ppPage, LogType_t byLogType,
                       const Uint8_t *sContent, Size16_t wLogSize)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr || (wLogSize != 0 && sContent == nullptr))
        return 0;
    if (pSlot->logCheckSpace && LOGReservedInsufficient())
        return 0;
    const Uint32_t dwNeed = (Uint32_t)wLogSize + TM_VECTOR_HEAD_SIZE;

    OSAcquireMutexX(&pSlot->logSpinLock, "TMWriteRedoLog");
    TMRedoPipeP_t pPipe = pSlot->pRedoPipe;
    if (pPipe != nullptr && pPipe->bMoveFailed && pPipe->dwXid == aXid.dwQuadPart) {
        // A redo mover thread could not move a full buffer of this
        // transaction: its failure is this vector's, reported once.
        pPipe->bMoveFailed = FALSE;
        const Uint32_t dwCode = pPipe->dwMoveError;
        char szText[TM_REDO_ERROR_TEXT];
        memcpy(szText, pPipe->szMoveError, sizeof szText);
        OSReleaseMutexX(&pSlot->logSpinLock);
        ELOGSetLastErrorText(dwCode, szText);
        return 0;
    }
    if (pSlot->privateLogBuffer == nullptr) {
        TMPrivateLogP_t pNew = tm_alloc_private_log_buffer(pSlot);
        if (pNew == nullptr) {
            OSReleaseMutexX(&pSlot->logSpinLock);
            return 0;
        }
        pSlot->privateLogBuffer = pNew;
        __atomic_fetch_add(&TM_g_dwActiveTransNums, 1u, __ATOMIC_SEQ_CST);
    }
    TMPrivateLogP_t pBuf = pSlot->privateLogBuffer;
    bool bPost = false;
    if (TM_PRIVATE_LOG_DATA - pBuf->dwWritePoint < dwNeed) {
        TMSeal e = TMSeal::None;
        if (pBuf->dwBasePoint == pBuf->dwWritePoint) {
            // Nothing pending, so no move of it in flight either: the
            // buffer starts over.
            pBuf->dwBasePoint = 0;
            pBuf->dwWritePoint = 0;
        } else if ((e = tm_seal_private_buffer(pSlot)) != TMSeal::None) {
            pBuf = pSlot->privateLogBuffer;
            bPost = e == TMSeal::SealedPost;
        } else {
            OSReleaseMutexX(&pSlot->logSpinLock);
            Lsn_t lsnFirst = 0, lsnLast = 0;
            if (!tm_sync_redo_log(pSlot, (Count_t)-1, &lsnFirst, &lsnLast, FALSE))
                return 0;
            OSAcquireMutexX(&pSlot->logSpinLock, "TMWriteRedoLog");
            KV_ASSERT(pBuf->dwBasePoint == pBuf->dwWritePoint);
            pBuf->dwBasePoint = 0;
            pBuf->dwWritePoint = 0;
        }
    }
    const Uint32_t dwWrite = pBuf->dwWritePoint;
    OSReleaseMutexX(&pSlot->logSpinLock);
    if (bPost)
        tm_redo_mover_post(aXid);

    // Only the owner appends, and only past the write point: a mover reads
    // and moves the bytes before it.
    Uint8_t *p = pBuf->abyData + dwWrite;
    tm_put_vector_head(p, piPage, wLogSize, (Uint8_t)byLogType);
    if (wLogSize != 0)
        memcpy(p + TM_VECTOR_HEAD_SIZE, sContent, wLogSize);

    OSAcquireMutexX(&pSlot->logSpinLock, "TMWriteRedoLog");
    // The ordinal must not be below that of the record that will carry this
    // vector: every record not yet reserved comes first. A record being
    // moved at this moment (vectors pending, or the mover role held while
    // buffers wait sealed: a move of a buffer sealed since it began), then
    // one record per sealed buffer.
    const Count_t dwSealed = pSlot->pRedoPipe != nullptr ? pSlot->pRedoPipe->dwSealed : 0;
    const bool bInFlight = pBuf->dwBasePoint != dwWrite || (dwSealed != 0 && tm_mover_role_held(pSlot));
    Count_t dwOrdinal = (Count_t)pSlot->logHead.dwLogSyncSeq + dwSealed + (bInFlight ? 1 : 0);
    pBuf->dwWritePoint = dwWrite + dwNeed;
    pSlot->lwLogSize += dwNeed;
    OSReleaseMutexX(&pSlot->logSpinLock);

    if (ppPage != nullptr && !BUFFromDPBuffer(ppPage))
        BUFMarkDirty(ppPage, aXid, dwOrdinal);
    return dwOrdinal;
}

Bool_t TMSyncRedoLog(AcXid_t aXid, Count_t dwLogNum, Lsn_t *pfirstLSN, Lsn_t *plastLSN)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr) {
        *pfirstLSN = *plastLSN = 0;
        return FALSE;
    }
    auto fnNotOurs = [&]() {
        *pfirstLSN = tm_load_u64(&TM_g_lsnDBRestart);
        Lsn_t lsnLast = tm_log_last_lsn();
        const Lsn_t lsnEnd = tm_load_u64(&TM_g_relRedoEndLsn);
        *plastLSN = lsnLast > lsnEnd ? lsnLast : lsnEnd;
    };
    bool bOurs = !__atomic_load_n(&TM_g_bRedo, __ATOMIC_ACQUIRE) && tm_slot_xid(pSlot) == aXid.dwQuadPart;
    if (bOurs) {
        OSAcquireMutexX(&pSlot->slotSpinLock, "TMSyncRedoLog");
        bOurs = tm_slot_xid(pSlot) == aXid.dwQuadPart;
        OSReleaseMutexX(&pSlot->slotSpinLock);
    }
    if (!bOurs) {
        fnNotOurs();
        return TRUE;
    }
    OSAcquireMutexX(&pSlot->logSpinLock, "TMSyncRedoLog");
    TMPrivateLogP_t pBuf = pSlot->privateLogBuffer;
    if (pBuf == nullptr) {
        OSReleaseMutexX(&pSlot->logSpinLock);
        fnNotOurs();
        if (tm_load_u64(&TM_g_lsnDBRestart) == 0)
            *pfirstLSN = *plastLSN;
        return TRUE;
    }
    // A sealed buffer's record has no LSN yet: the last LSN does not cover
    // its vectors, whose ordinals are at or above the next record's.
    const bool bSealed = pSlot->pRedoPipe != nullptr && pSlot->pRedoPipe->dwSealed != 0;
    if ((pBuf->dwBasePoint != pBuf->dwWritePoint || bSealed) && dwLogNum >= pSlot->logHead.dwLogSyncSeq) {
        OSReleaseMutexX(&pSlot->logSpinLock);
        return tm_sync_redo_log(pSlot, dwLogNum, pfirstLSN, plastLSN, FALSE);
    }
    *pfirstLSN = pSlot->firstLSN;
    *plastLSN = pSlot->lastLSN;
    OSReleaseMutexX(&pSlot->logSpinLock);
    tm_default_lsns(pfirstLSN, plastLSN);
    return TRUE;
}
