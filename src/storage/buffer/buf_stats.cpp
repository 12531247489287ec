// Buffer statistics: counters per segment in a spin-locked hash table of 1024
// buckets, buffer actions batched per thread, and the copies made per
// statement of the five transaction kinds.
#include "src/storage/buffer/buf_stats.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "os/kv_assert.h"
#include "src/os/os_heap.h"
#include "src/storage/sm_threadvar.h"
#include "src/utils/hash/spin_hash.h"

// Counting calls cut a segment id to 48 bits, find that segment's entry in the hash table (made on
// first use) and raise its counters under the entry's own mutex. Latch and alloc actions first
// collect in a per-thread array, when the thread has one, and reach the entries when it fills or
// is flushed. Consistent-read copies are also counted in a flat table, by the label in the
// thread's block. nbs_open must run before anything is counted; nbs_reset clears both tables and
// nbs_close frees them. The counting functions here do not test this flag themselves.
Bool_t DB_CFG_NBBUF_STAT_COLLECTION_ENABLED = FALSE;

namespace {

constexpr Count32_t NBS_BUCKETS = 1024;
constexpr Count32_t NBS_ACTION_MAX = 256;
constexpr Count_t NBS_KINDS = 5, NBS_STATEMENTS = 10;
const char *const NBS_m_aszKinds[NBS_KINDS] = {"NewOrder", "Payment", "OrderStatus", "Delivery",
                                               "StockLevel"};

struct NBSTranCr {
    Uint64_t lwCount;
    Mutex_t spin;
};

// One batched action; objId is already cut to 48 bits, so apply_actions can compare and look it up
// as it is.
struct NBSAction {
    Uint64_t objId;
    Uint32_t dwAction;
};

HashTableP_t Stat_Info_Hash_Table = nullptr;
NBSTranCr *Stat_Tran_Cr_Info = nullptr; // NBS_KINDS x NBS_STATEMENTS

// Ids that differ only in their upper 16 bits end up in the same entry.
Uint64_t convert_to_newObjId(Id64_t segId)
{
    return segId & 0xFFFFFFFFFFFFull;
}

// The cast drops everything above 32 bits, and 1024 is a power of two, so the bucket is the low
// ten bits of the id: 1029 goes to bucket 5, as 5 does.
Count32_t stat_info_hash_function(Uint64_t objId)
{
    return (Count32_t)((Uint32_t)objId % NBS_BUCKETS);
}

void free_stat_info_list(Stat_InfoP_t e)
{
    while (e != nullptr) {
        // The link is read before the entry that holds it is freed.
        Stat_InfoP_t n = e->PNext;
        OSDestroyMutex(&e->spinMutex);
        OSFreeHeap(e);
        e = n;
    }
}

void free_all_entries(void)
{
    for (Count32_t b = 0; b < NBS_BUCKETS; b++) {
        HashNodeP_t h = HASH_GetNthBucket(Stat_Info_Hash_Table, b);
        // The chain is unhooked under the lock and freed after it, so the spin lock is held only
        // briefly and a lookup in between finds an empty bucket.
        HASH_AcquireSpinLock(Stat_Info_Hash_Table, b);
        Stat_InfoP_t e = (Stat_InfoP_t)h->node;
        h->node = nullptr;
        HASH_ReleaseSpinLock(Stat_Info_Hash_Table, b);
        free_stat_info_list(e);
    }
}

// The thread's batch: the engine thread block's list when the thread has
// one, else none (each action is applied at once).
NBSAction *buf_action_list(SMThreadVarP_t *ppv)
{
    // The block is handed back too, since the caller keeps the batch count in it; a non-null list
    // implies a non-null block.
    SMThreadVarP_t v = SMVars();
    *ppv = v;
    return v != nullptr ? (NBSAction *)v->pBufActionList : nullptr;
}

void apply_actions(NBSAction *a, Count32_t n)
{
    // Sorting puts a segment's actions side by side, so each segment costs one lookup: ids 7, 3, 7
    // become 3, 7, 7 and take two. The order within a segment does not matter, as the actions only
    // add to counters.
    std::sort(a, a + n, [](const NBSAction &x, const NBSAction &y) { return x.objId < y.objId; });
    for (Count32_t i = 0; i < n;) {
        Count32_t j = i;
        Stat_InfoP_t e = nbs_find_entry(a[i].objId);
        for (; j < n && a[j].objId == a[i].objId; j++) {
            // Without an entry the segment's actions are dropped, but the loop still walks past
            // them so that j ends at the next segment.
            if (e == nullptr)
                continue;
            OSAcquireMutexX(&e->spinMutex, __func__);
            if (a[j].dwAction == BUF_ACTION_ALLOC)
                e->allocCnt++;
            else
                e->latchCnt++;
            OSReleaseMutexX(&e->spinMutex);
        }
        i = j;
    }
}

// Runs fn on each entry with the bucket's lock held, so lookups in that bucket wait for fn, and fn
// must not call nbs_find_entry itself.
template <typename Fn>
void for_each_entry(Fn fn)
{
    if (Stat_Info_Hash_Table == nullptr)
        return;
    for (Count32_t b = 0; b < NBS_BUCKETS; b++) {
        HASH_AcquireSpinLock(Stat_Info_Hash_Table, b);
        for (Stat_InfoP_t e = (Stat_InfoP_t)HASH_GetNthBucket(Stat_Info_Hash_Table, b)->node; e != nullptr;
             e = e->PNext)
            fn(e);
        HASH_ReleaseSpinLock(Stat_Info_Hash_Table, b);
    }
}

} // namespace

