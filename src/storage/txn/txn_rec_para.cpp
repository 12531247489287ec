// Parallel analysis and parallel redo of instance recovery (redo mode 0).
//
// The analysis reads the log with the parallel scan and records every page
// change in the dirty-page table (block-written entries are not read: pages
// written before the crash stay listed and the redo finds them current).
//
// The redo: the reading thread (the opening thread) hands the change vectors
// out in task queues; worker w applies, queue by queue and in queue order,
// the tasks whose worker is w.  A page's changes all go to the worker of its
// page number, so each page sees its changes in log order.  A data-file
// creation, size change, drop or growth is applied by the reader itself
// once every worker has finished every queue handed out before it, so no
// change of a file is applied before the file exists or has grown, nor
// after it is gone.  A queue goes back to the reader once every worker has
// finished it; the log memory of its records is released only then.
//
// Within a handover a worker applies another page's tasks first when the
// page of its next task is latched by another thread (being read ahead, or
// written): the task waits behind its page, in log order with the page's
// later tasks (txn_rec_para_wait.h).
//
// Each worker may read ahead of its own tasks (txn_rec_para_ahead.h): before
// and while it applies a handover, a cursor walks its tasks there and in the
// queues handed over after it, and its window starts asynchronous reads of
// their pages, so a worker finds its pages read or being read instead of
// reading them one at a time, however far it is ahead of the others.  The
// read-ahead along the log runs in mode 0 only when these windows are off.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_heap.h"
#include "src/os/os_rlock.h"
#include "src/os/os_thread.h"
#include "src/os/os_waitstat.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_parallel.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/txn/txn_internal.h"
#include "src/storage/txn/txn_rec.h"
#include "src/storage/txn/txn_rec_ahead.h"
#include "src/storage/txn/txn_rec_para_ahead.h"
#include "src/storage/txn/txn_rec_para_wait.h"

Count_t DB_CFG_TM_PARA_REDO_WORKER_NUM = 4;
Count_t DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN = 2097152;
Count_t DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM = 4;

std::atomic<Uint32_t> TM_g_ParallelRedoStatus{0};
std::atomic<Bool32_t> TM_g_bRedoFalied{FALSE};
// The code and the text the first failing worker recorded, handed to the
// reader (the text carries the error's arguments, which the code alone
// cannot give back).
static std::atomic<Uint32_t> TM_m_dwRedoFailCode{0};
static std::mutex TM_m_mtxRedoFail;
static std::string TM_m_strRedoFailText;
std::atomic<void (*)(Bool_t bReader)> TM_g_pfnParaRedoStep{nullptr};

