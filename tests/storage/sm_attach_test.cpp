// The storage manager's per-thread attach: managers attach in order, detach
// in reverse, and a failed attach undoes the attaches already done and makes
// the thread's creation fail.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"
#include "src/storage/sm_attach.h"

namespace {

std::mutex g_mtxLog;
std::vector<std::string> g_log;
bool g_bUndoFails = false;

void note(const std::string &s)
{
    std::lock_guard<std::mutex> hold(g_mtxLog);
    g_log.push_back(s);
}

// Manager stand-ins that record their calls; the undo-segment one fails on
// request, and only on a created thread (the main thread's attach is made
// before the request).
Bool_t tm_attach()
{
    note("TM+");
    return TRUE;
}
void tm_detach()
{
    note("TM-");
}
Bool_t buf_attach()
{
    note("BUF+");
    return TRUE;
}
void buf_detach()
{
    note("BUF-");
}
Bool_t seg_attach()
{
    note("SEG+");
    return TRUE;
}
void seg_detach()
{
    note("SEG-");
}
Bool_t us_attach()
{
    note("US+");
    return g_bUndoFails ? FALSE : TRUE;
}
void us_detach()
{
    note("US-");
}

class SMAttachTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SMRegisterAttach(SM_ATTACH_TM, "TM", tm_attach, tm_detach);
        SMRegisterAttach(SM_ATTACH_BUF, "BUF", buf_attach, buf_detach);
        SMRegisterAttach(SM_ATTACH_SEG, "SEG", seg_attach, seg_detach);
        SMRegisterAttach(SM_ATTACH_US, "US", us_attach, us_detach);
        SMInstallThreadHooks();
        g_bUndoFails = false;
        g_log.clear();
    }
    void TearDown() override
    {
        OSSetThreadAttachHooks(nullptr, nullptr);
        SMResetAttachTable();
    }
};

std::vector<std::string> take_log()
{
    std::lock_guard<std::mutex> hold(g_mtxLog);
    std::vector<std::string> v;
    v.swap(g_log);
    return v;
}

using Log = std::vector<std::string>;

TEST_F(SMAttachTest, AttachRunsInOrderAndDetachInReverse)
{
    ASSERT_TRUE(SMAttach(NULL));
    SMDetatch(NULL);
    EXPECT_EQ(take_log(), (Log{"TM+", "BUF+", "SEG+", "US+", "US-", "SEG-", "BUF-", "TM-"}));
}

TEST_F(SMAttachTest, FailedAttachDetachesTheEarlierOnesInReverse)
{
    g_bUndoFails = true;
    EXPECT_FALSE(SMAttach(NULL));
    EXPECT_EQ(take_log(), (Log{"TM+", "BUF+", "SEG+", "US+", "SEG-", "BUF-", "TM-"}));
}

TEST_F(SMAttachTest, EmptySlotsAreSkipped)
{
    SMRegisterAttach(SM_ATTACH_BUF, nullptr, nullptr, nullptr);
    EXPECT_FALSE(SMRegisterAttach(SM_ATTACH_SLOTS, "x", tm_attach, tm_detach));
    ASSERT_TRUE(SMAttach(NULL));
    SMDetatch(NULL);
    EXPECT_EQ(take_log(), (Log{"TM+", "SEG+", "US+", "US-", "SEG-", "TM-"}));
}

void *never_runs(void *pArg)
{
    *static_cast<bool *>(pArg) = true;
    return nullptr;
}

void *runs(void *pArg)
{
    *static_cast<bool *>(pArg) = true;
    return nullptr;
}

TEST_F(SMAttachTest, ThreadWhoseAttachFailsNeverRunsAndItsCreatorFails)
{
    ASSERT_TRUE(OSInitialize());
    EXPECT_EQ(take_log(), (Log{"TM+", "BUF+", "SEG+", "US+"})); // the main thread

    g_bUndoFails = true;
    bool bRan = false;
    EXPECT_EQ(OSCreateThread(never_runs, &bRan, 0, "failing"), 0);
    EXPECT_FALSE(bRan);
    EXPECT_EQ(ELOGGetLastError(), OS_ERR_THREAD_CREATE);
    // The new thread undid its earlier attaches, and its creator returned
    // only after that.
    EXPECT_EQ(take_log(), (Log{"TM+", "BUF+", "SEG+", "US+", "SEG-", "BUF-", "TM-"}));

    // Its descriptor went back: the next thread gets the same id and runs.
    g_bUndoFails = false;
    Thread_t t = OSCreateThread(runs, &bRan, 0, "good");
    EXPECT_EQ(t, 2);
    OSWaitThreadToFinish(t);
    EXPECT_TRUE(bRan);
    EXPECT_EQ(take_log(), (Log{"TM+", "BUF+", "SEG+", "US+", "US-", "SEG-", "BUF-", "TM-"}));

    EXPECT_TRUE(OSDestroy());
    EXPECT_EQ(take_log(), (Log{"US-", "SEG-", "BUF-", "TM-"}));
}

TEST_F(SMAttachTest, InitializeFailsWhenTheMainThreadCannotAttach)
{
    g_bUndoFails = true;
    EXPECT_FALSE(OSInitialize());
    EXPECT_EQ(gt_Vars, nullptr);
    g_bUndoFails = false;
    take_log();
    ASSERT_TRUE(OSInitialize());
    EXPECT_TRUE(OSDestroy());
}

} // namespace

TEST_F(SMAttachTest, PlatformWithoutTheHooksNeverReachesTheStorageManager)
{
    OSSetThreadAttachHooks(nullptr, nullptr);
    ASSERT_TRUE(OSInitialize());
    bool bRan = false;
    Thread_t t = OSCreateThread(runs, &bRan, 0, "plain");
    ASSERT_NE(t, 0);
    OSWaitThreadToFinish(t);
    EXPECT_TRUE(bRan);
    EXPECT_TRUE(OSDestroy());
    EXPECT_TRUE(take_log().empty());
}
