// Data files and tablespaces: the in-memory index of the 1024 possible data
// files (open handle, extent counts, tablespace chains), loaded from the
// control file at open, and the file queries of the buffer pool.
//
// A tablespace is a chain of data files; the file id of its first file is
// the tablespace id. Page 0 of every data file is its header page: the page
// header (type 1) and, at byte 48, the file's 320-byte descriptor
// (include/storage/datafile_desc.h). Page 1 + k*512000 is allocation-map
// page k (type 2): u32 free extents at 48, u32 reserved at 52, then 64000
// bits, one per extent, 1 allocated; bit 0 (the extent of the map page
// itself) is always set.
#pragma once

#include <cstdio>

#include "os/types.h"
#include "src/os/os_mutex.h"
#include "src/storage/logrec/lr_schema.h"
#include "storage/datafile_desc.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/xid.h"

#define TS_MAX_FILES 1024
#define TS_EXTENT_PAGES 8
#define TS_GAM_PAGE_SPAN 512000u // pages described by one allocation-map page
#define TS_GAM_EXTENTS 64000u    // extents described by one allocation-map page
#define TS_GAM_HEADER_AT 48      // u32 free extents, u32 reserved, bitmap
#define TS_GAM_BITMAP_AT 56

#define TS_MAX_EXTENTS 0x1FFFFFFFu                // largest file, in extents
#define TS_SIZE_LIMIT (1ull << 45)                // sizes must stay below this many bytes
#define TS_SEQ_STEP 4096                          // a new incarnation's sequences start this far up
#define TS_GAM_BODY_SIZE (8 + TS_GAM_EXTENTS / 8) // free count, reserved, bitmap

// Packed page id: page number in bits 0-31, file id in bits 32-47; all ones
// for none.
typedef Uint64_t PageId_t;
#define TS_INVALID_PAGE_ID (~(PageId_t)0)

// Engine codes (module TRELM).
constexpr Uint32_t TSERR_FILE_NOT_IN_USE = 0x03F00046; // (file id), level DEBUG
constexpr Uint32_t TSERR_HEADER_MISMATCH = 0x2BF0002A; // (path)
constexpr Uint32_t TSERR_TS_NOT_IN_USE = 0x2BF00045;   // (tablespace id)
constexpr Uint32_t TSERR_NO_FREE_FILE_ID = 0x2BF00047; // (1024)
constexpr Uint32_t TSERR_SIZE_RANGE = 0x2BF00048;      // ()
constexpr Uint32_t TSERR_MAX_BELOW_SIZE = 0x2BF00049;  // ()
constexpr Uint32_t TSERR_AT_MAX_SIZE = 0x2BF0004A;     // (file id or current size)
constexpr Uint32_t TSERR_NO_NEXT_SIZE = 0x2BF0004B;    // (file id) or ()
constexpr Uint32_t TSERR_BACKUP_RUNNING = 0x2BF0004E;  // (): the online-backup lock is held
constexpr Uint32_t TSERR_NO_FREE_EXTENT = 0x2BF00086;  // ()
constexpr Uint32_t TSERR_REPLAY_PAGES = 0x43F00030;    // (text), level PANIC
constexpr Uint32_t TSERR_DEVICE_FULL = 0x2BF0000A;     // the file layer's "no space left"

typedef struct tagDataFileIndex_t {
    Uint64_t lwFileSeq;
    PageIdPart_t pipCurGam; // allocation cursor: the map page now searched
    struct tagDataFileIndex_t *pdfiNext;
    RWLock_t rwlAccess;
    Handle_t hFile;
    Uint32_t dwCurAlloc; // allocation cursor: bit in the current map page
    Uint32_t dwTotalExtents;
    Uint32_t dwNextExtents;
    Uint32_t dwMaxExtents;
    Uint16_t wFileId;
    Uint16_t wTableSpaceId;
    Uint8_t byIsValid;
    Uint8_t byCanPassed;
    Int8_t byType;
    struct tagDataFileIndex_t *pdfiCurAlloc;
    SpinLock_t spinAlloc;
    Uint32_t dwRemainAlloc;
    Int32_t dwSegDeleting;
} DataFileIndex_t, *DataFileIndexP_t;

