// Instance recovery: analysis of the log from the restart LSN into the
// dirty-page table, prefetch of the listed pages, redo from the lowest LSN
// any of them needs, then a checkpoint.  Nothing is undone here.
#include "src/storage/txn/txn_rec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_aio.h"
#include "src/os/os_elog.h"
#include "src/os/os_rlock.h"
#include "src/os/os_timeconv.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_print.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/logrec/lr_type.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/txn/txn_internal.h"
#include "src/storage/txn/txn_rec_ahead.h"

Lsn_t TM_g_rslRedoStartLsn = 0;
Count_t DB_CFG_TM_REDO_MODE = 0;

namespace {

constexpr Size32_t kRecordBuffer = 131072;

// One change vector of a record, bounds-checked against the record.
struct Vector {
    PageIdPart_t pip;
    Size16_t wSize;
    LogType_t byType;
    const Uint8_t *sContent;
};

// Walks the vectors of a record; FALSE from Next at the end or on a vector
// that runs past the record (Bad() then tells which).
class VectorWalk {
public:
    VectorWalk(const Uint8_t *sRecord, Size32_t dwSize) : m_s(sRecord)
    {
        Size32_t dwUsed = dwSize >= LR_RECORD_HEADER_SIZE ? kv_get_le32(sRecord + 4) : 0;
        m_dwEnd = LR_RECORD_HEADER_SIZE + dwUsed;
        if (dwSize < LR_RECORD_HEADER_SIZE || m_dwEnd > dwSize) {
            m_bBad = dwSize != 0;
            m_dwEnd = 0;
        }
        m_dwOff = LR_RECORD_HEADER_SIZE;
    }
    bool Next(Vector *pv)
    {
        if (m_dwEnd == 0 || m_dwOff >= m_dwEnd)
            return false;
        if (m_dwEnd - m_dwOff < LR_VECTOR_HEAD_SIZE) {
            m_bBad = true;
            return false;
        }
        const Uint8_t *h = m_s + m_dwOff;
        pv->pip.QuadPart = 0;
        pv->pip.dwPageId = kv_get_le32(h);
        pv->pip.wFileId = kv_get_le16(h + 4);
        pv->wSize = kv_get_le16(h + 6);
        pv->byType = (LogType_t)h[8];
        if (m_dwEnd - m_dwOff - LR_VECTOR_HEAD_SIZE < pv->wSize) {
            m_bBad = true;
            return false;
        }
        pv->sContent = h + LR_VECTOR_HEAD_SIZE;
        m_dwOff += LR_VECTOR_HEAD_SIZE + pv->wSize;
        return true;
    }
    bool Bad() const { return m_bBad; }

private:
    const Uint8_t *m_s;
    Size32_t m_dwEnd = 0;
    Size32_t m_dwOff = 0;
    bool m_bBad = false;
};

struct ScanHolder {
    Handle_t h = nullptr;
    ~ScanHolder()
    {
        if (h != nullptr)
            (void)LOGCloseScan(h);
    }
};

// The loaders reading the log ahead of a scan, stopped on every path.
struct LogAheadHolder {
    Handle_t h = nullptr;
    ~LogAheadHolder() { Close(); }
    void Close()
    {
        LOGCloseReadAhead(h);
        h = nullptr;
    }
};

struct BwrScanHolder {
    Handle_t h = nullptr;
    ~BwrScanHolder() { Close(); }
    void Close()
    {
        if (h != nullptr)
            LOGCloseBWRScan(h);
        h = nullptr;
    }
};

AcXid_t rec_axid(const Uint8_t *s)
{
    AcXid_t a;
    a.dwQuadPart = kv_get_le32(s + 12);
    return a;
}

PhyXid_t rec_pxid(const Uint8_t *s)
{
    PhyXid_t p;
    p.QuadPart = kv_get_le64(s + 16);
    return p;
}

// Replays one vector: free types always, page types when bAll or the
// dirty-page table asks for them.
Bool_t redo_vector(const Uint8_t *sRec, const Vector &v, Lsn_t lsn, Bool_t bAll)
{
    if (v.byType < 32)
        return LRRedoLogStruc(rec_axid(sRec), v.byType, v.wSize, v.sContent, lsn);
    if (!bAll && !tm_page_should_redo(v.pip, lsn))
        return TRUE;
    return LRRedoLogPage(rec_axid(sRec), rec_pxid(sRec), v.pip, v.byType, v.wSize, v.sContent,
                         kv_get_le32(sRec + 8), lsn);
}

Uint64_t elapsed_s(Uint64_t lwStartUs)
{
    return (OSGetInstanceCurrentTime() - lwStartUs) / 1000000;
}

} // namespace

