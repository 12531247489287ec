// The restore loop's reader: the next blocks of the stream are read (and
// inflated) on a thread of its own while the loop's thread writes the block
// before them into the database.
//
// A ring of CTRL_READ_AHEAD_BLOCKS block buffers of
// CTRL_TRANSFER_BUFFER_SIZE bytes: the reader fills the free ones in turn,
// each with a whole block (ctrl_read_block_rc: the header, then the rest in
// reads of at most the chunk size), so it runs up to that many blocks ahead
// and a slow read or a slow write does not stop the other side at once; the
// loop takes the oldest (Next), consumes it and gives it back (Release).  The compression of the reads is
// the one Release last gave; it changes only at the backup-information
// block, so after reading such a block the reader waits until the loop has
// given it back.  Only one thread uses the storage service at a time: the
// reader from its start to its end, the loop's thread before and after.
//
// A failed read ends the reading; Next gives every block read before it and
// then raises it (ERR_SS_GET_DATA_FAILURE with the service's code), as the
// loop's own read did.  Without a thread (a pipe, whose writer might keep
// its end open without writing, so that a stopping reader could wait for
// ever; or no thread to be had) Next reads the block itself.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "os/types.h"
#include "src/control/ctrl_block_set.h"

// What ctrl_read_block_rc found.
enum CtrlReadResult_t {
    CTRL_READ_BLOCK, // a whole block, its length in *pdwLength
    CTRL_READ_END,   // the object ended where a header should begin
    CTRL_READ_FAILED // a failed read or a bad length: *pdwFailRc is the service's code
};

// ctrl_read_block without raising (see ctrl_transfer.h).
CtrlReadResult_t ctrl_read_block_rc(void *pContext, Uint8_t *sBuffer, Int32_t nChunkBytes, Bool32_t bCompress,
                                    Uint32_t *pdwLength, Uint32_t *pdwFailRc);

// Blocks the reader may hold (32 MiB).
constexpr unsigned CTRL_READ_AHEAD_BLOCKS = 4;

class CtrlReadAhead {
public:
    // Allocates the buffers (ERR_OS_MEMORY_FAILURE) and, with bThread,
    // starts the reader.
    CtrlReadAhead(void *pContext, Int32_t nChunkBytes, bool bThread);
    // Stops the reader after the read under way and frees the buffers;
    // raises nothing.
    ~CtrlReadAhead();
    CtrlReadAhead(const CtrlReadAhead &) = delete;
    CtrlReadAhead &operator=(const CtrlReadAhead &) = delete;

    // The next whole block, or null when the stream has ended; raises the
    // failure of its read.
    Uint8_t *Next();
    // Gives back the block Next gave, with the compression of the reads
    // after it.
    void Release(Bool32_t bCompress);

private:
    void run();
    void read_into(unsigned nSlot, Bool32_t bCompress);

    struct Slot {
        Uint8_t *sBuffer = nullptr;
        CtrlReadResult_t eResult = CTRL_READ_END;
        Uint32_t dwFailRc = 0;
        bool bFull = false;
    };
    void *m_pContext;
    Int32_t m_nChunkBytes;
    CtrlBlockSet m_buffers;
    Slot m_aSlot[CTRL_READ_AHEAD_BLOCKS];
    unsigned m_nTake = 0; // the slot Next gives next
    unsigned m_nRead = 0; // the slot the reader fills next
    Bool32_t m_bCompress = FALSE;
    int m_nPauseSlot = -1; // the slot of a backup-information block not yet given back
    bool m_bStop = false;
    std::mutex m_mtx;
    std::condition_variable m_cvRead; // a slot was given back, or stop
    std::condition_variable m_cvFull; // a slot was filled
    std::thread m_thread;
};
