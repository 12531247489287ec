// Fuzz target: the restore loop's block reader over a backup object.
//
// Input: byte 0 chooses whether the blocks after the first are read through
// the zlib stream (bit 0) and the read chunk (bits 1-7: 0 for 4 MiB, else
// that many KiB); the rest is the object.  Blocks are read until the object
// ends or a read is refused; every block handed on must have a length its
// type allows.
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/ctrl_transfer.h"
#include "src/control/ss/ss_service.h"
#include "src/os/os_vmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static Uint8_t *s_sBuffer = OSVirtualAlloc(CTRL_TRANSFER_BUFFER_SIZE);
    if (nSize < 1 || s_sBuffer == nullptr)
        return 0;
    const Bool32_t bCompressed = (pData[0] & 1) ? TRUE : FALSE;
    const Int32_t nChunk = (pData[0] >> 1) ? (Int32_t)(pData[0] >> 1) * 1024 : 4 << 20;
    if (!fuzz::WriteScratch(pData + 1, nSize - 1))
        return 0;

    char acContext[SS_CONTEXT_SIZE];
    if (SSInitialize(SS_TYPE_FILE, acContext, nullptr) != SS_OK)
        abort();
    if (SSBeginTxn(acContext) != SS_OK)
        abort();
    if (SSOpenObject(acContext, fuzz::ScratchPath().c_str(), TRUE) != SS_OK)
        abort();
    fuzz::Settle([&] {
        Bool32_t bCompress = FALSE;
        Uint32_t dwLength = 0;
        for (int nBlocks = 0; ctrl_read_block(acContext, s_sBuffer, nChunk, bCompress, &dwLength);
             nBlocks++) {
            BKBlockHeader_t hdr;
            BKReadBlockHeader(s_sBuffer, &hdr);
            if (hdr.dwLength != dwLength || !BKBlockLengthValid(hdr.wType, dwLength))
                abort();
            bCompress = bCompressed; // as block 1 would tell
        }
    });
    SSCloseObject(acContext);
    SSEndTxn(acContext, SS_TXN_SUCCESS);
    SSTerminate();
    return 0;
}
