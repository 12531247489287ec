// Page-aligned buffers for direct I/O, straight from the system.
//
// Buffers are aligned to 8192 bytes, carry no header and are not charged to
// the memory quota.  Buffers of 1 MiB or more are mapped from the kernel,
// whose fresh pages are zero and committed only when touched, so they cost
// no clearing.  A failure prints (or, when the thread has an error heap,
// records 0x2BF00000) and returns NULL.
#pragma once

#include "os/types.h"

#define OS_VMEM_ALIGN 8192

Caddr_t OSVirtualAlloc(Size_t dwSize);     // zero-filled
Caddr_t OSVirtualAllocFast(Size_t dwSize); // not zero-filled
void OSVirtualFree(void *sBuffer);
// Clears dwSize bytes from the start of a buffer of OSVirtualAlloc; a
// mapped buffer gets fresh zero pages from the kernel instead of a memset.
void OSVirtualClear(void *sBuffer, Size_t dwSize);
// A zero-filled buffer of 1 MiB or more mapped at a 2 MiB boundary and
// offered to the kernel for huge pages (MADV_HUGEPAGE; smaller sizes are
// OSVirtualAlloc's): a long-lived buffer that a stream's bytes pass through
// then takes one page fault and one TLB entry per 2 MiB instead of 512.
// On the benchmark machine the restore's reader spent half its time in
// those faults and in its copies' TLB misses.  Freed by OSVirtualFree.
Caddr_t OSVirtualAllocHuge(Size_t dwSize);

// Reports a failed system allocation: with the thread's error heap set it
// records 0x2BF00000 with the text (its "%d" filled with nErr) and nErr,
// otherwise it prints the text on standard output.
void os_mem_report_failure(const char *szFormat, int nErr);
