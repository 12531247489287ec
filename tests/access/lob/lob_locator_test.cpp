// Large-object descriptors without pages: the stored locator read back by a
// reader written from its layout, loads that refuse damaged locators and
// images, class x and class y1 values against a model (class y1 rows kept
// by the test's row stand-in), copies that never share a work buffer, and
// the interface's zero-size and out-of-range answers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "tests/access/lob/lob_env.h"

using namespace lobtest;

namespace {

class LobLocator : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(OSInitialize()); }
    static void TearDownTestSuite() { OSDestroy(); }
    void SetUp() override
    {
        Rows().clear();
        InstallRowStandin();
    }
    void TearDown() override { LOBSetRowOps(nullptr); }
};

std::vector<Uint8_t> Locator(Uint8_t byClass, Uint64_t size, std::vector<Uint64_t> payload)
{
    std::vector<Uint8_t> b(9 + 8 * payload.size());
    b[0] = byClass;
    kv_put_le64(&b[1], size);
    for (size_t i = 0; i < payload.size(); i++)
        kv_put_le64(&b[9 + 8 * i], payload[i]);
    return b;
}

// The stored forms of each class, as the layout gives them.
TEST_F(LobLocator, StoredLocatorsHaveTheLayoutsLengthsAndClassBytes)
{
    Lob_t x = NewLob();
    ASSERT_TRUE(LOBAppend(x, (Caddr_t) "0123456789", 10));
    std::vector<Uint8_t> sx = Stored(x);
    ASSERT_EQ(sx.size(), 19u);
    EXPECT_EQ(sx[0], 0x10);
    EXPECT_EQ(kv_get_le64(&sx[1]), 10u);
    EXPECT_EQ(memcmp(&sx[9], "0123456789", 10), 0);

    Lob_t y1 = NewLob();
    std::string v(700, 'a');
    ASSERT_TRUE(LOBAppend(y1, (Caddr_t)v.data(), v.size()));
    std::vector<Uint8_t> pending = Stored(y1);
    EXPECT_EQ(kv_get_le64(&pending[9]), ~0ull) << "unsynced: the row id is all ones";
    ASSERT_TRUE(LOBSync(y1));
    std::vector<Uint8_t> sy = Stored(y1);
    ASSERT_EQ(sy.size(), 17u);
    EXPECT_EQ(sy[0], 0x50);
    EXPECT_EQ(kv_get_le64(&sy[9]), y1->liInfo.u.lobYoneHeader.QuadPart);
    ASSERT_EQ(Rows().size(), 1u);
    const std::vector<Uint8_t> &row = Rows().begin()->second;
    ASSERT_EQ(row.size(), 704u);
    EXPECT_EQ(kv_get_le32(row.data()), 704u) << "the length word counts itself";

    // Class y2 with three pieces and the mid flag, class z: loaded and stored
    // again byte for byte.
    struct {
        std::vector<Uint8_t> loc;
        size_t len;
    } cases[] = {
        {Locator(0x80 | 0x20 | 0x10 | 3, 17000,
                 {0x1F4000000100ull | (8000ull << 48), 0x1F4000000200ull | (8000ull << 48),
                  0x000000000300ull | (1000ull << 48)}),
         33},
        {Locator(0x83, 17000,
                 {0x0000000100ull | (8000ull << 48), 0x0000000200ull | (8000ull << 48),
                  0x0000000300ull | (1000ull << 48)}),
         33},
        {Locator(0xC0 | 0x20, 123456789,
                 {0x000100000040ull | (2ull << 48), 0xFFFF000100000041ull, 0xFFFF000100000099ull}),
         33},
    };
    for (auto &c : cases) {
        Lob_t h = NewLob();
        ASSERT_EQ(ur_load_lob(c.loc.data(), (Size16_t)c.loc.size(), (Caddr_t)h), LOB_DESC_SIZE);
        EXPECT_EQ(h->isModify, 0);
        EXPECT_EQ(h->dwLobIndex, -1);
        EXPECT_EQ(h->segId, SEG_ID_NONE);
        std::vector<Uint8_t> again = Stored(h);
        EXPECT_EQ(again.size(), c.len);
        EXPECT_TRUE(again == c.loc) << "class byte " << std::hex << (int)c.loc[0];
    }
    Lob_t y2 = NewLob();
    ASSERT_EQ(ur_load_lob(cases[0].loc.data(), 33, (Caddr_t)y2), LOB_DESC_SIZE);
    EXPECT_EQ(y2->byYtwoNum, 3);
    EXPECT_EQ(y2->byMidFlag, 1);
    EXPECT_EQ(y2->bEnableInRow, 1);
    EXPECT_EQ(y2->wCurSize, 8000) << "the cursor starts on piece 0";
    Lob_t z = NewLob();
    ASSERT_EQ(ur_load_lob(cases[2].loc.data(), 33, (Caddr_t)z), LOB_DESC_SIZE);
    EXPECT_EQ(z->wLeafIndexPageId.dwPageId, 0x41u) << "the cursor starts at the first leaf";
    EXPECT_EQ(z->wCurDataPageId.QuadPart, ~0ull);
}

