// Chunk maps and the memory layer's set-up: see os_heap_chunk.h.
//
// Locking: the process map is changed only under OS_m_spinGlobalMutex,
// held across the whole of OSAllocChunk / OSFreeChunk for runs below 32
// pages (the quota wait happens with it held).  Private maps have no lock:
// only their thread touches them.
#include "src/os/os_heap_chunk.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/os/os_mutex.h"
#include "src/os/os_quota.h"
#include "src/os/os_vmem.h"

static ChunkMap_t OS_m_cmGlobalChunks;
static SpinLock_t OS_m_spinGlobalMutex;
RWLock_t OS_g_rwlGlobalHeapListLock;

static inline Uint32_t mm_find_first_one(Uint32_t dwMap)
{
    return (Uint32_t)__builtin_ctz(dwMap);
}

static inline ChunkP_t mm_chunk_of(IntervalP_t piInterval)
{
    // aiIntervals is the first member and dwInterval the record's index.
    return reinterpret_cast<ChunkP_t>(piInterval - piInterval->dwInterval);
}

static void mm_insert_interval(ChunkMapP_t pMap, IntervalP_t pi)
{
    Count_t idx = pi->dwLength - 1;
    IntervalP_t head = pMap->apiIntervals[idx];
    if (head == NULL) {
        pMap->apiIntervals[idx] = pi;
        pi->piLeft = pi->piRight = pi;
        pMap->dwBitMask |= 1u << idx;
        return;
    }
    // At the tail, just before the head; the head stays.
    pi->piRight = head;
    pi->piLeft = head->piLeft;
    head->piLeft->piRight = pi;
    head->piLeft = pi;
}

static void mm_unlink_interval(ChunkMapP_t pMap, IntervalP_t pi)
{
    Count_t idx = pi->dwLength - 1;
    if (pi->piRight == pi) {
        pMap->apiIntervals[idx] = NULL;
        pMap->dwBitMask &= ~(1u << idx);
    } else {
        pi->piLeft->piRight = pi->piRight;
        pi->piRight->piLeft = pi->piLeft;
        if (pMap->apiIntervals[idx] == pi)
            pMap->apiIntervals[idx] = pi->piRight;
    }
    pi->piLeft = pi->piRight = NULL;
}

// Removes record i of a chunk; the last record moves into its slot so that
// the records in use stay the first ones.
static void mm_replace_interval(ChunkMapP_t pMap, ChunkP_t pc, Count_t i)
{
    IntervalP_t pi = &pc->aiIntervals[i];
    mm_unlink_interval(pMap, pi);
    pc->dwIntervals--;
    if (i == pc->dwIntervals)
        return;
    IntervalP_t last = &pc->aiIntervals[pc->dwIntervals];
    pi->dwStart = last->dwStart;
    pi->dwLength = last->dwLength;
    Count_t idx = last->dwLength - 1;
    if (last->piRight == last) {
        pi->piLeft = pi->piRight = pi;
    } else {
        pi->piLeft = last->piLeft;
        pi->piRight = last->piRight;
        last->piLeft->piRight = pi;
        last->piRight->piLeft = pi;
    }
    if (pMap->apiIntervals[idx] == last)
        pMap->apiIntervals[idx] = pi;
    last->piLeft = last->piRight = NULL;
}

// The first of at most 16 intervals of a list (from its head) whose chunk
// has the fewest free pages; with bExact, one whose chunk has exactly
// dwExact free pages ends the search at once.
static IntervalP_t mm_choose_interval(IntervalP_t head, Bool_t bExact, Count_t dwExact)
{
    IntervalP_t best = NULL;
    Uint32_t dwBestFree = 0;
    IntervalP_t pi = head;
    for (int n = 0; n < OS_CHUNK_SEARCH_LIMIT; n++) {
        ChunkP_t pc = mm_chunk_of(pi);
        if (bExact && pc->dwTotalFree == dwExact)
            return pi;
        if (best == NULL || pc->dwTotalFree < dwBestFree) {
            best = pi;
            dwBestFree = pc->dwTotalFree;
        }
        pi = pi->piRight;
        if (pi == head)
            break;
    }
    return best;
}

