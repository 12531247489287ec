// Records that belong to no transaction (the empty record, the replication
// configuration record, block-written entries) and the empty entry points
// of the transaction-log interface.
#include <cstring>

#include "os/bytes.h"
#include "src/os/os_heap.h"
#include "src/storage/ctrlfile/crf_block.h"
#include "src/storage/log/log.h"
#include "src/storage/txn/txn_internal.h"

namespace {

// A scratch record buffer from the thread's heap, freed on every path.
struct TMScratch {
    Uint8_t *p = nullptr;
    TMScratch()
    {
        Handle_t hHeap = (gt_Vars != nullptr && gt_Vars->hPrivateHeap != nullptr) ? gt_Vars->hPrivateHeap
                                                                                  : OS_g_hGlobalHeap;
        p = (Uint8_t *)OSAllocHeap(hHeap, TM_PRIVATE_LOG_SIZE);
    }
    ~TMScratch()
    {
        if (p != nullptr)
            OSFreeHeap(p);
    }
    TMScratch(const TMScratch &) = delete;
    TMScratch &operator=(const TMScratch &) = delete;
};

// One record of a single vector that names no page.
Size32_t tm_build_free_record(Uint8_t *p, Uint8_t byStatus, LogType_t byType, const Uint8_t *sContent,
                              Size16_t wSize)
{
    AcXid_t aXid;
    aXid.dwQuadPart = INVALID_ACXID;
    PhyXid_t pXid;
    pXid.QuadPart = INVALID_PHYXID;
    tm_put_record_header(p, byStatus, TM_VECTOR_HEAD_SIZE + wSize, 1, aXid, pXid);
    PageIdPart_t pipNone;
    pipNone.QuadPart = ~0ull;
    tm_put_vector_head(p + TM_REDO_HEADER_SIZE, pipNone, wSize, (Uint8_t)byType);
    if (wSize != 0)
        memcpy(p + TM_REDO_HEADER_SIZE + TM_VECTOR_HEAD_SIZE, sContent, wSize);
    return TM_REDO_HEADER_SIZE + TM_VECTOR_HEAD_SIZE + wSize;
}

} // namespace

Bool_t TMWriteEmptyLog(void)
{
    if (TM_g_bRedo)
        return TRUE;
    TMScratch s;
    if (s.p == nullptr)
        return FALSE;
    Size32_t dwSize = tm_build_free_record(s.p, TM_REC_EMPTY, LR_EMPTY_LOG, nullptr, 0);
    Lsn_t lsn = LOGWrite(s.p, dwSize);
    if (lsn == 0)
        return FALSE;
    return LOGFlush(lsn + 1) != 0 ? TRUE : FALSE;
}

Lsn_t TMWriteHAConfigLog(const struct tagRaftDesc *pRaftDesc)
{
    if (TM_g_bRedo)
        return 1;
    TMScratch s;
    if (s.p == nullptr || pRaftDesc == nullptr)
        return 0;
    // The node table as its 72 bytes: per node id, sync flag, weight, an
    // unused byte and the address (u32).
    Uint8_t abyNodes[CRF_RAFT_NODES * 8];
    for (Count_t i = 0; i < CRF_RAFT_NODES; i++) {
        const RaftNodeDesc_t &n = pRaftDesc->nodes[i];
        Uint8_t *q = abyNodes + i * 8;
        q[0] = n.wNodeId;
        q[1] = n.bSync;
        q[2] = n.wWeight;
        q[3] = n.byUnused;
        kv_put_le32(q + 4, n.dwAddress);
    }
    Size32_t dwSize = tm_build_free_record(s.p, TM_REC_HA_CONFIG, LR_HA_CONFIG, abyNodes, sizeof abyNodes);
    return LOGWriteAtFirstOfBlock(s.p, dwSize);
}

void TMWriteBWRLog(const struct tagBWRLog *pBWRs, Count_t dwPageCount)
{
    LogWriteBWR(pBWRs, dwPageCount);
}

Lsn_t TLWriteLog(void)
{
    return ~0ull;
}
Lsn_t TLSyncLog(void)
{
    return 0;
}
Bool_t TLFlushLog(void)
{
    return FALSE;
}
Handle_t TLBeginScan(void)
{
    return nullptr;
}
void *TLReadNext(Handle_t)
{
    return nullptr;
}
void TLCloseScan(Handle_t) {}
