// Undo transactions of several engine threads side by side, each on a
// segment of its own out of five small ones that wrap and grow: every
// rollback hands back the thread's records newest first, and the undo file,
// read from its layout afterwards, is consistent with no transaction left
// active.
#include <gtest/gtest.h>

#include <mutex>
#include <random>

#include "src/os/os_thread.h"
#include "tests/storage/undoseg/useg_test_env.h"

using namespace ustest;

namespace {

class UndoThreads : public UndoEnv {};

std::mutex g_redoMutex;
std::set<Uint32_t> g_changed;

// Runs on whichever worker is changing a page, so the lock covers both the set and the dirty
// marking. A null page gives 0, and the record's type and content are dropped.
Count_t ThreadSafeWriteRedo(AcXid_t aXid, PageIdPart_t pip, PageP_t p, LogType_t, const Uint8_t *, Size16_t)
{
    std::lock_guard<std::mutex> g(g_redoMutex);
    if (pip.wFileId == kUndoTs)
        g_changed.insert(pip.dwPageId);
    return p != nullptr && BUFMarkDirty(p, aXid, 1) ? 1 : 0;
}

struct Worker {
    int id;
    std::string error; // empty when every check held
};

void *worker_body(void *arg)
{
    Worker *w = static_cast<Worker *>(arg);
    if (!USAttach()) {
        w->error = "attach";
        return nullptr;
    }
    // A fixed seed per worker repeats the same record sizes and bytes on every run; only the
    // interleaving of the threads varies.
    std::mt19937 rng(1000 + w->id);
    for (int t = 0; t < 60 && w->error.empty(); t++) {
        AcXid_t a;
        // The ranges cannot meet because t stays below 60: worker 0 counts from 0x100000, worker 3
        // from 0x400000.
        a.dwQuadPart = 0x100000u * (w->id + 1) + t;
        const PhyXid_t px = USStartTransaction(a, INVALID_ID32);
        if (px.QuadPart == INVALID_ID64) {
            w->error = "start";
            break;
        }
        std::vector<std::vector<Uint8_t>> recs;
        const int n = 1 + (int)(rng() % 12);
        for (int r = 0; r < n; r++) {
            // The size is 1 to 1500 bytes, never 0, so rec[0] exists below.
            std::vector<Uint8_t> rec(1 + rng() % 1500);
            for (Uint8_t &b : rec)
                b = (Uint8_t)rng();
            rec[0] = 132;
            if (USWriteUndoLog(a, px, (Size32_t)rec.size(), rec.data()).QuadPart == 0) {
                w->error = "write";
                break;
            }
            recs.push_back(rec);
        }
        if (rng() % 2 == 0) {
            Handle_t h = USBeginRollback(a, px);
            if (h == nullptr) {
                w->error = "begin rollback";
                break;
            }
            // Counts down because rollback returns the newest record first: three records are
            // compared as 2, 1, 0.
            for (size_t i = recs.size(); i-- > 0 && w->error.empty();) {
                Size16_t sz = 0;
                const Caddr_t c = USRollbackNext(h, &sz);
                if (c == nullptr || std::vector<Uint8_t>(c, c + sz) != recs[i])
                    w->error = "rollback record " + std::to_string(i);
            }
            USEndRollback(h);
        }
        Scn_t cs;
        cs.QuadPart = 1000 * (w->id + 1) + t;
        if (w->error.empty() && !USEndTransaction(a, px, cs))
            w->error = "end";
    }
    USDetach();
    return nullptr;
}

TEST_F(UndoThreads, ThreadsRunTransactionsSideBySide)
{
    StartUndo(1024, false, 128, SmallSet(5, "T", 2 * 65536));
    // Starts from the hooks in force and replaces one, before any worker exists to call it.
    LRHooks_t h = *LRGetHooks();
    h.pfnWriteRedo = ThreadSafeWriteRedo;
    LRSetHooks(&h);
    const Int_t savedRetention = DB_CFG_US_RETENTION;
    DB_CFG_US_RETENTION = -1;
    Worker w[4];
    Thread_t ids[4];
    for (int i = 0; i < 4; i++) {
        w[i].id = i;
        ids[i] = OSCreateThread(worker_body, &w[i], 0, "useg_test_worker");
        ASSERT_NE(ids[i], 0);
    }
    // The workers' errors and g_changed are read without a lock further down, which is sound only
    // after every join.
    for (int i = 0; i < 4; i++)
        OSWaitThreadToFinish(ids[i]);
    DB_CFG_US_RETENTION = savedRetention;
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(w[i].error, "") << "worker " << i;
    for (Uint32_t p : g_changed) {
        PageP_t pg = BUFLatch(kUndoTs, p, (Mode_t)-1, nullptr);
        ASSERT_NE(pg, nullptr);
        EXPECT_TRUE(BUFFlushPage(pg));
        BUFUnlatch(pg);
    }
    UndoFile u;
    u.f = ReadAll(undoPath_);
    std::map<Uint32_t, SegRead> segs;
    ASSERT_EQ(CheckUndoFile(u, &segs), "");
    for (auto &[usn, sr] : segs)
        EXPECT_EQ(sr.active, 0) << usn;
}

} // namespace
