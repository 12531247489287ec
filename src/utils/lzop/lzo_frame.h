// LZO frames: buffer-to-buffer LZO1C compression for the storage engine.
//
// Frame layout (written by LZOEncode, read by LZODecode and LZODecode2):
//
//   offset  width  field
//   0       8      uncompressed length, unsigned, little-endian
//   8       rest   LZO1C compressed data (level 3 or level 6 compressor;
//                  one bounds-checked decompressor reads both)
//
// The redo log writer compresses with level 6; paged byte streams use level 3
// below their level 5 and level 6 from 5 on.  Results are malloc'd and the
// caller frees them with free() (LZOEncodeInto writes into
// the caller's buffer).  Failures answer FALSE, print a line on
// standard output and leave no buffer behind.
#pragma once

#include "os/types.h"

typedef Size_t *SizeP_t;

// Width of the frame header holding the uncompressed length.
constexpr Size_t LZO_FRAME_HEADER_SIZE = 8;
// Work area of the LZO1C compressors (their dictionary).
constexpr Size_t LZO_WORK_AREA_SIZE = 0x20000;
// Compression levels the framing accepts.
constexpr Count_t LZO_LEVEL_FAST = 3;
constexpr Count_t LZO_LEVEL_BEST = 6;

// Runs the LZO library's start-up check; TRUE when it passes.
Bool_t LZOInit();

// Compresses sOrig[0, dwOrigSize) at level 3 or 6 into a new frame.  On
// failure both outputs are left untouched.
Bool_t LZOEncode(const Caddr_t sOrig, Size_t dwOrigSize, Caddr_t *asFinal, SizeP_t pdwFinalSize,
                 Count_t dwCompLevel);

// Bytes a frame of dwOrigSize input bytes may take at most (0 when that
// does not fit a Size_t).
Size_t LZOEncodeBound(Size_t dwOrigSize);

// Compresses into the caller's frame buffer of dwFrameCap bytes (at least
// LZOEncodeBound) with the caller's work area of LZO_WORK_AREA_SIZE bytes,
// so a caller that compresses often keeps both instead of allocating them
// per call.  Stores the frame's length; FALSE leaves it untouched.
Bool_t LZOEncodeInto(const Caddr_t sOrig, Size_t dwOrigSize, Caddr_t sFrame, Size_t dwFrameCap, void *pWork,
                     SizeP_t pdwFinalSize, Count_t dwCompLevel);

// Expands a frame into a new buffer of exactly its stored length.
Bool_t LZODecode(const Caddr_t sOrig, Size_t dwOrigSize, Caddr_t *asFinal, SizeP_t pdwFinalSize);

// Expands a frame into the caller's buffer of dwFinalCapacity bytes.  A frame
// whose stored length exceeds the capacity is refused before anything is
// written; on success the expanded length (the stored length) is stored.
Bool_t LZODecode2(const Caddr_t sOrig, Size_t dwOrigSize, Caddr_t sFinal, Size_t dwFinalCapacity,
                  SizeP_t pdwFinalSize);
