// In-memory coder streams and the coder's allocator pair.

#include "src/utils/lzma/lzma_stream.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

// The read and write callbacks receive a pointer to member s and cast it back to the whole record,
// which works only while s sits at offset 0.
static_assert(std::is_standard_layout_v<CMemOutStream> && offsetof(CMemOutStream, s) == 0);
static_assert(std::is_standard_layout_v<CMemSeqInStream> && offsetof(CMemSeqInStream, s) == 0);

void *MyAlloc(size_t size)
{
    // malloc(0) may answer null or a unique pointer; answering null here makes the result the same
    // on every platform.
    return size == 0 ? nullptr : malloc(size);
}

void MyFree(void *address)
{
    free(address);
}

void *SzAlloc(const ISzAlloc *, size_t size)
{
    return MyAlloc(size);
}

void SzFree(const ISzAlloc *, void *address)
{
    MyFree(address);
}

const ISzAlloc g_Alloc = {SzAlloc, SzFree};

void MemSeqInStream_Init(CMemSeqInStream *pStream, const unsigned char *sData, size_t dwLen)
{
    pStream->s.Read = MemSeqInStream_Read;
    pStream->smem.mem = const_cast<unsigned char *>(sData);
    pStream->smem.pos = 0;
    pStream->smem.len = dwLen;
}

void MemOutStream_Init(CMemOutStream *pStream, unsigned char *sMem, size_t dwCapacity)
{
    pStream->s.Write = MemOutStream_Write;
    pStream->smem.mem = sMem;
    pStream->smem.pos = 0;
    // Without a buffer the capacity is forced to 0, whatever the caller passed.
    pStream->smem.len = sMem != nullptr ? dwCapacity : 0;
}

// Growth may move the buffer, so the owner must take mem from the record after the last write. A
// failed write leaves pos and the bytes already written as they were, and the owner still has to
// free them.
size_t MemOutStream_Write(const ISeqOutStream *p, const void *data, size_t size)
{
    CSzMem *pMem = &reinterpret_cast<CMemOutStream *>(const_cast<ISeqOutStream *>(p))->smem;
    if (pMem->mem == nullptr) {
        pMem->mem = (unsigned char *)malloc(LZMA_MEM_STEP);
        if (pMem->mem == nullptr)
            return (size_t)-1;
        pMem->pos = 0;
        pMem->len = LZMA_MEM_STEP;
    }
    // Comparing against the room left avoids overflow in pos + size; pos never passes the limit,
    // so the subtraction cannot wrap.
    if (size > LZMA_MEM_LIMIT - pMem->pos)
        return (size_t)-1;
    if (pMem->pos + size > pMem->len) {
        // Adding the larger of size and the step is always enough. With len 0x100000 and pos
        // 0xFFFFF, a write of 0x200000 bytes grows len to 0x300000, and 0x2FFFFF are then used.
        size_t dwGrow = size > LZMA_MEM_STEP ? size : LZMA_MEM_STEP;
        unsigned char *sNew = (unsigned char *)realloc(pMem->mem, pMem->len + dwGrow);
        if (sNew == nullptr)
            return (size_t)-1;
        pMem->mem = sNew;
        pMem->len += dwGrow;
    }
    if (size != 0)
        memcpy(pMem->mem + pMem->pos, data, size);
    pMem->pos += size;
    return size;
}

SRes MemSeqInStream_Read(const ISeqInStream *p, void *buf, size_t *size)
{
    CSzMem *pMem = &reinterpret_cast<CMemSeqInStream *>(const_cast<ISeqInStream *>(p))->smem;
    if (pMem->pos > pMem->len)
        return SZ_ERROR_READ;
    // A 10-byte input read 7 bytes at a time delivers 7, then 3, then 0, still with SZ_OK.
    size_t dwLeft = pMem->len - pMem->pos;
    size_t dwCopy = *size < dwLeft ? *size : dwLeft;
    if (dwCopy != 0)
        memcpy(buf, pMem->mem + pMem->pos, dwCopy);
    pMem->pos += dwCopy;
    *size = dwCopy;
    return SZ_OK;
}
