// Storage service: the service, transaction and object states, and the
// dispatch of transfers to the stores and the zlib side.
//
// States (main thread only):
//   store type  0 -> type (SSInitialize) -> 0 (SSTerminate)
//   mode        3 -> 0 (SSBeginTxn) -> 2 (create, stage open) or 1 (open)
//               -> 3 (SSEndTxn); closing an object leaves the mode
//   object      none -> open -> none (SSCloseObject)
// A failed open leaves no object open and no zlib stream prepared; a failed
// transfer leaves the object open for the caller's close.
#include <errno.h>
#include <unistd.h>

#include <cstring>

#include "agent/ag_file.h"
#include "os/kv_assert.h"
#include "src/control/ss/ss_internal.h"

SSState_t SS_m_state = {0,         nullptr, FALSE, SS_MODE_NO_TXN, -1, FALSE, {},
                        SS_Z_NONE, FALSE,   FALSE, FALSE,          0,  FALSE};
OSReader_t SS_m_reader;
Uint8_t SS_m_ioBuffer[SS_IO_BUFFER_SIZE];

void ss_check_state(void)
{
    const SSState_t &st = SS_m_state;
    KV_ASSERT(st.nSessionRW >= SS_MODE_BEGUN && st.nSessionRW <= SS_MODE_NO_TXN);
    KV_ASSERT((st.bInTxn != FALSE) == (st.nSessionRW != SS_MODE_NO_TXN));
    KV_ASSERT(st.nCurSSType == 0 ? st.pStore == nullptr
                                 : (st.pStore != nullptr && st.pStore->nType == st.nCurSSType));
    KV_ASSERT(st.hCurObject == -1 || st.nSessionRW != SS_MODE_BEGUN);
    KV_ASSERT(!st.bStageObject || st.hCurObject != -1);
    KV_ASSERT(st.eZState != SS_Z_DEFLATE || st.nSessionRW != SS_MODE_READ);
    KV_ASSERT(st.eZState != SS_Z_INFLATE || st.nSessionRW != SS_MODE_WRITE);
    KV_ASSERT(!st.bReader || (st.hCurObject != -1 && st.nSessionRW == SS_MODE_READ));
    (void)st;
}

namespace {

// A file object opened for reading is read with several direct reads in
// flight (the reader's depth and piece below); where no reader can be had
// it is read the plain way.  Only a transfer attaches one (a head-only open
// reads plainly), and a transfer reads the object on: the reads ahead start
// at the open, so the first data blocks are on their way while the
// backup-information and control-file blocks are handled.
void ss_attach_reader(void)
{
    if (SS_m_state.nCurSSType != SS_TYPE_FILE || SS_m_state.nSessionRW != SS_MODE_READ ||
        SS_m_state.hCurObject < 0)
        return;
    if (OSReaderAttach(&SS_m_reader, (int)SS_m_state.hCurObject, SS_READER_DEPTH, SS_READER_PIECE)) {
        SS_m_state.bReader = TRUE;
        OSReaderReadAhead(&SS_m_reader);
    }
}

void ss_detach_reader(void)
{
    if (!SS_m_state.bReader)
        return;
    (void)OSReaderClose(&SS_m_reader);
    SS_m_state.bReader = FALSE;
}

Uint32_t ss_check_txn(void)
{
    if (SS_m_state.nCurSSType == 0)
        return SS_ERR_NOT_INITIALIZED;
    if (!SS_m_state.bInTxn)
        return SS_ERR_NO_TXN;
    return SS_OK;
}

// The common part of the opens.  nForbiddenMode is the mode other than 3
// that forbids this open (1 for writing opens, 2 for reading); pmOpen names
// the store's open function for this kind of open; bReader: a file object
// opened for reading gets the reader (ss_attach_reader).
Uint32_t ss_open(const char *szName, Bool32_t bCompress, Int32_t nForbiddenMode, Int32_t nNewMode,
                 SSStoreOpenFn_t SSStore_t::*pmOpen, Uint32_t dwOpenFailure, Bool32_t bDeflate,
                 bool bReader = true)
{
    if (szName == nullptr)
        return SS_ERR_NULL_ARG;
    Uint32_t dwRc = ss_check_txn();
    if (dwRc != SS_OK)
        return dwRc;
    if (SS_m_state.hCurObject != -1 || SS_m_state.nSessionRW == nForbiddenMode ||
        SS_m_state.nSessionRW == SS_MODE_NO_TXN)
        return SS_ERR_CANNOT_OPEN;

    // A stream left by an nbu object (which has no descriptor to close) is
    // released before a new one is prepared.
    ss_zstream_release();
    if (bCompress) {
        dwRc = bDeflate ? ss_deflate_prepare() : ss_inflate_prepare();
        if (dwRc != SS_OK)
            return dwRc;
    }
    SS_m_state.nSessionRW = nNewMode;
    Int64_t hObject = -1;
    if (!(SS_m_state.pStore->*pmOpen)(szName, &hObject)) {
        ss_zstream_release();
        ss_check_state();
        return dwOpenFailure;
    }
    SS_m_state.hCurObject = hObject;
    SS_m_state.bStageObject = FALSE;
    if (bReader)
        ss_attach_reader();
    ss_check_state();
    return SS_OK;
}

void ss_drop_object(void)
{
    int nSaved = errno;
    ss_detach_reader();
    MyOSCloseFile(SS_m_state.hCurObject);
    SS_m_state.hCurObject = -1;
    SS_m_state.bStageObject = FALSE;
    ss_zstream_release();
    ss_check_state();
    errno = nSaved;
}

} // namespace

