// One zlib stream (RFC 1950) at level 1, compressed by several threads.
//
// The input is cut into pieces of SS_PDEFLATE_PIECE bytes, counted from the
// start of the stream (so the cut does not depend on how the caller hands
// the bytes over).  Each piece is deflated on its own as raw deflate data,
// primed with the last 32 KiB of the input before it as its dictionary, so
// matches reach back across the cut as in one continuous stream.  Every
// piece but the last ends with a sync flush (an empty stored block), which
// leaves its output on a byte boundary with no final block, so the pieces'
// outputs joined in order form one deflate stream; the last piece ends it.
// The Adler-32 of the whole input is combined from the pieces' checksums.
// A plain inflater reads the result as one ordinary zlib stream:
//
//   offset  size  meaning
//   0       2     zlib header of level 1: 0x78 0x01
//   2       n     piece 0 output, piece 1 output, ..., last piece output
//   2 + n   4     Adler-32 of all input, big-endian
//
// The output bytes depend only on the input, not on the thread count.
//
// Threads: with one thread every piece is deflated on the caller's thread.
// With more, the workers start when the first piece is full and end in
// ss_pdeflate_destroy; the caller's thread fills pieces, hands them over and
// passes finished output to the sink in stream order, so the sink always
// runs on the caller's thread.  The compressor is used by one caller thread
// at a time.
#pragma once

#include "os/types.h"

// Input bytes per piece.
#define SS_PDEFLATE_PIECE 1048576u
// Dictionary carried from one piece to the next (the deflate window).
#define SS_PDEFLATE_WINDOW 32768u
// Most worker threads a compressor uses by default.
#define SS_PDEFLATE_MAX_THREADS 8u

// Receives compressed bytes in stream order; returns SS_OK or the result
// code that stops the stream.
typedef Uint32_t (*SSPDeflateSink_t)(const Uint8_t *pData, Uint32_t dwLength);

typedef struct tagSSPDeflate SSPDeflate_t;

// The default thread count: the processors online, at most
// SS_PDEFLATE_MAX_THREADS, at least 1.
Count32_t ss_pdeflate_default_threads(void);
// A compressor with dwThreads threads (0: the default); NULL when memory
// or the zlib state cannot be had.  The zlib header goes to the sink at
// the first write.
SSPDeflate_t *ss_pdeflate_create(Count32_t dwThreads, SSPDeflateSink_t fnSink);
// Takes all dwLength bytes; SS_OK, SS_ERR_COMPRESS, or the sink's code.
// After a failure every later call returns the same code.
Uint32_t ss_pdeflate_write(SSPDeflate_t *pz, const Uint8_t *pData, Uint32_t dwLength);
// Ends the stream: the last piece, then the trailer, all through the sink.
Uint32_t ss_pdeflate_finish(SSPDeflate_t *pz);
// Stops every worker (work not yet started is dropped), waits for them and
// frees the compressor.  NULL is allowed.
void ss_pdeflate_destroy(SSPDeflate_t *pz);