static void mm_report_alloc_failure(int nErr)
{
    os_mem_report_failure("内存分配操作失败，系统错误码是%d\n", nErr);
}

static ChunkMapP_t mm_map(Bool_t bPrivate)
{
    if (bPrivate)
        return gt_Vars != NULL ? &gt_Vars->cmPrivateChunks : NULL;
    return &OS_m_cmGlobalChunks;
}

// A new chunk whose pages 0 .. n-1 are handed out; NULL on failure.
static ChunkP_t mm_new_chunk(ChunkMapP_t pMap, Count_t n)
{
    if (!mqu_acquire_memquota(OS_CHUNK_PAGES))
        return NULL;
    // Runs carved from a chunk are handed out again without being cleared,
    // so no caller can count on zeroed pages from a chunk: a new chunk is
    // not zero-filled either (the fill would fault in all 32 pages at once).
    Caddr_t sMem = OSVirtualAllocFast(OS_CHUNK_SIZE);
    if (sMem == NULL) {
        mqu_release_memquota(OS_CHUNK_PAGES);
        return NULL;
    }
    ChunkP_t pc = static_cast<ChunkP_t>(calloc(1, sizeof(Chunk_t)));
    if (pc == NULL) {
        int nErr = errno;
        mm_report_alloc_failure(nErr);
        mqu_release_memquota(OS_CHUNK_PAGES);
        OSVirtualFree(sMem);
        return NULL;
    }
    pc->sChunk = sMem;
    pc->dwAllocThreadId = pMap->dwThreadId;
    pc->pcPrev = NULL;
    pc->pcNext = pMap->pcList;
    if (pMap->pcList != NULL)
        pMap->pcList->pcPrev = pc;
    pMap->pcList = pc;
    pMap->dwTotalFree += OS_CHUNK_PAGES;
    pMap->lwChunkMaps++;
    for (Id_t i = 0; i < OS_CHUNK_MAX_INTERVALS; i++)
        pc->aiIntervals[i].dwInterval = i;
    pc->aiIntervals[0].dwStart = n;
    pc->aiIntervals[0].dwLength = OS_CHUNK_PAGES - n;
    mm_insert_interval(pMap, &pc->aiIntervals[0]);
    pc->dwIntervals = 1;
    pc->dwTotalFree = (Uint32_t)(OS_CHUNK_PAGES - n);
    return pc;
}

Caddr_t OSAllocChunk(Count_t dwPageNum, Bool_t bPrivate, HandleP_t phCallback)
{
    Count_t n = dwPageNum;
    // A page count whose byte size does not fit a size is refused.
    if (n == 0 || n > ((Size_t)-1) / OS_PAGE_SIZE)
        return NULL;
    if (n >= OS_CHUNK_PAGES) {
        if (!mqu_acquire_memquota(n))
            return NULL;
        Caddr_t s = OSVirtualAlloc(n * OS_PAGE_SIZE);
        if (s == NULL)
            mqu_release_memquota(n);
        return s;
    }

    ChunkMapP_t pMap = mm_map(bPrivate);
    if (pMap == NULL)
        return NULL;
    if (!bPrivate)
        OSAcquireMutexX(&OS_m_spinGlobalMutex, "OSAllocChunk");

    Caddr_t sResult = NULL;
    ChunkP_t pc = NULL;
    IntervalP_t head = pMap->apiIntervals[n - 1];
    if (head != NULL) {
        IntervalP_t pi = mm_choose_interval(head, TRUE, n);
        pc = mm_chunk_of(pi);
        sResult = pc->sChunk + pi->dwStart * OS_PAGE_SIZE;
        mm_replace_interval(pMap, pc, pi->dwInterval);
        pc->dwTotalFree -= (Uint32_t)n;
    } else if ((pMap->dwBitMask >> (n - 1)) == 0) {
        pc = mm_new_chunk(pMap, n);
        if (pc != NULL)
            sResult = pc->sChunk;
    } else {
        Uint32_t dwList = mm_find_first_one(pMap->dwBitMask & ~((1u << (n - 1)) - 1));
        IntervalP_t pi = mm_choose_interval(pMap->apiIntervals[dwList], FALSE, 0);
        pc = mm_chunk_of(pi);
        sResult = pc->sChunk + pi->dwStart * OS_PAGE_SIZE;
        mm_unlink_interval(pMap, pi);
        pi->dwStart += n;
        pi->dwLength -= n;
        mm_insert_interval(pMap, pi);
        pc->dwTotalFree -= (Uint32_t)n;
    }
    if (sResult != NULL) {
        pMap->dwTotalFree -= n;
        if (phCallback != NULL)
            *phCallback = pc;
    }
    if (!bPrivate)
        OSReleaseMutexX(&OS_m_spinGlobalMutex);
    return sResult;
}

