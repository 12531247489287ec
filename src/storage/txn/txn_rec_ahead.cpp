// Read-ahead along the log for redo (txn_rec_ahead.h).
//
// The thread reads records with its own serial scan. Each page a change
// vector names is checked (file open, page inside the file, change not
// older than the file's incarnation, not asked for already, not buffered:
// a buffered page only gets a touch) and collected; a batch is handed to
// the pool's prefetch, which sorts it, merges neighbouring pages into runs
// and reads each run with one asynchronous read. Every batch is remembered
// with the LSN of its last record: once every applier has passed that LSN
// its pages leave the window and may be asked for again. The thread waits
// while it is the window's length of log ahead of the slowest applier or
// while the frames it holds that no applier has latched yet reach
// `DB_CFG_TM_REDO_READAHEAD_HOLD_PCT` of the pool.
#include "src/storage/txn/txn_rec_ahead.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <new>
#include <unordered_set>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_file.h"
#include "src/os/os_rlock.h"
#include "src/os/os_thread.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/sm_threadvar.h"
#include "src/storage/tablespace/ts.h"

Count_t DB_CFG_TM_REDO_READAHEAD_KB = 8192;
Count_t DB_CFG_TM_REDO_READAHEAD_HOLD_PCT = 10;
std::atomic<Uint64_t> TM_g_lwRedoReadAheadPages{0};

bool tm_is_file_change(Uint32_t dwType)
{
    return dwType == LR_CREATE_TABLESPACE || dwType == LR_SET_DATAFILE_SIZE || dwType == LR_DROP_DATAFILE ||
           dwType == LR_FHDR_SET_DATAFILE_SIZE;
}

bool tm_record_changes_files(const Uint8_t *sRec, Size32_t dwSize)
{
    if (dwSize < LR_RECORD_HEADER_SIZE)
        return false;
    const Size32_t dwEnd = LR_RECORD_HEADER_SIZE + kv_get_le32(sRec + 4);
    if (dwEnd > dwSize)
        return false;
    for (Size32_t dwOff = LR_RECORD_HEADER_SIZE; dwEnd - dwOff >= LR_VECTOR_HEAD_SIZE;) {
        const Uint8_t *h = sRec + dwOff;
        const Size16_t wSize = kv_get_le16(h + 6);
        if (dwEnd - dwOff - LR_VECTOR_HEAD_SIZE < wSize)
            return false;
        if (tm_is_file_change(h[8]))
            return true;
        dwOff += LR_VECTOR_HEAD_SIZE + wSize;
    }
    return false;
}

namespace {

// Pages handed to the pool at once.
constexpr size_t kBatchPages = 256;
// How long the thread sleeps when it waits for the appliers (it is also
// woken when one of them moves while it waits).
constexpr auto kWait = std::chrono::milliseconds(2);

Uint64_t page_key(Id16_t wFileId, Id32_t dwPageId)
{
    return (Uint64_t)wFileId << 32 | dwPageId;
}

// A batch handed to the pool: its pages leave the window once every
// applier has passed lsnLast.
struct Issued {
    Lsn_t lsnLast;
    std::vector<Uint64_t> vKeys;
};

} // namespace

struct TMReadAheadState {
    Lsn_t lsnStart = 0;
    TMReadAheadFilterFn_t pfnFilter = nullptr;
    bool bArchive = false; // the scan reads the archive file set for reading first
    Uint64_t lwWindowBytes = 0;
    size_t nMaxPages = 0;
    std::unique_ptr<std::atomic<Lsn_t>[]> palsnApplied;
    Count_t dwAppliers = 0;
    std::atomic<bool> bStop{false};
    std::atomic<bool> bWaiting{false};
    std::mutex mtxWake;
    std::condition_variable cvWake;
    // Held while the thread checks files and issues a batch, and by an
    // applier around a file change.
    std::mutex mtxFiles;
    Thread_t hThread = 0;

    // The window: pages asked for and not yet passed by every applier.
    std::unordered_set<Uint64_t> setAsked;
    std::deque<Issued> dqIssued;
    std::vector<Uint64_t> vBatch;
    Lsn_t lsnBatchLast = 0;

    Lsn_t Applied() const
    {
        Lsn_t lsn = palsnApplied[0].load(std::memory_order_relaxed);
        for (Count_t i = 1; i < dwAppliers; i++)
            lsn = std::min(lsn, palsnApplied[i].load(std::memory_order_relaxed));
        return lsn;
    }

