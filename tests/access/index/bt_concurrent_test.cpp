// The B-tree with readers on eight threads: one writer inserts, deletes and
// updates rows in transactions (splits included, some transactions rolled
// back) while eight reader threads each take a snapshot published after a
// commit and scan the index, whole or between two keys, forward and
// backward. Every scan equals the std::map model as of its snapshot, however
// far the writer has gone meanwhile; the raw walker checks the tree at the
// end.
#include "tests/access/index/bt_env.h"

#include <atomic>
#include <memory>
#include <random>

#include "src/os/os_thread.h"

using namespace bttest;

namespace {

// A key wide enough that a few hundred rows make a three-level tree, and a
// column the updates change.
Shape WideKey()
{
    return ShapeOf({Key(17, 0), Col(20, 1)});
}

Row RowOf(int k, Int64_t v)
{
    char sz[16];
    snprintf(sz, sizeof sz, "%08d", k);
    return {Bytea(std::string(sz) + std::string(180 + k % 97, (char)('a' + k % 26))), Int8(v)};
}

// What the readers may check against: a snapshot and the rows committed as
// of it, in index order.
struct Published {
    SnapshotDesc_t snap;
    std::shared_ptr<const std::vector<Row>> rows;
};

class BTreeConcurrent : public BtEnv {
protected:
    using Model = std::map<Row, Row, RowLess>;
    static constexpr int kReaders = 8;

    std::mutex pubMu_;
    std::vector<Published> pub_;

public:
    std::atomic<bool> done_{false};

protected:
    std::atomic<int> scans_{0};
    std::mutex failMu_;
    std::string fail_;

    void Fail(const std::string &s)
    {
        std::lock_guard<std::mutex> g(failMu_);
        if (fail_.empty()) {
            fail_ = s;
        }
    }
    void Publish(std::vector<Row> rows)
    {
        Published p{Snapshot(), std::make_shared<const std::vector<Row>>(std::move(rows))};
        std::lock_guard<std::mutex> g(pubMu_);
        pub_.push_back(std::move(p));
    }
    Published Pick(std::mt19937 &rnd)
    {
        std::lock_guard<std::mutex> g(pubMu_);
        // Mostly the newest snapshot (the pages are changing under it), now
        // and then an old one (long undo chains).
        const size_t n = pub_.size();
        return rnd() % 4 != 0 ? pub_[n - 1] : pub_[rnd() % n];
    }

    // One scan of a reader: "" when it equals the model.
    // The reader's transaction writes nothing and never commits: a commit
    // would move the system change number past the writer's snapshot, and
    // the writer's clean-outs would then stamp pages above it.
    std::string OneScan(AcXid_t a, std::mt19937 &rnd)
    {
        Published p = Pick(rnd);
        const std::vector<Row> &all = *p.rows;
        const Int_t dir = rnd() % 2 == 0 ? 1 : -1;
        Row lo, hi;
        bool bLo = false, bHi = false;
        if (!all.empty() && rnd() % 3 != 0) {
            lo = RowOf((int)(rnd() % 4000), 0);
            hi = RowOf((int)(rnd() % 4000), 0);
            RowLess less{&w_.shape};
            if (less(hi, lo)) {
                std::swap(lo, hi);
            }
            bLo = rnd() % 5 != 0;
            bHi = rnd() % 5 != 0;
        }
        std::vector<Row> want;
        RowLess less{&w_.shape};
        for (const Row &r : all) {
            if ((!bLo || !less(r, lo)) && (!bHi || !less(hi, r))) {
                want.push_back(r);
            }
        }
        Range range;
        Handle_t h = BeginRange(a, &p.snap, &range, bLo ? &lo : nullptr, bHi ? &hi : nullptr);
        if (h == nullptr) {
            return "begin failed";
        }
        std::vector<Row> got;
        while (BTFetchNext(h, dir)) {
            got.push_back(ReadRow(h, w_.shape));
        }
        const Uint32_t code = ELOGGetLastError();
        BTEndScan(h);
        if (code != BT_ERR_NO_MORE) {
            char sz[64];
            snprintf(sz, sizeof sz, "scan ended with %x", code);
            return sz;
        }
        if (dir == -1) {
            std::reverse(got.begin(), got.end());
        }
        const std::string at = " (snapshot " + std::to_string(p.snap.snapScn.dwScnBase) +
                               (dir == 1 ? ", forward" : ", backward") + ")";
        if (got.size() != want.size()) {
            return "scan returned " + std::to_string(got.size()) + " rows, the model has " +
                   std::to_string(want.size()) + at;
        }
        for (size_t i = 0; i < got.size(); i++) {
            if (!SameRow(got[i], want[i])) {
                return "row " + std::to_string(i) + " differs from the model" + at;
            }
        }
        return "";
    }

