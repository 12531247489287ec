// Simulated asynchronous I/O: preparing requests, request handles and the
// completion check of the pages read.

#include <cstdio>
#include <cstring>

#include "src/os/os_aio.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/os/os_vmem.h"
#include "src/os/os_xor.h"

namespace {

// Turns reads and writes of page ranges into asynchronous requests. A start call checks and trims
// the range, stamps check words into pages to be written, builds a handle and passes it to
// os_aio_func to start, or to os_aio_register to be held under a ticket for a later submit or
// unsubmit. Scattered pages travel through one combined buffer: a write fills it when the handle
// is built, a read is spread out of it on completion. OSAsynIOCompleted then verifies each page
// delivered. Every handle that fails to start or is withdrawn by ticket goes through
// OSDropAIOHandle.
Caddr_t aio_page(const FileAsyncHandleP_t pRequest, Count32_t i)
{
    // A scattered request has one pointer per page, and in a read an entry may be null for a page
    // nobody wants, so callers must test the result.
    if (pRequest->byIsScatter)
        return pRequest->pasBuffer[i];
    // Otherwise only entry 0 exists and the pages lie back to back: with 8192-byte pages, page 3
    // starts 24576 bytes in.
    return pRequest->pasBuffer[0] + (Size_t)i * pRequest->pfhHandle->dwPageSize;
}

// Checks the range and trims a scattered read; FALSE with the error
// recorded when the request is refused.
Bool_t aio_prepare(FileHandleP_t pfh, Caddr_t **pasBuffer, Id32_t *pdwStartPage, Count32_t *pdwPageNum,
                   Bool8_t byIsRead, Bool8_t *pbyIsScatter, Count32_t *pdwSkipped)
{
    // The original count and start are kept so that a refusal reports the range the caller asked
    // for, not the trimmed one.
    Count32_t dwCount = *pdwPageNum;
    Id32_t dwStart = *pdwStartPage;
    // Dividing the limit avoids a product that could overflow. The start is tested before the
    // subtraction, which therefore cannot wrap: in a file of 100 pages, start 98 with count 3
    // leaves 100 - 98 = 2, less than 3, and is refused.
    if (dwCount < 1 || dwCount > OS_AIO_MAX_REQUEST_BYTES / pfh->dwPageSize || dwStart >= pfh->dwPageNum ||
        pfh->dwPageNum - dwStart < dwCount) {
        ELOGSetLastError_(OSERR_FILE_PAGE_RANGE, pfh->szPath, dwStart, dwCount, (Int_t)byIsRead,
                          (Int_t)*pbyIsScatter, 0);
        return FALSE;
    }
    if (*pasBuffer == nullptr) {
        ELOGSetLastError_(OSERR_FILE_PAGE_RANGE, pfh->szPath, dwStart, dwCount, (Int_t)byIsRead,
                          (Int_t)*pbyIsScatter, 0);
        return FALSE;
    }
    *pdwSkipped = 0;
    // Holes are only looked for with two or more scattered pages. A contiguous buffer or a single
    // page needs just its first pointer checked. As an example, a read at page 10 with buffers
    // {null, A, null, B, null} becomes start 11, count 3, one page skipped, and the array then
    // begins at A.
    if (*pbyIsScatter && dwCount > 1) {
        Caddr_t *as = *pasBuffer;
        Count32_t dwFirst = 0;
        while (dwFirst < dwCount && as[dwFirst] == nullptr)
            dwFirst++;
        // An empty read, or a gathered write with a missing page.
        if (dwFirst == dwCount || (!byIsRead && dwFirst != 0)) {
            ELOGSetLastError_(OSERR_FILE_PAGE_RANGE, pfh->szPath, dwStart, dwCount, (Int_t)byIsRead,
                              (Int_t)*pbyIsScatter, 0);
            return FALSE;
        }
        // This backward scan needs no lower bound, because the entry at dwFirst is known to be
        // non-null and stops it.
        Count32_t dwLast = dwCount - 1;
        while (as[dwLast] == nullptr)
            dwLast--;
        // Only holes between the first and last wanted page count as skipped. Those at the ends
        // are cut off and never transferred.
        for (Count32_t i = dwFirst; i <= dwLast; i++)
            if (as[i] == nullptr)
                (*pdwSkipped)++;
        // A write must supply every page: a trailing null or an inner hole would leave nothing to
        // put in that part of the range.
        if (!byIsRead && (dwLast != dwCount - 1 || *pdwSkipped != 0)) {
            ELOGSetLastError_(OSERR_FILE_PAGE_RANGE, pfh->szPath, dwStart, dwCount, (Int_t)byIsRead,
                              (Int_t)*pbyIsScatter, 0);
            return FALSE;
        }
        *pasBuffer = as + dwFirst;
        *pdwStartPage = dwStart + dwFirst;
        *pdwPageNum = dwLast - dwFirst + 1;
    } else if ((*pasBuffer)[0] == nullptr) {
        ELOGSetLastError_(OSERR_FILE_PAGE_RANGE, pfh->szPath, dwStart, dwCount, (Int_t)byIsRead,
                          (Int_t)*pbyIsScatter, 0);
        return FALSE;
    }
    // A range trimmed to one page, such as {null, A, null}, is handled as a plain buffer, so it
    // moves directly to or from A without a combined buffer.
    if (*pdwPageNum == 1)
        *pbyIsScatter = FALSE;
    return TRUE;
}

// Writes the check word into the caller's own pages, so those buffers are changed even if the
// request later fails to start. No entry may be null here, which aio_prepare ensures for writes.
void aio_stamp_pages(Caddr_t *asBuffer, Bool8_t byIsScatter, Count32_t dwPageNum, Size32_t dwPageSize)
{
    for (Count32_t i = 0; i < dwPageNum; i++) {
        Caddr_t sPage = byIsScatter ? asBuffer[i] : asBuffer[0] + (Size_t)i * dwPageSize;
        // The word covers the page from byte 8 on and leaves out its own 8 bytes.
        // OSAsynIOCompleted verifies the same span, so the two must change together.
        Uint64_t lwXor = os_generate_xor(sPage + 8, dwPageSize - 8);
        memcpy(sPage, &lwXor, sizeof(lwXor));
    }
}

// Common path of all starts. A null phTicket selects os_aio_func, a non-null one os_aio_register.
// Returns null on failure, and then no handle is left behind.
Handle_t aio_start(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                   Bool8_t byIsRead, Bool8_t byIsScatter, AIOCallbackFunc_t pfn, Handle_t hCallback,
                   HandleP_t phTicket)
{
    FileHandleP_t pfh = (FileHandleP_t)hFile;
    // Cleared before anything can fail, so the caller never sees a stale ticket after a refusal.
    if (phTicket != nullptr)
        *phTicket = nullptr;
    if (pfh == nullptr)
        return nullptr;
    Count32_t dwSkipped = 0;
    // The arguments go by address because trimming moves the array, start page and count.
    // Everything below must use the trimmed values.
    if (!aio_prepare(pfh, &asBuffer, &dwStartPage, &dwPageNum, byIsRead, &byIsScatter, &dwSkipped))
        return nullptr;
    // A write stamps every page's check word first; a gathered write's
    // combined buffer is then filled from the stamped pages.
    if (!byIsRead)
        aio_stamp_pages(asBuffer, byIsScatter, dwPageNum, pfh->dwPageSize);
    FileAsyncHandleP_t pRequest =
        OSCreateAIOHandle(pfh, asBuffer, dwStartPage, dwPageNum, byIsRead, byIsScatter, dwSkipped);
    if (pRequest == nullptr)
        return nullptr;
    // Widened before multiplying: page 600000 of 8192 bytes lies at 4915200000, beyond 32 bits.
    Off64_t dwOffset = (Off64_t)dwStartPage * pfh->dwPageSize;
    Size_t dwLen = (Size_t)dwPageNum * pfh->dwPageSize;
    Handle_t hHandler = phTicket != nullptr ? os_aio_register(pRequest, dwOffset, dwLen, pfn, hCallback)
                                            : os_aio_func(pRequest, dwOffset, dwLen, pfn, hCallback);
    if (hHandler == nullptr) {
        // A shutdown error is left as the last error, so callers can tell it from a failure of the
        // file itself.
        if (ELOGGetLastError() != OSERR_AIO_SHUTDOWN)
            file_set_error(pfh->szPath);
        OSDropAIOHandle(pRequest);
        return nullptr;
    }
    if (phTicket != nullptr)
        *phTicket = pRequest->hAIOTicket;
    return hHandler;
}

} // namespace

