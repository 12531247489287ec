// Dirty-page lists: each writer owns L lists of descriptors kept in
// ascending list LSN; a page that becomes dirty is appended under the
// current end of the log, a page put back after a failed write or moved
// forward for a waiting flush is placed by its LSN.
#include <vector>

#include "src/storage/buffer/buf_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_thread.h"
#include "src/os/os_vmem.h"
#include "src/storage/buffer/buf_writer.h"
#include "src/storage/log/log.h"

Count_t DB_CFG_BUF_FLUSH_THREAD_NUM = 4;
Count_t DB_CFG_BUF_FLUSH_THREAD_DPLIST_NUM = 4;
Count_t DB_CFG_BUF_DPLIST_ENTRIES = 16;
Count_t DB_CFG_BUF_GROUP_WRITE_SIZE = 128;

Count_t BUF_m_dwWriters = 0;
Count_t BUF_m_dwListsPerWriter = 0;
DirtyPageListP_t BUF_m_aDPLists = nullptr;

namespace {

// The calling thread's next list per writer, and the pool generation it was
// made for (a pool started again may have another number of writers).
thread_local std::vector<Uint8_t> BUF_mt_plistId;
thread_local Uint64_t BUF_mt_lwListGen = 0;
std::atomic<Uint64_t> BUF_m_lwListGen{0};
std::atomic<Uint32_t> BUF_m_dwThreadSeed{0};

Uint8_t *buf_thread_list_ids(void)
{
    if (BUF_mt_lwListGen != BUF_m_lwListGen.load() || BUF_mt_plistId.size() != BUF_m_dwWriters)
        buf_flush_init_dplistId();
    return BUF_mt_plistId.data();
}

Lsn_t buf_list_lsn_now(void)
{
    return BUF_m_hooks.fnGetLastLsn();
}

// Links a descriptor into a locked list: at the tail (bSorted FALSE) or
// before the first element whose LSN is not lower.
void buf_insert_dp_to_entry(BUFPageP_t d, DirtyPageListP_t l, Bool_t bSorted)
{
    KV_ASSERT(OSMutexHeldByMe(&l->spinMutex));
    BUFPageP_t h = l->pbpDPLHead;
    if (h == nullptr) {
        d->pbpDPNext = d->pbpDPPrev = d;
        l->pbpDPLHead = d;
    } else {
        BUFPageP_t before = h; // insert before this one (h itself: at the tail)
        bool bNewHead = false;
        if (bSorted) {
            if (d->lsnDPList <= h->lsnDPList) {
                bNewHead = true;
            } else {
                BUFPageP_t p = h->pbpDPNext;
                Count_t n = l->dwLength.load();
                while (p != h && n-- > 0 && p->lsnDPList < d->lsnDPList)
                    p = p->pbpDPNext;
                before = p;
            }
        }
        d->pbpDPNext = before;
        d->pbpDPPrev = before->pbpDPPrev;
        before->pbpDPPrev->pbpDPNext = d;
        before->pbpDPPrev = d;
        if (bNewHead)
            l->pbpDPLHead = d;
    }
    d->pdplEntry.store(l);
    l->dwLength.fetch_add(1);
    l->lsnMinLSN.store(l->pbpDPLHead->lsnDPList);
    l->lsnMaxLSN.store(l->pbpDPLHead->pbpDPPrev->lsnDPList);
    BUF_g_dwDirtyPages.fetch_add(1);
    if (d->wFileId.load() < BUF_MAX_FILES)
        BUF_m_adwFileDirty[d->wFileId.load()].fetch_add(1);
}

} // namespace

Bool_t buf_flush_init_dplistId(void)
{
    Count_t N = BUF_m_dwWriters, L = BUF_m_dwListsPerWriter;
    BUF_mt_plistId.assign(N, 0);
    Thread_t dwSelf = OSGetCurrentThreadId();
    // Threads the platform did not make have no number: spread them too.
    Uint32_t n = dwSelf != 0 ? (Uint32_t)dwSelf : BUF_m_dwThreadSeed.fetch_add(1);
    for (Count_t t = 0; t < N; t++)
        BUF_mt_plistId[t] = (Uint8_t)(L == 0 ? 0 : (n % L) + L * t);
    BUF_mt_lwListGen = BUF_m_lwListGen.load();
    return TRUE;
}