namespace {

constexpr Count_t kPollMs = 10;
// A queue is handed over once it holds this many tasks (or the queue
// length, when that is less): the workers start early, and since the reader
// reuses a queue only when every worker has finished it, no worker runs
// more than the queues' tasks ahead of another, which keeps the pages they
// latch near each other and near the read-ahead.
constexpr Count_t kHandoverTasks = 4096;
// Records between two releases of the parallel scan's memory in the analysis.
constexpr Count_t kAnalyzeFreeEvery = 1280;

struct ScanHolder {
    Handle_t h = nullptr;
    ~ScanHolder()
    {
        if (h != nullptr)
            LOGCloseParallelScan(h);
    }
};

// A worker's apply failed: the first failure's code and text are kept for
// the reader.
void para_record_failure()
{
    const Uint32_t dwCode = ELOGGetLastError();
    std::lock_guard<std::mutex> g(TM_m_mtxRedoFail);
    if (TM_m_dwRedoFailCode.load() != 0)
        return;
    TM_m_strRedoFailText = ELOGGetLastErrorMsg();
    TM_m_dwRedoFailCode.store(dwCode);
}

void para_step_hook(Bool_t bReader)
{
    if (void (*pfn)(Bool_t) = TM_g_pfnParaRedoStep.load(std::memory_order_relaxed); pfn != nullptr)
        pfn(bReader);
}

void poll_sleep(void)
{
    OSSleepEx(SLEEP_TM_RECOVERY_WORKING, kPollMs, 0);
}

// Where the reader and the workers wait for each other: a queue handed
// over wakes the workers, a queue finished wakes the reader; every wait
// also ends after the poll interval, so a wake-up missed costs no more
// than a poll.
struct ParaWake {
    std::mutex mtx;
    std::condition_variable cv;
    void Wait()
    {
        std::unique_lock<std::mutex> g(mtx);
        cv.wait_for(g, std::chrono::milliseconds(kPollMs));
    }
    void WakeAll()
    {
        std::lock_guard<std::mutex> g(mtx);
        cv.notify_all();
    }
};

// One change vector handed to a worker.
struct ParaRedoTask {
    Lsn_t lsnCur;
    const ChangeVectorHeader_t *pChangeVector;
    const Uint8_t *pLogRecord;
    Uint32_t dwLogContentOff; // from the record's start
};

// The task arrays grow with the tasks placed, up to the queue length: a
// recovery over a short log does not allocate (and free) queues sized for
// the longest one. Only the reader changes a queue, and only while it is
// not handed out, so the workers never see it grow.
//
// A queue's handovers are numbered 1, 2, ...: a worker takes handover n of
// a queue once lwHanded reaches n, and records n as the one it finished.
// Nothing is reset when the reader takes a queue back, so a worker that
// looks at a queue while the reader takes it back and fills it again cannot
// mistake the finished handover (or its emptied task list) for the next.
struct ParaRedoQueue {
    std::vector<ParaRedoTask> vTasks;
    std::vector<Uint32_t> vWorkerId;
    // Per worker: the last handover it finished.
    std::unique_ptr<std::atomic<Uint64_t>[]> palwWorkerDone;
    // Written by the reader before the handover.
    Count_t dwTaskCount = 0;
    std::atomic<Uint64_t> lwHanded{0};
    // The reader's own: handed over and not yet taken back.
    bool bOut = false;
};

struct ParaRedo {
    Count_t dwWorkers = 0;
    Count_t dwQueueLen = 0;
    std::vector<ParaRedoQueue> vQueues;
    std::vector<Thread_t> vThreads;
    // Pages each worker may hold read ahead of its own tasks.
    Count_t dwAheadPages = 0;
    // Pages each worker may set aside while another thread latches them
    // and it applies the tasks of other pages (0: in order).
    Count_t dwWaitPages = 0;
    ParaWake wake;
    // Per worker: everything before this LSN is applied (what the worker
    // also reports to the read-ahead).
    std::unique_ptr<std::atomic<Lsn_t>[]> palsnApplied;
    TMReadAhead ahead;
};

ParaRedo *TM_m_pParaRedo = nullptr;

// Worker w has applied everything before lsn. The tasks of one record
// share its LSN (a record changes up to a thousand pages): only a move to
// another LSN is reported, so the read-ahead, whose wake-up takes a lock
// the workers share, is not woken once a task for nothing.
void para_progress(ParaRedo *pr, Count_t w, Lsn_t lsn)
{
    if (pr->palsnApplied[w].load(std::memory_order_relaxed) == lsn)
        return;
    pr->palsnApplied[w].store(lsn, std::memory_order_relaxed);
    pr->ahead.Progress(w, lsn);
}

// The read-ahead along the log asks for a page only while the page's worker
// has not passed the change yet: the workers spread over the queues, and a
// page a worker ahead of the slowest one has applied already would be read
// again for nothing (and held until the slowest one passes it).
Bool_t para_readahead_filter(PageIdPart_t pip, Lsn_t lsn)
{
    const ParaRedo *pr = TM_m_pParaRedo;
    if (pr->palsnApplied[pip.dwPageId % pr->dwWorkers].load(std::memory_order_relaxed) > lsn)
        return FALSE;
    return tm_page_should_redo(pip, lsn);
}

// Whether every worker has finished the queue's last handover.
bool queue_done(const ParaRedoQueue &q, Count_t dwWorkers)
{
    const Uint64_t lwHanded = q.lwHanded.load(std::memory_order_acquire);
    for (Count_t w = 0; w < dwWorkers; w++)
        if (q.palwWorkerDone[w].load(std::memory_order_seq_cst) != lwHanded)
            return false;
    return true;
}

// Whether the task is a page change the replay applies (the others change
// no page, or skip it).
bool task_latches_page(const ParaRedoTask &t, PageIdPart_t *pip)
{
    const ChangeVectorHeader_t *cv = t.pChangeVector;
    if (cv->byLogType < 32)
        return false;
    pip->QuadPart = 0;
    pip->dwPageId = cv->PageId.dwPageId;
    pip->wFileId = cv->PageId.wFileId;
    return tm_page_should_redo(*pip, t.lsnCur) != FALSE;
}

// Applies one task on the calling thread.
Bool_t apply_task(const ParaRedoTask &t)
{
    const ChangeVectorHeader_t *cv = t.pChangeVector;
    const Uint8_t *sRec = t.pLogRecord;
    AcXid_t aXid;
    aXid.dwQuadPart = kv_get_le32(sRec + 12);
    const LogType_t byType = (LogType_t)cv->byLogType;
    const Uint8_t *sContent = sRec + t.dwLogContentOff;
    if (byType < 32)
        return LRRedoLogStruc(aXid, byType, cv->wLogSize, sContent, t.lsnCur);
    PageIdPart_t pip;
    pip.QuadPart = 0;
    pip.dwPageId = cv->PageId.dwPageId;
    pip.wFileId = cv->PageId.wFileId;
    if (!tm_page_should_redo(pip, t.lsnCur))
        return TRUE;
    PhyXid_t pXid;
    pXid.QuadPart = kv_get_le64(sRec + 16);
    return LRRedoLogPage(aXid, pXid, pip, byType, cv->wLogSize, sContent, kv_get_le32(sRec + 8), t.lsnCur);
}

// A worker's look-ahead: a cursor that walks the tasks of the handovers
// this worker has yet to apply, from the one it applies on to the ones
// handed over after it (at most a lap of the queues ahead, so never a
// handover the reader has not handed out yet or may take back), and offers
// the pages of its own tasks to its window.
class WorkerAhead {
public:
    WorkerAhead(ParaRedo *pr, Count_t w, const std::vector<Uint64_t> &vNext, Count_t dwBudget)
        : m_pr(pr), m_w(w), m_vNext(vNext), m_window(dwBudget)
    {
    }

