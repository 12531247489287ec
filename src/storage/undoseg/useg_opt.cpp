// The list of online undo segments (a spin-locked hash table of 128 buckets
// keyed by USN) and each thread's list of the segments it has taken.  A
// bucket lock guards its chain and the descriptions and reference counts of
// its entries; no page is latched while one is held.
#include <cstring>

#include "os/threadvar.h"
#include "src/os/os_heap.h"
#include "src/storage/sm_threadvar.h"
#include "src/storage/undoseg/useg_internal.h"
#include "src/utils/hash/spin_hash.h"

namespace {

// Keeps the online undo segments that threads share and hands them out by reference count. An
// entry comes in with count zero through useg_opt_online_useg, and useg_opt_offline_useg removes
// it only when it has neither active transactions nor references. The useg_opt_global_get calls
// raise the count under the bucket lock, then link the entry into the thread's list, so a listed
// entry stays allocated until the thread lowers the count or the whole online list is destroyed.
// Callers get copies, not pointers into the table. Without useg_opt_us_attach a thread has no list
// and the get calls answer FALSE.
constexpr Count32_t USEG_ONLINE_BUCKETS = 128;

HashTableP_t US_m_OnlineUsegsIndex = nullptr;
// Incarnations of the online list; a thread list records the one its links
// point into.
Uint32_t US_m_dwGeneration = 0;

// Maps a USN to its bucket by remainder: USN 300 falls in bucket 44, as do 44 and 172.
Count32_t bucket_of(Id32_t dwUsn)
{
    return dwUsn % USEG_ONLINE_BUCKETS;
}

// The bucket's node field serves as the head of a Link_t chain. A reference is returned so that
// callers can replace the head as well as read it.
LinkP_t &chain(Count32_t b)
{
    return reinterpret_cast<LinkP_t &>(HASH_GetNthBucket(US_m_OnlineUsegsIndex, b)->node);
}

// Holds one bucket's spin lock for the length of a scope, so the early returns below release it
// too. Copying is deleted because a copy would release the same lock twice.
struct BucketLock {
    explicit BucketLock(Count32_t b) : m_b(b) { HASH_AcquireSpinLock(US_m_OnlineUsegsIndex, b); }
    ~BucketLock() { HASH_ReleaseSpinLock(US_m_OnlineUsegsIndex, m_b); }
    BucketLock(const BucketLock &) = delete;
    BucketLock &operator=(const BucketLock &) = delete;
    Count32_t m_b;
};

USegStateInfoP_t entry_of(LinkP_t l)
{
    return static_cast<USegStateInfoP_t>(l->data);
}

// The entry of a USN in its chain; called with the bucket lock held.
USegStateInfoP_t find_locked(Id32_t dwUsn)
{
    for (LinkP_t l = chain(bucket_of(dwUsn)); l != nullptr; l = l->next) {
        if (entry_of(l)->dwUsn == dwUsn)
            return entry_of(l);
    }
    return nullptr;
}

// The entry's bucket lock must be held, unless the argument is a private copy.
bool busy(const USegStateInfo_t *e)
{
    return e->usegDesc.wActiveTxnCount != 0;
}
bool usable(const USegStateInfo_t *e)
{
    return e->usegDesc.wLiveSlotCount != 0;
}

// Frees the links alone. The entries were already freed with the old online list, so l->data must
// not be followed and no count can be lowered.
void list_drop_links(ListP_t pList)
{
    while (pList->head != nullptr) {
        LinkP_t l = pList->head;
        pList->head = l->next;
        OSFreeHeap(l);
    }
    pList->tail = pList->iterator = nullptr;
    pList->size = 0;
}

// The calling thread's list, emptied first when its links point into an
// online list that has since been shut down.
ListP_t thread_list()
{
    ListP_t pList = SMVars() != nullptr ? SMVars()->pThdUsegStateInfo_List : nullptr;
    if (pList != nullptr && pList->dwGeneration != US_m_dwGeneration) {
        list_drop_links(pList);
        pList->dwGeneration = US_m_dwGeneration;
    }
    return pList;
}

// Takes no reference itself: the caller has already raised the entry's count and must lower it
// again on a false return, which leaves the list as it was.
bool list_append(ListP_t pList, USegStateInfoP_t e)
{
    LinkP_t l = static_cast<LinkP_t>(OSCallocHeap(gt_Vars->hPrivateHeap, sizeof(Link_t)));
    if (l == nullptr)
        return false;
    l->data = e;
    l->previous = pList->tail;
    if (pList->tail != nullptr)
        pList->tail->next = l;
    else
        pList->head = l;
    pList->tail = l;
    pList->size++;
    return true;
}

// Frees the link, so a caller that still needs the entry must fetch it from l->data first.
void list_remove(ListP_t pList, LinkP_t l)
{
    if (l->previous != nullptr)
        l->previous->next = l->next;
    else
        pList->head = l->next;
    if (l->next != nullptr)
        l->next->previous = l->previous;
    else
        pList->tail = l->previous;
    // Moves the iterator on to the successor so that it does not point at the freed link.
    if (pList->iterator == l)
        pList->iterator = l->next;
    pList->size--;
    OSFreeHeap(l);
}

// Lowers a thread's reference; the count left.
Count32_t unref(USegStateInfoP_t e)
{
    // The USN can be read before locking: it is set before the entry is linked in, and updates
    // replace only usegDesc.
    BucketLock lock(bucket_of(e->dwUsn));
    if (e->dwRefCount > 0)
        e->dwRefCount--;
    // The value is read before the lock's destructor runs, so it is the count this very call left
    // behind. Once it is zero, the entry may be taken offline and freed by another thread.
    return e->dwRefCount;
}

void copy_locked(USegStateInfoP_t pOut, const USegStateInfo_t *e)
{
    memcpy(pOut, e, sizeof *pOut);
}

} // namespace

