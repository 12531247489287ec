// The data-file header page: its descriptor and the redo appliers that set
// it up and change its sizes.
#include <cstring>

#include "src/storage/tablespace/ts_internal.h"

#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/storage/ctrlfile/crf_codec.h"

Bool_t ts_fhdr_get_desc(PageP_t ppFhdr, DataFileDescP_t pdfDesc)
{
    return crf_decode_datafile_desc((const Uint8_t *)ppFhdr + PAGE_HEADER_SIZE,
                                    PAGE_SIZE_DATA - PAGE_HEADER_SIZE, pdfDesc);
}

Bool_t ts_fhdr_put_desc(PageP_t ppFhdr, const DataFileDesc_t *pdfDesc)
{
    return crf_encode_datafile_desc(pdfDesc, (Uint8_t *)ppFhdr + PAGE_HEADER_SIZE,
                                    PAGE_SIZE_DATA - PAGE_HEADER_SIZE);
}

Bool_t ts_fhdr_init_redo(PageP_t ppFhdr, const DataFileDesc_t *pdfDesc)
{
    ppFhdr->byPageType = PAGE_TYPE_FILE_HEADER;
    return ts_fhdr_put_desc(ppFhdr, pdfDesc);
}

namespace {

// The header's descriptor and the entry of its file.
DataFileIndexP_t ts_fhdr_entry(PageP_t ppFhdr, DataFileDescP_t pdfDesc)
{
    if (!ts_fhdr_get_desc(ppFhdr, pdfDesc) || pdfDesc->wFileId >= TS_MAX_FILES)
        return nullptr;
    DataFileIndexP_t e = &TS_m_adfiDataFileIndex[pdfDesc->wFileId];
    return e->byIsValid ? e : nullptr;
}

} // namespace

Bool_t ts_fhdr_set_datafile_size_redo(PageP_t ppFhdr, Uint64_t lwSize)
{
    DataFileDesc_t d;
    DataFileIndexP_t e = ts_fhdr_entry(ppFhdr, &d);
    if (e == nullptr) {
        ELOGSetLastError_(TSERR_REPLAY_PAGES, "在恢复过程中设置文件大小失败");
        return FALSE;
    }
    const Uint64_t lwOldExtents = d.lwSize >> 16, lwNewExtents = lwSize >> 16;
    if (lwOldExtents >= lwNewExtents)
        return TRUE;
    const Count32_t dwNewPages = (Count32_t)(lwSize / PAGE_SIZE_DATA);
    if (OSGetFileSize(e->hFile) < dwNewPages && !OSSetFileSize(e->hFile, dwNewPages)) {
        ELOGSetLastError_(ELOGGetLastError(), "在恢复过程中设置文件大小失败");
        return FALSE;
    }
    if (!ts_init_gam_pages(d.wFileId, (Uint32_t)lwOldExtents, (Uint32_t)lwNewExtents,
                           ppFhdr->lwPageSequence)) {
        ELOGSetLastError_(TSERR_REPLAY_PAGES, "初始化GAM页面失败");
        return FALSE;
    }
    d.lwSize = lwSize;
    ts_fhdr_put_desc(ppFhdr, &d);
    e->dwTotalExtents = (Uint32_t)lwNewExtents;
    return TRUE;
}

// The growth wrote the file's new length, its map pages and then the header,
// and one sync made them durable together; a power loss inside that sync can
// keep the header's write (a block the file already had) and lose the new
// length with the blocks behind it. The header then names a size the file
// lacks, so the growth record is skipped on its page while the pages it made
// room for are past the end. Every page of the lost part was laid out by
// this growth, which is in the replayed log with every change made to them
// since, so growing the file again here and formatting the lost map pages at
// the record's sequence lets the later records rebuild them.
Bool_t ts_fhdr_set_datafile_size_shown_redo(Id16_t wFileId, Uint64_t lwRecordSeq, Uint64_t lwSize)
{
    if (wFileId >= TS_MAX_FILES || !TS_m_adfiDataFileIndex[wFileId].byIsValid) {
        ELOGSetLastError_(TSERR_FILE_NOT_IN_USE, (Uint32_t)wFileId);
        return FALSE;
    }
    DataFileIndexP_t e = &TS_m_adfiDataFileIndex[wFileId];
    const Count32_t dwHave = OSGetFileSize(e->hFile);
    const Count32_t dwPages = (Count32_t)(lwSize / PAGE_SIZE_DATA);
    if (dwHave >= dwPages)
        return TRUE;
    if (!OSSetFileSize(e->hFile, dwPages))
        return FALSE;
    // The first group whose map page lay at or past the old end.
    const Uint32_t dwFirstLost =
        dwHave <= 1 ? 0 : (Uint32_t)(((Uint64_t)dwHave - 1 + TS_GAM_PAGE_SPAN - 1) / TS_GAM_PAGE_SPAN);
    if (!ts_init_gam_pages(wFileId, dwFirstLost * TS_GAM_EXTENTS, (Uint32_t)(lwSize >> 16), lwRecordSeq)) {
        ELOGSetLastError_(TSERR_REPLAY_PAGES, "初始化GAM页面失败");
        return FALSE;
    }
    return TRUE;
}

namespace {

// Sets one size of the header and the entry's extent count of it.
Bool_t ts_fhdr_set_field(PageP_t ppFhdr, Uint64_t DataFileDesc_t::*pField, Uint32_t DataFileIndex_t::*pCount,
                         Uint64_t lwSize)
{
    DataFileDesc_t d;
    if (!ts_fhdr_get_desc(ppFhdr, &d))
        return FALSE;
    DataFileIndexP_t e = ts_fhdr_entry(ppFhdr, &d);
    d.*pField = lwSize;
    ts_fhdr_put_desc(ppFhdr, &d);
    if (e != nullptr)
        e->*pCount = (Uint32_t)(lwSize >> 16);
    return TRUE;
}

} // namespace

Bool_t ts_fhdr_set_datafile_nextsize_redo(PageP_t ppFhdr, Uint64_t lwSize)
{
    return ts_fhdr_set_field(ppFhdr, &DataFileDesc_t::lwNextSize, &DataFileIndex_t::dwNextExtents, lwSize);
}

Bool_t ts_fhdr_set_datafile_maxsize_redo(PageP_t ppFhdr, Uint64_t lwSize)
{
    return ts_fhdr_set_field(ppFhdr, &DataFileDesc_t::lwMaxSize, &DataFileIndex_t::dwMaxExtents, lwSize);
}
