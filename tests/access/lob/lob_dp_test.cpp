// Large-object direct-path appends over a real segment and the
// segment's direct-path load: pages placed only through the load, a leaf
// made by it, every byte found by a seek afterwards.
#include "tests/access/lob/lob_env.h"

using namespace lobtest;

namespace {

// A value grown through a direct-path load: the class x bytes and the first
// new ones become the first data page, later appends start new pages (also
// when the last one has room), a full leaf is followed by one the load
// makes; afterwards every byte is found by a seek.
TEST_F(LobValue, DirectPathAppendsLeaveEveryPageFindableByASeek)
{
    Lob_t h = NewLob();
    AcXid_t a = Begin();
    Bind(h, a);
    std::string model = Pattern(100, 1);
    ASSERT_TRUE(LOBAppend(h, (Caddr_t)model.data(), model.size()));
    Handle_t dp = LOBDPAppendBegin(a, &si_, TRUE);
    ASSERT_NE(dp, nullptr);
    EXPECT_TRUE(LOBDPAppendNext(dp, h, nullptr, 0));
    const std::string parts[] = {Pattern(3000, 2), Pattern(505 * 8000 + 10, 3), Pattern(100, 4)};
    for (const std::string &p : parts) {
        ASSERT_TRUE(LOBDPAppendNext(dp, h, (Caddr_t)p.data(), p.size())) << std::hex << ELOGGetLastError();
        model += p;
        EXPECT_EQ(h->liInfo.byTypeId & 0xC0, 0xC0);
        EXPECT_EQ(LOBGetSize(h), model.size());
    }
    ASSERT_TRUE(LOBDPAppendEnd(dp));
    Commit(a);
    EXPECT_EQ(h->byMidFlag, 1) << "short pages stand before the last";
    std::vector<Uint8_t> loc = Stored(h);
    int levels = 0;
    std::string walked;
    ASSERT_TRUE(WalkZ(loc.data(), &walked, &levels));
    EXPECT_EQ(levels, 1);
    EXPECT_TRUE(walked == model);
    Lob_t r = Reload(h);
    std::mt19937 rng(3);
    for (int k = 0; k < 30; k++) {
        const size_t from = k == 0 ? 3099 : rng() % model.size();
        const size_t len = 1 + rng() % std::min<size_t>(model.size() - from, 20000);
        std::string part(len, '\0');
        Size_t got = 0;
        ASSERT_TRUE(LOBSeek(r, from, FALSE));
        ASSERT_TRUE(LOBRead(r, (Caddr_t)part.data(), len, &got));
        ASSERT_TRUE(part == model.substr(from, len)) << from << "+" << len;
    }
    // Classes y1 and y2 take no direct-path append.
    Lob_t y = NewLob(false);
    AcXid_t b = Begin();
    Bind(y, b);
    ASSERT_TRUE(LOBAppend(y, (Caddr_t)model.data(), 9000));
    Handle_t dp2 = LOBDPAppendBegin(b, &si_, TRUE);
    ASSERT_NE(dp2, nullptr);
    EXPECT_FALSE(LOBDPAppendNext(dp2, y, (Caddr_t)model.data(), 10));
    EXPECT_TRUE(LOBDPAppendEnd(dp2));
    Commit(b);
    // The index pages' records (the data pages' direct-path records are the
    // heap's and the load's).
    CheckRedo([](Uint32_t t) { return t >= 189 && t <= 203; });
    EXPECT_TRUE(types_.count(189) && types_.count(201) && types_.count(202))
        << "index pages of the load are logged";
}

} // namespace