    // Called while the worker holds handover lwSeq (its count of handovers
    // applied) of queue dwQueue: offers pages until the window is full or
    // the cursor meets a handover not handed out yet.
    void Advance(Count_t dwQueue, Uint64_t lwSeq)
    {
        const Count_t dwQueues = (Count_t)m_pr->vQueues.size();
        while (m_window.Room() != 0) {
            const Count_t qi = (dwQueue + m_dwAhead) % dwQueues;
            ParaRedoQueue &q = m_pr->vQueues[qi];
            if (m_dwAhead != 0 && !m_bHanded) {
                // Written before the handover's number: its tasks and count
                // are the reader's final ones.
                if (q.lwHanded.load(std::memory_order_acquire) < m_vNext[qi])
                    break;
                m_bHanded = true;
            }
            if (m_dwTask >= q.dwTaskCount) {
                if (m_dwAhead + 1 >= dwQueues)
                    break;
                m_dwAhead++;
                m_dwTask = 0;
                m_bHanded = false;
                continue;
            }
            if (q.vWorkerId[m_dwTask] == m_w) {
                const ParaRedoTask &t = q.vTasks[m_dwTask];
                m_window.Offer(Position(lwSeq + m_dwAhead, m_dwTask), t.pChangeVector,
                               t.pLogRecord + t.dwLogContentOff, t.lsnCur);
            }
            m_dwTask++;
        }
        m_window.Flush();
    }

    // The worker applied task dwTask of handover lwSeq.
    void Passed(Uint64_t lwSeq, Count_t dwTask) { m_window.Passed(Position(lwSeq, dwTask)); }