Bool_t nbs_open(void)
{
    Stat_Info_Hash_Table = HASH_CreateHashTableWithSpin(NBS_BUCKETS, SPIN_BUFFER_STAT_HASH_ENTRY);
    if (Stat_Info_Hash_Table == nullptr)
        return FALSE;
    Stat_Tran_Cr_Info =
        (NBSTranCr *)OSAllocHeap(OS_g_hGlobalHeap, sizeof(NBSTranCr) * NBS_KINDS * NBS_STATEMENTS);
    if (Stat_Tran_Cr_Info == nullptr) {
        // Undoing the first step keeps the two tables both present or both absent; nbs_reset
        // relies on this and checks only the hash table.
        HASH_FreeHashTable(Stat_Info_Hash_Table);
        Stat_Info_Hash_Table = nullptr;
        return FALSE;
    }
    for (Count_t k = 0; k < NBS_KINDS; k++) {
        for (Count_t s = 0; s < NBS_STATEMENTS; s++) {
            NBSTranCr *c = &Stat_Tran_Cr_Info[k * NBS_STATEMENTS + s];
            c->lwCount = 0;
            OSInitializeMutex(&c->spin, SPIN_BUFFER_STAT_CR_ENTRY, (Id32_t)k, (Id32_t)s);
        }
    }
    return TRUE;
}

Bool_t nbs_close(void)
{
    if (Stat_Info_Hash_Table != nullptr) {
        free_all_entries();
        HASH_FreeHashTable(Stat_Info_Hash_Table);
        Stat_Info_Hash_Table = nullptr;
    }
    if (Stat_Tran_Cr_Info != nullptr) {
        // The mutexes lie inside the array, so they are destroyed before its memory is freed. The
        // pointers are then cleared, which makes a second close do nothing.
        for (Count_t i = 0; i < NBS_KINDS * NBS_STATEMENTS; i++)
            OSDestroyMutex(&Stat_Tran_Cr_Info[i].spin);
        OSFreeHeap(Stat_Tran_Cr_Info);
        Stat_Tran_Cr_Info = nullptr;
    }
    return TRUE;
}

Bool_t nbs_reset(void)
{
    if (Stat_Info_Hash_Table == nullptr)
        return TRUE;
    // Segment entries are freed and come back zeroed at their next use, while the statement table
    // is cleared in place. Actions still waiting in a thread's batch are not touched and count
    // after the reset.
    free_all_entries();
    for (Count_t i = 0; i < NBS_KINDS * NBS_STATEMENTS; i++) {
        OSAcquireMutexX(&Stat_Tran_Cr_Info[i].spin, __func__);
        Stat_Tran_Cr_Info[i].lwCount = 0;
        OSReleaseMutexX(&Stat_Tran_Cr_Info[i].spin);
    }
    return TRUE;
}