Uint32_t SSInitialize(Int32_t nSSType, void *, Uint32_t *)
{
    if (SS_m_state.nCurSSType != 0)
        return SS_ERR_INITIALIZED;
    const SSStore_t *pStore = ss_store_of(nSSType);
    if (pStore == nullptr)
        return SS_ERR_BAD_TYPE;
    SS_m_state.nCurSSType = nSSType;
    SS_m_state.pStore = pStore;
    ss_check_state();
    return SS_OK;
}

Uint32_t SSTerminate(void)
{
    SS_m_state.nCurSSType = 0;
    SS_m_state.pStore = nullptr;
    ss_check_state();
    return SS_OK;
}

Uint32_t SSBeginTxn(void *)
{
    if (SS_m_state.nCurSSType == 0)
        return SS_ERR_NOT_INITIALIZED;
    if (SS_m_state.bInTxn)
        return SS_ERR_IN_TXN;
    SS_m_state.nSessionRW = SS_MODE_BEGUN;
    SS_m_state.bInTxn = TRUE;
    ss_check_state();
    return SS_OK;
}

Uint32_t SSEndTxn(void *, Int32_t)
{
    if (SS_m_state.nCurSSType == 0 || !SS_m_state.bInTxn)
        return SS_OK;
    SS_m_state.nSessionRW = SS_MODE_NO_TXN;
    SS_m_state.bInTxn = FALSE;
    ss_check_state();
    return SS_OK;
}

Uint32_t SSCreateObject(void *, const char *szObjectName, Int32_t, Bool32_t bCompress, char *, Uint32_t)
{
    return ss_open(szObjectName, bCompress, SS_MODE_READ, SS_MODE_WRITE, &SSStore_t::fnOpenCreate,
                   SS_ERR_OPEN_WRITE, TRUE);
}

Uint32_t SSOpenObject(void *, const char *szObjectName, Bool32_t bCompress)
{
    return ss_open(szObjectName, bCompress, SS_MODE_WRITE, SS_MODE_READ, &SSStore_t::fnOpenRead,
                   SS_ERR_OPEN_READ, FALSE);
}

Uint32_t SSOpenObjectHead(void *, const char *szObjectName)
{
    return ss_open(szObjectName, FALSE, SS_MODE_WRITE, SS_MODE_READ, &SSStore_t::fnOpenRead, SS_ERR_OPEN_READ,
                   FALSE, false);
}

Uint32_t SSOpenStageObject(void *, const char *szObjectName, Bool32_t bCompress)
{
    Uint32_t dwRc = ss_open(szObjectName, bCompress, SS_MODE_READ, SS_MODE_WRITE, &SSStore_t::fnOpenStage,
                            SS_ERR_OPEN_WRITE, TRUE);
    if (dwRc != SS_OK || SS_m_state.hCurObject == -1)
        return dwRc;
    SS_m_state.bStageObject = TRUE;
    if (!bCompress) {
        // Later sends append.
        if (MyOSSetFilePointer(SS_m_state.hCurObject, 0, SEEK_END) < 0)
            dwRc = SS_ERR_READ;
    } else {
        dwRc = ss_stage_continue_compressed();
    }
    if (dwRc != SS_OK)
        ss_drop_object();
    return dwRc;
}