    // The worker finished its handover and moves to the next queue.
    void Finished(Uint64_t lwSeq)
    {
        m_window.Passed(Position(lwSeq, ~(Count32_t)0));
        if (m_dwAhead != 0) {
            m_dwAhead--;
        } else {
            m_dwTask = 0;
            m_bHanded = false;
        }
    }

    Count_t Room() const { return m_window.Room(); }

private:
    static Uint64_t Position(Uint64_t lwSeq, Count_t dwTask) { return lwSeq << 32 | (Count32_t)dwTask; }

    ParaRedo *m_pr;
    Count_t m_w;
    const std::vector<Uint64_t> &m_vNext;
    TMParaAhead m_window;
    // The cursor: m_dwAhead queues after the one applied, at task m_dwTask;
    // m_bHanded once that queue's handover was seen handed out.
    Count_t m_dwAhead = 0;
    Count_t m_dwTask = 0;
    bool m_bHanded = false;
};

// Tasks a worker applies between two moves of its look-ahead, and the room
// its window needs for a move: fewer pages would make batches too small to
// merge.
constexpr Count_t kAheadEvery = 32;
constexpr Count_t kAheadMinRoom = 16;

// Applies a worker's tasks of one handover, as its pages set aside let it
// (TMParaWait), and moves its look-ahead on.
class WorkerApply final : public TMParaWait::Sink {
public:
    WorkerApply(const ParaRedoQueue &q, WorkerAhead &ahead, Count_t dwQueue, Uint64_t lwSeq)
        : m_q(q), m_ahead(ahead), m_dwQueue(dwQueue), m_lwSeq(lwSeq)
    {
    }

    bool Apply(Count_t dwTask) override
    {
        if (!apply_task(m_q.vTasks[dwTask]))
            return false;
        m_ahead.Passed(m_lwSeq, dwTask);
        if (++m_dwApplied % kAheadEvery == 0 && m_ahead.Room() >= kAheadMinRoom)
            m_ahead.Advance(m_dwQueue, m_lwSeq);
        return true;
    }

private:
    const ParaRedoQueue &m_q;
    WorkerAhead &m_ahead;
    Count_t m_dwQueue;
    Uint64_t m_lwSeq;
    Count_t m_dwApplied = 0;
};

// The worker: queue after queue, its own tasks of each.
void *tm_para_redo_main(void *pArg)
{
    ParaRedo *pr = TM_m_pParaRedo;
    const Count_t w = (Count_t)(uintptr_t)pArg;
    while (TM_g_ParallelRedoStatus.load() == 1)
        poll_sleep();
    // The queues are handed over in turn and taken in turn: the handover
    // this worker waits for at each queue.
    std::vector<Uint64_t> vNext(pr->vQueues.size(), 1);
    WorkerAhead ahead(pr, w, vNext, pr->dwAheadPages);
    TMParaWait wait(pr->dwWaitPages);
    Count_t dwQueue = 0;
    // Handovers this worker has applied: the look-ahead's positions.
    Uint64_t lwSeq = 0;
    for (;;) {
        if (TM_g_ParallelRedoStatus.load() == 16)
            return nullptr;
        ParaRedoQueue &q = pr->vQueues[dwQueue];
        if (q.lwHanded.load(std::memory_order_acquire) < vNext[dwQueue]) {
            if (TM_g_ParallelRedoStatus.load() == 8) {
                // Everything was handed out: look once more, then end.
                if (q.lwHanded.load(std::memory_order_acquire) < vNext[dwQueue])
                    return nullptr;
                continue;
            }
            pr->wake.Wait();
            continue;
        }
        para_step_hook(FALSE);
        ahead.Advance(dwQueue, lwSeq);
        WorkerApply sink(q, ahead, dwQueue, lwSeq);
        bool bOk = true;
        for (Count_t i = 0; i < q.dwTaskCount && bOk; i++) {
            if (q.vWorkerId[i] != w)
                continue;
            const ParaRedoTask &t = q.vTasks[i];
            // Everything before the oldest task set aside is applied.
            para_progress(pr, w, wait.Oldest(t.lsnCur));
            PageIdPart_t pip;
            if (task_latches_page(t, &pip))
                bOk = wait.Offer(&sink, i, true, pip, t.lsnCur);
            else if (t.pChangeVector->byLogType < 32)
                bOk = wait.Offer(&sink, i, false, pip, t.lsnCur);
            // else: a page the replay skips
        }
        if (bOk)
            bOk = wait.Settle(&sink, true);
        if (!bOk) {
            para_record_failure();
            TM_g_bRedoFalied.store(TRUE);
            pr->wake.WakeAll();
            return nullptr;
        }
        // Everything of this worker up to the queue's last record is
        // applied.
        if (q.dwTaskCount != 0)
            para_progress(pr, w, q.vTasks[q.dwTaskCount - 1].lsnCur + 1);
        ahead.Finished(lwSeq++);
        // Sequentially consistent, as queue_done's loads: two workers
        // finishing together both see each other's mark.
        q.palwWorkerDone[w].store(vNext[dwQueue]++, std::memory_order_seq_cst);
        if (queue_done(q, pr->dwWorkers))
            pr->wake.WakeAll();
        dwQueue = (dwQueue + 1) % (Count_t)pr->vQueues.size();
    }
}

// The reader's side of the queues.
class Reader {
public:
    Reader(ParaRedo *pr, Handle_t hScan) : m_pr(pr), m_hScan(hScan) {}