// ---------------------------------------------------------------- log-scan wrappers

Handle_t tm_log_open_scan(Lsn_t lsnStart)
{
    return LOGOpenScan(lsnStart);
}

Bool_t tm_log_close_scan(Handle_t hScan)
{
    return LOGCloseScan(hScan);
}

Bool_t tm_log_read_next(Handle_t hScan, Uint8_t *pLogRecordLog, Size32_t *pdwDataSize, Lsn_t *plsnCur)
{
    if (!LOGReadNext(hScan, pLogRecordLog, pdwDataSize, plsnCur)) {
        *pdwDataSize = 0;
        return FALSE;
    }
    return *pdwDataSize == 0 || *pdwDataSize >= LR_RECORD_HEADER_SIZE;
}

Bool_t tm_log_read(Lsn_t lsnCur, Uint8_t *pLogRecordLog, Size32_t *pdwDataSize)
{
    if (!LOGRead(lsnCur, pLogRecordLog, pdwDataSize))
        return FALSE;
    if (*pdwDataSize == 0) {
        *pdwDataSize = 0xFFFFFFFFu;
        return TRUE;
    }
    return *pdwDataSize >= LR_RECORD_HEADER_SIZE;
}

Time_t tm_get_time_from_timepoint_log(const Uint8_t *pLogRecordLog, Size32_t dwDataSize)
{
    if (dwDataSize < LR_RECORD_HEADER_SIZE)
        return 0;
    const Uint8_t byStatus = pLogRecordLog[0];
    if ((byStatus != TM_REC_COMMIT_LATER && byStatus != TM_REC_COMMIT_ONLY) ||
        rec_axid(pLogRecordLog).dwQuadPart == INVALID_ACXID)
        return 0;
    // The time point is the record's last vector: head then 8 bytes.
    VectorWalk w(pLogRecordLog, dwDataSize);
    Vector v{}, last{};
    bool bAny = false;
    while (w.Next(&v)) {
        last = v;
        bAny = true;
    }
    if (!bAny || w.Bad() || last.byType != LR_TIMEPOINT_LOG || last.wSize < 8)
        return 0;
    return (Time_t)kv_get_le64(last.sContent);
}

Bool_t TMLogPrint(Lsn_t lsnLogLSN, const Uint8_t *sBuffer, Size32_t dwSize, Bool_t bVerbose,
                  Bool_t (*lrLogPrintFunc)(LogType_t, Size16_t, Caddr_t, Bool_t))
{
    if (!bVerbose || sBuffer == nullptr || dwSize < LR_RECORD_HEADER_SIZE)
        return TRUE;
    const AcXid_t a = rec_axid(sBuffer);
    const PhyXid_t x = rec_pxid(sBuffer);
    log_trace_text("lsnLogLSN: %llu ", (unsigned long long)lsnLogLSN);
    log_trace_text("dwTotalUsed: %d ", (int)kv_get_le32(sBuffer + 4));
    log_trace_text("dwLogSyncSeq: %d ", (int)kv_get_le32(sBuffer + 8));
    log_trace_text("aXid(Base: %u, WrapValue: %u) ", (unsigned)a.wBaseValue, (unsigned)a.wWrapValue);
    log_trace_text("pXid(UndoSegNo: %u, WrapValue: %u, ItemId: %u) ", (unsigned)x.dwUndoSegNo,
                   (unsigned)x.wWrapValue, (unsigned)x.wItemId);
    log_trace_text("dwCurStatus: %u\n", (unsigned)sBuffer[0]);
    VectorWalk w(sBuffer, dwSize);
    Vector v;
    while (w.Next(&v)) {
        log_trace_text("%-40s ", lr_get_type_string(v.byType));
        log_trace_text("FileId: %4d, PageId: %15d ", (int)v.pip.wFileId, (int)v.pip.dwPageId);
        if (lrLogPrintFunc != nullptr)
            (void)lrLogPrintFunc(v.byType, v.wSize, (Caddr_t)v.sContent, bVerbose);
    }
    return TRUE;
}

