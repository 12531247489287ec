// The data-file index: start-up, loading the control file's data files at
// open (checking each header page through the buffer pool), the queries,
// close and shut-down.
#include <cstring>

#include "src/storage/tablespace/ts_internal.h"

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_aio.h"
#include "src/os/os_file.h"
#include "src/os/os_filewatch.h"
#include "src/os/os_vmem.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/ctrlfile/crf_codec.h"
#include "src/storage/undoseg/useg.h"
#include "src/storage/undoseg/useg_page.h"

// Keeps one entry per possible data file, the array position being the file id, and loads, queries
// and clears those entries. TSStartup prepares locks and ids, TSOpen opens the files the control
// file names, checks their header pages and chains the files of each tablespace, and TSClose and
// TSShutdown take this down again. A tablespace has no record of its own: its id is the file id of
// its first file, whose entry holds the chain head, the allocation choice and the count of
// segments being deleted. byIsValid decides whether an entry counts; ts_walk_tablespace and
// TSFileShared hold rwlAccess while they rely on it.
DataFileIndex_t TS_m_adfiDataFileIndex[TS_MAX_FILES];

namespace {

// An id beyond the array and an unused entry both give null with TSERR_FILE_NOT_IN_USE. No lock is
// taken, so the result tells only what held at the moment of the check.
DataFileIndexP_t ts_entry(Id16_t wFileId)
{
    if (wFileId >= TS_MAX_FILES || !TS_m_adfiDataFileIndex[wFileId].byIsValid) {
        ELOGSetLastError_(TSERR_FILE_NOT_IN_USE, (Uint32_t)wFileId);
        return nullptr;
    }
    return &TS_m_adfiDataFileIndex[wFileId];
}

// The header page's descriptor must be this database's and this entry's.
bool ts_check_header(DataFileIndexP_t e, Uint64_t lwVerifyCode, const char *szPath, DataFileDescP_t pHeader)
{
    PageP_t p = BUFLatch(e->wFileId, 0, (Mode_t)-1, nullptr);
    if (p == nullptr)
        return false;
    // The tests run left to right: pHeader's fields are compared only after the page type matched
    // and the decoding filled them. After a mismatch pHeader may hold another file's values, so
    // callers use it only when the answer is true.
    bool bOk = p->byPageType == PAGE_TYPE_FILE_HEADER &&
               crf_decode_datafile_desc((const Uint8_t *)p + PAGE_HEADER_SIZE,
                                        PAGE_SIZE_DATA - PAGE_HEADER_SIZE, pHeader) &&
               pHeader->lwVerifyCode == lwVerifyCode && pHeader->wFileId == e->wFileId &&
               pHeader->wTableSpaceId == e->wTableSpaceId;
    BUFUnlatch(p);
    if (!bOk)
        ELOGSetLastError_(TSERR_HEADER_MISMATCH, szPath);
    return bOk;
}

} // namespace

// With tablespace id 4, file 4 is the first file and file 6 a later one.
bool ts_is_first_file(const DataFileIndex_t *e)
{
    return e->byIsValid && e->wTableSpaceId == e->wFileId;
}

// Checks without a lock, so a caller that must rely on the answer tests again under rwlAccess, as
// ts_walk_tablespace does.
DataFileIndexP_t ts_first_entry(Id16_t wTableSpaceId)
{
    if (wTableSpaceId >= TS_MAX_FILES || !ts_is_first_file(&TS_m_adfiDataFileIndex[wTableSpaceId])) {
        ELOGSetLastError_(TSERR_TS_NOT_IN_USE, (Uint32_t)wTableSpaceId);
        return nullptr;
    }
    return &TS_m_adfiDataFileIndex[wTableSpaceId];
}

// Needs wFileId already set in the entry; byIsValid, hFile and pdfiNext are left to the caller.
void ts_fill_entry(DataFileIndexP_t e, const DataFileDesc_t *pdfDesc, Uint64_t lwFileSeq)
{
    e->lwFileSeq = lwFileSeq;
    e->wTableSpaceId = pdfDesc->wTableSpaceId;
    e->byType = (Int8_t)pdfDesc->byType;
    // Shifting by 16 turns bytes into extents of 65536 bytes and drops a partial one: 1048576
    // bytes give 16 extents.
    e->dwTotalExtents = (Uint32_t)(pdfDesc->lwSize >> 16);
    e->dwNextExtents = (Uint32_t)(pdfDesc->lwNextSize >> 16);
    e->dwMaxExtents = (Uint32_t)(pdfDesc->lwMaxSize >> 16);
    e->pipCurGam.QuadPart = 0;
    e->pipCurGam.wFileId = e->wFileId;
    e->pipCurGam.dwPageId = 1;
    e->dwCurAlloc = 1;
    e->pdfiCurAlloc = nullptr;
    e->dwRemainAlloc = 0;
}