void useg_opt_stateinfo_copy(USegStateInfoP_t pDest, const USegStateInfo_t *pSrc)
{
    memcpy(pDest, pSrc, sizeof *pDest);
}

// A call while the list exists keeps it, and its generation, and answers TRUE. Creation and
// shutdown each step the generation: the first start makes it 1, a shutdown 2, the next start 3.
Bool_t useg_opt_online_list_init(void)
{
    if (US_m_OnlineUsegsIndex == nullptr) {
        US_m_OnlineUsegsIndex = HASH_CreateHashTableWithSpin(USEG_ONLINE_BUCKETS, SPIN_USEG_ONLINE);
        US_m_dwGeneration++;
    }
    return US_m_OnlineUsegsIndex != nullptr ? TRUE : FALSE;
}

// Takes no bucket lock, so no other thread may be using the online list by now. Thread lists are
// left alone; the new generation makes thread_list() empty them at their next use.
void useg_opt_online_list_destroy(void)
{
    if (US_m_OnlineUsegsIndex == nullptr)
        return;
    for (Count32_t b = 0; b < USEG_ONLINE_BUCKETS; b++) {
        LinkP_t l = chain(b);
        while (l != nullptr) {
            LinkP_t n = l->next;
            OSFreeHeap(l->data);
            OSFreeHeap(l);
            l = n;
        }
        // Leaves no pointer to a freed link in the table that is passed to HASH_FreeHashTable.
        chain(b) = nullptr;
    }
    HASH_FreeHashTable(US_m_OnlineUsegsIndex);
    US_m_OnlineUsegsIndex = nullptr;
    US_m_dwGeneration++;
}

static bool useg_opt_ready()
{
    return US_m_OnlineUsegsIndex != nullptr;
}

