// A split cut by kill -9, on a database the engine made: a child inserts
// rows into an index in transactions of 20 and, at a chosen record of a
// structure modification (a page split, the right neighbour's left link,
// the parent revision, a non-leaf split, a new root), makes its redo durable
// and waits to be killed. Instance recovery replays the log and its undo
// step rolls the unfinished transaction back through the index undo. The
// raw walker, reading the tree as a B-link tree, then finds it whole (a
// split the parent does not show yet is allowed), its rows exactly those of
// the acknowledged transactions, and a range scan returns them; rows added
// around every page then split each page again, which completes any
// unfinished split, and the strict walker passes.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>

#include "src/storage/log/log.h"
#include "src/storage/log/log_internal.h"
#include "src/storage/sm.h"
#include "src/storage/txn/txn.h"
#include "src/storage/txn/txn_services.h"
#include "tests/access/index/bt_env.h"
#include "tests/support/crash_run.h"
#include "tests/support/db_maker.h"

using namespace bttest;

namespace {

constexpr Id16_t kUserTs = 3;
constexpr int kKeys = 700;
constexpr int kPerTxn = 20;

Shape WideKey()
{
    return ShapeOf({Key(17, 0), Col(23, 1)});
}

// Keys step by 10, so the completion round can add rows between them.
Row RowOf(int k)
{
    char sz[16];
    snprintf(sz, sizeof sz, "%09d", k + 100000000);
    return {Bytea(std::string(sz) + std::string(500 + k % 50, 'k')), Int4(k)};
}

Int32_t KeyOf(const std::vector<Uint8_t> &item, URSubrowScanDescP_t pRow, const Shape &sh)
{
    Walker w(&sh);
    Row r = w.Decode(item, pRow, 1);
    return r[0].null ? -1 : atoi(std::string(r[0].b.begin() + 4, r[0].b.begin() + 13).c_str()) - 100000000;
}

std::vector<int> KeysOf(uint64_t lwSeed)
{
    std::vector<int> v;
    for (int k = 0; k < kKeys; k++) {
        v.push_back(k * 10);
    }
    std::mt19937_64 rng(lwSeed);
    std::shuffle(v.begin(), v.end(), rng);
    return v;
}

// What the test keeps across the fork: the index and the round's cut point
// (the nth record of the armed type).
struct Crash {
    SegInfo_t seg{};
    LogType_t armed = LR_PLBLOCK_REMOVE_HALF_IN_SPLIT;
    int nth = 0;
    int seen = 0;
    Count_t (*orig)(AcXid_t, PageIdPart_t, PageP_t, LogType_t, const Uint8_t *, Size16_t) = nullptr;
};

Crash &C()
{
    static Crash c;
    return c;
}

Bool_t DescProvider(AcXid_t, SegId_t seg, BTIndexDescP_t d)
{
    static const Shape sh = WideKey();
    if (seg != C().seg.segId) {
        ELOGSetLastError_(BT_ERR_REFUSED, "no index", seg);
        return FALSE;
    }
    d->segInfo = C().seg;
    d->wSegNum = 1;
    d->wAttrNum = (Count16_t)sh.attrs.size();
    d->wKeyNum = sh.wKeyNum;
    d->wUniqueKeyNum = sh.wUniqueKeyNum;
    std::copy(sh.attrs.begin(), sh.attrs.end(), d->aAttr);
    return TRUE;
}

// The catalog's part before recovery's undo step: the index descriptions.
Bool_t BindDescriptions(void)
{
    BTSetDescProvider(DescProvider);
    return TRUE;
}

// At the armed record: everything logged so far is made durable, the
// record itself never is, and the child waits for its kill with the split
// half done and its pages latched.
Count_t CuttingWriteRedo(AcXid_t aXid, PageIdPart_t pip, PageP_t pp, LogType_t t, const Uint8_t *s,
                         Size16_t n)
{
    if (t == C().armed && ++C().seen == C().nth) {
        Lsn_t a = 0, b = 0;
        (void)TMSyncRedoLog(aXid, (Count_t)-1, &a, &b);
        (void)LOGFlush(0);
        CrashChildStarted();
        for (;;) {
            sleep(30);
        }
    }
    return C().orig(aXid, pip, pp, t, s, n);
}

bool open_db(const std::string &strCtrl)
{
    DB_CFG_BUF_DATA_BUFFER_PAGES = 512;
    LOG_m_dwMinBufferPages = 512;
    DB_CFG_LOG_WRITE_BUFFER_PAGES = 512;
    DB_CFG_LOG_READ_BUFFER_PAGES = 512;
    return DbEngineOpen(strCtrl);
}

AcXid_t begin()
{
    TranDesc_t td;
    td.txnPareId.dwQuadPart = INVALID_ACXID;
    return TMStartTransaction(&td);
}

PageIdPart_t insert(AcXid_t a, Row r)
{
    const Shape sh = WideKey();
    std::vector<Caddr_t> v = Addrs(r);
    return BTInsertTuple(a, &C().seg, (Count16_t)sh.attrs.size(), sh.wKeyNum, sh.wUniqueKeyNum, 0,
                         (AttrDescP_t)sh.attrs.data(), C().seg.segId, v.data());
}

void write_file(const std::string &path, const std::string &s)
{
    std::ofstream(path, std::ios::trunc) << s;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

class BTreeCrash : public testing::Test {
protected:
    void SetUp() override
    {
        elog_registry_reset();
        ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        DbMakerSpec s;
        s.strHome = home_.Path();
        s.strName = "BTCRASH";
        s.bEngine = true;
        s.dwDataMb = 8;
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(s, &db_, &strErr)) << strErr;
        // The index: a segment of the user tablespace with an empty leaf
        // as its root, made in a transaction and closed clean.
        ASSERT_TRUE(open_db(db_.strCtrlFile)) << ELOGGetLastErrorMsg();
        SegInfo_t &si = C().seg;
        si = SegInfo_t{};
        si.segId = SEG_ID_NONE;
        si.lwInitSize = 2 * SEG_EXTENT_BYTES;
        si.lwNextSize = 2 * SEG_EXTENT_BYTES;
        si.wTableSpaceId = kUserTs;
        si.byItsNum = 2;
        si.byPctFree = 10;
        si.byPctUsed = 40;
        si.byNeedLogging = 1;
        const AcXid_t a = begin();
        si.segId = SEGCreateSegment(a, &si);
        ASSERT_NE(si.segId, SEG_ID_NONE) << std::hex << ELOGGetLastError();
        RowId_t rid = {};
        PageP_t p = bt_get_new_page(a, &si, nullptr, &rid, PAGE_TYPE_PLBLOCK, TRUE, PLBLOCK_NO_POS, 0,
                                    nullptr, nullptr, 0, nullptr);
        ASSERT_NE(p, nullptr);
        BUFUnlatch(p);
        RowIdPart_t root;
        root.QuadPart = rid.QuadPart;
        ASSERT_TRUE(SEGSetPrivPageId(a, si.segId, root));
        ASSERT_TRUE(TMCommitTransactionFunc(a));
        DbEngineStop();
        dir_ = db_.strCtrlFile.substr(0, db_.strCtrlFile.rfind('/'));
        saved_ = home_.Join("saved");
        ASSERT_EQ(system(("cp -a '" + dir_ + "' '" + saved_ + "'").c_str()), 0);
        ack_ = home_.Join("ack.txt");
    }

    int Child(const CrashRound &r)
    {
        if (!open_db(db_.strCtrlFile)) {
            return 2;
        }
        LRHooks_t h = *LRGetHooks();
        C().orig = h.pfnWriteRedo;
        h.pfnWriteRedo = CuttingWriteRedo;
        LRSetHooks(&h);
        BTSetDescProvider(DescProvider);
        const std::vector<int> keys = KeysOf(r.lwSeed);
        AcXid_t a{};
        for (size_t i = 0; i < keys.size(); i++) {
            if (i % kPerTxn == 0) {
                a = begin();
            }
            if (insert(a, RowOf(keys[i])).QuadPart == BT_NO_ROOT) {
                return 3;
            }
            if (i % kPerTxn == kPerTxn - 1) {
                if (!TMCommitTransactionFunc(a)) {
                    return 4;
                }
                write_file(ack_, std::to_string(i / kPerTxn + 1));
                // Now and then a checkpoint: the data files then hold pages
                // the later redo changes again.
                if ((i / kPerTxn) % 4 == 1 && !BUFFlushAll()) {
                    return 5;
                }
            }
        }
        return 0;
    }

    std::string Verify(const CrashRound &r)
    {
        if (!r.bKilled) {
            return "the child ended with " + std::to_string(r.nExitStatus) + " before the armed record";
        }
        const int nAcked = atoi(read_file(ack_).c_str());
        const std::vector<int> keys = KeysOf(r.lwSeed);
        std::vector<int> want(keys.begin(), keys.begin() + nAcked * kPerTxn);
        std::sort(want.begin(), want.end());
        if (!open_db(db_.strCtrlFile)) {
            return std::string("instance recovery: ") + ELOGGetLastErrorMsg();
        }
        std::string s = Check(want);
        DbEngineStop();
        if (system(("rm -rf '" + dir_ + "' && cp -a '" + saved_ + "' '" + dir_ + "'").c_str()) != 0) {
            s += " (the saved database could not be put back)";
        }
        write_file(ack_, "0");
        printf("round %d: cut at record %u (%d of them), %d transactions acknowledged%s\n", r.nRound,
               (unsigned)C().armed, C().nth, nAcked, s.empty() ? "" : (": " + s).c_str());
        return s;
    }

    // The open database after the kill; "" or what is wrong.
    std::string Check(const std::vector<int> &want)
    {
        const Shape sh = WideKey();
        TMServices_t svc = *TMGetServices();
        svc.pfnBeforeRecoveryUndo = BindDescriptions;
        TMSetServices(&svc);
        if (!SMRecoveryDatabaseUndo()) {
            return std::string("undo step: ") + ELOGGetLastErrorMsg();
        }
        Decoders d(sh);
        auto keysOf = [&](const Walker &w) {
            std::vector<int> v;
            for (const auto &item : w.items) {
                v.push_back(KeyOf(item, d.row, sh));
            }
            return v;
        };
        Walker bl(&sh);
        bl.bLink = true;
        std::string s = WalkTree(sh, C().seg.segId, &bl);
        if (!s.empty()) {
            return "B-link walk after recovery: " + s;
        }
        unfinished_ += bl.unfinished;
        if (keysOf(bl) != want) {
            return "after recovery the leaves hold " + std::to_string(bl.items.size()) + " rows, not the " +
                   std::to_string(want.size()) + " acknowledged";
        }
        // A range scan moves right over an unfinished split.
        AcXid_t a = begin();
        Handle_t h =
            BTBeginRangeScan(a, acc_snapshot_desc(a), C().seg.segId, &C().seg, (Count16_t)sh.attrs.size(),
                             sh.wKeyNum, sh.wUniqueKeyNum, 0, (AttrDescP_t)sh.attrs.data(), nullptr, nullptr);
        if (h == nullptr) {
            return "no scan after recovery";
        }
        std::vector<int> scanned;
        while (BTFetchNext(h, 1)) {
            scanned.push_back((Int32_t)kv_get_le32(BTGetTupleAttr(h, 1)));
        }
        BTEndScan(h);
        if (scanned != want) {
            return "a scan after recovery returns " + std::to_string(scanned.size()) + " rows, not the " +
                   std::to_string(want.size()) + " acknowledged";
        }
        // Rows spread over each right half of an unfinished split split it
        // again, which completes the split first: a leaf takes 16 more; a
        // non-leaf page, to split, needs its leaves to split many times.
        std::vector<int> all = want;
        std::set<int> present(want.begin(), want.end());
        for (Uint64_t pip : bl.rightHalves) {
            Walker::Page pg = Walker::Read(pip);
            Walker::Bytes low, high;
            if (!pg.key(true, &low)) {
                return "a right half without a low key";
            }
            const bool bHigh = pg.key(false, &high);
            const int lo = KeyOf(low, d.key, sh);
            const int hi = bHigh ? KeyOf(high, d.key, sh) : kKeys * 10 + 4000;
            const int n = pg.type() == PAGE_TYPE_PLBLOCK ? 16 : 240;
            for (int i = 0; i < n; i++) {
                int x = lo + 1 + (int)((long)i * (hi - lo - 1) / n);
                while (x % 10 == 0 || present.count(x) != 0) {
                    x++;
                }
                if (x > hi) {
                    break;
                }
                if (insert(a, RowOf(x)).QuadPart == BT_NO_ROOT) {
                    TMCommitTransactionFunc(a);
                    return "an insert after recovery failed";
                }
                present.insert(x);
                all.push_back(x);
            }
        }
        if (!TMCommitTransactionFunc(a)) {
            return "commit after recovery";
        }
        std::sort(all.begin(), all.end());
        Walker w(&sh);
        s = WalkTree(sh, C().seg.segId, &w);
        if (!s.empty()) {
            // Whether the tree is still whole as a B-link tree tells a split
            // left unfinished from a broken one.
            Walker b2(&sh);
            b2.bLink = true;
            const std::string s2 = WalkTree(sh, C().seg.segId, &b2);
            return "walk after the splits that complete: " + s + " (as a B-link tree: " +
                   (s2.empty() ? std::to_string(b2.unfinished) + " unfinished" : s2) + ")";
        }
        if (keysOf(w) != all) {
            return "the rows after the splits that complete differ";
        }
        return "";
    }

    TempHome home_{"btcrash"};
    DbMakerResult db_;
    std::string dir_, saved_, ack_;
    size_t unfinished_ = 0;
};

TEST_F(BTreeCrash, ASplitCutByKillIsRecoveredAndLaterCompleted)
{
    // The records a split writes, in its order: the new page's half, the
    // old page's half, the right neighbour's left link, the parent
    // revision; a non-leaf page's half; an item of a new root.
    const LogType_t aCut[] = {LR_PLBLOCK_REMOVE_HALF_IN_SPLIT, LR_PLBLOCK_SET_PREV_SIBLING,
                              LR_IBLOCK_REVISE_ITEM, LR_IBLOCK_REMOVE_HALF_IN_SPLIT, LR_IBLOCK_INSERT_ITEM};
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = 0;
    // The rounds' seeds are consecutive, so five rounds take the five cut
    // points in turn; a round's seed alone (KV_CRASH_SEED with one round)
    // replays it.
    o.nRounds = 5;
    auto arm = [&](uint64_t lwSeed) {
        C().armed = aCut[lwSeed % 5];
        C().nth = 1 + (int)(lwSeed / 5 % 3);
        C().seen = 0;
    };
    testing::internal::CaptureStdout();
    const std::string strFail = CrashRun(
        [&](const CrashRound &r) {
            arm(r.lwSeed);
            return Child(r);
        },
        [&](const CrashRound &r) {
            arm(r.lwSeed);
            return Verify(r);
        },
        o);
    const std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strFail, "") << strOut;
    EXPECT_GT(unfinished_, 0u) << "no round left a split the parent did not show\n" << strOut;
}

} // namespace
