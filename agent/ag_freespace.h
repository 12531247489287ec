// Free space of the file system that holds a path.
#pragma once

#include "os/types.h"

// Blocks x block size in MiB, rounded half up.
Uint64_t ag_bytes_to_mib_rounded(Uint64_t lwBlocks, Uint64_t lwBlockSize);
// Free space in MiB that an unprivileged user may still write (available
// blocks) on the file system holding szPath; 0 when statfs fails.
Uint64_t GetFreeSizeOfRootDir(const char *szPath);
