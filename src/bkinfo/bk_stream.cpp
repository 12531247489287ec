// Block header encoding and the length rule of the backup stream.
#include "src/bkinfo/bk_stream.h"

#include <cstring>

#include "agent/ag_errcodes.h"
#include "agent/ag_error.h"

Uint16_t BKGetBE16(const Uint8_t *p)
{
    return (Uint16_t)((p[0] << 8) | p[1]);
}

Uint32_t BKGetBE32(const Uint8_t *p)
{
    return ((Uint32_t)p[0] << 24) | ((Uint32_t)p[1] << 16) | ((Uint32_t)p[2] << 8) | (Uint32_t)p[3];
}

Uint64_t BKGetBE64(const Uint8_t *p)
{
    return ((Uint64_t)BKGetBE32(p) << 32) | (Uint64_t)BKGetBE32(p + 4);
}

void BKPutBE16(Uint8_t *p, Uint16_t v)
{
    p[0] = (Uint8_t)(v >> 8);
    p[1] = (Uint8_t)v;
}

void BKPutBE32(Uint8_t *p, Uint32_t v)
{
    p[0] = (Uint8_t)(v >> 24);
    p[1] = (Uint8_t)(v >> 16);
    p[2] = (Uint8_t)(v >> 8);
    p[3] = (Uint8_t)v;
}

void BKPutBE64(Uint8_t *p, Uint64_t v)
{
    BKPutBE32(p, (Uint32_t)(v >> 32));
    BKPutBE32(p + 4, (Uint32_t)v);
}

void BKReadBlockHeader(const Uint8_t *sBlock, BKBlockHeaderP_t pHeader)
{
    const BKBlockHead_t *pHead = (const BKBlockHead_t *)sBlock;
    pHeader->dwLength = BKGetBE32(pHead->abyLength);
    pHeader->wType = BKGetBE16(pHead->abyType);
    pHeader->wFileId = BKGetBE16(pHead->abyFileId);
}

void BKWriteBlockHeader(Uint8_t *sBlock, Uint32_t dwLength, Uint16_t wType, Uint16_t wFileId)
{
    BKBlockHead_t *pHead = (BKBlockHead_t *)sBlock;
    BKPutBE32(pHead->abyLength, dwLength);
    BKPutBE16(pHead->abyType, wType);
    BKPutBE16(pHead->abyFileId, wFileId);
}

Uint32_t BKBlockHeaderArea(Uint16_t wType)
{
    return wType == BK_BLOCK_DFDATA ? BK_DFDATA_HEADER_SIZE : BK_BLOCK_HEADER_SIZE;
}

Bool_t BKBlockLengthValid(Uint16_t wType, Uint32_t dwLength)
{
    return dwLength >= BKBlockHeaderArea(wType) && dwLength <= BK_BLOCK_MAX_SIZE;
}

void BKExpEnd(Uint8_t *sBuffer, Uint32_t dwBufferSize)
{
    if (sBuffer == nullptr || dwBufferSize < BK_BLOCK_HEADER_SIZE)
        AG_RAISE(ERR_INT_INVALID_PARA);
    memset(sBuffer, 0, BK_BLOCK_HEADER_SIZE);
    BKWriteBlockHeader(sBuffer, BK_BLOCK_HEADER_SIZE, BK_BLOCK_END, BK_END_FILE_ID);
}
