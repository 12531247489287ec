// Long sequential reads with several in flight: see os_file_reader.h.
#include "src/os/os_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/os/os_vmem.h"

namespace {

// A direct read that stops short stops on a boundary of the device's
// blocks, unless the file ends there.
constexpr Size_t OS_READER_SECTOR = 512;

Uint32_t os_reader_slots(const OSReader_t *pr)
{
    return pr->dwDepth + 1;
}

Uint8_t *os_reader_buffer(const OSReader_t *pr, Uint64_t lwPiece)
{
    return pr->sRing + (lwPiece % os_reader_slots(pr)) * pr->dwPiece;
}

Uint64_t os_reader_offset(const OSReader_t *pr, Uint64_t lwPiece)
{
    return (lwPiece - 1) * (Uint64_t)pr->dwPiece;
}

Bool_t os_reader_setup(OSReaderP_t pr, int hFile, bool bOwn, bool bDirect, Uint32_t dwDepth, Size_t dwPiece)
{
    memset(pr, 0, sizeof(*pr));
    pr->hFile = hFile;
    pr->bOwnFile = bOwn ? TRUE : FALSE;
    pr->bDirect = bDirect ? TRUE : FALSE;
    pr->nFlagsBefore = -1;
    pr->dwDepth = dwDepth < 1 ? 1 : (dwDepth > OS_READER_MAX_DEPTH ? OS_READER_MAX_DEPTH : dwDepth);
    if (dwPiece < OS_READER_ALIGN)
        dwPiece = OS_READER_ALIGN;
    if (dwPiece > OS_READER_MAX_PIECE)
        dwPiece = OS_READER_MAX_PIECE;
    pr->dwPiece = (dwPiece + OS_READER_ALIGN - 1) / OS_READER_ALIGN * OS_READER_ALIGN;
    pr->sRing = reinterpret_cast<Uint8_t *>(OSVirtualAllocHuge(os_reader_slots(pr) * pr->dwPiece));
    if (pr->sRing == nullptr) {
        errno = ENOMEM;
        return FALSE;
    }
    // Without O_DIRECT the kernel would make each asynchronous read at its
    // submission: plain reads do as well.
    if (!bDirect || !OSAioRingInit(&pr->ring, os_reader_slots(pr)))
        pr->bPlain = TRUE;
    return TRUE;
}

// Fills the piece from byte dwGot on with plain positioned reads, up to its
// end or the file's; the bytes it then holds, or -1 with errno set.
Int64_t os_reader_fill(const OSReader_t *pr, Uint8_t *s, Uint64_t lwOffset, Size_t dwGot)
{
    const OSReaderPreadFN_t fnPread = pr->fnPread != nullptr ? pr->fnPread : pread;
    while (dwGot < pr->dwPiece) {
        // A direct read goes on only from an aligned offset; one that
        // stopped elsewhere met the end of the file, which the size shows.
        if (pr->bDirect && dwGot % OS_READER_SECTOR != 0) {
            struct stat st;
            if (fstat(pr->hFile, &st) != 0)
                return -1;
            if ((Uint64_t)st.st_size <= lwOffset + dwGot)
                break;
        }
        errno = 0;
        const ssize_t n = fnPread(pr->hFile, s + dwGot, pr->dwPiece - dwGot, (off_t)(lwOffset + dwGot));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        dwGot += (Size_t)n;
    }
    return (Int64_t)dwGot;
}

// Starts the reads of the pieces after the current one, up to dwDepth
// ahead, until the end is known; while the first piece is the current one,
// only it is read (a caller that reads a file's head only reads no more),
// unless the caller said it reads on.
// A submission the system does not take turns the reader to plain reads
// from that piece on.
void os_reader_start(OSReaderP_t pr)
{
    const Uint64_t lwLast = pr->lwCurrent <= 1 && !pr->bWhole ? 1 : pr->lwCurrent + pr->dwDepth;
    while (!pr->bPlain && pr->fnPread == nullptr && pr->ring.nError == 0 && pr->lwEndPiece == 0 &&
           pr->lwSubmitted < lwLast) {
        const Uint64_t lwPiece = pr->lwSubmitted + 1;
        const Uint32_t nSlot = (Uint32_t)(lwPiece % os_reader_slots(pr));
        OSAioRingPrepare(&pr->ring, nSlot, IOCB_CMD_PREAD, pr->hFile, os_reader_buffer(pr, lwPiece),
                         pr->dwPiece, os_reader_offset(pr, lwPiece));
        if (OSAioRingSubmit(&pr->ring, nSlot, 1) == 1) {
            pr->lwSubmitted = lwPiece;
            continue;
        }
        if (OSAioRingUnsupported(errno))
            pr->bPlain = TRUE;
        else
            (void)OSAioRingFail(&pr->ring, errno);
    }
}

// Makes the next piece the current one: started reads are waited for, a
// piece not started is read at once.  FALSE at the end of the file or on a
// failure.
bool os_reader_advance(OSReaderP_t pr)
{
    if (pr->ring.nError != 0 || (pr->lwEndPiece != 0 && pr->lwCurrent >= pr->lwEndPiece))
        return false;
    const Uint64_t lwPiece = ++pr->lwCurrent;
    pr->dwPos = pr->dwLen = 0;
    os_reader_start(pr);
    if (pr->ring.nError != 0)
        return false;
    Uint8_t *s = os_reader_buffer(pr, lwPiece);
    const Uint64_t lwOffset = os_reader_offset(pr, lwPiece);
    Int64_t lwGot;
    if (lwPiece > pr->lwSubmitted) {
        lwGot = os_reader_fill(pr, s, lwOffset, 0);
        pr->lwSubmitted = lwPiece;
    } else {
        // A wait that fails gives up the context and leaves its failure in
        // the slot.
        const Uint32_t nSlot = (Uint32_t)(lwPiece % os_reader_slots(pr));
        if (!OSAioRingWaitSlot(&pr->ring, nSlot))
            pr->bPlain = TRUE;
        lwGot = pr->ring.alwRes[nSlot];
        if (lwGot < 0) {
            (void)OSAioRingFail(&pr->ring, (int)-lwGot);
            return false;
        }
        if ((Size_t)lwGot < pr->dwPiece)
            lwGot = os_reader_fill(pr, s, lwOffset, (Size_t)lwGot);
    }
    if (lwGot < 0) {
        (void)OSAioRingFail(&pr->ring, errno);
        return false;
    }
    if ((Size_t)lwGot < pr->dwPiece)
        pr->lwEndPiece = lwPiece;
    pr->dwLen = (Size_t)lwGot;
    return true;
}

} // namespace

