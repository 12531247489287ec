// A parallel redo worker's pages waiting for a latch (txn_rec_para.cpp).
//
// A worker applies the changes of one page in log order, but the changes of
// different pages in any order. So when the page of its next task is in the
// pool but latched by another thread (being read ahead, or written), the
// worker sets the task aside behind the page and goes on with the tasks of
// other pages; the page's later tasks queue behind it in log order. A page
// not in the pool is read by the apply's own latch, as before. Pages set
// aside are applied as soon as their latches come free; when as many pages
// as the worker's share wait, the one set aside first is applied, waiting
// for its latch; and everything set aside is applied before a task that is
// not a page change and before the worker finishes its handover. A worker
// thus waits for a page being read only when it has nothing else to do.
#pragma once

#include <atomic>
#include <vector>

#include "os/types.h"
#include "storage/log_type.h"
#include "storage/page.h"

// Percent of the pool the workers' pages set aside may come to together
// (each worker at least 4 and at most 64 pages); 0: each worker applies its
// tasks in order and waits for each page.
extern Count_t DB_CFG_TM_PARA_REDO_WAIT_PCT;

// Tasks the workers have set aside since the process started.
extern std::atomic<Uint64_t> TM_g_lwParaRedoSetAside;

// Pages one worker may keep waiting with dwWorkers workers over a pool of
// dwPoolPages (0 when setting them aside is off).
Count_t tm_para_wait_pages(Count_t dwPoolPages, Count_t dwWorkers);

class TMParaWait {
public:
    // Applies task dwTask of the worker's handover; false when it failed.
    class Sink {
    public:
        virtual bool Apply(Count_t dwTask) = 0;

    protected:
        ~Sink() = default;
    };

    explicit TMParaWait(Count_t dwMaxPages) : m_dwMaxPages(dwMaxPages) {}

    // Task dwTask at lsn changes page pip (bPage false: it changes no page,
    // and everything set aside is applied before it): applied now, or set
    // aside behind its page. False when an apply failed.
    bool Offer(Sink *pSink, Count_t dwTask, bool bPage, PageIdPart_t pip, Lsn_t lsn);
    // Applies what is set aside: the pages whose reads have ended, or with
    // bAll every page in the order they were set aside.
    bool Settle(Sink *pSink, bool bAll);
    // The LSN of the oldest task set aside, or lsnNone when none is.
    Lsn_t Oldest(Lsn_t lsnNone) const { return m_vWaits.empty() ? lsnNone : m_vWaits.front().lsnFirst; }
    bool Empty() const { return m_vWaits.empty(); }

private:
    struct Waiting {
        PageIdPart_t pip;
        Lsn_t lsnFirst;
        std::vector<Count_t> vTasks;
    };

    bool ApplyWaiting(Sink *pSink, size_t i);

    Count_t m_dwMaxPages;
    // In the order they were set aside, so the first holds the oldest task.
    std::vector<Waiting> m_vWaits;
    Count_t m_dwSinceSettle = 0;
};
