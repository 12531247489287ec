// Updated-page records: per active transaction slot a ring of the last pages
// the transaction changed, so commit can stamp and clean them out at once.
//
// An entry is used only by the threads of its transaction (its inserts
// through BUFMarkDirty and its commit's fetch), one after the other; no lock
// guards it, and an open fetch refuses inserts, a second fetch and a drop.
#include "src/storage/buffer/buf_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"

Count_t DB_CFG_BUF_TXN_MAX_UPDATES = 64;

namespace {

constexpr Count_t BUF_UPD_ENTRIES = 65534; // one per active transaction slot

typedef struct tagTxnUpdateRecord {
    BUFFrameP_t pBufFrame;
    PageIdPart_t pipPage;
} TxnUpdateRecord_t, *TxnUpdateRecordP_t;

typedef struct tagTxnUpdateEntry {
    Uint32_t dwUpdateNum;
    Uint32_t dwOldestPos; // all ones when empty
    Uint32_t dwScanPos;   // all ones when no fetch is open
    Uint32_t dwScanned;   // records returned by the open fetch
    Uint32_t dwRingSize;  // records the ring was made for
    TxnUpdateRecordP_t aUpdateRecords;
} TxnUpdateEntry_t, *TxnUpdateEntryP_t;

Handle_t BUF_m_hUpdHeap = nullptr;
TxnUpdateEntryP_t BUF_m_aTxnUpdateEntries = nullptr;

TxnUpdateEntryP_t buf_upd_entry(AcXid_t aXid)
{
    if (BUF_m_aTxnUpdateEntries == nullptr || aXid.dwQuadPart == INVALID_ACXID ||
        aXid.wBaseValue >= BUF_UPD_ENTRIES)
        return nullptr;
    return &BUF_m_aTxnUpdateEntries[aXid.wBaseValue];
}

void buf_upd_reset(TxnUpdateEntryP_t e)
{
    e->dwUpdateNum = 0;
    e->dwOldestPos = BUF_NONE32;
    e->dwScanPos = BUF_NONE32;
    e->dwScanned = 0;
}

void buf_upd_set_record(TxnUpdateRecordP_t r, BUFFrameP_t f, Id16_t wFileId, Id32_t dwPageId)
{
    r->pBufFrame = f;
    r->pipPage.QuadPart = 0;
    r->pipPage.dwPageId = dwPageId;
    r->pipPage.wFileId = wFileId;
}

bool buf_upd_same(const TxnUpdateRecord_t &r, Id16_t wFileId, Id32_t dwPageId)
{
    return r.pipPage.wFileId == wFileId && r.pipPage.dwPageId == dwPageId;
}

// The next record of the open fetch, oldest first, each once.
TxnUpdateRecordP_t buf_upd_fetch_next(TxnUpdateEntryP_t e)
{
    if (e->dwScanPos == BUF_NONE32 || e->dwScanned >= e->dwUpdateNum)
        return nullptr;
    TxnUpdateRecordP_t r = &e->aUpdateRecords[e->dwScanPos];
    e->dwScanPos = (e->dwScanPos + 1) % e->dwRingSize;
    e->dwScanned++;
    return r;
}

} // namespace

Bool_t buf_upd_startup(void)
{
    BUF_m_hUpdHeap = OSCreateHeap("buf_update_heap", 0);
    if (BUF_m_hUpdHeap == nullptr)
        return FALSE;
    BUF_m_aTxnUpdateEntries =
        (TxnUpdateEntryP_t)OSCallocHeap(BUF_m_hUpdHeap, sizeof(TxnUpdateEntry_t) * BUF_UPD_ENTRIES);
    if (BUF_m_aTxnUpdateEntries == nullptr) {
        OSDropHeap(BUF_m_hUpdHeap);
        BUF_m_hUpdHeap = nullptr;
        return FALSE;
    }
    for (Count_t i = 0; i < BUF_UPD_ENTRIES; i++) {
        buf_upd_reset(&BUF_m_aTxnUpdateEntries[i]);
        BUF_m_aTxnUpdateEntries[i].aUpdateRecords = nullptr;
    }
    return TRUE;
}

Bool_t buf_upd_shutdown(void)
{
    if (BUF_m_hUpdHeap == nullptr)
        return TRUE;
    // Dropping the heap frees every ring with it.
    OSDropHeap(BUF_m_hUpdHeap);
    BUF_m_hUpdHeap = nullptr;
    BUF_m_aTxnUpdateEntries = nullptr;
    return TRUE;
}

