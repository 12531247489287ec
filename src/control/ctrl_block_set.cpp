// The block buffers and helper threads of the transfer loops (see
// ctrl_block_set.h).
#include "src/control/ctrl_block_set.h"

#include <system_error>

#include "agent/ag_error.h"
#include "src/control/ctrl_transfer.h"
#include "src/os/os_vmem.h"

// Owns the transfer buffers for the lifetime of the set, and starts and stops the helper thread
// that shares them with a loop.
CtrlBlockSet::CtrlBlockSet(unsigned nCount)
{
    for (unsigned i = 0; i < nCount && i < CTRL_BLOCK_SET_MAX; i++) {
        m_as[i] = OSVirtualAllocHuge(CTRL_TRANSFER_BUFFER_SIZE);
        if (m_as[i] == nullptr) {
            // A raise from the constructor skips the destructor, so the buffers already obtained
            // are released here.
            for (Uint8_t *t : m_as)
                OSVirtualFree(t);
            AG_RAISE(ERR_OS_MEMORY_FAILURE);
        }
    }
}

CtrlBlockSet::~CtrlBlockSet()
{
    for (Uint8_t *s : m_as)
        OSVirtualFree(s);
}

bool ctrl_start_helper(std::thread *pThread, const std::function<void()> &fnRun)
{
    try {
        *pThread = std::thread(fnRun);
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void ctrl_stop_helper(std::thread *pThread, std::mutex *pMtx, std::condition_variable *pCv, bool *pbStop)
{
    {
        // Setting the flag under the mutex keeps a helper that has just tested it from missing the
        // wake-up and sleeping on.
        std::lock_guard<std::mutex> lk(*pMtx);
        *pbStop = true;
    }
    pCv->notify_all();
    if (pThread->joinable())
        pThread->join();
}
