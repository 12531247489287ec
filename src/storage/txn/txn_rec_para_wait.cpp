// A parallel redo worker's pages waiting for a latch (txn_rec_para_wait.h).
#include "src/storage/txn/txn_rec_para_wait.h"

#include <algorithm>
#include <new>

#include "src/storage/buffer/buf.h"

Count_t DB_CFG_TM_PARA_REDO_WAIT_PCT = 5;
std::atomic<Uint64_t> TM_g_lwParaRedoSetAside{0};

namespace {

// Pages a worker may keep waiting at least and at most.
constexpr Count_t kMinPages = 4;
constexpr Count_t kMaxPages = 64;
// Tasks offered between two looks at the pages set aside.
constexpr Count_t kSettleEvery = 8;

bool same_page(PageIdPart_t a, PageIdPart_t b)
{
    return a.wFileId == b.wFileId && a.dwPageId == b.dwPageId;
}

} // namespace

Count_t tm_para_wait_pages(Count_t dwPoolPages, Count_t dwWorkers)
{
    if (DB_CFG_TM_PARA_REDO_WAIT_PCT == 0 || dwWorkers == 0)
        return 0;
    const Uint64_t lw = (Uint64_t)dwPoolPages * DB_CFG_TM_PARA_REDO_WAIT_PCT / 100 / dwWorkers;
    return (Count_t)std::clamp<Uint64_t>(lw, kMinPages, kMaxPages);
}

bool TMParaWait::Offer(Sink *pSink, Count_t dwTask, bool bPage, PageIdPart_t pip, Lsn_t lsn)
{
    if (m_dwMaxPages == 0)
        return pSink->Apply(dwTask);
    if (!bPage)
        return Settle(pSink, true) && pSink->Apply(dwTask);
    // Behind the page's earlier changes, whatever its state now.
    for (Waiting &w : m_vWaits) {
        if (!same_page(w.pip, pip))
            continue;
        try {
            w.vTasks.push_back(dwTask);
        } catch (const std::bad_alloc &) {
            // No room to queue it: its page's earlier changes and it are
            // applied now.
            return Settle(pSink, true) && pSink->Apply(dwTask);
        }
        return true;
    }
    // A page not in the pool is read by the apply's latch; only a page the
    // pool holds latched (being read ahead, or written) is waited for
    // later.
    if (!BUFPageLatched(pip.wFileId, pip.dwPageId)) {
        if (!pSink->Apply(dwTask))
            return false;
        if (!m_vWaits.empty() && ++m_dwSinceSettle >= kSettleEvery)
            return Settle(pSink, false);
        return true;
    }
    if (m_vWaits.size() >= m_dwMaxPages) {
        if (!Settle(pSink, false))
            return false;
        if (m_vWaits.size() >= m_dwMaxPages && !ApplyWaiting(pSink, 0))
            return false;
    }
    try {
        m_vWaits.push_back(Waiting{pip, lsn, {dwTask}});
    } catch (const std::bad_alloc &) {
        // No room to set it aside: applied now, waiting for the page.
        return Settle(pSink, true) && pSink->Apply(dwTask);
    }
    TM_g_lwParaRedoSetAside.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool TMParaWait::Settle(Sink *pSink, bool bAll)
{
    m_dwSinceSettle = 0;
    for (size_t i = 0; i < m_vWaits.size();) {
        if (bAll || !BUFPageLatched(m_vWaits[i].pip.wFileId, m_vWaits[i].pip.dwPageId)) {
            if (!ApplyWaiting(pSink, i))
                return false;
        } else {
            i++;
        }
    }
    return true;
}

bool TMParaWait::ApplyWaiting(Sink *pSink, size_t i)
{
    const std::vector<Count_t> vTasks = std::move(m_vWaits[i].vTasks);
    m_vWaits.erase(m_vWaits.begin() + (std::ptrdiff_t)i);
    for (Count_t t : vTasks)
        if (!pSink->Apply(t))
            return false;
    return true;
}
