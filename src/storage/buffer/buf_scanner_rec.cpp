// The free target while recovery replays redo: how many frames the free
// scanner keeps free (or on their way to free, queued as cold writes), sized
// from the demand the replay shows instead of the clamped settings of normal
// running.
//
// Every frame kept free is a frame that caches nothing. Normal running keeps
// the minimum plus DB_CFG_BUF_SCAN_THRESHOLD free (about 30% of a small
// pool) because any thread may need a burst of frames; during the replay the
// takers are known: the read-ahead, whose batches are announced through
// BUFReadAheadPages, and the appliers' own reads, one frame each at a time.
// So the target is the largest recent batch plus a margin for the reads,
// the margin doubled whenever a taker had to wait for a frame since the last
// look and worn down slowly otherwise, and never above the normal target.
#include <algorithm>

#include "src/storage/buffer/buf_internal.h"

namespace {

// Largest read-ahead batch announced since the scanner last looked.
std::atomic<Count_t> BUF_m_dwBatchSeen{0};
// The scanner's view, kept between its wake-ups (only it writes them).
std::atomic<Count_t> BUF_m_dwRecTarget{0};
Count_t BUF_m_dwRecBatch = 0;
Count_t BUF_m_dwRecMargin = 0;
Uint64_t BUF_m_lwWaitsSeen = 0;

Count_t buf_normal_target(void)
{
    return BUF_m_nMinScanThreshold + DB_CFG_BUF_SCAN_THRESHOLD;
}

// The smallest margin: room for the appliers' own reads and the read-ahead's
// runs being installed.
Count_t buf_rec_margin_floor(void)
{
    return std::max<Count_t>(16, BUF_m_dwPages / 128);
}

} // namespace

std::atomic<Uint64_t> BUF_g_lwFrameWaits{0};
std::atomic<Int64_t> BUF_m_dwColdPending{0};

void buf_note_frame_demand(Count_t dwFrames)
{
    Count_t v = BUF_m_dwBatchSeen.load(std::memory_order_relaxed);
    while (v < dwFrames && !BUF_m_dwBatchSeen.compare_exchange_weak(v, dwFrames)) {
    }
}

void buf_rec_target_reset(void)
{
    BUF_m_dwBatchSeen.store(0);
    BUF_m_dwRecBatch = 0;
    BUF_m_dwRecMargin = 2 * buf_rec_margin_floor();
    BUF_m_lwWaitsSeen = BUF_g_lwFrameWaits.load();
    BUF_m_dwRecTarget.store(std::min(BUF_m_dwRecMargin, buf_normal_target()));
}

Count_t buf_rec_target_update(void)
{
    // The batch: the largest announced since the last look, or the one
    // before worn down by a quarter (the read-ahead may have stopped).
    const Count_t dwSeen = BUF_m_dwBatchSeen.exchange(0);
    BUF_m_dwRecBatch = std::max(dwSeen, BUF_m_dwRecBatch * 3 / 4);
    const Count_t dwFloor = buf_rec_margin_floor(), dwCap = buf_normal_target();
    const Uint64_t lwWaits = BUF_g_lwFrameWaits.load();
    if (lwWaits != BUF_m_lwWaitsSeen || BUF_m_dwFrameWaiters.load() != 0)
        BUF_m_dwRecMargin = std::min(std::max(BUF_m_dwRecMargin, dwFloor) * 2, dwCap);
    else
        BUF_m_dwRecMargin = std::max(dwFloor, BUF_m_dwRecMargin - BUF_m_dwRecMargin / 16);
    BUF_m_lwWaitsSeen = lwWaits;
    const Count_t dwTarget = std::min(BUF_m_dwRecBatch + BUF_m_dwRecMargin, dwCap);
    BUF_m_dwRecTarget.store(dwTarget);
    return dwTarget;
}

Count_t buf_free_target(void)
{
    if (!buf_cold_writes_on())
        return buf_normal_target();
    const Count_t t = BUF_m_dwRecTarget.load(std::memory_order_relaxed);
    return t != 0 ? t : buf_normal_target();
}

bool buf_frames_short(void)
{
    const Count_t dwFree = BUFGetFreePageCount();
    if (!buf_cold_writes_on())
        return dwFree < DB_CFG_BUF_SCAN_THRESHOLD;
    // A quarter below the target, so one wake-up frees a batch instead of
    // every frame taken waking the scanner for one more.
    const Count_t t = buf_free_target();
    const Int64_t n = BUF_m_dwColdPending.load(std::memory_order_relaxed);
    return dwFree + (Count_t)std::max<Int64_t>(n, 0) < t - t / 4;
}
