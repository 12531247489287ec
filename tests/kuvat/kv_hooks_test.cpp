// The start-up hooks of the command, and what follows from leaving engine
// error texts with the engine: the result kuvat reports (the last agent code
// with the last agent text) always pairs a code with its own text.
#include <gtest/gtest.h>

#include <string>

#include "agent/ag_error.h"
#include "src/fenlo/fl_dbfiles.h"
#include "src/kuvat/kv_hooks.h"
#include "src/kuvat/kv_result.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"
#include "src/storage/sm_attach.h"
#include "src/utils/support/scanlist.h"

namespace {

struct Result {
    Uint32_t dwCode;
    std::string strText;
};

// What kuvat_main sends: the code forced to 0 below ERROR, and the text.
Result result_now()
{
    return {kv_result_code(AGGetLastErrorCode()), AGGetLastErrorInfo()};
}

class ResultPairTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KVInstallHooks();
        elog_registry_reset();
        ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        ELOGSetLastErrorNoMsg(0);
        AGClearLastErrorData();
    }
    void TearDown() override
    {
        OSSetThreadAttachHooks(nullptr, nullptr);
        elog_registry_reset();
    }
};

TEST_F(ResultPairTest, EngineErrorAfterAnAgentErrorLeavesTheAgentPairWhole)
{
    // An agent error, settled by its frame, then an engine failure that the
    // command only looks at (a fallback, no raise).
    EXPECT_EQ(AGTryFrame([] { AG_RAISE(ERR_OS_FILE_FAILURE, "打开文件失败", "/a/b", 2); }, [] {}, nullptr),
              ERR_OS_FILE_FAILURE);
    const Result before = result_now();
    ASSERT_EQ(before.dwCode, ERR_OS_FILE_FAILURE);
    ASSERT_NE(before.strText, "");

    ELOGSetLastError_(OS_ERR_THREAD_CREATE, 11);
    ASSERT_STREQ(ELOGGetLastErrorMsg(), "创建线程失败，系统错误代码是11");

    const Result after = result_now();
    EXPECT_EQ(after.dwCode, before.dwCode);
    EXPECT_EQ(after.strText, before.strText);
}

TEST_F(ResultPairTest, EngineErrorRaisedAfterAnAgentErrorReportsItsOwnCodeAndText)
{
    ASSERT_TRUE(OSInitialize());
    EXPECT_EQ(AGTryFrame([] { AG_RAISE(ERR_OS_FILE_FAILURE, "打开文件失败", "/a/b", 2); }, [] {}, nullptr),
              ERR_OS_FILE_FAILURE);
    // A control-file read the engine fails: the command raises its own code
    // and puts the engine's text into its message.
    const std::string strCtrl = "/nonexistent/kv_hooks_test/none.ctrl";
    EXPECT_EQ(AGTryFrame([&] { crf_get_database_desc(strCtrl.c_str(), TRUE); }, [] {}, nullptr),
              ERR_FZR_CRF_FAILURE);
    const std::string strEngine = ELOGGetLastErrorMsg();
    EXPECT_TRUE(OSDestroy());

    const Result r = result_now();
    EXPECT_EQ(r.dwCode, ERR_FZR_CRF_FAILURE);
    EXPECT_NE(strEngine, "");
    EXPECT_NE(r.strText.find(strEngine), std::string::npos) << r.strText;
    EXPECT_EQ(r.strText.find("/a/b"), std::string::npos) << r.strText;
}

Bool_t g_bAttached = FALSE;
Bool_t counting_attach()
{
    g_bAttached = TRUE;
    return TRUE;
}

TEST_F(ResultPairTest, InstalledHooksAttachThreadsToTheStorageManager)
{
    SMRegisterAttach(SM_ATTACH_TM, "TM", counting_attach, nullptr);
    g_bAttached = FALSE;
    ASSERT_TRUE(OSInitialize());
    EXPECT_TRUE(g_bAttached);
    EXPECT_TRUE(OSDestroy());
    SMResetAttachTable();
}

} // namespace
