// A parallel redo worker's reads ahead of its own tasks.
//
// The worker offers the pages of the tasks it is about to apply, each with
// the task's position in the worker's own order (a number that only
// grows); the window asks the pool for the pages it does not hold yet in
// batches (`BUFReadAheadPages`: asynchronous reads of merged runs, the
// frames held against the free scanner until they are latched) and keeps
// at most its budget of pages asked and not yet passed. As the worker
// applies its tasks it reports its position; the pages of the tasks up to
// there leave the window (their holds are let go), which makes room for
// the next ones. A page in the window is not asked again. Nothing here
// decides the replay: a page not asked, or whose read failed, is read by
// the worker's own latch.
//
// Pages are offered only while the worker holds an unfinished handover,
// so no file is created, resized or dropped meanwhile (the reader applies
// such changes only once every worker has finished every queue).
#pragma once

#include <atomic>
#include <deque>
#include <unordered_set>
#include <vector>

#include "os/types.h"
#include "storage/log_type.h"
#include "storage/page.h"

// Percent of the pool the workers of parallel redo may hold in pages read
// ahead of their own tasks, shared evenly among them; 0 (the default)
// switches it off, and the read-ahead along the log serves them instead.
extern Count_t DB_CFG_TM_PARA_REDO_AHEAD_PCT;

// Pages the workers' windows have asked the pool for since the process
// started.
extern std::atomic<Uint64_t> TM_g_lwParaRedoAheadPages;

class TMParaAhead {
public:
    // dwBudget pages at most in the window; 0 asks for nothing.
    explicit TMParaAhead(Count_t dwBudget) : m_dwBudget(dwBudget) {}
    TMParaAhead(const TMParaAhead &) = delete;
    TMParaAhead &operator=(const TMParaAhead &) = delete;
    // Lets go of the pages still held (a worker that stopped early).
    ~TMParaAhead();

    // Pages that may still be offered before the window is full.
    Count_t Room() const
    {
        return m_dwBudget > m_dqAsked.size() ? m_dwBudget - (Count_t)m_dqAsked.size() : 0;
    }
    // The page of the vector cv (its content at sContent) of a task at
    // position lwPos and log position lsn: collected for the next batch
    // unless the replay would not latch it for that task (a free type, a
    // change older than its file's incarnation, a page recovery does not
    // redo), it lies past its file's end or in a file not open, or it is in
    // the window already.
    void Offer(Uint64_t lwPos, const ChangeVectorHeader_t *cv, const Uint8_t *sContent, Lsn_t lsn);
    // Hands the collected pages to the pool.
    void Flush();
    // Every task up to and including lwPos is applied.
    void Passed(Uint64_t lwPos);

private:
    struct Asked {
        Uint64_t lwPos;
        Uint64_t lwKey;
    };
    Count_t m_dwBudget;
    std::deque<Asked> m_dqAsked;
    std::unordered_set<Uint64_t> m_setAsked;
    std::vector<PageIdPart_t> m_vBatch;
};