// ---------------------------------------------------------------- analysis

Bool_t tm_analyze_redo_log(void)
{
    std::unique_ptr<Uint8_t[]> buf(new (std::nothrow) Uint8_t[kRecordBuffer]);
    if (!buf)
        return FALSE;
    const Lsn_t lsnRestart = LOGGetRestartLsn();
    TM_g_relRedoEndLsn = lsnRestart;
    ScanHolder scan;
    scan.h = LOGOpenScan(lsnRestart);
    if (scan.h == nullptr)
        return FALSE;
    // The scan decodes far faster than the files are read: loaders keep
    // the next runs coming while it walks the loaded ones.
    LogAheadHolder ahead;
    ahead.h = LOGOpenReadAhead(lsnRestart);
    BwrScanHolder bwr;
    bwr.h = LOGOpenBWRScan(lsnRestart);
    BWRLog_t entry{};
    bool bPending = false;
    if (bwr.h != nullptr) {
        bPending = LOGReadBWRNext(bwr.h, &entry);
        if (!bPending)
            bwr.Close();
    }
    for (;;) {
        Size32_t dwSize = kRecordBuffer;
        Lsn_t lsn = 0;
        if (!tm_log_read_next(scan.h, buf.get(), &dwSize, &lsn)) {
            if (dwSize == 0 && ELOGGetLastError() != LOGERR_FILE_IO) {
                TM_g_rslRedoStartLsn = tm_get_dpt_minlsn();
                ahead.Close(); // nothing reads the files while the reset rewrites them
                (void)LOGCloseScan(scan.h);
                scan.h = nullptr;
                return LOGReset(TM_g_relRedoEndLsn, FALSE);
            }
            return FALSE;
        }
        LOGReadAheadProgress(ahead.h, lsn);
        if (dwSize == 0)
            continue;
        VectorWalk w(buf.get(), dwSize);
        Vector v;
        while (w.Next(&v)) {
            Uint64_t seq = LRReadLogSeq(v.byType, v.wSize, v.sContent);
            tm_analyze_one_log(v.byType, v.pip, lsn, seq, v.sContent, v.wSize);
        }
        while (bPending && entry.lsnFlush <= lsn) {
            (void)tm_delete_dirty_page((Id16_t)(entry.pipPage >> 32), (Id32_t)entry.pipPage, entry.lsnFlush,
                                       entry.lwPageSeq);
            bPending = LOGReadBWRNext(bwr.h, &entry);
            if (!bPending)
                bwr.Close();
        }
        TM_g_relRedoEndLsn = lsn;
    }
}

// ---------------------------------------------------------------- prefetch

