// Long sequential reads of one file with several direct reads in flight.
//
// A reader reads its file from offset 0 to its end in pieces of dwPiece
// bytes, keeping up to dwDepth pieces ahead of its caller in flight at once
// (asynchronous direct reads through os_aio_ring.h, as os_file_writer.h
// writes), into a ring of dwDepth + 1 buffers of its own; OSReaderRead
// copies the bytes out in file order, in any amounts.  The first piece is read alone: the reads ahead
// start once the caller reads past it, so a caller that wants only the
// file's head costs one piece; a caller that will read the whole file says
// so (OSReaderReadAhead), and its first dwDepth pieces start at once.  Direct reads keep a file read once out
// of the page cache, and several in flight reach a device that reads one request at a time at a fraction of
// its speed.
//
// The end: a piece that comes back short is finished with plain positioned
// reads (from where it stopped: a direct read stops short on a boundary of
// the device's blocks, or where the file ends, which the file's size then
// shows), and the first piece that stays short ends the file.  Pieces read
// after the end are dropped.
//
// Errors: the first failure wins.  Its errno is kept, and the read that
// meets it and every later one return -1 with errno set to it (the bytes
// of earlier reads were whole and in order).  Where the file system refuses O_DIRECT, the system gives no
// asynchronous context or refuses a submission as not supported, or a test
// has set fnPread, each piece is read at once with fnPread (pread when
// none): the same bytes, one read at a time.
//
// A reader belongs to one thread at a time.  OSReaderClose waits for every
// read in flight before it returns.
#pragma once

#include <sys/types.h>

#include "os/types.h"
#include "src/os/os_aio_ring.h"

// Most reads in flight at once.
#define OS_READER_MAX_DEPTH 8u
// Pieces are whole multiples of this, and at most OS_READER_MAX_PIECE.
#define OS_READER_ALIGN 4096u
#define OS_READER_MAX_PIECE 67108864u

typedef ssize_t (*OSReaderPreadFN_t)(int fd, void *pBuffer, size_t dwBytes, off_t lwOffset);

typedef struct tagOSReader {
    int hFile;                 // the descriptor, -1 when closed
    Bool8_t bOwnFile;          // closed by OSReaderClose
    Bool8_t bDirect;           // the descriptor reads with O_DIRECT
    Bool8_t bPlain;            // no more asynchronous reads: each piece is read when it is needed
    Bool8_t bWhole;            // the caller reads on past the first piece: no piece is read alone
    int nFlagsBefore;          // an attached descriptor's status flags, put back at the close (-1: none)
    Uint32_t dwDepth;          // most reads in flight (1 to OS_READER_MAX_DEPTH)
    Size_t dwPiece;            // bytes of one read
    Uint8_t *sRing;            // dwDepth + 1 pieces; piece n is in slot n % (dwDepth + 1)
    Uint64_t lwSubmitted;      // number of the last piece started (1, 2, ...)
    Uint64_t lwCurrent;        // number of the piece being copied out, 0 before the first
    Uint64_t lwEndPiece;       // number of the piece that ends the file, 0 while unknown
    Size_t dwPos;              // bytes of the current piece copied out
    Size_t dwLen;              // bytes the current piece holds
    OSReaderPreadFN_t fnPread; // set by a test to read the plain way through it
    // The reads in flight, in the slots of their pieces' buffers, and the
    // first failure.
    OSAioRing_t ring;
} OSReader_t, *OSReaderP_t;

static_assert(OS_READER_MAX_DEPTH + 1 <= OS_AIO_RING_MAX_SLOTS, "a reader's ring has a slot for each buffer");

// Opens szPath for reading with O_DIRECT (without it when the file system
// refuses it).  FALSE with errno set when the file cannot be opened or the
// buffers cannot be had.  dwDepth is clamped to 1..OS_READER_MAX_DEPTH,
// dwPiece rounded up to a multiple of OS_READER_ALIGN and clamped to
// OS_READER_MAX_PIECE.
Bool_t OSReaderOpen(OSReaderP_t pr, const char *szPath, Uint32_t dwDepth, Size_t dwPiece);
// A reader over a descriptor its caller keeps (and closes after
// OSReaderClose), read from offset 0; O_DIRECT is set on it for the
// reader's time.  FALSE with errno set when the buffers cannot be had.
Bool_t OSReaderAttach(OSReaderP_t pr, int hFile, Uint32_t dwDepth, Size_t dwPiece);
// The caller will read the file on past its head: the reads of the first
// dwDepth pieces start now (while the caller does other work before its
// first read), and the first piece is not read alone.
void OSReaderReadAhead(OSReaderP_t pr);
// Copies the next dwBytes of the file into sBuffer: the count copied, below
// dwBytes only at the end of the file (0 once there), or -1 with errno set
// when a read has failed.
Int64_t OSReaderRead(OSReaderP_t pr, void *sBuffer, Size_t dwBytes);
// Waits for every read in flight, gives up the context and the buffers and
// closes the descriptor when the reader opened it (or puts back its flags).
// FALSE with errno set when a read or the close failed; the reader is
// closed either way.
Bool_t OSReaderClose(OSReaderP_t pr);
