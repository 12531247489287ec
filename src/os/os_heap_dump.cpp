// Heap statistics report through the trace hook (which this program
// discards): one block of lines per heap of a phNext chain.
#include <cstring>

#include "agent/ag_trace.h"
#include "src/os/os_heap.h"
#include "src/os/os_heap_impl.h"

void OSDumpHeapStat(HeapP_t pphHeapList, Mode_t dwType)
{
    for (HeapP_t h = pphHeapList; h != NULL; h = h->phNext) {
        HeapStat_t st;
        OSGetHeapStat(h, &st);
        RDTraceWrite(0, "%s:%s\n", dwType == 1 ? "Local HeapName" : "Global HeapName", h->szHeapName);
        RDTraceWrite(0,
                     "\tTotalSize:%llu MaxAllocedSize:%llu TotalAllocs:%llu TotalFrees:%llu \n"
                     "MatchAllocs:%llu CacheAllocs:%llu SearchAllocs:%llu ExtentAllocs:%llu\n"
                     "BigBlockAllocs:%llu BlockSize:%llu FreeBlockSize:%llu BigBlockSize:%llu\n",
                     (unsigned long long)st.lwTotalSize, (unsigned long long)st.lwMaxAllocedSize,
                     (unsigned long long)st.lwTotalAllocs, (unsigned long long)st.lwTotalFrees,
                     (unsigned long long)st.lwMatchAllocs, (unsigned long long)st.lwCacheAllocs,
                     (unsigned long long)st.lwSearchAllocs, (unsigned long long)st.lwExtentAllocs,
                     (unsigned long long)st.lwBigblockAllocs, (unsigned long long)st.lwBlockSize,
                     (unsigned long long)(st.lwTotalSize - st.lwBlockSize - st.lwBigBlockSize),
                     (unsigned long long)st.lwBigBlockSize);
        RDTraceWrite(0, "\t\t\t\t\tAllocSize \t\t\tAllocTimes\n\t\t--------------- \t\t\t------------\n");
        RDTraceWrite(0, "\t\t\t\t\t < %5dB \t\t\t%llu\n", (int)OS_gm_MemAllocSize[0],
                     (unsigned long long)st.lwMemAllocHistogram[0]);
        for (int i = 1; i < 6; i++)
            RDTraceWrite(0, "\t\t%5dB - %5dB \t\t\t%llu\n", (int)OS_gm_MemAllocSize[i - 1],
                         (int)OS_gm_MemAllocSize[i], (unsigned long long)st.lwMemAllocHistogram[i]);
        RDTraceWrite(0, "\t\t\t\t\t>= %5dB \t\t\t%llu\n", (int)OS_gm_MemAllocSize[5],
                     (unsigned long long)st.lwMemAllocHistogram[6]);

        Id_t pos = 0;
        StackNodeP_t pn;
        while ((pn = OSStackTableGetNextValidStack(&h->stStackTable, 1, &pos)) != NULL) {
            RDTraceWrite(0, "alloc stack call count: %5u, size: %10u, stack:", (unsigned)pn->dwCallCount,
                         (unsigned)pn->lwAllocSize);
            Count_t cur = 0;
            Uint64_t frame;
            while ((frame = OSStackNodeGetNextFrame(pn, &cur)) != 0)
                RDTraceWrite(0, " 0x%llx", (unsigned long long)frame);
            RDTraceWrite(0, "\n");
        }
    }
}