Bool_t tm_prefetch_dirtypages(void)
{
    std::vector<PageIdPart_t> v;
    for (Count_t i = 1; TM_g_aDirtyPageTable != nullptr && i <= TM_g_dwDirtyPageCapacity; i++) {
        if (TM_g_aDirtyPageTable[i].byValid)
            v.push_back(TM_g_aDirtyPageTable[i].pipPage);
    }
    printf("instance recovery... 2: prefetch dirty page count: %d\n", (int)v.size());
    std::sort(v.begin(), v.end(), [](const PageIdPart_t &a, const PageIdPart_t &b) {
        return a.wFileId != b.wFileId ? a.wFileId < b.wFileId : a.dwPageId < b.dwPageId;
    });
    // Runs of consecutive pages of one file, up to kMaxRun pages, for as many
    // entries as the pool holds. Only a read ahead: a page the pool cannot
    // read now is read by its applier, which reports it when that fails too.
    // The redo starts as soon as the reads are issued, and a run's pages
    // stay latched until the whole run is in: runs of 1 MiB let the first
    // pages reach the replay while the later runs are still being read
    // (runs of 8 MiB kept it waiting for most of the prefetch).
    constexpr size_t kMaxRun = 128;
    const size_t n = std::min<size_t>(v.size(), DB_CFG_BUF_DATA_BUFFER_PAGES);
    for (size_t i = 0; i < n;) {
        size_t k = i + 1;
        while (k < n && k - i < kMaxRun && v[k].wFileId == v[i].wFileId &&
               v[k].dwPageId == v[i].dwPageId + (Id32_t)(k - i))
            k++;
        (void)BUFPrefetchRange(v[i].wFileId, v[i].dwPageId, (Count32_t)(k - i));
        i = k;
    }
    return TRUE;
}

// ---------------------------------------------------------------- redo

Bool_t tm_redo_logs_serially_new(void)
{
    std::unique_ptr<Uint8_t[]> buf(new (std::nothrow) Uint8_t[kRecordBuffer]);
    if (!buf)
        return FALSE;
    ScanHolder scan;
    scan.h = LOGOpenScan(TM_g_rslRedoStartLsn);
    if (scan.h == nullptr)
        return FALSE;
    TMReadAhead ahead;
    (void)ahead.Start(TM_g_rslRedoStartLsn, 1, tm_page_should_redo);
    for (;;) {
        Size32_t dwSize = kRecordBuffer;
        Lsn_t lsn = 0;
        if (!tm_log_read_next(scan.h, buf.get(), &dwSize, &lsn))
            return ELOGGetLastError() != LOGERR_FILE_IO && dwSize == 0;
        if (dwSize == 0 || kv_get_le32(buf.get() + 4) == 0)
            continue;
        ahead.Progress(0, lsn);
        VectorWalk w(buf.get(), dwSize);
        Vector v;
        while (w.Next(&v)) {
            TMReadAhead::FileChange g(tm_is_file_change(v.byType) ? &ahead : nullptr);
            if (!redo_vector(buf.get(), v, lsn, FALSE))
                return FALSE;
        }
        if (w.Bad()) {
            ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)0, (Uint32_t)dwSize);
            return FALSE;
        }
    }
}

Bool_t tm_redo_logs_serially_old(Bool_t bUseFastRecovery)
{
    std::unique_ptr<Uint8_t[]> buf(new (std::nothrow) Uint8_t[kRecordBuffer]);
    if (!buf)
        return FALSE;
    ScanHolder scan;
    scan.h = LOGOpenScan(TM_g_rslRedoStartLsn);
    if (scan.h == nullptr)
        return FALSE;
    TMReadAhead ahead;
    (void)ahead.Start(TM_g_rslRedoStartLsn, 1);
    Lsn_t lsnLast = TM_g_rslRedoStartLsn;
    for (;;) {
        Size32_t dwSize = kRecordBuffer;
        Lsn_t lsn = 0;
        if (!tm_log_read_next(scan.h, buf.get(), &dwSize, &lsn)) {
            if (ELOGGetLastError() == LOGERR_FILE_IO)
                return FALSE;
            if (bUseFastRecovery)
                return TRUE;
            ahead.Stop(); // no scan reads the log while it is reset
            (void)LOGCloseScan(scan.h);
            scan.h = nullptr;
            return LOGReset(lsnLast, FALSE);
        }
        if (dwSize == 0)
            continue;
        lsnLast = lsn;
        ahead.Progress(0, lsn);
        TMReadAhead::FileChange g(tm_record_changes_files(buf.get(), dwSize) ? &ahead : nullptr);
        if (!tm_recovery_redo_record_block(buf.get(), dwSize, lsn, !bUseFastRecovery))
            return FALSE;
    }
}