Bool_t useg_opt_online_useg(const USegStateInfo_t *pEntry)
{
    if (!useg_opt_ready())
        return FALSE;
    // Both allocations come before the lock, so the spin lock is not held across heap calls and a
    // failure needs no unlinking.
    USegStateInfoP_t e =
        static_cast<USegStateInfoP_t>(OSCallocHeap(OS_g_hGlobalHeap, sizeof(USegStateInfo_t)));
    LinkP_t l = static_cast<LinkP_t>(OSCallocHeap(OS_g_hGlobalHeap, sizeof(Link_t)));
    if (e == nullptr || l == nullptr) {
        if (e != nullptr)
            OSFreeHeap(e);
        if (l != nullptr)
            OSFreeHeap(l);
        return FALSE;
    }
    e->dwUsn = pEntry->dwUsn;
    e->usegDesc = pEntry->usegDesc;
    // The caller's count is not taken over: a new entry belongs to no thread yet.
    e->dwRefCount = 0;
    l->data = e;
    BucketLock lock(bucket_of(e->dwUsn));
    l->next = chain(lock.m_b);
    chain(lock.m_b) = l;
    return TRUE;
}

// Answers FALSE, with pEntry untouched, when the segment is absent, busy or referenced. On success
// pEntry holds the entry as it was when it was unlinked.
Bool_t useg_opt_offline_useg(Id32_t dwUsn, USegStateInfoP_t pEntry)
{
    if (!useg_opt_ready())
        return FALSE;
    LinkP_t gone = nullptr;
    {
        BucketLock lock(bucket_of(dwUsn));
        // Walks by the address of each link pointer, so the head of the chain and a later link are
        // unlinked by the same assignment.
        for (LinkP_t *pp = &chain(lock.m_b); *pp != nullptr; pp = &(*pp)->next) {
            USegStateInfoP_t e = entry_of(*pp);
            if (e->dwUsn != dwUsn)
                continue;
            if (busy(e) || e->dwRefCount != 0)
                return FALSE;
            copy_locked(pEntry, e);
            gone = *pp;
            *pp = gone->next;
            break;
        }
    }
    if (gone == nullptr)
        return FALSE;
    // Freed outside the lock: the entry is out of the chain and had no references, so no thread
    // list points to it.
    OSFreeHeap(gone->data);
    OSFreeHeap(gone);
    return TRUE;
}

// Replaces the description only; the reference count and the chain stay as they are.
Bool_t useg_opt_update_online_useg(const USegStateInfo_t *pEntry)
{
    if (!useg_opt_ready())
        return FALSE;
    BucketLock lock(bucket_of(pEntry->dwUsn));
    USegStateInfoP_t e = find_locked(pEntry->dwUsn);
    if (e == nullptr)
        return FALSE;
    e->usegDesc = pEntry->usegDesc;
    return TRUE;
}

Bool_t useg_opt_find_online_useg(Id32_t dwUsn, USegStateInfoP_t pEntry)
{
    if (!useg_opt_ready())
        return FALSE;
    BucketLock lock(bucket_of(dwUsn));
    USegStateInfoP_t e = find_locked(dwUsn);
    if (e == nullptr)
        return FALSE;
    copy_locked(pEntry, e);
    return TRUE;
}

Bool_t useg_opt_global_find_busy_useg_by_usn(Id32_t dwUsn, USegStateInfoP_t pEntry)
{
    if (!useg_opt_ready())
        return FALSE;
    BucketLock lock(bucket_of(dwUsn));
    USegStateInfoP_t e = find_locked(dwUsn);
    if (e == nullptr || !busy(e))
        return FALSE;
    copy_locked(pEntry, e);
    return TRUE;
}

// Searches the entries this thread holds references to, which therefore cannot be freed during the
// walk. A match is returned whatever its active count.
Bool_t useg_opt_local_find_busy_useg_by_usn(Id32_t dwUsn, USegStateInfoP_t pEntry)
{
    ListP_t pList = thread_list();
    if (pList == nullptr || !useg_opt_ready())
        return FALSE;
    for (LinkP_t l = pList->head; l != nullptr; l = l->next) {
        if (entry_of(l)->dwUsn == dwUsn) {
            // The entry's description changes under its bucket lock.
            BucketLock lock(bucket_of(dwUsn));
            copy_locked(pEntry, entry_of(l));
            return TRUE;
        }
    }
    return FALSE;
}