// Puts the file directly behind the first one, so files linked later stand earlier: linking files
// 5 and 7 in that order to tablespace 3 gives the chain 3, 7, 5. The first file itself must not be
// passed, as it would end up pointing to itself.
void ts_link_file(DataFileIndexP_t e)
{
    DataFileIndexP_t first = &TS_m_adfiDataFileIndex[e->wTableSpaceId];
    KV_ASSERT(first != e);
    e->pdfiNext = first->pdfiNext;
    first->pdfiNext = e;
}

void ts_unlink_file(DataFileIndexP_t e)
{
    if (e->wTableSpaceId >= TS_MAX_FILES)
        return;
    DataFileIndexP_t first = &TS_m_adfiDataFileIndex[e->wTableSpaceId];
    // The chain is singly linked, so the search is for the entry whose successor is e; if there is
    // none, the chain stays as it is.
    for (DataFileIndexP_t p = first; p != nullptr; p = p->pdfiNext) {
        if (p->pdfiNext == e) {
            p->pdfiNext = e->pdfiNext;
            break;
        }
    }
    // The tablespace must not go on allocating from the file that leaves, so its chosen file and
    // remaining quota are dropped together.
    if (first->pdfiCurAlloc == e) {
        first->pdfiCurAlloc = nullptr;
        first->dwRemainAlloc = 0;
    }
    e->pdfiNext = nullptr;
}

// Runs fn on each file under its exclusive entry lock and stops at the first failure. The first
// file comes last, because its entry anchors the chain and its lock covers the whole walk.
Bool_t ts_walk_tablespace(AcXid_t aXid, Id16_t wTablespaceId, Bool_t (*fn)(AcXid_t, DataFileIndexP_t))
{
    if (!ts_backup_try())
        return FALSE;
    Bool_t bOk = FALSE;
    DataFileIndexP_t pFirst = ts_first_entry(wTablespaceId);
    if (pFirst != nullptr) {
        OSAcquireMutexX(&pFirst->rwlAccess, __func__);
        // The lookup above ran without the lock, so the tablespace may have been dropped before
        // the lock was granted.
        if (!ts_is_first_file(pFirst)) {
            ELOGSetLastError_(TSERR_TS_NOT_IN_USE, (Uint32_t)wTablespaceId);
        } else {
            bOk = TRUE;
            for (DataFileIndexP_t f = pFirst->pdfiNext, pNext; bOk && f != nullptr; f = pNext) {
                // The successor is read before fn runs, as fn may unlink f, which clears its
                // pdfiNext.
                pNext = f->pdfiNext;
                OSAcquireMutexX(&f->rwlAccess, __func__);
                bOk = fn(aXid, f);
                OSReleaseMutexX(&f->rwlAccess);
            }
            if (bOk)
                bOk = fn(aXid, pFirst);
        }
        OSReleaseMutexX(&pFirst->rwlAccess);
    }
    ts_backup_release();
    return bOk;
}

// Locks the entry before looking at byIsValid and keeps the lock, even for an unused file, until
// the destructor releases it. An id out of range locks nothing.
TSFileShared::TSFileShared(Id16_t wFileId)
{
    if (wFileId < TS_MAX_FILES) {
        m_pLocked = &TS_m_adfiDataFileIndex[wFileId];
        OSAcquireMutexS(&m_pLocked->rwlAccess, "TSFileShared");
        if (m_pLocked->byIsValid)
            m_pValid = m_pLocked;
    }
    if (m_pValid == nullptr)
        ELOGSetLastError_(TSERR_FILE_NOT_IN_USE, (Uint32_t)wFileId);
}

TSFileShared::~TSFileShared()
{
    if (m_pLocked != nullptr)
        OSReleaseMutexS(&m_pLocked->rwlAccess);
}

