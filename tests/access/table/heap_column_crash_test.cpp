// A column change killed with SIGKILL while it rewrites the rows: after
// instance recovery and its undo step every row reads as before the change,
// or, once the change's commit was acknowledged, every row reads the new
// value; never a mix. The changes alternate between a fixed-width value
// and a text that grows some rows past their page (moves, chains) and
// shrinks others.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "src/storage/sm.h"
#include "tests/access/table/heap_env.h"
#include "tests/support/crash_run.h"

using namespace heaptest;

namespace {

using Model = std::map<TupId_t, Row>;

// Round r's change: column (counting from 1), type and value.
struct Change {
    Id16_t wCol;
    Id32_t dwType;
    std::string strValue;
};

Change ChangeOf(int r)
{
    if (r % 2 == 0)
        return {4, kTypeInt8, Int8(1000 + r)};
    return {2, kTypeText, Text(Letters(300 + (size_t)(r * 977 % 3000), r))};
}

class HeapColumnCrash : public testing::Test {
protected:
    void SetUp() override
    {
        DbMakerSpec s = Spec(home_.Path(), "HEAPDB");
        std::string e;
        ASSERT_TRUE(DbMakeDatabase(s, &db_, &e)) << e;
        ack_ = home_.Join("ack");
        memset((void *)&seg_, 0, sizeof seg_);
        seg_.wSegNum = 1;
        seg_.aSegInfo[0] = HeapDesc(4);
    }

    bool Open(std::string *ps) { return OSInitialize() && kvl::Open(db_.strCtrlFile, ps); }
    void Close()
    {
        kvl::Close();
        OSDestroy();
    }

    Bool_t Alter(AcXid_t a, const Change &c)
    {
        return HOTAlterColumn(a.dwQuadPart, lay_.p, &seg_, c.wCol, c.dwType, (Caddr_t)c.strValue.data());
    }

    // The child: the change of round r, committed and acknowledged, then
    // waiting for its kill.
    int Child(int r)
    {
        std::string s;
        if (!Open(&s))
            return 2;
        const AcXid_t a = Begin();
        CrashChildStarted();
        if (!Alter(a, ChangeOf(r)))
            return 3;
        if (!TMCommitTransactionFunc(a))
            return 4;
        const int fd = open(ack_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || write(fd, "1", 1) != 1 || fdatasync(fd) != 0)
            return 5;
        close(fd);
        sleep(30);
        return 0;
    }

    TempHome home_{"heapcolcrash"};
    DbMakerResult db_;
    std::string ack_;
    SegmentInfo_t seg_;
    Layout lay_{{kTypeInt8, kTypeText, kTypeText, kTypeInt8}};
};

} // namespace

TEST_F(HeapColumnCrash, KilledChangeLeavesEveryRowOldOrEveryRowNew)
{
    std::string e;
    ASSERT_TRUE(Open(&e)) << e;
    AcXid_t a = Begin();
    ASSERT_NE(HOTCreateTable(a.dwQuadPart, &seg_), SEG_ID_NONE) << ELOGGetLastErrorMsg();
    Model m;
    for (int i = 0; i < 300; i++) {
        // Some rows chained (two 5000-byte texts), the others of many sizes.
        const bool bChain = i % 13 == 0;
        Row r{Int8(i), Text(Letters(bChain ? 5000 : (size_t)(i * 61 % 2200), i)),
              bChain ? Value(Text(Letters(5000, i + 1))) : (i % 3 == 0 ? Value() : Value(Text("u"))),
              Int8(i)};
        Values v(r);
        const TupId_t id = HOTInsertTuple(a.dwQuadPart, lay_.p, &seg_, v.ptrs.data());
        ASSERT_NE(id, HEAP_ROWID_NONE) << ELOGGetLastErrorMsg();
        m[id] = r;
    }
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    // The kill falls within about one change's time: measured here on a
    // change rolled back.
    a = Begin();
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(Alter(a, ChangeOf(1))) << ELOGGetLastErrorMsg();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    RowIdPart_t none;
    none.QuadPart = 0;
    ASSERT_TRUE(TMRollbackTransactionFunc(a, none, TRUE, FALSE));
    a = Begin();
    ASSERT_EQ(ScanTable(a, lay_.p, &seg_), m);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    Close();

    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = (unsigned)std::max<long long>(50, ms * 3 / 2);
    int nOld = 0, nNew = 0;
    testing::internal::CaptureStdout();
    const std::string strFail = CrashRun(
        [&](const CrashRound &r) {
            unlink(ack_.c_str());
            return Child(r.nRound);
        },
        [&](const CrashRound &r) -> std::string {
            if (!r.bKilled)
                return "the child ended with " + std::to_string(r.nExitStatus);
            const bool bAcked = access(ack_.c_str(), F_OK) == 0;
            Model mNew = m;
            const Change c = ChangeOf(r.nRound);
            for (auto &[id, row] : mNew)
                row[c.wCol - 1] = c.strValue;
            std::string s;
            if (!Open(&s)) {
                Close();
                return "open: " + s;
            }
            if (!SMRecoveryDatabaseUndo())
                s = std::string("undo: ") + ELOGGetLastErrorMsg();
            Model now;
            if (s.empty()) {
                const AcXid_t x = Begin();
                now = ScanTable(x, lay_.p, &seg_);
                (void)TMCommitTransactionFunc(x);
            }
            Close();
            if (!s.empty())
                return s;
            if (now == mNew) {
                nNew++;
                m = mNew;
                return "";
            }
            if (now == m && !bAcked) {
                nOld++;
                return "";
            }
            return bAcked ? "an acknowledged change is not in every row"
                          : "the rows are neither all as before the change nor all changed";
        },
        o);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strFail, "") << strOut;
    printf("rounds ending before the change's commit: %d, after: %d (kill within %u ms)\n", nOld, nNew,
           o.nMaxDelayMs);
}