void buf_flush_free_dplistId(void)
{
    BUF_mt_plistId.clear();
    BUF_mt_plistId.shrink_to_fit();
    BUF_mt_lwListGen = 0;
}

Bool_t buf_flush_startup(void)
{
    Count_t N = DB_CFG_BUF_FLUSH_THREAD_NUM, L = DB_CFG_BUF_FLUSH_THREAD_DPLIST_NUM;
    // One byte per list id in a thread's choice: at most 256 lists.
    if (N == 0 || L == 0 || N * L > 256 || DB_CFG_BUF_GROUP_WRITE_SIZE == 0)
        return FALSE;
    DB_CFG_BUF_DPLIST_ENTRIES = N * L;
    BUF_m_aDPLists = (DirtyPageListP_t)OSVirtualAlloc(sizeof(DirtyPageList_t) * N * L);
    if (BUF_m_aDPLists == nullptr)
        return FALSE;
    for (Count_t i = 0; i < N * L; i++) {
        new (&BUF_m_aDPLists[i]) DirtyPageList_t();
        OSInitializeMutex(&BUF_m_aDPLists[i].spinMutex, SPIN_BUFFER_DIRTY_PAGE_LIST, (Id32_t)i, 0);
    }
    BUF_m_dwWriters = N;
    BUF_m_dwListsPerWriter = L;
    BUF_m_lwListGen.fetch_add(1);
    return TRUE;
}

void buf_flush_shutdown(void)
{
    if (BUF_m_aDPLists == nullptr)
        return;
    for (Count_t i = 0; i < BUF_m_dwWriters * BUF_m_dwListsPerWriter; i++)
        OSDestroyMutex(&BUF_m_aDPLists[i].spinMutex);
    OSVirtualFree(BUF_m_aDPLists);
    BUF_m_aDPLists = nullptr;
    BUF_m_lwListGen.fetch_add(1);
}

// Called with the page's exclusive latch (or a writer's latch on it) held.
// A page that is on a list already stays where it is, unless bHasLsn asks
// for a lower place.
void buf_insert_dirty_page(BUFPageP_t d, Bool_t bHasLsn, Lsn_t lsn)
{
    DirtyPageListP_t pOn = d->pdplEntry.load();
    if (pOn != nullptr) {
        if (!bHasLsn)
            return;
        OSAcquireMutexX(&pOn->spinMutex, __func__);
        if (d->pdplEntry.load() == pOn && lsn < d->lsnDPList) {
            buf_remove_dp_from_entry(d, pOn, FALSE);
            d->lsnDPList = lsn;
            buf_insert_dp_to_entry(d, pOn, TRUE);
        }
        OSReleaseMutexX(&pOn->spinMutex);
        return;
    }
    Id_t t = buf_writer_of(d->dwPageId.load());
    Count_t L = BUF_m_dwListsPerWriter;
    Uint8_t *ids = buf_thread_list_ids();
    Id_t base = t * L, start = ids[t];
    DirtyPageListP_t l = nullptr;
    for (Count_t i = 0; i < L && l == nullptr; i++) {
        Id_t k = base + (start - base + i) % L;
        if (OSTryAcquireMutexX(&BUF_m_aDPLists[k].spinMutex, __func__))
            l = &BUF_m_aDPLists[k];
    }
    if (l == nullptr) {
        l = &BUF_m_aDPLists[start];
        OSAcquireMutexX(&l->spinMutex, __func__);
    }
    // Read under the list lock: appends see a log end that never falls.
    d->lsnDPList = bHasLsn ? lsn : buf_list_lsn_now();
    buf_insert_dp_to_entry(d, l, bHasLsn);
    OSReleaseMutexX(&l->spinMutex);
    Id_t used = (Id_t)(l - BUF_m_aDPLists);
    ids[t] = (Uint8_t)(base + (used - base + 1) % L);
}

