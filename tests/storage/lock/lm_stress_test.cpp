// Many engine threads hammering a few tags with random modes, waits and
// tries: every grant agrees with a model of who holds what, every refused
// wait is a wait-for cycle, every waiter wakes (a watchdog turns a lost
// wake-up into a failure instead of a hang), the per-type holder counts
// return to zero, and no holder record outlives the threads.
#include "tests/storage/lock/lm_fixture.h"

#include <map>
#include <mutex>
#include <random>
#include <vector>

using namespace lmtest;

namespace {

class LockHammer : public LockWorld {};

// Who holds which mode bits on each tag, by transaction id.
class Model {
public:
    // Records a grant; false when another transaction holds a mode the
    // request conflicts with.
    bool Granted(Id32_t oid, Xid_t xid, Mode_t mode)
    {
        std::lock_guard<std::mutex> hold(m_);
        Mode8_t K = lm_conflict_mask(mode);
        bool ok = true;
        for (auto &[other, mask] : held_[oid]) {
            if (other != xid && (K & mask) != 0)
                ok = false;
        }
        held_[oid][xid] |= (Mode8_t)mode;
        return ok;
    }
    void Released(Id32_t oid, Xid_t xid)
    {
        std::lock_guard<std::mutex> hold(m_);
        held_[oid].erase(xid);
    }
    void Ended(Xid_t xid)
    {
        std::lock_guard<std::mutex> hold(m_);
        for (auto &[oid, m] : held_)
            m.erase(xid);
    }

private:
    std::mutex m_;
    std::map<Id32_t, std::map<Xid_t, Mode8_t>> held_;
};

std::atomic<int> g_giveUp{0};
Int_t GiveUpWhenStuck()
{
    return g_giveUp.load();
}

TEST_F(LockHammer, ManyThreadsAgreeWithTheModelAndLeakNothing)
{
    constexpr int kThreads = 8;
    constexpr int kTxns = 250;
    // Two pairs of tags share a bucket.
    const Id32_t kOids[] = {1, 1025, 2, 2050, 3, 4};
    const Mode_t kModes[] = {1, 2, 4, 8, 16, 17, 16, 4, 1, 2};
    lm_set_wait_slice(50, GiveUpWhenStuck);
    g_giveUp = 0;

    Model model;
    std::atomic<int> violations{0}, badRefusals{0}, deadlocks{0}, grants{0}, countLeaks{0};
    std::vector<std::unique_ptr<EngineThread>> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.push_back(std::make_unique<EngineThread>([&, i] {
            std::mt19937 rng(1234 + i);
            for (int n = 0; n < kTxns; n++) {
                Txn t((Uint16_t)(10 + i));
                Xid_t xid = t.Id().dwQuadPart;
                int steps = 1 + (int)(rng() % 4);
                for (int s = 0; s < steps; s++) {
                    Id32_t oid = kOids[rng() % 6];
                    Mode_t mode = kModes[rng() % 10];
                    Bool_t bWait = (rng() % 5) != 0;
                    if (rng() % 6 == 0) {
                        model.Released(oid, xid);
                        t.Unlock(Rel(oid));
                        continue;
                    }
                    ELOGClearLastError();
                    if (t.Lock(Rel(oid), mode, bWait)) {
                        grants++;
                        if (!model.Granted(oid, xid, mode))
                            violations++;
                        std::this_thread::yield();
                        continue;
                    }
                    if (!bWait)
                        continue;
                    if (ELOGGetLastError() == OS_ERR_THREAD_DEADLOCK)
                        deadlocks++;
                    else
                        badRefusals++;
                    break; // roll back
                }
                model.Ended(xid);
                t.End();
                for (Mode32_t ty = 0; ty < 3; ty++) {
                    if (t.Count(ty) != 0)
                        countLeaks++;
                }
            }
        }));
    }
    // A lost wake-up would leave a thread asleep for ever: after a generous
    // deadline every waiter is told to give up, and the run fails.
    bool finished = WaitFor([&] {
        for (auto &t : threads) {
            if (!t->Done())
                return false;
        }
        return true;
    });
    for (int extra = 0; !finished && extra < 12; extra++) {
        finished = WaitFor([&] {
            for (auto &t : threads) {
                if (!t->Done())
                    return false;
            }
            return true;
        });
    }
    if (!finished)
        g_giveUp = 1;
    threads.clear();
    EXPECT_TRUE(finished) << "a waiter was never woken";
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(badRefusals.load(), 0) << "a wait refused without a cycle";
    EXPECT_EQ(countLeaks.load(), 0);
    EXPECT_GT(grants.load(), kThreads * kTxns / 2);
    EXPECT_EQ(lm_live_holders(), holders_before_) << "a holder outlived its thread";
    for (Id32_t oid : kOids) {
        LockP_t pLock = FindLock(Rel(oid));
        if (pLock != nullptr) {
            EXPECT_EQ(pLock->pHolder, nullptr) << oid;
        }
    }
    printf("grants %d, deadlocks %d\n", grants.load(), deadlocks.load());
}

} // namespace
