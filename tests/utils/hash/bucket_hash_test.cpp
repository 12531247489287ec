/*
 * Exercises two bucketed hash tables. The first takes hash and compare callbacks and has a
 * reader/writer lock in each bucket; its tests share a fixture that makes a fresh table of eight
 * buckets in its own memory context. The second holds just chain heads plus a separate array of
 * spin locks, and its callers link their own entries and take the locks themselves. Small integers
 * stand for both keys and values, so bucket numbers and chain order can be worked out by hand.
 */
#include <set>
#include <vector>

#include "src/os/os_heap.h"
#include "src/os/os_thread.h"
#include "src/utils/hash/bucket_hash.h"
#include "src/utils/hash/spin_hash.h"
#include "tests/utils/mmgr/mcxt_test_env.h"

namespace {

constexpr Size_t kBuckets = 8;

// Keys are small integers carried in the handle; the bucket is key mod 8.
Size_t HashKey(Handle_t hKey)
{
    return (Size_t)(Uint_t)hKey % kBuckets;
}

Bool_t SameKey(Handle_t a, Handle_t b)
{
    return a == b ? TRUE : FALSE;
}

// K(0) would be a null handle, which search and scan return for "nothing", so the tests store only
// non-zero values.
Handle_t K(Uint_t k)
{
    return (Handle_t)k;
}

class BucketHashTest : public ThreadTreeTest {
protected:
    void SetUp() override
    {
        ThreadTreeTest::SetUp();
        cxt = AllocSetContextCreate(Top(), "bucket hash", 0, 0, 0);
        table = HashTableInitTable(kBuckets, HashKey, SameKey, cxt, RWLOCK_CATLOG_TINY_REL_CACHE_ID_HASH);
        ASSERT_NE(table, nullptr);
    }
    void TearDown() override
    {
        // The table goes before the context it was created in, and that context before the base
        // fixture's tree, of which it is a child.
        HashTableDestroy(table);
        MemoryContextDelete(cxt);
        ThreadTreeTest::TearDown();
    }

    // Collects the values in scan order. With bDeleteEach, each entry is deleted right after the
    // scan returns it, so the scan must carry on without that entry.
    std::vector<Handle_t> ScanAll(bool bDeleteEach)
    {
        std::vector<Handle_t> values;
        HashTableStatus_t status;
        HashTableStatusInit(&status, table);
        for (Handle_t v = HashTableSearchAll(&status); v != nullptr; v = HashTableSearchAll(&status)) {
            values.push_back(v);
            if (bDeleteEach) {
                EXPECT_TRUE(HashTableDelete(table, v)); // values equal their keys here
            }
        }
        return values;
    }

    MemoryContext cxt = nullptr;
    Handle_t table = nullptr;
};

} // namespace

TEST_F(BucketHashTest, InsertOfPresentKeyReturnsStoredValue)
{
    Bool_t inserted = FALSE;
    EXPECT_EQ(HashTableInsert(table, K(100), K(3), &inserted), K(100));
    EXPECT_TRUE(inserted);
    // Key 3 is present, so the new value 200 is dropped: the call hands back the stored 100 and
    // clears the flag.
    EXPECT_EQ(HashTableInsert(table, K(200), K(3), &inserted), K(100));
    EXPECT_FALSE(inserted);
    EXPECT_EQ(HashTableSearch(table, K(3)), K(100));
    EXPECT_EQ(HashTableSearch(table, K(11)), nullptr); // same bucket, other key
    EXPECT_TRUE(HashTableDelete(table, K(3)));
    EXPECT_FALSE(HashTableDelete(table, K(3)));
    EXPECT_EQ(HashTableSearch(table, K(3)), nullptr);
}

TEST_F(BucketHashTest, ScanOfEmptyTableReturnsNothing)
{
    EXPECT_TRUE(ScanAll(false).empty());
}

TEST_F(BucketHashTest, ScanVisitsBucketsInOrderAndSurvivesDeletion)
{
    // Keys 1, 9 and 17 fall in bucket 1, 4 and 12 in bucket 4, and 7 in bucket 7.
    Bool_t inserted;
    for (Uint_t k : {1, 9, 17, 4, 12, 7})
        HashTableInsert(table, K(k), K(k), &inserted);
    // Bucket by bucket from 0, each chain from its head (newest first).
    EXPECT_EQ(ScanAll(false), (std::vector<Handle_t>{K(17), K(9), K(1), K(12), K(4), K(7)}));
    EXPECT_EQ(ScanAll(true).size(), 6u);
    EXPECT_TRUE(ScanAll(false).empty());
}

