// Paged byte streams ("bufments"): a temporary, unlogged byte sequence kept
// on data pages of a tablespace. An engine thread creates one, writes items
// at its current position (overwriting or appending), moves the position,
// reads back and drops it, giving its extents back. Optionally the bytes
// pass through a compression cache and are stored as framed compressed
// blocks.
//
// Stream page (page type 14), behind the 48-byte page header (sipSeg = the
// stream's first page, byLogicCorrupt 0); never logged, marked dirty with
// BUFMarkDirtyNoLog:
// | Offset | Width | Field      | Meaning                                  |
// |--------|-------|------------|------------------------------------------|
// | 48     | u16   | wSizeUsed  | data bytes on the page (0 to 8140)        |
// | 50     | 2     | reserved   | 0                                         |
// | 52     | 8140  | data       | the stream's bytes                        |
//
// Pages come in extents of 8 (65120 data bytes an extent), listed in stream
// order in the handle; every page but the stream's last (the end page) is
// full. Byte b of the stream is byte b mod 8140 of stream page b / 8140.
//
// Compressed layout: the stream's bytes are frames, each a u32 length n
// (little-endian), n bytes of one compressed block (the output of LZMAEncode
// or LZOEncode with their own headers) and the same u32 n again, so the
// frames can be walked backwards.
//
// A stream belongs to one thread; its handle is not locked. The current
// page is latched exclusively while the stream is active.
#pragma once

#include "os/types.h"
#include "storage/page.h"
#include "storage/xid.h"

#define PAGE_TYPE_BUFMENT 14
#define BUFMENT_OFF_SIZE_USED 48
#define BUFMENT_OFF_DATA 52
#define BUFMENT_PAGE_DATA 8140u
#define BUFMENT_EXTENT_PAGES 8u
#define BUFMENT_EXTENT_DATA (BUFMENT_PAGE_DATA * BUFMENT_EXTENT_PAGES)
#define BUFMENT_FRAME_LEN 4u
static_assert(BUFMENT_OFF_DATA + BUFMENT_PAGE_DATA == PAGE_SIZE_DATA, "a stream page's data ends the page");
static_assert(BUFMENT_EXTENT_DATA == 65120u, "an extent holds 65120 data bytes");

// Out of memory for the handle or the extent list.
constexpr Uint32_t BMERR_NO_MEMORY = 0x2BF00000;
// No page buffer for a new page.
constexpr Uint32_t BMERR_NO_PAGE = 0x2BF000A8;

// Read-ahead distance N in extents (0: off): a read that enters extent e,
// e a multiple of N, reads extents e + N to e + 2N - 1 ahead; a reset to
// the head reads the first 2N ahead.
extern Int_t CFG_DB_BUFMENT_PREFETCH_EXTENTS;
// Drop the stream's buffered pages when it is dropped.
extern Bool_t CFG_DB_DROP_BUFMENT_SEGMENT;

// xid: the transaction on whose behalf extents are taken and given back.
Handle_t BMCreateBufment(Id16_t wTableSpaceId, AcXid_t xid);
void BMDropBufment(Handle_t hHandle, AcXid_t xid);

Bool_t BMWriteBufment(Handle_t hHandle, const void *sBuffer, Size_t dwSize, AcXid_t xid);
Bool_t BMWriteBufmentCompression(Handle_t hHandle, const void *sBuffer, Size_t dwSize, AcXid_t xid);
Bool_t BMWriteBufmentIn(Handle_t hHandle, const void *sBuffer, Size_t dwSize, AcXid_t xid, Bool_t bCompress);

// A read at the end answers FALSE; one that reaches the end copies what is
// left and answers TRUE (the position tells how much).
Bool_t BMReadBufment(Handle_t hHandle, void *sBuffer, Size_t dwSize);
Bool_t BMReadBufmentCompression(Handle_t hHandle, void *sBuffer, Size_t dwSize);
Bool_t BMReadBufmentIn(Handle_t hHandle, void *sBuffer, Size_t dwSize, Bool_t bCompress);

Bool_t BMBufmentSeek(Handle_t hHandle, Size64_t dwOffset, Bool_t bForward);
Bool_t BMBufmentCompressionSeek(Handle_t hHandle, Size64_t dwOffset, Bool_t bForward);
Bool_t BMBufmentSeekIn(Handle_t hHandle, Size64_t dwOffset, Bool_t bForward, Bool_t bCompress);
// Absolute position of an uncompressed stream; beyond the size: FALSE.
Bool_t BMBufmentSet(Handle_t hHandle, Size64_t dwOffset, AcXid_t xid);

Bool_t BMResetBufment(Handle_t hHandle, Bool_t bHead, AcXid_t xid);
// Finishes the compressed writing (the gathered block becomes a frame),
// then moves to the head or the end.
Bool_t BMResetBufmentCompression(Handle_t hHandle, Bool_t bHead, AcXid_t xid);
Bool_t BMResetBufmentIn(Handle_t hHandle, Bool_t bHead, AcXid_t xid, Bool_t bCompress);

void BMDeactiveBufment(Handle_t hHandle);
Bool_t BMReactiveBufment(Handle_t hHandle);
void BMUnlatchBufment(Handle_t hHandle);

// From the compression cache when there is one (uncompressed totals), else
// from the stream.
Size64_t BMGetBufmentSize(Handle_t hHandle);
Count64_t BMGetBufmentItemCount(Handle_t hHandle);
Size_t BMGetBufmentMaxItemSize(Handle_t hHandle);
// The stream's own position, in stored bytes.
Size64_t BMGetBufmentCurPos(Handle_t hHandle);