Uint32_t SSReadEnded(void *)
{
    if (SS_m_state.nSessionRW == SS_MODE_READ)
        ss_detach_reader();
    ss_check_state();
    return SS_OK;
}

Uint32_t SSCloseObject(void *)
{
    if (SS_m_state.nCurSSType == 0 || !SS_m_state.bInTxn || SS_m_state.hCurObject == -1 ||
        SS_m_state.nSessionRW == SS_MODE_NO_TXN) {
        // Nothing open (the nbu store never opens anything); a stream prepared
        // for such an object is still given back.
        if (SS_m_state.hCurObject == -1)
            ss_zstream_release();
        ss_check_state();
        return SS_OK;
    }
    Uint32_t dwRc = SS_OK;
    if (SS_m_state.eZState == SS_Z_DEFLATE && SS_m_state.bDeflaterDirty) {
        dwRc = ss_deflate_finish();
        // A continued object is rewritten in place: what lay beyond the new end
        // of its zlib stream belongs to the old one.
        if (dwRc == SS_OK && SS_m_state.bStageObject) {
            Int64_t lwEnd = MyOSGetFilePointer(SS_m_state.hCurObject);
            if (lwEnd < 0 || !MyOSSetFileSize(SS_m_state.hCurObject, lwEnd, FALSE))
                dwRc = SS_ERR_SHORT_WRITE;
        }
    }
    // A backup file written here is on stable storage before its close is
    // reported: a backup answered as done must outlive a power loss.
    if (dwRc == SS_OK && SS_m_state.nCurSSType == SS_TYPE_FILE && SS_m_state.nSessionRW == SS_MODE_WRITE &&
        fsync((int)SS_m_state.hCurObject) != 0)
        dwRc = SS_ERR_SHORT_WRITE;
    ss_detach_reader();
    int nSaved = errno;
    if (!MyOSCloseFile(SS_m_state.hCurObject) && dwRc == SS_OK)
        dwRc = SS_ERR_SHORT_WRITE;
    else
        errno = nSaved;
    SS_m_state.hCurObject = -1;
    SS_m_state.bStageObject = FALSE;
    ss_zstream_release();
    ss_check_state();
    return dwRc;
}

Uint32_t SSSendData(void *, const void *pData, Uint32_t dwLength, Uint32_t *pdwTaken, Bool32_t bCompress)
{
    if (pData == nullptr || pdwTaken == nullptr)
        return SS_ERR_NULL_ARG;
    *pdwTaken = 0;
    Uint32_t dwRc = ss_check_txn();
    if (dwRc != SS_OK)
        return dwRc;
    if (SS_m_state.hCurObject == -1 || SS_m_state.nSessionRW != SS_MODE_WRITE)
        return SS_ERR_NO_OBJECT;
    SS_m_state.bCompress = bCompress;
    SS_m_state.lwSendCalls++;
    if (bCompress)
        return ss_deflate_send(pData, dwLength, pdwTaken);
    errno = 0;
    *pdwTaken = ss_write_full(SS_m_state.hCurObject, pData, dwLength);
    return *pdwTaken == dwLength ? SS_OK : SS_ERR_SHORT_WRITE;
}

Uint32_t SSGetData(void *, void *pBuffer, Uint32_t dwLength, Uint32_t *pdwRead, Bool32_t bCompress)
{
    if (pBuffer == nullptr || pdwRead == nullptr)
        return SS_ERR_NULL_ARG;
    *pdwRead = 0;
    Uint32_t dwRc = ss_check_txn();
    if (dwRc != SS_OK)
        return dwRc;
    if (SS_m_state.hCurObject == -1 || SS_m_state.nSessionRW != SS_MODE_READ)
        return SS_ERR_NO_OBJECT;
    SS_m_state.bCompress = bCompress;
    if (bCompress)
        return ss_inflate_get(pBuffer, dwLength, pdwRead);
    Int64_t n = ss_object_read(pBuffer, dwLength);
    if (n < 0)
        return SS_ERR_READ;
    *pdwRead = (Uint32_t)n;
    return SS_OK;
}

Uint32_t SSDeleteObject(void)
{
    return SS_OK;
}

Int32_t SSGetStoreType(void)
{
    return SS_m_state.nCurSSType;
}
Int32_t SSGetSessionMode(void)
{
    return SS_m_state.nSessionRW;
}
Bool_t SSObjectIsOpen(void)
{
    return SS_m_state.hCurObject != -1;
}
Uint64_t SSGetSendCalls(void)
{
    return SS_m_state.lwSendCalls;
}
