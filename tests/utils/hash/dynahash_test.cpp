/*
 * Tests a hash table that grows by splitting one bucket at a time, with buckets reached through a
 * directory of fixed-size segments. Most tests build their table through the fixture, with 64-bit
 * keys that hash to themselves, so the bucket of a key follows from its low bits and the masks in
 * the table header. They then compare header fields, chains and returned entry pointers with
 * values worked out by hand. Other tests use the default string keys, the engine's own hash
 * against a reference map, and a table in the process-wide memory tree.
 */
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "src/utils/hash/dynahash.h"
#include "src/utils/hash/hashfn.h"
#include "tests/utils/mmgr/mcxt_test_env.h"

namespace {

// The key must come first: the table finds it at the start of the entry, and BucketKeys reads
// entries on that basis.
struct Entry {
    Uint64_t key;
    Uint64_t value;
};

// The key itself is its hash, so that bucket placement is predictable.
Uint32_t IdentityHash(const void *key, Size_t)
{
    // Copies the key out of the untyped pointer and keeps its low 32 bits; the tests' keys are
    // small enough to lose nothing.
    Uint64_t k;
    memcpy(&k, key, sizeof(k));
    return (Uint32_t)k;
}

class DynaHashTest : public ThreadTreeTest {
protected:
    // Optional settings come from base, and extraFlags must name the ones hash_create is to use.
    // Key size, entry size and hash are set after the copy, so base can't override them.
    HTAB *MakeTable(Int_t nelem, Int_t extraFlags = 0, HASHCTL *base = nullptr)
    {
        HASHCTL info{};
        if (base != nullptr)
            info = *base;
        info.keysize = sizeof(Uint64_t);
        info.entrysize = sizeof(Entry);
        info.hash = IdentityHash;
        HTAB *t = hash_create(FALSE, "test table", nelem, &info, HASH_ELEM | HASH_FUNCTION | extraFlags);
        EXPECT_NE(t, nullptr);
        return t;
    }

    // Returns the present entry or a new one. The tests write the value of a new entry themselves
    // before reading it.
    static Entry *Enter(HTAB *t, Uint64_t key, Bool_t *found = nullptr)
    {
        return (Entry *)hash_search(t, &key, HASH_ENTER, found);
    }
    static Entry *Find(HTAB *t, Uint64_t key) { return (Entry *)hash_search(t, &key, HASH_FIND, nullptr); }
    static Entry *Remove(HTAB *t, Uint64_t key)
    {
        return (Entry *)hash_search(t, &key, HASH_REMOVE, nullptr);
    }

    // Reads a chain directly, bypassing the search. A multiset is used so that a key linked twice
    // would show up.
    static std::multiset<Uint64_t> BucketKeys(HTAB *t, Uint32_t bucket)
    {
        std::multiset<Uint64_t> keys;
        // The high bits of the bucket number pick the segment and the low bits the slot: with
        // segments of two, bucket 5 is slot 1 of segment 2.
        HASHSEGMENT seg = t->dir[bucket >> t->hctl->sshift];
        for (HASHELEMENT *e = seg[bucket & (t->hctl->ssize - 1)]; e != nullptr; e = e->link)
            keys.insert(((Entry *)ELEMENTKEY(e))->key);
        return keys;
    }
};

} // namespace

TEST_F(DynaHashTest, CreationSizesBucketsAndSegments)
{
    // The bucket count is nelem rounded up to a power of two, at least 1. So 100 gives 128 buckets
    // (max_bucket 127) and 1000 gives 1024, in four segments of 256. The high mask covers twice
    // the current buckets, ready for the next splits.
    struct {
        Int_t nelem;
        Uint32_t max_bucket, low_mask, high_mask;
        Int_t nsegs;
    } cases[] = {
        {100, 127, 127, 255, 1}, {1000, 1023, 1023, 2047, 4}, {0, 0, 0, 1, 1}, {1, 0, 0, 1, 1},
        {2, 1, 1, 3, 1},
    };
    for (const auto &c : cases) {
        HASHCTL info{};
        // With no flags the zeroed info is ignored and the defaults apply: 8-byte string keys in
        // 16-byte entries.
        HTAB *t = hash_create(FALSE, "sizing", c.nelem, &info, 0);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->hctl->max_bucket, c.max_bucket) << c.nelem;
        EXPECT_EQ(t->hctl->low_mask, c.low_mask) << c.nelem;
        EXPECT_EQ(t->hctl->high_mask, c.high_mask) << c.nelem;
        EXPECT_EQ(t->hctl->nsegs, c.nsegs) << c.nelem;
        EXPECT_EQ(t->hctl->dsize, 256);
        EXPECT_EQ(t->hctl->keysize, 8u);
        EXPECT_EQ(t->hctl->entrysize, 16u);
        EXPECT_EQ(t->hash, string_hash);
        EXPECT_EQ(t->match, string_compare);
        EXPECT_STREQ(t->tabname, "sizing");
        EXPECT_STREQ(t->hcxt->name, "sizing");
        EXPECT_EQ(t->hcxt->parent, Top());
        hash_destroy(t);
    }
    // Destroying a null table must be harmless.
    hash_destroy(NULL);
}