// Builds the handle and its pointer table in one zeroed allocation. The table is a copy, so the
// caller's array may go away once the start call returns; OSReadFileAsync relies on this by
// passing the address of its own parameter. The page buffers themselves are not copied for a read
// and must stay valid until completion.
FileAsyncHandleP_t OSCreateAIOHandle(FileHandleP_t pfh, Caddr_t *asBuffer, Id32_t dwStartPage,
                                     Count32_t dwPageNum, Bool8_t byIsRead, Bool8_t byIsScatter,
                                     Count32_t dwSkippedPages)
{
    // One page needs no combined buffer even when flagged as scattered, so the stored flag also
    // tells whether sCombinedBuffer exists.
    Bool8_t byScatter = byIsScatter && dwPageNum > 1;
    Count32_t dwEntries = byScatter ? dwPageNum : 1;
    Size_t dwBytes = sizeof(FileAsyncHandle_t) + sizeof(Caddr_t) * dwEntries;
    FileAsyncHandleP_t pRequest = (FileAsyncHandleP_t)OSCallocHeap(m_hAIOGlobalHeap, dwBytes);
    if (pRequest == nullptr)
        return nullptr;
    pRequest->pfhHandle = pfh;
    pRequest->dwStartPage = dwStartPage;
    pRequest->dwPageNum = dwPageNum;
    pRequest->byIsRead = byIsRead;
    pRequest->byIsScatter = byScatter;
    pRequest->dwSkippedPages = dwSkippedPages;
    // The table starts right behind the handle and is released with it.
    pRequest->pasBuffer = (CaddrP_t)(pRequest + 1);
    memcpy(pRequest->pasBuffer, asBuffer, sizeof(Caddr_t) * dwEntries);
    if (byScatter) {
        // Page-aligned, as direct I/O needs.
        pRequest->sCombinedBuffer = OSVirtualAllocFast((Size_t)dwPageNum * pfh->dwPageSize);
        if (pRequest->sCombinedBuffer == nullptr) {
            // A half-built handle can be dropped because the buffer pointers not yet set are still
            // zero.
            OSDropAIOHandle(pRequest);
            return nullptr;
        }
        // A write gathers its pages now, after stamping, so the check words are part of what is
        // copied.
        if (!byIsRead) {
            for (Count32_t i = 0; i < dwPageNum; i++)
                memcpy(pRequest->sCombinedBuffer + (Size_t)i * pfh->dwPageSize, asBuffer[i], pfh->dwPageSize);
        }
    }
    return pRequest;
}

