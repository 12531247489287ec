// Each transaction's private redo buffer: appending change vectors, moving
// the pending ones into the log as one transaction redo record, and the
// write-ahead hook the buffer pool calls before it writes a page.
#include <cstring>

#include "os/bytes.h"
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

TMPrivateLogP_t tm_alloc_private_log_buffer(AcXidSlotP_t pSlot)
{
    SMThreadVarP_t pVars = SMVars();
    TMPrivateLogP_t pBuf = nullptr;
    if (pVars != nullptr && pVars->pTmPrivateLogBuf != nullptr) {
        pBuf = (TMPrivateLogP_t)pVars->pTmPrivateLogBuf;
        pVars->pTmPrivateLogBuf = nullptr;
    } else {
        Handle_t hHeap = (gt_Vars != nullptr && gt_Vars->hPrivateHeap != nullptr) ? gt_Vars->hPrivateHeap
                                                                                  : OS_g_hGlobalHeap;
        pBuf = (TMPrivateLogP_t)OSAllocHeap(hHeap, sizeof(TMPrivateLog_t));
        if (pBuf == nullptr)
            return nullptr;
    }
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

    // Join the mover queue; one thread moves a transaction's redo at a time.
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
    } else {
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
            OSAcquireMutexX(&pSlot->logSpinLock, "tm_sync_redo_log");
        }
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

    Uint8_t byOldStatus = pSlot->logHead.byStatus;
    if (isCommit) {
        if (byOldStatus == TM_REC_LATER)
            pSlot->logHead.byStatus = TM_REC_COMMIT_LATER;
        else if (byOldStatus == TM_REC_FIRST)
            pSlot->logHead.byStatus = TM_REC_COMMIT_ONLY;
    }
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
    tm_put_record_header(pRecord, pSlot->logHead.byStatus, n, pSlot->logHead.dwLogSyncSeq, aXid,
                         pSlot->logHead.pXid);
    OSReleaseMutexX(&pSlot->logSpinLock);

    Lsn_t lsn = LOGWrite(pRecord, n + TM_REDO_HEADER_SIZE);
    *plastLSN = lsn;
    OSAcquireMutexX(&pSlot->logSpinLock, "tm_sync_redo_log");
    if (lsn == 0) {
        // Nothing is lost: the base point stays and the vectors go back to
        // it, so a later move writes the same record again.
        if (bMovedDown)
            memmove(pBuf->abyData + dwBase, pBuf->abyData, n);
        pSlot->logHead.byStatus = byOldStatus;
        tm_handoff_mover(pSlot);
        return FALSE;
    }
    if (pSlot->firstLSN == 0)
        pSlot->firstLSN = lsn;
    *pfirstLSN = pSlot->firstLSN;
    pSlot->lastLSN = lsn;
    pSlot->logHead.byStatus = TM_REC_LATER;
    pBuf->dwBasePoint = dwBase + n;
    pSlot->logHead.dwLogSyncSeq++;
    tm_handoff_mover(pSlot);
    return TRUE;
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
    if (TM_PRIVATE_LOG_DATA - pBuf->dwWritePoint < dwNeed) {
        OSReleaseMutexX(&pSlot->logSpinLock);
        Lsn_t lsnFirst = 0, lsnLast = 0;
        if (!tm_sync_redo_log(pSlot, (Count_t)-1, &lsnFirst, &lsnLast, FALSE))
            return 0;
        OSAcquireMutexX(&pSlot->logSpinLock, "TMWriteRedoLog");
        KV_ASSERT(pBuf->dwBasePoint == pBuf->dwWritePoint);
        pBuf->dwBasePoint = 0;
        pBuf->dwWritePoint = 0;
    }
    const Uint32_t dwWrite = pBuf->dwWritePoint;
    OSReleaseMutexX(&pSlot->logSpinLock);

    // Only the owner appends, and only past the write point: a mover reads
    // and moves the bytes before it.
    Uint8_t *p = pBuf->abyData + dwWrite;
    tm_put_vector_head(p, piPage, wLogSize, (Uint8_t)byLogType);
    if (wLogSize != 0)
        memcpy(p + TM_VECTOR_HEAD_SIZE, sContent, wLogSize);

    OSAcquireMutexX(&pSlot->logSpinLock, "TMWriteRedoLog");
    // A record being moved at this moment ends before this vector.
    Count_t dwOrdinal =
        pBuf->dwBasePoint == dwWrite ? pSlot->logHead.dwLogSyncSeq : (Count_t)pSlot->logHead.dwLogSyncSeq + 1;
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
    if (pBuf->dwBasePoint != pBuf->dwWritePoint && dwLogNum >= pSlot->logHead.dwLogSyncSeq) {
        OSReleaseMutexX(&pSlot->logSpinLock);
        return tm_sync_redo_log(pSlot, dwLogNum, pfirstLSN, plastLSN, FALSE);
    }
    *pfirstLSN = pSlot->firstLSN;
    *plastLSN = pSlot->lastLSN;
    OSReleaseMutexX(&pSlot->logSpinLock);
    tm_default_lsns(pfirstLSN, plastLSN);
    return TRUE;
}
