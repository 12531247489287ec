// The restore transfer loop (see ctrl_transfer.h).
#include <optional>

#include "agent/ag_error.h"
#include "agent/ag_protocol.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/ctrl_cancel.h"
#include "src/control/ctrl_read_ahead.h"
#include "src/control/ctrl_transfer.h"
#include "src/control/ss/ss_service.h"

namespace {

// Runs a restore by drawing blocks from a storage object and handing them to a consumer.
// ctrl_restore_database uses the consumer registered here, while ctrl_restore_transfer takes one
// directly; it puts fnBegin and fnEnd around the storage session, in which ctrl_restore_object
// opens the object and loops over the reader. The registered pointer is kept without a copy, so
// the consumer has to outlive the restore.
const CtrlRestoreConsumer_t *m_pRestoreConsumer = nullptr;

// The object scope: open, then hand every block over; each block is read
// while the one before it is consumed.
void ctrl_restore_object(const RsPara_t *pPara, const CtrlRestoreConsumer_t *pConsumer, Handle_t hState,
                         void *pContext)
{
    // Declared outside the frame so that the cleanup can end the reader, and left empty until the
    // object is open, because reading may start on construction.
    std::optional<CtrlReadAhead> reader;
    bool bOpened = false;
    AGTryFrame(
        [&] {
            // Decompression is prepared; each read chooses whether to use it.
            Uint32_t dwRc = SSOpenObject(pContext, pPara->szBackupFile, TRUE);
            if (dwRc != SS_OK)
                AG_RAISE(ERR_SS_OPEN_OBJECT_FAILURE, dwRc);
            bOpened = true;
            reader.emplace(pContext, pPara->nBufferBytes, pPara->nTransType == AG_SSTYPE_FILE);

            Bool32_t bCompress = FALSE;
            while (Uint8_t *sBlock = reader->Next()) {
                if (BRIsNeedCancel())
                    AG_RAISE(ERR_FZR_KUVAT_CANCEL);
                // bCompress keeps its value from block to block; the consumer may change it, and
                // Release passes it on to the reads that follow.
                pConsumer->fnImpData(hState, sBlock, &bCompress);
                reader->Release(bCompress);
            }
        },
        nullptr,
        [&] {
            // The reader goes first: its thread may still be inside a read on pContext, which must
            // not be closed under it.
            reader.reset();
            if (bOpened)
                SSCloseObject(pContext);
        });
}

} // namespace

// sBuffer must have room for a whole block, since the length in the header decides how much is
// written and no buffer size is passed.
Bool_t ctrl_read_block(void *pContext, Uint8_t *sBuffer, Int32_t nChunkBytes, Bool32_t bCompress,
                       Uint32_t *pdwLength)
{
    if (sBuffer == nullptr || pdwLength == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    Uint32_t dwFailRc = SS_OK;
    switch (ctrl_read_block_rc(pContext, sBuffer, nChunkBytes, bCompress, pdwLength, &dwFailRc)) {
    case CTRL_READ_BLOCK:
        return TRUE;
    case CTRL_READ_END:
        return FALSE;
    default:
        AG_RAISE(ERR_SS_GET_DATA_FAILURE, dwFailRc);
        return FALSE;
    }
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
    // Stays null when fnBegin raises, so fnEnd has to accept a null state.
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