// Steps through the busy segments: pEntry is both the cursor and the result. Start with dwUsn set
// to INVALID_ID32, then pass the last result back in. With USN 300 the search resumes in bucket
// 44, skips entries up to and including 300, and returns the next busy one there or in a later
// bucket. Buckets are locked one at a time, so changes made between calls may or may not be seen.
Bool_t useg_opt_find_busy_useg(USegStateInfoP_t pEntry)
{
    if (!useg_opt_ready())
        return FALSE;
    bool bPassed = pEntry->dwUsn == INVALID_ID32;
    const Count32_t bStart = bPassed ? 0 : bucket_of(pEntry->dwUsn);
    for (Count32_t b = bStart; b < USEG_ONLINE_BUCKETS; b++) {
        BucketLock lock(b);
        for (LinkP_t l = chain(b); l != nullptr; l = l->next) {
            USegStateInfoP_t e = entry_of(l);
            if (!bPassed) {
                if (e->dwUsn == pEntry->dwUsn && busy(e))
                    bPassed = true;
                continue;
            }
            if (busy(e)) {
                copy_locked(pEntry, e);
                return TRUE;
            }
        }
        // The current entry is recognised only while busy; when it is not
        // found busy, the search goes on from the next bucket.
        bPassed = true;
    }
    return FALSE;
}

namespace {

// Calls f with the bucket lock held, so f must be short and must not lock a bucket itself. Only
// one bucket is locked at a time; the totals built on this are therefore not a snapshot of a
// single moment.
template <typename F>
void each_entry(F f)
{
    for (Count32_t b = 0; b < USEG_ONLINE_BUCKETS; b++) {
        BucketLock lock(b);
        for (LinkP_t l = chain(b); l != nullptr; l = l->next)
            f(entry_of(l));
    }
}

} // namespace

Count32_t useg_opt_get_busy_useg_count(void)
{
    Count32_t n = 0;
    if (useg_opt_ready())
        each_entry([&](USegStateInfoP_t e) { n += busy(e) ? 1 : 0; });
    return n;
}

Count16_t useg_opt_get_ref_useg_count(void)
{
    Count16_t n = 0;
    if (useg_opt_ready())
        each_entry([&](USegStateInfoP_t e) { n += e->dwRefCount != 0 ? 1 : 0; });
    return n;
}

Count16_t useg_opt_get_unref_useg_count(void)
{
    Count16_t n = 0;
    if (useg_opt_ready())
        each_entry([&](USegStateInfoP_t e) { n += e->dwRefCount == 0 ? 1 : 0; });
    return n;
}

// Answers zero when the list is absent or empty, since the search starts from zero.
Scn_t useg_opt_get_high_scn(void)
{
    Scn_t hi;
    hi.QuadPart = 0;
    if (useg_opt_ready())
        each_entry([&](USegStateInfoP_t e) {
            if (useg_scn_cmp(e->usegDesc.lwHighScn, hi) > 0)
                hi = e->usegDesc.lwHighScn;
        });
    return hi;
}

// Chooses, among the segments the thread already holds, the one with the fewest active
// transactions, passing over pEntry->dwUsn and those at the threshold. On a tie the earlier link
// wins: counts 3, 1, 1, all below the threshold, give the second. Segments without live slots are
// dropped on the way.
Bool_t useg_opt_local_get_useg(AcXid_t aXid, USegStateInfoP_t pEntry)
{
    ListP_t pList = thread_list();
    if (pList == nullptr || !useg_opt_ready())
        return FALSE;
    for (;;) {
        USegStateInfoP_t best = nullptr;
        Uint32_t wFewest = 65535;
        bool bRestart = false;
        for (LinkP_t l = pList->head; l != nullptr && !bRestart; l = l->next) {
            USegStateInfo_t cur;
            {
                // The tests below run on a copy, because the release path takes the bucket lock
                // again in unref().
                BucketLock lock(bucket_of(entry_of(l)->dwUsn));
                copy_locked(&cur, entry_of(l));
            }
            if (!usable(&cur)) {
                // Every slot retired: the thread lets it go, and the last
                // thread to do so takes it offline for good.
                USegStateInfoP_t e = entry_of(l);
                // The link is freed here, which is why e was fetched before and the scan restarts
                // from the head. After unref() the entry itself may vanish, so the USN comes from
                // the copy.
                list_remove(pList, l);
                if (unref(e) == 0)
                    (void)useg_opt_global_check_offline_undo_seg(aXid, cur.dwUsn, TRUE);
                bRestart = true;
                break;
            }
            if (cur.usegDesc.wActiveTxnCount < DB_CFG_USEG_ACTIVE_TXN_COUNT_THRESHOLD &&
                cur.dwUsn != pEntry->dwUsn && cur.usegDesc.wActiveTxnCount < wFewest) {
                wFewest = cur.usegDesc.wActiveTxnCount;
                best = entry_of(l);
            }
        }
        if (bRestart)
            continue;
        if (best == nullptr)
            return FALSE;
        // The entry is still there although the lock was let go in between: this thread's
        // reference keeps it online.
        BucketLock lock(bucket_of(best->dwUsn));
        copy_locked(pEntry, best);
        return TRUE;
    }
}