Bool_t buf_upd_insert_record(AcXid_t aXid, void *pFrame, Id16_t wFileId, Id32_t dwPageId)
{
    TxnUpdateEntryP_t e = buf_upd_entry(aXid);
    if (e == nullptr)
        return TRUE;
    BUFFrameP_t f = (BUFFrameP_t)pFrame;
    if (e->aUpdateRecords == nullptr) {
        Count_t n = DB_CFG_BUF_TXN_MAX_UPDATES != 0 ? DB_CFG_BUF_TXN_MAX_UPDATES : 1;
        e->aUpdateRecords = (TxnUpdateRecordP_t)OSAllocHeap(BUF_m_hUpdHeap, sizeof(TxnUpdateRecord_t) * n);
        if (e->aUpdateRecords == nullptr) {
            ELOGSetLastError_(OSERR_MEMORY_ALLOC, "BUFFER Alloc transactional update records failed!\n", 0);
            return FALSE;
        }
        e->dwRingSize = (Uint32_t)n;
    }
    if (e->dwScanPos != BUF_NONE32) {
        ELOGSetLastError_(BUFERR_UPD_FETCH_OPEN, "Record updates");
        return FALSE;
    }
    const Uint32_t n = e->dwRingSize;
    TxnUpdateRecordP_t a = e->aUpdateRecords;
    if (e->dwOldestPos == BUF_NONE32) {
        buf_upd_set_record(&a[0], f, wFileId, dwPageId);
        e->dwUpdateNum = 1;
        e->dwOldestPos = 0;
        return TRUE;
    }
    const Uint32_t dwNewest = (e->dwOldestPos + e->dwUpdateNum - 1) % n;
    for (Uint32_t k = 0; k < e->dwUpdateNum; k++) {
        Uint32_t pos = (dwNewest + n - k) % n;
        if (!buf_upd_same(a[pos], wFileId, dwPageId))
            continue;
        if (k != 0) {
            // The page becomes the newest; the newest takes its place.
            a[pos] = a[dwNewest];
            buf_upd_set_record(&a[dwNewest], f, wFileId, dwPageId);
        } else {
            a[pos].pBufFrame = f;
        }
        return TRUE;
    }
    if (e->dwUpdateNum < n) {
        buf_upd_set_record(&a[(e->dwOldestPos + e->dwUpdateNum) % n], f, wFileId, dwPageId);
        e->dwUpdateNum++;
    } else {
        buf_upd_set_record(&a[e->dwOldestPos], f, wFileId, dwPageId);
        e->dwOldestPos = (e->dwOldestPos + 1) % n;
    }
    return TRUE;
}

Handle_t BUFDirtyPagesFetchStart(AcXid_t aXid)
{
    TxnUpdateEntryP_t e = buf_upd_entry(aXid);
    if (e == nullptr)
        return nullptr;
    if (e->dwScanPos != BUF_NONE32) {
        ELOGSetLastError_(BUFERR_UPD_FETCH_OPEN, "issues duplicated");
        return nullptr;
    }
    e->dwScanPos = e->dwOldestPos;
    e->dwScanned = 0;
    return e;
}

PageP_t BUFDirtyPagesFetchNext(Handle_t hFetch)
{
    TxnUpdateEntryP_t e = (TxnUpdateEntryP_t)hFetch;
    if (e == nullptr)
        return nullptr;
    for (;;) {
        TxnUpdateRecordP_t r = buf_upd_fetch_next(e);
        if (r == nullptr)
            return nullptr;
        BUFFrameP_t f = r->pBufFrame;
        Id_t id = buf_frame_index(f);
        if (!OSRscTryAcquire(id, OS_RSC_X))
            continue; // another thread holds it: left to the lazy paths
        BUFPageP_t d = f->pbpPage.load();
        if (f->bCurrentVersion.load() && !f->byReadError.load() &&
            buf_desc_is(d, r->pipPage.wFileId, r->pipPage.dwPageId))
            return f->ppPage;
        OSRscRelease(id);
    }
}

void BUFDirtyPagesFetchEnd(Handle_t hFetch)
{
    TxnUpdateEntryP_t e = (TxnUpdateEntryP_t)hFetch;
    if (e != nullptr)
        e->dwScanPos = BUF_NONE32;
}

Bool_t BUFDirtyPagesDrop(AcXid_t aXid)
{
    TxnUpdateEntryP_t e = buf_upd_entry(aXid);
    if (e == nullptr)
        return TRUE;
    if (e->dwScanPos != BUF_NONE32) {
        ELOGSetLastError_(BUFERR_UPD_FETCH_OPEN, "drop updates");
        return FALSE;
    }
    // The ring stays for the slot's next transaction.
    e->dwUpdateNum = 0;
    e->dwOldestPos = BUF_NONE32;
    return TRUE;
}
