// Creating a data file, as the first file of a new tablespace or as a
// further file of an existing one, and replaying a creation.
#include <cstring>
#include <ctime>

#include "src/storage/tablespace/ts_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/ctrlfile/crf_codec.h"
#include "src/storage/logrec/lr.h"

namespace {

// Checks the three sizes and rounds them down to whole extents.
Bool_t ts_check_sizes(DataFileDescP_t d)
{
    // Sizes are judged in whole extents of 65536 bytes: 200000 >> 16 is 3, while 65535 gives 0 and
    // is refused. The next and maximum sizes may be 0.
    const Uint64_t lwExtents = d->lwSize >> 16;
    if (lwExtents < 1 || lwExtents > TS_MAX_EXTENTS || (d->lwNextSize >> 16) > TS_MAX_EXTENTS ||
        (d->lwMaxSize >> 16) > TS_MAX_EXTENTS) {
        ELOGSetLastError_(TSERR_SIZE_RANGE);
        return FALSE;
    }
    // A maximum of 0 skips this check. Both sides are compared as extents, so size 70000 with
    // maximum 66000 passes: each is 1 extent.
    if (d->lwMaxSize != 0 && (d->lwMaxSize >> 16) < lwExtents) {
        ELOGSetLastError_(TSERR_MAX_BELOW_SIZE);
        return FALSE;
    }
    // The caller's descriptor is changed only once every check has passed, so a refusal leaves its
    // sizes as given.
    const Uint64_t lwMask = ~(Uint64_t)(DATAFILE_EXTENT_BYTES - 1);
    d->lwSize &= lwMask;
    d->lwNextSize &= lwMask;
    d->lwMaxSize &= lwMask;
    return TRUE;
}

// The lowest free entry, returned locked exclusively.
DataFileIndexP_t ts_take_free_entry(void)
{
    for (Id16_t i = 0; i < TS_MAX_FILES; i++) {
        DataFileIndexP_t e = &TS_m_adfiDataFileIndex[i];
        // This look without the lock only avoids waiting on entries in use; the answer that counts
        // is the second look under the lock, since another creation may take the entry in between.
        if (e->byIsValid)
            continue;
        OSAcquireMutexX(&e->rwlAccess, __func__);
        if (!e->byIsValid)
            return e;
        OSReleaseMutexX(&e->rwlAccess);
    }
    ELOGSetLastError_(TSERR_NO_FREE_FILE_ID, (Uint32_t)TS_MAX_FILES);
    return nullptr;
}

// Writes the header page of a new incarnation: type 1, sequence
// lwFileSeq + 1, the descriptor; written at once.
Bool_t ts_write_header(PageP_t p, Uint64_t lwFileSeq, const DataFileDesc_t *pdfDesc)
{
    p->byPageType = PAGE_TYPE_FILE_HEADER;
    // One above the file's sequence marks the header as written: ts_create_tablespace_redo leaves
    // a header page alone when its sequence exceeds the record's.
    p->lwPageSequence = lwFileSeq + 1;
    memset((Uint8_t *)p + PAGE_HEADER_SIZE, 0, PAGE_SIZE_DATA - PAGE_HEADER_SIZE);
    return ts_fhdr_put_desc(p, pdfDesc) && BUFMarkDirtyNoLog(p) && BUFFlushPage(p);
}

// Steps 6 to 10 of a creation on the locked, filled entry e.
Bool_t ts_create_file(AcXid_t aXid, DataFileIndexP_t e, DataFileDescP_t pdfDesc)
{
    e->hFile =
        OSCreateFile(pdfDesc->szPath, PAGE_SIZE_DATA, (Count32_t)(pdfDesc->lwSize / PAGE_SIZE_DATA), FALSE);
    if (e->hFile == nullptr)
        return FALSE;
    // With a database sequence of 10000 the file gets 14096 and its finished header page 14097.
    const Uint64_t lwSeq = CRFGetDatabaseSeq() + TS_SEQ_STEP;
    pdfDesc->lwFileCreateSeq = lwSeq;
    // The entry was filled with sequence 0, because the real one is not known until the file
    // exists.
    e->lwFileSeq = lwSeq;
    Bool_t bOk = ts_init_gam_pages(e->wFileId, 0, e->dwTotalExtents, lwSeq);
    OSAtomic32Set(&e->dwSegDeleting, 0);
    if (bOk) {
        PageP_t p = BUFAlloc(e->wFileId, 0);
        bOk = p != nullptr;
        if (bOk) {
            Uint8_t abyDesc[DATAFILE_DESC_SIZE];
            p->lwPageSequence = lwSeq;
            // The order matters: the redo record carrying the encoded descriptor is written before
            // the header page, and a failed step stops those after it.
            bOk = crf_encode_datafile_desc(pdfDesc, abyDesc, sizeof abyDesc) &&
                  LRWriteRedoLog(aXid, LR_CREATE_TABLESPACE, nullptr, lwSeq, (const void *)abyDesc) &&
                  ts_write_header(p, lwSeq, pdfDesc);
            BUFUnlatch(p);
        }
    }
    // The control file learns of the file last, so a creation that failed earlier leaves no block
    // there.
    if (bOk)
        bOk = CRFCreateDataFile(pdfDesc);
    if (!bOk) {
        // The code is saved first because the clean-up calls may record errors of their own; the
        // caller should see the original failure.
        const Uint32_t dwCode = ELOGGetLastError();
        // The buffered pages go before the handle is closed and the file deleted, so none is left
        // that belongs to a file no longer there.
        BUFDropDataFile(e->wFileId);
        OSCloseFile(e->hFile);
        e->hFile = nullptr;
        OSDeleteFile(pdfDesc->szPath);
        ELOGSetLastErrorNoMsg(dwCode);
    }
    return bOk;
}

// Locks are taken in the order first file, then new entry, and both are held until the outcome is
// known. The entry is marked valid, and linked for an added file, before the file is made; a
// failure takes both back under the same locks.
Bool_t ts_create_tablespace(AcXid_t aXid, DataFileDescP_t pdfDesc, Bool_t bNewTableSpace)
{
    if (!ts_check_sizes(pdfDesc))
        return FALSE;
    pdfDesc->szPath[DATAFILE_PATH_SIZE - 1] = 0;
    DatabaseDesc_t db;
    if (!CRFGetDatabaseDesc(&db))
        return FALSE;
    pdfDesc->lwVerifyCode = db.lwVerifyCode;
    pdfDesc->tmCreationTime = (Time_t)time(nullptr);

    DataFileIndexP_t pFirst = nullptr;
    if (!bNewTableSpace) {
        const Id16_t wTs = pdfDesc->wTableSpaceId;
        // The id comes from the caller and must be checked before it indexes the array.
        if (wTs >= TS_MAX_FILES) {
            ELOGSetLastError_(TSERR_TS_NOT_IN_USE, (Uint32_t)wTs);
            return FALSE;
        }
        pFirst = &TS_m_adfiDataFileIndex[wTs];
        OSAcquireMutexX(&pFirst->rwlAccess, __func__);
        if (!ts_is_first_file(pFirst)) {
            OSReleaseMutexX(&pFirst->rwlAccess);
            ELOGSetLastError_(TSERR_TS_NOT_IN_USE, (Uint32_t)wTs);
            return FALSE;
        }
    }
    DataFileIndexP_t e = ts_take_free_entry();
    if (e == nullptr) {
        if (pFirst != nullptr)
            OSReleaseMutexX(&pFirst->rwlAccess);
        return FALSE;
    }
    pdfDesc->wFileId = e->wFileId;
    // A tablespace is named after its first file: if entry 7 is free, file and tablespace are both
    // 7. A file added later in entry 9 keeps tablespace 7.
    if (bNewTableSpace)
        pdfDesc->wTableSpaceId = e->wFileId;
    ts_fill_entry(e, pdfDesc, 0);
    e->pdfiNext = nullptr;
    e->hFile = nullptr;
    e->byIsValid = 1;
    if (!bNewTableSpace)
        ts_link_file(e);

    Bool_t bOk = ts_create_file(aXid, e, pdfDesc);
    if (!bOk) {
        if (!bNewTableSpace)
            ts_unlink_file(e);
        // The entry becomes free again for the next ts_take_free_entry.
        e->byIsValid = 0;
    }
    OSReleaseMutexX(&e->rwlAccess);
    if (pFirst != nullptr)
        OSReleaseMutexX(&pFirst->rwlAccess);
    return bOk;
}

} // namespace

