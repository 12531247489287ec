// The backup page-skip test, on page images laid out byte by byte in the
// test (slots at 72 + 24i: base at +8, state at +14; the cleanout number's
// wrap at 52) and on a leaf page formatted by the index code itself.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "access/plblock.h"
#include "os/bytes.h"
#include "src/access/table/kuvat_page_skip.h"

namespace {

struct Slot {
    uint16_t wState;
    uint32_t dwBase;
    uint16_t wOwnWrap; // never read by the test
};

std::vector<uint8_t> page_image(uint8_t byType, uint16_t wCleanWrap, const std::vector<Slot> &vSlots)
{
    std::vector<uint8_t> p(PAGE_SIZE_DATA, 0);
    p[44] = byType;
    kv_put_le16(p.data() + 52, wCleanWrap);
    p[64] = (uint8_t)vSlots.size();
    for (size_t i = 0; i < vSlots.size(); ++i) {
        uint8_t *s = p.data() + 72 + 24 * i;
        memset(s, 0xAB, 8); // upXid: never read
        kv_put_le32(s + 8, vSlots[i].dwBase);
        kv_put_le16(s + 12, vSlots[i].wOwnWrap);
        kv_put_le16(s + 14, vSlots[i].wState);
        memset(s + 16, 0xCD, 8); // ripUla: never read
    }
    return p;
}

constexpr uint64_t SENTINEL = 0x1122334455667788ull;

uint64_t scn(uint32_t dwBase, uint16_t wWrap)
{
    Scn_t s;
    s.QuadPart = 0;
    s.dwScnBase = dwBase;
    s.wScnWrap = wWrap;
    return s.QuadPart;
}

} // namespace

TEST(PageSkip, AnswersFromTheSlotsAlone)
{
    struct Case {
        const char *szName;
        uint8_t byType;
        uint16_t wCleanWrap;
        std::vector<Slot> vSlots;
        bool bSkip;
        uint64_t lwScn; // when bSkip; else the result stays the sentinel
    };
    const Case aCases[] = {
        {"non-leaf index page", 12, 0, {{0, 1, 0}}, false, 0},
        {"large-object index page", 13, 0, {}, false, 0},
        {"never formatted", 0, 0, {}, false, 0},
        {"heap page without slots", 19, 7, {}, true, 0},
        {"heap page, only slot active", 19, 1, {{3, 4, 1}}, false, 0},
        {"leaf page, one upper-bound slot", 21, 1, {{0, 4, 1}, {1, 9, 1}, {2, 3, 1}}, false, 0},
        {"unknown state", 19, 1, {{0, 4, 1}, {5, 9, 1}}, false, 0},
        {"largest base, header wrap", 19, 2, {{0, 5, 9}, {2, 9, 0}, {0, 7, 3}}, true, scn(9, 2)},
        {"fast upper bound counts as settled", 21, 3, {{4, 11, 0}, {0, 2, 0}}, true, scn(11, 3)},
        {"fresh heap page", 19, 0, {{0, 0, 0}, {0, 0, 0}}, true, 0},
        {"bases zero, wrap above", 19, 4, {{0, 0, 0}}, true, scn(0, 4)},
        {"base at its top", 19, 1, {{0, 0xFFFFFFFFu, 0}, {0, 1, 0}}, true, scn(0xFFFFFFFFu, 1)},
    };
    for (const Case &c : aCases) {
        std::vector<uint8_t> p = page_image(c.byType, c.wCleanWrap, c.vSlots);
        const std::vector<uint8_t> before = p;
        Scn_t r;
        r.QuadPart = SENTINEL;
        Bool_t bSkip = KUVAT_IS_PAGE_SKIP_BACKUP(reinterpret_cast<Caddr_t>(p.data()), &r);
        EXPECT_EQ(bSkip != FALSE, c.bSkip) << c.szName;
        EXPECT_EQ(r.QuadPart, c.bSkip ? c.lwScn : SENTINEL) << c.szName;
        EXPECT_TRUE(p == before) << c.szName << ": the image must not change";
    }
}

TEST(PageSkip, FreshLeafPageOfTheIndexCodeIsSettledAtZero)
{
    alignas(8) uint8_t b[PAGE_SIZE_DATA] = {};
    AcXid_t aXid;
    aXid.dwQuadPart = 1;
    plblock_format(reinterpret_cast<PageP_t>(b), aXid, 3);
    ASSERT_EQ(b[44], PAGE_TYPE_PLBLOCK);
    Scn_t r;
    r.QuadPart = SENTINEL;
    ASSERT_TRUE(KUVAT_IS_PAGE_SKIP_BACKUP(reinterpret_cast<Caddr_t>(b), &r));
    EXPECT_EQ(r.QuadPart, 0u);
    // A transaction taking slot 1 makes the page one to copy.
    kv_put_le16(b + 72 + 24 + 14, 3);
    r.QuadPart = SENTINEL;
    EXPECT_FALSE(KUVAT_IS_PAGE_SKIP_BACKUP(reinterpret_cast<Caddr_t>(b), &r));
    EXPECT_EQ(r.QuadPart, SENTINEL);
}
