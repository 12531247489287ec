// Lock modes and holders on one thread: the conflict table between every
// held and requested mode, upgrades, holders kept granted in the thread's
// pool, killed by a conflicting requester, trimmed, and the status list.
#include "tests/storage/lock/lm_fixture.h"

#include <algorithm>
#include <set>
#include <vector>

using namespace lmtest;

namespace {

// Checks how the lock manager grants, keeps and gives up locks, mostly on one thread, with a
// second engine thread where a holder has to meet a requester from elsewhere. A Txn locks through
// one of the fixture's slots; when it ends, its holders go to the thread's pool with their grants
// still standing on the lock, and later steps follow them through reuse, killing and trimming.
// Requests expected to conflict with a holder in use pass FALSE for waiting, since the thread that
// would sleep is the one that has to release.
class LockModes : public LockWorld {};

// Which held modes a request conflicts with, as the lock manager's matrix
// is documented (not computed from it).
struct ConflictRow {
    Mode_t req;
    std::set<Mode_t> conflictsWith;
};
// Rows are read from the requester's side, and the table is not symmetric: a request for 1
// conflicts with a held 32, but a request for 32 conflicts with nothing. Row 17 differs from row
// 16 only in leaving out 32.
const ConflictRow kConflicts[] = {
    {1, {16, 32}},
    {2, {4, 8, 16, 32}},
    {4, {2, 8, 16, 32}},
    {8, {2, 4, 8, 16, 32}},
    {16, {1, 2, 4, 8, 16, 32}},
    {17, {1, 2, 4, 8, 16}},
    {32, {}},
    {3, {}}, // a combination: conflict mask 0
};
const Mode_t kHeldModes[] = {1, 2, 4, 8, 16, 32};

TEST_F(LockModes, EveryRequestAgainstEveryHeldModeFollowsTheTable)
{
    Id32_t oid = 5000;
    for (const ConflictRow &row : kConflicts) {
        for (Mode_t held : kHeldModes) {
            SCOPED_TRACE(testing::Message() << "held " << held << ", requested " << row.req);
            // A tag of its own for each pair, so that holders pooled by the pair before cannot
            // affect the result.
            LockTag_t tag = Rel(oid++);
            Txn a(1), b(2);
            ASSERT_TRUE(a.Lock(tag, held));
            ELOGClearLastError();
            bool expectGranted = row.conflictsWith.count(held) == 0;
            EXPECT_EQ(b.Lock(tag, row.req, FALSE) != FALSE, expectGranted);
            EXPECT_EQ(ELOGGetLastError(), 0u) << "a refused try records no code";
            LockP_t pLock = FindLock(tag);
            ASSERT_NE(pLock, nullptr);
            // A grant adds the requested bits to the lock's mask, for example held 2 and requested
            // 1 give 3. A refused request leaves the mask at the held mode.
            EXPECT_EQ(pLock->maskGrant, expectGranted ? (Mode8_t)(held | row.req) : (Mode8_t)held);
            EXPECT_EQ(b.Count(LM_TAG_RELATION), expectGranted ? 1 : 0);
        }
    }
    // 33 and 200 lie past the highest mode in the table and get an empty mask, not a read beyond
    // it.
    EXPECT_EQ(lm_conflict_mask(33), 0);
    EXPECT_EQ(lm_conflict_mask(200), 0);
}

TEST_F(LockModes, NoLockRequestTouchesNothing)
{
    Txn a(1);
    Count64_t locks = lm_count_locks();
    EXPECT_TRUE(a.Lock(Rel(7), LM_MODE_NONE));
    // The holder table is made with the first real lock, so a null pointer shows that the request
    // stopped before that.
    EXPECT_EQ(a.List()->htSegHolderTable, nullptr);
    EXPECT_EQ(lm_count_locks(), locks);
    EXPECT_EQ(lm_live_holders(), holders_before_);
}

TEST_F(LockModes, TheIdAllOnesIsRefusedByTheWrappers)
{
    AcXid_t none;
    // No slot and no lock list stand behind this id, so the wrappers have to turn it away before
    // they look for either.
    none.dwQuadPart = INVALID_ACXID;
    EXPECT_FALSE(TMLockRelation(none, 1, LM_MODE_S));
    EXPECT_FALSE(TMTryLockSegment(none, 1, LM_MODE_S));
    EXPECT_FALSE(TMUnlockObject(none, 1, 2, 3));
    EXPECT_FALSE(TMIsHoldLock(none));
}

TEST_F(LockModes, WrappersBuildTheirTags)
{
    Txn a(1);
    // The segment number is split over two tag fields, the low half 0x12345 first and the high
    // half 7 second. For objects the last argument comes first: 10, 20, 30 becomes 30, 10, 20.
    Uint64_t seg = ((Uint64_t)7 << 32) | 0x12345;
    ASSERT_TRUE(TMLockSegment(a.Id(), seg, LM_MODE_S));
    ASSERT_TRUE(TMLockObject(a.Id(), 10, 20, 30, LM_MODE_X));
    ASSERT_TRUE(TMLockRelation(a.Id(), 99, LM_MODE_IS));
    EXPECT_TRUE(TMIsHoldLock(a.Id()));
    EXPECT_NE(FindLock(LockTag_t{2, 0x12345, 7, 0}), nullptr);
    EXPECT_NE(FindLock(LockTag_t{1, 30, 10, 20}), nullptr);
    EXPECT_NE(FindLock(LockTag_t{0, 99, 0, 0}), nullptr);
    LockTag_t segTag{2, 0x12345, 7, 0};
    // 0x12345 | 0x700 is 0x12745, and its low 10 bits are 0x345, so the bucket is 837.
    EXPECT_EQ(lm_tag_bucket(&segTag), (0x12345u | (7u << 8)) & 1023u);
    EXPECT_EQ(a.Count(LM_TAG_SEGMENT), 1);
    EXPECT_EQ(a.Count(LM_TAG_OBJECT), 1);
    EXPECT_EQ(a.Count(LM_TAG_RELATION), 1);
    EXPECT_TRUE(TMUnlockObject(a.Id(), 10, 20, 30));
    EXPECT_EQ(a.Count(LM_TAG_OBJECT), 0);
    EXPECT_TRUE(TMUnlockObject(a.Id(), 10, 20, 30)) << "nothing held: TRUE";
    // Ended by hand so that the counts can be checked after the release. They belong to the slot
    // and stay readable, and the destructor then does nothing.
    a.End();
    EXPECT_EQ(a.Count(LM_TAG_SEGMENT), 0);
    EXPECT_EQ(a.Count(LM_TAG_RELATION), 0);
}

TEST_F(LockModes, AnUpgradeWidensTheHolderAndCountsEachBitOnce)
{
    Txn a(1);
    LockTag_t tag = Rel(40);
    ASSERT_TRUE(a.Lock(tag, LM_MODE_S));
    ASSERT_TRUE(a.Lock(tag, LM_MODE_IX));
    LockP_t pLock = FindLock(tag);
    ASSERT_NE(pLock, nullptr);
    EXPECT_EQ(HolderCount(pLock), 1);
    // 4 for S and 2 for IX give 6 in a single holder. aGranted is indexed by bit number, so entry
    // 1 counts mode 2 and entry 2 counts mode 4.
    EXPECT_EQ(lm_h_mask(pLock->pHolder), 6);
    EXPECT_EQ(pLock->maskGrant, 6);
    EXPECT_EQ(pLock->aGranted[1], 1u);
    EXPECT_EQ(pLock->aGranted[2], 1u);
    EXPECT_EQ(a.Count(LM_TAG_RELATION), 1) << "an upgrade is no new lock";
    EXPECT_TRUE(a.Lock(tag, LM_MODE_S)) << "covered: granted at once";
}

TEST_F(LockModes, CheckingARelationLockLooksAtShareAndExclusiveBits)
{
    struct Case {
        Mode_t held;
        Mode_t asked;
        bool expect;
    } cases[] = {{4, 4, true}, {4, 16, false}, {16, 4, true}, {16, 16, true}, {2, 4, false}, {2, 2, false}};
    // The last case matters most: 2 is held and 2 is asked, yet the answer is FALSE, because only
    // the bits 4 and 16 are looked at. A held 16 also answers for 4.
    Id32_t oid = 70;
    for (const Case &c : cases) {
        Txn a(1);
        LockTag_t tag = Rel(oid++);
        ASSERT_TRUE(a.Lock(tag, c.held));
        EXPECT_EQ(TMCheckRelationLock(a.Id(), tag.locktag_field1, c.asked) != FALSE, c.expect)
            << "held " << c.held << " asked " << c.asked;
        // oid has already moved on, so the first case asks for 71 + 500 = 571, a relation that
        // none of the cases lock.
        EXPECT_FALSE(TMCheckRelationLock(a.Id(), oid + 500, 4)) << "no holder";
    }
}

TEST_F(LockModes, AReleasedHolderStaysGrantedInThePoolUntilSomeoneConflicts)
{
    LockTag_t tag = Rel(300);
    Id32_t b = lm_tag_bucket(&tag);
    {
        Txn a(1);
        ASSERT_TRUE(a.Lock(tag, LM_MODE_X));
        ASSERT_TRUE(a.Unlock(tag));
        EXPECT_EQ(a.Count(LM_TAG_RELATION), 0);
    }
    LockP_t pLock = FindLock(tag);
    ASSERT_NE(pLock, nullptr);
    LockListHolderP_t pooled = MyPool()->lhhFreePoolHash.pTable[b];
    ASSERT_NE(pooled, nullptr);
    EXPECT_EQ(lm_h_status(pooled), INACTIVEE_HOLDER);
    EXPECT_EQ(lm_h_mask(pooled), LM_MODE_X);
    EXPECT_EQ(pLock->maskGrant, LM_MODE_X) << "its grant stands";
    Count64_t holders = lm_live_holders();

    {
        // A later transaction of this thread gets it back from the pool.
        Txn a2(1);
        // The pooled holder had X, and S is asked. It comes back with S alone, so reuse narrows
        // the mode to what was requested.
        ASSERT_TRUE(a2.Lock(tag, LM_MODE_S));
        EXPECT_EQ(lm_live_holders(), holders) << "no new holder";
        EXPECT_EQ(MyPool()->dwHitCount[b], 1u);
        EXPECT_EQ(lm_h_status(pooled), ACTIVE_HOLDER);
        EXPECT_EQ(lm_h_mask(pooled), LM_MODE_S);
        EXPECT_EQ(a2.Count(LM_TAG_RELATION), 1);
    }
    EXPECT_EQ(lm_h_status(pooled), INACTIVEE_HOLDER);

    // A transaction of another thread asking for a conflicting mode kills
    // the inactive holder and is granted without waiting.
    Bool_t bGranted = FALSE;
    EngineThread t([&] {
        Txn c(3);
        bGranted = c.Lock(tag, LM_MODE_X);
    });
    // bGranted is a plain variable written by the other thread, so it may be read only after the
    // join.
    t.Join();
    EXPECT_TRUE(bGranted);
    // The killer only marks the holder and takes it off the lock. The memory stays in the owning
    // thread's pool until that thread walks the bucket.
    EXPECT_EQ(lm_h_status(pooled), DEAD_HOLDER);
    EXPECT_EQ(pooled->pLock, nullptr);

    // The next walk of this bucket frees the dead holder.
    Count64_t before = lm_live_holders();
    Txn a3(1);
    ASSERT_TRUE(a3.Lock(Rel(300 + 1024), LM_MODE_S)); // same bucket, other tag
    EXPECT_EQ(lm_live_holders(), before) << "one freed, one made";
    // The dead holder has left the pool, and the new one is in use by a3; holders in use are not
    // counted here.
    EXPECT_EQ(MyPool()->dwHolderCount, 0u);
}

// A one-way mode (32, or a combination such as 3) is granted beside held
// modes that conflict with it once it is held. A pooled holder's standing
// grant then proves nothing: a re-request goes through the lock.
TEST_F(LockModes, APooledGrantIsNotReusedPastAOneWayGrant)
{
    struct Case {
        Mode_t oneWay;
        Mode_t pooled;
        Mode_t asked;
    } cases[] = {{32, LM_MODE_X, LM_MODE_X}, {3, LM_MODE_X, LM_MODE_X}, {32, 17, LM_MODE_X}};
    // The third case pools 17, which is 16 + 1, so the pooled mode need not equal the requested
    // one to cover it.
    Id32_t oid = 800;
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "one-way " << c.oneWay << ", pooled " << c.pooled);
        LockTag_t tag = Rel(oid++);
        {
            Txn a(1);
            ASSERT_TRUE(a.Lock(tag, c.pooled));
        }
        // Keeps the two threads in step: 1 means that the other thread has its lock, 2 lets it end
        // and release. Without the second wait its lock could be gone before the refusal is
        // checked.
        std::atomic<int> step{0};
        EngineThread other([&] {
            Txn o(3);
            EXPECT_TRUE(o.Lock(tag, c.oneWay)) << "conflicts with nothing held";
            step = 1;
            while (step.load() < 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        while (step.load() < 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
            Txn a(1);
            // The pooled holder's own grant would cover this request. It must still be refused,
            // because the one-way mode was granted beside that grant without killing the holder.
            EXPECT_FALSE(a.Lock(tag, c.asked, FALSE)) << "the one-way holder conflicts";
        }
        step = 2;
        other.Join();
        Txn a(1);
        EXPECT_TRUE(a.Lock(tag, c.asked, FALSE));
    }
    EXPECT_TRUE(lm_one_way_mode(32));
    EXPECT_TRUE(lm_one_way_mode(3));
    // 17 is a combination like 3, but it has conflicts of its own and so is not one-way.
    for (Mode_t m : {1, 2, 4, 8, 16, 17})
        EXPECT_FALSE(lm_one_way_mode(m)) << m;
}

TEST_F(LockModes, AReleaseThatFillsThePoolTrimsItInBucketOrder)
{
    {
        // Relation ids below 1024 are their own bucket numbers, so this puts one holder in each of
        // buckets 0 to 199.
        Txn a(1);
        for (Id32_t i = 0; i < 200; i++)
            ASSERT_TRUE(a.Lock(Rel(i), LM_MODE_S));
    }
    EXPECT_EQ(MyPool()->dwHolderCount, 200u) << "below 256: no trim";
    {
        // One holder is reused and 100 are new, so the pool reaches 200 + 100 = 300 when this
        // transaction ends, which is past 256 and starts the trim.
        Txn a(1);
        ASSERT_TRUE(a.Lock(Rel(5), LM_MODE_S)); // from the pool: bucket 5 gets a hit
        for (Id32_t i = 200; i < 300; i++)
            ASSERT_TRUE(a.Lock(Rel(i), LM_MODE_S));
    }
    // 300 pooled: buckets 0-4 and 6-172 (172 holders) are emptied, bucket 5
    // only has its hit count divided by 4, and the trim stops at 128.
    LockHolderFreePoolP_t pool = MyPool();
    EXPECT_EQ(pool->dwHolderCount, 128u);
    EXPECT_NE(pool->lhhFreePoolHash.pTable[5], nullptr);
    // The single hit is used up, as 1 / 4 is 0 in whole numbers. A hit therefore spares a bucket
    // for a while, not for good.
    EXPECT_EQ(pool->dwHitCount[5], 0u);
    for (Id32_t bk : {0u, 4u, 6u, 172u})
        EXPECT_EQ(pool->lhhFreePoolHash.pTable[bk], nullptr) << bk;
    for (Id32_t bk : {173u, 199u, 299u})
        EXPECT_NE(pool->lhhFreePoolHash.pTable[bk], nullptr) << bk;
    // A trimmed holder's grant left its lock; a kept one's stays.
    LockP_t gone = FindLock(Rel(6));
    ASSERT_NE(gone, nullptr);
    // The lock itself stays in the hash after its last holder has gone, with an empty grant mask.
    EXPECT_EQ(gone->pHolder, nullptr);
    EXPECT_EQ(gone->maskGrant, 0);
    EXPECT_EQ(FindLock(Rel(173))->maskGrant, LM_MODE_S);
    EXPECT_EQ(lm_live_holders(), holders_before_ + 128);
}

TEST_F(LockModes, TheStatusListNamesEachActiveHolder)
{
    Txn a(1), b(2);
    LockTag_t tag = Rel(600);
    ASSERT_TRUE(a.Lock(tag, LM_MODE_S));
    ASSERT_TRUE(b.Lock(tag, LM_MODE_IS));
    // The status call reports one bucket at a time, so this lock must not appear in the list for
    // relation 600.
    ASSERT_TRUE(b.Lock(Rel(601), LM_MODE_X)); // another bucket
    LockStatusP_t list = nullptr;
    Bool_t bFinished = FALSE;
    ASSERT_TRUE(TMGetLockStatus(lm_tag_bucket(&tag), &list, &bFinished));
    EXPECT_FALSE(bFinished);
    std::vector<std::pair<Xid_t, Mode8_t>> seen;
    for (LockStatusP_t s = list; s != nullptr; s = s->pNext) {
        EXPECT_EQ(s->wLockType, 0);
        EXPECT_EQ(s->dwField1, 600u);
        EXPECT_FALSE(s->bBlocker);
        seen.push_back({s->wXid, s->byLockMode});
    }
    // The list belongs to the caller, who frees it whole; what is needed later was copied to seen.
    // The searches below do not depend on the order of the entries.
    lm_free_lock_status(list);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(a.Id().dwQuadPart, (Mode8_t)4)), seen.end());
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(b.Id().dwQuadPart, (Mode8_t)1)), seen.end());

    // Released holders are not listed; a bucket past the hash ends the walk.
    a.End();
    // Cleared because the old list has been freed. The holder of a is now in the pool with its
    // grant still standing, and only the active holder of b may be listed.
    list = nullptr;
    ASSERT_TRUE(TMGetLockStatus(lm_tag_bucket(&tag), &list, &bFinished));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->pNext, nullptr);
    lm_free_lock_status(list);
    // The first index past the last bucket is no error: the call answers TRUE, and bFinished alone
    // tells a walking caller to stop.
    EXPECT_TRUE(TMGetLockStatus(LM_HASH_SIZE, &list, &bFinished));
    EXPECT_TRUE(bFinished);
}

TEST_F(LockModes, CheckAndWaitAnswersAtOnceWithoutAConflictingActiveHolder)
{
    Txn a(1), b(2);
    Uint64_t seg = 0x500000009ull;
    ASSERT_TRUE(TMLockSegment(a.Id(), seg, LM_MODE_S));
    EXPECT_TRUE(TMCheckAndWaitSegment(a.Id(), seg, LM_MODE_S)) << "own holder covers it";
    EXPECT_TRUE(TMCheckAndWaitSegment(b.Id(), seg, LM_MODE_IS)) << "no conflict";
    EXPECT_TRUE(TMCheckAndWaitSegment(b.Id(), seg + 1, LM_MODE_X)) << "no lock at all";
    // Checking is not locking: after two positive answers b still has no holder table.
    EXPECT_EQ(b.List()->htSegHolderTable, nullptr) << "nothing granted";
    a.End();
    // The pooled holder of this thread is inactive: no wait, nothing granted.
    EXPECT_TRUE(TMCheckAndWaitSegment(b.Id(), seg, LM_MODE_X));
    EXPECT_EQ(b.Count(LM_TAG_SEGMENT), 0);
}

} // namespace