Stat_InfoP_t nbs_find_entry(Uint64_t objId)
{
    if (Stat_Info_Hash_Table == nullptr)
        return nullptr;
    Count32_t b = stat_info_hash_function(objId);
    HashNodeP_t h = HASH_GetNthBucket(Stat_Info_Hash_Table, b);
    // Search and insert share one hold of the bucket lock, so two threads that ask for a new
    // segment together cannot add it twice.
    HASH_AcquireSpinLock(Stat_Info_Hash_Table, b);
    Stat_InfoP_t e = (Stat_InfoP_t)h->node;
    while (e != nullptr && e->objId != objId)
        e = e->PNext;
    if (e == nullptr) {
        e = (Stat_InfoP_t)OSAllocHeap(OS_g_hGlobalHeap, sizeof(Stat_Info_t));
        if (e != nullptr) {
            // Clears the counters and the link; it has to come before the mutex is initialized, or
            // it would wipe it.
            memset((void *)e, 0, sizeof(*e));
            e->objId = objId;
            OSInitializeMutex(&e->spinMutex, SPIN_BUFFER_STAT_ENTRY, 0, 0);
            e->PNext = (Stat_InfoP_t)h->node;
            h->node = e;
        }
    }
    // This lock guards only the chain. Callers change counters under spinMutex, and the pointer
    // stays valid until nbs_reset or nbs_close frees the entries.
    HASH_ReleaseSpinLock(Stat_Info_Hash_Table, b);
    return e;
}

void _nbs_add_io_action(Id64_t segId, Id16_t, Id32_t, Count32_t dwPageNum, NBSIOAction_t dwAction)
{
    Stat_InfoP_t e = nbs_find_entry(convert_to_newObjId(segId));
    if (e == nullptr)
        return; // no entry to be had: the update is skipped
    // A request of 128 pages or more counts as sequential, 127 as random. Each request adds one,
    // whatever its size: an asynchronous read of 200 pages raises readAsyncCnt and readSeqCnt by
    // one each.
    bool bSeq = dwPageNum >= 128;
    OSAcquireMutexX(&e->spinMutex, __func__);
    switch (dwAction) {
    case IO_ACTION_SYNC_READ:
    case IO_ACTION_SYNC_READ_SCATTER:
        e->readSyncCnt++;
        (bSeq ? e->readSeqCnt : e->readRandCnt)++;
        break;
    case IO_ACTION_SYNC_WRITE:
    case IO_ACTION_SYNC_WRITE_GATHER:
        e->writeSyncCnt++;
        (bSeq ? e->writeSeqCnt : e->writeRandCnt)++;
        break;
    case IO_ACTION_ASYNC_READ:
    case IO_ACTION_ASYNC_READ_SCATTER:
        e->readAsyncCnt++;
        (bSeq ? e->readSeqCnt : e->readRandCnt)++;
        break;
    case IO_ACTION_ASYNC_WRITE:
    case IO_ACTION_ASYNC_WRITE_GATHER:
        e->writeAsyncCnt++;
        (bSeq ? e->writeSeqCnt : e->writeRandCnt)++;
        break;
    default:
        break;
    }
    OSReleaseMutexX(&e->spinMutex);
}

void _nbs_add_buf_action(Id64_t segId, Id16_t, Id32_t, NBSBufAction_t dwAction)
{
    SMThreadVarP_t v;
    NBSAction *a = buf_action_list(&v);
    NBSAction one{convert_to_newObjId(segId), (Uint32_t)dwAction};
    // A thread without a batch applies its action at once, as a batch of one.
    if (a == nullptr) {
        apply_actions(&one, 1);
        return;
    }
    a[v->dwBufActionCNT++] = one;
    // The check follows the store, so the array never overflows: with room for 256, the action
    // stored at index 255 brings the count to 256 and empties the batch.
    if (v->dwBufActionCNT >= v->dwBufActionMax) {
        apply_actions(a, v->dwBufActionCNT);
        v->dwBufActionCNT = 0;
    }
}

