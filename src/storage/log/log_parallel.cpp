// The parallel log scan: reader threads "logread_worker_%d" each load a
// chunk of DB_CFG_LOG_SINGLE_READ_BLOCKS blocks, decode it into records with
// their change-vector headers, and hand the chunk's result to one consumer,
// which takes the records back in LSN order, joined across chunk borders.
// Memory is bounded: readers wait while the decoded records held exceed
// DB_CFG_LOG_PARALLEL_MAX_RESULT_BYTES until the consumer, having freed what
// it passed with LOGParallelScanFreeMem, lets them go on.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "os/threadvar.h"
#include "src/storage/sm_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_thread.h"
#include "src/os/os_vmem.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log_internal.h"
#include "src/storage/log/log_parallel.h"
#include "src/storage/log/log_walk.h"
#include "src/storage/logrec/lr.h"

#define LOG_RECORD_HEADER_SIZE 24u
#define LOG_CV_HEAD_SIZE 9u
#define LOG_PARALLEL_MAX_READERS 256u

namespace {

struct RecordNode {
    Lsn_t lsnCur = 0;
    std::vector<Uint8_t> bytes; // expanded
    std::vector<ChangeVectorHeader_t> cvs;
};

// A record cut by a chunk border: the pieces on one side.
struct Fragment {
    bool bHas = false;
    Lsn_t lsn = 0; // LSN of the record (tail) / of the first piece (head)
    bool bComp = false;
    bool bEnds = false; // a head fragment that reaches the record's tail
    std::vector<Uint8_t> stored;
};

struct ReadResult {
    Lsn_t lsnStart = 0;
    Lsn_t lsnEnd = 0; // just past the chunk
    Fragment head;    // pieces ending a record begun in an earlier chunk
    Fragment tail;    // a record begun here and continued in the next chunk
    std::vector<std::unique_ptr<RecordNode>> records;
    bool bIsEndResult = false;
    Size64_t lwBytes = 0;
};

struct ParallelState {
    std::mutex mtxList; // the result list (and the size)
    std::map<Lsn_t, std::unique_ptr<ReadResult>> results;
    // Changed under mtxList; readers also poll it without the lock, so every
    // access is atomic.
    volatile Uint64_t lwListBytes = 0;
    std::mutex mtxNext; // next chunk to hand out
    Lsn_t lsnNextRead = 0;
    Lsn_t lsnRecoveryStart = 0;
    volatile Uint32_t byIsLoadComplete = 0;
    volatile Uint32_t byIsReadError = 0;
    volatile Uint32_t byIsReadWait = 0;
    Count32_t dwReaders = 0;
    std::vector<Thread_t> vThreads;
    Bool_t bArchFirst = FALSE;
};

ParallelState *LOG_m_pParallel = nullptr;

struct LogParallelScanHandle {
    Lsn_t lsnStartRead = 0;
    Lsn_t lsnNextAdd = 0;
    Uint64_t lwVerifyCode = 0;
    Uint64_t lwCurrentLVN = 0;
    bool bIsReachEnd = false;
    bool bIsScanTail = false;
    bool bStarted = false;
    Fragment pendingTail; // tail of the last result taken
    // Results taken by the consumer, in LSN order, and its records.
    std::vector<std::unique_ptr<ReadResult>> taken;
    std::vector<RecordNode *> list;
    size_t dwPos = 0;
    std::vector<std::unique_ptr<RecordNode>> joined; // records joined across borders
    std::vector<Uint8_t> work;
};

Size64_t chunk_bytes(void)
{
    return (Size64_t)DB_CFG_LOG_SINGLE_READ_BLOCKS * LOG_BLOCK_BYTES;
}

// Change-vector headers of one transaction record.
bool analyze_record(RecordNode *pNode)
{
    const std::vector<Uint8_t> &b = pNode->bytes;
    if (b.size() < LOG_RECORD_HEADER_SIZE)
        return false;
    Uint32_t dwTotalUsed = kv_get_le32(b.data() + 4);
    KvReader r(b.data() + LOG_RECORD_HEADER_SIZE, b.size() - LOG_RECORD_HEADER_SIZE);
    while (r.offset(b.data() + LOG_RECORD_HEADER_SIZE) < dwTotalUsed) {
        Uint32_t dwPage;
        Uint16_t wFile, wSize;
        Uint8_t byType;
        if (!r.le32(&dwPage) || !r.le16(&wFile) || !r.le16(&wSize) || !r.u8(&byType))
            return false;
        const Uint8_t *c = r.take(wSize);
        if (c == nullptr)
            return false;
        ChangeVectorHeader_t h;
        h.PageId.QuadPart = ~0ull;
        h.PageId.dwPageId = dwPage;
        h.PageId.wFileId = wFile;
        h.wLogSize = wSize;
        h.byLogType = byType;
        h.lwPageSeq = LRReadLogSeq((LogType_t)byType, wSize, c);
        pNode->cvs.push_back(h);
    }
    return true;
}

bool make_record(ReadResult *pRes, Lsn_t lsn, const Uint8_t *s, Size32_t n, bool bComp,
                 std::vector<Uint8_t> *pWork, std::vector<std::unique_ptr<RecordNode>> *pOut)
{
    auto node = std::make_unique<RecordNode>();
    node->lsnCur = lsn;
    if (bComp) {
        pWork->resize(LOG_MAX_RECORD_SIZE);
        Size32_t dwOut = 0;
        if (!log_expand_record((Caddr_t)s, n, TRUE, pWork->data(), LOG_MAX_RECORD_SIZE, &dwOut))
            return false;
        node->bytes.assign(pWork->begin(), pWork->begin() + dwOut);
    } else {
        node->bytes.assign(s, s + n);
    }
    if (!analyze_record(node.get()))
        return false;
    if (pRes != nullptr)
        pRes->lwBytes += node->bytes.size();
    pOut->push_back(std::move(node));
    return true;
}

// A chunk buffer as a block source.
struct ChunkSource {
    const Uint8_t *sBuffer;
    Lsn_t lsnStart;
    Lsn_t lsnEnd;
};

const Uint8_t *chunk_block(void *ctx, Lsn_t blk)
{
    ChunkSource *c = static_cast<ChunkSource *>(ctx);
    if (blk < c->lsnStart || blk >= c->lsnEnd)
        return nullptr;
    const Uint8_t *b = c->sBuffer + (blk - c->lsnStart);
    return log_block_lsn(b) == blk ? b : nullptr;
}

// Loads the chunk at Q into sBuffer from the online files (or the archive
// file); returns where the loaded blocks end.
Lsn_t load_chunk(Lsn_t Q, Caddr_t sBuffer, bool *pbError)
{
    Lsn_t lsn = Q, lsnEnd = Q + chunk_bytes();
    LogInfoP_t pli = LOG_g_pliLogInfo;
    while (lsn < lsnEnd) {
        Uint16_t wFile;
        Uint32_t dwSeg;
        if (LOG_m_pParallel->bArchFirst && log_archive_read_open()) {
            Lsn_t s, e;
            if (!log_archive_read_range(&s, &e) || lsn < s || lsn >= e)
                return lsn;
            Uint64_t n = (e - lsn) / LOG_BLOCK_BYTES;
            if (n > (lsnEnd - lsn) / LOG_BLOCK_BYTES)
                n = (lsnEnd - lsn) / LOG_BLOCK_BYTES;
            if (n > 100 * DB_CFG_LOG_IO_PAGE_NUM)
                n = 100 * DB_CFG_LOG_IO_PAGE_NUM;
            if (!log_read_archive_log(&pli->lafiLogArchivelFile, sBuffer + (lsn - Q),
                                      (lsn - s) / LOG_BLOCK_BYTES + 1, n)) {
                *pbError = true;
                return lsn;
            }
            lsn += n * LOG_BLOCK_BYTES;
            continue;
        }
        if (!log_file_seg_find_by_lsn_and_lock(lsn, &wFile, &dwSeg)) {
            ELOGSetLastError_(LOGERR_NOT_IN_LOG, (Uint64_t)lsn);
            return lsn;
        }
        LogFileIndexP_t pfi = &pli->alfiLogFileIndex[wFile];
        LogSegmentIndexP_t s = &pfi->plsiSegHeader[dwSeg];
        Uint64_t n = (s->lsnEndLSN - lsn) / LOG_BLOCK_BYTES;
        if (n > (lsnEnd - lsn) / LOG_BLOCK_BYTES)
            n = (lsnEnd - lsn) / LOG_BLOCK_BYTES;
        if (n > 100 * DB_CFG_LOG_IO_PAGE_NUM)
            n = 100 * DB_CFG_LOG_IO_PAGE_NUM;
        Bool_t bOk = log_read_log(pfi, sBuffer + (lsn - Q),
                                  s->lwStartBlock + 1 + (lsn - s->lsnStartLSN) / LOG_BLOCK_BYTES, n);
        OSReleaseMutexS(&pfi->rwlLogFileInfoLock);
        if (!bOk) {
            *pbError = true;
            return lsn;
        }
        log_add64(&logStat.lwLogRead, 1);
        lsn += n * LOG_BLOCK_BYTES;
    }
    return lsn;
}

// Decodes a loaded chunk into pRes.  FALSE on a decoding error.
bool decode_chunk(ReadResult *pRes, const Uint8_t *sBuffer, Lsn_t lsnLoaded, std::vector<Uint8_t> *pWork)
{
    const Lsn_t Q = pRes->lsnStart;
    ChunkSource src{sBuffer, Q, lsnLoaded};
    if (chunk_block(&src, Q) == nullptr) {
        pRes->bIsEndResult = true;
        return true;
    }
    std::vector<Uint8_t> stored(LOG_MAX_RECORD_SIZE);
    Lsn_t p = Q + LOG_BLOCK_HEAD_SIZE;
    const Uint8_t *b0 = sBuffer;
    Uint32_t t0 = log_piece_type(b0 + LOG_BLOCK_HEAD_SIZE);
    if (t0 == LR_CONTINUE || t0 == LR_TAIL) {
        LogWalk_t w{};
        w.sOut = stored.data();
        w.dwCapacity = LOG_MAX_RECORD_SIZE;
        w.bInSplit = TRUE;
        LRMode_t r = log_walk(&w, p, chunk_block, &src);
        if (r == LOG_READ_ERROR)
            return false;
        pRes->head.bHas = true;
        pRes->head.lsn = p;
        pRes->head.stored.assign(stored.begin(), stored.begin() + w.dwSize);
        if (r == LOG_READ_CONTINUE) {
            // The rest of the chunk continues one record: no record starts
            // here (or the log ends inside it).
            pRes->bIsEndResult = LOG_BLOCK_LSN(w.lsnStop) < Q + chunk_bytes();
            return true;
        }
        pRes->head.bEnds = true;
        p = w.lsnNext;
    }
    for (;;) {
        LogWalk_t w{};
        w.sOut = stored.data();
        w.dwCapacity = LOG_MAX_RECORD_SIZE;
        LRMode_t r = log_walk(&w, p, chunk_block, &src);
        if (r == LOG_READ_ERROR)
            return false;
        if (r == LOG_READ_CONTINUE) {
            bool bChunkEnd = LOG_BLOCK_LSN(w.lsnStop) >= Q + chunk_bytes();
            if (w.bInSplit && bChunkEnd) {
                pRes->tail.bHas = true;
                pRes->tail.lsn = w.lsnRecord;
                pRes->tail.bComp = w.bComp != FALSE;
                pRes->tail.stored.assign(stored.begin(), stored.begin() + w.dwSize);
            }
            // A block of the chunk that does not carry its LSN: the log
            // ends here, and a record cut there is not a record.
            if (!bChunkEnd)
                pRes->bIsEndResult = true;
            return true;
        }
        if (w.lsnRecord >= LOG_m_pParallel->lsnRecoveryStart &&
            !make_record(pRes, w.lsnRecord, stored.data(), w.dwSize, w.bComp != FALSE, pWork, &pRes->records))
            return false;
        p = w.lsnNext;
    }
}

Lsn_t next_chunk(void)
{
    std::lock_guard<std::mutex> g(LOG_m_pParallel->mtxNext);
    if (log_load32(&LOG_m_pParallel->byIsLoadComplete))
        return 0;
    Lsn_t Q = LOG_m_pParallel->lsnNextRead;
    LOG_m_pParallel->lsnNextRead += chunk_bytes();
    return Q;
}

void *log_parallel_read_thread(void *arg)
{
    ParallelState *ps = LOG_m_pParallel;
    (void)arg;
    Caddr_t sBuffer = OSVirtualAlloc((Size_t)chunk_bytes());
    std::vector<Uint8_t> work;
    if (sBuffer == nullptr) {
        log_store32(&ps->byIsReadError, 1);
        return nullptr;
    }
    while (!log_load32(&ps->byIsReadError)) {
        Lsn_t Q = next_chunk();
        if (Q == 0)
            break;
        bool bError = false;
        Lsn_t lsnLoaded = load_chunk(Q, sBuffer, &bError);
        if (bError) {
            log_store32(&ps->byIsReadError, 1);
            break;
        }
        auto res = std::make_unique<ReadResult>();
        res->lsnStart = Q;
        res->lsnEnd = Q + chunk_bytes();
        if (!decode_chunk(res.get(), sBuffer, lsnLoaded, &work)) {
            ELOGSetLastError_(LOGERR_NOT_IN_LOG, (Uint64_t)Q);
            log_store32(&ps->byIsReadError, 1);
            break;
        }
        bool bEnd = res->bIsEndResult;
        if (bEnd)
            log_store32(&ps->byIsLoadComplete, 1);
        Size64_t lwBytes = res->lwBytes;
        {
            std::lock_guard<std::mutex> g(ps->mtxList);
            ps->results[Q] = std::move(res);
            log_store64(&ps->lwListBytes, log_load64(&ps->lwListBytes) + lwBytes);
        }
        // Over the limit: wait until the consumer clears the flag (after it
        // freed something, or to let the chunk it needs be read).
        if (log_load64(&ps->lwListBytes) >= DB_CFG_LOG_PARALLEL_MAX_RESULT_BYTES) {
            log_store32(&ps->byIsReadWait, 1);
            while (!log_load32(&ps->byIsReadError) && log_load32(&ps->byIsReadWait))
                OSSleepEx(SLEEP_LOG_PARA_READ_RESULT_IS_FULL, 10, 0);
        }
        if (bEnd)
            break;
    }
    OSVirtualFree(sBuffer);
    return nullptr;
}

// TRUE when freeing up to the last record returned would give a result back.
bool consumer_can_free(const LogParallelScanHandle *h)
{
    if (h->dwPos == 0 || h->taken.empty())
        return false;
    return h->taken.front()->lsnEnd <= LOG_BLOCK_LSN(h->list[h->dwPos - 1]->lsnCur);
}

// Takes the result of chunk lsnNextAdd and the consecutive ones after it
// into the consumer's list.  FALSE on a read error or when the readers wait
// for memory while the chunk needed is missing.
bool fetch_results(LogParallelScanHandle *h, bool bWait)
{
    ParallelState *ps = LOG_m_pParallel;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(ps->mtxList);
            if (ps->results.count(h->lsnNextAdd) != 0)
                break;
        }
        if (log_load32(&ps->byIsReadError))
            return false;
        // Readers waiting for memory: the consumer is asked to free what it
        // has passed.  When that would free nothing (no record returned yet,
        // or only records of the chunk still in use), asking would repeat
        // for ever while the chunk it needs may be one no reader has taken:
        // the readers are let go for one more chunk each, so the limit is
        // passed by at most that much.
        if (log_load32(&ps->byIsReadWait)) {
            if (consumer_can_free(h)) {
                ELOGSetLastError_(LOGERR_PARALLEL_WAIT);
                return false;
            }
            log_store32(&ps->byIsReadWait, 0);
        }
        if (!bWait)
            return true;
        OSSleepEx(SLEEP_LOG_PARA_READ_NEXT_WAIT_RESULT, 1, 0);
    }
    std::lock_guard<std::mutex> g(ps->mtxList);
    for (;;) {
        auto it = ps->results.find(h->lsnNextAdd);
        if (it == ps->results.end())
            break;
        std::unique_ptr<ReadResult> res = std::move(it->second);
        ps->results.erase(it);
        // Join the previous tail with this chunk's head.
        if (h->pendingTail.bHas) {
            Fragment &t = h->pendingTail;
            if (!res->head.bHas) {
                // The log ended inside the record: it is not a record.
                t = Fragment();
            } else {
                t.stored.insert(t.stored.end(), res->head.stored.begin(), res->head.stored.end());
                if (res->head.bEnds) {
                    std::vector<std::unique_ptr<RecordNode>> one;
                    if (t.lsn >= ps->lsnRecoveryStart &&
                        !make_record(nullptr, t.lsn, t.stored.data(), (Size32_t)t.stored.size(), t.bComp,
                                     &h->work, &one)) {
                        log_store32(&ps->byIsReadError, 1);
                        return false;
                    }
                    for (auto &n : one) {
                        h->list.push_back(n.get());
                        h->joined.push_back(std::move(n));
                    }
                    t = Fragment();
                }
            }
        }
        for (auto &n : res->records)
            h->list.push_back(n.get());
        if (res->tail.bHas)
            h->pendingTail = res->tail;
        h->lsnNextAdd = res->lsnEnd;
        bool bEnd = res->bIsEndResult;
        h->taken.push_back(std::move(res));
        if (bEnd) {
            h->bIsReachEnd = true;
            h->pendingTail = Fragment();
            break;
        }
    }
    return true;
}

} // namespace

