// The restore transfer loop (see ctrl_transfer.h).
#include <cstring>

#include "agent/ag_error.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/ctrl_cancel.h"
#include "src/control/ctrl_transfer.h"
#include "src/control/ss/ss_service.h"
#include "src/os/os_vmem.h"

namespace {

const CtrlRestoreConsumer_t *m_pRestoreConsumer = nullptr;

// Reads exactly dwWant bytes at sBuffer in reads of at most dwChunk; the
// object ending first raises.
void ctrl_read_exact(void *pContext, Uint8_t *sBuffer, Uint32_t dwWant, Uint32_t dwChunk, Bool32_t bCompress)
{
    Uint32_t dwOffset = 0;
    while (dwOffset < dwWant) {
        Uint32_t dwLen = dwWant - dwOffset < dwChunk ? dwWant - dwOffset : dwChunk;
        Uint32_t dwRead = 0;
        Uint32_t dwRc = SSGetData(pContext, sBuffer + dwOffset, dwLen, &dwRead, bCompress);
        if (dwRc != SS_OK)
            AG_RAISE(ERR_SS_GET_DATA_FAILURE, dwRc);
        if (dwRead == 0)
            AG_RAISE(ERR_SS_GET_DATA_FAILURE, SS_ERR_READ);
        dwOffset += dwRead;
    }
}

void ctrl_restore_object(const RsPara_t *pPara, const CtrlRestoreConsumer_t *pConsumer, Handle_t hState,
                         void *pContext)
{
    Uint8_t *sBuffer = nullptr;
    bool bOpened = false;
    AGTryFrame(
        [&] {
            // Decompression is prepared; each read chooses whether to use it.
            Uint32_t dwRc = SSOpenObject(pContext, pPara->szBackupFile, TRUE);
            if (dwRc != SS_OK)
                AG_RAISE(ERR_SS_OPEN_OBJECT_FAILURE, dwRc);
            bOpened = true;
            sBuffer = OSVirtualAlloc(CTRL_TRANSFER_BUFFER_SIZE);
            if (sBuffer == nullptr)
                AG_RAISE(ERR_OS_MEMORY_FAILURE);

            Bool32_t bCompress = FALSE;
            Uint32_t dwLength = 0;
            while (ctrl_read_block(pContext, sBuffer, pPara->nBufferBytes, bCompress, &dwLength)) {
                if (BRIsNeedCancel())
                    AG_RAISE(ERR_FZR_KUVAT_CANCEL);
                pConsumer->fnImpData(hState, sBuffer, &bCompress);
            }
        },
        nullptr,
        [&] {
            if (sBuffer != nullptr)
                OSVirtualFree(sBuffer);
            if (bOpened)
                SSCloseObject(pContext);
        });
}

} // namespace

Bool_t ctrl_read_block(void *pContext, Uint8_t *sBuffer, Int32_t nChunkBytes, Bool32_t bCompress,
                       Uint32_t *pdwLength)
{
    if (sBuffer == nullptr || pdwLength == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    const Uint32_t dwChunk = nChunkBytes > 0 ? (Uint32_t)nChunkBytes : CTRL_TRANSFER_BUFFER_SIZE;
    *pdwLength = 0;
    memset(sBuffer, 0, 8);

    // The header area, read whole even when it arrives in pieces.
    Uint32_t dwOffset = 0;
    while (dwOffset < BK_BLOCK_HEADER_SIZE) {
        Uint32_t dwRead = 0;
        Uint32_t dwRc =
            SSGetData(pContext, sBuffer + dwOffset, BK_BLOCK_HEADER_SIZE - dwOffset, &dwRead, bCompress);
        if (dwRc != SS_OK)
            AG_RAISE(ERR_SS_GET_DATA_FAILURE, dwRc);
        if (dwRead == 0) {
            if (dwOffset == 0)
                return FALSE; // the stream has ended
            AG_RAISE(ERR_SS_GET_DATA_FAILURE, SS_ERR_READ);
        }
        dwOffset += dwRead;
    }

    // A length no writer makes is refused before anything is read by it.
    BKBlockHeader_t hdr;
    BKReadBlockHeader(sBuffer, &hdr);
    if (!BKBlockLengthValid(hdr.wType, hdr.dwLength))
        AG_RAISE(ERR_SS_GET_DATA_FAILURE, SS_ERR_READ);
    ctrl_read_exact(pContext, sBuffer + BK_BLOCK_HEADER_SIZE, hdr.dwLength - BK_BLOCK_HEADER_SIZE, dwChunk,
                    bCompress);
    *pdwLength = hdr.dwLength;
    return TRUE;
}

void CtrlSetRestoreConsumer(const CtrlRestoreConsumer_t *pConsumer)
{
    m_pRestoreConsumer = pConsumer;
}

void ctrl_restore_database(const RsPara_t *pRsPara)
{
    if (pRsPara == nullptr || m_pRestoreConsumer == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    ctrl_restore_transfer(pRsPara, m_pRestoreConsumer);
}

void ctrl_restore_transfer(const RsPara_t *pPara, const CtrlRestoreConsumer_t *pConsumer)
{
    if (pPara == nullptr || pConsumer == nullptr || pConsumer->fnBegin == nullptr ||
        pConsumer->fnImpData == nullptr || pConsumer->fnEnd == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    Handle_t hState = nullptr;
    AGTryFrame(
        [&] {
            hState = pConsumer->fnBegin(pPara);
            // Nothing is removed after a failed restore here.
            ctrl_storage_session(
                pPara->nTransType,
                [&](void *pContext) { ctrl_restore_object(pPara, pConsumer, hState, pContext); }, nullptr);
        },
        nullptr, [&] { pConsumer->fnEnd(hState); });
}
