// Long reads of paged files, checked while they arrive: see os_file_run.h.
#include "src/os/os_file_run.h"

#include <unistd.h>

#include <cerrno>

#include "src/os/os_aio_ring.h"

static_assert(OS_FILE_RUN_MAX_PIECES <= OS_AIO_RING_MAX_SLOTS, "a run's pieces fit one ring");

namespace {

// The calling thread's ring: its context is made at the thread's first long
// read, kept for the next ones and given up at the thread's exit (no read
// is in flight between calls).
struct OSRunRing {
    OSAioRing_t ring{};
    bool bTried = false;
    ~OSRunRing() { reset(); }
    void reset()
    {
        OSAioRingDestroy(&ring);
        bTried = false;
    }
};
thread_local OSRunRing t_run;

OSAioRingP_t os_run_ring(void)
{
    if (!t_run.bTried) {
        t_run.bTried = true;
        (void)OSAioRingInit(&t_run.ring, OS_FILE_RUN_MAX_PIECES);
    }
    return t_run.ring.ctx != 0 ? &t_run.ring : nullptr;
}

// The rest of a piece the kernel gave short, by plain positioned reads.
bool os_read_rest(int fd, Caddr_t s, Size_t dwBytes, Uint64_t lwOffset)
{
    Size_t done = 0;
    while (done < dwBytes) {
        ssize_t n = pread(fd, s + done, dwBytes - done, (off_t)(lwOffset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = 0;
            return false;
        }
        done += (Size_t)n;
    }
    return true;
}

} // namespace

int os_file_read_checked(int fd, Caddr_t sBuffer, Size_t dwBytes, Uint64_t lwOffset, Size32_t dwPageSize,
                         const std::function<Bool_t(Caddr_t, Size_t)> &fnCheck)
{
    if (dwBytes < OS_FILE_RUN_MIN || dwPageSize == 0 || dwBytes % dwPageSize != 0)
        return -2;
    OSAioRingP_t pRing = os_run_ring();
    if (pRing == nullptr)
        return -2;

    // Pieces of whole pages, as even as the pages allow.
    Size_t dwPages = dwBytes / dwPageSize;
    Size_t nPieces = dwBytes / OS_FILE_RUN_MIN_PIECE;
    if (nPieces > OS_FILE_RUN_MAX_PIECES)
        nPieces = OS_FILE_RUN_MAX_PIECES;
    if (nPieces > dwPages)
        nPieces = dwPages;
    Size_t dwPiecePages = (dwPages + nPieces - 1) / nPieces;
    nPieces = (dwPages + dwPiecePages - 1) / dwPiecePages;

    for (Size_t i = 0; i < nPieces; i++) {
        Size_t dwOff = i * dwPiecePages * dwPageSize;
        Size_t dwLen =
            dwBytes - dwOff < dwPiecePages * dwPageSize ? dwBytes - dwOff : dwPiecePages * dwPageSize;
        OSAioRingPrepare(pRing, (Uint32_t)i, IOCB_CMD_PREAD, fd, sBuffer + dwOff, dwLen, lwOffset + dwOff);
    }
    long nSubmitted = OSAioRingSubmit(pRing, 0, (Uint32_t)nPieces);
    if (nSubmitted <= 0) {
        // Refused (after a fork the context belongs to the parent): give it
        // up on this thread and read the plain way.
        if (errno == EINVAL)
            t_run.reset();
        return -2;
    }

    // Every read into the caller's buffer ends before the result is given.
    // A wait that fails has given the context up (which ends every read in
    // flight): the thread's next long read makes a new one.
    auto finish = [&](int rc) -> int {
        int nErr = errno;
        if (!OSAioRingDrain(pRing))
            t_run.bTried = false;
        errno = nErr;
        return rc;
    };

    for (Size_t i = 0; i < nPieces; i++) {
        const struct iocb &cb = pRing->aCb[i];
        Caddr_t s = reinterpret_cast<Caddr_t>((uintptr_t)cb.aio_buf);
        Size_t dwLen = cb.aio_nbytes;
        if (i < (Size_t)nSubmitted) {
            if (!OSAioRingWaitSlot(pRing, (Uint32_t)i)) {
                t_run.bTried = false;
                return 0;
            }
            Int64_t lwRes = pRing->alwRes[i];
            if (lwRes < 0) {
                errno = (int)-lwRes;
                return finish(0);
            }
            if ((Size_t)lwRes < dwLen && !os_read_rest(fd, s + lwRes, dwLen - (Size_t)lwRes,
                                                       (Uint64_t)cb.aio_offset + (Uint64_t)lwRes))
                return finish(0);
        } else if (!os_read_rest(fd, s, dwLen, (Uint64_t)cb.aio_offset)) {
            return finish(0);
        }
        if (!fnCheck(s, dwLen))
            return finish(-1);
    }
    return finish(1);
}
