// Allocation stack tables: nodes per call site, the full table, resets and
// the environment setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "src/os/os_heap.h"
#include "src/os/os_heap_impl.h"
#include "src/os/os_init.h"
#include "src/os/os_memstack.h"

namespace {

// Checks that a heap charges a traced allocation to the node of its call stack, and that the books
// hold through frees, a full table, resets and a wrap of the reset counter. The fixture starts the
// OS layer, make_heap builds a heap with a chosen node count, and the tests compare the id in a
// block's header with the node it names in the heap's table. Ids count from 1, so id n sits at
// index n - 1 and 0 means untraced. The last test needs no heap and works on the global count and
// the environment alone.
struct StackTable : ::testing::Test {
    Handle_t h = nullptr;
    void SetUp() override { ASSERT_TRUE(OSInitialize()); }
    // The global count is raised just around the creation, because the heap takes its table size
    // from it there. It goes back to 0 at once so that a heap made later is not traced by
    // accident.
    void make_heap(Count_t nodes)
    {
        g_dwMemStackCount = nodes;
        h = OSCreateHeap("Traced", OS_HEAP_TYPE_PRIVATE);
        g_dwMemStackCount = 0;
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        // The heap has to go before OSDestroy takes down the layer it was made in; h is still null
        // if creation failed.
        if (h != nullptr)
            OSDropHeap(h);
        g_dwMemStackCount = 0;
        OSDestroy();
    }
    StackTableP_t table() const { return &static_cast<HeapP_t>(h)->stStackTable; }
    // Reads the header that starts 16 bytes before the user pointer, so p must come straight from
    // an allocation that has not been freed. A change of the header size breaks this offset.
    static Id_t node_of(void *p)
    {
        return reinterpret_cast<BlockP_t>(static_cast<char *>(p) - 16)->dwStackNodeId;
    }
};

// Kept out of line so that its call of OSAllocHeap has a code address apart from the one in
// alloc_site_b. Inlined, both calls would lie in the test body.
__attribute__((noinline)) void *alloc_site_a(Handle_t h, Size_t n)
{
    return OSAllocHeap(h, n);
}

__attribute__((noinline)) void *alloc_site_b(Handle_t h, Size_t n)
{
    return OSAllocHeap(h, n);
}

TEST_F(StackTable, TracingOffChargesNoNode)
{
    make_heap(0);
    void *p = OSAllocHeap(h, 100);
    EXPECT_EQ(node_of(p), 0u);
    OSFreeHeap(p);
    EXPECT_EQ(OSStackTableGetSize(table()), 0u);
}

TEST_F(StackTable, SameCallSiteSharesOneNode)
{
    make_heap(64);
    void *pq[2];
    // Both allocations go through one call expression, since two separate lines would differ in
    // the caller's return address and so give two stacks. The requests are 100 and 200 bytes.
    for (int i = 0; i < 2; i++)
        pq[i] = alloc_site_a(h, 100 + 100 * i);
    void *p = pq[0], *q = pq[1];
    Id_t id = node_of(p);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(node_of(q), id);
    StackNodeP_t pn = &table()->pStackNodes[id - 1];
    EXPECT_EQ(pn->dwCallCount, 2);
    // The node sums the sizes the heap reports for the blocks, not the 100 and 200 bytes asked
    // for.
    EXPECT_EQ(pn->lwAllocSize, (Size64_t)(OSSizeHeap(p) + OSSizeHeap(q)));
    // The node's first frame lies in the function that called OSAllocHeap.
    Count_t cur = 0;
    Uint64_t f0 = OSStackNodeGetNextFrame(pn, &cur);
    EXPECT_GT(f0, reinterpret_cast<Uint64_t>(&alloc_site_a));
    EXPECT_LT(f0, reinterpret_cast<Uint64_t>(&alloc_site_a) + 256);
    void *r = alloc_site_b(h, 100);
    EXPECT_NE(node_of(r), id);
    OSFreeHeap(p);
    EXPECT_EQ(pn->dwCallCount, 1);
    EXPECT_EQ(pn->lwAllocSize, (Size64_t)OSSizeHeap(q));

    // The walk keeps its place in pos, which must start at 0. With p freed, q still holds the
    // first site's node and r the second's, so two nodes come back before null.
    Id_t pos = 0;
    int nValid = 0;
    while (OSStackTableGetNextValidStack(table(), 1, &pos) != nullptr)
        nValid++;
    EXPECT_EQ(nValid, 2);
    OSDumpHeapStat(static_cast<HeapP_t>(h), 1); // through the silent trace hook
    OSFreeHeap(q);
    OSFreeHeap(r);
}

TEST_F(StackTable, FullTableReportsAndReusesANodeWhoseBlocksAreGone)
{
    // With a single node the second call site finds no room until the first site's block is freed.
    make_heap(1);
    void *p = alloc_site_a(h, 100);
    ASSERT_EQ(node_of(p), 1u);
    testing::internal::CaptureStderr();
    void *q = alloc_site_b(h, 100);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(q, nullptr); // allocated all the same, not traced
    EXPECT_EQ(node_of(q), 0u);
    EXPECT_NE(err.find("stack table is full, table size: 1, current stack:  0x"), std::string::npos) << err;
    OSFreeHeap(p);
    // Freeing p brought node 1 down to no blocks, so the stack of alloc_site_b can take it over.
    // The count of 1 below is r alone, as q was never charged.
    void *r = alloc_site_b(h, 100);
    EXPECT_EQ(node_of(r), 1u);
    EXPECT_EQ(table()->pStackNodes[0].dwCallCount, 1);
    OSFreeHeap(q);
    OSFreeHeap(r);
}

TEST_F(StackTable, ABlockFromBeforeAResetIsIgnoredByTheRemoval)
{
    // A block keeps only its node's id: the removal can tell it is stale
    // only while no new stack has claimed that node again, which is why a
    // heap's reset ends all of its blocks.
    make_heap(16);
    void *blocks[2];
    Id_t id = 0;
    for (int round = 0; round < 2; round++) {
        blocks[round] = alloc_site_a(h, 100); // one call site: the same stack each round
        if (round == 1)
            break;
        id = node_of(blocks[0]);
        ASSERT_NE(id, 0u);
        // The reset comes before the free, so the block still carries an id from the earlier
        // sequence when it is removed.
        OSStackTableReset(table());
        OSFreeHeap(blocks[0]);
        EXPECT_EQ(table()->pStackNodes[id - 1].dwCallCount, 1) << "the stale node is left as it was";
        Id_t pos = 0;
        EXPECT_EQ(OSStackTableGetNextValidStack(table(), 0, &pos), nullptr)
            << "no node is valid after the reset";
    }
    // The same stack claims its node afresh.
    EXPECT_EQ(node_of(blocks[1]), id);
    // The count is 1 and not 2: claiming the node again starts it afresh and drops the 1 left over
    // from the first round.
    EXPECT_EQ(table()->pStackNodes[id - 1].dwCallCount, 1);
    EXPECT_EQ(table()->pStackNodes[id - 1].lwAllocSize, 16u * 8);
    OSFreeHeap(blocks[1]);
    EXPECT_EQ(table()->pStackNodes[id - 1].dwCallCount, 0);
}

TEST_F(StackTable, SequenceWrapClearsTheNodes)
{
    make_heap(4);
    void *p = alloc_site_a(h, 100);
    OSFreeHeap(p);
    StackTableP_t t = table();
    // The sequence starts at 1, so 65534 resets bring it to 65535, the largest 16-bit value. The
    // next one goes to 1 and skips 0, the mark of a cleared node. Without the clearing, the node
    // stamped 1 by the first allocation would look current again.
    for (int i = 0; i < 65534; i++)
        OSStackTableReset(t);
    EXPECT_EQ(t->wSeq, 65535);
    OSStackTableReset(t);
    EXPECT_EQ(t->wSeq, 1);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(t->pStackNodes[i].wSeq, 0);
}

TEST(StackTableEnv, CountIsReadCappedAndIgnoredWhenNotANumber)
{
    struct {
        const char *szValue;
        Count_t dwCount;
    } cases[] = {{"2000000", 1048576}, {"-5", 1048576}, {"5000000", 1048576},
                 {"64", 64},           {"abc", 0},      {"0", 0}};
    for (auto &c : cases) {
        // A count that is not 0 stops the environment from being read, so each case has to start
        // from 0.
        g_dwMemStackCount = 0;
        setenv(OS_MEM_STACK_ENV, c.szValue, 1);
        testing::internal::CaptureStderr();
        os_memstack_read_env();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_dwMemStackCount, c.dwCount) << c.szValue;
        // The raw text is echoed even when the value is capped or ignored, as with "abc".
        EXPECT_EQ(err, std::string("env VJ_FENLO_MEM_STACK_COUNT=") + c.szValue + "\n");
    }
    unsetenv(OS_MEM_STACK_ENV);
    g_dwMemStackCount = 0;
    os_memstack_read_env();
    EXPECT_EQ(g_dwMemStackCount, 0u);
    g_dwMemStackCount = 7; // already set: the environment is not read again
    setenv(OS_MEM_STACK_ENV, "99", 1);
    os_memstack_read_env();
    EXPECT_EQ(g_dwMemStackCount, 7u);
    unsetenv(OS_MEM_STACK_ENV);
    // The count is global to the process, so the 7 is taken back before another test creates a
    // heap.
    g_dwMemStackCount = 0;
}

} // namespace
