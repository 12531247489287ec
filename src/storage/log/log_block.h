// Log blocks and record pieces: the unit of the redo stream on disk and in
// the write buffer.
//
// A log block is 512 bytes:
// | Offset | Size | Field        | Meaning                                    |
// |--------|------|--------------|--------------------------------------------|
// | 0      | 8    | lwCRC        | page check word (platform page I/O only)   |
// | 8      | 8    | lsnPageStart | LSN of the block's first byte (n x 512)    |
// | 16     | 496  | pieces       | record pieces, back to back                |
//
// A piece is a 2-byte head followed by its data.  Read as a little-endian
// 16-bit word, bits 0-6 are the piece type (LRType_t) and bits 7-15 the data
// length (0-511): type = b0 & 127, length = (b0 >> 7) + 2 * b1.  A piece
// never crosses into the next block, so it holds at most 494 data bytes.
// The position after a piece is its position + 2 + length; at the end of a
// block the next piece is at the next block's LSN + 16.
//
// BWR page (a block of the block-written stream):
// | 0 lwCRC | 8 lsnPageStart (highest flush LSN of its entries) |
// | 16 piece head LR_BWR, length 494 | 18 u8 count | 19 5 bytes zero |
// | 24 u64 lwBWRSeq | 32 30 entries of { u64 page-id word, u64 page seq } |
#pragma once

#include "os/bytes.h"
#include "os/types.h"

#define LOG_BLOCK_BYTES 512u
#define LOG_BLOCK_SHIFT 9
#define LOG_BLOCK_HEAD_SIZE 16u
#define LOG_PIECE_HEAD_SIZE 2u
#define LOG_PIECE_MAX_DATA 494u // 512 - 16 - 2
#define LOG_FIRST_LSN 512u      // the log begins at the second block

// The LSN of the block that holds an LSN, and the block number.
#define LOG_BLOCK_LSN(lsn) ((Lsn_t)(lsn) & ~(Lsn_t)(LOG_BLOCK_BYTES - 1))
#define LOG_BLOCK_OFF(lsn) ((Uint32_t)((lsn) & (LOG_BLOCK_BYTES - 1)))

// Piece types.
typedef enum tagLRType {
    LR_NORMAL = 0,    // a whole record in one piece, compressed
    LR_HEAD = 1,      // first piece of a cut record, compressed
    LR_CONTINUE = 2,  // a middle piece (494 bytes at offset 16)
    LR_TAIL = 3,      // the last piece (at offset 16)
    LR_FILEEND = 4,   // defined; never valid inside the stream
    LR_BLOCKEND = 5,  // the rest of the block is empty
    LR_BWR = 6,       // head of a BWR page
    LR_EMPTY = 7,     // a record of zero bytes
    LR_NORMAL_NC = 8, // a whole record, not compressed
    LR_HEAD_NC = 9,   // first piece of a cut record, not compressed
    LR_PIECE_TYPE_COUNT = 10
} LRType_t;

// Results of the inner readers.
typedef enum tagLRMode {
    LOG_READ_ERROR = 0,
    LOG_READ_SUCCESS = 1,
    LOG_READ_CONTINUE = 2, // not here: look further
    LOG_READ_NOTINFILE = 3 // the LSN is not (or not yet) in the files
} LRMode_t;

// BWR page layout.
#define LOG_BWR_COUNT_OFF 18u
#define LOG_BWR_SEQ_OFF 24u
#define LOG_BWR_ENTRIES_OFF 32u
#define LOG_BWR_ENTRY_SIZE 16u
#define LOG_BWR_PER_PAGE 30u

inline Lsn_t log_block_lsn(const Uint8_t *sBlock)
{
    return kv_get_le64(sBlock + 8);
}
inline void log_set_block_lsn(Uint8_t *sBlock, Lsn_t lsn)
{
    kv_put_le64(sBlock + 8, lsn);
}

inline Uint32_t log_piece_type(const Uint8_t *sHead)
{
    return sHead[0] & 127u;
}
inline Uint32_t log_piece_len(const Uint8_t *sHead)
{
    return (Uint32_t)(sHead[0] >> 7) + 2u * sHead[1];
}
inline void log_put_piece(Uint8_t *sHead, Uint32_t dwType, Uint32_t dwLen)
{
    sHead[0] = (Uint8_t)((dwType & 127u) | ((dwLen & 1u) << 7));
    sHead[1] = (Uint8_t)(dwLen >> 1);
}
// Sets only the type bits (bit 7, the low bit of the length, is kept).
inline void log_put_piece_type(Uint8_t *sHead, Uint32_t dwType)
{
    sHead[0] = (Uint8_t)((sHead[0] & 0x80u) | (dwType & 127u));
}

// Whether a piece type begins a record.
inline bool log_piece_starts_record(Uint32_t t)
{
    return t == LR_NORMAL || t == LR_NORMAL_NC || t == LR_HEAD || t == LR_HEAD_NC || t == LR_EMPTY;
}
