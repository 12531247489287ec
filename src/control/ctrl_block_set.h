// The block buffers of CTRL_TRANSFER_BUFFER_SIZE bytes that a transfer loop
// and its helper thread (ctrl_send_behind.h, ctrl_read_ahead.h) take turns
// with, and the start of that thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "os/types.h"

// Most buffers of a set.
constexpr unsigned CTRL_BLOCK_SET_MAX = 4;

class CtrlBlockSet {
public:
    // nCount buffers (2 to CTRL_BLOCK_SET_MAX); raises
    // ERR_OS_MEMORY_FAILURE when any cannot be had.
    explicit CtrlBlockSet(unsigned nCount = 2);
    ~CtrlBlockSet();
    CtrlBlockSet(const CtrlBlockSet &) = delete;
    CtrlBlockSet &operator=(const CtrlBlockSet &) = delete;

    Uint8_t *Get(unsigned i) const { return m_as[i]; }

private:
    Uint8_t *m_as[CTRL_BLOCK_SET_MAX] = {};
};

// Starts fnRun on *pThread; false, with *pThread not joinable, when the
// system gives no thread (the loop then does the work itself).
bool ctrl_start_helper(std::thread *pThread, const std::function<void()> &fnRun);

// Stops a helper: sets *pbStop under mtx, wakes cv and joins the thread.
void ctrl_stop_helper(std::thread *pThread, std::mutex *pMtx, std::condition_variable *pCv, bool *pbStop);
