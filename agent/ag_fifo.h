// Named-pipe (FIFO) wrappers: the result and cancel pipes between the
// management agent and the command, a backup stream through a pipe, and the
// script executor's result pipe.
//
// Pipes are opened without O_NONBLOCK: an open for reading waits for a
// writer and an open for writing waits for a reader.
#pragma once

#include <fcntl.h>

#include "os/types.h"

// mkfifo with mode 0600 (fails when the path exists), a 10 ms pause, then
// open with dwFlags.  The descriptor or -1; when the open fails the pipe file
// stays for the caller to remove.
Int64_t MyOSCreateFifo(const char *szPath, Uint32_t dwFlags);
// Opens an existing pipe; -1 when it is missing or the open fails.
Int64_t MyOSOpenFifo(const char *szPath, Uint32_t dwFlags);
Bool_t MyOSCloseFifo(Int64_t hFifo);
// unlink(): 0 when removed, -1 otherwise.
Int32_t MyOSDeleteFifo(const char *szPath);
