// Latch-distribution counters: latches per thread number, per thread, page
// type and mode, clones made and frames taken for private copies. Kept only
// while the switch is on; the arrays (some 50 MiB) are made the first time
// it is switched on and live until the process ends, so a thread counting
// as the switch goes off never writes into freed memory.
#include <mutex>
#include <new>

#include "src/storage/buffer/buf_internal.h"

#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/os/os_thread.h"

// Counts latches in flat zeroed arrays with one slot group per thread id. Switching on makes the
// arrays under a mutex and then raises a flag; the counting calls test that flag and the thread id
// before they index an array. They do not look at the switch, so a caller that wants it honoured
// tests it first. Switching off clears only the switch, so totals carry on when it comes on again.
std::atomic<Uint32_t> g_latchDistribSwitch{0};

namespace {

// The distribution array takes nearly all the memory: 66560 threads * 32 types * 3 columns * 8
// bytes is 51,118,080 bytes, against about 2 MiB for the other three together.
constexpr Count_t BUF_LATCH_THREADS = 66560;
constexpr Count_t BUF_LATCH_TYPES = 32;
constexpr Count_t BUF_LATCH_COLS = 3;

std::mutex BUF_m_mtxLatchStat;
std::atomic<Uint64_t> *g_latchTotalCount = nullptr;
std::atomic<Uint64_t> *g_latchDistribMulti = nullptr; // [thread][type][column]
std::atomic<Uint64_t> *g_latchClones = nullptr;
std::atomic<Uint64_t> *g_latchCloneAllocs = nullptr; // [thread][2]
// Raised only after all four pointers are set, so a counting thread that sees it true also sees
// complete, zeroed arrays.
std::atomic<bool> BUF_m_bLatchStatMade{false};

bool buf_latch_thread(Count_t *pdwThread)
{
    Thread_t t = OSGetCurrentThreadId();
    if (!BUF_m_bLatchStatMade.load() || t < 0 || (Count_t)t >= BUF_LATCH_THREADS)
        return false;
    *pdwThread = (Count_t)t;
    return true;
}

Uint64_t buf_read(const std::atomic<Uint64_t> *a, Count_t i)
{
    return BUF_m_bLatchStatMade.load() ? a[i].load() : 0;
}

} // namespace

Bool_t BUFSetLatchDistrib(Bool_t bOn)
{
    if (bOn) {
        // Two threads switching on at once make one set of arrays: the second finds the flag
        // raised and skips the allocation.
        std::lock_guard<std::mutex> g(BUF_m_mtxLatchStat);
        if (!BUF_m_bLatchStatMade.load()) {
            g_latchTotalCount = new (std::nothrow) std::atomic<Uint64_t>[BUF_LATCH_THREADS]();
            g_latchDistribMulti = new (std::nothrow)
                std::atomic<Uint64_t>[BUF_LATCH_THREADS * BUF_LATCH_TYPES * BUF_LATCH_COLS]();
            g_latchClones = new (std::nothrow) std::atomic<Uint64_t>[BUF_LATCH_THREADS]();
            g_latchCloneAllocs = new (std::nothrow) std::atomic<Uint64_t>[BUF_LATCH_THREADS * 2]();
            // All four or none. Deleting a null pointer does nothing, and the pointers are nulled
            // again, so a later call can retry; the switch keeps its old value.
            if (g_latchTotalCount == nullptr || g_latchDistribMulti == nullptr || g_latchClones == nullptr ||
                g_latchCloneAllocs == nullptr) {
                delete[] g_latchTotalCount;
                delete[] g_latchDistribMulti;
                delete[] g_latchClones;
                delete[] g_latchCloneAllocs;
                g_latchTotalCount = g_latchDistribMulti = g_latchClones = g_latchCloneAllocs = nullptr;
                ELOGSetLastError_(OSERR_MEMORY_ALLOC, "BUFSetLatchDistrib", ENOMEM);
                return FALSE;
            }
            BUF_m_bLatchStatMade.store(true);
        }
    }
    g_latchDistribSwitch.store(bOn ? 1 : 0);
    return TRUE;
}

void buf_latch_count(Uint8_t byPageType, Bool_t bExclusive)
{
    Count_t t;
    if (!buf_latch_thread(&t))
        return;
    // Thread 2, type 5, exclusive lands in slot (2 * 32 + 5) * 3 + 1 = 208. The modulo folds types
    // of 32 and above, so 33 counts as 1; BUFGetLatchDistrib must use the same formula.
    g_latchDistribMulti[(t * BUF_LATCH_TYPES + byPageType % BUF_LATCH_TYPES) * BUF_LATCH_COLS +
                        (bExclusive ? 1 : 0)]
        .fetch_add(1, std::memory_order_relaxed);
    g_latchTotalCount[t].fetch_add(1, std::memory_order_relaxed);
}

void buf_latch_count_clone(void)
{
    Count_t t;
    if (buf_latch_thread(&t))
        g_latchClones[t].fetch_add(1, std::memory_order_relaxed);
}

void buf_latch_count_clone_alloc(void)
{
    Count_t t;
    if (buf_latch_thread(&t))
        g_latchCloneAllocs[t * 2].fetch_add(1, std::memory_order_relaxed);
}

Uint64_t BUFGetLatchTotalCount(Thread_t t)
{
    return t >= 0 && (Count_t)t < BUF_LATCH_THREADS ? buf_read(g_latchTotalCount, (Count_t)t) : 0;
}

Uint64_t BUFGetLatchDistrib(Thread_t t, Uint8_t byPageType, Bool_t bExclusive)
{
    if (t < 0 || (Count_t)t >= BUF_LATCH_THREADS)
        return 0;
    return buf_read(g_latchDistribMulti,
                    ((Count_t)t * BUF_LATCH_TYPES + byPageType % BUF_LATCH_TYPES) * BUF_LATCH_COLS +
                        (bExclusive ? 1 : 0));
}

Uint64_t BUFGetLatchClones(Thread_t t)
{
    return t >= 0 && (Count_t)t < BUF_LATCH_THREADS ? buf_read(g_latchClones, (Count_t)t) : 0;
}

Uint64_t BUFGetLatchCloneAllocs(Thread_t t)
{
    return t >= 0 && (Count_t)t < BUF_LATCH_THREADS ? buf_read(g_latchCloneAllocs, (Count_t)t * 2) : 0;
}