Handle_t ts_local_heap(void)
{
    return gt_Vars != nullptr ? gt_Vars->hPrivateHeap : nullptr;
}

// Lays a file out empty from its descriptor and returns the open handle, which the caller then
// owns. The map pages are set up first and the header page is written last; a failure on the way
// closes the file and gives null.
Handle_t ts_file_restore_file(const DataFileDesc_t *pdfDesc)
{
    Count32_t dwPages = (Count32_t)(pdfDesc->lwSize / PAGE_SIZE_DATA);
    // Its pages need only read as zeros: the file is cleared, not written.
    Handle_t h = OSCreateFileCleared(pdfDesc->szPath, PAGE_SIZE_DATA, dwPages, TRUE);
    if (h == nullptr)
        return nullptr;
    Bool_t bOk = ts_init_gam_direct(h, 0, (Uint32_t)(pdfDesc->lwSize >> 16));
    Caddr_t s = bOk ? OSVirtualAlloc(PAGE_SIZE_DATA) : nullptr;
    // s is null both when the maps failed and when no memory was had, so one test covers the two.
    bOk = s != nullptr;
    if (bOk) {
        memset(s, 0, PAGE_SIZE_DATA);
        ((PageP_t)s)->byPageType = PAGE_TYPE_FILE_HEADER;
        bOk = crf_encode_datafile_desc(pdfDesc, (Uint8_t *)s + PAGE_HEADER_SIZE,
                                       PAGE_SIZE_DATA - PAGE_HEADER_SIZE) &&
              OSWriteFile(h, s, 0, 1, FALSE);
    }
    OSVirtualFree(s);
    if (!bOk) {
        OSCloseFile(h);
        return nullptr;
    }
    return h;
}

Bool_t TSStartup(void)
{
    for (Id16_t i = 0; i < TS_MAX_FILES; i++) {
        DataFileIndexP_t e = &TS_m_adfiDataFileIndex[i];
        // Clearing must come before the mutexes are initialised, as it would wipe them. TSOpen
        // does not set wFileId again, so the id stored below has to last across opens.
        memset((void *)e, 0, sizeof(*e));
        OSInitializeMutex(&e->rwlAccess, RWLOCK_TS_INFO_ENTRY, i, (Id32_t)-1);
        OSInitializeMutex(&e->spinAlloc, SPIN_TS_ALLOC_EXTENT, i, (Id32_t)-1);
        e->wFileId = i;
    }
    return TRUE;
}

// The undo tablespace's id and retention flag into the undo module's
// settings.
Bool_t TSMount(void)
{
    US_Undo_TsId = CRFGetDatabaseUndoTsId();
    US_RETENTION_GUARANTEE = CRFGetDatabaseUndoRg(US_Undo_TsId);
    return TRUE;
}

Bool_t TSDismount(void)
{
    return TRUE;
}