extern DataFileIndex_t TS_m_adfiDataFileIndex[TS_MAX_FILES];

// Extent update handle: a caller's session of extent allocations or frees in
// one tablespace (from the calling thread's local heap). Only aXid and
// wTableSpaceId are read here; the other two are the caller's.
typedef struct tagTsUpdateHandle {
    AcXid_t aXid;
    Uint16_t wTableSpaceId;
    Bool_t bAlloc;
    Uint32_t dwExtentNum;
} TsUpdateHandle_t, *TsUpdateHandleP_t;

// Services of the modules above and beside this one that are not in place
// yet or sit in the storage manager: the online-backup lock (tried shared,
// once, around tablespace creation, file addition, drop and reset; unset:
// never held) and the transaction manager's move of a transaction's private
// redo into the log (unset: nothing to move).
typedef struct tagTSHooks {
    // TRUE when the lock was taken shared; FALSE when a backup holds it.
    Bool_t (*fnTryBackupShared)(void);
    void (*fnReleaseBackupShared)(void);
    Bool_t (*fnSyncRedoLog)(AcXid_t aXid, Count_t dwLogNum, Lsn_t *plsnFirst, Lsn_t *plsnLast);
} TSHooks_t;

void TSSetHooks(const TSHooks_t *pHooks); // NULL restores the defaults

// Lifecycle. TSOpen needs the control file mounted and the buffer pool open.
Bool_t TSStartup(void);
Bool_t TSMount(void);
Bool_t TSOpen(void);
Bool_t TSClose(void);
Bool_t TSDismount(void);
Bool_t TSShutdown(void);

// Queries.
Handle_t TSGetFileHandle(Id16_t wFileId);
Id16_t TSGetTableSpaceIdByFileId(Id16_t wFileId);
Uint64_t TSGetDataFileSeq(Id16_t wFileId);
Count32_t TSGetFilePageNum(Id16_t wFileId);
Bool_t TSIsTempTablespaceByFileId(Id16_t wFileId, Bool_t *pIsTemp);
Bool_t TSIsUndoTablespaceByFileId(Id16_t wFileId, Bool_t *pIsUndo);
Bool_t TSDataFileIsValid(Int32_t dwDataFileIndex);
// The header page's descriptor, the control file's path, and lwFreeSize from
// the allocation maps.
Bool_t TSGetDataFileDesc(Id16_t wFileId, DataFileDescP_t pdfDesc);
// Every file in use, in id order, described as TSGetDataFileDesc does; Next
// answers FALSE with TSERR_FILE_NOT_IN_USE (1024) past the last one.
Handle_t TSFindDataFileBegin(void);
Bool_t TSFindDataFileNext(Handle_t hFind, DataFileDescP_t pdfDesc);
Bool_t TSFindDataFileClose(Handle_t hFind);

// Copies of a tablespace's extent bitmaps (the segment leak check): made
// zeroed or loaded from the maps, searched for set bits after a page, and
// changed bit by bit.
Handle_t TSInitExtentBM(Id16_t wTableSpaceId, Bool_t bLoad);
PageId_t TSSearchExtentBM(Handle_t hExtentBM, PageId_t startPageId);
Bool_t TSSetExtentZero(Handle_t hExtentBM, PageId_t piPageId);
Bool_t TSSetExtentOne(Handle_t hExtentBM, PageId_t piPageId);
void TSDestroyExtentBM(Handle_t hExtentBM);

// Printers of a header and a map page (diagnostics).
void show_fhdr_page_info(PageP_t pPage, FILE *outFile);
void show_gam_page_info(PageP_t pPage, FILE *outFile);
Uint32_t ts_get_free_extents(Id16_t wFileId, Uint32_t dwTotalExtents, Bool_t *pbOk);