// Releases the handle with the buffers it owns, but not the caller's pages. The handle goes last
// because the buffer pointers are read from it.
void OSDropAIOHandle(FileAsyncHandleP_t pRequest)
{
    if (pRequest == nullptr)
        return;
    if (pRequest->sMissBuffer != nullptr)
        OSVirtualFree(pRequest->sMissBuffer);
    if (pRequest->sCombinedBuffer != nullptr)
        OSVirtualFree(pRequest->sCombinedBuffer);
    OSFreeHeap(pRequest);
}

// Finishes a request after its transfer: hands scattered pages to their owners, then checks each
// page read. It does not drop the handle.
Bool_t OSAsynIOCompleted(FileAsyncHandleP_t pRequest, Bool_t bIsRead, Bool_t bSuccess)
{
    FileHandleP_t pfh = pRequest->pfhHandle;
    if (!bSuccess) {
        file_set_error(pfh->szPath);
        return FALSE;
    }
    if (!bIsRead)
        return TRUE;
    Size32_t dwPageSize = pfh->dwPageSize;
    if (pRequest->byIsScatter) {
        // The combined buffer holds the skipped pages too, since the transfer covers the whole
        // range. They are left uncopied, but i still counts them so that later pages keep their
        // offsets.
        for (Count32_t i = 0; i < pRequest->dwPageNum; i++) {
            if (pRequest->pasBuffer[i] != nullptr)
                memcpy(pRequest->pasBuffer[i], pRequest->sCombinedBuffer + (Size_t)i * dwPageSize,
                       dwPageSize);
        }
    }
    for (Count32_t i = 0; i < pRequest->dwPageNum; i++) {
        Caddr_t sPage = aio_page(pRequest, i);
        if (sPage == nullptr)
            continue;
        Uint64_t lwStored;
        memcpy(&lwStored, sPage, sizeof(lwStored));
        // A mismatch is not final: the page is read once more into the same buffer, and only if
        // that fails does the whole request fail.
        if (os_verify_xor(sPage + 8, dwPageSize - 8, lwStored))
            continue;
        // dwStartPage is the trimmed start, so i maps straight to the page number: entry 2 of a
        // request starting at 11 is page 13.
        Id32_t dwPage = pRequest->dwStartPage + i;
        // The request's caller reads a page that fails here itself, and that
        // read reports it.
        if (!OSReadFileUnreported(pfh, sPage, dwPage, 1)) {
            ELOGSetLastError_(OSERR_FILE_PAGE_CHECK, pfh->szPath);
            return FALSE;
        }
        fprintf(stderr, "Error: async io error. File: %s, PageId: %d. success to repeat read.\n", pfh->szPath,
                (int)dwPage);
    }
    return TRUE;
}

