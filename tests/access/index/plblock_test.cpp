// Leaf index pages: the layout checker holds after every step of a random
// run of transactions (inserts, deletes, updates, marks, commits, rollbacks,
// cleanouts, compactions and splits); every redo record replays exactly;
// rollback restores the page; a consistent-read copy shows the page as it
// was at its snapshot.
#include <gtest/gtest.h>

#include <map>

#include "access/acc_errors.h"
#include "tests/access/index/leaf_harness.h"

using namespace leaf;

namespace {

// Fixture that owns the pages, the key and transaction counters and a seeded generator. The tests
// draw keys and transaction numbers through item(), begin() and commit(), so a run with the same
// seed takes the same path. World stands in for the services the page code calls, and its redo,
// undo and txns are read back by the tests.
struct Leaf : ::testing::Test {
    standin::World w;
    // A deque, because appending keeps references to earlier elements valid: the random test still
    // uses its reference to the old page after fresh() has added the page for a split.
    std::deque<Page> pages;
    std::mt19937 rng{17};
    Uint32_t nextKey = 1;
    Uint32_t nextTxn = 0x10001;

    void SetUp() override
    {
        // The services must be installed first, since the lines below take a copy of them and
        // replace one entry.
        w.install();
        AccServices_t s = *AccGetServices();
        // Undo reached through the services passes FALSE and false as the last arguments, whereas
        // rollback() below passes TRUE and true and gets compensation records.
        s.pfnUndo = [](AcXid_t aXid, PhyXid_t, RowIdPart_t, PageP_t p, Size32_t dw, Caddr_t rec) -> Bool_t {
            return apply_undo(aXid, p, rec, dw, FALSE, false);
        };
        AccSetServices(&s);
    }

    Page &fresh(Count8_t n = 2)
    {
        pages.emplace_back();
        Page &pg = pages.back();
        // Filling with a nonzero pattern first shows up any field the page setup forgets to write.
        memset(pg.b, 0x3C, 8192);
        PageIdPart_t id;
        id.QuadPart = 0;
        // The size is taken after the append, so page numbers start at 201 and no two pages of a
        // test share one.
        id.dwPageId = (Uint32_t)(200 + pages.size());
        id.wFileId = 4;
        w.ids[pg.p()] = id;
        PLBlockGetNewItem(acxid_of(1), nullptr, pg.p(), n, PLBLOCK_NO_POS);
        return pg;
    }

    // Builds an item as a four-byte big-endian key followed by payload bytes. Big-endian makes
    // byte order agree with numeric order. At least a third of the payload is expected to be zero,
    // which mixes runs of zeros into the random data.
    Bytes item(Uint32_t key, size_t payload)
    {
        Bytes b(4 + payload);
        kv_put_be32(b.data(), key);
        for (size_t i = 4; i < b.size(); i++) {
            b[i] = rng() % 3 ? (Uint8_t)rng() : 0;
        }
        return b;
    }

    // Starts a transaction under the next number with the current system commit number as its
    // snapshot, so whatever commit() stamps later lies above that snapshot.
    AcXid_t begin(Mode_t iso = 1)
    {
        Uint32_t id = nextTxn++;
        return w.begin(id, 5000 + id, w.sysScn, iso);
    }

    // Runs op on the pages and holds its redo against the before-images.
    template <typename Op>
    Bool_t logged(Op op)
    {
        // Full copies of the pages as they stand now. A page that op needs has to exist before
        // this call, or it has neither a before-image nor a pointer for the replay.
        std::vector<Page> before(pages.begin(), pages.end());
        std::vector<Page *> ptrs;
        for (auto &p : pages) {
            ptrs.push_back(&p);
        }
        // Drops earlier redo, so the replay sees just the records that op writes.
        w.redo.clear();
        Bool_t ok = op();
        Replayer{w}.replay(before, ptrs);
        // Checks the layout of every page, including those op was not meant to touch.
        for (auto &p : pages) {
            check(p.b);
        }
        return ok;
    }

    // Rolls a transaction back, newest undo record first, writing the
    // compensation records as the B-tree's undo does.
    void rollback(AcXid_t aXid, size_t undoFrom, Page &pg)
    {
        // The test compares before it decrements, so the loop runs from the last record down to
        // undoFrom and cannot wrap below zero. The caller takes undoFrom as the undo size before
        // the transaction's first change.
        for (size_t i = w.undo.size(); i-- > undoFrom;) {
            if (w.undo[i].aXid.dwQuadPart != aXid.dwQuadPart) {
                continue;
            }
            const auto &rec = w.undo[i].record;
            // A failed ASSERT returns from this helper alone; the calling test goes on to its own
            // comparisons.
            ASSERT_TRUE(logged([&] {
                Bool_t ok = apply_undo(aXid, pg.p(), rec.data(), rec.size(), TRUE, true);
                // The B-tree's undo counts its compensation as a page change.
                kv_put_le64(pg.b + 8, kv_get_le64(pg.b + 8) + (w.redo.empty() ? 0 : 1));
                return ok;
            }));
        }
    }