// Gives one wholly free chunk back when the map holds enough free pages and
// a second wholly free chunk, which stays as the spare.
static void mm_trim_map(ChunkMapP_t pMap)
{
    IntervalP_t head = pMap->apiIntervals[OS_CHUNK_PAGES - 1];
    if (pMap->dwTotalFree < OS_CHUNK_MAP_KEEP_FREE || head == NULL || head->piRight == head)
        return;
    // The head stays as the spare; the one before it in the circular list goes.
    IntervalP_t pi = head->piLeft;
    mm_unlink_interval(pMap, pi);
    ChunkP_t pc = mm_chunk_of(pi);
    if (pc->pcPrev != NULL)
        pc->pcPrev->pcNext = pc->pcNext;
    else
        pMap->pcList = pc->pcNext;
    if (pc->pcNext != NULL)
        pc->pcNext->pcPrev = pc->pcPrev;
    mqu_release_memquota(OS_CHUNK_PAGES);
    OSVirtualFree(pc->sChunk);
    free(pc);
    pMap->dwTotalFree -= OS_CHUNK_PAGES;
    pMap->lwChunkUnmaps++;
}

void OSFreeChunk(Caddr_t sChunk, Count_t dwPageNum, Bool_t bPrivate, Handle_t hCallback)
{
    Count_t n = dwPageNum;
    if (sChunk == NULL || n == 0)
        return;
    if (n >= OS_CHUNK_PAGES) {
        mqu_release_memquota(n);
        OSVirtualFree(sChunk);
        return;
    }
    ChunkMapP_t pMap = mm_map(bPrivate);
    ChunkP_t pc = static_cast<ChunkP_t>(hCallback);
    if (pMap == NULL || pc == NULL)
        return;
    if (!bPrivate)
        OSAcquireMutexX(&OS_m_spinGlobalMutex, "OSFreeChunk");

    Off_t p = (Off_t)(sChunk - pc->sChunk) / OS_PAGE_SIZE;
    IntervalP_t before = NULL, after = NULL;
    for (Count_t i = 0; i < pc->dwIntervals; i++) {
        IntervalP_t pi = &pc->aiIntervals[i];
        if (pi->dwStart + pi->dwLength == p)
            before = pi;
        else if (pi->dwStart == p + n)
            after = pi;
    }
    pc->dwTotalFree += (Uint32_t)n;
    pMap->dwTotalFree += n;

    if (before != NULL && after != NULL) {
        mm_unlink_interval(pMap, before);
        before->dwLength += n + after->dwLength;
        mm_insert_interval(pMap, before);
        mm_replace_interval(pMap, pc, after->dwInterval);
    } else if (before != NULL) {
        mm_unlink_interval(pMap, before);
        before->dwLength += n;
        mm_insert_interval(pMap, before);
    } else if (after != NULL) {
        mm_unlink_interval(pMap, after);
        after->dwStart = p;
        after->dwLength += n;
        mm_insert_interval(pMap, after);
    } else {
        IntervalP_t pi = &pc->aiIntervals[pc->dwIntervals];
        pi->dwStart = p;
        pi->dwLength = n;
        mm_insert_interval(pMap, pi);
        pc->dwIntervals++;
    }
    mm_trim_map(pMap);

    if (!bPrivate)
        OSReleaseMutexX(&OS_m_spinGlobalMutex);
}