Handle_t LOGOpenParallelScan(Lsn_t lsnStart)
{
    if (LOG_m_pParallel != nullptr)
        return nullptr;
    Count_t dwReaders = DB_CFG_LOG_PARALLEL_READ_TREAD_NUMBER;
    if (dwReaders == 0)
        dwReaders = 1;
    if (dwReaders > LOG_PARALLEL_MAX_READERS)
        dwReaders = LOG_PARALLEL_MAX_READERS;
    if (DB_CFG_LOG_SINGLE_READ_BLOCKS == 0)
        DB_CFG_LOG_SINGLE_READ_BLOCKS = 20480;
    auto h = std::make_unique<LogParallelScanHandle>();
    auto ps = new ParallelState();
    Lsn_t start = lsnStart != 0 ? lsnStart : LOGGetRestartLsn();
    if (start == 0)
        start = LOG_FIRST_LSN;
    ps->lsnRecoveryStart = start;
    ps->lsnNextRead = LOG_BLOCK_LSN(start);
    ps->bArchFirst = SMVars() != nullptr && SMVars()->bTmBarchive;
    h->lsnStartRead = start;
    h->lsnNextAdd = LOG_BLOCK_LSN(start);
    DatabaseDesc_t db;
    if (CRFGetDatabaseDesc(&db)) {
        h->lwVerifyCode = db.lwVerifyCode;
        h->lwCurrentLVN = db.lwCurrentLVN;
    }
    LOG_m_pParallel = ps;
    ps->dwReaders = (Count32_t)dwReaders;
    for (Count_t i = 0; i < dwReaders; ++i) {
        char szName[32];
        snprintf(szName, sizeof szName, "logread_worker_%d", (int)i);
        Thread_t t = OSCreateThread(log_parallel_read_thread, (void *)(uintptr_t)i, 0, szName);
        if (t == 0) {
            // Without all its readers the scan could wait for a chunk nobody
            // reads: it is refused.
            log_store32(&ps->byIsReadError, 1);
            for (Thread_t x : ps->vThreads)
                OSWaitThreadToFinish(x);
            delete ps;
            LOG_m_pParallel = nullptr;
            return nullptr;
        }
        ps->vThreads.push_back(t);
    }
    return h.release();
}

