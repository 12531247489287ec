// The data-file writers given up off the restore's thread (see
// fzr_df_retire.h).
#include "src/control/fzr_df_retire.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "agent/ag_error.h"

// Hands writers from the calling thread to one worker: an add queues a writer under mtx and
// signals cv, and the worker pops and frees them in arrival order. bStarted and thr are touched
// without the lock, so add and free calls on one set must not overlap.
struct tagFzrDfRetire {
    std::mutex mtx;
    std::condition_variable cv;
    std::deque<FzrDfOut_t *> dqOuts; // taken, not yet freed
    bool bStop = false;              // no more writers come: free the rest and end
    bool bStarted = false;
    std::thread thr;
};

namespace {

void fzr_df_retire_run(FzrDfRetire_t *p)
{
    std::unique_lock<std::mutex> lk(p->mtx);
    for (;;) {
        p->cv.wait(lk, [p] { return p->bStop || !p->dqOuts.empty(); });
        // The queue decides, not bStop: a stop with three writers queued still frees all three
        // first.
        if (p->dqOuts.empty())
            return; // stopped with nothing left
        FzrDfOut_t *pOut = p->dqOuts.front();
        p->dqOuts.pop_front();
        // Unlocked during the slow free, so an add need not wait for it.
        lk.unlock();
        fzr_df_out_free(pOut);
        lk.lock();
    }
}

} // namespace

FzrDfRetire_t *fzr_df_retire_new(void)
{
    FzrDfRetire_t *p = new (std::nothrow) FzrDfRetire_t;
    if (p == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    return p;
}

void fzr_df_retire_add(FzrDfRetire_t *pRetire, FzrDfOut_t *pOut)
{
    if (pOut == nullptr)
        return;
    if (!pRetire->bStarted) {
        try {
            pRetire->thr = std::thread(fzr_df_retire_run, pRetire);
            // Set only after the thread exists; a failed start is tried again with the next
            // writer.
            pRetire->bStarted = true;
        } catch (const std::system_error &) {
            fzr_df_out_free(pOut);
            return;
        }
    }
    try {
        std::lock_guard<std::mutex> lk(pRetire->mtx);
        pRetire->dqOuts.push_back(pOut);
    } catch (const std::bad_alloc &) {
        // A failed push_back leaves the queue unchanged, so pOut is freed only here.
        fzr_df_out_free(pOut);
        return;
    }
    pRetire->cv.notify_one();
}

void fzr_df_retire_free(FzrDfRetire_t *pRetire)
{
    if (pRetire == nullptr)
        return;
    if (pRetire->bStarted) {
        {
            std::lock_guard<std::mutex> lk(pRetire->mtx);
            pRetire->bStop = true;
        }
        pRetire->cv.notify_one();
        // The worker uses the set's members until it returns, so the join must precede the delete.
        pRetire->thr.join();
    }
    delete pRetire;
}
