// Long direct writes with several in flight: see os_file_writer.h.
#include "src/os/os_file_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/os/os_file.h"

namespace {

// Runs long positioned writes with several in flight, giving submission n the ring slot n %
// dwDepth. A submission fills a slot and hands it to the ring; reaping collects completions, and
// retiring moves lwEnded forward only over an unbroken run of finished numbers. The ring's nError
// is the shared failure state: once it is set, submits return 0 and waits return FALSE. Without a
// context, or with a replaced pwrite, the same calls drain the ring and write at once through
// OSWriteWhole. A writer is opened or attached first, and closed last.
void os_writer_reset(OSWriterP_t pw, int hFile, bool bOwn, Uint32_t dwDepth)
{
    memset(pw, 0, sizeof(*pw));
    pw->hFile = hFile;
    pw->bOwnFile = bOwn ? TRUE : FALSE;
    // A depth of 0 becomes 1, which also keeps the slot modulo from dividing by zero; 20 becomes
    // 8.
    pw->dwDepth = dwDepth < 1 ? 1 : (dwDepth > OS_WRITER_MAX_DEPTH ? OS_WRITER_MAX_DEPTH : dwDepth);
    (void)OSAioRingInit(&pw->ring, pw->dwDepth); // without a context each write is made at once
}

// Keeps the first failure only, with its offset.
void os_writer_fail(OSWriterP_t pw, int nErr, Uint64_t lwOffset)
{
    if (OSAioRingFail(&pw->ring, nErr))
        pw->lwFailOffset = lwOffset;
}

bool os_writer_pwrite_all(int fd, const Uint8_t *s, Size_t dwBytes, Uint64_t lwOffset, int *pnErr)
{
    if (OSWriteWhole(fd, s, dwBytes, lwOffset))
        return true;
    *pnErr = errno;
    return false;
}

// Counts as ended, in the order of their numbers, the writes whose
// completion has arrived; a short one is finished here.
void os_writer_retire(OSWriterP_t pw)
{
    while (pw->lwEnded < pw->lwSubmitted) {
        const Uint32_t nSlot = (Uint32_t)((pw->lwEnded + 1) % pw->dwDepth);
        // With depth 4, lwEnded 5 and lwSubmitted 8, slot 2 (number 6) is looked at first. If only
        // number 7 has arrived, nothing is counted yet.
        if (!pw->ring.abDone[nSlot])
            return;
        const struct iocb &cb = pw->ring.aCb[nSlot];
        const Int64_t lwRes = pw->ring.alwRes[nSlot];
        if (lwRes < 0) {
            os_writer_fail(pw, (int)-lwRes, (Uint64_t)cb.aio_offset);
        } else if ((Uint64_t)lwRes < cb.aio_nbytes) {
            // If 16384 of 65536 bytes were written, the remaining 49152 go out from s + 16384 at
            // the offset plus 16384. A result of 0 retries the whole write.
            int nErr = 0;
            const Uint8_t *s = reinterpret_cast<const Uint8_t *>((uintptr_t)cb.aio_buf);
            if (!os_writer_pwrite_all(pw->hFile, s + lwRes, (Size_t)(cb.aio_nbytes - (Uint64_t)lwRes),
                                      (Uint64_t)cb.aio_offset + (Uint64_t)lwRes, &nErr))
                os_writer_fail(pw, nErr, (Uint64_t)cb.aio_offset);
        }
        // Failed writes count as ended too, or a wait for their number would not finish.
        pw->lwEnded++;
    }
}

// Waits for at least one more completion.  When waiting itself fails the
// ring has given up its context (which ends every write in flight) and kept
// the failure (at offset 0): they all count as ended.
void os_writer_reap(OSWriterP_t pw)
{
    if (!OSAioRingReap(&pw->ring)) {
        pw->lwEnded = pw->lwSubmitted;
        return;
    }
    // This may advance nothing when a later number completed first, so callers loop on lwEnded.
    os_writer_retire(pw);
}

void os_writer_wait_for(OSWriterP_t pw, Uint64_t lwNumber)
{
    // A number not yet submitted could never end; the clamp keeps the loop finite.
    if (lwNumber > pw->lwSubmitted)
        lwNumber = pw->lwSubmitted;
    while (pw->lwEnded < lwNumber)
        os_writer_reap(pw);
}

// One write made at once, after every write in flight has ended.
Uint64_t os_writer_write_now(OSWriterP_t pw, const void *sBuffer, Size_t dwBytes, Uint64_t lwOffset)
{
    os_writer_wait_for(pw, pw->lwSubmitted);
    // The wait above may have uncovered a failure; then nothing is written and 0 is returned.
    if (pw->ring.nError == 0) {
        int nErr = 0;
        if (!os_writer_pwrite_all(pw->hFile, static_cast<const Uint8_t *>(sBuffer), dwBytes, lwOffset, &nErr))
            os_writer_fail(pw, nErr, lwOffset);
    }
    if (!OSAioRingResult(&pw->ring))
        return 0;
    pw->lwEnded = ++pw->lwSubmitted;
    return pw->lwSubmitted;
}

} // namespace

