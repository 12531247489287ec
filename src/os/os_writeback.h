// Rolling write-back of a file written front to back through the page cache.
//
// A writer that fills a long file through the page cache and syncs it at
// the end leaves the device idle while it writes and then waits for the
// whole file at the sync.  OSWriteBackWritten, told after each write how far
// the file is written, starts the write-back of every whole step of
// lwStep bytes written since the last start (sync_file_range WRITE: the
// pages go to the device while the writer goes on), and waits for the
// steps that lie more than lwWindow bytes behind the written end (WAIT_BEFORE
// | WRITE | WAIT_AFTER), so the dirty pages of one file stay about one
// window and the final sync finds little left.  Durability does not change:
// nothing here replaces the file's fdatasync.
//
// Errors: a wait reports a failed write-back once, to its caller (the
// kernel then counts it as seen by that descriptor, and the file's sync
// would not report it again), so every failure of the call is returned:
// FALSE with errno set, and the caller fails the file.  A file system or a
// file kind without the call (ENOSYS, EINVAL, ESPIPE) turns the write-back
// off for that file, which the sync then writes whole.
//
// Writes before the started end (a rewrite of earlier pages) are left to
// the sync.  One thread at a time uses a write-back record.
#pragma once

#include <sys/types.h>

#include "os/types.h"

typedef struct tagOSWriteBack {
    int hFile;          // the descriptor, -1 when not begun
    Bool8_t bOff;       // the call is not to be had for this file
    Uint64_t lwStep;    // bytes of one started range
    Uint64_t lwWindow;  // bytes of written and started file not waited for
    Uint64_t lwStarted; // bytes from offset 0 whose write-back has been started
    Uint64_t lwWaited;  // bytes from offset 0 waited for
} OSWriteBack_t, *OSWriteBackP_t;

// Begins the write-back of hFile from offset 0; lwStep at least one page
// (4096) and lwWindow at least lwStep, rounded down to whole steps.
void OSWriteBackBegin(OSWriteBackP_t pwb, int hFile, Uint64_t lwStep, Uint64_t lwWindow);
// The file is written up to lwEnd: starts the whole steps written since the
// last start and waits for those more than the window behind.  FALSE with
// errno set when the call failed (the file's write-back failed).
Bool_t OSWriteBackWritten(OSWriteBackP_t pwb, Uint64_t lwEnd);
// Starts the write-back of everything from the started end to lwEnd (the
// file's last write is in) without waiting; FALSE as OSWriteBackWritten.
Bool_t OSWriteBackFinish(OSWriteBackP_t pwb, Uint64_t lwEnd);

// The sync_file_range(2) the write-back uses; tests replace it to count the
// ranges or play a failed write-back.  NULL puts the system call back;
// returns the previous one.
typedef int (*OSWriteBackFN_t)(int fd, off_t lwOffset, off_t lwBytes, unsigned int nFlags);
OSWriteBackFN_t os_writeback_set_fn(OSWriteBackFN_t fnRange);