void buf_remove_dp_from_entry(BUFPageP_t d, DirtyPageListP_t l, Bool_t bForce)
{
    KV_ASSERT(OSMutexHeldByMe(&l->spinMutex));
    KV_ASSERT(d->pdplEntry.load() == l);
    if (bForce) {
        // To the head, under an LSN no higher than the list's lowest: the
        // writer takes it next.
        Lsn_t lsn = std::min(l->lsnMinLSN.load(), d->lsnDPList);
        if (l->pbpDPLHead != d) {
            d->pbpDPPrev->pbpDPNext = d->pbpDPNext;
            d->pbpDPNext->pbpDPPrev = d->pbpDPPrev;
            BUFPageP_t h = l->pbpDPLHead;
            d->pbpDPNext = h;
            d->pbpDPPrev = h->pbpDPPrev;
            h->pbpDPPrev->pbpDPNext = d;
            h->pbpDPPrev = d;
            l->pbpDPLHead = d;
        }
        d->lsnDPList = lsn;
        l->lsnMinLSN.store(lsn);
        l->lsnMaxLSN.store(l->pbpDPLHead->pbpDPPrev->lsnDPList);
        return;
    }
    if (d->pbpDPNext == d) {
        l->pbpDPLHead = nullptr; // emptied: the bounds keep their values
    } else {
        d->pbpDPPrev->pbpDPNext = d->pbpDPNext;
        d->pbpDPNext->pbpDPPrev = d->pbpDPPrev;
        if (l->pbpDPLHead == d)
            l->pbpDPLHead = d->pbpDPNext;
        l->lsnMinLSN.store(l->pbpDPLHead->lsnDPList);
        l->lsnMaxLSN.store(l->pbpDPLHead->pbpDPPrev->lsnDPList);
    }
    d->pbpDPNext = d->pbpDPPrev = nullptr;
    d->pdplEntry.store(nullptr);
    l->dwLength.fetch_sub(1);
    BUF_g_dwDirtyPages.fetch_sub(1);
    if (d->wFileId.load() < BUF_MAX_FILES)
        BUF_m_adwFileDirty[d->wFileId.load()].fetch_sub(1);
}

// With bForce the list stays locked for the caller; without it only a free
// list lock is taken and the descriptor is handed back with it released.
// (Pages stay on their list while they are written, so a reservation only
// checks and, forced, moves the page to the head.)
BUFPageP_t buf_reserve_dp(BUFPageP_t d, Id16_t wFileId, Id32_t dwPageId, Bool_t bForce)
{
    DirtyPageListP_t l = d->pdplEntry.load();
    if (d->dwCURIndex.load() == BUF_NONE32 || !buf_desc_is(d, wFileId, dwPageId) || l == nullptr)
        return nullptr;
    if (!bForce && l->dwLength.load() == 0)
        return nullptr;
    if (bForce)
        OSAcquireMutexX(&l->spinMutex, __func__);
    else if (!OSTryAcquireMutexX(&l->spinMutex, __func__))
        return nullptr;
    if (d->pdplEntry.load() != l || d->dwCURIndex.load() == BUF_NONE32 ||
        !buf_desc_is(d, wFileId, dwPageId)) {
        OSReleaseMutexX(&l->spinMutex);
        return nullptr;
    }
    if (bForce) {
        buf_remove_dp_from_entry(d, l, TRUE);
        return d;
    }
    OSReleaseMutexX(&l->spinMutex);
    return d;
}

Lsn_t buf_dirty_min_lsn(Lsn_t lsnCeiling)
{
    Lsn_t lsnMin = lsnCeiling;
    for (Count_t i = 0; i < BUF_m_dwWriters * BUF_m_dwListsPerWriter; i++) {
        DirtyPageListP_t l = &BUF_m_aDPLists[i];
        if (l->dwLength.load() == 0)
            continue;
        Lsn_t m = l->lsnMinLSN.load();
        if (m < lsnMin)
            lsnMin = m;
    }
    // Pages still pending in direct-path buffers hold it back too.
    return std::min(lsnMin, buf_dp_buffer_minlsn());
}

Count_t buf_dirty_list_pages(void)
{
    Count_t n = 0;
    for (Count_t i = 0; i < BUF_m_dwWriters * BUF_m_dwListsPerWriter; i++)
        n += BUF_m_aDPLists[i].dwLength.load();
    return n;
}
