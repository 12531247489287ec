// In-memory streams through which the LZMA coder reads its input and writes
// its output, the coder's result codes and its allocator pair.
#pragma once

#include <cstddef>
#include <cstdint>

// Result code of the coder (0 for success).
typedef int SRes;
typedef uint64_t UInt64;

constexpr SRes SZ_OK = 0;
constexpr SRes SZ_ERROR_DATA = 1;
constexpr SRes SZ_ERROR_MEM = 2;
constexpr SRes SZ_ERROR_UNSUPPORTED = 4;
constexpr SRes SZ_ERROR_PARAM = 5;
constexpr SRes SZ_ERROR_INPUT_EOF = 6;
constexpr SRes SZ_ERROR_READ = 8;
constexpr SRes SZ_ERROR_WRITE = 9;

// Growth step and first capacity of an output stream's buffer.
constexpr size_t LZMA_MEM_STEP = 0x100000;
// Frames and their contents are measured in 32 bits: an output stream never
// grows past this many bytes.
constexpr size_t LZMA_MEM_LIMIT = 0xFFFFFFFFu;

struct ISeqInStream {
    // Reads up to *size bytes; *size becomes the number read (0 at the end).
    SRes (*Read)(const ISeqInStream *p, void *buf, size_t *size);
};

struct ISeqOutStream {
    // Writes size bytes; answers the number written, all ones on failure.
    size_t (*Write)(const ISeqOutStream *p, const void *buf, size_t size);
};

struct ISzAlloc {
    void *(*Alloc)(const ISzAlloc *p, size_t size);
    void (*Free)(const ISzAlloc *p, void *address);
};

// A byte buffer: pos is the bytes used (output) or read (input), len the
// capacity (output) or the input size.
struct CSzMem {
    unsigned char *mem;
    size_t pos;
    size_t len;
};

struct CMemOutStream {
    ISeqOutStream s; // first member: a stream pointer is the record pointer
    CSzMem smem;
};

struct CMemSeqInStream {
    ISeqInStream s; // first member: a stream pointer is the record pointer
    CSzMem smem;
};

size_t MemOutStream_Write(const ISeqOutStream *p, const void *data, size_t size);
SRes MemSeqInStream_Read(const ISeqInStream *p, void *buf, size_t *size);

// Sets up streams over caller memory (input) or an owned buffer (output,
// mem may be NULL: the first write allocates it).
void MemSeqInStream_Init(CMemSeqInStream *pStream, const unsigned char *sData, size_t dwLen);
void MemOutStream_Init(CMemOutStream *pStream, unsigned char *sMem, size_t dwCapacity);

void *SzAlloc(const ISzAlloc *p, size_t size);
void SzFree(const ISzAlloc *p, void *address);
void *MyAlloc(size_t size);
void MyFree(void *address);

// The allocator pair handed to the coder.
extern const ISzAlloc g_Alloc;
