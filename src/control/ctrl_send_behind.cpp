// The backup loop's sender (see ctrl_send_behind.h).
#include "src/control/ctrl_send_behind.h"

#include <errno.h>

#include "agent/ag_error.h"
#include "os/kv_assert.h"
#include "src/control/ctrl_transfer.h"
#include "src/control/ss/ss_service.h"

namespace {

// Sends one block in chunks of at most dwChunk bytes; SS_OK, or the
// service's code of the failure with the error number it left (0 for a
// send that took nothing).
Uint32_t ctrl_send_block(void *pContext, const Uint8_t *sBlock, Uint32_t dwLength, Bool32_t bCompress,
                         Uint32_t dwChunk, int *pnErrno)
{
    // The service may take less than it was offered, so the offset moves by what was taken. With
    // 10 bytes and a chunk of 4 the offers are 4, 4 and 2, but after a first take of 3 the next
    // offer starts at byte 3.
    Uint32_t dwOffset = 0;
    while (dwOffset < dwLength) {
        const Uint32_t dwLen = dwLength - dwOffset < dwChunk ? dwLength - dwOffset : dwChunk;
        Uint32_t dwTaken = 0;
        // Cleared before each call so that a number saved below belongs to this send and not to an
        // earlier call.
        errno = 0;
        const Uint32_t dwRc = SSSendData(pContext, sBlock + dwOffset, dwLen, &dwTaken, bCompress);
        if (dwRc != SS_OK) {
            *pnErrno = errno;
            return dwRc;
        }
        // A success that took no bytes would leave the offset where it is and repeat the loop for
        // ever.
        if (dwTaken == 0) {
            *pnErrno = 0;
            return SS_ERR_SHORT_WRITE;
        }
        dwOffset += dwTaken;
    }
    return SS_OK;
}

} // namespace

CtrlSendBehind::CtrlSendBehind(void *pContext, Uint32_t dwChunk) : m_pContext(pContext), m_dwChunk(dwChunk)
{
    for (unsigned i = 0; i < 2; i++)
        m_aSlot[i].sBuffer = m_buffers.Get(i);
    // Without a thread the loop's own thread sends each block as it is
    // handed over.
    (void)ctrl_start_helper(&m_thread, [this] { run(); });
}

CtrlSendBehind::~CtrlSendBehind()
{
    {
        std::unique_lock<std::mutex> lk(m_mtx);
        drain(lk);
    }
    ctrl_stop_helper(&m_thread, &m_mtx, &m_cvWork, &m_bStop);
}

Uint8_t *CtrlSendBehind::Acquire()
{
    Uint8_t *sBuffer;
    {
        std::unique_lock<std::mutex> lk(m_mtx);
        // Slots are filled and sent in the same order, so when both are queued the one to fill
        // next is also the one sent first, and the wait ends with the earlier send.
        m_cvDone.wait(lk, [&] { return !m_aSlot[m_nFill].bQueued; });
        sBuffer = m_aSlot[m_nFill].sBuffer;
    }
    // RaiseFailure locks m_mtx itself, so the lock above must be released first.
    RaiseFailure();
    return sBuffer;
}

void CtrlSendBehind::Send(Uint8_t *sBuffer, Uint32_t dwLength, Bool32_t bCompress)
{
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        Slot &s = m_aSlot[m_nFill];
        KV_ASSERT(s.sBuffer == sBuffer && !s.bQueued);
        s.dwLength = dwLength;
        s.bCompress = bCompress;
        s.bQueued = true;
        m_nFill ^= 1u;
        if (m_thread.joinable()) {
            m_cvWork.notify_one();
            return;
        }
    }
    // No sender thread: sent here, at once.
    int nErrno = 0;
    // Sent without the lock. m_nSend names the slot just filled, because without a thread both
    // indexes move once per call.
    const Uint32_t dwRc = ctrl_send_block(m_pContext, sBuffer, dwLength, bCompress, m_dwChunk, &nErrno);
    std::lock_guard<std::mutex> lk(m_mtx);
    if (dwRc != SS_OK && m_dwFailRc == 0) {
        m_dwFailRc = dwRc;
        m_nFailErrno = nErrno;
    }
    m_aSlot[m_nSend].bQueued = false;
    m_nSend ^= 1u;
}

void CtrlSendBehind::Finish()
{
    {
        std::unique_lock<std::mutex> lk(m_mtx);
        drain(lk);
    }
    RaiseFailure();
}

void CtrlSendBehind::RaiseFailure()
{
    Uint32_t dwRc;
    int nErrno;
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        // The stored code stays after it was raised, so run() keeps dropping blocks; only the flag
        // silences later calls.
        dwRc = m_bFailRaised ? SS_OK : m_dwFailRc;
        nErrno = m_nFailErrno;
        m_bFailRaised = m_dwFailRc != SS_OK;
    }
    if (dwRc == SS_OK)
        return;
    if (nErrno == ENOSPC)
        AG_RAISE(ERR_OS_NO_SPACE);
    AG_RAISE(ERR_SS_SEND_DATA_FAILURE, dwRc);
}

void CtrlSendBehind::drain(std::unique_lock<std::mutex> &lk)
{
    m_cvDone.wait(lk, [&] { return !m_aSlot[0].bQueued && !m_aSlot[1].bQueued; });
}

void CtrlSendBehind::run()
{
    for (;;) {
        Slot *ps;
        {
            std::unique_lock<std::mutex> lk(m_mtx);
            // Stop alone does not end the thread: a slot still queued is handled first.
            m_cvWork.wait(lk, [&] { return m_bStop || m_aSlot[m_nSend].bQueued; });
            ps = &m_aSlot[m_nSend];
            if (!ps->bQueued)
                return; // stopped with nothing left
            if (m_dwFailRc != SS_OK) {
                // After a failure nothing more is sent.
                ps->bQueued = false;
                m_nSend ^= 1u;
                m_cvDone.notify_all();
                continue;
            }
        }
        // Sent without the lock so the loop can fill the other slot meanwhile. This slot stays
        // untouched, because Acquire waits while its bQueued is set.
        int nErrno = 0;
        const Uint32_t dwRc =
            ctrl_send_block(m_pContext, ps->sBuffer, ps->dwLength, ps->bCompress, m_dwChunk, &nErrno);
        {
            std::lock_guard<std::mutex> lk(m_mtx);
            if (dwRc != SS_OK) {
                m_dwFailRc = dwRc;
                m_nFailErrno = nErrno;
            }
            ps->bQueued = false;
            m_nSend ^= 1u;
        }
        m_cvDone.notify_all();
    }
}
