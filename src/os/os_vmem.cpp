// Page-aligned buffers: see os_vmem.h.
#include "src/os/os_vmem.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void OSVirtualFree(void *sBuffer)
{
    free(sBuffer);
}