// Locators whose length, size or piece count do not fit their class are
// refused before anything is copied; so are damaged descriptor images.
TEST_F(LobLocator, DamagedLocatorsAndImagesAreRefused)
{
    std::vector<Uint8_t> nine = Locator(0x89, 72000, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    std::vector<Uint8_t> bigX = Locator(0x10, 601, {});
    bigX.resize(9 + 601);
    std::vector<Uint8_t> shortY2 = Locator(0x83, 17000, {1, 2});
    std::vector<Uint8_t> sumOff =
        Locator(0x82, 9000, {0x0000000100ull | (8000ull << 48), 0x0000000200ull | (2000ull << 48)});
    std::vector<Uint8_t> zeroPiece = Locator(0x81, 0, {0x0000000100ull});
    std::vector<Uint8_t> bigY1 = Locator(0x40, 8001, {7});
    std::vector<Uint8_t> stub = {0x00, 1, 2};
    for (auto *loc : {&nine, &bigX, &shortY2, &sumOff, &zeroPiece, &bigY1, &stub}) {
        Lob_t h = NewLob();
        memset(h, 0x5A, sizeof(LobIn_t));
        ELOGSetLastError_(0);
        EXPECT_EQ(ur_load_lob(loc->data(), (Size16_t)loc->size(), (Caddr_t)h), UR_ATTR_FAILED)
            << std::hex << (int)(*loc)[0];
        EXPECT_EQ(ELOGGetLastError(), (Uint32_t)ACC_ERR_CORRUPT);
        EXPECT_EQ(((Uint8_t *)h)[100], 0x5A) << "nothing copied";
    }

    // An image kept in a row: the pointer it carried is never followed.
    Lob_t src = NewLob();
    std::string v(900, 'q');
    ASSERT_TRUE(LOBAppend(src, (Caddr_t)v.data(), v.size()));
    ASSERT_TRUE(LOBSync(src));
    Uint8_t image[LOB_DESC_SIZE];
    memcpy(image, src, sizeof(image));
    memset(image + offsetof(LobIn_t, sBufferForY1), 0x77, 8);
    Lob_t h = NewLob();
    ASSERT_TRUE(LOBLoadImage(h, image, sizeof(image)));
    EXPECT_EQ(h->sBufferForY1, nullptr);
    EXPECT_EQ(h->lwTotalOffset, 0u);
    std::string back(900, '\0');
    Size_t got = 0;
    ASSERT_TRUE(LOBRead(h, (Caddr_t)back.data(), 900, &got));
    EXPECT_TRUE(back == v);
    Uint8_t bad[LOB_DESC_SIZE];
    memcpy(bad, image, sizeof(bad));
    bad[offsetof(LobIn_t, byYtwoNum)] = 9;
    bad[offsetof(LobIn_t, liInfo.byTypeId)] = 0x80;
    EXPECT_FALSE(LOBLoadImage(h, bad, sizeof(bad)));
    EXPECT_FALSE(LOBLoadImage(h, image, 815));
    kv_put_le32(bad, 800);
    EXPECT_FALSE(LOBLoadImage(h, bad, sizeof(bad)));
}

// Class x and class y1 values take random inserts, deletes, overwrites
// and appends like a string; reads of y1 wait for a sync.
TEST_F(LobLocator, ClassXAndY1ValuesMatchAModel)
{
    for (bool bInRow : {true, false}) {
        std::mt19937 rng(bInRow ? 1 : 2);
        Lob_t h = NewLob(bInRow);
        std::string model;
        size_t maxSeen = 0;
        for (int i = 0; i < 400; i++) {
            const size_t pos = model.empty() ? 0 : rng() % (model.size() + 1);
            const size_t room = 8000 - model.size();
            const size_t n = 1 + rng() % (rng() % 4 == 0 ? 700 : 40);
            std::string s(n, '\0');
            for (auto &c : s)
                c = (char)('a' + rng() % 26);
            ASSERT_TRUE(LOBSeek(h, pos, FALSE));
            const int op = rng() % 4;
            Size_t done = 99;
            if (op == 0 && n <= room) {
                ASSERT_TRUE(LOBWrite(h, (Caddr_t)s.data(), n, LOB_OPE_INSERT, &done));
                EXPECT_EQ(done, 0u);
                model.insert(pos, s);
            } else if (op == 1 && pos < model.size()) {
                ASSERT_TRUE(LOBSync(h));
                ASSERT_TRUE(LOBWrite(h, nullptr, n, LOB_OPE_DELETE, &done)) << std::hex << ELOGGetLastError();
                EXPECT_EQ(done, std::min(n, model.size() - pos));
                model.erase(pos, done);
            } else if (op == 2 && pos < model.size()) {
                ASSERT_TRUE(LOBWrite(h, (Caddr_t)s.data(), n, LOB_OPE_WRITE, &done));
                model.replace(pos, done, s.substr(0, done));
            } else if (n <= room) {
                ASSERT_TRUE(LOBAppend(h, (Caddr_t)s.data(), n));
                model += s;
            }
            ASSERT_EQ(LOBGetSize(h), model.size());
            // The class only moves up: y1 once the value passed 600 bytes
            // (or had any byte without in-row storage).
            maxSeen = std::max(maxSeen, model.size());
            const Uint8_t cls = h->liInfo.byTypeId & 0xC0;
            ASSERT_EQ(cls, maxSeen > (bInRow ? 600u : 0u) ? 0x40 : 0x00) << "round " << i;
            if (cls == 0x40 && h->sBufferForY1 != nullptr && !model.empty()) {
                ASSERT_TRUE(LOBSeek(h, 0, FALSE));
                char c;
                EXPECT_FALSE(LOBRead(h, (Caddr_t)&c, 1, nullptr));
                EXPECT_EQ(ELOGGetLastError(), LOB_ERR_UNSYNCED);
            }
            ASSERT_TRUE(LOBSync(h));
            std::string back(model.size(), '\0');
            ASSERT_TRUE(LOBSeek(h, 0, FALSE));
            Size_t got = 0;
            ASSERT_TRUE(LOBRead(h, (Caddr_t)back.data(), back.size(), &got));
            ASSERT_TRUE(back == model) << "round " << i;
        }
        if ((h->liInfo.byTypeId & 0xC0) == 0x40) {
            ASSERT_TRUE(LOBEmpty(h));
            EXPECT_TRUE(Rows().empty()) << "the stored row went with the value";
        }
    }
}

// The edges of the interface: zero counts change nothing, the end of the
// value answers out of range, in-row storage switched off moves bytes.
TEST_F(LobLocator, ZeroCountsAndTheEndOfTheValue)
{
    Lob_t h = NewLob();
    ASSERT_TRUE(LOBAppend(h, (Caddr_t) "abcdef", 6));
    LOBSetLocatorNoDirty(h);
    Size_t n = 99;
    EXPECT_TRUE(LOBAppend(h, nullptr, 0));
    EXPECT_TRUE(LOBWrite(h, nullptr, 0, LOB_OPE_INSERT, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(LOBWrite(h, nullptr, 0, LOB_OPE_DELETE, &n));
    EXPECT_TRUE(LOBRead(h, nullptr, 0, &n));
    EXPECT_FALSE(LOBIsLocatorDirty(h)) << "zero counts change nothing";
    EXPECT_FALSE(LOBWrite(h, nullptr, 3, (LOBOpeType_t)7, &n));

    char buf[16];
    EXPECT_FALSE(LOBRead(h, (Caddr_t)buf, 1, &n)) << "the position is at the end";
    EXPECT_EQ(ELOGGetLastError(), LOB_ERR_OUT_OF_RANGE);
    EXPECT_FALSE(LOBWrite(h, (Caddr_t)buf, 1, LOB_OPE_WRITE, &n));
    EXPECT_FALSE(LOBWrite(h, nullptr, 1, LOB_OPE_DELETE, &n));
    EXPECT_TRUE(LOBSeek(h, 6, FALSE));
    EXPECT_FALSE(LOBSeek(h, 7, FALSE));
    ASSERT_TRUE(LOBSeek(h, 2, FALSE));
    ASSERT_TRUE(LOBRead(h, (Caddr_t)buf, 16, &n));
    EXPECT_EQ(n, 4u) << "a read past the end returns what remains";
    EXPECT_EQ(memcmp(buf, "cdef", 4), 0);

    // Equality: same handle, a copy, separately stored copies of the bytes.
    Lob_t c = NewLob();
    ASSERT_TRUE(LOBCopy(c, h, FALSE));
    EXPECT_TRUE(LOBEqual(h, c));
    EXPECT_TRUE(LOBEqual(h, h));
    ASSERT_TRUE(LOBDisableInRow(h));
    EXPECT_EQ(h->liInfo.byTypeId & 0xC0, 0x40) << "a class x value with bytes moves to y1 at once";
    EXPECT_FALSE(LOBEqual(h, c));
    Lob_t a = NewLob(false), b = NewLob(false);
    ASSERT_TRUE(LOBAppend(a, (Caddr_t) "same", 4));
    ASSERT_TRUE(LOBAppend(b, (Caddr_t) "same", 4));
    ASSERT_TRUE(LOBSync(a));
    ASSERT_TRUE(LOBSync(b));
    EXPECT_FALSE(LOBEqual(a, b)) << "two stored rows are two values";

    // A copy of a value with unsynced changes has a work buffer of its own:
    // each syncs its own row, neither frees the other's buffer.
    Lob_t p = NewLob(false);
    ASSERT_TRUE(LOBAppend(p, (Caddr_t) "pending", 7));
    Lob_t q = NewLob(false);
    ASSERT_TRUE(LOBCopy(q, p, TRUE));
    EXPECT_NE(q->sBufferForY1, p->sBufferForY1);
    EXPECT_TRUE(LOBIsLocatorDirty(q));
    ASSERT_TRUE(LOBSync(p));
    ASSERT_TRUE(LOBAppend(q, (Caddr_t) "!", 1));
    ASSERT_TRUE(LOBSync(q));
    EXPECT_NE(p->liInfo.u.lobYoneHeader.QuadPart, q->liInfo.u.lobYoneHeader.QuadPart);
    EXPECT_EQ(LOBGetSize(q), 8u);

    // A failed sync keeps the bytes: the work buffer stays for a retry.
    Lob_t f = NewLob(false);
    ASSERT_TRUE(LOBAppend(f, (Caddr_t) "keep", 4));
    LobRowOps_t broken{};
    LOBSetRowOps(&broken);
    EXPECT_FALSE(LOBSync(f));
    EXPECT_EQ(ELOGGetLastError(), LOB_ERR_NO_ROW_SERVICE);
    EXPECT_NE(f->sBufferForY1, nullptr);
    InstallRowStandin();
    ASSERT_TRUE(LOBSync(f));
    ASSERT_TRUE(LOBSeek(f, 0, FALSE));
    ASSERT_TRUE(LOBRead(f, (Caddr_t)buf, 4, &n));
    EXPECT_EQ(memcmp(buf, "keep", 4), 0);
}

} // namespace
