// Bound raw devices.
//
// A raw device is a character device of the Linux raw driver (major 162)
// bound to a block device; paged files on one are never created, truncated
// or removed, and their size comes from the block-device size query.
//
// The raw driver left Linux in 5.14, so most machines (this one included)
// have no "/dev/rawctl".  For those, this layer keeps a table of simulated
// bindings: a regular file registered with OSRawDevBind is treated exactly
// as a bound raw device of the file's present size.  The engine never
// registers one; tests do, to run the raw-device paths of the paged files.
#pragma once

#include "os/types.h"

#define OS_RAW_MAJOR 162

// TRUE when the path is a bound raw device (or a simulated one).
Bool_t file_is_rawdev(const char *szPath);
// TRUE when raw minor number dwMinor is bound to a block device.
Bool_t query_rawdev(Uint_t dwMinor);
// Size in bytes of the raw device open on fd (BLKGETSIZE64, or the size of
// a simulated device); FALSE with errno set on failure.
Bool_t os_rawdev_size(const char *szPath, int fd, Uint64_t *plwSize);

// Simulated bindings (for machines without the raw driver).
Bool_t OSRawDevBind(const char *szPath);
void OSRawDevUnbind(const char *szPath);
void OSRawDevUnbindAll(void);