    // Places one vector; FALSE when a worker failed, a structure change
    // could not be applied or the queue could not grow.
    bool Place(const ParaRedoTask &t, Uint32_t dwWorker)
    {
        ParaRedoQueue &q = m_pr->vQueues[m_dwCur];
        try {
            q.vTasks.push_back(t);
            q.vWorkerId.push_back(dwWorker);
        } catch (const std::bad_alloc &) {
            ELOGSetLastError_(OSERR_MEMORY_ALLOC, "parallel redo task queue", ENOMEM);
            return false;
        }
        m_pLastRecord = t.pLogRecord;
        if (++m_dwFill == m_pr->dwQueueLen || m_dwFill == kHandoverTasks)
            return Handover() && Advance();
        return true;
    }

    // Waits until every worker has finished every queue handed out
    // (the current one first, when it holds tasks), then releases their log
    // memory and goes on at the queue the workers wait at.
    bool Barrier()
    {
        const bool bHanded = m_dwFill != 0;
        if (bHanded && !Handover())
            return false;
        for (ParaRedoQueue &q : m_pr->vQueues) {
            if (!q.bOut)
                continue;
            while (!queue_done(q, m_pr->dwWorkers)) {
                if (TM_g_bRedoFalied.load())
                    return false;
                m_pr->wake.Wait();
            }
            Clear(q);
        }
        if (m_pLastRecord != nullptr)
            LOGParallelScanFreeMem(m_hScan, (Caddr_t)m_pLastRecord);
        if (bHanded)
            m_dwCur = (m_dwCur + 1) % (Count_t)m_pr->vQueues.size();
        m_dwFill = 0;
        return true;
    }

