// Read-ahead of a serial scan: loader threads fill the read buffer with the
// runs of blocks the scan is about to walk, so that several file reads are
// in flight while the scan decodes what is loaded.
//
// The runs are cut at fixed strides of DB_CFG_LOG_IO_PAGE_NUM blocks from
// the scan's first block: each loader takes the next stride and loads the
// run that starts there (log_read_preload), unless a loaded run holds its
// first block already. A run stops at the end of its log segment, so the
// blocks between a segment's end and the next stride are left to the scan,
// which loads them itself on its miss. A loader waits while its stride lies
// a window or more ahead of the scan's position, so what it loads is still
// in the read buffer when the scan comes to it. The first stride that is not
// in the log (its end) or cannot be read ends every loader: the scan meets
// the same end or error on its own.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

#include "src/os/os_thread.h"
#include "src/storage/log/log_internal.h"

Count_t DB_CFG_LOG_SCAN_AHEAD_LOADS = 2;
Count_t DB_CFG_LOG_SCAN_AHEAD_RUNS = 32;

namespace {

// How long a loader sleeps when it waits for the scan (it is also woken
// when the scan moves while it waits).
constexpr auto kWait = std::chrono::milliseconds(2);

struct LogReadAhead {
    Lsn_t lsnBase = 0;       // the first stride's block
    Size64_t lwRunBytes = 0; // a stride
    Size64_t lwWindowBytes = 0;
    std::atomic<Uint64_t> lwNextRun{0};
    std::atomic<Lsn_t> lsnScan{0};
    std::atomic<bool> bStop{false};
    std::atomic<Count_t> dwWaiting{0};
    std::atomic<Uint64_t> lwLoaded{0};
    std::mutex mtxWake;
    std::condition_variable cvWake;
    std::vector<Thread_t> vThreads;

    // Waits until the stride at lsn is within the window; false on the stop.
    bool WaitFor(Lsn_t lsn)
    {
        while (!bStop.load()) {
            if (lsn < lsnScan.load() + lwWindowBytes)
                return true;
            std::unique_lock<std::mutex> g(mtxWake);
            dwWaiting.fetch_add(1);
            cvWake.wait_for(g, kWait);
            dwWaiting.fetch_sub(1);
        }
        return false;
    }

    void StopAll()
    {
        bStop.store(true);
        std::lock_guard<std::mutex> g(mtxWake);
        cvWake.notify_all();
    }

    void Run()
    {
        for (;;) {
            const Lsn_t lsn = lsnBase + lwNextRun.fetch_add(1) * lwRunBytes;
            if (!WaitFor(lsn))
                return;
            Bool_t bLoaded = FALSE;
            if (!log_read_preload(lsn, &bLoaded)) {
                StopAll();
                return;
            }
            if (bLoaded)
                lwLoaded.fetch_add(1, std::memory_order_relaxed);
        }
    }
};

void *log_read_ahead_main(void *pArg)
{
    static_cast<LogReadAhead *>(pArg)->Run();
    return nullptr;
}

} // namespace

Handle_t LOGOpenReadAhead(Lsn_t lsnStart)
{
    if (DB_CFG_LOG_SCAN_AHEAD_LOADS == 0 || DB_CFG_LOG_SCAN_AHEAD_RUNS == 0 || LOG_g_dwReadBufferSegments < 2)
        return nullptr;
    LogReadAhead *p = new (std::nothrow) LogReadAhead;
    if (p == nullptr)
        return nullptr;
    p->lsnBase = LOG_BLOCK_LSN(lsnStart);
    p->lsnScan.store(lsnStart);
    p->lwRunBytes = (Size64_t)DB_CFG_LOG_IO_PAGE_NUM * LOG_BLOCK_BYTES;
    // At most half of the read buffer ahead: the runs loaded stay there
    // until the scan has walked them, beside the runs other scans use.
    const Count_t dwRuns = std::min<Count_t>(DB_CFG_LOG_SCAN_AHEAD_RUNS, LOG_g_dwReadBufferSegments / 2);
    p->lwWindowBytes = (Size64_t)dwRuns * p->lwRunBytes;
    for (Count_t i = 0; i < DB_CFG_LOG_SCAN_AHEAD_LOADS; i++) {
        const Thread_t h = OSCreateThread(log_read_ahead_main, p, 0, "log_readahead");
        if (h == 0)
            break;
        p->vThreads.push_back(h);
    }
    if (p->vThreads.empty()) {
        delete p;
        return nullptr;
    }
    return p;
}

void LOGReadAheadProgress(Handle_t hAhead, Lsn_t lsnScan)
{
    LogReadAhead *p = static_cast<LogReadAhead *>(hAhead);
    if (p == nullptr)
        return;
    p->lsnScan.store(lsnScan);
    if (p->dwWaiting.load() != 0) {
        std::lock_guard<std::mutex> g(p->mtxWake);
        p->cvWake.notify_all();
    }
}

Uint64_t LOGReadAheadLoads(Handle_t hAhead)
{
    const LogReadAhead *p = static_cast<const LogReadAhead *>(hAhead);
    return p != nullptr ? p->lwLoaded.load() : 0;
}

void LOGCloseReadAhead(Handle_t hAhead)
{
    LogReadAhead *p = static_cast<LogReadAhead *>(hAhead);
    if (p == nullptr)
        return;
    p->StopAll();
    for (Thread_t h : p->vThreads)
        OSWaitThreadToFinish(h);
    delete p;
}
