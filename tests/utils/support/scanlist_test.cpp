/*
 * Tests the lists of open heap scan, index scan and index build handles, and their closing in one
 * call. Each list kind has an end function, which the fixture registers as one that just frees the
 * handle, so heap free counts show what was closed. Saving the lists and starting with empty ones
 * keeps the handles of nested work apart from the outer ones until the saved lists are put back.
 */
#include <vector>

#include "src/os/os_heap.h"
#include "src/utils/support/scanlist.h"
#include "tests/utils/mmgr/mcxt_test_env.h"

namespace {

// The end of a handle as the layer above registers it: here, freeing the
// handle.
Bool_t end_by_free(Handle_t h)
{
    OSFreeHeap(h);
    return TRUE;
}

class ScanListTest : public ThreadTreeTest {
protected:
    void SetUp() override
    {
        ThreadTreeTest::SetUp();
        for (int k = 0; k < RH_LISTS; k++)
            ASSERT_TRUE(RHSetEndFunction((RHListKind_t)k, end_by_free));
    }
    void TearDown() override
    {
        // Closing must come first, while the end functions are still registered.
        RHCloseAllHandles();
        for (int k = 0; k < RH_LISTS; k++)
            RHSetEndFunction((RHListKind_t)k, nullptr);
        ThreadTreeTest::TearDown();
    }

    // A scan handle as the table and index layers make them: a block of
    // the thread's private heap, freed by the end call.
    static Handle_t NewHandle() { return OSAllocHeap(gt_Vars->hPrivateHeap, 64); }

    // A running total, so tests take the difference of two readings.
    static Uint64_t Frees()
    {
        HeapStat_t stat;
        EXPECT_TRUE(OSGetHeapStat(gt_Vars->hPrivateHeap, &stat));
        return stat.lwTotalFrees;
    }

    static std::vector<Handle_t> Handles(Dllist *list)
    {
        std::vector<Handle_t> out;
        // A list slot that is still null reads as an empty list.
        for (Dlelem *e = list == nullptr ? nullptr : list->dll_head; e != nullptr; e = e->dle_next)
            out.push_back(e->dle_val);
        return out;
    }
};

} // namespace

TEST_F(ScanListTest, CloseAllEndsNewestFirstAndClearsSlots)
{
    Handle_t h[3] = {NewHandle(), NewHandle(), NewHandle()};
    for (Handle_t x : h)
        RHAddHeapScanHandle(x);
    Handle_t idx = NewHandle();
    Handle_t build = NewHandle();
    RHAddIndexScanHandle(idx);
    RHAddIndexCreateHandle(build);
    // New handles go in at the head, so the list reads newest first.
    EXPECT_EQ(Handles(UTVars()->pPlstHeapScanHandles), (std::vector<Handle_t>{h[2], h[1], h[0]}));

    Uint64_t before = Frees();
    RHCloseAllHandles();
    // Five handles, five elements and three list headers returned.
    EXPECT_EQ(Frees() - before, 13u);
    EXPECT_EQ(UTVars()->pPlstHeapScanHandles, nullptr);
    EXPECT_EQ(UTVars()->pPlstIndexScanHandles, nullptr);
    EXPECT_EQ(UTVars()->pPlstIndexCreateHandles, nullptr);

    before = Frees();
    RHCloseAllHandles();
    // The slots are null by now, so a second close has nothing to free.
    EXPECT_EQ(Frees(), before);
}

TEST_F(ScanListTest, RemovingUnknownHandleDoesNothing)
{
    // Not registered and not on the heap; it only has to differ from the known handles.
    int stranger = 0;
    RHRemoveHeapScanHandle(&stranger); // no list yet
    RHRemoveIndexScanHandle(&stranger);
    RHRemoveIndexCreateHandle(&stranger);
    EXPECT_EQ(UTVars()->pPlstHeapScanHandles, nullptr);

    Handle_t a = NewHandle();
    RHAddHeapScanHandle(a);
    RHRemoveHeapScanHandle(&stranger);
    EXPECT_EQ(Handles(UTVars()->pPlstHeapScanHandles), std::vector<Handle_t>{a});
    RHRemoveHeapScanHandle(a);
    EXPECT_TRUE(Handles(UTVars()->pPlstHeapScanHandles).empty());
    // Removing a handle takes it off the list without ending it, so the test frees the block
    // itself.
    OSFreeHeap(a);
}

TEST_F(ScanListTest, PushTracksNestedScansApartAndPopRestores)
{
    Handle_t outer = NewHandle();
    RHAddHeapScanHandle(outer);
    Dllist *outerList = UTVars()->pPlstHeapScanHandles;

    RHHandleRes save = RHHandlePrePushXRes(Top());
    ASSERT_NE(save, nullptr);
    RHHandlePushXRes(save);
    EXPECT_EQ(UTVars()->pPlstHeapScanHandles, nullptr);
    Handle_t inner = NewHandle();
    RHAddHeapScanHandle(inner);
    EXPECT_NE(UTVars()->pPlstHeapScanHandles, outerList);
    // Works on the current slots, so just inner is ended; outer stays open in the saved state.
    RHCloseAllHandles(); // the nested work ends its own scans

    RHHandlePopXRes(save);
    EXPECT_EQ(UTVars()->pPlstHeapScanHandles, outerList);
    EXPECT_EQ(Handles(outerList), std::vector<Handle_t>{outer});
    Uint64_t before = Frees();
    RHCloseAllHandles();
    EXPECT_EQ(Frees() - before, 3u); // outer, its element, its list
}