void _nbs_increase_cr_version(Id64_t segId, Id16_t, Id32_t)
{
    Stat_InfoP_t e = nbs_find_entry(convert_to_newObjId(segId));
    if (e != nullptr) {
        OSAcquireMutexX(&e->spinMutex, __func__);
        e->incCrCnt++;
        OSReleaseMutexX(&e->spinMutex);
    }
    // The segment's count above is kept even when the thread has no block or its label does not
    // parse; only the count per statement is then skipped.
    SMThreadVarP_t v = SMVars();
    unsigned k = 0, s = 0;
    if (v == nullptr || Stat_Tran_Cr_Info == nullptr)
        return;
    char sz[TV_TPCC_NAME_LEN + 1];
    // Copied with a terminator added, so sscanf stops at the end of the field even if the label
    // fills it.
    memcpy(sz, v->szTpccTranName, TV_TPCC_NAME_LEN);
    sz[TV_TPCC_NAME_LEN] = 0;
    if (sscanf(sz, "%u_%u", &k, &s) != 2 || k < 1 || k > NBS_KINDS || s < 1 || s > NBS_STATEMENTS)
        return;
    // The label's numbers start at 1, the table's at 0: "2_3" gives 1 * 10 + 2, slot 12.
    NBSTranCr *c = &Stat_Tran_Cr_Info[(k - 1) * NBS_STATEMENTS + (s - 1)];
    OSAcquireMutexX(&c->spin, __func__);
    c->lwCount++;
    OSReleaseMutexX(&c->spin);
}

void _nbs_decrease_cr_version(Id64_t segId, Id16_t, Id32_t)
{
    Stat_InfoP_t e = nbs_find_entry(convert_to_newObjId(segId));
    if (e == nullptr)
        return;
    OSAcquireMutexX(&e->spinMutex, __func__);
    e->decCrcnt++;
    OSReleaseMutexX(&e->spinMutex);
}

Bool_t init_buf_action_list(void)
{
    SMThreadVarP_t v = SMVars();
    // Having no thread block is no error, as actions are then applied one by one; an existing list
    // is kept along with its waiting actions.
    if (v == nullptr || v->pBufActionList != nullptr)
        return TRUE;
    v->pBufActionList = OSAllocHeap(OS_g_hGlobalHeap, sizeof(NBSAction) * NBS_ACTION_MAX);
    if (v->pBufActionList == nullptr)
        return FALSE;
    v->dwBufActionMax = NBS_ACTION_MAX;
    v->dwBufActionCNT = 0;
    return TRUE;
}

// Applies a partly filled batch and keeps the array for further use.
void _nbs_flush_buf_action_force(void)
{
    SMThreadVarP_t v;
    NBSAction *a = buf_action_list(&v);
    if (a == nullptr || v->dwBufActionCNT == 0)
        return;
    apply_actions(a, v->dwBufActionCNT);
    v->dwBufActionCNT = 0;
}

// Waiting actions are discarded with the array, so _nbs_flush_buf_action_force has to run first if
// they are to count.
void free_buf_action_list(void)
{
    SMThreadVarP_t v = SMVars();
    if (v == nullptr || v->pBufActionList == nullptr)
        return;
    OSFreeHeap(v->pBufActionList);
    v->pBufActionList = nullptr;
    v->dwBufActionCNT = 0;
}

// Forgets the waiting actions without applying them; the array stays.
void reset_buf_action_list(void)
{
    SMThreadVarP_t v = SMVars();
    if (v != nullptr)
        v->dwBufActionCNT = 0;
}

void nbs_dump_buf_action_stat(FILE *pStream)
{
    for_each_entry([&](Stat_InfoP_t e) {
        fprintf(pStream, "objId: %llu\n", (unsigned long long)e->objId);
        fprintf(pStream, "LATCH：%u  ALLOC：%u\n", e->latchCnt, e->allocCnt);
    });
}