Bool_t OSReaderOpen(OSReaderP_t pr, const char *szPath, Uint32_t dwDepth, Size_t dwPiece)
{
    memset(pr, 0, sizeof(*pr));
    pr->hFile = -1;
    bool bDirect = true;
    int fd = open(szPath, O_RDONLY | O_CLOEXEC | O_DIRECT);
    if (fd < 0 && errno == EINVAL) {
        bDirect = false;
        fd = open(szPath, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return FALSE;
    if (!os_reader_setup(pr, fd, true, bDirect, dwDepth, dwPiece)) {
        const int nErr = errno;
        close(fd);
        pr->hFile = -1;
        errno = nErr;
        return FALSE;
    }
    return TRUE;
}

Bool_t OSReaderAttach(OSReaderP_t pr, int hFile, Uint32_t dwDepth, Size_t dwPiece)
{
    const int nFlags = fcntl(hFile, F_GETFL);
    const bool bDirect =
        nFlags >= 0 && ((nFlags & O_DIRECT) != 0 || fcntl(hFile, F_SETFL, nFlags | O_DIRECT) == 0);
    if (!os_reader_setup(pr, hFile, false, bDirect, dwDepth, dwPiece)) {
        const int nErr = errno;
        if (bDirect && (nFlags & O_DIRECT) == 0)
            (void)fcntl(hFile, F_SETFL, nFlags);
        pr->hFile = -1;
        errno = nErr;
        return FALSE;
    }
    if (bDirect && (nFlags & O_DIRECT) == 0)
        pr->nFlagsBefore = nFlags;
    return TRUE;
}

void OSReaderReadAhead(OSReaderP_t pr)
{
    pr->bWhole = TRUE;
    if (pr->hFile >= 0)
        os_reader_start(pr);
}

Int64_t OSReaderRead(OSReaderP_t pr, void *sBuffer, Size_t dwBytes)
{
    if (pr->ring.nError == 0 && pr->hFile < 0)
        (void)OSAioRingFail(&pr->ring, EBADF);
    Uint8_t *s = static_cast<Uint8_t *>(sBuffer);
    Size_t dwDone = 0;
    while (dwDone < dwBytes && pr->ring.nError == 0) {
        if (pr->dwPos < pr->dwLen) {
            const Size_t n =
                dwBytes - dwDone < pr->dwLen - pr->dwPos ? dwBytes - dwDone : pr->dwLen - pr->dwPos;
            memcpy(s + dwDone, os_reader_buffer(pr, pr->lwCurrent) + pr->dwPos, n);
            pr->dwPos += n;
            dwDone += n;
            continue;
        }
        if (!os_reader_advance(pr))
            break;
    }
    if (!OSAioRingResult(&pr->ring))
        return -1;
    return (Int64_t)dwDone;
}

Bool_t OSReaderClose(OSReaderP_t pr)
{
    OSAioRingDestroy(&pr->ring);
    OSVirtualFree(pr->sRing);
    pr->sRing = nullptr;
    if (pr->hFile >= 0) {
        if (pr->bOwnFile) {
            if (close(pr->hFile) != 0)
                (void)OSAioRingFail(&pr->ring, errno);
        } else if (pr->nFlagsBefore >= 0) {
            (void)fcntl(pr->hFile, F_SETFL, pr->nFlagsBefore);
        }
    }
    pr->hFile = -1;
    pr->bOwnFile = FALSE;
    return OSAioRingResult(&pr->ring);
}
