// Long reads of paged files, checked while they arrive.
//
// A request of OS_FILE_RUN_MIN bytes or more is cut into pieces of whole
// pages that are all handed to the kernel at once (asynchronous direct
// reads, through a ring of os_aio_ring.h), so the device sees as much at once as with one positioned read.
// Each piece is checked as soon as it has arrived, in file order, while
// the later pieces are still being read: the check word no longer adds its
// time to the read.
//
// The kernel's asynchronous reads need a context per thread (made at the
// thread's first long read, destroyed at its exit).  Where the system
// refuses one, or refuses the submission, the caller reads the plain way.
#pragma once

#include <functional>

#include "os/types.h"

// Smallest request read in pieces.
#define OS_FILE_RUN_MIN 2097152u
// Most pieces of one request.
#define OS_FILE_RUN_MAX_PIECES 16u
// Smallest piece.
#define OS_FILE_RUN_MIN_PIECE 1048576u

// Reads dwBytes at lwOffset of fd into sBuffer (dwBytes a multiple of
// dwPageSize) and calls fnCheck(piece, bytes) for each piece in file order;
// fnCheck returns FALSE to stop at a bad page.  Returns 1 when all arrived
// and passed, 0 when a read failed (errno set; 0 at the end of the file),
// -1 when fnCheck failed, and -2, having read nothing, when this way of
// reading is not available.  Never returns while a read into sBuffer is
// still in flight.
int os_file_read_checked(int fd, Caddr_t sBuffer, Size_t dwBytes, Uint64_t lwOffset, Size32_t dwPageSize,
                         const std::function<Bool_t(Caddr_t, Size_t)> &fnCheck);
