// Shared set-up of the row-codec tests: the platform layer started (the
// scan heap buffer takes its chunks from the thread's private map) and one
// scan heap buffer.
#pragma once

#include <gtest/gtest.h>

#include "access/ur_shb.h"
#include "src/os/os_init.h"

namespace attrtest {

// A type id of each storage kind (kind 4 has none).
inline Id32_t type_of(int kind)
{
    static const Id32_t k[] = {25, 1700, 1042, 3000, 0, 19, 30, 1266, 16, 21, 23, 20};
    return k[kind];
}

struct BufferTest : ::testing::Test {
    URScanHandleP_t psh = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        psh = ur_shb_create();
        ASSERT_NE(psh, nullptr);
    }
    void TearDown() override
    {
        ur_shb_drop(psh);
        OSDestroy();
    }
};

} // namespace attrtest