    // Hands the current queue over, also when it is empty (the end).
    bool Handover()
    {
        ParaRedoQueue &q = m_pr->vQueues[m_dwCur];
        q.dwTaskCount = m_dwFill;
        q.bOut = true;
        q.lwHanded.store(q.lwHanded.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        m_pr->wake.WakeAll();
        return !TM_g_bRedoFalied.load();
    }

    // Moves to the next queue once every worker has finished it.
    bool Advance()
    {
        m_dwCur = (m_dwCur + 1) % (Count_t)m_pr->vQueues.size();
        m_dwFill = 0;
        ParaRedoQueue &q = m_pr->vQueues[m_dwCur];
        if (q.bOut) {
            while (!queue_done(q, m_pr->dwWorkers)) {
                if (TM_g_bRedoFalied.load())
                    return false;
                m_pr->wake.Wait();
            }
            if (q.dwTaskCount != 0)
                LOGParallelScanFreeMem(m_hScan, (Caddr_t)q.vTasks[q.dwTaskCount - 1].pLogRecord);
            Clear(q);
        }
        return true;
    }

private:
    void Clear(ParaRedoQueue &q)
    {
        q.dwTaskCount = 0;
        q.vTasks.clear();
        q.vWorkerId.clear();
        q.bOut = false;
        para_step_hook(TRUE);
    }

    ParaRedo *m_pr;
    Handle_t m_hScan;
    Count_t m_dwCur = 0;
    Count_t m_dwFill = 0;
    const Uint8_t *m_pLastRecord = nullptr;
};

// Stops the workers and waits for them.
void stop_workers(ParaRedo *pr, Uint32_t dwStatus)
{
    TM_g_ParallelRedoStatus.store(dwStatus);
    pr->wake.WakeAll();
    for (Thread_t t : pr->vThreads)
        OSWaitThreadToFinish(t);
    pr->vThreads.clear();
}

// The vector heads of a record checked against its size; the content
// offset of each, from the record's start, into *pv.
bool content_offsets(const Uint8_t *sRec, Size32_t dwSize, Count32_t dwCount, std::vector<Uint32_t> *pv)
{
    pv->clear();
    if (dwSize < LR_RECORD_HEADER_SIZE)
        return false;
    const Size32_t dwEnd = LR_RECORD_HEADER_SIZE + kv_get_le32(sRec + 4);
    if (dwEnd > dwSize)
        return false;
    Size32_t dwOff = LR_RECORD_HEADER_SIZE;
    for (Count32_t i = 0; i < dwCount; i++) {
        if (dwEnd - dwOff < LR_VECTOR_HEAD_SIZE)
            return false;
        const Size16_t wSize = kv_get_le16(sRec + dwOff + 6);
        if (dwEnd - dwOff - LR_VECTOR_HEAD_SIZE < wSize)
            return false;
        pv->push_back(dwOff + LR_VECTOR_HEAD_SIZE);
        dwOff += LR_VECTOR_HEAD_SIZE + wSize;
    }
    return true;
}

// One record of the parallel scan with its change-vector headers.
struct ParaRecord {
    Uint8_t *pRec = nullptr;
    Size32_t dwSize = 0;
    Lsn_t lsn = 0;
    Handle_t hCv = nullptr;
    Count32_t dwCount = 0;
    // FALSE at the end of the log or on a failure (the last error says
    // which; it is cleared before the read).
    bool Read(Handle_t hScan)
    {
        ELOGClearLastError();
        return tm_log_read_next_parallel(hScan, &pRec, &dwSize, &lsn, &hCv, &dwCount) != FALSE;
    }
};

} // namespace

Bool_t tm_log_read_next_parallel(Handle_t hScan, Uint8_t **ppLogRecordLog, Size32_t *pdwDataSize,
                                 Lsn_t *plsnCur, Handle_t *phHandle, Count32_t *pdwCount)
{
    if (!LOGParallelScanReadNext(hScan, (Caddr_t *)ppLogRecordLog, pdwDataSize, plsnCur, phHandle, pdwCount))
        return FALSE;
    return *pdwDataSize == 0 || *pdwDataSize >= LR_RECORD_HEADER_SIZE;
}

Bool_t tm_analyze_redo_log_parallel(void)
{
    const Lsn_t lsnRestart = LOGGetRestartLsn();
    TM_g_relRedoEndLsn = lsnRestart;
    ScanHolder scan;
    scan.h = LOGOpenParallelScan(lsnRestart);
    if (scan.h == nullptr)
        return FALSE;
    Count_t dwSince = 0;
    Uint8_t *pLast = nullptr;
    std::vector<Uint32_t> vOff;
    for (;;) {
        ParaRecord rec;
        if (!rec.Read(scan.h)) {
            if (ELOGGetLastError() == LOGERR_PARALLEL_WAIT) {
                if (pLast != nullptr)
                    LOGParallelScanFreeMem(scan.h, (Caddr_t)pLast);
                continue;
            }
            if (rec.dwSize == 0 && ELOGGetLastError() != LOGERR_FILE_IO) {
                TM_g_rslRedoStartLsn = tm_get_dpt_minlsn();
                LOGCloseParallelScan(scan.h);
                scan.h = nullptr;
                return LOGReset(TM_g_relRedoEndLsn, FALSE);
            }
            return FALSE;
        }
        if (rec.dwSize == 0)
            continue;
        if (++dwSince >= kAnalyzeFreeEvery) {
            LOGParallelScanFreeMem(scan.h, (Caddr_t)rec.pRec);
            dwSince = 0;
        }
        const ChangeVectorHeader_t *cv = static_cast<const ChangeVectorHeader_t *>(rec.hCv);
        if (!content_offsets(rec.pRec, rec.dwSize, rec.dwCount, &vOff)) {
            ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)0, (Uint32_t)rec.dwSize);
            return FALSE;
        }
        for (Count32_t i = 0; i < rec.dwCount; i++) {
            PageIdPart_t pip;
            pip.QuadPart = 0;
            pip.dwPageId = cv[i].PageId.dwPageId;
            pip.wFileId = cv[i].PageId.wFileId;
            tm_analyze_one_log((LogType_t)cv[i].byLogType, pip, rec.lsn, cv[i].lwPageSeq, rec.pRec + vOff[i],
                               cv[i].wLogSize);
        }
        TM_g_relRedoEndLsn = rec.lsn;
        pLast = rec.pRec;
    }
}

