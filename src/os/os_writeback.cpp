// Rolling write-back of a file written front to back (see os_writeback.h).
#include "src/os/os_writeback.h"

#include <fcntl.h>

#include <cerrno>

namespace {

constexpr Uint64_t OS_WRITEBACK_MIN_STEP = 4096;

int os_writeback_system(int fd, off_t lwOffset, off_t lwBytes, unsigned int nFlags)
{
    return sync_file_range(fd, lwOffset, lwBytes, nFlags);
}

OSWriteBackFN_t os_m_fnRange = os_writeback_system;

// One call over [lwFrom, lwFrom + lwBytes); FALSE with errno set when it
// failed for another reason than the call's absence, which turns the
// write-back off.
bool os_writeback_call(OSWriteBackP_t pwb, Uint64_t lwFrom, Uint64_t lwBytes, unsigned int nFlags)
{
    const OSWriteBackFN_t fn = __atomic_load_n(&os_m_fnRange, __ATOMIC_ACQUIRE);
    for (;;) {
        if (fn(pwb->hFile, (off_t)lwFrom, (off_t)lwBytes, nFlags) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == ENOSYS || errno == EINVAL || errno == ESPIPE) {
            pwb->bOff = TRUE;
            return true;
        }
        return false;
    }
}

} // namespace

void OSWriteBackBegin(OSWriteBackP_t pwb, int hFile, Uint64_t lwStep, Uint64_t lwWindow)
{
    pwb->hFile = hFile;
    pwb->bOff = hFile < 0 ? TRUE : FALSE;
    pwb->lwStep = lwStep < OS_WRITEBACK_MIN_STEP ? OS_WRITEBACK_MIN_STEP : lwStep;
    pwb->lwWindow = lwWindow < pwb->lwStep ? pwb->lwStep : lwWindow / pwb->lwStep * pwb->lwStep;
    pwb->lwStarted = 0;
    pwb->lwWaited = 0;
}

Bool_t OSWriteBackWritten(OSWriteBackP_t pwb, Uint64_t lwEnd)
{
    if (pwb->bOff || lwEnd <= pwb->lwStarted)
        return TRUE;
    const Uint64_t lwSteps = (lwEnd - pwb->lwStarted) / pwb->lwStep * pwb->lwStep;
    if (lwSteps == 0)
        return TRUE;
    if (!os_writeback_call(pwb, pwb->lwStarted, lwSteps, SYNC_FILE_RANGE_WRITE))
        return FALSE;
    pwb->lwStarted += lwSteps;
    // The steps the window has left behind: their write-back was started a
    // window ago, so the wait is mostly for what the device still holds.
    if (!pwb->bOff && pwb->lwStarted - pwb->lwWaited > pwb->lwWindow) {
        const Uint64_t lwBytes = pwb->lwStarted - pwb->lwWindow - pwb->lwWaited;
        if (!os_writeback_call(pwb, pwb->lwWaited, lwBytes,
                               SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                   SYNC_FILE_RANGE_WAIT_AFTER))
            return FALSE;
        pwb->lwWaited += lwBytes;
    }
    return TRUE;
}

Bool_t OSWriteBackFinish(OSWriteBackP_t pwb, Uint64_t lwEnd)
{
    if (pwb->bOff || lwEnd <= pwb->lwStarted)
        return TRUE;
    if (!os_writeback_call(pwb, pwb->lwStarted, lwEnd - pwb->lwStarted, SYNC_FILE_RANGE_WRITE))
        return FALSE;
    pwb->lwStarted = lwEnd;
    return TRUE;
}

OSWriteBackFN_t os_writeback_set_fn(OSWriteBackFN_t fnRange)
{
    return __atomic_exchange_n(&os_m_fnRange, fnRange != nullptr ? fnRange : os_writeback_system,
                               __ATOMIC_ACQ_REL);
}
