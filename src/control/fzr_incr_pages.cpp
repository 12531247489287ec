// The pages the log says changed since the base backup (see
// fzr_incr_pages.h).
#include "src/control/fzr_incr_pages.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>

#include "agent/ag_error.h"
#include "os/bytes.h"
#include "os/kv_assert.h"
#include "src/fenlo/fl_dbfiles.h"
#include "src/os/os_elog.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/txn/txn.h"
#include "storage/log_type.h"

// ---- the page set

void FzrPageSet::merge(File *pFile)
{
    std::vector<Uint32_t> &p = pFile->vPending;
    if (p.empty())
        return;
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
    std::vector<Uint32_t> v;
    v.reserve(pFile->vSorted.size() + p.size());
    std::set_union(pFile->vSorted.begin(), pFile->vSorted.end(), p.begin(), p.end(), std::back_inserter(v));
    pFile->vSorted.swap(v);
    p.clear();
}

void FzrPageSet::Add(Uint16_t wFile, Uint32_t dwPage)
{
    File &f = m_files[wFile];
    f.vPending.push_back(dwPage);
    m_bSealed = false;
    if (f.vPending.size() >= std::max(kMergeAt, f.vSorted.size()))
        merge(&f);
}

void FzrPageSet::Seal()
{
    for (auto &kv : m_files)
        merge(&kv.second);
    m_bSealed = true;
}

bool FzrPageSet::Has(Uint16_t wFile, Uint32_t dwPage) const
{
    KV_ASSERT(m_bSealed);
    auto it = m_files.find(wFile);
    return it != m_files.end() &&
           std::binary_search(it->second.vSorted.begin(), it->second.vSorted.end(), dwPage);
}

Uint64_t FzrPageSet::Count() const
{
    KV_ASSERT(m_bSealed);
    Uint64_t n = 0;
    for (const auto &kv : m_files)
        n += kv.second.vSorted.size();
    return n;
}

// ---- records

bool fzr_incr_note_record(FzrIncrPages_t *p, const Uint8_t *sRecord, Size32_t dwSize)
{
    if (dwSize == 0)
        return true;
    if (dwSize < LR_RECORD_HEADER_SIZE)
        return false;
    const Uint8_t byStatus = sRecord[0];
    // An empty record and the replication configuration (one free vector
    // laid out apart) name no page.
    if (byStatus == TM_REC_EMPTY || byStatus == TM_REC_HA_CONFIG)
        return true;
    const Uint32_t dwUsed = kv_get_le32(sRecord + 4);
    if (dwUsed > dwSize - LR_RECORD_HEADER_SIZE)
        return false;
    for (KvReader r(sRecord + LR_RECORD_HEADER_SIZE, dwUsed); r.left() != 0;) {
        const Uint8_t *pHead = r.take(LR_VECTOR_HEAD_SIZE);
        if (pHead == nullptr || !r.skip(kv_get_le16(pHead + 6)))
            return false;
        const Uint8_t byType = pHead[8];
        if (byType == LR_CREATE_TABLESPACE || byType == LR_DROP_DATAFILE) {
            // A file made or dropped in the range: its pages are not named
            // one by one, and its id may now name another file.
            if (!p->bCopyAll) {
                p->bCopyAll = true;
                p->strWhy = "a data file was created or dropped after the base backup";
            }
            continue;
        }
        // A page changed without its content in the log (a load that is
        // not logged) is still named by an empty record of its own.
        if (byType <= LR_SMO_START && byType != LR_EMPTY_LOG)
            continue; // the other free types change no page
        p->set.Add(kv_get_le16(pHead + 4), kv_get_le32(pHead));
    }
    return true;
}

// ---- collection

