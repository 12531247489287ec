// The offline change number as the undo layer decodes it from a control
// page image.
#include "src/storage/undoseg/useg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(UsegOfflineScn, ReadsTheEightBytesAtOffset56)
{
    std::vector<unsigned char> page(PAGE_SIZE_DATA, 0xAB);
    const unsigned char abyScn[8] = {0x11, 0x22, 0x33, 0x44, 0x05, 0x00, 0x00, 0x00};
    memcpy(&page[56], abyScn, 8);
    const Scn_t scn = USGetOfflineSysScn(reinterpret_cast<PageP_t>(page.data()));
    EXPECT_EQ(scn.QuadPart, 0x0000000544332211ull);
    EXPECT_EQ(scn.dwScnBase, 0x44332211u);
    EXPECT_EQ(scn.wScnWrap, 5u);
    EXPECT_EQ(USGetOfflineSysScn(nullptr).QuadPart, 0u);
}
