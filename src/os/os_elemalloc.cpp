// Element allocator: a fixed pool of elements handed out by index.

#include "src/os/os_elemalloc.h"

#include <cstring>

#include "src/os/os_event.h"
#include "src/os/os_heap.h"
#include "src/os/os_waitstat.h"

namespace {

// Hands out elements of a fixed array by index, with a free list threaded through the element
// heads. Creation links the elements in index order; dea_alloc pops the first and dea_free pushes
// one back, both under spinEntry. The lwWrap mark of each head tells allocated from free, which
// lets dea_get check an id without the lock and dea_free ignore a repeated free.
Size_t dea_stride(const DeaP_t pDea)
{
    // A body of 20 bytes is rounded up to 24, which with the 24-byte head gives a stride of 48.
    return sizeof(AbsElement_t) + (((Size_t)pDea->dwElementSize + 7) & ~(Size_t)7);
}

AbsElementP_t dea_head(const DeaP_t pDea, Id_t dwId)
{
    return (AbsElementP_t)((unsigned char *)pDea->aEleEntry[0] + dwId * dea_stride(pDea));
}

} // namespace

DeaP_t dea_create(Size32_t dwElementSize, Count32_t dwInitNum, Count32_t dwFirstExtendNum,
                  ElementDef fnCreate, Handle_t hCreateCallback, ElementDef fnDestroy,
                  Handle_t hDestroyCallback)
{
    // The pool never grows, so an empty one could only make every
    // allocation wait for ever: refuse it.
    if (dwInitNum == 0)
        return nullptr;
    DeaP_t pDea = (DeaP_t)OSCallocHeap(OS_g_hGlobalHeap, sizeof(Dea_t));
    if (pDea == nullptr)
        return nullptr;
    pDea->dwElementSize = dwElementSize;
    Size_t dwBytes = dea_stride(pDea) * dwInitNum;
    pDea->aEleEntry[0] = OSAllocHeap(OS_g_hGlobalHeap, dwBytes);
    if (pDea->aEleEntry[0] == nullptr) {
        OSFreeHeap(pDea);
        return nullptr;
    }
    pDea->lwEleCount = dwInitNum;
    pDea->lwFreeEleCount = dwInitNum;
    pDea->dwInitNum = dwInitNum;
    pDea->dwFirstExtendNum = dwFirstExtendNum;
    pDea->fnElementCreate = fnCreate;
    pDea->hCreateCallback = hCreateCallback;
    pDea->fnElementDestroy = fnDestroy;
    pDea->hDestroyCallback = hDestroyCallback;
    OSInitializeMutex(&pDea->spinEntry, SPIN_DEA, (Id32_t)-1, (Id32_t)-1);

    for (Count32_t i = 0; i < dwInitNum; i++) {
        AbsElementP_t pHead = dea_head(pDea, i);
        // Only the head is cleared. The body reaches the create function as the heap gave it.
        memset(pHead, 0, sizeof(AbsElement_t));
        pHead->nextFreeEle = i + 1 < dwInitNum ? dea_head(pDea, i + 1) : nullptr;
        if (fnCreate != nullptr)
            fnCreate(pHead + 1, hCreateCallback);
    }
    pDea->pFreeEle = dea_head(pDea, 0);
    return pDea;
}

Id_t dea_alloc(DeaP_t pDea, Count64_t *plwWrap)
{
    for (;;) {
        // Looks without the lock, so that waiting threads do not hold up the dea_free they wait
        // for.
        while (__atomic_load_n(&pDea->pFreeEle, __ATOMIC_ACQUIRE) == nullptr)
            OSSleepEx(SLEEP_UNKNOWN, 10, 0);
        OSAcquireMutexX(&pDea->spinEntry, "dea_alloc");
        AbsElementP_t pHead = pDea->pFreeEle;
        // Another thread may have taken the last element between the look and the lock, so the
        // list is tested again and the wait resumes.
        if (pHead == nullptr) {
            OSReleaseMutexX(&pDea->spinEntry);
            continue;
        }
        __atomic_store_n(&pDea->pFreeEle, pHead->nextFreeEle, __ATOMIC_RELEASE);
        pHead->nextFreeEle = nullptr;
        pDea->lwFreeEleCount--;
        OSAtomicU32Add(&pDea->lwStatAllocCount, 1);
        __atomic_store_n(&pHead->lwWrap, (Count64_t)1, __ATOMIC_RELEASE);
        OSReleaseMutexX(&pDea->spinEntry);
        if (plwWrap != nullptr)
            *plwWrap = 1;
        // The id is the distance from the array start in strides: 96 bytes at a stride of 48 is id
        // 2.
        return (Id_t)(((unsigned char *)pHead - (unsigned char *)pDea->aEleEntry[0]) / dea_stride(pDea));
    }
}

void dea_free(DeaP_t pDea, Id_t dwId, Thread_t, Handle_t)
{
    if (dwId >= pDea->lwEleCount)
        return;
    AbsElementP_t pHead = dea_head(pDea, dwId);
    OSAcquireMutexX(&pDea->spinEntry, "dea_free");
    if (__atomic_load_n(&pHead->lwWrap, __ATOMIC_ACQUIRE) == 0) {
        // Already free: pushing it twice would hand it out twice.
        OSReleaseMutexX(&pDea->spinEntry);
        return;
    }
    __atomic_store_n(&pHead->lwWrap, (Count64_t)0, __ATOMIC_RELEASE);
    // Pushed at the front: after freeing 2 and then 0, the next allocations return 0 and then 2.
    pHead->nextFreeEle = pDea->pFreeEle;
    __atomic_store_n(&pDea->pFreeEle, pHead, __ATOMIC_RELEASE);
    pDea->lwFreeEleCount++;
    OSAtomicU32Add(&pDea->lwStatFreeCount, 1);
    OSReleaseMutexX(&pDea->spinEntry);
}

// The element can be freed right after the check, so the pointer is good only while the caller
// keeps the element allocated.
void *dea_get(DeaP_t pDea, Id_t dwId, Count64_t)
{
    if (pDea == nullptr || dwId >= pDea->lwEleCount)
        return nullptr;
    AbsElementP_t pHead = dea_head(pDea, dwId);
    if (__atomic_load_n(&pHead->lwWrap, __ATOMIC_ACQUIRE) == 0)
        return nullptr;
    return pHead + 1;
}

// Makes no check at all: an id out of range yields a pointer outside the array.
void *dea_body(DeaP_t pDea, Id_t dwId)
{
    return dea_head(pDea, dwId) + 1;
}

// No thread may still use or wait on the pool. The array goes before the head, which holds the
// pointer to it.
void dea_destroy(DeaP_t pDea)
{
    if (pDea == nullptr)
        return;
    OSDestroyMutex(&pDea->spinEntry);
    OSFreeHeap(pDea->aEleEntry[0]);
    OSFreeHeap(pDea);
}