TEST_F(DynaHashTest, SecondInsertSplitsTheOnlyBucketByBitZero)
{
    HTAB *t = MakeTable(1);
    ASSERT_EQ(t->hctl->max_bucket, 0u);
    Enter(t, 2);
    EXPECT_EQ(t->hctl->max_bucket, 0u); // load 1 / 1 is not above 1
    Enter(t, 3);
    EXPECT_EQ(t->hctl->max_bucket, 1u);
    // The split sends each key to the bucket given by its lowest bit: 2 stays in bucket 0, 3 moves
    // to bucket 1.
    EXPECT_EQ(BucketKeys(t, 0), (std::multiset<Uint64_t>{2}));
    EXPECT_EQ(BucketKeys(t, 1), (std::multiset<Uint64_t>{3}));
    EXPECT_EQ(t->hctl->high_mask, 1u);
    Enter(t, 4);
    EXPECT_EQ(t->hctl->max_bucket, 1u); // 3 / 2 is not above 1
    Enter(t, 5);                        // 4 / 2 > 1: bucket 2 splits from bucket 0, masks widen
    EXPECT_EQ(t->hctl->max_bucket, 2u);
    EXPECT_EQ(t->hctl->low_mask, 1u);
    EXPECT_EQ(t->hctl->high_mask, 3u);
    // Under the wider mask 3, key 4 stays in bucket 0 and key 2 moves to bucket 2. Key 3 would
    // belong to bucket 3, which doesn't exist yet, so the low mask 1 puts it in bucket 1, next to
    // 5.
    EXPECT_EQ(BucketKeys(t, 0), (std::multiset<Uint64_t>{4}));
    EXPECT_EQ(BucketKeys(t, 1), (std::multiset<Uint64_t>{3, 5}));
    EXPECT_EQ(BucketKeys(t, 2), (std::multiset<Uint64_t>{2}));
    hash_destroy(t);
}

TEST_F(DynaHashTest, EnterFindRemoveAndFreeListReuse)
{
    HTAB *t = MakeTable(16);
    // Starts as TRUE so that the FALSE below proves the call wrote it.
    Bool_t found = TRUE;
    Entry *e = Enter(t, 42, &found);
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(found);
    e->value = 4242;
    EXPECT_EQ(Enter(t, 42, &found), e);
    EXPECT_TRUE(found);
    EXPECT_EQ(t->hctl->nentries, 1);
    EXPECT_EQ(e->value, 4242u);

    EXPECT_EQ(Remove(t, 7), nullptr);
    Entry *removed = Remove(t, 42);
    EXPECT_EQ(removed, e);
    EXPECT_EQ(removed->value, 4242u); // readable until the next insertion
    EXPECT_EQ(Find(t, 42), nullptr);
    EXPECT_EQ(t->hctl->nentries, 0);
    EXPECT_EQ(Enter(t, 43), e); // recycled from the free list
    hash_destroy(t);
}

