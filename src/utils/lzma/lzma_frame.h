// LZMA frames: buffer-to-buffer LZMA compression for the storage engine,
// coded by xz's liblzma as raw LZMA1.
//
// Frame layout (written by LZMAEncode through Encode, read by LZMADecode
// through Decode); the first 13 bytes are the stand-alone .lzma header, so
// the frames are .lzma files that other LZMA tools read and write:
//
//   offset  width  field
//   0       1      properties byte: (pb * 5 + lp) * 9 + lc
//   1       4      dictionary size, unsigned, little-endian
//   5       8      uncompressed length, unsigned, little-endian;
//                  all ones: unknown, the stream ends with an end marker
//   13      rest   LZMA stream (no end marker when the length is known)
//
// Results are malloc'd and the caller frees them with free().  Failures
// answer FALSE and leave no buffer behind.
#pragma once

#include "os/types.h"
#include "src/utils/lzma/lzma_stream.h"

typedef Size32_t *Size32P_t;

constexpr size_t LZMA_PROPS_SIZE = 5;
constexpr size_t LZMA_FRAME_HEADER_SIZE = LZMA_PROPS_SIZE + 8;
// Length field value of a frame whose stream ends with an end marker.
constexpr UInt64 LZMA_SIZE_UNKNOWN = ~(UInt64)0;
// Input and output buffers of the decode loop.
constexpr size_t LZMA_DECODE_BUF_SIZE = 0x10000;
// Highest compression level (0 fastest to 9 best).
constexpr Count32_t LZMA_LEVEL_MAX = 9;

// Decoder state made from the 5 property bytes of a frame.
struct CLzmaDecState;

// Compresses sOrig[0, dwOrigSize) at level 0..9 into a new frame.
Bool_t LZMAEncode(const Caddr_t sOrig, Size32_t dwOrigSize, Caddr_t *asFinal, Size32P_t pdwFinalSize,
                  Count32_t dwCompLevel);

// Expands a frame into a new buffer.
Bool_t LZMADecode(const Caddr_t sOrig, Size32_t dwOrigSize, Caddr_t *asFinal, Size32P_t pdwFinalSize);

// Writes the 13-byte header and the compressed input to outStream.  srcSize
// must be the number of bytes inStream delivers (LZMA_SIZE_UNKNOWN: the
// stream gets an end marker).  rs is not used.
SRes Encode(const ISeqOutStream *outStream, const ISeqInStream *inStream, UInt64 srcSize, char *rs,
            Count32_t dwLevel);

// Reads a frame from inStream and writes its content to outStream.
SRes Decode(const ISeqOutStream *outStream, const ISeqInStream *inStream);

// The decode loop after the header: expands exactly unpackSize bytes, or up
// to the end marker when unpackSize is LZMA_SIZE_UNKNOWN.
SRes Decode2(CLzmaDecState *state, const ISeqOutStream *outStream, const ISeqInStream *inStream,
             UInt64 unpackSize);

// Self-test: encodes a fixed sentence at level 5, prints the frame's bytes
// as decimals separated by tabs, decodes it again; 0 when it round-trips.
int test_main();
