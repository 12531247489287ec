// Test set-up shared by the tests of the memory contexts and of the
// containers built on them: the platform layer and the process-wide context
// tree once per test program, and a fresh thread tree for each test.
#pragma once

#include <gtest/gtest.h>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/utils/mmgr/mcxt.h"

class MmgrPlatformEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        GlobalMemoryContextInit();
        ASSERT_NE(GlobalTopMemoryContext, nullptr);
    }
    void TearDown() override { OSDestroy(); }
};

inline ::testing::Environment *const kMmgrPlatformEnv =
    ::testing::AddGlobalTestEnvironment(new MmgrPlatformEnv);

class ThreadTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(MemoryContextInit());
        ELOGClearLastError();
    }
    void TearDown() override { MemoryContextFinal(); }

    static MemoryContext Top() { return UTVars()->pTopMemoryContext; }
};
