// Paged byte streams and kill -9: a child writes, reads and drops streams
// on a database the engine made, taking checkpoints now and then, and is
// killed at a random moment. Streams are never logged, but the extents they
// take are: instance recovery then opens the database, the extents the
// killed streams held stay allocated and listed by no segment (the leak
// search reports exactly those, each a stream's or never written), and new
// streams write and read back over them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "src/access/bufment/bufment.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_internal.h"
#include "src/storage/segment/seg_leak.h"
#include "src/storage/sm.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"
#include "tests/support/crash_run.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

namespace {

constexpr Id16_t kUserTs = 3;

void small_engine()
{
    DB_CFG_BUF_DATA_BUFFER_PAGES = 1024;
    LOG_m_dwMinBufferPages = 4096;
    DB_CFG_LOG_WRITE_BUFFER_PAGES = 4096;
    DB_CFG_LOG_READ_BUFFER_PAGES = 4096;
}

bool open_db(const std::string &strCtrl)
{
    small_engine();
    return DbEngineOpen(strCtrl);
}

AcXid_t begin()
{
    TranDesc_t td;
    td.txnPareId.dwQuadPart = INVALID_ACXID;
    return TMStartTransaction(&td);
}

int child_work(const std::string &strCtrl, uint64_t lwSeed)
{
    if (!open_db(strCtrl))
        return 2;
    std::mt19937_64 rng(lwSeed);
    CrashChildStarted();
    std::vector<Handle_t> vOpen;
    for (;;) {
        const AcXid_t x = begin();
        if (x.dwQuadPart == INVALID_ACXID)
            return 3;
        Handle_t h = BMCreateBufment(kUserTs, x);
        if (h == nullptr)
            return 4;
        std::vector<uint8_t> v(1 + rng() % 200000);
        for (auto &b : v)
            b = (uint8_t)rng();
        std::vector<uint8_t> back(v.size());
        if (!BMWriteBufment(h, v.data(), v.size(), x) || !BMResetBufment(h, TRUE, x) ||
            !BMReadBufment(h, back.data(), back.size()) || back != v)
            return 5;
        // Some streams are kept (the crash finds them), most dropped.
        if (rng() % 4 == 0 && vOpen.size() < 6) {
            BMDeactiveBufment(h);
            vOpen.push_back(h);
        } else {
            BMDropBufment(h, x);
        }
        if (!TMCommitTransactionFunc(x))
            return 6;
        if (rng() % 3 == 0 && !BUFFlushAll())
            return 7;
    }
}

std::string verify(const std::string &strCtrl)
{
    if (!open_db(strCtrl))
        return std::string("instance recovery failed: ") + ELOGGetLastErrorMsg();
    std::string why;
    // The user tablespace holds no segment: every allocated extent is a
    // stream's, and its first page is a stream page or was never written.
    Handle_t hExt = TSInitExtentBM(kUserTs, TRUE);
    Handle_t hSeg = TSInitExtentBM(kUserTs, FALSE);
    if (hExt == nullptr || hSeg == nullptr || !SEGGenLeakSegmentBM(hExt, hSeg))
        why = "leak search failed";
    if (why.empty() && TSSearchExtentBM(hSeg, 0) != TS_INVALID_PAGE_ID)
        why = "a segment header in the streams' tablespace";
    for (PageId_t pip = why.empty() ? TSSearchExtentBM(hExt, 0) : TS_INVALID_PAGE_ID;
         pip != TS_INVALID_PAGE_ID; pip = TSSearchExtentBM(hExt, pip)) {
        PageP_t pp = BUFLatch((Id16_t)(pip >> 32), (Id32_t)pip, (Mode_t)1, nullptr);
        if (pp == nullptr) {
            why = "an extent left by the streams cannot be read";
            break;
        }
        if (pp->byPageType != PAGE_TYPE_BUFMENT && pp->byPageType != 0)
            why = "an extent left by the streams holds page type " + std::to_string(pp->byPageType);
        BUFUnlatch(pp);
    }
    TSDestroyExtentBM(hExt);
    TSDestroyExtentBM(hSeg);
    // New streams work over what the crash left.
    const AcXid_t x = begin();
    Handle_t h = why.empty() ? BMCreateBufment(kUserTs, x) : nullptr;
    if (why.empty() && h == nullptr)
        why = "no stream after recovery";
    if (h != nullptr) {
        std::vector<uint8_t> v(3 * 65120 + 11), back(v.size());
        for (size_t i = 0; i < v.size(); i++)
            v[i] = (uint8_t)(i * 131 + 7);
        if (!BMWriteBufment(h, v.data(), v.size(), x) || !BMResetBufment(h, TRUE, x) ||
            !BMReadBufment(h, back.data(), back.size()) || back != v)
            why = "a stream after recovery does not read back";
        BMDropBufment(h, x);
    }
    TMCommitTransactionFunc(x);
    DbEngineStop();
    return why;
}

} // namespace

TEST(BufmentCrash, RecoveryOpensAndNewStreamsWorkOverWhatKilledStreamsLeft)
{
    elog_registry_reset();
    ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
    TempHome home("bmcrash");
    DbMakerSpec s;
    s.strHome = home.Path();
    s.strName = "BMCRASH";
    s.bEngine = true;
    s.dwDataMb = 8;
    DbMakerResult db;
    std::string strErr;
    ASSERT_TRUE(DbMakeDatabase(s, &db, &strErr)) << strErr;
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 20;
    o.nMaxDelayMs = 150;
    const std::string strFail =
        CrashRun([&](const CrashRound &r) { return child_work(db.strCtrlFile, r.lwSeed); },
                 [&](const CrashRound &r) {
                     if (!r.bKilled)
                         return "the child ended by itself: " + std::to_string(r.nExitStatus);
                     return verify(db.strCtrlFile);
                 },
                 o);
    EXPECT_EQ(strFail, "");
}
