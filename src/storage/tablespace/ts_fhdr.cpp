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
