// The redo mover threads: they move the sealed private buffers of
// transactions into the log (compressing them there), so that a thread that
// fills its buffer goes on in a fresh one instead of compressing 128 KiB
// itself. A job names a transaction; its sealed buffers are moved through the
// transaction's mover queue like any other move (txn_redo.cpp).
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "src/os/os_thread.h"
#include "src/storage/txn/txn_internal.h"

Count_t DB_CFG_TM_REDO_MOVERS = 1;

namespace {

// The job queue: a leaf lock around a condition variable, never held while a
// slot's lock is taken.
struct TMRedoMovers {
    std::mutex mtx;
    std::condition_variable cv;
    std::deque<AcXid_t> jobs;
    bool bStop = false;
    std::vector<Thread_t> threads;
};

TMRedoMovers &tm_movers()
{
    static TMRedoMovers m;
    return m;
}

std::atomic<bool> tm_m_bMoversRunning{false};
std::atomic<TMRedoMoverHookFN_t> tm_m_fnMoverHook{nullptr};

void *tm_redo_mover_main(void *)
{
    TMRedoMovers &m = tm_movers();
    for (;;) {
        AcXid_t aXid;
        {
            std::unique_lock<std::mutex> lk(m.mtx);
            m.cv.wait(lk, [&] { return m.bStop || !m.jobs.empty(); });
            if (m.bStop)
                return nullptr;
            aXid = m.jobs.front();
            m.jobs.pop_front();
        }
        // A failure stays with the transaction's sealed buffers (its owner's
        // next vector reports it).
        (void)tm_move_sealed_redo(aXid);
    }
}

} // namespace

Bool_t tm_redo_movers_start(void)
{
    TMRedoMovers &m = tm_movers();
    // An open after one that was never closed (a test's simulated crash)
    // starts them anew.
    if (!m.threads.empty())
        tm_redo_movers_stop();
    {
        std::lock_guard<std::mutex> lk(m.mtx);
        m.bStop = false;
        m.jobs.clear();
    }
    for (Count_t i = 0; i < DB_CFG_TM_REDO_MOVERS; i++) {
        char szName[32];
        snprintf(szName, sizeof szName, "tm_redo_mover_%u", (unsigned)i);
        const Thread_t t = OSCreateThread(tm_redo_mover_main, nullptr, 0, szName);
        if (t == 0) {
            tm_redo_movers_stop();
            return FALSE;
        }
        m.threads.push_back(t);
    }
    tm_m_bMoversRunning.store(!m.threads.empty(), std::memory_order_release);
    return TRUE;
}

void tm_redo_movers_stop(void)
{
    TMRedoMovers &m = tm_movers();
    // No seal from now on; a job that gets in late is dropped below (its
    // buffers wait for the transaction's next move).
    tm_m_bMoversRunning.store(false, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lk(m.mtx);
        m.bStop = true;
    }
    m.cv.notify_all();
    for (Thread_t t : m.threads)
        OSWaitThreadToFinish(t);
    m.threads.clear();
    std::lock_guard<std::mutex> lk(m.mtx);
    m.jobs.clear();
}

Bool_t tm_redo_movers_running(void)
{
    return tm_m_bMoversRunning.load(std::memory_order_acquire) ? TRUE : FALSE;
}

void tm_redo_mover_post(AcXid_t aXid)
{
    TMRedoMovers &m = tm_movers();
    {
        std::lock_guard<std::mutex> lk(m.mtx);
        if (m.bStop)
            return;
        m.jobs.push_back(aXid);
    }
    m.cv.notify_one();
}

void tm_set_redo_mover_hook(TMRedoMoverHookFN_t fn)
{
    tm_m_fnMoverHook.store(fn, std::memory_order_release);
}

TMRedoMoverHookFN_t tm_redo_mover_hook(void)
{
    return tm_m_fnMoverHook.load(std::memory_order_acquire);
}