void nbs_dump_cr_version_stat(FILE *pStream)
{
    Uint64_t lwTotal = 0;
    for_each_entry([&](Stat_InfoP_t e) {
        fprintf(pStream, "objId: %llu\n", (unsigned long long)e->objId);
        fprintf(pStream, "CR页面clone次数：%u  CR页面free次数：%u \n", e->incCrCnt, e->decCrcnt);
        // The total adds up copies made and does not subtract those freed.
        lwTotal += e->incCrCnt;
    });
    fprintf(pStream, "总的CR页面数目：%llu\n", (unsigned long long)lwTotal);
    if (Stat_Tran_Cr_Info == nullptr)
        return;
    for (Count_t k = 0; k < NBS_KINDS; k++) {
        fprintf(pStream,
                "--------------------------%s事务各语句对应CR版本产生信息-----------------------------\n",
                NBS_m_aszKinds[k]);
        Uint64_t lwSum = 0;
        for (Count_t s = 0; s < NBS_STATEMENTS; s++) {
            Uint64_t c = Stat_Tran_Cr_Info[k * NBS_STATEMENTS + s].lwCount;
            lwSum += c;
            // Statements without copies are left out of the listing; the kind's sum is printed
            // even when it is 0.
            if (c != 0)
                fprintf(pStream, "sql语句%u产生CR版本页面数目：%llu\n", (unsigned)(s + 1),
                        (unsigned long long)c);
        }
        fprintf(pStream, "\n事务产生的总的CR版本页面数目为：%llu\n", (unsigned long long)lwSum);
        fprintf(pStream, "%s\n", std::string(83, '-').c_str());
    }
}

void nbs_dump_io_action_stat2(FILE *) {}

// Sums over all segments, both 0 when the table does not exist. The third pointer is never
// written.
void nbs_get_cr_page_num(Count_t *pdwCreated, Count_t *pdwFreed, Count_t *)
{
    Count_t c = 0, f = 0;
    for_each_entry([&](Stat_InfoP_t e) {
        c += e->incCrCnt;
        f += e->decCrcnt;
    });
    *pdwCreated = c;
    *pdwFreed = f;
}

// Both numbers start at 1; out of range gives 0. Kind 5, statement 10 reads slot 4 * 10 + 9 = 49,
// the last of 50.
Count_t nbs_tran_cr_count(Count_t dwKind, Count_t dwStatement)
{
    if (Stat_Tran_Cr_Info == nullptr || dwKind < 1 || dwKind > NBS_KINDS || dwStatement < 1 ||
        dwStatement > NBS_STATEMENTS)
        return 0;
    return Stat_Tran_Cr_Info[(dwKind - 1) * NBS_STATEMENTS + (dwStatement - 1)].lwCount;
}

char *_itoa(Int64_t lwValue, char *szBuffer, int nRadix)
{
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    // An unsupported radix yields an empty string.
    if (nRadix < 2 || nRadix > 36) {
        szBuffer[0] = 0;
        return szBuffer;
    }
    // Enough for the longest case, 64 binary digits; the caller's buffer must also hold the
    // terminator.
    char tmp[72];
    int n = 0;
    // Only radix 10 prints a sign. In other radices a negative value shows its 64-bit pattern, so
    // -1 in radix 16 is sixteen f's.
    bool bNeg = lwValue < 0 && nRadix == 10;
    // Negating as unsigned also works for the smallest 64-bit value, whose positive counterpart
    // does not fit in Int64_t.
    Uint64_t u = bNeg ? (Uint64_t)0 - (Uint64_t)lwValue : (Uint64_t)lwValue;
    // Digits come out lowest first and are copied back in reverse: -45 leaves "54" in tmp and ends
    // as "-45". Testing at the end of the loop makes 0 print as "0".
    do {
        tmp[n++] = kDigits[u % (Uint64_t)nRadix];
        u /= (Uint64_t)nRadix;
    } while (u != 0);
    int i = 0;
    if (bNeg)
        szBuffer[i++] = '-';
    while (n > 0)
        szBuffer[i++] = tmp[--n];
    szBuffer[i] = 0;
    return szBuffer;
}