Handle_t file_async_io(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                       Bool8_t byIsRead, Bool8_t byIsScatter, AIOCallbackFunc_t pAIOCallbackFn,
                       Handle_t hAIOCallbackHandle)
{
    return aio_start(hFile, asBuffer, dwStartPage, dwPageNum, byIsRead, byIsScatter, pAIOCallbackFn,
                     hAIOCallbackHandle, nullptr);
}

// Registers the request rather than starting it; it then waits for OSSubmitAsyncIO or
// OSUnsubmitAsyncIO.
Handle_t file_async_io_register(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                                Bool8_t byIsRead, Bool8_t byIsScatter, AIOCallbackFunc_t pAIOCallbackFn,
                                Handle_t hAIOCallbackHandle, HandleP_t phAsyncIOTicket)
{
    HandleP_t phTicket = phAsyncIOTicket;
    Handle_t hIgnored = nullptr;
    // aio_start takes a null ticket pointer to mean an immediate start, so a local stands in to
    // keep the request on the registering path.
    if (phTicket == nullptr)
        phTicket = &hIgnored;
    return aio_start(hFile, asBuffer, dwStartPage, dwPageNum, byIsRead, byIsScatter, pAIOCallbackFn,
                     hAIOCallbackHandle, phTicket);
}

// Reads into one contiguous buffer. The address of sBuffer serves as a one-entry array.
Handle_t OSReadFileAsync(Handle_t hFile, Caddr_t sBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                         AIOCallbackFunc_t pAIOCallbackFn, Handle_t hAIOCallbackHandle)
{
    return file_async_io(hFile, &sBuffer, dwStartPage, dwPageNum, TRUE, FALSE, pAIOCallbackFn,
                         hAIOCallbackHandle);
}

Handle_t OSWriteFileAsync(Handle_t hFile, Caddr_t sBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                          AIOCallbackFunc_t pAIOCallbackFn, Handle_t hAIOCallbackHandle)
{
    return file_async_io(hFile, &sBuffer, dwStartPage, dwPageNum, FALSE, FALSE, pAIOCallbackFn,
                         hAIOCallbackHandle);
}

// Null entries mark pages the caller does not want, but at least one must be non-null.
Handle_t OSReadFileScatterAsync(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                                AIOCallbackFunc_t pAIOCallbackFn, Handle_t hAIOCallbackHandle)
{
    return file_async_io(hFile, asBuffer, dwStartPage, dwPageNum, TRUE, TRUE, pAIOCallbackFn,
                         hAIOCallbackHandle);
}

// Unlike the scattered read, every entry must be given.
Handle_t OSWriteFileGatherAsync(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                                AIOCallbackFunc_t pAIOCallbackFn, Handle_t hAIOCallbackHandle)
{
    return file_async_io(hFile, asBuffer, dwStartPage, dwPageNum, FALSE, TRUE, pAIOCallbackFn,
                         hAIOCallbackHandle);
}

Handle_t OSRegisterReadFileScatterAsync(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage,
                                        Count32_t dwPageNum, AIOCallbackFunc_t pAIOCallbackFn,
                                        Handle_t hAIOCallbackHandle, HandleP_t phAsyncIOTicket)
{
    return file_async_io_register(hFile, asBuffer, dwStartPage, dwPageNum, TRUE, TRUE, pAIOCallbackFn,
                                  hAIOCallbackHandle, phAsyncIOTicket);
}

Handle_t OSSubmitAsyncIO(Handle_t hAsyncIOTicket)
{
    // Only a ticket of a request registered and neither submitted nor
    // withdrawn is taken; any other names no request of the caller's, so
    // nothing is dropped.
    return os_aio_submit(hAsyncIOTicket);
}

// Withdraws a registered request. Only on success does the handle come back to be dropped here;
// after a refusal it is not touched.
Bool_t OSUnsubmitAsyncIO(Handle_t hAsyncIOTicket)
{
    FileAsyncHandleP_t pRequest = nullptr;
    if (!os_aio_unsubmit(hAsyncIOTicket, &pRequest))
        return FALSE;
    OSDropAIOHandle(pRequest);
    return TRUE;
}
