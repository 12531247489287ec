// A ring of kernel asynchronous I/O requests over one context.
//
// The long reads of paged files (os_file_run.h), the writer (os_file_writer.h)
// and the reader (os_file_reader.h) keep several direct transfers in flight
// through the kernel's asynchronous I/O: each fills numbered slots of a ring
// with requests, submits them, and waits for the slot it needs next.  The
// ring holds the context, the request of each slot and, once it has ended,
// its result: the bytes moved, or minus the errno.  Its user decides which
// slot a request takes; a slot is reused only after its request has ended.
//
// Errors: the first failure wins.  The ring keeps the errno of the first
// failure its user (or the ring itself) reports; later ones are dropped.
// When waiting for completions fails, the context is given up (which ends
// every request in flight) and every slot still out ends with that failure.
// A submission the kernel does not take leaves its slots ended with the
// errno it gave, so that a wait for them returns at once.
//
// A ring belongs to one thread at a time.  OSAioRingDestroy waits for every
// request in flight before it gives up the context, so the buffers of a ring
// outlive its transfers.
#pragma once

#include <linux/aio_abi.h>

#include "os/types.h"

// Most slots of a ring.
#define OS_AIO_RING_MAX_SLOTS 16u

typedef struct tagOSAioRing {
    aio_context_t ctx;   // 0: none (never made, refused, or given up)
    Uint32_t dwSlots;    // slots in use (1 to OS_AIO_RING_MAX_SLOTS)
    Uint32_t dwInFlight; // submitted, completion not yet taken
    int nError;          // errno of the first failure, 0 while none
    struct iocb aCb[OS_AIO_RING_MAX_SLOTS];
    Bool8_t abDone[OS_AIO_RING_MAX_SLOTS]; // the slot's request has ended (or was never taken)
    Int64_t alwRes[OS_AIO_RING_MAX_SLOTS]; // its result once ended
} OSAioRing_t, *OSAioRingP_t;

// Clears the ring and makes a context for dwSlots requests (clamped to
// 1..OS_AIO_RING_MAX_SLOTS).  FALSE with errno set when the system gives
// none: the ring then has no context (ctx 0) and takes no submission.
Bool_t OSAioRingInit(OSAioRingP_t pRing, Uint32_t dwSlots);
// Fills slot nSlot with a request (IOCB_CMD_PREAD or IOCB_CMD_PWRITE) of
// dwBytes between sBuffer and lwOffset of hFile; not yet submitted.
void OSAioRingPrepare(OSAioRingP_t pRing, Uint32_t nSlot, Uint16_t wOpcode, int hFile, const void *sBuffer,
                      Size_t dwBytes, Uint64_t lwOffset);
// Submits the prepared slots nFirst to nFirst + nCount - 1 at once
// (retried while interrupted).  Returns how many the kernel took, in order
// from nFirst, or -1 with errno set when it took none (EAGAIN when it gave
// no reason).  The slots it did not take count as ended with that errno.
long OSAioRingSubmit(OSAioRingP_t pRing, Uint32_t nFirst, Uint32_t nCount);
// TRUE when a submission refused with nErr means this way is not to be had
// (after a fork the context is the parent's; a file system may take no
// asynchronous I/O; the kernel may be out of requests): its user goes on
// the plain way instead of failing.
Bool_t OSAioRingUnsupported(int nErr);
// Waits for at least one more request in flight to end and records the
// results of those that have.  FALSE with errno set when waiting failed:
// then the failure is kept, the context is given up and every slot still
// out has ended with it.
Bool_t OSAioRingReap(OSAioRingP_t pRing);
// Waits until the request of slot nSlot has ended; its result is then in
// alwRes[nSlot].  FALSE with errno set when waiting failed (as
// OSAioRingReap; the slot then holds that failure).
Bool_t OSAioRingWaitSlot(OSAioRingP_t pRing, Uint32_t nSlot);
// Waits for every request in flight to end; FALSE with errno set when
// waiting failed (as OSAioRingReap).
Bool_t OSAioRingDrain(OSAioRingP_t pRing);
// Keeps nErr (EIO for 0) when it is the ring's first failure; TRUE when so.
Bool_t OSAioRingFail(OSAioRingP_t pRing, int nErr);
// TRUE while nothing has failed, else FALSE with errno set to the first
// failure.
Bool_t OSAioRingResult(const OSAioRing_t *pRing);
// Waits for every request in flight and gives up the context; the results
// and the first failure stay.
void OSAioRingDestroy(OSAioRingP_t pRing);