Bool_t tm_redo_logs_serially_ctl(Bool_t bUseFastRecovery)
{
    if (DB_CFG_TM_REDO_MODE == 1 || !bUseFastRecovery)
        return tm_redo_logs_serially_old(bUseFastRecovery);
    if (DB_CFG_TM_REDO_MODE == 2)
        return tm_redo_logs_serially_new();
    return FALSE;
}

Bool_t tm_recovery_database_redo(void)
{
    TM_g_rslRedoStartLsn = 0;
    const Bool_t bOpen = TM_g_bOpen;
    Uint64_t lwStart = OSGetInstanceCurrentTime();
    if (!tm_init_dirtypage_tab())
        return FALSE;
    auto fail = [&]() {
        tm_destroy_dirtypage_tab();
        TM_g_bOpen = bOpen;
        __atomic_store_n(&TM_g_bRedo, FALSE, __ATOMIC_RELEASE);
        fflush(stdout);
        return FALSE;
    };
    printf("\ninstance recovery... 1: start log analyze RestartLSN: %lld \n", (long long)LOGGetRestartLsn());
    if (!(DB_CFG_TM_REDO_MODE == 0 ? tm_analyze_redo_log_parallel() : tm_analyze_redo_log()))
        return fail();
    printf("instance recovery... 1: finish log analyze, waste %llu(S)\n",
           (unsigned long long)elapsed_s(lwStart));
    lwStart = OSGetInstanceCurrentTime();
    // The prefetch and the read-ahead keep many random page reads in
    // flight; each read handler has one at a time.
    (void)OSAIORaiseReadHandlers(DB_CFG_OS_AIO_RECOVERY_READ_THREAD_COUNT);
    printf("\ninstance recovery... 2: start prefetch dirty pages... \n");
    (void)tm_prefetch_dirtypages();
    printf("instance recovery... 2: finish prefetch dirty pages, waste %llu(S)\n",
           (unsigned long long)elapsed_s(lwStart));
    lwStart = OSGetInstanceCurrentTime();
    printf("\ninstance recovery... 3: start redo, RedoStartLsn: %lld\n", (long long)TM_g_rslRedoStartLsn);
    __atomic_store_n(&TM_g_bRedo, TRUE, __ATOMIC_RELEASE);
    TM_g_bOpen = TRUE;
    Bool_t bOk;
    switch (DB_CFG_TM_REDO_MODE) {
    case 0:
        bOk = tm_redo_logs_parallel();
        break;
    case 2:
        bOk = tm_redo_logs_serially_new();
        break;
    case 1:
        // The transactions the replay re-created are ended again: nothing
        // is undone here, and a slot left active would keep the database
        // from closing.
        bOk = tm_redo_logs_serially_old(TRUE);
        if (bOk)
            tm_end_recovered_transactions();
        break;
    default:
        bOk = FALSE;
        break;
    }
    if (!bOk)
        return fail();
    __atomic_store_n(&TM_g_bRedo, FALSE, __ATOMIC_RELEASE);
    printf("instance recovery... 3: finish redo, waste %llu(S) RedoEndLsn: %lld\n\n",
           (unsigned long long)elapsed_s(lwStart), (long long)TM_g_relRedoEndLsn);
    fflush(stdout);
    // The replayed pages must reach their files before the open succeeds:
    // a recovery whose checkpoint failed fails the open.
    if (!tm_force_checkpoint_rec())
        return fail();
    TM_g_bOpen = bOpen;
    return TRUE;
}
