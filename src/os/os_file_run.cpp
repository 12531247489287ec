// Long reads of paged files, checked while they arrive: see os_file_run.h.
#include "src/os/os_file_run.h"

#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The calling thread's asynchronous I/O context.  io_destroy waits for
// every read still in flight, so the context never outlives its buffers.
struct OSAioContext {
    aio_context_t ctx = 0;
    bool bTried = false;
    ~OSAioContext() { reset(); }
    void reset()
    {
        if (ctx != 0)
            syscall(SYS_io_destroy, ctx);
        ctx = 0;
        bTried = false;
    }
};
thread_local OSAioContext t_aio;

aio_context_t os_aio_context(void)
{
    if (!t_aio.bTried) {
        t_aio.bTried = true;
        aio_context_t ctx = 0;
        if (syscall(SYS_io_setup, OS_FILE_RUN_MAX_PIECES, &ctx) == 0)
            t_aio.ctx = ctx;
    }
    return t_aio.ctx;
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
    aio_context_t ctx = os_aio_context();
    if (ctx == 0)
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

    struct iocb aCb[OS_FILE_RUN_MAX_PIECES];
    struct iocb *apCb[OS_FILE_RUN_MAX_PIECES];
    Int64_t alwRes[OS_FILE_RUN_MAX_PIECES];
    bool abDone[OS_FILE_RUN_MAX_PIECES];
    for (Size_t i = 0; i < nPieces; i++) {
        Size_t dwOff = i * dwPiecePages * dwPageSize;
        Size_t dwLen =
            dwBytes - dwOff < dwPiecePages * dwPageSize ? dwBytes - dwOff : dwPiecePages * dwPageSize;
        memset(&aCb[i], 0, sizeof(aCb[i]));
        aCb[i].aio_data = i;
        aCb[i].aio_lio_opcode = IOCB_CMD_PREAD;
        aCb[i].aio_fildes = (Uint32_t)fd;
        aCb[i].aio_buf = (Uint64_t)(uintptr_t)(sBuffer + dwOff);
        aCb[i].aio_nbytes = dwLen;
        aCb[i].aio_offset = (Int64_t)(lwOffset + dwOff);
        apCb[i] = &aCb[i];
        abDone[i] = false;
    }
    long nSubmitted = syscall(SYS_io_submit, ctx, (long)nPieces, apCb);
    if (nSubmitted <= 0) {
        // Refused (after a fork the context belongs to the parent): give it
        // up on this thread and read the plain way.
        if (nSubmitted < 0 && errno == EINVAL)
            t_aio.reset();
        return -2;
    }
    Size_t nOutstanding = (Size_t)nSubmitted;

    // Waits for one more completion; false when waiting itself failed, and
    // then the context is given up, which waits for all in flight.
    auto reap = [&]() -> bool {
        struct io_event aEv[OS_FILE_RUN_MAX_PIECES];
        long n;
        do {
            n = syscall(SYS_io_getevents, ctx, 1L, (long)nOutstanding, aEv, nullptr);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            int nErr = n < 0 ? errno : EIO;
            t_aio.reset();
            nOutstanding = 0;
            errno = nErr;
            return false;
        }
        for (long k = 0; k < n; k++) {
            Size_t i = (Size_t)aEv[k].data;
            abDone[i] = true;
            alwRes[i] = aEv[k].res;
        }
        nOutstanding -= (Size_t)n;
        return true;
    };
    // Every read into the caller's buffer ends before the result is given.
    auto finish = [&](int rc) -> int {
        int nErr = errno;
        while (nOutstanding > 0)
            if (!reap())
                break;
        errno = nErr;
        return rc;
    };

    for (Size_t i = 0; i < nPieces; i++) {
        Caddr_t s = reinterpret_cast<Caddr_t>((uintptr_t)aCb[i].aio_buf);
        Size_t dwLen = aCb[i].aio_nbytes;
        if (i < (Size_t)nSubmitted) {
            while (!abDone[i])
                if (!reap())
                    return 0;
            Int64_t lwRes = alwRes[i];
            if (lwRes < 0) {
                errno = (int)-lwRes;
                return finish(0);
            }
            if ((Size_t)lwRes < dwLen && !os_read_rest(fd, s + lwRes, dwLen - (Size_t)lwRes,
                                                       (Uint64_t)aCb[i].aio_offset + (Uint64_t)lwRes))
                return finish(0);
        } else if (!os_read_rest(fd, s, dwLen, (Uint64_t)aCb[i].aio_offset)) {
            return finish(0);
        }
        if (!fnCheck(s, dwLen))
            return finish(-1);
    }
    return finish(1);
}
