/*
 * Tests a doubly linked list from both ends: adding, unlinking, moving elements to the front or
 * back, removing by value and freeing. One helper walks the links and checks them while it
 * collects the values, so a comparison of contents also proves the chain. Lists come in two forms:
 * created on a heap that a flag selects, or set up in place on the stack, where nothing needs
 * freeing.
 */
#include <vector>

#include "src/os/os_heap.h"
#include "src/utils/support/list.h"
#include "tests/utils/mmgr/mcxt_test_env.h"

namespace {

// Follows the next links and checks at each element that the back link names the one just passed
// and that the owner is this list. On an empty list prev stays null, so the tail must be null too.
std::vector<void *> Values(Dllist *list)
{
    std::vector<void *> out;
    Dlelem *prev = nullptr;
    for (Dlelem *e = list->dll_head; e != nullptr; e = e->dle_next) {
        EXPECT_EQ(e->dle_prev, prev);
        EXPECT_EQ(e->dle_list, list);
        out.push_back(e->dle_val);
        prev = e;
    }
    EXPECT_EQ(list->dll_tail, prev);
    return out;
}

// Only the addresses matter; v[5] is put in no list and serves as the value that cannot be found.
int v[6];

} // namespace

using ListTest = ThreadTreeTest;

TEST_F(ListTest, RemHeadOfEmptyAndSingleElementLists)
{
    Dllist *list = DLNewList(TRUE);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(DLRemHead(list), nullptr);
    EXPECT_EQ(DLRemTail(list), nullptr);

    Dlelem *e = DLNewElem(&v[0], TRUE);
    DLAddHead(list, e);
    EXPECT_EQ(list->dll_head, e);
    EXPECT_EQ(list->dll_tail, e);
    EXPECT_EQ(DLRemHead(list), e);
    EXPECT_EQ(list->dll_head, nullptr);
    EXPECT_EQ(list->dll_tail, nullptr);
    EXPECT_EQ(e->dle_list, nullptr);
    EXPECT_EQ(e->dle_next, nullptr);
    DLFreeElem(e);
    DLFreeList(list);
}

TEST_F(ListTest, AddRemoveAndMoveKeepBothEnds)
{
    Dllist list;
    DLInitList(&list);
    Dlelem elems[4];
    for (int i = 0; i < 4; i++)
        DLInitElem(&elems[i], &v[i]);
    DLAddTail(&list, &elems[1]);
    DLAddHead(&list, &elems[0]);
    DLAddTail(&list, &elems[2]);
    DLAddTail(&list, &elems[3]);
    EXPECT_EQ(Values(&list), (std::vector<void *>{&v[0], &v[1], &v[2], &v[3]}));

    DLRemove(&elems[1]); // interior: neighbours joined
    EXPECT_EQ(Values(&list), (std::vector<void *>{&v[0], &v[2], &v[3]}));
    EXPECT_EQ(elems[1].dle_list, nullptr);

    DLMoveToFront(&elems[3]); // the tail moves back
    EXPECT_EQ(Values(&list), (std::vector<void *>{&v[3], &v[0], &v[2]}));
    DLMoveToFront(&elems[3]); // already there
    EXPECT_EQ(Values(&list), (std::vector<void *>{&v[3], &v[0], &v[2]}));
    DLMoveToBehind(&elems[3]);
    EXPECT_EQ(Values(&list), (std::vector<void *>{&v[0], &v[2], &v[3]}));
    DLMoveToBehind(&elems[0]);
    EXPECT_EQ(Values(&list), (std::vector<void *>{&v[2], &v[3], &v[0]}));

    EXPECT_EQ(DLRemTail(&list), &elems[0]);
    EXPECT_EQ(Values(&list), (std::vector<void *>{&v[2], &v[3]}));
}

TEST_F(ListTest, RemoveValTakesFirstFromHeadOrNothing)
{
    Dllist *list = DLNewList(FALSE); // process-wide heap
    Dlelem *a = DLNewElem(&v[0], FALSE);
    Dlelem *b = DLNewElem(&v[1], FALSE);
    // Shares its value with a, so the removal below can show that the search starts at the head.
    Dlelem *c = DLNewElem(&v[0], FALSE);
    DLAddTail(list, a);
    DLAddTail(list, b);
    DLAddTail(list, c);
    EXPECT_EQ(DLRemoveVal(list, &v[5]), nullptr);
    EXPECT_EQ(Values(list), (std::vector<void *>{&v[0], &v[1], &v[0]}));
    EXPECT_EQ(DLRemoveVal(list, &v[0]), a);
    EXPECT_EQ(Values(list), (std::vector<void *>{&v[1], &v[0]}));
    // a was unlinked, so DLFreeList would no longer reach it; b and c are freed with the list.
    DLFreeElem(a);
    DLFreeList(list);
}

TEST_F(ListTest, FreeListFreesElementsAndHeaderButNotValues)
{
    HeapStat_t before, after;
    ASSERT_TRUE(OSGetHeapStat(gt_Vars->hPrivateHeap, &before));
    Dllist *list = DLNewList(TRUE);
    int *values[3];
    for (int i = 0; i < 3; i++) {
        values[i] = (int *)OSAllocHeap(gt_Vars->hPrivateHeap, sizeof(int));
        *values[i] = 100 + i;
        DLAddTail(list, DLNewElem(values[i], TRUE));
    }
    DLFreeList(list);
    ASSERT_TRUE(OSGetHeapStat(gt_Vars->hPrivateHeap, &after));
    // Three values, three elements and the header allocated; the four list
    // blocks freed, the values still in use.
    EXPECT_EQ(after.lwTotalAllocs - before.lwTotalAllocs, 7u);
    EXPECT_EQ(after.lwTotalFrees - before.lwTotalFrees, 4u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(*values[i], 100 + i);
        OSFreeHeap(values[i]);
    }
}
