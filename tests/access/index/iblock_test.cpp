// Non-leaf index pages: a checker written from the page layout holds after
// every step of a random run of inserts, deletes, revisions, compactions and
// splits; every redo record turns the page's before-image into its
// after-image.
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <random>

#include "access/acc_errors.h"
#include "access/iblock.h"
#include "os/bytes.h"
#include "tests/access/index/txn_standin.h"

namespace {

using Bytes = std::vector<Uint8_t>;

// One whole page image, copied by plain assignment to take before-images. The alignment lets the
// page code view the bytes as a page with 8-byte fields.
struct alignas(8) Page {
    Uint8_t b[8192];
    PageP_t p() { return (PageP_t)b; }
};

// What a page should hold.
struct Model {
    // Key and child page id in directory order. The tests choose positions freely, so the keys
    // need not be sorted.
    std::vector<std::pair<Bytes, Uint64_t>> items;
    // An empty optional stands for an unset bound, which the page stores as offset 65535.
    std::optional<Bytes> low, high;
};

// Takes an offset from the page start. Offsets stored in the page count from the header at byte
// 48, so callers add 48 to those.
Uint16_t u16(const Page &pg, size_t pageOff)
{
    return kv_get_le16(pg.b + pageOff);
}

// The checker: free-space arithmetic, directory, keys, from the layout only.
void check(const Page &pg, const Model &m)
{
    // Item count, free bytes, lowest stored offset, low key offset and high key offset.
    size_t n = u16(pg, 68), freeSz = u16(pg, 70), mark = u16(pg, 72), low = u16(pg, 74), high = u16(pg, 76);
    ASSERT_EQ(n, m.items.size());
    // The directory starts 32 bytes into the header and grows up by 2 bytes per item; stored keys
    // grow down from 8144 (8192 - 48). The two must not meet.
    ASSERT_LE(32 + 2 * n, mark);
    ASSERT_LE(mark, 8144u);
    std::vector<std::pair<size_t, size_t>> used; // header-relative [from, to)
    // Bytes the page should count as taken. Holes between stored items are not included, so free
    // space is more than the contiguous gap.
    size_t cost = 0;
    for (size_t i = 0; i < n; i++) {
        size_t off = u16(pg, 80 + 2 * i);
        ASSERT_GE(off, mark);
        size_t ks = u16(pg, 48 + off);
        ASSERT_LE(off + 2 + ks + 8, 8144u);
        EXPECT_EQ(Bytes(pg.b + 48 + off + 2, pg.b + 48 + off + 2 + ks), m.items[i].first) << i;
        EXPECT_EQ(kv_get_le64(pg.b + 48 + off + 2 + ks), m.items[i].second) << i;
        used.push_back({off, off + 2 + ks + 8});
        // A 2-byte key size, the key, an 8-byte child id and a 2-byte directory slot: a 3-byte key
        // costs 15, leaving 8097 of 8112 free.
        cost += ks + 12;
    }
    // Reads a separately addressed key. It uses EXPECT because a gtest ASSERT cannot be used in a
    // function that returns a value.
    auto key = [&](size_t off) {
        size_t ks = u16(pg, 48 + off);
        EXPECT_LE(off + 2 + ks, 8144u);
        return Bytes(pg.b + 48 + off + 2, pg.b + 48 + off + 2 + ks);
    };
    if (m.low) {
        ASSERT_NE(low, 65535u);
        EXPECT_EQ(key(low), *m.low);
        used.push_back({low, low + 2 + m.low->size()});
        cost += m.low->size() + 2;
    } else {
        EXPECT_EQ(low, 65535u);
    }
    if (m.high) {
        ASSERT_NE(high, 65535u);
        EXPECT_EQ(key(high), *m.high);
        // An item begins with its key size and key, so the high key offset may point straight at
        // an item. Its bytes then count once; counting them again would report a false overlap and
        // too little free space.
        bool shared = false; // the key of an item, stored once
        for (size_t i = 0; i < n; i++) {
            shared = shared || high == u16(pg, 80 + 2 * i);
        }
        if (!shared) {
            used.push_back({high, high + 2 + m.high->size()});
            cost += m.high->size() + 2;
        }
    } else {
        EXPECT_EQ(high, 65535u);
    }
    EXPECT_EQ(freeSz, 8112 - cost);
    // Sorted by start, only neighbours need comparing. Gaps are allowed, since deletes leave holes
    // until a compaction.
    std::sort(used.begin(), used.end());
    for (size_t i = 0; i < used.size(); i++) {
        EXPECT_GE(used[i].first, mark);
        if (i > 0) {
            EXPECT_LE(used[i - 1].second, used[i].first) << "stored items overlap";
        }
    }
}

using Applier = Bool_t (*)(AcXid_t, PageP_t, const LRDecoded_t *);

// Maps a record type to the function that replays it. Any other type gives null, which makes
// logged() fail, so a new record type needs a case here.
Applier applier_of(LogType_t t)
{
    switch (t) {
    case LR_IBLOCK_INIT_IN_SPLIT:
        return iblock_init_redo;
    case LR_IBLOCK_REMOVE_HALF_IN_SPLIT:
        return iblock_remove_half_redo;
    case LR_IBLOCK_INSERT_ITEM:
        return iblock_insert_item_redo;
    case LR_IBLOCK_DELETE_ITEM:
        return iblock_delete_item_redo;
    case LR_IBLOCK_REVISE_ITEM:
        return iblock_revise_item_redo;
    case LR_IBLOCK_SET_PREV_SIBLING:
        return iblock_set_prev_sibling_redo;
    default:
        return nullptr;
    }
}

struct NonLeaf : ::testing::Test {
    standin::World w;
    AcXid_t x = acxid_of(0x10002);
    // Held by pointer so a page keeps its address when the vector grows: the id map, the captured
    // records and the tests' references all rely on it.
    std::vector<std::unique_ptr<Page>> pages;
    // A deque, because a test holds a reference to one model while fresh() appends another;
    // growing a vector would invalidate it.
    std::deque<Model> models;
    std::mt19937 rng{3};