// Tablespace and file changes.
Bool_t TSCreateTableSpace(AcXid_t aXid, DataFileDescP_t pdfDesc);
Bool_t TSAddDataFile(AcXid_t aXid, DataFileDescP_t pdfDesc);
Bool_t TSDropTableSpace(AcXid_t aXid, Id16_t wTablespaceId);
Bool_t TSResetTablespace(AcXid_t aXid, Id16_t wTablespaceId);
Bool_t TSSetDataFileSize(AcXid_t aXid, Id16_t wFileId, Size64_t lwSize); // 0: grow by the step
Bool_t TSSetDataFileNext(AcXid_t aXid, Id16_t wFileId, Size64_t lwNextSize);
Bool_t TSSetDataFileMaxSize(AcXid_t aXid, Id16_t wFileId, Size64_t lwMaxSize);

// Extents. TSAllocExtent answers the first page of the extent taken (file
// id in bits 32-47, page number 8 x extent number) and, through plwInitSeq,
// the allocation-map page's new sequence, which the caller keeps with the
// extent; all ones on failure. bExtended lets it grow a file of the
// tablespace when none has a free extent; bNeedUndo writes an undo record.
// TSFreeExtent frees the extent of piPage; lwExtentSeq is the highest
// sequence its pages reached.
Handle_t TSBeginUpdate(AcXid_t aXid, Id16_t wTableSpaceId, Bool_t bAlloc, Uint32_t dwExtentNum);
void TSEndUpdate(Handle_t hAlloc);
PageId_t TSAllocExtent(Handle_t hAlloc, Uint64_t *plwInitSeq, Bool_t bExtended, Bool_t bNeedUndo);
Bool_t TSFreeExtent(Handle_t hAlloc, PageId_t piPage, Uint64_t lwExtentSeq);

// Count of segments of a tablespace being dropped.
void TSSegDeletingInc(Id16_t wTablespaceId);
void TSSegDeletingDec(Id16_t wTablespaceId);
Bool_t TSContainDeletingSeg(Id16_t wTablespaceId);

// Redo: the appliers register themselves in the log-record codec's table
// (and the allocation's undo operation); the storage manager calls this at
// start-up.
void TSRegisterRedoAppliers(void);
// Database-level records, applied by the log-level redo.
Bool_t ts_create_tablespace_redo(Uint64_t lwFileSeq, DataFileDescP_t pdfDesc);
Bool_t ts_drop_datafile_redo(Id16_t wFileId, Uint64_t lwFileSeq);
// Page appliers, the page latched exclusively; the page sequence is the
// caller's (the redo dispatcher steps it).
Bool_t ts_fhdr_init_redo(PageP_t ppFhdr, const DataFileDesc_t *pdfDesc);
Bool_t ts_gam_init_redo(PageP_t ppGam);
Bool_t ts_fhdr_set_datafile_size_redo(PageP_t ppFhdr, Uint64_t lwSize);
// A growth record (its page sequence lwRecordSeq) that the file's header
// page already shows: the file is grown to the record's size when it is
// shorter, and map pages of the growth that lay past its end are formatted
// again as the growth formatted them.
Bool_t ts_fhdr_set_datafile_size_shown_redo(Id16_t wFileId, Uint64_t lwRecordSeq, Uint64_t lwSize);
Bool_t ts_fhdr_set_datafile_nextsize_redo(PageP_t ppFhdr, Uint64_t lwSize);
Bool_t ts_fhdr_set_datafile_maxsize_redo(PageP_t ppFhdr, Uint64_t lwSize);
Bool_t ts_gam_alloc_extent_redo(PageP_t ppGam, Uint32_t dwOffset);
Bool_t ts_gam_free_extent_redo(PageP_t ppGam, Uint32_t dwOffset, Uint64_t lwExtentSeq);
// Takes an allocation back on the latched map page (logged as a free).
Bool_t ts_gam_alloc_extent_undo(AcXid_t acXid, PageP_t ppGam, Uint32_t dwOffset);

// Lays out an empty data file for its descriptor: the header page and fresh
// allocation-map pages, written directly; the file is created or reused.
Handle_t ts_file_restore_file(const DataFileDesc_t *pdfDesc);
