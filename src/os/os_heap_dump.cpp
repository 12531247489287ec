// Heap statistics report through the host's trace writer (which this
// program does not register): one block of lines per heap of a phNext chain.
#include <cstring>

#include "src/os/os_exthook.h"
#include "src/os/os_heap.h"
#include "src/os/os_heap_impl.h"

// Prints a text report for each heap of the chain, using one OSGetHeapStat result per heap for the
// totals and size histogram, then reading the heap's stack table directly for its allocation call
// stacks. A NULL list prints nothing. dwType affects the heading alone, where 1 means local and
// any other value global. No lock is taken here, so the chain must stay in place during the walk.
void OSDumpHeapStat(HeapP_t pphHeapList, Mode_t dwType)
{
    for (HeapP_t h = pphHeapList; h != NULL; h = h->phNext) {
        HeapStat_t st;
        OSGetHeapStat(h, &st);
        EXTTraceWrite("%s:%s\n", dwType == 1 ? "Local HeapName" : "Global HeapName", h->szHeapName);
        // FreeBlockSize is derived: a total of 81920 with 24576 in blocks and 16384 in big blocks
        // prints 40960.
        EXTTraceWrite("\tTotalSize:%llu MaxAllocedSize:%llu TotalAllocs:%llu TotalFrees:%llu \n"
                      "MatchAllocs:%llu CacheAllocs:%llu SearchAllocs:%llu ExtentAllocs:%llu\n"
                      "BigBlockAllocs:%llu BlockSize:%llu FreeBlockSize:%llu BigBlockSize:%llu\n",
                      (unsigned long long)st.lwTotalSize, (unsigned long long)st.lwMaxAllocedSize,
                      (unsigned long long)st.lwTotalAllocs, (unsigned long long)st.lwTotalFrees,
                      (unsigned long long)st.lwMatchAllocs, (unsigned long long)st.lwCacheAllocs,
                      (unsigned long long)st.lwSearchAllocs, (unsigned long long)st.lwExtentAllocs,
                      (unsigned long long)st.lwBigblockAllocs, (unsigned long long)st.lwBlockSize,
                      (unsigned long long)(st.lwTotalSize - st.lwBlockSize - st.lwBigBlockSize),
                      (unsigned long long)st.lwBigBlockSize);
        EXTTraceWrite("\t\t\t\t\tAllocSize \t\t\tAllocTimes\n\t\t--------------- \t\t\t------------\n");
        // Six limits split the histogram into seven counters: counter 0 lies below the first
        // limit, counter i between limits i - 1 and i, and counter 6 from the last limit up.
        EXTTraceWrite("\t\t\t\t\t < %5dB \t\t\t%llu\n", (int)OS_gm_MemAllocSize[0],
                      (unsigned long long)st.lwMemAllocHistogram[0]);
        for (int i = 1; i < 6; i++)
            EXTTraceWrite("\t\t%5dB - %5dB \t\t\t%llu\n", (int)OS_gm_MemAllocSize[i - 1],
                          (int)OS_gm_MemAllocSize[i], (unsigned long long)st.lwMemAllocHistogram[i]);
        EXTTraceWrite("\t\t\t\t\t>= %5dB \t\t\t%llu\n", (int)OS_gm_MemAllocSize[5],
                      (unsigned long long)st.lwMemAllocHistogram[6]);

        // The table walk keeps its place in pos, so it starts at 0 for each heap and must outlive
        // the loop's single calls.
        Id_t pos = 0;
        StackNodeP_t pn;
        while ((pn = OSStackTableGetNextValidStack(&h->stStackTable, 1, &pos)) != NULL) {
            EXTTraceWrite("alloc stack call count: %5u, size: %10u, stack:", (unsigned)pn->dwCallCount,
                          (unsigned)pn->lwAllocSize);
            // The frame cursor restarts for each node; a zero frame ends the stack.
            Count_t cur = 0;
            Uint64_t frame;
            while ((frame = OSStackNodeGetNextFrame(pn, &cur)) != 0)
                EXTTraceWrite(" 0x%llx", (unsigned long long)frame);
            EXTTraceWrite("\n");
        }
    }
}
