// A ring of kernel asynchronous I/O requests: see os_aio_ring.h.
#include "src/os/os_aio_ring.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/kv_assert.h"

namespace {

// Gives up the context: the kernel ends (or cancels) every request in
// flight before io_destroy returns.
void os_aio_ring_drop(OSAioRingP_t pRing)
{
    // The test makes a second call harmless, as when OSAioRingDestroy follows a failed wait or a
    // failed init.
    if (pRing->ctx != 0)
        syscall(SYS_io_destroy, pRing->ctx);
    // Only the context and the count are reset. Slot results and nError stay readable afterwards.
    pRing->ctx = 0;
    pRing->dwInFlight = 0;
}

} // namespace

Bool_t OSAioRingInit(OSAioRingP_t pRing, Uint32_t dwSlots)
{
    memset(pRing, 0, sizeof(*pRing));
    // Clamped so that slot numbers fit the fixed arrays: 0 becomes 1 and 40 becomes 16.
    pRing->dwSlots = dwSlots < 1 ? 1 : (dwSlots > OS_AIO_RING_MAX_SLOTS ? OS_AIO_RING_MAX_SLOTS : dwSlots);
    // io_setup requires the context variable to be zero on entry.
    aio_context_t ctx = 0;
    if (syscall(SYS_io_setup, (long)pRing->dwSlots, &ctx) != 0)
        return FALSE;
    pRing->ctx = ctx;
    return TRUE;
}

void OSAioRingPrepare(OSAioRingP_t pRing, Uint32_t nSlot, Uint16_t wOpcode, int hFile, const void *sBuffer,
                      Size_t dwBytes, Uint64_t lwOffset)
{
    KV_ASSERT(nSlot < pRing->dwSlots);
    struct iocb *pcb = &pRing->aCb[nSlot];
    memset(pcb, 0, sizeof(*pcb));
    // The kernel hands this value back with the completion, and OSAioRingReap uses it to find the
    // slot.
    pcb->aio_data = nSlot;
    pcb->aio_lio_opcode = wOpcode;
    pcb->aio_fildes = (Uint32_t)hFile;
    pcb->aio_buf = (Uint64_t)(uintptr_t)sBuffer;
    pcb->aio_nbytes = dwBytes;
    pcb->aio_offset = (Int64_t)lwOffset;
    // Clears the end of the slot's previous request. Waiting for the slot before submitting it
    // trips the assert in OSAioRingReap if nothing else is in flight.
    pRing->abDone[nSlot] = FALSE;
    pRing->alwRes[nSlot] = 0;
}

// The kernel may take only a leading part. With slots 2 to 5 given and three taken, 2 to 4 are in
// flight, slot 5 ends with -EAGAIN and the call returns 3.
long OSAioRingSubmit(OSAioRingP_t pRing, Uint32_t nFirst, Uint32_t nCount)
{
    KV_ASSERT(nCount >= 1 && nFirst + nCount <= pRing->dwSlots);
    struct iocb *apcb[OS_AIO_RING_MAX_SLOTS];
    for (Uint32_t k = 0; k < nCount; k++)
        apcb[k] = &pRing->aCb[nFirst + k];
    long r;
    do {
        r = syscall(SYS_io_submit, pRing->ctx, (long)nCount, apcb);
    } while (r < 0 && errno == EINTR);
    // Only requests taken are counted, since only they will bring a completion for OSAioRingDrain
    // to wait for.
    if (r > 0)
        pRing->dwInFlight += (Uint32_t)r;
    const long nTaken = r > 0 ? r : 0;
    if (nTaken == (long)nCount)
        return nTaken;
    // errno means something only when the call failed; a short count carries no reason.
    const int nErr = r < 0 ? errno : EAGAIN;
    for (Uint32_t k = (Uint32_t)nTaken; k < nCount; k++) {
        pRing->abDone[nFirst + k] = TRUE;
        pRing->alwRes[nFirst + k] = -nErr;
    }
    if (nTaken > 0)
        return nTaken;
    errno = nErr;
    return -1;
}

Bool_t OSAioRingUnsupported(int nErr)
{
    return nErr == EINVAL || nErr == ENOSYS || nErr == EOPNOTSUPP || nErr == EAGAIN;
}

Bool_t OSAioRingReap(OSAioRingP_t pRing)
{
    // With nothing in flight the kernel would wait for ever.
    KV_ASSERT(pRing->ctx != 0 && pRing->dwInFlight > 0);
    struct io_event aEv[OS_AIO_RING_MAX_SLOTS];
    long n;
    do {
        // Waits without a timeout for at least one event. The array has room for a full ring, so
        // one call can collect everything that has ended.
        n = syscall(SYS_io_getevents, pRing->ctx, 1L, (long)OS_AIO_RING_MAX_SLOTS, aEv, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        // Saved at once, because dropping the context makes another system call that may change
        // errno.
        const int nErr = n < 0 && errno != 0 ? errno : EIO;
        (void)OSAioRingFail(pRing, nErr);
        os_aio_ring_drop(pRing);
        // Done after the drop, when the kernel no longer works on the buffers. Every slot not yet
        // done is ended, even one never submitted, so later waits return at once.
        for (Uint32_t k = 0; k < pRing->dwSlots; k++)
            if (!pRing->abDone[k]) {
                pRing->abDone[k] = TRUE;
                pRing->alwRes[k] = -nErr;
            }
        errno = nErr;
        return FALSE;
    }
    for (long k = 0; k < n; k++) {
        const Uint32_t nSlot = (Uint32_t)aEv[k].data;
        // A slot completing twice would take dwInFlight down once too often.
        KV_ASSERT(nSlot < pRing->dwSlots && !pRing->abDone[nSlot]);
        pRing->abDone[nSlot] = TRUE;
        pRing->alwRes[nSlot] = aEv[k].res;
        pRing->dwInFlight--;
    }
    return TRUE;
}

// Completions come in any order, so other slots may be recorded while waiting for this one. A slot
// already done returns without a system call.
Bool_t OSAioRingWaitSlot(OSAioRingP_t pRing, Uint32_t nSlot)
{
    KV_ASSERT(nSlot < pRing->dwSlots);
    while (!pRing->abDone[nSlot])
        if (!OSAioRingReap(pRing))
            return FALSE;
    return TRUE;
}

// After a failed wait the count is zero, so a later call returns TRUE; OSAioRingResult still tells
// of the failure.
Bool_t OSAioRingDrain(OSAioRingP_t pRing)
{
    while (pRing->dwInFlight > 0)
        if (!OSAioRingReap(pRing))
            return FALSE;
    return TRUE;
}

Bool_t OSAioRingFail(OSAioRingP_t pRing, int nErr)
{
    if (pRing->nError != 0)
        return FALSE;
    // Zero means no failure in nError, so it cannot be stored as one.
    pRing->nError = nErr != 0 ? nErr : EIO;
    return TRUE;
}

Bool_t OSAioRingResult(const OSAioRing_t *pRing)
{
    if (pRing->nError == 0)
        return TRUE;
    errno = pRing->nError;
    return FALSE;
}

void OSAioRingDestroy(OSAioRingP_t pRing)
{
    (void)OSAioRingDrain(pRing);
    // If draining failed, the context is already gone and this does nothing more.
    os_aio_ring_drop(pRing);
}
