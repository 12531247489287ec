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

#include "os/types.h"
#include "src/os/os_mutex.h"
#include "storage/datafile_desc.h"
#include "storage/page.h"

#define TS_MAX_FILES 1024
#define TS_EXTENT_PAGES 8
#define TS_GAM_PAGE_SPAN 512000u // pages described by one allocation-map page
#define TS_GAM_EXTENTS 64000u    // extents described by one allocation-map page
#define TS_GAM_HEADER_AT 48      // u32 free extents, u32 reserved, bitmap
#define TS_GAM_BITMAP_AT 56

// Engine codes (module TRELM).
constexpr Uint32_t TSERR_FILE_NOT_IN_USE = 0x03F00046; // (file id), level DEBUG
constexpr Uint32_t TSERR_HEADER_MISMATCH = 0x2BF0002A; // (path)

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
Uint32_t ts_get_free_extents(Id16_t wFileId, Uint32_t dwTotalExtents, Bool_t *pbOk);

// Lays out an empty data file for its descriptor: the header page and fresh
// allocation-map pages, written directly; the file is created or reused.
Handle_t ts_file_restore_file(const DataFileDesc_t *pdfDesc);
