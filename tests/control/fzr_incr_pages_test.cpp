// The pages an incremental backup takes from the log: the page set against
// a plain std::set across its merges, and redo records built here from the
// record layout (24-byte header; vectors of page number u32, file id u16,
// content size u16, type u8, then the content).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <utility>
#include <vector>

#include "src/control/fzr_incr_pages.h"

namespace {

struct Vec {
    uint32_t dwPage;
    uint16_t wFile;
    uint8_t byType;
    uint16_t wSize;
};

std::vector<uint8_t> record(uint8_t byStatus, const std::vector<Vec> &v, int nUsedDelta = 0)
{
    std::vector<uint8_t> r(24, 0);
    r[0] = byStatus;
    for (const Vec &x : v) {
        const uint8_t h[9] = {(uint8_t)x.dwPage,         (uint8_t)(x.dwPage >> 8), (uint8_t)(x.dwPage >> 16),
                              (uint8_t)(x.dwPage >> 24), (uint8_t)x.wFile,         (uint8_t)(x.wFile >> 8),
                              (uint8_t)x.wSize,          (uint8_t)(x.wSize >> 8),  x.byType};
        r.insert(r.end(), h, h + 9);
        r.insert(r.end(), x.wSize, 0xAB);
    }
    const uint32_t dwUsed = (uint32_t)(r.size() - 24 + nUsedDelta);
    for (int i = 0; i < 4; ++i)
        r[4 + i] = (uint8_t)(dwUsed >> (8 * i));
    return r;
}

} // namespace

TEST(FzrPageSet, HoldsExactlyThePagesAddedAcrossMerges)
{
    FzrPageSet set;
    std::set<std::pair<uint16_t, uint32_t>> want;
    std::mt19937 rng(3);
    // Enough adds, with repeats, to merge each file's pending run several
    // times.
    for (int i = 0; i < 2 * (int)FzrPageSet::kMergeAt + 20000; ++i) {
        const uint16_t f = (uint16_t)(rng() % 2);
        const uint32_t p = rng() % 50000;
        set.Add(f, p);
        want.insert({f, p});
    }
    set.Seal();
    EXPECT_EQ(set.Count(), want.size());
    for (uint32_t p = 0; p < 50000; ++p)
        for (uint16_t f = 0; f < 2; ++f)
            ASSERT_EQ(set.Has(f, p), want.count({f, p}) == 1) << f << " " << p;
    EXPECT_FALSE(set.Has(7, 1));
}

TEST(FzrIncrPages, RecordsNameTheirPagesAndFileChangesCopyAll)
{
    struct Case {
        const char *szWhat;
        std::vector<uint8_t> rec;
        bool bOk;
        bool bCopyAll;
        std::set<std::pair<uint16_t, uint32_t>> pages;
    };
    const Case cases[] = {
        {"page-bound vectors and a page's empty record",
         record(1, {{7, 3, 130, 12}, {9, 3, 4, 0}, {0xFFFFFFF0u, 2, 73, 40}}),
         true,
         false,
         {{3, 7}, {3, 9}, {2, 0xFFFFFFF0u}}},
        {"free types name no page", record(4, {{5, 1, 5, 8}, {6, 1, 7, 3}, {0, 0, 6, 0}}), true, false, {}},
        {"an empty record", record(6, {{5, 1, 130, 8}}), true, false, {}},
        {"a data file created", record(1, {{0, 0, 1, 20}, {4, 3, 130, 9}}), true, true, {{3, 4}}},
        {"a data file dropped", record(1, {{0, 0, 3, 10}}), true, true, {}},
        {"a vector past the record's end", record(1, {{7, 3, 130, 12}}, 5), false, false, {}},
        {"a vector head cut short", record(1, {{7, 3, 130, 0}}, -3), false, false, {}},
        {"shorter than its header", std::vector<uint8_t>(10, 0), false, false, {}},
    };
    for (const Case &c : cases) {
        FzrIncrPages_t p;
        EXPECT_EQ(fzr_incr_note_record(&p, c.rec.data(), (Size32_t)c.rec.size()), c.bOk) << c.szWhat;
        p.set.Seal();
        EXPECT_EQ(p.bCopyAll, c.bCopyAll) << c.szWhat;
        if (!c.bOk)
            continue;
        EXPECT_EQ(p.set.Count(), c.pages.size()) << c.szWhat;
        for (const auto &[f, pg] : c.pages)
            EXPECT_TRUE(p.set.Has(f, pg)) << c.szWhat << ": " << f << " " << pg;
        if (!c.bCopyAll) {
            EXPECT_EQ(fzr_incr_must_copy(&p, 3, 1000), false) << c.szWhat;
        }
    }
    // Without a collection, and with one that copies all, every page goes.
    EXPECT_TRUE(fzr_incr_must_copy(nullptr, 0, 0));
    FzrIncrPages_t all;
    all.bCopyAll = true;
    EXPECT_TRUE(fzr_incr_must_copy(&all, 1, 2));
}
