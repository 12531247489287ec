/*
 * Checks how a chained hash table keyed by ids sizes itself, grows, separates colliding ids and
 * disposes of its values. The tests drive it through its public calls, then look into the table
 * structure for bucket, threshold and entry counts.
 */
#include <vector>

#include "src/os/os_heap.h"
#include "src/utils/hash/idhash.h"
#include "tests/utils/mmgr/mcxt_test_env.h"

namespace {

IdHashtableData_t *Data(IdHashtable_t h)
{
    return (IdHashtableData_t *)h;
}

// The result is a number posing as a handle, not a heap block. A table still holding one must be
// emptied with Discard, because a NULL callback makes the table free its values.
Handle_t V(Uint_t v)
{
    return (Handle_t)v;
}

std::vector<Handle_t> g_discarded;

void Discard(Handle_t h)
{
    g_discarded.push_back(h);
}

} // namespace

using IdHashTest = ThreadTreeTest;

TEST_F(IdHashTest, CapacityThresholdAndLoadFactor)
{
    // Buckets are twice the capacity plus one, and the threshold is buckets times load, cut to an
    // integer: 10 gives 21, and 21 * 0.75 = 15.75 gives 15. Loads 0.0 and 1.5 also end at 15, so
    // they act as 0.75.
    struct {
        Size_t capacity;
        float load;
        Size_t buckets, threshold;
    } cases[] = {
        {200, 1.0f, 401, 401}, {10, 0.75f, 21, 15}, {10, 0.0f, 21, 15}, {10, 1.5f, 21, 15}, {0, 0.75f, 1, 0},
    };
    for (const auto &c : cases) {
        IdHashtable_t h = UTILIdHashNew(c.capacity, c.load);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(Data(h)->dwCapacity, c.buckets) << c.capacity << " " << c.load;
        EXPECT_EQ(Data(h)->dwThreshold, c.threshold) << c.capacity << " " << c.load;
        UTILIdHashFree(h, NULL);
    }
    UTILIdHashFree(NULL, NULL);
}

TEST_F(IdHashTest, GrowsWhenNewKeyArrivesAtThreshold)
{
    IdHashtable_t h = UTILIdHashNew(200, 1.0f);
    for (Id_t k = 1; k <= 401; k++)
        ASSERT_EQ(UTILIdHashPutItem(h, k, V(k)), nullptr);
    EXPECT_EQ(Data(h)->dwCapacity, 401u);
    EXPECT_EQ(UTILIdHashPutItem(h, 401, V(7)), V(401)); // existing key: no growth
    EXPECT_EQ(Data(h)->dwCapacity, 401u);
    EXPECT_EQ(Data(h)->dwCount, 401u);
    // The count already equals the threshold, so this new key makes the table grow to 2 * 401 + 1
    // = 803 buckets.
    UTILIdHashPutItem(h, 402, V(402));
    EXPECT_EQ(Data(h)->dwCapacity, 803u);
    EXPECT_EQ(Data(h)->dwThreshold, 803u);
    EXPECT_EQ(Data(h)->dwCount, 402u);
    for (Id_t k = 1; k <= 400; k++)
        EXPECT_EQ(UTILIdHashGetItem(h, k), V(k));
    EXPECT_EQ(UTILIdHashGetItem(h, 401), V(7));
    EXPECT_EQ(UTILIdHashGetItem(h, 999), nullptr);
    UTILIdHashFree(h, Discard);
}

TEST_F(IdHashTest, IdsDifferingAboveBit30ShareABucketButNotAValue)
{
    IdHashtable_t h = UTILIdHashNew(10, 0.75f);
    Id_t a = 5, b = 5 | ((Id_t)1 << 31), c = 5 | ((Id_t)1 << 63);
    UTILIdHashPutItem(h, a, V(1));
    UTILIdHashPutItem(h, b, V(2));
    UTILIdHashPutItem(h, c, V(3));
    EXPECT_EQ(UTILIdHashGetItem(h, a), V(1));
    EXPECT_EQ(UTILIdHashGetItem(h, b), V(2));
    EXPECT_EQ(UTILIdHashGetItem(h, c), V(3));
    EXPECT_TRUE(UTILIdHashContains(h, b));
    // The ids agree in their low 31 bits, so all three land in bucket 5 % 21 = 5.
    IdHashEntry_t *chain = Data(h)->ppTable[5 % Data(h)->dwCapacity];
    int n = 0;
    for (IdHashEntry_t *e = chain; e != nullptr; e = e->pNext)
        n++;
    EXPECT_EQ(n, 3);
    UTILIdHashFree(h, Discard);
}

TEST_F(IdHashTest, ClearHandsValuesToDiscardOrFreesThem)
{
    IdHashtable_t h = UTILIdHashNew(4, 0.75f);
    g_discarded.clear();
    UTILIdHashPutItem(h, 1, V(11));
    UTILIdHashPutItem(h, 2, NULL);
    UTILIdHashPutItem(h, 3, V(33));
    UTILIdHashClear(h, Discard);
    EXPECT_EQ(g_discarded.size(), 2u); // NULL values are skipped
    EXPECT_EQ(Data(h)->dwCount, 0u);
    EXPECT_EQ(Data(h)->dwCapacity, 9u); // capacity stays
    EXPECT_EQ(UTILIdHashGetItem(h, 1), nullptr);

    HeapStat_t before, after;
    ASSERT_TRUE(OSGetHeapStat(OS_g_hGlobalHeap, &before));
    // This value has to be a real block of the global heap: the NULL callback below frees it
    // there, and the free counter is read from that heap.
    UTILIdHashPutItem(h, 1, OSAllocHeap(OS_g_hGlobalHeap, 10));
    UTILIdHashPutItem(h, 2, NULL);
    UTILIdHashClear(h, NULL);
    ASSERT_TRUE(OSGetHeapStat(OS_g_hGlobalHeap, &after));
    // One value and two entries freed.
    EXPECT_EQ(after.lwTotalFrees - before.lwTotalFrees, 3u);
    UTILIdHashFree(h, NULL);
}
