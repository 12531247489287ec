// Threads of the storage service's compressor.
//
// A compressed object being written is deflated by several threads (the
// processors online, at most 8, unless set here); the object's bytes do
// not depend on the count.  Main thread only, like the rest of the service.
#pragma once

#include "os/types.h"

// Threads for the objects opened for writing from now on; 0 restores the
// default.
void SSSetCompressThreads(Count32_t dwThreads);
// The count the next object gets.
Count32_t SSGetCompressThreads(void);
