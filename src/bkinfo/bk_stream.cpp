// Block header encoding and the length rule of the backup stream.
#include "src/bkinfo/bk_stream.h"

#include <cstddef>
#include <cstring>

#include "agent/ag_errcodes.h"
#include "agent/ag_error.h"
#include "os/bytes.h"

// Converts the common 8-byte block header between big-endian bytes and host integers, checks
// lengths by block type, and builds the end block on top of the header writer.
void BKReadBlockHeader(const Uint8_t *sBlock, BKBlockHeaderP_t pHeader)
{
    pHeader->dwLength = kv_get_be32(sBlock + offsetof(BKBlockHead_t, abyLength));
    pHeader->wType = kv_get_be16(sBlock + offsetof(BKBlockHead_t, abyType));
    pHeader->wFileId = kv_get_be16(sBlock + offsetof(BKBlockHead_t, abyFileId));
}

void BKWriteBlockHeader(Uint8_t *sBlock, Uint32_t dwLength, Uint16_t wType, Uint16_t wFileId)
{
    kv_put_be32(sBlock + offsetof(BKBlockHead_t, abyLength), dwLength);
    kv_put_be16(sBlock + offsetof(BKBlockHead_t, abyType), wType);
    kv_put_be16(sBlock + offsetof(BKBlockHead_t, abyFileId), wFileId);
}

Uint32_t BKBlockHeaderArea(Uint16_t wType)
{
    return wType == BK_BLOCK_DFDATA ? BK_DFDATA_HEADER_SIZE : BK_BLOCK_HEADER_SIZE;
}

Bool_t BKBlockLengthValid(Uint16_t wType, Uint32_t dwLength)
{
    // The lower bound follows the type: 512 passes for an end block but fails for data pages,
    // which need 16384. Length 0 fails for every type.
    return dwLength >= BKBlockHeaderArea(wType) && dwLength <= BK_BLOCK_MAX_SIZE;
}

void BKExpEnd(Uint8_t *sBuffer, Uint32_t dwBufferSize)
{
    if (sBuffer == nullptr || dwBufferSize < BK_BLOCK_HEADER_SIZE)
        AG_RAISE(ERR_INT_INVALID_PARA);
    // Clearing must come first, since the header write fills only bytes 0 to 7 and a later memset
    // would erase them.
    memset(sBuffer, 0, BK_BLOCK_HEADER_SIZE);
    BKWriteBlockHeader(sBuffer, BK_BLOCK_HEADER_SIZE, BK_BLOCK_END, BK_END_FILE_ID);
}