    // Drops the batches every applier has passed; their pages that no
    // applier latched (the replay skipped them) are let go.
    void Retire(Lsn_t lsnApplied)
    {
        while (!dqIssued.empty() && dqIssued.front().lsnLast < lsnApplied) {
            for (Uint64_t k : dqIssued.front().vKeys) {
                setAsked.erase(k);
                BUFReadAheadRelease((Id16_t)(k >> 32), (Id32_t)k);
            }
            dqIssued.pop_front();
        }
    }

    // Whether the page of one change is worth reading ahead; the file lock
    // is held.
    bool Wanted(Id16_t wFileId, Id32_t dwPageId, Uint64_t lwSeq, Lsn_t lsn)
    {
        if (TSGetDataFileSeq(wFileId) >= lwSeq)
            return false; // the replay skips it
        if (pfnFilter != nullptr) {
            PageIdPart_t pip;
            pip.QuadPart = 0;
            pip.wFileId = wFileId;
            pip.dwPageId = dwPageId;
            if (!pfnFilter(pip, lsn))
                return false;
        }
        const Handle_t h = TSGetFileHandle(wFileId);
        if (h == nullptr || dwPageId >= OSGetFileSize(h))
            return false; // the file is created or grown later in the log
        if (setAsked.count(page_key(wFileId, dwPageId)) != 0)
            return false;
        // Buffered already: nothing to read and nothing to hold, only a
        // touch so the pool keeps it a while longer.
        return !BUFReadAheadTouch(wFileId, dwPageId);
    }

    // Frames held for the appliers and not yet latched by them, with the
    // pages collected for the next batch.
    bool Full() const { return BUFReadAheadHeld() + vBatch.size() >= nMaxPages; }

    // Hands the collected pages to the pool.
    void Flush()
    {
        if (vBatch.empty())
            return;
        std::vector<PageIdPart_t> v;
        v.reserve(vBatch.size());
        for (Uint64_t k : vBatch) {
            PageIdPart_t pip;
            pip.QuadPart = 0;
            pip.wFileId = (Id16_t)(k >> 32);
            pip.dwPageId = (Id32_t)k;
            v.push_back(pip);
        }
        {
            std::lock_guard<std::mutex> g(mtxFiles);
            (void)BUFReadAheadPages((Count32_t)v.size(), v.data());
        }
        TM_g_lwRedoReadAheadPages.fetch_add(vBatch.size(), std::memory_order_relaxed);
        dqIssued.push_back(Issued{lsnBatchLast, std::move(vBatch)});
        vBatch.clear();
    }

    // Collects the pages of one record from the vector at *pdwOff on;
    // false when the window is full first (*pdwOff is then the vector to go
    // on at), so a record that changes more pages than the window holds is
    // read ahead as the appliers make room.
    bool Collect(const Uint8_t *sRec, Size32_t dwSize, Lsn_t lsn, Size32_t *pdwOff)
    {
        if (dwSize < LR_RECORD_HEADER_SIZE)
            return true;
        const Size32_t dwEnd = LR_RECORD_HEADER_SIZE + kv_get_le32(sRec + 4);
        if (dwEnd > dwSize)
            return true;
        std::lock_guard<std::mutex> g(mtxFiles);
        for (Size32_t &dwOff = *pdwOff; dwEnd - dwOff >= LR_VECTOR_HEAD_SIZE;) {
            if (Full())
                return false;
            const Uint8_t *h = sRec + dwOff;
            const Size16_t wSize = kv_get_le16(h + 6);
            if (dwEnd - dwOff - LR_VECTOR_HEAD_SIZE < wSize)
                return true;
            const LogType_t byType = (LogType_t)h[8];
            const Uint8_t *sContent = h + LR_VECTOR_HEAD_SIZE;
            dwOff += LR_VECTOR_HEAD_SIZE + wSize;
            if ((Uint32_t)byType < (Uint32_t)LR_SMO_START || wSize < LR_PAGE_SEQ_SIZE)
                continue;
            const Id32_t dwPageId = kv_get_le32(h);
            const Id16_t wFileId = kv_get_le16(h + 4);
            if (!Wanted(wFileId, dwPageId, kv_get_le64(sContent), lsn))
                continue;
            const Uint64_t k = page_key(wFileId, dwPageId);
            setAsked.insert(k);
            vBatch.push_back(k);
            lsnBatchLast = lsn;
        }
        return true;
    }

    // Waits until the appliers are near enough, or the stop; false on the
    // stop.
    bool WaitFor(Lsn_t lsnNext)
    {
        for (;;) {
            if (bStop.load())
                return false;
            const Lsn_t lsnApplied = Applied();
            Retire(lsnApplied);
            if (lsnNext < lsnApplied + lwWindowBytes && !Full())
                return true;
            // The appliers may wait for what is collected: it goes first.
            if (!vBatch.empty()) {
                Flush();
                continue;
            }
            std::unique_lock<std::mutex> g(mtxWake);
            bWaiting.store(true);
            cvWake.wait_for(g, kWait);
            bWaiting.store(false);
        }
    }