Bool_t LOGParallelScanReadNext(Handle_t hScan, Caddr_t *psBuffer, Size32_t *pdwSize, Lsn_t *plsnScan,
                               Handle_t *phChangeVectors, Count32_t *pdwCount)
{
    LogParallelScanHandle *h = static_cast<LogParallelScanHandle *>(hScan);
    ParallelState *ps = LOG_m_pParallel;
    if (h == nullptr || ps == nullptr || log_load32(&ps->byIsReadError)) {
        *pdwSize = 1;
        return FALSE;
    }
    if (h->lsnStartRead == 0 || h->bIsScanTail) {
        *pdwSize = 0;
        return FALSE;
    }
    while (h->dwPos >= h->list.size()) {
        if (h->bIsReachEnd) {
            h->bIsScanTail = true;
            *pdwSize = 0;
            return FALSE;
        }
        if (!fetch_results(h, true)) {
            *pdwSize = 1;
            return FALSE;
        }
    }
    RecordNode *n = h->list[h->dwPos];
    *psBuffer = n->bytes.data();
    *pdwSize = (Size32_t)n->bytes.size();
    *plsnScan = n->lsnCur;
    *phChangeVectors = n->cvs.empty() ? nullptr : (Handle_t)n->cvs.data();
    *pdwCount = (Count32_t)n->cvs.size();
    h->dwPos++;
    return TRUE;
}