namespace {

Bool_t ts_create_guarded(AcXid_t aXid, DataFileDescP_t pdfDesc, Bool_t bNewTableSpace)
{
    // A backup holding the lock makes the creation fail at once instead of waiting.
    if (!ts_backup_try())
        return FALSE;
    Bool_t bOk = ts_create_tablespace(aXid, pdfDesc, bNewTableSpace);
    ts_backup_release();
    return bOk;
}

} // namespace

Bool_t TSCreateTableSpace(AcXid_t aXid, DataFileDescP_t pdfDesc)
{
    return ts_create_guarded(aXid, pdfDesc, TRUE);
}

// wTableSpaceId must name an existing tablespace; wFileId is an output, overwritten with the entry
// taken.
Bool_t TSAddDataFile(AcXid_t aXid, DataFileDescP_t pdfDesc)
{
    return ts_create_guarded(aXid, pdfDesc, FALSE);
}

// Replay may meet a file that is already there, wholly or in part. A valid entry needs at most its
// header rewritten; otherwise the file, entry, map pages and header are built again with the
// record's sequence.
Bool_t ts_create_tablespace_redo(Uint64_t lwFileSeq, DataFileDescP_t pdfDesc)
{
    const Id16_t wFileId = pdfDesc->wFileId;
    if (wFileId >= TS_MAX_FILES)
        return FALSE;
    DataFileIndexP_t e = &TS_m_adfiDataFileIndex[wFileId];
    // An entry at sequence 9000 makes a record of 5000 obsolete, and replaying it would overwrite
    // the newer file's header. Equal sequences go on to the header check.
    if (e->byIsValid && e->lwFileSeq > lwFileSeq)
        return TRUE; // a later incarnation of the file id
    pdfDesc->lwFileCreateSeq = lwFileSeq;
    PageP_t p;
    if (e->byIsValid) {
        p = BUFLatch(wFileId, 0, (Mode_t)-1, nullptr);
        if (p == nullptr) {
            ELOGSetLastError_(TSERR_REPLAY_PAGES, "LATCH文件头页面失败");
            return FALSE;
        }
        // For a record of 5000, a header page at 5001 or above is kept and one at 5000 or below is
        // written again.
        Bool_t bOk = p->lwPageSequence > lwFileSeq || ts_write_header(p, lwFileSeq, pdfDesc);
        BUFUnlatch(p);
        if (!bOk)
            return FALSE;
    } else {
        e->hFile = OSCreateFile(pdfDesc->szPath, PAGE_SIZE_DATA,
                                (Count32_t)(pdfDesc->lwSize / PAGE_SIZE_DATA), TRUE);
        if (e->hFile == nullptr)
            return FALSE;
        ts_fill_entry(e, pdfDesc, lwFileSeq);
        e->pdfiNext = nullptr;
        e->byIsValid = 1;
        if (!ts_init_gam_pages(wFileId, 0, e->dwTotalExtents, lwFileSeq)) {
            ELOGSetLastError_(TSERR_REPLAY_PAGES, "初始化GAM页面失败");
            return FALSE;
        }
        p = BUFAlloc(wFileId, 0);
        if (p == nullptr) {
            ELOGSetLastError_(TSERR_REPLAY_PAGES, "LATCH文件头页面失败");
            return FALSE;
        }
        Bool_t bOk = ts_write_header(p, lwFileSeq, pdfDesc);
        BUFUnlatch(p);
        if (!bOk)
            return FALSE;
        // A first file has its own id as tablespace id and needs no link. A further file is linked
        // only when its first file is already in the index.
        if (pdfDesc->wTableSpaceId != wFileId && pdfDesc->wTableSpaceId < TS_MAX_FILES &&
            ts_is_first_file(&TS_m_adfiDataFileIndex[pdfDesc->wTableSpaceId]))
            ts_link_file(e);
    }
    // A block the control file already has is no failure of the replay.
    (void)CRFCreateDataFile(pdfDesc);
    return TRUE;
}
