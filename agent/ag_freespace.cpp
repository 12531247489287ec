// Free space of the file system that holds a path.
#include "agent/ag_freespace.h"

#include <sys/statfs.h>

Uint64_t ag_bytes_to_mib_rounded(Uint64_t lwBlocks, Uint64_t lwBlockSize)
{
    double mib = (double)(lwBlocks * lwBlockSize) / 1048576.0;
    return (Uint64_t)(mib + 0.5);
}

Uint64_t GetFreeSizeOfRootDir(const char *szPath)
{
    if (szPath == nullptr) {
        return 0;
    }
    struct statfs st;
    if (statfs(szPath, &st) != 0) {
        return 0;
    }
    return ag_bytes_to_mib_rounded((Uint64_t)st.f_bavail, (Uint64_t)st.f_bsize);
}