    void Run()
    {
        std::unique_ptr<Uint8_t[]> buf(new (std::nothrow) Uint8_t[LOG_MAX_RECORD_SIZE]);
        if (!buf)
            return;
        // As the replay of an archive file reads it: the archive file before
        // the online logs; its end ends the scan.
        if (SMThreadVarP_t pVars = SMVars(); bArchive && pVars != nullptr)
            pVars->bTmBarchive = TRUE;
        Handle_t hScan = LOGOpenScan(lsnStart);
        if (hScan == nullptr)
            return;
        for (;;) {
            Size32_t dwSize = LOG_MAX_RECORD_SIZE;
            Lsn_t lsn = 0;
            // The end of the log, a damaged record or a read error end the
            // read-ahead; the appliers meet them on their own.
            if (!LOGReadNext(hScan, buf.get(), &dwSize, &lsn))
                break;
            Size32_t dwOff = LR_RECORD_HEADER_SIZE;
            bool bStopped = false;
            do {
                bStopped = !WaitFor(lsn);
            } while (!bStopped && !Collect(buf.get(), dwSize, lsn, &dwOff));
            if (bStopped)
                break;
            if (vBatch.size() >= kBatchPages)
                Flush();
        }
        (void)LOGCloseScan(hScan);
        // What is collected is still read; the holds go as the appliers
        // pass them, and whatever is left at the stop.
        Flush();
        while (!bStop.load() && !dqIssued.empty()) {
            Retire(Applied());
            std::unique_lock<std::mutex> g(mtxWake);
            bWaiting.store(true);
            cvWake.wait_for(g, kWait);
            bWaiting.store(false);
        }
        Retire(~(Lsn_t)0);
    }
};

namespace {

void *tm_readahead_main(void *pArg)
{
    static_cast<TMReadAheadState *>(pArg)->Run();
    return nullptr;
}

} // namespace

TMReadAhead::TMReadAhead() = default;

TMReadAhead::~TMReadAhead()
{
    Stop();
}

bool TMReadAhead::Start(Lsn_t lsnStart, Count_t dwAppliers, TMReadAheadFilterFn_t pfnFilter, bool bArchive)
{
    Stop();
    if (DB_CFG_TM_REDO_READAHEAD_KB == 0 || dwAppliers == 0)
        return false;
    std::unique_ptr<TMReadAheadState> p(new (std::nothrow) TMReadAheadState);
    if (!p)
        return false;
    p->palsnApplied.reset(new (std::nothrow) std::atomic<Lsn_t>[dwAppliers]);
    if (!p->palsnApplied)
        return false;
    for (Count_t i = 0; i < dwAppliers; i++)
        p->palsnApplied[i].store(lsnStart);
    p->dwAppliers = dwAppliers;
    p->lsnStart = lsnStart;
    p->pfnFilter = pfnFilter;
    p->bArchive = bArchive;
    p->lwWindowBytes = (Uint64_t)DB_CFG_TM_REDO_READAHEAD_KB * 1024;
    p->nMaxPages =
        std::max<size_t>((size_t)DB_CFG_BUF_DATA_BUFFER_PAGES * DB_CFG_TM_REDO_READAHEAD_HOLD_PCT / 100, 1);
    p->hThread = OSCreateThread(tm_readahead_main, p.get(), 0, "redo_readahead");
    if (p->hThread == 0)
        return false;
    m_p = std::move(p);
    return true;
}

void TMReadAhead::Progress(Count_t dwSlot, Lsn_t lsn)
{
    TMReadAheadState *p = m_p.get();
    if (p == nullptr || dwSlot >= p->dwAppliers)
        return;
    p->palsnApplied[dwSlot].store(lsn, std::memory_order_relaxed);
    if (p->bWaiting.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> g(p->mtxWake);
        p->cvWake.notify_one();
    }
}

void TMReadAhead::Stop()
{
    if (!m_p)
        return;
    m_p->bStop.store(true);
    {
        std::lock_guard<std::mutex> g(m_p->mtxWake);
        m_p->cvWake.notify_one();
    }
    OSWaitThreadToFinish(m_p->hThread);
    m_p.reset();
}

TMReadAhead::FileChange::FileChange(TMReadAhead *p) : m_p(p != nullptr ? p->m_p.get() : nullptr)
{
    if (m_p != nullptr)
        m_p->mtxFiles.lock();
}

TMReadAhead::FileChange::~FileChange()
{
    if (m_p != nullptr)
        m_p->mtxFiles.unlock();
}