    static void *Reader(void *pv)
    {
        auto *t = static_cast<std::pair<BTreeConcurrent *, unsigned> *>(pv);
        BTreeConcurrent *self = t->first;
        std::mt19937 rnd(t->second);
        const AcXid_t a = self->Begin();
        // At least a few scans each, however quick the writer is.
        for (int n = 0; !self->done_.load() || n < 4; n++) {
            const std::string s = self->OneScan(a, rnd);
            self->scans_++;
            if (!s.empty()) {
                self->Fail(s);
                break;
            }
        }
        return nullptr;
    }
};

TEST_F(BTreeConcurrent, EightReadersHoldingSnapshotsSeeTheModelWhileAWriterChangesTheTree)
{
    StartBt(WideKey(), 512, 1024);
    CreateIndex(8);
    Model model(RowLess{&w_.shape});
    auto rowsOf = [&]() {
        std::vector<Row> v;
        for (const auto &e : model) {
            v.push_back(e.second);
        }
        return v;
    };
    std::mt19937 rnd(11);
    // A first tree, so the readers start on a few levels.
    AcXid_t a = Begin();
    for (int k = 0; k < 4000; k += 10) {
        Row r = RowOf(k, k);
        ASSERT_NE(Insert(a, r).QuadPart, BT_NO_ROOT) << std::hex << ELOGGetLastError();
        model.emplace(r, r);
    }
    Commit(a);
    Publish(rowsOf());

    std::vector<std::pair<BTreeConcurrent *, unsigned>> args;
    const unsigned nReaders = getenv("BT_READERS") ? (unsigned)atoi(getenv("BT_READERS")) : kReaders;
    for (unsigned i = 0; i < nReaders; i++) {
        args.emplace_back(this, 100 + i);
    }
    // The readers are joined on every way out of the test.
    struct Join {
        BTreeConcurrent *self;
        std::vector<Thread_t> threads;
        ~Join()
        {
            self->done_ = true;
            for (Thread_t t : threads) {
                OSWaitThreadToFinish(t);
            }
        }
    } join{this, {}};
    for (auto &arg : args) {
        Thread_t t = OSCreateThread(Reader, &arg, 0, "bt_reader");
        ASSERT_NE(t, 0);
        join.threads.push_back(t);
    }
    // The writer: each transaction inserts new keys (between and beyond the
    // old ones, so leaves and their parents split), deletes and updates
    // some rows; one in five rolls back.
    std::vector<int> fresh;
    for (int k = 0; k < 4000; k++) {
        if (k % 10 != 0) {
            fresh.push_back(k);
        }
    }
    std::shuffle(fresh.begin(), fresh.end(), rnd);
    size_t next = 0;
    for (int t = 0; t < 24 && fail_.empty(); t++) {
        Model after = model;
        a = Begin();
        for (int i = 0; i < 40 && next < fresh.size(); i++) {
            Row r = RowOf(fresh[next++], t);
            ASSERT_NE(Insert(a, r).QuadPart, BT_NO_ROOT) << std::hex << ELOGGetLastError();
            after.emplace(r, r);
        }
        for (int i = 0; i < 12 && !after.empty(); i++) {
            auto it = after.begin();
            std::advance(it, rnd() % after.size());
            if (i % 3 == 0) {
                ASSERT_TRUE(Delete(a, it->first)) << std::hex << ELOGGetLastError();
                after.erase(it);
            } else {
                Row k = it->first;
                std::vector<Caddr_t> addrs = Addrs(k);
                Handle_t h = BTBeginUniqueScan(a, acc_snapshot_desc(a), w_.seg.segId, &w_.seg, 2, 1, 1, 0,
                                               w_.shape.attrs.data());
                ASSERT_NE(h, nullptr);
                Val v = Int8(1000000 + t * 100 + i);
                Off16_t col = 1;
                Caddr_t val = (Caddr_t)v.b.data();
                const bool b = BTFetchByKey2(h, addrs.data(), nullptr) && BTUpdateTuple(h, 1, &col, &val);
                BTEndScan(h);
                ASSERT_TRUE(b) << std::hex << ELOGGetLastError();
                it->second[1] = v;
            }
        }
        if (t % 5 == 4) {
            ASSERT_TRUE(Rollback(a));
        } else {
            Commit(a);
            model = std::move(after);
        }
        Publish(rowsOf());
    }
    done_ = true;
    for (Thread_t t : join.threads) {
        OSWaitThreadToFinish(t);
    }
    join.threads.clear();
    EXPECT_EQ(fail_, "");
    EXPECT_GE(scans_.load(), 4 * kReaders);
    Walker wk(&w_.shape);
    ASSERT_EQ(WalkTree(w_.shape, w_.seg.segId, &wk), "");
    EXPECT_EQ(wk.items.size(), model.size());
    EXPECT_GE(wk.levels, 3u);
}

} // namespace