Bool_t OSWriteWhole(int hFile, const void *sBuffer, Size_t dwBytes, Uint64_t lwOffset)
{
    const OSFilePwriteFN_t fnPwrite = os_file_get_pwrite_fn();
    const Uint8_t *s = static_cast<const Uint8_t *>(sBuffer);
    Size_t done = 0;
    while (done < dwBytes) {
        errno = 0;
        const ssize_t n = fnPwrite(hFile, s + done, dwBytes - done, (off_t)(lwOffset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Zero progress, or a failure that left errno at 0, is reported as ENOSPC.
            errno = n < 0 && errno != 0 ? errno : ENOSPC;
            return FALSE;
        }
        done += (Size_t)n;
    }
    return TRUE;
}

Bool_t OSWriterOpen(OSWriterP_t pw, const char *szPath, int nFlags, mode_t nMode, Uint32_t dwDepth)
{
    memset(pw, 0, sizeof(*pw));
    // After a failed open the descriptor stays -1, so a submit fails with EBADF instead of writing
    // to descriptor 0.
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
    if (pw->ring.nError == 0 && pw->hFile < 0)
        os_writer_fail(pw, EBADF, lwOffset);
    if (!OSAioRingResult(&pw->ring))
        return 0;
    if (pw->ring.ctx == 0 || os_file_get_pwrite_fn() != pwrite)
        return os_writer_write_now(pw, sBuffer, dwBytes, lwOffset);
    // Room for one more.
    if (pw->lwSubmitted - pw->lwEnded >= pw->dwDepth)
        os_writer_wait_for(pw, pw->lwEnded + 1);
    if (!OSAioRingResult(&pw->ring))
        return 0;
    const Uint64_t lwNumber = pw->lwSubmitted + 1;
    // The slot is free because fewer than dwDepth writes are in flight: at depth 4, number 7
    // reuses slot 3 only after number 3 has ended.
    const Uint32_t nSlot = (Uint32_t)(lwNumber % pw->dwDepth);
    OSAioRingPrepare(&pw->ring, nSlot, IOCB_CMD_PWRITE, pw->hFile, sBuffer, dwBytes, lwOffset);
    if (OSAioRingSubmit(&pw->ring, nSlot, 1) == 1) {
        pw->lwSubmitted = lwNumber;
        return lwNumber;
    }
    const int nErr = errno;
    if (OSAioRingUnsupported(nErr)) {
        // The plain way from now.
        os_writer_wait_for(pw, pw->lwSubmitted);
        // The writes in flight were waited for first, since their results are read from this ring.
        OSAioRingDestroy(&pw->ring);
        return os_writer_write_now(pw, sBuffer, dwBytes, lwOffset);
    }
    os_writer_fail(pw, nErr, lwOffset);
    errno = nErr;
    return 0;
}

Bool_t OSWriterWaitFor(OSWriterP_t pw, Uint64_t lwNumber)
{
    os_writer_wait_for(pw, lwNumber);
    return OSAioRingResult(&pw->ring);
}

Bool_t OSWriterWait(OSWriterP_t pw)
{
    return OSWriterWaitFor(pw, pw->lwSubmitted);
}

Bool_t OSWriterClose(OSWriterP_t pw)
{
    os_writer_wait_for(pw, pw->lwSubmitted);
    OSAioRingDestroy(&pw->ring);
    if (pw->bOwnFile && pw->hFile >= 0 && close(pw->hFile) != 0)
        os_writer_fail(pw, errno, 0);
    // A second close then finds no descriptor to close.
    pw->hFile = -1;
    pw->bOwnFile = FALSE;
    return OSAioRingResult(&pw->ring);
}
