// Page-aligned buffers: see os_vmem.h.
#include "src/os/os_vmem.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"

void os_mem_report_failure(const char *szFormat, int nErr)
{
    char szText[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(szText, sizeof(szText), szFormat, nErr);
#pragma GCC diagnostic pop
    if (gt_Vars != NULL && gt_Vars->ElogHeap != NULL) {
        ELOGSetLastError_(OSERR_MEMORY_ALLOC, static_cast<const char *>(szText), nErr);
    } else {
        fputs(szText, stdout);
        fflush(stdout);
    }
}

// Buffers of at least 1 MiB are mapped straight from the kernel: its pages
// are zero already and are committed only when first touched, so such a
// buffer needs no clearing. (Clearing the engine's large buffers, about
// 200 MiB at every start-up, was most of the time a short run spent.) The
// mappings are kept by address so that OSVirtualFree can tell them from
// the smaller buffers, which come from posix_memalign.
#define OS_VMEM_MAP_MIN ((Size_t)1 << 20)

namespace {

struct VmemMap {
    void *pBase;
    Size_t dwLength;
    Size_t dwUsable; // bytes from the aligned start
};

std::mutex g_mtxMaps;
std::unordered_map<void *, VmemMap> g_mapMaps;
std::atomic<Size_t> g_dwMaps{0};

Caddr_t os_vmem_map(Size_t dwRounded, Size_t dwAlign)
{
    // One alignment unit more than asked, so an aligned start fits.
    const Size_t dwLength = dwRounded + dwAlign;
    void *pBase = mmap(NULL, dwLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pBase == MAP_FAILED) {
        os_mem_report_failure("VirtualAlloc操作失败，系统错误代码是%d \n", errno);
        return NULL;
    }
    const uintptr_t u = ((uintptr_t)pBase + dwAlign - 1) & ~(uintptr_t)(dwAlign - 1);
    void *p = (void *)u;
    try {
        std::lock_guard<std::mutex> g(g_mtxMaps);
        g_mapMaps.emplace(p, VmemMap{pBase, dwLength, dwRounded});
    } catch (...) {
        munmap(pBase, dwLength);
        os_mem_report_failure("VirtualAlloc操作失败，系统错误代码是%d \n", ENOMEM);
        return NULL;
    }
    g_dwMaps.fetch_add(1);
#if defined(__SANITIZE_ADDRESS__)
    // The leak checker does not look into mappings of its own accord:
    // pointers kept in this buffer must still count.
    __lsan_register_root_region(p, dwRounded);
#endif
    return static_cast<Caddr_t>(p);
}

// TRUE when sBuffer was mapped by os_vmem_map (and is now unmapped).
Bool_t os_vmem_unmap(void *sBuffer)
{
    if (g_dwMaps.load() == 0)
        return FALSE;
    VmemMap m;
    {
        std::lock_guard<std::mutex> g(g_mtxMaps);
        auto it = g_mapMaps.find(sBuffer);
        if (it == g_mapMaps.end())
            return FALSE;
        m = it->second;
        g_mapMaps.erase(it);
    }
    g_dwMaps.fetch_sub(1);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_unregister_root_region(sBuffer, m.dwUsable);
#endif
    munmap(m.pBase, m.dwLength);
    return TRUE;
}

// The mapping that begins at sBuffer and holds at least dwSize bytes:
// TRUE when there is one.
Bool_t os_vmem_is_map(void *sBuffer, Size_t dwSize)
{
    if (g_dwMaps.load() == 0)
        return FALSE;
    std::lock_guard<std::mutex> g(g_mtxMaps);
    auto it = g_mapMaps.find(sBuffer);
    return it != g_mapMaps.end() && dwSize <= it->second.dwUsable ? TRUE : FALSE;
}

} // namespace

void OSVirtualClear(void *sBuffer, Size_t dwSize)
{
    // A mapped buffer's whole pages are handed back to the kernel, which
    // gives zero pages again at their next touch; the rest is cleared.
    if (sBuffer != NULL && dwSize >= OS_VMEM_MAP_MIN && os_vmem_is_map(sBuffer, dwSize)) {
        const Size_t dwPages = dwSize & ~(Size_t)(OS_VMEM_ALIGN - 1);
        if (madvise(sBuffer, dwPages, MADV_DONTNEED) == 0) {
            memset(static_cast<char *>(sBuffer) + dwPages, 0, dwSize - dwPages);
            return;
        }
    }
    memset(sBuffer, 0, dwSize);
}

static Caddr_t os_vmem_alloc(Size_t dwSize, Bool_t bZero)
{
    // aligned_alloc wants a size that is a multiple of the alignment; a size
    // that would overflow when rounded up is refused.
    if (dwSize > ((Size_t)-1) - (OS_VMEM_ALIGN - 1)) {
        os_mem_report_failure("VirtualAlloc操作失败，系统错误代码是%d \n", ENOMEM);
        return NULL;
    }
    Size_t dwRounded = (dwSize + OS_VMEM_ALIGN - 1) & ~(Size_t)(OS_VMEM_ALIGN - 1);
    if (dwRounded == 0)
        dwRounded = OS_VMEM_ALIGN;
    if (dwRounded >= OS_VMEM_MAP_MIN && dwRounded <= ((Size_t)-1) - OS_VMEM_ALIGN)
        return os_vmem_map(dwRounded, OS_VMEM_ALIGN);
    void *p = NULL;
    int rc = posix_memalign(&p, OS_VMEM_ALIGN, dwRounded);
    if (rc != 0 || p == NULL) {
        os_mem_report_failure("VirtualAlloc操作失败，系统错误代码是%d \n", rc != 0 ? rc : ENOMEM);
        return NULL;
    }
    if (bZero)
        memset(p, 0, dwRounded);
    return static_cast<Caddr_t>(p);
}

Caddr_t OSVirtualAlloc(Size_t dwSize)
{
    return os_vmem_alloc(dwSize, TRUE);
}

Caddr_t OSVirtualAllocFast(Size_t dwSize)
{
    return os_vmem_alloc(dwSize, FALSE);
}

Caddr_t OSVirtualAllocHuge(Size_t dwSize)
{
    constexpr Size_t HUGE = (Size_t)2 << 20;
    if (dwSize < OS_VMEM_MAP_MIN || dwSize > ((Size_t)-1) / 2)
        return os_vmem_alloc(dwSize, TRUE);
    const Size_t dwRounded = (dwSize + HUGE - 1) & ~(HUGE - 1);
    Caddr_t p = os_vmem_map(dwRounded, HUGE);
    // Only a hint: without huge pages the buffer is an ordinary one.
    if (p != NULL)
        (void)madvise(p, dwRounded, MADV_HUGEPAGE);
    return p;
}

void OSVirtualFree(void *sBuffer)
{
    if (sBuffer != NULL && os_vmem_unmap(sBuffer))
        return;
    free(sBuffer);
}