Bool_t tm_redo_logs_parallel(void)
{
    const Count_t dwWorkers = DB_CFG_TM_PARA_REDO_WORKER_NUM == 0 ? 1 : DB_CFG_TM_PARA_REDO_WORKER_NUM;
    const Count_t dwQueues = DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM < 2 ? 2 : DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM;
    const Count_t dwLen = DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN == 0 ? 1 : DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN;
    std::unique_ptr<ParaRedo> pr(new (std::nothrow) ParaRedo);
    if (!pr)
        return FALSE;
    pr->dwWorkers = dwWorkers;
    pr->dwQueueLen = dwLen;
    pr->dwAheadPages =
        (Count_t)((Uint64_t)DB_CFG_BUF_DATA_BUFFER_PAGES * DB_CFG_TM_PARA_REDO_AHEAD_PCT / 100 / dwWorkers);
    // The workers' own read-ahead keeps their tasks in order (its window
    // follows the tasks applied); so does a single worker, whose pages the
    // read-ahead along the log reads in the order it needs them (going on
    // past a page being read ahead only moves it onto pages not read yet,
    // which measured slower).
    pr->dwWaitPages = pr->dwAheadPages == 0 && dwWorkers > 1
                          ? tm_para_wait_pages(DB_CFG_BUF_DATA_BUFFER_PAGES, dwWorkers)
                          : 0;
    pr->palsnApplied.reset(new (std::nothrow) std::atomic<Lsn_t>[dwWorkers]);
    if (!pr->palsnApplied)
        return FALSE;
    for (Count_t w = 0; w < dwWorkers; w++)
        pr->palsnApplied[w].store(TM_g_rslRedoStartLsn);
    pr->vQueues = std::vector<ParaRedoQueue>(dwQueues);
    for (ParaRedoQueue &q : pr->vQueues) {
        q.palwWorkerDone.reset(new (std::nothrow) std::atomic<Uint64_t>[dwWorkers]);
        if (!q.palwWorkerDone)
            return FALSE;
        for (Count_t w = 0; w < dwWorkers; w++)
            q.palwWorkerDone[w].store(0);
    }
    TM_m_pParaRedo = pr.get();
    TM_g_ParallelRedoStatus.store(1);
    TM_g_bRedoFalied.store(FALSE);
    {
        std::lock_guard<std::mutex> g(TM_m_mtxRedoFail);
        TM_m_dwRedoFailCode.store(0);
        TM_m_strRedoFailText.clear();
    }
    // The read-ahead's filter looks at the workers' progress through
    // TM_m_pParaRedo: the thread ends first.
    struct Cleanup {
        ParaRedo *p;
        ~Cleanup()
        {
            p->ahead.Stop();
            TM_m_pParaRedo = nullptr;
        }
    } cleanup{pr.get()};
    for (Count_t w = 0; w < dwWorkers; w++) {
        char szName[40];
        snprintf(szName, sizeof szName, "Parallel_redo_worker_%d", (int)w);
        Thread_t t = OSCreateThread(tm_para_redo_main, (void *)(uintptr_t)w, 0, szName);
        if (t == 0) {
            stop_workers(pr.get(), 16);
            return FALSE;
        }
        pr->vThreads.push_back(t);
    }
    ScanHolder scan;
    scan.h = LOGOpenParallelScan(TM_g_rslRedoStartLsn);
    if (scan.h == nullptr) {
        stop_workers(pr.get(), 16);
        return FALSE;
    }
    // The workers' own windows read what each of them needs next; the read
    // along the log, which can run only as far ahead as the slowest worker
    // allows, serves them when those are off.
    if (pr->dwAheadPages == 0)
        (void)pr->ahead.Start(TM_g_rslRedoStartLsn, dwWorkers, para_readahead_filter);
    TM_g_ParallelRedoStatus.store(2);
    Reader rd(pr.get(), scan.h);
    std::vector<Uint32_t> vOff;
    bool bOk = true;
    for (;;) {
        ParaRecord rec;
        if (!rec.Read(scan.h)) {
            if (ELOGGetLastError() == LOGERR_PARALLEL_WAIT) {
                // The readers wait for memory: let the workers finish what
                // was handed out and release it.
                if (!rd.Barrier()) {
                    bOk = false;
                    break;
                }
                continue;
            }
            bOk = rec.dwSize == 0 && ELOGGetLastError() != LOGERR_FILE_IO;
            if (bOk)
                (void)rd.Handover();
            break;
        }
        if (rec.dwSize == 0)
            continue;
        if (!content_offsets(rec.pRec, rec.dwSize, rec.dwCount, &vOff)) {
            ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)0, (Uint32_t)rec.dwSize);
            bOk = false;
            break;
        }
        const ChangeVectorHeader_t *cv = static_cast<const ChangeVectorHeader_t *>(rec.hCv);
        for (Count32_t i = 0; i < rec.dwCount && bOk; i++) {
            if (TM_g_bRedoFalied.load()) {
                bOk = false;
                break;
            }
            const ParaRedoTask t{rec.lsn, &cv[i], rec.pRec, vOff[i]};
            if (tm_is_file_change(cv[i].byLogType)) {
                // Applied here once everything before it is applied; the
                // changes after it are handed out only afterwards.
                bOk = rd.Barrier();
                if (bOk) {
                    TMReadAhead::FileChange g(&pr->ahead);
                    bOk = apply_task(t);
                }
                continue;
            }
            bOk = rd.Place(t, cv[i].PageId.dwPageId % dwWorkers);
        }
        if (!bOk)
            break;
    }
    if (bOk) {
        TM_g_ParallelRedoStatus.store(8);
        pr->wake.WakeAll();
        for (Thread_t t : pr->vThreads)
            OSWaitThreadToFinish(t);
        pr->vThreads.clear();
        if (TM_g_bRedoFalied.load())
            bOk = false;
    }
    if (!bOk) {
        // The reader's own error, kept across the workers' stop.
        const Uint32_t dwErr = ELOGGetLastError();
        const std::string strErr = dwErr != 0 ? ELOGGetLastErrorMsg() : "";
        stop_workers(pr.get(), 16);
        std::lock_guard<std::mutex> g(TM_m_mtxRedoFail);
        if (TM_g_bRedoFalied.load() && TM_m_dwRedoFailCode.load() != 0)
            ELOGSetLastErrorText(TM_m_dwRedoFailCode.load(), TM_m_strRedoFailText.c_str());
        else if (dwErr != 0)
            ELOGSetLastErrorText(dwErr, strErr.c_str());
    }
    return bOk ? TRUE : FALSE;
}
