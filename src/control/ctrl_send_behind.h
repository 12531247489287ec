// The backup loop's sender: blocks of the stream go to the storage service
// on a thread of their own while the loop's thread makes the next block, so
// the data files are read while the previous block is written (or
// compressed).
//
// Two block buffers of CTRL_TRANSFER_BUFFER_SIZE bytes take turns: the loop
// takes a free one (Acquire), fills it and hands it over (Send); the sender
// thread sends it in chunks exactly as the loop did before (SSSendData, a
// chunk of at most dwChunk bytes per call, block 1 never compressed) and
// gives it back.  Only one thread uses the storage service at a time: the
// sender from its start to its end, the loop's thread before and after.
//
// The first failure of a send stops the sender: what it was handed later is
// dropped, and Acquire, Finish and RaiseFailure raise that failure as the
// loop did (ERR_OS_NO_SPACE when the device was full, else
// ERR_SS_SEND_DATA_FAILURE with the service's code).  The end (Finish, or
// the destructor on an unwinding loop) waits until every block handed over
// has been sent, so a run that stops still leaves the object holding every
// block it handed over, as before.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "os/types.h"
#include "src/control/ctrl_block_set.h"

class CtrlSendBehind {
public:
    // Allocates both buffers (ERR_OS_MEMORY_FAILURE) and starts the thread.
    CtrlSendBehind(void *pContext, Uint32_t dwChunk);
    // Waits for what was handed over, stops the thread, frees the buffers;
    // raises nothing.
    ~CtrlSendBehind();
    CtrlSendBehind(const CtrlSendBehind &) = delete;
    CtrlSendBehind &operator=(const CtrlSendBehind &) = delete;

    // A free buffer; waits while both are handed over.  Raises the failure
    // of an earlier send.
    Uint8_t *Acquire();
    // Hands over sBuffer (from Acquire) holding one block of dwLength bytes.
    void Send(Uint8_t *sBuffer, Uint32_t dwLength, Bool32_t bCompress);
    // Waits until every block handed over is sent; raises a failure.
    void Finish();
    // Raises the failure of a send, when one happened and was not raised
    // yet: a failure is raised once.
    void RaiseFailure();

private:
    void run();
    void drain(std::unique_lock<std::mutex> &lk);

    struct Slot {
        Uint8_t *sBuffer = nullptr;
        Uint32_t dwLength = 0;
        Bool32_t bCompress = FALSE;
        bool bQueued = false;
    };
    void *m_pContext;
    Uint32_t m_dwChunk;
    CtrlBlockSet m_buffers;
    Slot m_aSlot[2];
    unsigned m_nFill = 0; // the slot the loop fills next
    unsigned m_nSend = 0; // the slot the sender sends next
    bool m_bStop = false;
    Uint32_t m_dwFailRc = 0; // the service's code of the failed send, 0 for none
    int m_nFailErrno = 0;
    bool m_bFailRaised = false;
    std::mutex m_mtx;
    std::condition_variable m_cvWork; // a block was handed over, or stop
    std::condition_variable m_cvDone; // a block was sent (or dropped)
    std::thread m_thread;
};