    void SetUp() override { w.install(); }

    size_t fresh()
    {
        pages.push_back(std::make_unique<Page>());
        // Filled with a non-zero pattern so that code relying on a zeroed page shows up.
        memset(pages.back()->b, 0x5A, 8192);
        PageIdPart_t id;
        id.QuadPart = 0;
        // The page was already pushed, so the first id is 101.
        id.dwPageId = (Uint32_t)(100 + pages.size());
        id.wFileId = 3;
        w.ids[pages.back()->p()] = id;
        models.emplace_back();
        return pages.size() - 1;
    }

    // Runs op; then every redo record it wrote, applied to the before-images
    // of the pages, gives their after-images past the check word.
    void logged(const std::function<Bool_t()> &op, Bool_t expect = TRUE)
    {
        // Taken before op runs, with the same indexes as pages. Pages must therefore be created
        // before the call, not inside op.
        std::vector<Page> before(pages.size());
        for (size_t i = 0; i < pages.size(); i++) {
            before[i] = *pages[i];
        }
        // Cleared at the start only, so a test can still look at the records after the call
        // returns.
        w.redo.clear();
        ASSERT_EQ(op(), expect);
        for (const auto &r : w.redo) {
            size_t i = 0;
            while (i < pages.size() && pages[i]->p() != r.page) {
                i++;
            }
            ASSERT_LT(i, pages.size());
            LRDecoded_t dec;
            ASSERT_TRUE(LRDecodeRedo(r.type, (Size16_t)r.content.size(), r.content.data(), &dec));
            // A record carries the sequence its page had before the change. Raising it after each
            // replay lets several records for one page chain in order.
            EXPECT_EQ(dec.lwPageSeq, kv_get_le64(before[i].b + 8));
            Applier fn = applier_of(r.type);
            ASSERT_NE(fn, nullptr);
            ASSERT_TRUE(fn(r.aXid, before[i].p(), &dec));
            kv_put_le64(before[i].b + 8, kv_get_le64(before[i].b + 8) + 1);
            before[i].b[47] = (Uint8_t)r.type; // the writer's in-memory note of the last type
        }
        for (size_t i = 0; i < pages.size(); i++) {
            // Bytes 0 to 7, the check word, are left out. The byte walk runs only on a mismatch,
            // to name the first difference. A refused op that logged nothing must therefore leave
            // the pages as they were.
            size_t at = memcmp(before[i].b + 8, pages[i]->b + 8, 8184) == 0 ? 8192 : 8;
            while (at < 8192 && before[i].b[at] == pages[i]->b[at]) {
                at++;
            }
            EXPECT_EQ(at, 8192u) << "page " << i << " differs first at byte " << at;
        }
    }

