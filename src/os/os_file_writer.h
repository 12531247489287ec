// Long direct writes of one file with several in flight at once.
//
// A writer holds one file descriptor (opened with O_DIRECT by OSWriterOpen,
// or handed in by OSWriterAttach) and up to dwDepth writes that the kernel
// carries out together (asynchronous direct writes through a ring of
// os_aio_ring.h, like the long reads of os_file_run.h): a device that takes one write at a time at a fraction
// of its speed reaches it with two to four.  The caller submits buffers at offsets and waits for them; each
// buffer must stay untouched until a wait has covered it.  Buffers, lengths and offsets follow the rules of
// direct I/O (4096-aligned buffers from OSVirtualAlloc, lengths and offsets whole sectors).
//
// Every submission gets a number (1, 2, ...).  Writes end in any order, but
// the writer counts them as ended in the order of their numbers, so that
// OSWriterWaitFor(n) frees the buffers of every submission up to n.
//
// Errors: the first failure wins.  Its errno is kept; every later submit is
// refused and every wait returns FALSE with errno set to it.  A write the
// kernel made short is finished with plain positioned writes; one that wrote
// nothing counts as ENOSPC.  Where the system gives no asynchronous context
// (or refuses a submission as not supported), and while a test has replaced
// the paged files' pwrite (os_file.h), each write is made at once with that
// pwrite: the same results, one write at a time.
//
// A writer belongs to one thread.  OSWriterClose waits for every write in
// flight before it returns, whatever failed before.
#pragma once

#include <sys/types.h>

#include "os/types.h"
#include "src/os/os_aio_ring.h"

// Most writes in flight at once.
#define OS_WRITER_MAX_DEPTH 8u

typedef struct tagOSWriter {
    int hFile;             // the descriptor, -1 when closed
    Bool8_t bOwnFile;      // closed by OSWriterClose
    Uint32_t dwDepth;      // most writes in flight (1 to OS_WRITER_MAX_DEPTH)
    Uint64_t lwSubmitted;  // number of the last submission
    Uint64_t lwEnded;      // every submission up to this number has ended
    Uint64_t lwFailOffset; // file offset of the write that failed first
    // The writes in flight (submission n is in slot n % dwDepth) and the
    // first failure; no context (ring.ctx 0): each write is made at once.
    OSAioRing_t ring;
} OSWriter_t, *OSWriterP_t;

static_assert(OS_WRITER_MAX_DEPTH <= OS_AIO_RING_MAX_SLOTS, "a writer's ring holds its deepest flight");

// Writes the whole of dwBytes of sBuffer at lwOffset of hFile at once, by
// positioned writes through the paged files' pwrite (os_file.h), a short
// one continued where it stopped; FALSE with errno set when one fails (a
// write that makes no progress counts as ENOSPC).
Bool_t OSWriteWhole(int hFile, const void *sBuffer, Size_t dwBytes, Uint64_t lwOffset);
// Opens szPath with nFlags | O_DIRECT (and once more without O_DIRECT when
// the file system refuses it with EINVAL) and nMode; FALSE with errno set
// when it cannot be opened.  dwDepth is clamped to 1..OS_WRITER_MAX_DEPTH.
Bool_t OSWriterOpen(OSWriterP_t pw, const char *szPath, int nFlags, mode_t nMode, Uint32_t dwDepth);
// A writer over a descriptor its caller keeps (and closes after
// OSWriterClose).
void OSWriterAttach(OSWriterP_t pw, int hFile, Uint32_t dwDepth);
// Starts the write of dwBytes of sBuffer at lwOffset, after waiting for the
// oldest write when dwDepth are in flight.  Returns its number, or 0 (errno
// set, nothing started) once a write has failed.
Uint64_t OSWriterSubmit(OSWriterP_t pw, const void *sBuffer, Size_t dwBytes, Uint64_t lwOffset);
// Waits until every submission up to number lwNumber has ended; FALSE with
// errno set when any write has failed.
Bool_t OSWriterWaitFor(OSWriterP_t pw, Uint64_t lwNumber);
// Waits for every write submitted; FALSE with errno set when any has failed.
Bool_t OSWriterWait(OSWriterP_t pw);
// Waits for every write in flight, gives up the context and closes the
// descriptor when the writer opened it.  FALSE with errno set when a write
// (or the close) failed; the writer is closed either way.
Bool_t OSWriterClose(OSWriterP_t pw);