TEST_F(DynaHashTest, ScanSurvivesRemovalOfReturnedEntry)
{
    HTAB *t = MakeTable(8);
    for (Uint64_t k = 0; k < 100; k++)
        Enter(t, k)->value = k * 10;
    HASH_SEQ_STATUS status;
    hash_seq_init(&status, t);
    std::set<Uint64_t> seen;
    for (Entry *e = (Entry *)hash_seq_search(&status); e != nullptr; e = (Entry *)hash_seq_search(&status)) {
        // The set refuses a second insertion, so an entry returned twice by the scan fails here.
        EXPECT_TRUE(seen.insert(e->key).second);
        EXPECT_EQ(e->value, e->key * 10);
        ASSERT_EQ(Remove(t, e->key), e);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_EQ(t->hctl->nentries, 0);
    hash_destroy(t);
}

TEST_F(DynaHashTest, SavedPositionServesOneRemoval)
{
    HTAB *t = MakeTable(8);
    Uint64_t key = 9;
    Enter(t, key);
    // HASH_REMOVE_SAVED takes no key: it removes the entry that the last HASH_FIND_SAVE found.
    // Nothing has been saved yet, so it returns null.
    EXPECT_EQ(hash_search(t, NULL, HASH_REMOVE_SAVED, NULL), nullptr);
    Bool_t found = FALSE;
    Entry *e = (Entry *)hash_search(t, &key, HASH_FIND_SAVE, &found);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(found);
    EXPECT_EQ(hash_search(t, NULL, HASH_REMOVE_SAVED, &found), e);
    EXPECT_TRUE(found);
    EXPECT_EQ(Find(t, key), nullptr);
    // The first removal used up the saved position, so a repeat finds nothing and reports so in
    // the flag.
    EXPECT_EQ(hash_search(t, NULL, HASH_REMOVE_SAVED, &found), nullptr);
    EXPECT_FALSE(found);
    Uint64_t missing = 10;
    EXPECT_EQ(hash_search(t, &missing, HASH_FIND_SAVE, NULL), nullptr);
    hash_destroy(t);
}

TEST_F(DynaHashTest, UnknownActionIsRefused)
{
    HTAB *t = MakeTable(8);
    Uint64_t key = 1;
    // 5 is not a known action: the call returns null, sets the error and leaves the table
    // unchanged.
    EXPECT_EQ(hash_search(t, &key, 5, NULL), nullptr);
    EXPECT_EQ(ELOGGetLastError(), HASH_ERR_BAD_ACTION);
    EXPECT_EQ(t->hctl->nentries, 0);
    hash_destroy(t);
}

TEST_F(DynaHashTest, DirectorySizeAndLog2)
{
    // 65536 buckets fill exactly 256 segments of 256. One more rounds up to 131072 buckets, which
    // need 512 directory slots.
    EXPECT_EQ(hash_select_dirsize(1), 256);
    EXPECT_EQ(hash_select_dirsize(65536), 256);
    EXPECT_EQ(hash_select_dirsize(65537), 512);
    // The logarithm is rounded up, so 3 gives 2 and 1025 gives 11; 0 is treated like 1.
    EXPECT_EQ(my_log2(0), 0);
    EXPECT_EQ(my_log2(1), 0);
    EXPECT_EQ(my_log2(2), 1);
    EXPECT_EQ(my_log2(3), 2);
    EXPECT_EQ(my_log2(1024), 10);
    EXPECT_EQ(my_log2(1025), 11);
}

TEST_F(DynaHashTest, DirectoryDoublesWhenFreeToGrow)
{
    HASHCTL info{};
    info.ssize = 2;
    info.dsize = 1;
    info.max_dsize = NO_MAX_DSIZE;
    HTAB *t = MakeTable(1, HASH_SEGMENT | HASH_DIRSIZE, &info);
    ASSERT_EQ(t->hctl->sshift, 1);
    for (Uint64_t k = 0; k < 200; k++)
        Enter(t, k * 7919)->value = k;
    // A split whenever the load reaches twice the bucket count: 101 buckets
    // in 51 segments of two, the directory doubled from 1 to 64 slots.
    EXPECT_EQ(t->hctl->max_bucket, 100u);
    EXPECT_EQ(t->hctl->nsegs, 51);
    EXPECT_EQ(t->hctl->dsize, 64);
    // Entries moved by the splits must still be found. With 101 buckets the masks are 63 and 127:
    // key 7919 gives 111 under the high mask, which is past bucket 100, so the low mask sends it
    // to bucket 47.
    for (Uint64_t k = 0; k < 200; k++) {
        Entry *e = Find(t, k * 7919);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->value, k);
    }
    hash_destroy(t);
}