void LOGParallelScanFreeMem(Handle_t hScan, Caddr_t sBuffer)
{
    LogParallelScanHandle *h = static_cast<LogParallelScanHandle *>(hScan);
    ParallelState *ps = LOG_m_pParallel;
    if (h == nullptr || ps == nullptr || sBuffer == nullptr)
        return;
    size_t k = 0;
    while (k < h->list.size() && h->list[k]->bytes.data() != sBuffer)
        ++k;
    if (k == h->list.size())
        return;
    Lsn_t lsn = h->list[k]->lsnCur;
    // Every result whose whole chunk lies below that record goes; the
    // consumer's list keeps the records from that one on.
    Size64_t lwFreed = 0;
    size_t dwDrop = 0;
    while (dwDrop < h->taken.size() && h->taken[dwDrop]->lsnEnd <= LOG_BLOCK_LSN(lsn)) {
        lwFreed += h->taken[dwDrop]->lwBytes;
        ++dwDrop;
    }
    if (dwDrop == 0)
        return;
    h->list.erase(h->list.begin(), h->list.begin() + (ptrdiff_t)k);
    h->dwPos = h->dwPos >= k ? h->dwPos - k : 0;
    h->taken.erase(h->taken.begin(), h->taken.begin() + (ptrdiff_t)dwDrop);
    // Joined records below the kept one go too.
    size_t j = 0;
    while (j < h->joined.size() && h->joined[j]->lsnCur < lsn)
        ++j;
    h->joined.erase(h->joined.begin(), h->joined.begin() + (ptrdiff_t)j);
    {
        std::lock_guard<std::mutex> g(ps->mtxList);
        Size64_t lwHeld = log_load64(&ps->lwListBytes);
        log_store64(&ps->lwListBytes, lwHeld - (lwFreed < lwHeld ? lwFreed : lwHeld));
    }
    log_store32(&ps->byIsReadWait, 0);
}

void LOGCloseParallelScan(Handle_t hScan)
{
    LogParallelScanHandle *h = static_cast<LogParallelScanHandle *>(hScan);
    ParallelState *ps = LOG_m_pParallel;
    if (ps != nullptr) {
        log_store32(&ps->byIsReadError, 1);
        for (Thread_t t : ps->vThreads)
            OSWaitThreadToFinish(t);
        delete ps;
        LOG_m_pParallel = nullptr;
    }
    delete h;
}