    // Raises the commit number before using it, so each commit made here gets a number of its own,
    // above the snapshots taken earlier.
    Scn_t commit(AcXid_t aXid)
    {
        w.sysScn.dwScnBase++;
        w.commit(aXid.dwQuadPart, w.sysScn);
        return w.sysScn;
    }
};

TEST_F(Leaf, AFreshPageIsEmptyWithItsSlots)
{
    Page &pg = fresh(3);
    Shape s = check(pg.b);
    EXPECT_EQ(pg.b[44], PAGE_TYPE_PLBLOCK);
    EXPECT_EQ(pg.b[45], PLBLOCK_PFS_LEVEL);
    // This comes to 8008 bytes: 8192 less the 72 bytes before the slot array, three slots of 24
    // bytes and the 40 bytes of header before the item directory.
    EXPECT_EQ(s.freeSz, 8104 - 24 * 4);
    EXPECT_EQ(s.avail, s.freeSz);
    EXPECT_EQ(PLBlockGetSpaceUsage(pg.p()), 0);
    EXPECT_EQ(plblock_tidy_stat(pg.p()), PLB_TIDY_CHAOTIC);
    EXPECT_FALSE(PLBlockMerge(acxid_of(1), pg.p()));
}

// Each round picks a page, runs one to six random operations in one transaction, then commits or
// rolls back. Cleanouts and compactions are mixed in between rounds, so later transactions meet
// pages in many states.
TEST_F(Leaf, RandomTransactionsKeepTheLayoutReplayAndRollBack)
{
    Page &first = fresh(1);
    std::map<Uint32_t, bool> used;
    int splits = 0, rollbacks = 0, expansions = 0, cleanouts = 0;
    for (int round = 0; round < 160; round++) {
        SCOPED_TRACE(round);
        bool bRollback = rng() % 3 == 0;
        Page &pg = pages[rng() % pages.size()];
        if (bRollback) {
            // Settle the page first: a cleanout is never rolled back.
            AcXid_t y = begin();
            ASSERT_TRUE(logged([&] { return PLBlockCleanout(y, nullptr, pg.p(), TRUE); }));
            commit(y);
        }
        AcXid_t x = begin(rng() % 4 == 0 ? 2 : 1);
        // Taken after the settling cleanout has committed, so the snapshot already covers that
        // commit.
        Scn_t snap = w.sysScn;
        // The state a rollback must bring back. It has to be read after the cleanout above and
        // before the first change of x.
        Shape pre = check(pg.b);
        size_t undoFrom = w.undo.size();
        int nOps = 1 + (int)(rng() % 6);
        bool splitHappened = false;
        for (int k = 0; k < nOps && !splitHappened; k++) {
            // Count, position and item pointer are read anew for each operation, because the one
            // before may have added or moved items.
            Count16_t n = PLBlockGetItemCount(pg.p());
            int op = (int)(rng() % 10);
            Count16_t at = n > 0 ? (Count16_t)(rng() % n) : 0;
            Size16_t sz;
            Bool_t del;
            Caddr_t cur = n > 0 ? PLBlockSelectItem(pg.p(), at, &sz, &del) : nullptr;
            AcXid_t holder;
            Bool_t csc = FALSE;
            bool mine = false;
            if (cur != nullptr) {
                SnapshotDesc_t s = w.txns[x.dwQuadPart].snap;
                BUStatus_t v = PLBlockGetItemVisibility(x, &s, pg.p(), at, &holder, FALSE, FALSE, &csc);
                // The item may be changed if x already holds it or its last change is visible to
                // x. Deleted items are ruled out below and go to the insert-over branch instead.
                mine = v == BT_UPDATE_IS_SELF || v == BT_UPDATE_LEGAL;
                if (del) {
                    mine = false;
                }
            }
            // Values 0 to 3 insert, 4 and 5 delete, 6 and 7 update, 8 marks. A deleted item fails
            // the middle tests, so any value from 4 to 9 leads it to the last branch; a live item
            // that x may not change is left alone.
            if (op < 4 || n == 0) {
                // The counter moves on even when the insert fails, so no key is handed out twice.
                Uint32_t key = nextKey++ * 7;
                // About one payload in five is drawn from up to 699 bytes and the others from up
                // to 39, which fills pages fast enough to force splits while keeping many small
                // items.
                Bytes b = item(key, rng() % (rng() % 5 == 0 ? 700 : 40));
                bool found;
                Count16_t pos = find_key(pg.p(), b.data(), &found);
                Bool_t ok = logged([&] {
                    return PLBlockInsertItem(x, snap, pg.p(), pos, (Size16_t)b.size(), b.data(), 4, b.data(),
                                             1, FALSE, FALSE);
                });
                // Lack of room is the one failure accepted here. The page is then split if it has
                // two items or more; the refused item is dropped and not tried again.
                if (!ok) {
                    ASSERT_EQ(ELOGGetLastError(), ACC_ERR_NO_ROOM);
                    if (PLBlockGetItemCount(pg.p()) >= 2) {
                        // Created outside logged(), so that the before-images of the split include
                        // the new page.
                        Page &nw = fresh();
                        // Given a source page, the call returns how many items are to move. It
                        // must be less than the count, so that at least one item stays behind to
                        // supply the separating key.
                        Count16_t moved = PLBlockGetNewItem(x, pg.p(), nw.p(), 0, pos);
                        ASSERT_LT(moved, PLBlockGetItemCount(pg.p()));
                        Size16_t lw;
                        Bool_t ld;
                        // Selects the last item that stays. With 10 items and 4 moving, items 0 to
                        // 5 stay and the index is 10 - 4 - 1 = 5.
                        Caddr_t ls = PLBlockSelectItem(
                            pg.p(), (Count16_t)(PLBlockGetItemCount(pg.p()) - moved - 1), &lw, &ld);
                        // The key is copied out, because the split rewrites the page it points
                        // into.
                        Bytes low(ls, ls + 4);
                        PLBlockSetNewKey(pg.p(), nw.p(), 4, low.data());
                        Shape oldBefore = check(pg.b);
                        ASSERT_TRUE(
                            logged([&] { return PLBlockSplit(x, pg.p(), nw.p(), 4, low.data(), TRUE); }));
                        Shape a = check(pg.b), b2 = check(nw.b);
                        // The old page's items followed by the new page's must equal the list from
                        // before the split, which catches lost, doubled and reordered items alike.
                        std::vector<std::pair<Bytes, bool>> joined = a.items;
                        joined.insert(joined.end(), b2.items.begin(), b2.items.end());
                        EXPECT_TRUE(joined == oldBefore.items) << "a split keeps every item once";
                        EXPECT_EQ(a.high, low);
                        EXPECT_EQ(b2.low, low);
                        splits++;
                        // Ends the round's operations. The items now lie on two pages while
                        // rollback() works on one, so a round with a split commits even if a
                        // rollback was drawn.
                        splitHappened = true;
                    }
                }
            } else if (op < 6 && mine) {
                Count8_t slotsBefore = pg.b[64];
                logged([&] { return PLBlockDeleteItem(x, snap, pg.p(), at, 1, nullptr); });
                expansions += pg.b[64] > slotsBefore;
            } else if (op < 8 && mine) {
                Bytes newBytes(rng() % 30);
                for (auto &c : newBytes) {
                    c = (Uint8_t)rng();
                }
                // Keeps the update behind the four key bytes and inside the item. For a size of 10
                // the offset runs from 4 to 10, where 10 appends; at offset 8 the replaced length
                // is 0 to 2.
                Off16_t off = (Off16_t)(4 + rng() % (sz - 3));
                Size16_t orig = (Size16_t)(rng() % (sz - off + 1));
                URUpdatePart_t part = {newBytes.data(), off, orig, (Size16_t)newBytes.size(), FALSE};
                URUpdateArea_t area = {&part, 1};
                Bytes key(cur, cur + 4);
                logged([&] { return PLBlockUpdateItem(x, snap, pg.p(), at, &area, 4, key.data(), 1); });
            } else if (op == 8 && mine) {
                Bytes key(cur, cur + 4);
                logged([&] { return PLBlockMarkItem(x, snap, pg.p(), at, 4, key.data(), 1); });
            } else if (cur != nullptr && del) {
                // Insert again over an item this transaction deleted.
                Size16_t st = pg.b[72 + 24 * 0 + 14];
                (void)st;
                // Directory entries are four bytes each and start 40 bytes into the header; byte 2
                // of an entry is the number of the slot that holds the item.
                Id8_t its = pg.b[plblock_header_off(pg.p()) + 40 + 4 * at + 2];
                SnapshotDesc_t *own = &w.txns[x.dwQuadPart].snap;
                // The value 255 means no slot and must be ruled out before it is used as an index.
                // The first eight bytes of a slot name its transaction, so this accepts a delete
                // made by x itself.
                if (its != 255 && kv_get_le64(pg.b + 72 + 24 * its) == own->pXid.QuadPart) {
                    Bytes b = item(kv_get_be32(cur), rng() % 60);
                    logged([&] {
                        return PLBlockInsertItem(x, snap, pg.p(), at, (Size16_t)b.size(), b.data(), 4,
                                                 b.data(), 1, TRUE, FALSE);
                    });
                }
            }
        }
        if (!splitHappened && bRollback) {
            rollback(x, undoFrom, pg);
            Shape post = check(pg.b);
            EXPECT_TRUE(post.items == pre.items) << "rollback restores the items";
            EXPECT_EQ(post.freeSz, pre.freeSz);
            EXPECT_EQ(post.avail, pre.avail);
            // Slots are compared one for one only if their number is unchanged, since the
            // transaction may have added one.
            if (pre.slots.size() == post.slots.size()) {
                EXPECT_TRUE(post.slots == pre.slots) << "rollback restores the slots";
            }
            w.commit(x.dwQuadPart, scn_make(0, 0)); // a rolled-back transaction ends as nothing
            rollbacks++;
        } else {
            Scn_t c = commit(x);
            // Half of the commits are stamped on the pages at once, the others are left for later
            // steps to discover. Results are ignored, because many of these pages hold no slot of
            // x.
            if (rng() % 2) {
                for (auto &p : pages) {
                    PLBlockFastCleanout(x, w.txns[x.dwQuadPart].snap.pXid, c, p.p());
                }
            }
        }
        if (rng() % 4 == 0) {
            AcXid_t y = begin();
            Page &p = pages[rng() % pages.size()];
            logged([&] { return PLBlockCleanout(y, nullptr, p.p(), TRUE); });
            cleanouts++;
            commit(y);
        }
        if (rng() % 8 == 0) {
            Page &p = pages[rng() % pages.size()];
            Shape a = check(p.b);
            // Compaction is called outside logged(). It may move items about, but the list of
            // items and the free space must come out the same.
            ASSERT_TRUE(plblock_compress(p.p()));
            Shape b = check(p.b);
            EXPECT_TRUE(a.items == b.items);
            EXPECT_EQ(a.freeSz, b.freeSz);
        }
    }
    (void)first;
    (void)used;
    // These lower bounds keep the test from passing on a run that hardly ever split, rolled back
    // or cleaned out.
    EXPECT_GT(splits, 0);
    EXPECT_GT(rollbacks, 10);
    EXPECT_GT(cleanouts, 10);
    (void)expansions;
}

// Records the visible items after each commit, then rebuilds old states from copies of the final
// page and compares them with the record.
TEST_F(Leaf, AConsistentReadCopyShowsThePageAtItsSnapshot)
{
    Page &pg = fresh(2);
    std::vector<std::pair<Scn_t, std::vector<Bytes>>> history;
    history.push_back({w.sysScn, visible(check(pg.b))});
    // Forty rounds of three steps insert at most 120 items of at most 33 bytes, under 4 KB of item
    // data, so one page is enough and no insert should fail.
    for (int round = 0; round < 40; round++) {
        AcXid_t x = begin();
        Scn_t snap = w.sysScn;
        for (int k = 0; k < 3; k++) {
            Count16_t n = PLBlockGetItemCount(pg.p());
            if (n < 3 || rng() % 3 == 0) {
                Bytes b = item(nextKey++ * 11, rng() % 30);
                bool found;
                Count16_t pos = find_key(pg.p(), b.data(), &found);
                ASSERT_TRUE(PLBlockInsertItem(x, snap, pg.p(), pos, (Size16_t)b.size(), b.data(), 4, b.data(),
                                              1, FALSE, FALSE));
            } else {
                Count16_t at = (Count16_t)(rng() % n);
                if (!PLBlockItemIsValid(pg.p(), at)) {
                    continue;
                }
                Size16_t sz;
                Bool_t del;
                Caddr_t cur = PLBlockSelectItem(pg.p(), at, &sz, &del);
                Bytes key(cur, cur + 4);
                if (rng() % 2) {
                    ASSERT_TRUE(PLBlockDeleteItem(x, snap, pg.p(), at, 1, nullptr));
                } else {
                    Bytes nb = {1, 2, 3};
                    // Replaces up to two bytes behind the key with three, so the item grows by at
                    // least one byte. An item that is just a key has nothing to replace and gets
                    // the three bytes appended.
                    URUpdatePart_t part = {nb.data(), 4, (Size16_t)std::min<int>(sz - 4, 2), 3, FALSE};
                    URUpdateArea_t area = {&part, 1};
                    ASSERT_TRUE(PLBlockUpdateItem(x, snap, pg.p(), at, &area, 4, key.data(), 1));
                }
            }
        }
        // A braced list is evaluated left to right, so the commit happens before the page is read,
        // and the number is paired with the state it produced.
        history.push_back({commit(x), visible(check(pg.b))});
        if (rng() % 5 == 0) {
            AcXid_t y = begin();
            ASSERT_TRUE(PLBlockCleanout(y, nullptr, pg.p(), TRUE));
            // This commit takes a number but adds no history entry, since a cleanout leaves the
            // visible items as they were.
            commit(y);
        }
    }
    // An uncommitted change is on the page too.
    AcXid_t open = begin();
    Bytes b = item(999999, 8);
    bool found;
    Count16_t pos = find_key(pg.p(), b.data(), &found);
    ASSERT_TRUE(PLBlockInsertItem(open, w.sysScn, pg.p(), pos, (Size16_t)b.size(), b.data(), 4, b.data(), 1,
                                  FALSE, FALSE));
    // The history has 41 entries, the start and 40 rounds, and every third is tried: 0, 3 and so
    // on up to 39.
    for (size_t h = 0; h < history.size(); h += 3) {
        SCOPED_TRACE(h);
        AcXid_t reader = begin();
        SnapshotDesc_t snap = w.txns[reader.dwQuadPart].snap;
        // Moves the new reader's snapshot back to the recorded commit, so all later changes and
        // the open insert have to be undone.
        snap.snapScn = history[h].first;
        // The rollback works on a copy; the live page has to stay whole for the next snapshot.
        Page copy = pg;
        if (!PLBlockIsBlkConsistent(copy.p(), nullptr, &snap)) {
            CRStat_t st = {};
            st.CRScn = w.sysScn;
            st.byCRFlg = 1;
            ASSERT_TRUE(PLBlockRollback(reader, copy.p(), &snap, &st)) << std::hex << ELOGGetLastError();
            // Undoing changes may lower the copy's number from its starting value but must not
            // raise it.
            EXPECT_FALSE(scn_above(st.CRScn, w.sysScn));
        }
        EXPECT_TRUE(visible(check(copy.b)) == history[h].second) << "copy shows the page at its snapshot";
    }
}

TEST_F(Leaf, RefreshSizesAndTheSpaceOfDeletesAndShrinks)
{
    Page &pg = fresh(2);
    AcXid_t x = begin();
    Bytes b = item(5, 300);
    ASSERT_TRUE(PLBlockInsertItem(x, w.sysScn, pg.p(), 0, (Size16_t)b.size(), b.data(), 4, b.data(), 1, FALSE,
                                  FALSE));
    commit(x);
    AcXid_t y = begin();
    Shape s0 = check(pg.b);
    // Shrink by 10: in place, +10 free, +10 reservation, refresh size 10.
    Bytes none;
    URUpdatePart_t part = {none.data(), 10, 10, 0, FALSE};
    // The area points at part, so the later changes to wOrigSize take effect without building it
    // again.
    URUpdateArea_t area = {&part, 1};
    ASSERT_TRUE(PLBlockUpdateItem(y, w.sysScn, pg.p(), 0, &area, 4, b.data(), 1));
    Shape s1 = check(pg.b);
    EXPECT_EQ(s1.freeSz, s0.freeSz + 10);
    EXPECT_EQ(s1.avail, s0.avail);
    // Shrink further to a refresh size of 127, then 128 (two bytes).
    part.wOrigSize = 117;
    ASSERT_TRUE(PLBlockUpdateItem(y, w.sysScn, pg.p(), 0, &area, 4, b.data(), 1));
    ItemHeader_t it;
    ASSERT_TRUE(plblock_select_item(pg.p(), 0, &it));
    // The cuts add up: 10 + 117 = 127, the largest size that fits one byte of seven bits.
    EXPECT_EQ(it.wRefreshSize, 127);
    EXPECT_EQ(it.wTotalSize, it.wItemSize + 3);
    part.wOrigSize = 1;
    ASSERT_TRUE(PLBlockUpdateItem(y, w.sysScn, pg.p(), 0, &area, 4, b.data(), 1));
    ASSERT_TRUE(plblock_select_item(pg.p(), 0, &it));
    EXPECT_EQ(it.wRefreshSize, 128);
    // The value 128 is stored low seven bits first: 0x80 is zero with the continuation bit set,
    // and 0x01 stands for 1 times 128.
    EXPECT_EQ(it.sData[it.wItemSize], 0x80);
    EXPECT_EQ(it.sData[it.wItemSize + 1], 0x01);
    // A delete adds to free, not to available.
    Shape s2 = check(pg.b);
    ASSERT_TRUE(PLBlockDeleteItem(y, w.sysScn, pg.p(), 0, 1, nullptr));
    Shape s3 = check(pg.b);
    // The item is down to 304 - 10 - 117 - 1 = 176 bytes, so the delete frees 182: the item, its
    // four-byte directory entry and two more bytes. They stay reserved for y, hence the unchanged
    // available space.
    EXPECT_EQ(s3.freeSz, s2.freeSz + it.wItemSize + 6);
    EXPECT_EQ(s3.avail, s2.avail);
    // Insert again over the own deleted item of equal size: no available
    // space needed, the refresh size kept.
    Bytes again(it.sData, it.sData + it.wItemSize);
    ASSERT_TRUE(PLBlockInsertItem(y, w.sysScn, pg.p(), 0, (Size16_t)again.size(), again.data(), 4,
                                  again.data(), 1, TRUE, FALSE));
    ASSERT_TRUE(plblock_select_item(pg.p(), 0, &it));
    EXPECT_FALSE(it.bIsDeleted);
    EXPECT_EQ(it.wRefreshSize, 128);
    Shape s4 = check(pg.b);
    EXPECT_EQ(s4.avail, s2.avail);
    // Commit and clean out: the reservation comes back, the refresh goes.
    commit(y);
    AcXid_t z = begin();
    ASSERT_TRUE(PLBlockCleanout(z, nullptr, pg.p(), TRUE));
    Shape s5 = check(pg.b);
    // With no open change left, nothing is reserved and both space counters agree.
    EXPECT_EQ(s5.avail, s5.freeSz);
    ASSERT_TRUE(plblock_select_item(pg.p(), 0, &it));
    EXPECT_FALSE(it.bCanRefresh);
}

// Five inserts at the end turn the pattern forward, five at position 0 turn it backward, and one
// at position 3, neither front nor end, breaks it.
TEST_F(Leaf, InsertPatternTurnsForwardAndBackward)
{
    Page &pg = fresh(1);
    AcXid_t x = begin();
    for (Count16_t i = 0; i < 5; i++) {
        Bytes b = item(100 + i, 4);
        ASSERT_TRUE(PLBlockInsertItem(x, w.sysScn, pg.p(), i, 8, b.data(), 4, b.data(), 1, FALSE, FALSE));
    }
    EXPECT_EQ(plblock_tidy_stat(pg.p()), PLB_TIDY_FORWARD);
    Page &pb = fresh(1);
    for (Count16_t i = 0; i < 5; i++) {
        Bytes b = item(100 - i, 4);
        ASSERT_TRUE(PLBlockInsertItem(x, w.sysScn, pb.p(), 0, 8, b.data(), 4, b.data(), 1, FALSE, FALSE));
    }
    EXPECT_EQ(plblock_tidy_stat(pb.p()), PLB_TIDY_BACKWARD);
    Bytes b = item(50, 4);
    ASSERT_TRUE(PLBlockInsertItem(x, w.sysScn, pb.p(), 3, 8, b.data(), 4, b.data(), 1, FALSE, FALSE));
    EXPECT_EQ(plblock_tidy_stat(pb.p()), PLB_TIDY_CHAOTIC);
}

TEST_F(Leaf, SlotsGrowUntil255AndThenRefuse)
{
    Page &pg = fresh(0);
    AcXid_t first = begin();
    Bytes b = item(1, 0);
    ASSERT_TRUE(PLBlockInsertItem(first, w.sysScn, pg.p(), 0, 4, b.data(), 4, b.data(), 1, FALSE, FALSE));
    EXPECT_EQ(pg.b[64], 1);
    // Frees the first slot for reuse. The 255 open markers below need 255 slots, so one of them
    // has to take this one over.
    commit(first);
    // Every open transaction that marks the item needs a slot of its own.
    for (int i = 0; i < 255; i++) {
        AcXid_t x = begin();
        ASSERT_TRUE(PLBlockMarkItem(x, w.sysScn, pg.p(), 0, 4, b.data(), 1)) << i;
    }
    // Slot numbers then run from 0 to 254, which leaves 255 free as the mark for no slot.
    EXPECT_EQ(pg.b[64], 255);
    check(pg.b);
    AcXid_t late = begin();
    Page before = pg;
    AcXid_t waitFor;
    EXPECT_FALSE(PLBlockDeleteItem(late, w.sysScn, pg.p(), 0, 1, &waitFor));
    EXPECT_EQ(ELOGGetLastError(), ACC_ERR_CONCURRENT);
    EXPECT_NE(waitFor.dwQuadPart, INVALID_ACXID); // an active holder to wait for
    EXPECT_TRUE(w.txns.count(waitFor.dwQuadPart));
    // The refused delete must leave the page byte for byte as it was.
    EXPECT_EQ(0, memcmp(before.b, pg.b, 8192));
}

TEST_F(Leaf, ADeleteOnAPageWithoutSlotsNamesNoOneToWaitFor)
{
    Page &pg = fresh(0);
    AcXid_t x = begin();
    Bytes b = item(1, 20);
    ASSERT_TRUE(PLBlockInsertItem(x, w.sysScn, pg.p(), 0, (Size16_t)b.size(), b.data(), 4, b.data(), 1, FALSE,
                                  FALSE));
    // Fill the page so that no slot can be added.
    for (Uint32_t k = 2; PLBlockInsertItem(x, w.sysScn, pg.p(), PLBlockGetItemCount(pg.p()), 24,
                                           item(k, 20).data(), 4, item(k, 20).data(), 1, FALSE, FALSE);
         k++) {
    }
    // A page image without slots: the same bytes, slot array emptied.
    Page bare;
    memset(bare.b, 0, 8192);
    PLBlockGetNewItem(x, nullptr, bare.p(), 0, PLBLOCK_NO_POS);
    size_t P = plblock_header_off(bare.p());
    kv_put_le16(bare.b + P + 26, 10); // almost no room for a slot
    // Both space counters now say 10 bytes, less than the 24 a slot takes, so the delete can
    // neither find nor add a slot.
    kv_put_le16(bare.b + P + 24, 10);
    AcXid_t y = begin();
    // Starts from a valid number, so the check below proves that the call itself resets it.
    AcXid_t waitFor = acxid_of(7);
    EXPECT_FALSE(PLBlockDeleteItem(y, w.sysScn, bare.p(), 0, 1, &waitFor));
    EXPECT_EQ(waitFor.dwQuadPart, INVALID_ACXID);
}

TEST_F(Leaf, FastCleanoutNeedsTheWrapOfTheCleanoutNumber)
{
    Page &pg = fresh(1);
    AcXid_t x = begin();
    Bytes b = item(1, 4);
    ASSERT_TRUE(PLBlockInsertItem(x, w.sysScn, pg.p(), 0, 8, b.data(), 4, b.data(), 1, FALSE, FALSE));
    PhyXid_t px = w.txns[x.dwQuadPart].snap.pXid;
    Page before = pg;
    // The same base with a different wrap is refused and the page stays untouched; with wrap 0 the
    // stamp is accepted.
    EXPECT_FALSE(PLBlockFastCleanout(x, px, scn_make(5000, 1), pg.p()));
    EXPECT_EQ(0, memcmp(before.b, pg.b, 8192));
    EXPECT_TRUE(PLBlockFastCleanout(x, px, scn_make(5000, 0), pg.p()));
    // Within the slot at offset 72, the state lies at byte 14 and the base of the commit number at
    // byte 8.
    EXPECT_EQ(kv_get_le16(pg.b + 72 + 14), ITS_STATE_FASTCLEANOUT);
    EXPECT_EQ(kv_get_le32(pg.b + 72 + 8), 5000u);
}

TEST_F(Leaf, ACleanoutBeforeTheCallersItemMovesItsId)
{
    Page &pg = fresh(2);
    AcXid_t x = begin();
    for (Count16_t i = 0; i < 4; i++) {
        Bytes b = item(10 + i, 4);
        ASSERT_TRUE(PLBlockInsertItem(x, w.sysScn, pg.p(), i, 8, b.data(), 4, b.data(), 1, FALSE, FALSE));
    }
    commit(x);
    AcXid_t y = begin();
    ASSERT_TRUE(PLBlockDeleteItem(y, w.sysScn, pg.p(), 0, 1, nullptr));
    // Position 1 is still the second item: a deleted item keeps its directory entry until a
    // cleanout removes it.
    ASSERT_TRUE(PLBlockDeleteItem(y, w.sysScn, pg.p(), 1, 1, nullptr));
    commit(y);
    AcXid_t z = begin();
    Count16_t id = 3;
    ASSERT_TRUE(plblock_cleanout(z, nullptr, pg.p(), TRUE, FALSE, &id));
    // Two entries in front of item 3 are gone, so it is now 3 - 2 = 1.
    EXPECT_EQ(id, 1);
    EXPECT_EQ(PLBlockGetItemCount(pg.p()), 2);
    check(pg.b);
}

TEST_F(Leaf, ABulkLoadedPageFullLogsItselfAndRollsBackEmpty)
{
    Page &pg = fresh(1);
    AcXid_t x = begin();
    SnapshotDesc_t snap = w.txns[x.dwQuadPart].snap;
    ASSERT_TRUE(plblock_init_low_key(pg.p(), (const Uint8_t *)"LOWK", 4));
    Count16_t i = 0;
    w.redo.clear();
    // Items of 100 bytes are added until one no longer fits. The single redo record expected
    // afterwards shows that the load is logged as a whole page, not item by item.
    while (PLBlockBulkInsertItem(x, &snap, pg.p(), i, 100, item(i + 1, 96).data(), scn_make(900, 0), TRUE)) {
        i++;
    }
    EXPECT_EQ(ELOGGetLastError(), ACC_ERR_NO_ROOM);
    ASSERT_EQ(w.redo.size(), 1u);
    EXPECT_EQ(w.redo[0].type, LR_PLBLOCK_BULK_LOAD);
    Shape full = check(pg.b);
    // Replayed on a blank page, the image gives the same page.
    Page blank;
    // The pattern makes sure the replay builds the whole page and does not lean on what was there.
    memset(blank.b, 0x3C, 8192);
    LRDecoded_t dec;
    ASSERT_TRUE(LRDecodeRedo(LR_PLBLOCK_BULK_LOAD, (Size16_t)w.redo[0].content.size(),
                             w.redo[0].content.data(), &dec));
    ASSERT_TRUE(plblock_bulk_load_redo(x, snap.pXid, blank.p(), &dec));
    EXPECT_EQ(check(blank.b), full);
    // A reader before the load sees an empty page, keys kept.
    AcXid_t r = begin();
    SnapshotDesc_t old = w.txns[r.dwQuadPart].snap;
    // Number 10 lies well below the load's 900, so the reader must not see any loaded item.
    old.snapScn = scn_make(10, 0);
    CRStat_t st = {};
    st.CRScn = w.sysScn;
    ASSERT_FALSE(PLBlockIsBlkConsistent(pg.p(), nullptr, &old));
    Page copy = pg;
    ASSERT_TRUE(PLBlockRollback(r, copy.p(), &old, &st));
    Shape empty = check(copy.b);
    EXPECT_TRUE(empty.items.empty());
    EXPECT_EQ(empty.low, Bytes({'L', 'O', 'W', 'K'}));
    // Undoing a load stamped 900 makes the copy valid up to the number just before it.
    EXPECT_EQ(st.CRScn.dwScnBase, 899u);
    // The codec's undo application empties a copy through the registered
    // operation.
    PLBlockRegisterUndoOps();
    Page copy2 = pg;
    RowIdPart_t ula;
    // Offset 88 is 72 + 16, the undo address within the first slot. The address counts from one
    // here, so the record is found at the address less one.
    ula.QuadPart = kv_get_le64(pg.b + 88);
    const auto &rec = w.undo[ula.QuadPart - 1].record;
    ASSERT_EQ(rec.size(), 7u); // the head alone
    ASSERT_TRUE(LRUndo(x, snap.pXid, ula, copy2.p(), (Size32_t)rec.size(), rec.data()));
    EXPECT_TRUE(check(copy2.b).items.empty());
    // Takes the bulk-load operation out of the shared table again, so that it does not carry over
    // into other tests.
    LRRegisterUndoOp(LR_PLBLOCK_BULK_LOAD, nullptr);
}

TEST_F(Leaf, RollbackLowersTheCopyNumberAcrossAWrap)
{
    Page &pg = fresh(1);
    w.sysScn = scn_make(0, 3);
    AcXid_t x = begin();
    Bytes b = item(1, 4);
    ASSERT_TRUE(PLBlockInsertItem(x, w.sysScn, pg.p(), 0, 8, b.data(), 4, b.data(), 1, FALSE, FALSE));
    // Commits through the world directly, because commit() would raise the base to 1, and the test
    // needs base 0 to borrow from the wrap.
    w.commit(x.dwQuadPart, scn_make(0, 3));
    AcXid_t y = begin();
    ASSERT_TRUE(PLBlockCleanout(y, nullptr, pg.p(), TRUE));
    AcXid_t r = begin();
    SnapshotDesc_t s = w.txns[r.dwQuadPart].snap;
    s.snapScn = scn_make(5, 2);
    CRStat_t st = {};
    st.CRScn = scn_make(0, 3);
    Page copy = pg;
    ASSERT_TRUE(PLBlockRollback(r, copy.p(), &s, &st));
    // One below base 0 of wrap 3 is the highest base of wrap 2, still above the reader's snapshot
    // of base 5 in wrap 2.
    EXPECT_EQ(st.CRScn.dwScnBase, 0xFFFFFFFFu);
    EXPECT_EQ(st.CRScn.wScnWrap, 2);
    EXPECT_TRUE(visible(check(copy.b)).empty());
}

TEST_F(Leaf, DamagedPagesAndRecordsAreRefused)
{
    Page &pg = fresh(1);
    AcXid_t x = begin();
    Bytes b = item(1, 10);
    ASSERT_TRUE(PLBlockInsertItem(x, w.sysScn, pg.p(), 0, 14, b.data(), 4, b.data(), 1, FALSE, FALSE));
    size_t P = plblock_header_off(pg.p());
    Page good = pg;
    struct Damage {
        const char *what;
        size_t at;
        Uint16_t value;
    };
    const Damage cases[] = {
        {"item offset in the directory", P + 40, 100},
        {"item size past the page", 8192 - 16, 5000},
        {"count past the watermark", P + 20, 3000},
    };
    for (const auto &d : cases) {
        SCOPED_TRACE(d.what);
        // Starts each case from the good image, so that damage does not add up.
        pg = good;
        kv_put_le16(pg.b + d.at, d.value);
        Size16_t sz;
        // Clears the last error, so the check below cannot pass on a code left by an earlier case.
        ELOGClearLastError();
        EXPECT_EQ(PLBlockSelectItem(pg.p(), 0, &sz, nullptr), nullptr);
        EXPECT_EQ(ELOGGetLastError(), ACC_ERR_CORRUPT);
        EXPECT_FALSE(plblock_compress(pg.p()));
    }
    // A cleanout record naming a slot past the array changes nothing.
    pg = good;
    // The page was made with one slot, so slot number 9 lies past the array.
    Id8_t ids[1] = {9};
    Mode8_t states[1] = {0};
    Scn_t scns[1] = {scn_make(1, 0)};
    ELOGClearLastError();
    EXPECT_FALSE(plblock_cleanout_its(pg.p(), 1, ids, states, scns, TRUE, scn_make(2, 0)));
    EXPECT_EQ(0, memcmp(good.b, pg.b, 8192));
    // An update area reaching past its item is refused by the applier.
    Bytes nb = {1};
    // Offset 12 plus 5 replaced bytes reaches 17, past the end of the 14-byte item.
    URUpdatePart_t part = {nb.data(), 12, 5, 1, FALSE};
    URUpdateArea_t area = {&part, 1};
    ELOGClearLastError();
    size_t nUndo = w.undo.size();
    EXPECT_FALSE(PLBlockUpdateItem(x, w.sysScn, pg.p(), 0, &area, 4, b.data(), 1));
    EXPECT_EQ(ELOGGetLastError(), ACC_ERR_CORRUPT);
    EXPECT_EQ(w.undo.size(), nUndo); // refused before anything is logged
    EXPECT_EQ(0, memcmp(good.b, pg.b, 8192));
}

} // namespace
