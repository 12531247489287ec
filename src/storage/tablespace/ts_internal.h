// Helpers shared by the files of the data-file index: the map page's fields,
// the header page's descriptor, the registered hooks and the steps that
// several operations share.
#pragma once

#include "src/storage/tablespace/ts.h"

#include "os/bytes.h"

// Set types of ts_set_datafile_size.
#define TS_SET_DATAFILE_SIZE 1
#define TS_SET_DATAFILE_NEXT 2
#define TS_SET_DATAFILE_MAXSIZE 3

// ---------------------------------------------------------------- map page

inline Uint32_t ts_gam_free(const void *pPage)
{
    return kv_get_le32((const Uint8_t *)pPage + TS_GAM_HEADER_AT);
}
inline void ts_gam_set_free(void *pPage, Uint32_t dwFree)
{
    kv_put_le32((Uint8_t *)pPage + TS_GAM_HEADER_AT, dwFree);
}
// Bit i of a map is bit (i mod 32) of the little-endian word i/32.
inline bool ts_bit_get(const Uint8_t *pBitmap, Uint32_t i)
{
    return (kv_get_le32(pBitmap + (i / 32) * 4) >> (i % 32) & 1u) != 0;
}
inline void ts_bit_put(Uint8_t *pBitmap, Uint32_t i, bool bSet)
{
    Uint32_t w = kv_get_le32(pBitmap + (i / 32) * 4);
    w = bSet ? (w | 1u << (i % 32)) : (w & ~(1u << (i % 32)));
    kv_put_le32(pBitmap + (i / 32) * 4, w);
}
inline bool ts_gam_bit(const void *pPage, Uint32_t i)
{
    return ts_bit_get((const Uint8_t *)pPage + TS_GAM_BITMAP_AT, i);
}
inline void ts_gam_put_bit(void *pPage, Uint32_t i, bool bSet)
{
    ts_bit_put((Uint8_t *)pPage + TS_GAM_BITMAP_AT, i, bSet);
}
// Map pages a file of dwExtents extents has.
inline Uint32_t ts_gam_count(Uint64_t lwExtents)
{
    return (Uint32_t)((lwExtents + TS_GAM_EXTENTS - 1) / TS_GAM_EXTENTS);
}
inline Id32_t ts_gam_page_of(Uint32_t k)
{
    return (Id32_t)(1 + (Uint64_t)k * TS_GAM_PAGE_SPAN);
}

// The map body: free count, reserved word, bitmap cleared but bit 0. The
// page header and the sequence are the caller's.
void ts_gam_format(PageP_t ppGam);
// ts_gam_format, page type 2, page sequence + 1.
void ts_init_gam_page(PageP_t ppGam);
// Formats the map pages that dwNewExtents needs beyond those of
// dwOldExtents, through the pool, each starting from lwFileSeq and written
// at once.
Bool_t ts_init_gam_pages(Id16_t wFileId, Uint32_t dwOldExtents, Uint32_t dwNewExtents, Uint64_t lwFileSeq);
// The same format written straight to the file, sequence 0.
Bool_t ts_init_gam_direct(Handle_t hFile, Uint32_t dwOldExtents, Uint32_t dwNewExtents);

// ---------------------------------------------------------------- header page

// The descriptor at byte 48 of a header page.
Bool_t ts_fhdr_get_desc(PageP_t ppFhdr, DataFileDescP_t pdfDesc);
Bool_t ts_fhdr_put_desc(PageP_t ppFhdr, const DataFileDesc_t *pdfDesc);

// ---------------------------------------------------------------- entries

// The first file's entry of a tablespace, or NULL with TSERR_TS_NOT_IN_USE.
// Reads the entry without its lock; the caller checks again under it.
bool ts_is_first_file(const DataFileIndex_t *e);
DataFileIndexP_t ts_first_entry(Id16_t wTableSpaceId);
// Fills an entry from a descriptor: extent counts, type, tablespace,
// cursor at map page 1 bit 1, no quota.
void ts_fill_entry(DataFileIndexP_t e, const DataFileDesc_t *pdfDesc, Uint64_t lwFileSeq);
// Links a non-first file right after its first file; unlinks it again.
void ts_link_file(DataFileIndexP_t e);
void ts_unlink_file(DataFileIndexP_t e);

// Runs fn on every file of a tablespace, the further files in chain order
// (each locked exclusively while fn runs; fn may unlink it) and then the
// first file, holding the first file's lock exclusively and the
// online-backup lock shared throughout. Stops at the first failure.
Bool_t ts_walk_tablespace(AcXid_t aXid, Id16_t wTablespaceId, Bool_t (*fn)(AcXid_t, DataFileIndexP_t));

// A file's entry held shared for the holder's scope. Entry() is NULL, with
// TSERR_FILE_NOT_IN_USE recorded, for an unused or out-of-range file id.
class TSFileShared {
public:
    explicit TSFileShared(Id16_t wFileId);
    ~TSFileShared();
    TSFileShared(const TSFileShared &) = delete;
    TSFileShared &operator=(const TSFileShared &) = delete;
    DataFileIndexP_t Entry() const { return m_pValid; }

private:
    DataFileIndexP_t m_pLocked = nullptr;
    DataFileIndexP_t m_pValid = nullptr;
};

// The calling thread's local heap.
Handle_t ts_local_heap(void);

// ---------------------------------------------------------------- hooks

const TSHooks_t *ts_hooks(void);
Bool_t ts_sync_redo(AcXid_t aXid);
// Tries the online-backup lock shared; FALSE with TSERR_BACKUP_RUNNING.
Bool_t ts_backup_try(void);
void ts_backup_release(void);

// ---------------------------------------------------------------- steps

// Chooses the file of the tablespace to allocate from (called with the
// first file's allocation lock held).
Bool_t ts_resort_tablespace(DataFileIndexP_t pFirst);
// Grows one file of the tablespace by its step (allocation lock held).
Bool_t ts_extend_tablespace(AcXid_t aXid, DataFileIndexP_t pFirst);
Bool_t ts_set_datafile_size(AcXid_t aXid, Id16_t wFileId, Uint8_t bySetType, Uint64_t lwSize);
const char *ts_setsizetype_str(Uint8_t bySetType);