    Bytes key(size_t n)
    {
        Bytes k(n);
        for (auto &c : k) {
            c = (Uint8_t)rng();
        }
        return k;
    }
};

TEST_F(NonLeaf, AFreshPageIsEmptyAndTyped)
{
    size_t a = fresh();
    // With no page to split, the call only sets up the second page as an empty one.
    logged([&] { return IBlockSplit(x, nullptr, pages[a]->p(), TRUE); });
    EXPECT_EQ(pages[a]->b[44], PAGE_TYPE_IBLOCK);
    EXPECT_EQ(pages[a]->b[45], IBLOCK_PFS_LEVEL);
    EXPECT_EQ(kv_get_le32(pages[a]->b + 40), x.dwQuadPart);
    EXPECT_EQ(IBlockGetSpaceUsage(pages[a]->p()), 0);
    EXPECT_EQ(IBlockGetNextSibling(pages[a]->p()).QuadPart, INVALID_ID64);
    check(*pages[a], models[a]);
    // Preset to a non-zero value to show that the lookup of an unset low key writes 0.
    Size16_t w0 = 9;
    EXPECT_EQ(IBlockSelectItem(pages[a]->p(), IBLOCK_LOW_KEY_ID, &w0, nullptr), nullptr);
    EXPECT_EQ(w0, 0);
    ASSERT_EQ(w.redo.size(), 1u);
    EXPECT_EQ(w.redo[0].content.size(), 8u + 2 + 32 + 2); // a 32-byte header and no item area
}

TEST_F(NonLeaf, RandomRunKeepsTheLayoutAndReplaysExactly)
{
    size_t a = fresh();
    logged([&] { return IBlockSplit(x, nullptr, pages[a]->p(), TRUE); });
    int splits = 0, compactions = 0, highDeletes = 0;
    for (int step = 0; step < 800; step++) {
        size_t pi = rng() % pages.size();
        Page &pg = *pages[pi];
        Model &m = models[pi];
        // Six in ten steps insert, two delete, one revises and one compacts. A delete or revision
        // drawn for an empty page falls through to compaction.
        int op = (int)(rng() % 10);
        SCOPED_TRACE(step);
        if (op < 6) {
            Bytes k = key(1 + rng() % (rng() % 4 == 0 ? 700 : 60));
            Count16_t at = (Count16_t)(rng() % (m.items.size() + 1));
            PageIdPart_t c;
            c.QuadPart = rng();
            // Contiguous room between directory and stored items. With 500 bytes free but a gap of
            // 40, a 60-byte key needs 72: it fits, but only after the insert compacts the page.
            size_t gapBefore = u16(pg, 72) - 32 - 2 * m.items.size();
            bool fits = u16(pg, 70) >= k.size() + 12;
            logged([&] { return IBlockInsertItem(x, pg.p(), at, (Size16_t)k.size(), k.data(), c, TRUE); },
                   fits ? TRUE : FALSE);
            if (fits) {
                compactions += gapBefore < k.size() + 12;
                m.items.insert(m.items.begin() + at, {k, c.QuadPart});
            } else {
                EXPECT_EQ(ELOGGetLastError(), ACC_ERR_NO_ROOM);
                if (m.items.size() >= 2) {
                    size_t b = fresh();
                    Page &pgb = *pages[b];
                    logged([&] { return IBlockSplit(x, pages[pi]->p(), pgb.p(), TRUE); });
                    Model &mo = models[pi];
                    size_t moved = IBlockGetItemCount(pgb.p());
                    ASSERT_GE(moved, 1u);
                    ASSERT_LT(moved, mo.items.size());
                    Model &mn = models[b];
                    mn.items.assign(mo.items.end() - (long)moved, mo.items.end());
                    mo.items.resize(mo.items.size() - moved);
                    // The order matters: the new page takes the old high key before it is
                    // overwritten. With a, b, c, d and two moved, the left keeps a, b with high
                    // key b, and the right gets c, d with low key b.
                    mn.high = mo.high;
                    mn.low = mo.items.back().first;
                    mo.high = mo.items.back().first;
                    EXPECT_EQ(IBlockGetNextSibling(pages[pi]->p()).QuadPart, w.ids[pgb.p()].QuadPart);
                    EXPECT_EQ(IBlockGetPrevSibling(pgb.p()).QuadPart, w.ids[pages[pi]->p()].QuadPart);
                    check(pgb, mn);
                    splits++;
                }
            }
        } else if (op < 8 && !m.items.empty()) {
            Count16_t at = (Count16_t)(rng() % m.items.size());
            size_t n = m.items.size();
            // Read before the delete, which changes the directory. The model's high key stays as
            // it is even when its item goes.
            bool highHere = u16(pg, 76) == u16(pg, 80 + 2 * at);
            logged([&] { return IBlockDeleteItem(x, pg.p(), at, TRUE); });
            highDeletes += highHere && at == n - 1;
            m.items.erase(m.items.begin() + at);
        } else if (op == 8 && !m.items.empty()) {
            Bytes k = key(1 + rng() % 40);
            Count16_t at = (Count16_t)(rng() % m.items.size());
            PageIdPart_t c, cn;
            c.QuadPart = rng();
            cn.QuadPart = rng();
            bool fits = u16(pg, 70) >= k.size() + 12;
            logged([&] { return IBlockReviseItem(x, pg.p(), at, (Size16_t)k.size(), k.data(), c, cn, TRUE); },
                   fits ? TRUE : FALSE);
            if (fits) {
                // The existing item moves up one place and takes the second child; the new key
                // enters before it with the first child.
                m.items[at].second = cn.QuadPart;
                m.items.insert(m.items.begin() + at, {k, c.QuadPart});
            }
        } else {
            ASSERT_TRUE(iblock_compress(pg.p()));
            // Used bytes include the 2-byte slots, which lie in the directory and are added back.
            // One 3-byte key: 8144 - 15 + 2 = 8131.
            EXPECT_EQ(u16(pg, 72), 8144 - (8112 - u16(pg, 70)) + 2 * m.items.size());
        }
        check(*pages[pi], models[pi]);
    }
    // Guards against a run that passes without reaching the rare paths; the fixed seed keeps the
    // sequence repeatable.
    EXPECT_GT(splits, 3);
    EXPECT_GT(compactions, 3);
    EXPECT_GT(highDeletes, 0);
}

TEST_F(NonLeaf, DeletingTheHighKeyItemKeepsTheKeyThroughCompaction)
{
    size_t a = fresh();
    Page &pg = *pages[a];
    logged([&] { return IBlockSplit(x, nullptr, pg.p(), TRUE); });
    Model &m = models[a];
    for (int i = 0; i < 3; i++) {
        Bytes k(10, (Uint8_t)('a' + i));
        PageIdPart_t c;
        c.QuadPart = i;
        logged([&] { return IBlockInsertItem(x, pg.p(), (Count16_t)i, 10, k.data(), c, TRUE); });
        m.items.push_back({k, (Uint64_t)i});
    }
    // Split off a page so the old one's high key is its last item's key.
    size_t b = fresh();
    logged([&] { return IBlockSplit(x, pg.p(), pages[b]->p(), TRUE); });
    size_t moved = IBlockGetItemCount(pages[b]->p());
    m.items.resize(3 - moved);
    m.high = m.items.back().first;
    check(pg, m);
    // The page's high key shares this item's bytes. Only the child id and the slot are released,
    // so free space grows by 10, not 22.
    logged([&] { return IBlockDeleteItem(x, pg.p(), (Count16_t)(m.items.size() - 1), TRUE); });
    m.items.pop_back();
    check(pg, m); // the key is now a separate high key, not a hole
    // No directory entry leads to the high key now, so compaction has to carry it over separately.
    ASSERT_TRUE(iblock_compress(pg.p()));
    check(pg, m);
}

TEST_F(NonLeaf, ReviseAtZeroAndAFullPageRefusesWithoutChange)
{
    size_t a = fresh();
    Page &pg = *pages[a];
    logged([&] { return IBlockSplit(x, nullptr, pg.p(), TRUE); });
    Bytes k1 = {1}, k0 = {0};
    PageIdPart_t c1, c2, c3;
    c1.QuadPart = 11, c2.QuadPart = 22, c3.QuadPart = 33;
    logged([&] { return IBlockInsertItem(x, pg.p(), 0, 1, k1.data(), c1, TRUE); });
    logged([&] { return IBlockReviseItem(x, pg.p(), 0, 1, k0.data(), c2, c3, TRUE); });
    check(pg, Model{{{k0, 22}, {k1, 33}}, std::nullopt, std::nullopt});
    // Needs 8112 bytes, exactly an empty page's free space, but the two 1-byte keys already took
    // 26.
    Bytes big(8100, 7);
    Page snapshot = pg;
    ELOGClearLastError();
    logged([&] { return IBlockInsertItem(x, pg.p(), 0, (Size16_t)big.size(), big.data(), c1, TRUE); }, FALSE);
    EXPECT_EQ(ELOGGetLastError(), ACC_ERR_NO_ROOM);
    // Compares the check word too, which logged() skips.
    EXPECT_EQ(0, memcmp(snapshot.b, pg.b, 8192));
}

TEST_F(NonLeaf, DamagedPagesAndRecordsAreRefused)
{
    size_t a = fresh();
    Page &pg = *pages[a];
    logged([&] { return IBlockSplit(x, nullptr, pg.p(), TRUE); });
    Bytes k = {1, 2, 3};
    PageIdPart_t c;
    c.QuadPart = 1;
    logged([&] { return IBlockInsertItem(x, pg.p(), 0, 3, k.data(), c, TRUE); });
    Page good = pg;
    struct Damage {
        const char *what;
        size_t at;
        Uint16_t value;
    };
    // The one item is 13 bytes at offset 8131. The cases break its slot (8150 is past 8144), its
    // key size, and the count (5000 slots would end at 10032).
    const Damage cases[] = {
        {"directory entry past the page", 80, 8150},
        {"key size past the page", 48 + 8144 - 13, 900},
        {"item count past the watermark", 68, 5000},
    };
    for (const auto &d : cases) {
        SCOPED_TRACE(d.what);
        // Starts from the good image so that damages do not add up.
        pg = good;
        kv_put_le16(pg.b + d.at, d.value);
        Size16_t sz;
        ELOGClearLastError();
        EXPECT_EQ(IBlockSelectItem(pg.p(), 0, &sz, nullptr), nullptr);
        EXPECT_EQ(ELOGGetLastError(), ACC_ERR_CORRUPT);
        EXPECT_FALSE(iblock_compress(pg.p()));
        EXPECT_FALSE(iblock_delete_item(pg.p(), 0));
    }
    // A split record whose header disagrees with its item area.
    pg = good;
    Page other;
    memset(other.b, 0, 8192);
    // The 32-byte header and one directory slot.
    Uint8_t hdr[34];
    memcpy(hdr, pg.b + 48, 34);
    // This lowest offset implies 144 bytes of items up to 8144, while the record supplies 10.
    kv_put_le16(hdr + 24, 8000);
    Uint64_t args[] = {};
    (void)args;
    // Sequence, header length, header with slot, item area length, item area: 56 bytes. The record
    // decodes, so the refusal has to come from the replay.
    Bytes content(8 + 2 + 34 + 2 + 10, 0);
    kv_put_le16(content.data() + 8, 34);
    memcpy(content.data() + 10, hdr, 34);
    kv_put_le16(content.data() + 44, 10);
    LRDecoded_t dec;
    ASSERT_TRUE(LRDecodeRedo(LR_IBLOCK_INIT_IN_SPLIT, (Size16_t)content.size(), content.data(), &dec));
    ELOGClearLastError();
    EXPECT_FALSE(iblock_init_redo(x, other.p(), &dec));
    EXPECT_EQ(ELOGGetLastError(), ACC_ERR_CORRUPT);
}

} // namespace