namespace {

// The archive files of the folder that serve the range, in LSN order; none
// when the folder is unset or holds none. A folder that cannot be listed is
// no error here: the scan then simply finds no archive file.
FileListEntryP_t fzr_incr_archives(const char *szFolder, Lsn_t lsnFrom)
{
    FileListEntryP_t pList = nullptr;
    if (szFolder == nullptr || szFolder[0] == '\0')
        return nullptr;
    const LastErrData_t saved = gt_LastErrData;
    AGTryFrame([&] { pList = get_allist_in_folder(szFolder, lsnFrom, ~(Lsn_t)0); }, [] {}, nullptr);
    gt_LastErrData = saved;
    return pList;
}

// The archive file of the list that holds lsn, or none.
const ArchFileDesc_t *fzr_incr_archive_at(FileListEntryP_t pList, Lsn_t lsn)
{
    for (FileListEntryP_t e = pList; e != nullptr; e = e->next)
        if (e->alDesc.lsnBegin <= lsn && lsn < e->alDesc.lsnEnd)
            return &e->alDesc;
    return nullptr;
}

// Reads every record from lsnFrom on: the online logs first, an archive
// file where they no longer hold the LSN; sets why the range is not whole.
void fzr_incr_scan(FzrIncrPages_t *p, FileListEntryP_t pArchives, Lsn_t lsnRestart)
{
    std::unique_ptr<Uint8_t[]> buf(new (std::nothrow) Uint8_t[LOG_MAX_RECORD_SIZE]);
    Handle_t hScan = buf ? LOGOpenScan(p->lsnFrom) : nullptr;
    if (hScan == nullptr) {
        p->bCopyAll = true;
        p->strWhy = "the log scan could not be opened";
        return;
    }
    const char *szArchive = nullptr; // the archive file set for reading
    Lsn_t lsnStop = p->lsnFrom;      // where the scan stands
    for (;;) {
        Size32_t dwSize = LOG_MAX_RECORD_SIZE;
        Lsn_t lsn = 0;
        ELOGClearLastError();
        if (LOGReadNext(hScan, buf.get(), &dwSize, &lsn)) {
            ++p->lwRecords;
            lsnStop = lsn;
            if (!fzr_incr_note_record(p, buf.get(), dwSize)) {
                p->bCopyAll = true;
                p->strWhy = "a record of the range does not decode, at LSN " + std::to_string(lsn);
                break;
            }
            continue;
        }
        const Uint32_t dwErr = ELOGGetLastError();
        if (lsn != 0)
            lsnStop = lsn;
        if (dwErr != LOGERR_NOT_IN_LOG && dwErr != LOGERR_NOT_IN_ARCHIVE) {
            p->bCopyAll = true;
            p->strWhy = std::string("the log could not be read at LSN ") + std::to_string(lsnStop) + ": " +
                        ELOGGetLastErrorMsg();
            break;
        }
        // Where the online logs no longer hold the LSN, the archive file
        // that does takes over; the same file twice means it ends there.
        const ArchFileDesc_t *pArch = fzr_incr_archive_at(pArchives, lsnStop);
        if (pArch != nullptr && pArch->szPath != szArchive && LOGSetArchiveLogGroup(hScan, pArch->szPath)) {
            szArchive = pArch->szPath;
            continue;
        }
        break;
    }
    if (szArchive != nullptr)
        (void)LOGClearArchiveLogGroup();
    (void)LOGCloseScan(hScan);
    p->lsnTo = lsnStop;
    // Recovery replays from the restart LSN to the end of the log, which
    // is where this scan ends too once it has passed the restart LSN; a
    // scan that stops before it met a gap in the range.
    if (!p->bCopyAll && lsnStop < lsnRestart) {
        p->bCopyAll = true;
        p->strWhy = "the logs from LSN " + std::to_string(p->lsnFrom) +
                    " are not all available (the scan ends at LSN " + std::to_string(lsnStop) +
                    ", before the restart LSN " + std::to_string(lsnRestart) + ")";
    }
}

// The redo log opened without recovery (no archive thread; nothing is
// written before a reset, which this session never makes), scanned, closed.
void fzr_incr_read_log(FzrIncrPages_t *p, FileListEntryP_t pArchives, Lsn_t lsnRestart)
{
    if (!LOGStartup()) {
        p->bCopyAll = true;
        p->strWhy = std::string("the redo log module could not start: ") + ELOGGetLastErrorMsg();
        return;
    }
    if (LOGMount() && LOGOpen(FALSE)) {
        fzr_incr_scan(p, pArchives, lsnRestart);
        (void)LOGClose();
    } else {
        p->bCopyAll = true;
        p->strWhy = std::string("the redo log could not be opened: ") + ELOGGetLastErrorMsg();
    }
    (void)LOGDismount();
    (void)LOGShutdown();
}

} // namespace

