// The backup transfer loop (see ctrl_transfer.h).
#include <errno.h>

#include <cstring>
#include <optional>

#include "agent/ag_error.h"
#include "agent/ag_file.h"
#include "agent/ag_protocol.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/ctrl_cancel.h"
#include "src/control/ctrl_send_behind.h"
#include "src/control/ctrl_transfer.h"
#include "src/control/ss/ss_service.h"

namespace {

const CtrlBackupProducer_t *m_pBackupProducer = nullptr;

// The object scope: open, then move every block the producer makes; each
// block is made while the sender writes the one before it.
void ctrl_backup_object(const BkPara_t *pPara, const CtrlBackupProducer_t *pProducer, Handle_t hState,
                        void *pContext, bool *pbCreated)
{
    std::optional<CtrlSendBehind> sender;
    bool bOpened = false, bMoved = false;
    AGTryFrame(
        [&] {
            Uint32_t dwRc;
            if (pPara->nStage == AG_BKSTAGE_ALL || pPara->nStage == AG_BKSTAGE_DF) {
                dwRc = SSCreateObject(pContext, pPara->szBackupFile, 0, pPara->bCompress);
                if (dwRc != SS_OK)
                    AG_RAISE(ERR_SS_CREATE_OBJECT_FAILURE, dwRc);
                // Created exclusively: this run owns the file.
                *pbCreated = true;
            } else {
                // Continued from an earlier stage: never removed by this run.
                dwRc = SSOpenStageObject(pContext, pPara->szBackupFile, pPara->bCompress);
                if (dwRc != SS_OK)
                    AG_RAISE(ERR_SS_OPEN_OBJECT_FAILURE, dwRc);
            }
            bOpened = true;

            const Uint32_t dwChunk =
                pPara->nBufferBytes > 0 ? (Uint32_t)pPara->nBufferBytes : CTRL_TRANSFER_BUFFER_SIZE;
            sender.emplace(pContext, dwChunk);

            pProducer->fnInitStep(hState);
            for (;;) {
                Uint8_t *sBuffer = sender->Acquire();
                pProducer->fnExpData(hState, sBuffer, CTRL_TRANSFER_BUFFER_SIZE);
                BKBlockHeader_t hdr;
                BKReadBlockHeader(sBuffer, &hdr);
                if (hdr.dwLength == 0)
                    break; // the stream is complete
                // The block just made is not sent.
                if (BRIsNeedCancel())
                    AG_RAISE(ERR_FZR_KUVAT_CANCEL);
                if (hdr.dwLength > CTRL_TRANSFER_BUFFER_SIZE)
                    AG_RAISE(ERR_INT_INVALID_PARA);
                // The backup-information block always travels uncompressed: the
                // reader learns the compression from it.
                sender->Send(sBuffer, hdr.dwLength, hdr.wType == BK_BLOCK_BKINFO ? FALSE : pPara->bCompress);
            }
            sender->Finish();
            bMoved = true;
        },
        [&] {
            // A send that failed before the failure at hand came first: its
            // error is the run's, as when each block was sent before the next
            // was made.
            if (sender.has_value())
                sender->Finish();
            AG_RERAISE();
        },
        [&] {
            // Every block handed over is written before the object closes.
            sender.reset();
            if (!bOpened)
                return;
            errno = 0;
            Uint32_t dwRc = SSCloseObject(pContext);
            // A compressed object gets its last piece at the close: when that
            // cannot be written, the backup is not complete.
            if (bMoved && dwRc != SS_OK) {
                if (errno == ENOSPC)
                    AG_RAISE(ERR_OS_NO_SPACE);
                AG_RAISE(ERR_SS_SEND_DATA_FAILURE, dwRc);
            }
        });
}

} // namespace

void CtrlSetBackupProducer(const CtrlBackupProducer_t *pProducer)
{
    m_pBackupProducer = pProducer;
}

void ctrl_backup_database(const BkPara_t *pBkPara)
{
    if (pBkPara == nullptr || m_pBackupProducer == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    ctrl_backup_transfer(pBkPara, m_pBackupProducer);
}

void ctrl_backup_transfer(const BkPara_t *pPara, const CtrlBackupProducer_t *pProducer)
{
    if (pPara == nullptr || pProducer == nullptr || pProducer->fnBegin == nullptr ||
        pProducer->fnInitStep == nullptr || pProducer->fnExpData == nullptr || pProducer->fnEnd == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    Handle_t hState = nullptr;
    AGTryFrame(
        [&] {
            hState = pProducer->fnBegin(pPara);
            bool bCreated = false;
            ctrl_storage_session(
                pPara->nTransType,
                [&](void *pContext) { ctrl_backup_object(pPara, pProducer, hState, pContext, &bCreated); },
                [&] {
                    if (pProducer->fnTransferFailed != nullptr)
                        pProducer->fnTransferFailed(hState);
                    // A failed backup leaves no half-written file of its own.
                    if (pPara->nTransType == AG_SSTYPE_FILE && bCreated)
                        MyOSDeleteFile(pPara->szBackupFile);
                });
        },
        nullptr, [&] { pProducer->fnEnd(hState); });
}