TEST_F(DynaHashTest, FixedDirectoryStopsGrowingButKeepsInserting)
{
    HASHCTL info{};
    info.ssize = 2;
    info.dsize = 2;
    // The limit equals the starting directory size, so no third segment can be added. Later keys
    // only lengthen the chains, to 25 entries in each of the four buckets.
    info.max_dsize = 2;
    HTAB *t = MakeTable(1, HASH_SEGMENT | HASH_DIRSIZE, &info);
    for (Uint64_t k = 0; k < 100; k++)
        ASSERT_NE(Enter(t, k), nullptr);
    EXPECT_EQ(t->hctl->max_bucket, 3u); // two segments of two buckets
    EXPECT_EQ(t->hctl->dsize, 2);
    EXPECT_EQ(t->hctl->nentries, 100);
    for (Uint64_t k = 0; k < 100; k++)
        EXPECT_NE(Find(t, k), nullptr);
    hash_destroy(t);
}

TEST_F(DynaHashTest, RandomWorkloadMatchesReferenceMap)
{
    HASHCTL info{};
    info.ffactor = 2;
    HTAB *t = MakeTable(4, HASH_FFACTOR, &info);
    // Keys hashed by the engine's hash so that splits see realistic bits.
    t->hash = tag_hash;
    // The fixed seed makes each run repeat the same steps.
    std::mt19937_64 rng(77);
    std::map<Uint64_t, Uint64_t> reference;
    for (int step = 0; step < 20000; step++) {
        Uint64_t key = rng() % 3000;
        // Three steps in four insert or overwrite, the rest remove, so the table grows while
        // removals hit both present and missing keys.
        if (rng() % 4 != 0) {
            Entry *e = Enter(t, key);
            ASSERT_NE(e, nullptr);
            e->value = step;
            reference[key] = step;
        } else {
            Entry *e = Remove(t, key);
            // The table and the map must agree on whether the key was there.
            EXPECT_EQ(e != nullptr, reference.erase(key) == 1);
        }
    }
    EXPECT_EQ((size_t)t->hctl->nentries, reference.size());
    // Splitting keeps the integer load within the fill factor of 2.
    EXPECT_LE(t->hctl->nentries / (Int_t)(t->hctl->max_bucket + 1), 2);
    // Together with the equal counts above, finding each reference key shows that the table holds
    // no extra entries.
    for (const auto &[key, value] : reference) {
        Entry *e = Find(t, key);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->value, value);
    }
    hash_destroy(t);
}

TEST_F(DynaHashTest, StringKeysShorterThanKeySize)
{
    HASHCTL info{};
    info.keysize = 32;
    info.entrysize = 40;
    // Without HASH_FUNCTION the table treats keys as strings, so the short literals below must be
    // read only up to their NUL, not for the full 32 bytes.
    HTAB *t = hash_create(FALSE, "names", 16, &info, HASH_ELEM);
    ASSERT_NE(t, nullptr);
    char *alpha = (char *)hash_search(t, "alpha", HASH_ENTER, NULL);
    ASSERT_NE(alpha, nullptr);
    EXPECT_STREQ(alpha, "alpha");
    EXPECT_EQ(hash_search(t, "alpha", HASH_FIND, NULL), alpha);
    // A prefix of a stored key must not match it.
    EXPECT_EQ(hash_search(t, "alph", HASH_FIND, NULL), nullptr);
    EXPECT_NE(hash_search(t, "beta", HASH_ENTER, NULL), nullptr);
    EXPECT_EQ(t->hctl->nentries, 2);
    hash_destroy(t);
}

TEST_F(DynaHashTest, ProcessWideTableLivesInGlobalTree)
{
    HASHCTL info{};
    info.keysize = sizeof(Uint64_t);
    info.entrysize = sizeof(Entry);
    info.hash = tag_hash;
    HTAB *t = hash_create(TRUE, "global table", 10, &info, HASH_ELEM | HASH_FUNCTION);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->hcxt->globalcontext);
    EXPECT_EQ(t->hcxt->parent, GlobalTopMemoryContext);
    // A table given its own hash function for binary keys must not compare them as strings, which
    // would stop at the first zero byte.
    EXPECT_NE(t->match, string_compare);
    Enter(t, 5)->value = 55;
    EXPECT_EQ(Find(t, 5)->value, 55u);
    hash_destroy(t);
    // Destroying the table must also unlink its context from the process-wide tree, which outlives
    // this test.
    for (MemoryContext c = GlobalTopMemoryContext->firstchild; c != nullptr; c = c->nextchild)
        EXPECT_STRNE(c->name, "global table");
}
