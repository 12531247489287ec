// Queries about the process and the host, from the system and from /proc
// and /etc/issue.  They keep no state.  The failures that print a message
// print it on standard output without a line end and answer zeros.
#pragma once

#include "os/types.h"

// The alignment of direct I/O buffers and offsets: 8192.
Size_t os_get_sys_align_size();

// Processors online.
Count_t OSGetLogicalCpuNum();

// Size of the buffer OSGetSystemVersion fills.
#define OS_SYSTEM_VERSION_SIZE 256

// The first line of "/etc/issue" (trailing line ends removed), at most 254
// characters, into szBuf (OS_SYSTEM_VERSION_SIZE bytes); "UNKNOW SYSTEM" when
// the file cannot be opened or is empty.
void OSGetSystemVersion(char *szBuf);

// Entries of /proc/<pid>/fd, "." and ".." and the listing's own descriptor
// included; 0 when the folder cannot be read.
Count_t OSGetInstanceHandleCount();

// The process's system and user processor time in microseconds.
void OSGetInstanceCpuTime(Uint64_t *plwKernelUs, Uint64_t *plwUserUs);

// The process's block input and output operations; both sizes are 0.
void OSGetInstanceIOCount(Uint64_t *plwReadCount, Uint64_t *plwReadSize, Uint64_t *plwWriteCount,
                          Uint64_t *plwWriteSize);

// Free and total memory and swap in bytes; all 0 when the system call fails.
void OSGetSystemMemInfo(Uint64_t *plwFreeMem, Uint64_t *plwTotalMem, Uint64_t *plwFreeSwap,
                        Uint64_t *plwTotalSwap);

// Resident and virtual size in KiB from the "VmRSS:" and "VmSize:" lines of
// /proc/<pid>/status (the first 1024 bytes of it).
void OSGetInstanceMemUsage(Uint64_t *plwResidentKb, Uint64_t *plwVirtualKb);