FzrIncrPagesP_t fzr_incr_copy_all(const char *szWhy)
{
    FzrIncrPagesP_t p = new (std::nothrow) FzrIncrPages_t;
    if (p == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    p->bCopyAll = true;
    p->strWhy = szWhy;
    return p;
}

FzrIncrPagesP_t fzr_incr_collect(const char *szCtrlFile, Lsn_t lsnFrom)
{
    if (szCtrlFile == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    FzrIncrPagesP_t p = new (std::nothrow) FzrIncrPages_t;
    if (p == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    p->lsnFrom = p->lsnTo = lsnFrom;
    const auto tmStart = std::chrono::steady_clock::now();
    // The engine's codes met on the way (the end of the log among them)
    // are no result of the run.
    const LastErrData_t saved = gt_LastErrData;
    if (!CRFStartup()) {
        p->bCopyAll = true;
        p->strWhy = std::string("the control file module could not start: ") + ELOGGetLastErrorMsg();
    } else {
        if (!CRFMountReadOnly(szCtrlFile)) {
            p->bCopyAll = true;
            p->strWhy = std::string("the control file could not be mounted: ") + ELOGGetLastErrorMsg();
        } else {
            DatabaseDesc_t db{};
            FileListEntryP_t pArchives = nullptr;
            if (!CRFGetDatabaseDesc(&db)) {
                p->bCopyAll = true;
                p->strWhy = std::string("the control file could not be read: ") + ELOGGetLastErrorMsg();
            } else if (lsnFrom == 0 || lsnFrom > db.lsnRestartLSN) {
                // A base LSN past the restart LSN belongs to another history
                // of the database (a restore has reset its log since).
                p->bCopyAll = true;
                p->strWhy = "the base backup's LSN " + std::to_string(lsnFrom) + " is past the restart LSN " +
                            std::to_string(db.lsnRestartLSN);
            } else {
                pArchives = fzr_incr_archives(db.szArchivePath, lsnFrom);
            }
            // The log opened without recovery: no archive thread, and
            // nothing is written before a reset, which this session never
            // makes.
            if (!p->bCopyAll)
                fzr_incr_read_log(p, pArchives, db.lsnRestartLSN);
            free_file_list(pArchives);
            CRFDismount();
        }
        CRFShutdown();
    }
    gt_LastErrData = saved;
    ELOGClearLastError();
    p->set.Seal();
    p->dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tmStart).count();
    return p;
}

bool fzr_incr_must_copy(const FzrIncrPages_t *p, Uint16_t wFile, Uint32_t dwPage)
{
    return p == nullptr || p->bCopyAll || p->set.Has(wFile, dwPage);
}

std::string fzr_incr_log_line(const FzrIncrPages_t *p)
{
    char sz[512];
    if (p->bCopyAll) {
        snprintf(sz, sizeof sz, "incremental: every page is copied: %s (log scan %.3f s)", p->strWhy.c_str(),
                 p->dSeconds);
    } else {
        snprintf(sz, sizeof sz,
                 "incremental: log scan from LSN %" PRIu64 " to %" PRIu64 ": %" PRIu64 " records, %" PRIu64
                 " changed pages copied whatever their slots say, %.3f s",
                 (Uint64_t)p->lsnFrom, (Uint64_t)p->lsnTo, p->lwRecords, p->set.Count(), p->dSeconds);
    }
    return sz;
}

void fzr_incr_free(FzrIncrPagesP_t p)
{
    delete p;
}
