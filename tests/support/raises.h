// EXPECT_RAISES(code, statement...): runs the statement under an agent try
// frame and expects the code it raised (0: that it raised nothing).
//
//     EXPECT_RAISES(ERR_INT_INVALID_PARA, SendDataToClient(nullptr, 1, fd));
//     ASSERT_RAISES(0, ctrl_backup_transfer(&bk, &kProducer));
//
// The statement may hold commas. KvRaisedCode(fn) gives the code itself, for
// a test that looks at it further.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include "agent/ag_error.h"

// Runs fn under a try frame and returns the code it raised, 0 for none.
inline Uint32_t KvRaisedCode(const std::function<void()> &fn)
{
    Uint32_t dwCode = 0;
    AGTryFrame(
        fn, [&] { dwCode = AGGetLastErrorCode(); }, nullptr);
    return dwCode;
}

#define EXPECT_RAISES(code, ...)                                                                             \
    EXPECT_EQ(KvRaisedCode([&] { __VA_ARGS__; }), (Uint32_t)(code)) << #__VA_ARGS__
#define ASSERT_RAISES(code, ...)                                                                             \
    ASSERT_EQ(KvRaisedCode([&] { __VA_ARGS__; }), (Uint32_t)(code)) << #__VA_ARGS__
