// Long direct writes with several in flight: see os_file_writer.h.
#include "src/os/os_file_writer.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/os/os_file.h"

namespace {

void os_writer_reset(OSWriterP_t pw, int hFile, bool bOwn, Uint32_t dwDepth)
{
    memset(pw, 0, sizeof(*pw));
    pw->hFile = hFile;
    pw->bOwnFile = bOwn ? TRUE : FALSE;
    pw->dwDepth = dwDepth < 1 ? 1 : (dwDepth > OS_WRITER_MAX_DEPTH ? OS_WRITER_MAX_DEPTH : dwDepth);
    aio_context_t ctx = 0;
    if (syscall(SYS_io_setup, (long)pw->dwDepth, &ctx) == 0)
        pw->ctx = ctx;
}

// Keeps the first failure only.
void os_writer_fail(OSWriterP_t pw, int nErr, Uint64_t lwOffset)
{
    if (pw->nError != 0)
        return;
    pw->nError = nErr != 0 ? nErr : EIO;
    pw->lwFailOffset = lwOffset;
}

// The whole of [lwOffset, lwOffset + dwBytes) by positioned writes through
// the paged files' pwrite; a write that makes no progress is ENOSPC.
bool os_writer_pwrite_all(int fd, const Uint8_t *s, Size_t dwBytes, Uint64_t lwOffset, int *pnErr)
{
    const OSFilePwriteFN_t fnPwrite = os_file_get_pwrite_fn();
    Size_t done = 0;
    while (done < dwBytes) {
        errno = 0;
        const ssize_t n = fnPwrite(fd, s + done, dwBytes - done, (off_t)(lwOffset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *pnErr = n < 0 && errno != 0 ? errno : ENOSPC;
            return false;
        }
        done += (Size_t)n;
    }
    return true;
}

// Gives up the context after waiting for (or cancelling) every write in
// flight; from then on each write is made at once.
void os_writer_drop_context(OSWriterP_t pw)
{
    if (pw->ctx != 0)
        syscall(SYS_io_destroy, pw->ctx);
    pw->ctx = 0;
}

// Counts as ended, in the order of their numbers, the writes whose
// completion has arrived; a short one is finished here.
void os_writer_retire(OSWriterP_t pw)
{
    while (pw->lwEnded < pw->lwSubmitted) {
        const Uint32_t nSlot = (Uint32_t)((pw->lwEnded + 1) % pw->dwDepth);
        if (!pw->abDone[nSlot])
            return;
        const struct iocb &cb = pw->aCb[nSlot];
        const Int64_t lwRes = pw->alwRes[nSlot];
        if (lwRes < 0) {
            os_writer_fail(pw, (int)-lwRes, (Uint64_t)cb.aio_offset);
        } else if ((Uint64_t)lwRes < cb.aio_nbytes) {
            int nErr = 0;
            const Uint8_t *s = reinterpret_cast<const Uint8_t *>((uintptr_t)cb.aio_buf);
            if (!os_writer_pwrite_all(pw->hFile, s + lwRes, (Size_t)(cb.aio_nbytes - (Uint64_t)lwRes),
                                      (Uint64_t)cb.aio_offset + (Uint64_t)lwRes, &nErr))
                os_writer_fail(pw, nErr, (Uint64_t)cb.aio_offset);
        }
        pw->lwEnded++;
    }
}

// Waits for at least one more completion.  When waiting itself fails the
// context is given up (which ends every write in flight) and they all count
// as failed.
void os_writer_reap(OSWriterP_t pw)
{
    struct io_event aEv[OS_WRITER_MAX_DEPTH];
    long n;
    do {
        n = syscall(SYS_io_getevents, pw->ctx, 1L, (long)OS_WRITER_MAX_DEPTH, aEv, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
        os_writer_fail(pw, n < 0 ? errno : EIO, 0);
        os_writer_drop_context(pw);
        pw->lwEnded = pw->lwSubmitted;
        return;
    }
    for (long k = 0; k < n; k++) {
        const Uint32_t nSlot = (Uint32_t)(aEv[k].data % pw->dwDepth);
        pw->abDone[nSlot] = TRUE;
        pw->alwRes[nSlot] = aEv[k].res;
    }
    os_writer_retire(pw);
}

void os_writer_wait_for(OSWriterP_t pw, Uint64_t lwNumber)
{
    if (lwNumber > pw->lwSubmitted)
        lwNumber = pw->lwSubmitted;
    while (pw->lwEnded < lwNumber)
        os_writer_reap(pw);
}

Bool_t os_writer_result(const OSWriter_t *pw)
{
    if (pw->nError == 0)
        return TRUE;
    errno = pw->nError;
    return FALSE;
}

// One write made at once, after every write in flight has ended.
Uint64_t os_writer_write_now(OSWriterP_t pw, const void *sBuffer, Size_t dwBytes, Uint64_t lwOffset)
{
    os_writer_wait_for(pw, pw->lwSubmitted);
    if (pw->nError == 0) {
        int nErr = 0;
        if (!os_writer_pwrite_all(pw->hFile, static_cast<const Uint8_t *>(sBuffer), dwBytes, lwOffset, &nErr))
            os_writer_fail(pw, nErr, lwOffset);
    }
    if (pw->nError != 0) {
        errno = pw->nError;
        return 0;
    }
    pw->lwEnded = ++pw->lwSubmitted;
    return pw->lwSubmitted;
}

} // namespace

Bool_t OSWriterOpen(OSWriterP_t pw, const char *szPath, int nFlags, mode_t nMode, Uint32_t dwDepth)
{
    memset(pw, 0, sizeof(*pw));
    pw->hFile = -1;
    int fd = open(szPath, nFlags | O_DIRECT, nMode);
    if (fd < 0 && errno == EINVAL)
        fd = open(szPath, nFlags, nMode);
    if (fd < 0)
        return FALSE;
    os_writer_reset(pw, fd, true, dwDepth);
    return TRUE;
}

void OSWriterAttach(OSWriterP_t pw, int hFile, Uint32_t dwDepth)
{
    os_writer_reset(pw, hFile, false, dwDepth);
}

Uint64_t OSWriterSubmit(OSWriterP_t pw, const void *sBuffer, Size_t dwBytes, Uint64_t lwOffset)
{
    if (pw->nError == 0 && pw->hFile < 0)
        os_writer_fail(pw, EBADF, lwOffset);
    if (pw->nError != 0) {
        errno = pw->nError;
        return 0;
    }
    if (pw->ctx == 0 || os_file_get_pwrite_fn() != pwrite)
        return os_writer_write_now(pw, sBuffer, dwBytes, lwOffset);
    // Room for one more.
    if (pw->lwSubmitted - pw->lwEnded >= pw->dwDepth)
        os_writer_wait_for(pw, pw->lwEnded + 1);
    if (pw->nError != 0) {
        errno = pw->nError;
        return 0;
    }
    const Uint64_t lwNumber = pw->lwSubmitted + 1;
    const Uint32_t nSlot = (Uint32_t)(lwNumber % pw->dwDepth);
    struct iocb *pcb = &pw->aCb[nSlot];
    memset(pcb, 0, sizeof(*pcb));
    pcb->aio_data = lwNumber;
    pcb->aio_lio_opcode = IOCB_CMD_PWRITE;
    pcb->aio_fildes = (Uint32_t)pw->hFile;
    pcb->aio_buf = (Uint64_t)(uintptr_t)sBuffer;
    pcb->aio_nbytes = dwBytes;
    pcb->aio_offset = (Int64_t)lwOffset;
    pw->abDone[nSlot] = FALSE;
    pw->alwRes[nSlot] = 0;
    long r;
    do {
        r = syscall(SYS_io_submit, pw->ctx, 1L, &pcb);
    } while (r < 0 && errno == EINTR);
    if (r == 1) {
        pw->lwSubmitted = lwNumber;
        return lwNumber;
    }
    const int nErr = r < 0 ? errno : EAGAIN;
    if (nErr == EINVAL || nErr == ENOSYS || nErr == EOPNOTSUPP || nErr == EAGAIN) {
        // Not this way (after a fork the context is the parent's; a file
        // system may not take asynchronous writes): the plain way from now.
        os_writer_wait_for(pw, pw->lwSubmitted);
        os_writer_drop_context(pw);
        return os_writer_write_now(pw, sBuffer, dwBytes, lwOffset);
    }
    os_writer_fail(pw, nErr, lwOffset);
    errno = nErr;
    return 0;
}

Bool_t OSWriterWaitFor(OSWriterP_t pw, Uint64_t lwNumber)
{
    os_writer_wait_for(pw, lwNumber);
    return os_writer_result(pw);
}

Bool_t OSWriterWait(OSWriterP_t pw)
{
    return OSWriterWaitFor(pw, pw->lwSubmitted);
}

Bool_t OSWriterClose(OSWriterP_t pw)
{
    os_writer_wait_for(pw, pw->lwSubmitted);
    os_writer_drop_context(pw);
    if (pw->bOwnFile && pw->hFile >= 0 && close(pw->hFile) != 0)
        os_writer_fail(pw, errno, 0);
    pw->hFile = -1;
    pw->bOwnFile = FALSE;
    return os_writer_result(pw);
}