// Works in two passes: the first opens and checks the files, the second builds the chains, so a
// later file may be listed before its tablespace's first one. A failure in the first pass closes
// what was opened and leaves no entry valid.
Bool_t TSOpen(void)
{
    DatabaseDesc_t db;
    if (!CRFGetDatabaseDesc(&db))
        return FALSE;
    for (Id16_t i = 0; i < TS_MAX_FILES; i++) {
        TS_m_adfiDataFileIndex[i].byIsValid = 0;
        TS_m_adfiDataFileIndex[i].pdfiNext = nullptr;
        TS_m_adfiDataFileIndex[i].hFile = nullptr;
    }
    Handle_t hFind = CRFFindDataFileBegin();
    if (hFind == nullptr)
        return FALSE;
    DataFileDesc_t df;
    Bool_t bOk = TRUE;
    while (bOk && CRFFindDataFileNext(hFind, &df)) {
        // A file id the array cannot hold is passed over without failing the open.
        if (df.wFileId >= TS_MAX_FILES)
            continue;
        DataFileIndexP_t e = &TS_m_adfiDataFileIndex[df.wFileId];
        e->wTableSpaceId = df.wTableSpaceId;
        e->byType = (Int8_t)df.byType;
        e->pdfiNext = nullptr;
        // Temporary files exist only while the database is open: laid out
        // empty again at every open.
        e->hFile = df.byType == TEMP_DATAFILE ? ts_file_restore_file(&df)
                                              : OSOpenFile(df.szPath, PAGE_SIZE_DATA, FALSE);
        if (e->hFile == nullptr) {
            bOk = FALSE;
            break;
        }
        // Set before the header check, because TSGetFileHandle and the other lookups refuse an
        // entry that is not valid.
        e->byIsValid = 1;
        if (!InotifyAddWatch(df.wFileId, df.szPath, INOTIFY_FILE_DATA)) {
            bOk = FALSE;
            break;
        }
        DataFileDesc_t hdr;
        if (!ts_check_header(e, db.lwVerifyCode, df.szPath, &hdr)) {
            bOk = FALSE;
            break;
        }
        // The sizes come from the header page, which a size change rewrites, and the creation
        // sequence from the control file's record.
        ts_fill_entry(e, &hdr, df.lwFileCreateSeq);
    }
    CRFFindDataFileClose(hFind);
    if (!bOk) {
        InotifyRemoveWatch(0, INOTIFY_FILE_DATA, FALSE);
        // TSClose closes the handles but leaves byIsValid set, hence the loop after it.
        TSClose();
        for (Id16_t i = 0; i < TS_MAX_FILES; i++)
            TS_m_adfiDataFileIndex[i].byIsValid = 0;
        return FALSE;
    }
    // Chains: each later file right after its tablespace's first file.
    for (Id16_t i = 0; i < TS_MAX_FILES; i++) {
        DataFileIndexP_t e = &TS_m_adfiDataFileIndex[i];
        if (!e->byIsValid || e->wTableSpaceId == i)
            continue;
        DataFileIndexP_t first =
            e->wTableSpaceId < TS_MAX_FILES ? &TS_m_adfiDataFileIndex[e->wTableSpaceId] : nullptr;
        if (first == nullptr || !ts_is_first_file(first)) {
            // A file whose tablespace is gone: closed, deleted and taken out
            // of the control file.
            OSCloseFile(e->hFile);
            e->hFile = nullptr;
            e->byIsValid = 0;
            BUFDropDataFile(i);
            CRFDropDataFile(i, e->lwFileSeq, FALSE);
            continue;
        }
        ts_link_file(e);
    }
    return TRUE;
}

// Waits for asynchronous writes first, as they may still need the handles. byIsValid stays as it
// was, so TSGetFileHandle then gives null with an error for a file that is valid but closed.
Bool_t TSClose(void)
{
    OSWaitAsyncWritesFinished();
    for (Id16_t i = 0; i < TS_MAX_FILES; i++) {
        DataFileIndexP_t e = &TS_m_adfiDataFileIndex[i];
        if (e->hFile != nullptr) {
            OSCloseFile(e->hFile);
            e->hFile = nullptr;
        }
    }
    return TRUE;
}

// Nothing may take rwlAccess or spinAlloc after this until TSStartup has run again.
Bool_t TSShutdown(void)
{
    for (Id16_t i = 0; i < TS_MAX_FILES; i++) {
        OSDestroyMutex(&TS_m_adfiDataFileIndex[i].rwlAccess);
        OSDestroyMutex(&TS_m_adfiDataFileIndex[i].spinAlloc);
    }
    return TRUE;
}

Handle_t TSGetFileHandle(Id16_t wFileId)
{
    DataFileIndexP_t e = ts_entry(wFileId);
    if (e == nullptr || e->hFile == nullptr) {
        // For an unused entry ts_entry has already recorded the error; this covers a valid entry
        // without an open file.
        if (e != nullptr)
            ELOGSetLastError_(TSERR_FILE_NOT_IN_USE, (Uint32_t)wFileId);
        return nullptr;
    }
    return e->hFile;
}

Id16_t TSGetTableSpaceIdByFileId(Id16_t wFileId)
{
    DataFileIndexP_t e = ts_entry(wFileId);
    return e == nullptr ? (Id16_t)0xFFFF : e->wTableSpaceId;
}

Uint64_t TSGetDataFileSeq(Id16_t wFileId)
{
    DataFileIndexP_t e = ts_entry(wFileId);
    return e == nullptr ? ~(Uint64_t)0 : e->lwFileSeq;
}

// An unknown file counts as 0 pages and, unlike in the lookups through ts_entry, records no error.
Count32_t TSGetFilePageNum(Id16_t wFileId)
{
    if (wFileId >= TS_MAX_FILES || !TS_m_adfiDataFileIndex[wFileId].byIsValid)
        return 0;
    return TS_m_adfiDataFileIndex[wFileId].dwTotalExtents * TS_EXTENT_PAGES;
}