TEST_F(BucketHashTest, BucketLocksAreClassedAndExclusiveBlocksShared)
{
    // The handle is cast to the table's own structure to read the lock fields, which the
    // handle-based calls don't expose.
    Hashtable_t *t = (Hashtable_t *)table;
    EXPECT_EQ(t->pTable[5].rwlHashBucket.dwMutexType, RWLOCK_CATLOG_TINY_REL_CACHE_ID_HASH);
    EXPECT_EQ(t->pTable[5].rwlHashBucket.dwPara1, 5u);
    EXPECT_EQ(t->pTable[5].rwlHashBucket.dwPara2, 0xFFFFFFFFu);

    // TRUE asks for a shared hold and FALSE for an exclusive one. The key only selects the bucket:
    // 5 and 13 both give 5 mod 8, so the lock word counts two shared holders.
    HashTableLockBucket(table, K(5), TRUE);
    HashTableLockBucket(table, K(13), TRUE); // same bucket, shared twice
    EXPECT_EQ(t->pTable[5].rwlHashBucket.dwLockWord, 2);
    EXPECT_FALSE(OSTryAcquireMutexX(&t->pTable[5].rwlHashBucket, "test"));
    HashTableUnLockBucket(table, K(5));
    HashTableUnLockBucket(table, K(13));
    HashTableLockBucket(table, K(5), FALSE);
    EXPECT_GE(t->pTable[5].rwlHashBucket.dwLockWord, OS_MUTEX_EXCLUSIVE);
    EXPECT_FALSE(OSTryAcquireMutexS(&t->pTable[5].rwlHashBucket, "test"));
    HashTableUnLockBucket(table, K(5));
    EXPECT_EQ(t->pTable[5].rwlHashBucket.dwLockWord, 0);
}

namespace {

struct Counter {
    void *next; // the caller's chain link
    Uint64_t value;
};

struct SpinWorkerArg {
    HashTableP_t table;
    Counter *counters;
};

void *spin_worker(void *sArg)
{
    SpinWorkerArg *arg = (SpinWorkerArg *)sArg;
    // 20000 rounds over 4 buckets give each counter 5000 increments per thread.
    for (int i = 0; i < 20000; i++) {
        Count32_t b = (Count32_t)(i % 4);
        HASH_AcquireSpinLock(arg->table, b);
        arg->counters[b].value++; // protected by the bucket's lock
        HASH_ReleaseSpinLock(arg->table, b);
    }
    return NULL;
}

} // namespace

TEST(SpinHash, BucketsAndLocksFromGlobalHeap)
{
    HashTableP_t t = HASH_CreateHashTableWithSpin(4, SPIN_BUFFER_STAT_HASH_ENTRY);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(HASH_GetBucketNum(t), 4u);
    EXPECT_EQ(t->spinLockNum, 4u);
    EXPECT_TRUE(OSContainHeap(OS_g_hGlobalHeap, t));
    EXPECT_TRUE(OSContainHeap(OS_g_hGlobalHeap, t->bucketArray));
    for (Count32_t i = 0; i < 4; i++) {
        EXPECT_EQ(HASH_GetNthBucket(t, i)->node, nullptr);
        EXPECT_EQ(hash_get_nth_spinlock(t, i)->dwMutexType, SPIN_BUFFER_STAT_HASH_ENTRY);
        EXPECT_EQ(hash_get_nth_spinlock(t, i)->dwPara1, i);
    }
    // The chain entry lives on the stack and is still linked when the table is freed, so freeing
    // the table must leave entries to the caller.
    Counter chain{nullptr, 0};
    HASH_GetNthBucket(t, 2)->node = &chain;
    EXPECT_EQ(t->bucketArray[2].node, &chain);

    HASH_AcquireSpinLock(t, 1);
    HASH_AcquireSpinLock(t, 3);
    // A shared hold taken directly on the mutex, to show that the bulk release leaves it: its lock
    // word stays 1 until it is released by hand below.
    OSAcquireMutexS(hash_get_nth_spinlock(t, 0), "test");
    ReleaseSpinLockAll(t); // the two exclusive holds only
    EXPECT_EQ(hash_get_nth_spinlock(t, 1)->dwLockWord, 0);
    EXPECT_EQ(hash_get_nth_spinlock(t, 3)->dwLockWord, 0);
    EXPECT_EQ(hash_get_nth_spinlock(t, 0)->dwLockWord, 1);
    OSReleaseMutex(hash_get_nth_spinlock(t, 0));

    // The lock array can be freed ahead of the table; the pointer becomes null, and the table is
    // then freed without it.
    HASH_FreeHashSpinLockArray(t);
    EXPECT_EQ(t->spinLockArray, nullptr);
    HASH_FreeHashTable(t);

    HashTableP_t plain = HASH_CreateHashTable(3);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->spinLockArray, nullptr);
    // The lock count is independent of the bucket count: one lock here for three buckets.
    ASSERT_TRUE(HASH_CreateHashSpinLockArray(plain, 1, MUTEX_DEFAULT));
    HASH_FreeHashTable(plain);
}

TEST(SpinHash, BucketLocksSerialiseThreads)
{
    HashTableP_t t = HASH_CreateHashTableWithSpin(4, SPIN_BUFFER_STAT_HASH_ENTRY);
    ASSERT_NE(t, nullptr);
    Counter counters[4] = {};
    SpinWorkerArg arg{t, counters};
    Thread_t ids[3];
    for (Thread_t &id : ids) {
        id = OSCreateThread(spin_worker, &arg, 0, "spin_hash_worker");
        ASSERT_NE(id, 0);
    }
    // All workers must finish before the counters are read and the table is freed, since they use
    // both through the shared argument.
    for (Thread_t id : ids)
        OSWaitThreadToFinish(id);
    for (const Counter &c : counters)
        EXPECT_EQ(c.value, 3u * 5000u);
    HASH_FreeHashTable(t);
}