// Takes the first usable segment that no thread references, other than pEntry->dwUsn.
Bool_t useg_opt_global_get_free_useg(USegStateInfoP_t pEntry)
{
    ListP_t pList = thread_list();
    if (pList == nullptr || !useg_opt_ready())
        return FALSE;
    for (Count32_t b = 0; b < USEG_ONLINE_BUCKETS; b++) {
        USegStateInfoP_t found = nullptr;
        {
            BucketLock lock(b);
            for (LinkP_t l = chain(b); l != nullptr && found == nullptr; l = l->next) {
                USegStateInfoP_t e = entry_of(l);
                if (usable(e) && e->dwRefCount == 0 && e->dwUsn != pEntry->dwUsn) {
                    // Claimed under the same lock that saw the zero count, so two threads cannot
                    // both take it. The count also keeps the entry allocated while it is linked
                    // into the thread's list after the lock is released.
                    e->dwRefCount = 1;
                    copy_locked(pEntry, e);
                    found = e;
                }
            }
        }
        if (found != nullptr) {
            if (!list_append(pList, found)) {
                (void)unref(found);
                return FALSE;
            }
            return TRUE;
        }
    }
    return FALSE;
}

// Shares a segment that may already have other users: in the first bucket with a candidate below
// the threshold, the one with the fewest references wins.
Bool_t useg_opt_global_get_useg(USegStateInfoP_t pEntry)
{
    ListP_t pList = thread_list();
    if (pList == nullptr || !useg_opt_ready())
        return FALSE;
    SMThreadVarP_t tv = SMVars();
    for (Count32_t k = 1; k <= USEG_ONLINE_BUCKETS; k++) {
        // Starts one past the bucket used last, so successive calls spread over the table. From
        // index 126 the order is 127, 0, 1 and so on, with 126 itself last.
        const Count32_t b = (tv->bThdBucketIndex + k) % USEG_ONLINE_BUCKETS;
        USegStateInfoP_t best = nullptr;
        bool bHeld = false;
        {
            BucketLock lock(b);
            for (LinkP_t l = chain(b); l != nullptr; l = l->next) {
                USegStateInfoP_t e = entry_of(l);
                if (usable(e) && e->usegDesc.wActiveTxnCount < DB_CFG_USEG_ACTIVE_TXN_COUNT_THRESHOLD &&
                    e->dwUsn != pEntry->dwUsn && (best == nullptr || e->dwRefCount < best->dwRefCount))
                    best = e;
            }
            if (best != nullptr) {
                // A segment already in this thread's list is not counted again: one link stands
                // for one reference, and detach lowers the count once per link.
                for (LinkP_t l = pList->head; l != nullptr && !bHeld; l = l->next)
                    bHeld = l->data == best;
                if (!bHeld)
                    best->dwRefCount++;
                copy_locked(pEntry, best);
            }
        }
        if (best == nullptr)
            continue;
        tv->bThdBucketIndex = b;
        if (!bHeld && !list_append(pList, best)) {
            (void)unref(best);
            return FALSE;
        }
        return TRUE;
    }
    return FALSE;
}