ChunkMapP_t OSGetLocalChunkMap(void)
{
    return mm_map(TRUE);
}

ChunkMapP_t OSGetGlobalChunkMap(void)
{
    return &OS_m_cmGlobalChunks;
}

Count_t OSGetChunkMapTotalSize(ChunkMapP_t hChunkMap, Bool_t bPrivate)
{
    if (hChunkMap == NULL)
        return 0;
    if (!bPrivate)
        OSAcquireMutexX(&OS_m_spinGlobalMutex, "OSGetChunkMapTotalSize");
    Count_t dwChunks = 0;
    for (ChunkP_t pc = hChunkMap->pcList; pc != NULL; pc = pc->pcNext)
        dwChunks++;
    if (!bPrivate)
        OSReleaseMutexX(&OS_m_spinGlobalMutex);
    return dwChunks * (OS_CHUNK_SIZE / 1024);
}

static void mm_clear_map(ChunkMapP_t pMap, Thread_t dwThreadId)
{
    pMap->pcList = NULL;
    for (int i = 0; i < OS_CHUNK_PAGES; i++)
        pMap->apiIntervals[i] = NULL;
    pMap->dwBitMask = 0;
    pMap->dwThreadId = dwThreadId;
    pMap->dwTotalFree = 0;
    pMap->lwChunkMaps = 0;
    pMap->lwChunkUnmaps = 0;
}

Bool_t os_mm_initialize(Bool_t bPrivate)
{
    if (bPrivate) {
        if (gt_Vars == NULL)
            return FALSE;
        OSInitializeMutex(&gt_Vars->rwlLocalHeapList, RWLOCK_OS_LOCAL_HEAP_LIST, INVALID_ID32, INVALID_ID32);
        mm_clear_map(&gt_Vars->cmPrivateChunks, gt_Vars->dwCurThread);
        return TRUE;
    }
    mqu_init();
    OSInitializeMutex(&OS_m_spinGlobalMutex, SPIN_OS_MEMORY_GLOBAL, INVALID_ID32, INVALID_ID32);
    OSInitializeMutex(&OS_g_rwlGlobalHeapListLock, RWLOCK_OS_GLOBAL_HEAP_LIST, INVALID_ID32, INVALID_ID32);
    mm_clear_map(&OS_m_cmGlobalChunks, 0);
    return TRUE;
}

Bool_t os_mm_destroy(Bool_t bPrivate)
{
    ChunkMapP_t pMap = mm_map(bPrivate);
    if (pMap == NULL)
        return TRUE;
    // Chunks go back before the quota and the locks are torn down.
    ChunkP_t pc = pMap->pcList;
    while (pc != NULL) {
        ChunkP_t next = pc->pcNext;
        mqu_release_memquota(OS_CHUNK_PAGES);
        OSVirtualFree(pc->sChunk);
        free(pc);
        pc = next;
    }
    mm_clear_map(pMap, pMap->dwThreadId);
    if (bPrivate) {
        OSDestroyMutex(&gt_Vars->rwlLocalHeapList);
    } else {
        mqu_destroy();
        OSDestroyMutex(&OS_m_spinGlobalMutex);
        OSDestroyMutex(&OS_g_rwlGlobalHeapListLock);
    }
    return TRUE;
}