namespace {

Bool_t ts_is_type(Id16_t wFileId, Int8_t byType, Bool_t *pbIs)
{
    *pbIs = FALSE;
    if (wFileId >= TS_MAX_FILES || !TS_m_adfiDataFileIndex[wFileId].byIsValid)
        return FALSE;
    *pbIs = TS_m_adfiDataFileIndex[wFileId].byType == byType ? TRUE : FALSE;
    return TRUE;
}

} // namespace

// A FALSE result means the file is not in use, not that it has another type; the answer itself is
// in *pIsTemp.
Bool_t TSIsTempTablespaceByFileId(Id16_t wFileId, Bool_t *pIsTemp)
{
    return ts_is_type(wFileId, TEMP_DATAFILE, pIsTemp);
}

Bool_t TSIsUndoTablespaceByFileId(Id16_t wFileId, Bool_t *pIsUndo)
{
    return ts_is_type(wFileId, UNDO_DATAFILE, pIsUndo);
}

// Takes the shared lock, so it waits for a holder that is changing the entry exclusively. The
// index is signed, hence the test for negative values.
Bool_t TSDataFileIsValid(Int32_t dwDataFileIndex)
{
    if (dwDataFileIndex < 0 || dwDataFileIndex >= TS_MAX_FILES)
        return FALSE;
    DataFileIndexP_t e = &TS_m_adfiDataFileIndex[dwDataFileIndex];
    OSAcquireMutexS(&e->rwlAccess, __func__);
    Bool_t b = e->byIsValid ? TRUE : FALSE;
    OSReleaseMutexS(&e->rwlAccess);
    return b;
}

// Free extents of a file: the maps' free counts, less the bits each map
// counts beyond the end of the file.
Uint32_t ts_get_free_extents(Id16_t wFileId, Uint32_t dwTotalExtents, Bool_t *pbOk)
{
    *pbOk = TRUE;
    Uint64_t lwFree = 0, lwMaps = 0;
    // Runs once for each map whose first extent lies below the file's end, so a last, partly used
    // map is included.
    for (Uint64_t k = 0; k * TS_GAM_EXTENTS < dwTotalExtents; k++) {
        PageP_t p = BUFLatch(wFileId, (Id32_t)(1 + k * TS_GAM_PAGE_SPAN), (Mode_t)-1, nullptr);
        if (p == nullptr) {
            *pbOk = FALSE;
            return 0;
        }
        lwFree += kv_get_le32((Caddr_t)p + TS_GAM_HEADER_AT);
        lwMaps++;
        BUFUnlatch(p);
    }
    if (lwMaps == 0)
        return 0;
    // For 100 extents under one map with 10 taken, the map counts TS_GAM_EXTENTS - 10 free, and
    // adding 100 and taking off TS_GAM_EXTENTS leaves 90. Adding before subtracting keeps the
    // unsigned values from wrapping.
    Uint64_t lwHave = lwFree + dwTotalExtents;
    Uint64_t lwBeyond = lwMaps * TS_GAM_EXTENTS;
    return lwHave > lwBeyond ? (Uint32_t)(lwHave - lwBeyond) : 0;
}

// Counts in the entry of the tablespace's first file. Each call needs a matching TSSegDeletingDec,
// or TSContainDeletingSeg goes on answering TRUE.
void TSSegDeletingInc(Id16_t wTablespaceId)
{
    if (wTablespaceId < TS_MAX_FILES)
        OSAtomic32Add(&TS_m_adfiDataFileIndex[wTablespaceId].dwSegDeleting, 1);
}

void TSSegDeletingDec(Id16_t wTablespaceId)
{
    if (wTablespaceId < TS_MAX_FILES)
        OSAtomic32Add(&TS_m_adfiDataFileIndex[wTablespaceId].dwSegDeleting, -1);
}

Bool_t TSContainDeletingSeg(Id16_t wTablespaceId)
{
    if (wTablespaceId >= TS_MAX_FILES)
        return FALSE;
    // Adding 0 reads the counter atomically without changing it.
    return OSAtomic32Add(&TS_m_adfiDataFileIndex[wTablespaceId].dwSegDeleting, 0) != 0 ? TRUE : FALSE;
}
