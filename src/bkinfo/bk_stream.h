// Backup stream: the sequence of typed blocks a backup writes and a restore
// reads back.
//
// Every block begins with a header area; its first 8 bytes are common to all
// types, all multi-byte header fields are big-endian:
//
//   offset  width  field
//   0       u32    block length in bytes, header area included
//   4       u16    block type (below)
//   6       u16    file id: which file of its kind the payload belongs to;
//                  0 where the type has no file, 0xFFFF for the end block
//   8       ...    type-specific fields up to the end of the header area;
//                  every byte without a meaning is zero
//
// The header area is 512 bytes for every type except data pages (type 3),
// whose header area is 16384 bytes.  No block is shorter than its header
// area and none is longer than 8 MiB, so a reader refuses any other length
// before it allocates or reads by it.
//
//   type  block                 header  file id
//   1     backup information    512     0        (never compressed)
//   2     control file          512     0
//   3     data pages            16384   data file id
//   4     LSN range             512     0
//   5     archive log           512     archive file number
//   6     (unused)
//   7     end                   512     0xFFFF   (exactly 512 bytes)
//   8     online log            512     log group id
//
// A writer answers a request for the next block with a header whose length
// is 0 when the stream is complete; that empty answer never enters the
// stream.
#pragma once

#include <cstddef>

#include "os/types.h"

#define BK_BLOCK_HEADER_SIZE 512u                                         // header area of most types
#define BK_DFDATA_HEADER_SIZE 16384u                                      // header area of a data-page block
#define BK_BLOCK_MAX_SIZE 8388608u                                        // 8 MiB, the transfer buffer
#define BK_BLOCK_MAX_PAYLOAD (BK_BLOCK_MAX_SIZE - BK_BLOCK_HEADER_SIZE)   // 0x7FFE00
#define BK_DFDATA_MAX_PAYLOAD (BK_BLOCK_MAX_SIZE - BK_DFDATA_HEADER_SIZE) // 0x7FC000
#define BK_END_FILE_ID 0xFFFFu

typedef enum tagBKBlockType {
    BK_BLOCK_BKINFO = 1,
    BK_BLOCK_CRFDATA = 2,
    BK_BLOCK_DFDATA = 3,
    BK_BLOCK_LSN = 4,
    BK_BLOCK_ALDATA = 5,
    BK_BLOCK_END = 7,
    BK_BLOCK_OLDATA = 8,
} BKBlockType_t;

// The common first 8 bytes, as they lie in the buffer (big-endian fields).
typedef struct tagBKBlockHead {
    Uint8_t abyLength[4];
    Uint8_t abyType[2];
    Uint8_t abyFileId[2];
} BKBlockHead_t;
static_assert(sizeof(BKBlockHead_t) == 8);
static_assert(offsetof(BKBlockHead_t, abyType) == 4);
static_assert(offsetof(BKBlockHead_t, abyFileId) == 6);

// The decoded common header.
typedef struct tagBKBlockHeader {
    Uint32_t dwLength;
    Uint16_t wType;
    Uint16_t wFileId;
} BKBlockHeader_t, *BKBlockHeaderP_t;

// Decodes the common header of the block at sBlock.
void BKReadBlockHeader(const Uint8_t *sBlock, BKBlockHeaderP_t pHeader);
// Writes the common header into sBlock.
void BKWriteBlockHeader(Uint8_t *sBlock, Uint32_t dwLength, Uint16_t wType, Uint16_t wFileId);

// The header area of a block type: 16384 for data pages, 512 for any other.
Uint32_t BKBlockHeaderArea(Uint16_t wType);

// TRUE when a block of this type may have this length: at least its header
// area and at most 8 MiB.  Readers test this before they read by the length.
Bool_t BKBlockLengthValid(Uint16_t wType, Uint32_t dwLength);

// Writes the end block (length 512, type 7, file id 0xFFFF, bytes 8 to 511
// zero) into the buffer; raises ERR_INT_INVALID_PARA for a missing buffer or
// one shorter than 512 bytes.
void BKExpEnd(Uint8_t *sBuffer, Uint32_t dwBufferSize);