// With bCantOnline set the offline is tried at once; otherwise only when unreferenced segments are
// many compared with referenced ones. TRUE does not tell whether the segment went offline.
Bool_t useg_opt_global_check_offline_undo_seg(AcXid_t aXid, Id32_t dwUsn, Bool_t bCantOnline)
{
    USegStateInfo_t scratch;
    if (bCantOnline) {
        (void)useg_offline_undo_segment(aXid, dwUsn, &scratch, TRUE);
        return TRUE;
    }
    const Count16_t u = useg_opt_get_unref_useg_count();
    const Count16_t r = useg_opt_get_ref_useg_count();
    // Whole division: 9 unreferenced and 2 referenced give 4. With no referenced segment the
    // unreferenced count itself is compared, which avoids dividing by zero.
    const bool bTooMany =
        r == 0 ? u >= DB_CFG_US_FREE_TO_BUSY_MIN_RATIO : u / r >= DB_CFG_US_FREE_TO_BUSY_MIN_RATIO;
    if (bTooMany)
        (void)useg_offline_undo_segment(aXid, dwUsn, &scratch, FALSE);
    return TRUE;
}

// Decides whether the thread keeps its current segment. A usable one stays while it is busy or is
// the only one in the list; otherwise it is unlinked, and the last holder tries to take it
// offline. FALSE means it was not found.
Bool_t useg_opt_check_cur_undo_segment(AcXid_t aXid, const USegStateInfo_t *pEntry)
{
    ListP_t pList = thread_list();
    const bool bUsable = usable(pEntry);
    if (bUsable && (busy(pEntry) || pList == nullptr || pList->size < 2))
        return TRUE;
    // Reached without a list only when no slot is live, since a usable segment has returned above.
    if (pList == nullptr) {
        USegStateInfo_t cur;
        if (!useg_opt_find_online_useg(pEntry->dwUsn, &cur))
            return FALSE;
        return useg_opt_global_check_offline_undo_seg(aXid, pEntry->dwUsn, TRUE);
    }
    for (LinkP_t l = pList->head; l != nullptr; l = l->next) {
        USegStateInfoP_t e = entry_of(l);
        if (e->dwUsn != pEntry->dwUsn)
            continue;
        list_remove(pList, l);
        if (unref(e) == 0)
            (void)useg_opt_global_check_offline_undo_seg(aXid, pEntry->dwUsn, bUsable ? FALSE : TRUE);
        return TRUE;
    }
    return FALSE;
}

// May be called again: an existing list is kept and only the bucket index goes back to 0, so the
// next shared search begins at bucket 1.
Bool_t useg_opt_us_attach(void)
{
    SMThreadVarP_t tv = SMVars();
    if (tv == nullptr || gt_Vars == nullptr)
        return FALSE;
    if (tv->pThdUsegStateInfo_List == nullptr) {
        tv->pThdUsegStateInfo_List =
            static_cast<ListP_t>(OSCallocHeap(gt_Vars->hPrivateHeap, sizeof(List_t)));
        if (tv->pThdUsegStateInfo_List == nullptr)
            return FALSE;
        tv->pThdUsegStateInfo_List->dwGeneration = US_m_dwGeneration;
    }
    tv->bThdBucketIndex = 0;
    return TRUE;
}

void useg_opt_us_detach(void)
{
    SMThreadVarP_t tv = SMVars();
    // thread_list() drops links into an online list that was shut down, so
    // no freed entry is touched here.
    ListP_t pList = tv != nullptr ? thread_list() : nullptr;
    if (pList == nullptr)
        return;
    // The count is lowered before the link is freed, as the entry is reached through the link. A
    // count that drops to zero does not take the segment offline here.
    while (pList->head != nullptr) {
        LinkP_t l = pList->head;
        (void)unref(entry_of(l));
        list_remove(pList, l);
    }
    OSFreeHeap(pList);
    tv->pThdUsegStateInfo_List = nullptr;
}
