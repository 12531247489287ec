// "query_db_arch" and "query_db_verify_code": the answers and the failures,
// through the agent stand-in (one kuvat run per query, as the agent does)
// and in process.
#include "src/control/ctrl_query_db.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "agent/ag_error.h"
#include "agent/ag_home.h"
#include "agent/ag_protocol.h"
#include "src/kuvat/kv_dispatch.h"
#include "src/os/os_elog.h"
#include "tests/support/agent_standin.h"
#include "tests/support/db_maker.h"
#include "tests/support/raises.h"

namespace {

bool QueriesWired()
{
    const KvOperation_t *pArch = KVGetOperation(AG_OP_QUERY_DB_ARCH);
    const KvOperation_t *pCode = KVGetOperation(AG_OP_QUERY_DB_VERIFY_CODE);
    return pArch != nullptr && pArch->fnRun != nullptr && pCode != nullptr && pCode->fnRun != nullptr;
}

DbMakerResult MakeDb(const TempHome &home, const std::string &strName, bool bArchive)
{
    DbMakerSpec plan;
    plan.strHome = home.Path();
    plan.strName = strName;
    plan.bArchive = bArchive;
    DbMakerResult r;
    std::string strError;
    // EXPECT, because ASSERT cannot be used in a function that returns a value; after a failure
    // the caller gets the record as far as it was filled.
    EXPECT_TRUE(DbMakeDatabase(plan, &r, &strError)) << strError;
    return r;
}

StandinResult_t Query(const TempHome &home, const char *szOp, const std::string &strDb)
{
    StandinOptions_t o;
    o.strDatabase = strDb;
    return StandinRun(home, {"-O", szOp, "-d", strDb}, o);
}

class CtrlQueryStandin : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so a missing operation shows up as
    // this one message.
    void SetUp() override
    {
        // A query missing from the dispatch table is a failure, never a skip.
        ASSERT_TRUE(QueriesWired()) << "the two queries are not in the dispatch table";
    }
    TempHome m_home{"qdb"};
};

} // namespace

TEST_F(CtrlQueryStandin, ArchiveModeIsTheResultCode)
{
    MakeDb(m_home, "ARCHDB", true);
    MakeDb(m_home, "PLAINDB", false);
    StandinResult_t r = Query(m_home, "query_db_arch", "ARCHDB");
    ASSERT_TRUE(r.bGotResult) << r.strStdout;
    EXPECT_EQ(r.dwCode, ERR_BR_DB_ARCH);
    // The two modes end with 12 and 13, so the exit status alone tells them apart and neither
    // looks like a plain 0.
    EXPECT_EQ(r.nExitStatus, 12);
    EXPECT_EQ(r.strText, "数据库为归档模式");

    r = Query(m_home, "query_db_arch", "PLAINDB");
    ASSERT_TRUE(r.bGotResult);
    EXPECT_EQ(r.dwCode, ERR_BR_DB_NOARCH);
    EXPECT_EQ(r.nExitStatus, 13);
    EXPECT_EQ(r.strText, "数据库为非归档模式");
}

TEST_F(CtrlQueryStandin, VerifyCodeIsTheResultText)
{
    const DbMakerResult db = MakeDb(m_home, "VDB", false);
    StandinResult_t r = Query(m_home, "query_db_verify_code", "VDB");
    ASSERT_TRUE(r.bGotResult) << r.strStdout;
    EXPECT_EQ(r.dwCode, ERR_FZR_GET_VERIFY_CODE_SUCCESS);
    EXPECT_EQ(r.nExitStatus, 6);
    // The expected number comes from the descriptor the maker returned, printed as a signed
    // decimal.
    EXPECT_EQ(r.strText, std::to_string((long long)db.dbDesc.lwVerifyCode));
}

TEST_F(CtrlQueryStandin, FailuresAreNeverSuccesses)
{
    const DbMakerResult db = MakeDb(m_home, "GONE", true);
    MakeDb(m_home, "BROKEN", true);

    // Not in admin/system.conf.
    StandinResult_t r = Query(m_home, "query_db_arch", "NODB");
    ASSERT_TRUE(r.bGotResult);
    EXPECT_EQ(r.dwCode, ERR_CFG_FAILURE);
    EXPECT_NE(r.strText.find("获取数据库的控制文件路径失败"), std::string::npos);
    r = Query(m_home, "query_db_verify_code", "NODB");
    EXPECT_EQ(r.dwCode, ERR_CFG_FAILURE);

    // The control file is gone.
    ASSERT_EQ(remove(db.strCtrlFile.c_str()), 0);
    for (const char *szOp : {"query_db_arch", "query_db_verify_code"}) {
        r = Query(m_home, szOp, "GONE");
        ASSERT_TRUE(r.bGotResult);
        EXPECT_EQ(r.dwCode, ERR_FZR_CRF_FAILURE) << szOp;
        EXPECT_NE(r.strText.find("GONE.ctrl"), std::string::npos) << StandinGbToUtf8(r.strText);
    }

    // A control file with a damaged descriptor block.
    const std::string strBroken = m_home.Join("data/BROKEN/BROKEN.ctrl");
    // "r+b" changes the file in place; another mode such as "wb" would empty it, and the test
    // would then meet a short file instead of a damaged one.
    FILE *f = fopen(strBroken.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    // 16 + 440 is byte 456. The database was made in archive mode, so the 0 turns the flag into a
    // believable but wrong answer.
    fseek(f, 16 + 440, SEEK_SET); // the archive flag, behind the check word's back
    fputc(0, f);
    fclose(f);
    // The verify code was not touched, yet its query must fail too: no part of a damaged block is
    // used.
    for (const char *szOp : {"query_db_arch", "query_db_verify_code"}) {
        r = Query(m_home, szOp, "BROKEN");
        ASSERT_TRUE(r.bGotResult);
        EXPECT_EQ(r.dwCode, ERR_FZR_CRF_FAILURE) << szOp;
    }
}

// In process: the functions the dispatch table runs.  The descriptor cache
// lives for the process, so only the last call reads successfully.
TEST(CtrlQueryInProcess, AnswersAndFailures)
{
    TempHome home("qdbin");
    elog_registry_reset();
    // No kuvat run prepares the message texts here, so the test loads them before it compares one.
    ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
    SetFenloHome(home.Path().c_str());
    const DbMakerResult db = MakeDb(home, "INDB", true);

    QuePara_t q{};
    // The unknown name comes first and fails at the lookup, before there is a control file to
    // read.
    q.szDatabaseName = "NODB";
    EXPECT_RAISES(ERR_CFG_FAILURE, ctrl_query_db_arch(&q));
    EXPECT_RAISES(ERR_CFG_FAILURE, ctrl_query_db_verify_code(&q));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, ctrl_query_db_arch(nullptr));

    q.szDatabaseName = "INDB";
    // The expected code is the answer, not a failure.
    EXPECT_RAISES(ERR_BR_DB_ARCH, ctrl_query_db_arch(&q));
    EXPECT_EQ(std::string(AGGetLastErrorInfo()), "数据库为归档模式");
    EXPECT_RAISES(ERR_FZR_GET_VERIFY_CODE_SUCCESS, ctrl_query_db_verify_code(&q));
    EXPECT_EQ(std::string(AGGetLastErrorInfo()), std::to_string((long long)db.dbDesc.lwVerifyCode));
    SetFenloHome(nullptr);
}
