// The restore loop's reader (see ctrl_read_ahead.h).
#include "src/control/ctrl_read_ahead.h"

#include <cstring>

#include "agent/ag_error.h"
#include "os/kv_assert.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/ctrl_transfer.h"
#include "src/control/ss/ss_service.h"

// Reads a restore stream into a ring of block buffers, either on a helper thread or inside Next.
// read_into fills one slot through ctrl_read_block_rc and marks it full under m_mtx; Next waits
// for the oldest slot, and Release empties it and moves on. The consumer has to alternate Next and
// Release, and a block's pointer is good only until its Release. A failed read is stored in its
// slot, so it is raised on the consumer's thread and after the blocks that came before it.
CtrlReadResult_t ctrl_read_block_rc(void *pContext, Uint8_t *sBuffer, Int32_t nChunkBytes, Bool32_t bCompress,
                                    Uint32_t *pdwLength, Uint32_t *pdwFailRc)
{
    const Uint32_t dwChunk = nChunkBytes > 0 ? (Uint32_t)nChunkBytes : CTRL_TRANSFER_BUFFER_SIZE;
    *pdwLength = 0;
    *pdwFailRc = SS_OK;
    // read_into parses the header even after an end or a failed read, so the start of the block
    // that last used this buffer is wiped first.
    memset(sBuffer, 0, 8);
    auto failed = [&](Uint32_t dwRc) {
        *pdwFailRc = dwRc;
        return CTRL_READ_FAILED;
    };

    // The header area, read whole even when it arrives in pieces.
    Uint32_t dwOffset = 0;
    while (dwOffset < BK_BLOCK_HEADER_SIZE) {
        Uint32_t dwRead = 0;
        const Uint32_t dwRc =
            SSGetData(pContext, sBuffer + dwOffset, BK_BLOCK_HEADER_SIZE - dwOffset, &dwRead, bCompress);
        if (dwRc != SS_OK)
            return failed(dwRc);
        // No bytes at offset 0 is the regular end; no bytes after part of a header is a cut stream
        // and counts as a read error.
        if (dwRead == 0)
            return dwOffset == 0 ? CTRL_READ_END : failed(SS_ERR_READ);
        dwOffset += dwRead;
    }

    // A length no writer makes is refused before anything is read by it.
    BKBlockHeader_t hdr;
    BKReadBlockHeader(sBuffer, &hdr);
    if (!BKBlockLengthValid(hdr.wType, hdr.dwLength))
        return failed(SS_ERR_READ);
    while (dwOffset < hdr.dwLength) {
        // The request is capped at what the block still lacks, so it never takes bytes of the next
        // header: with dwLength 10000, dwOffset 8000 and a chunk of 4096 it asks for 2000.
        const Uint32_t dwLen = hdr.dwLength - dwOffset < dwChunk ? hdr.dwLength - dwOffset : dwChunk;
        Uint32_t dwRead = 0;
        const Uint32_t dwRc = SSGetData(pContext, sBuffer + dwOffset, dwLen, &dwRead, bCompress);
        if (dwRc != SS_OK)
            return failed(dwRc);
        if (dwRead == 0)
            return failed(SS_ERR_READ); // the object ended inside the block
        dwOffset += dwRead;
    }
    *pdwLength = hdr.dwLength;
    return CTRL_READ_BLOCK;
}

CtrlReadAhead::CtrlReadAhead(void *pContext, Int32_t nChunkBytes, bool bThread)
    : m_pContext(pContext), m_nChunkBytes(nChunkBytes), m_buffers(CTRL_READ_AHEAD_BLOCKS)
{
    for (unsigned i = 0; i < CTRL_READ_AHEAD_BLOCKS; i++)
        m_aSlot[i].sBuffer = m_buffers.Get(i);
    // Without a thread Next reads each block itself.
    if (bThread)
        (void)ctrl_start_helper(&m_thread, [this] { run(); });
}

CtrlReadAhead::~CtrlReadAhead()
{
    // The reader has to end before the members are destroyed, since it uses the buffers, the slots
    // and the mutex.
    ctrl_stop_helper(&m_thread, &m_mtx, &m_cvRead, &m_bStop);
}

void CtrlReadAhead::read_into(unsigned nSlot, Bool32_t bCompress)
{
    Slot &s = m_aSlot[nSlot];
    Uint32_t dwLength = 0, dwFailRc = SS_OK;
    const CtrlReadResult_t eResult =
        ctrl_read_block_rc(m_pContext, s.sBuffer, m_nChunkBytes, bCompress, &dwLength, &dwFailRc);
    BKBlockHeader_t hdr;
    BKReadBlockHeader(s.sBuffer, &hdr);
    // The slow read above runs without the lock. bFull and m_nPauseSlot are then set under one
    // lock: were the pause set later, Release could come first and the reader would wait for ever.
    std::lock_guard<std::mutex> lk(m_mtx);
    s.eResult = eResult;
    s.dwFailRc = dwFailRc;
    s.bFull = true;
    if (eResult == CTRL_READ_BLOCK && hdr.wType == BK_BLOCK_BKINFO)
        m_nPauseSlot = (int)nSlot;
}

void CtrlReadAhead::run()
{
    for (;;) {
        unsigned nSlot;
        Bool32_t bCompress;
        {
            std::unique_lock<std::mutex> lk(m_mtx);
            // The reader waits when the ring is full, which shows as its next slot still being
            // full, or while a pause is on.
            m_cvRead.wait(lk, [&] { return m_bStop || (m_nPauseSlot < 0 && !m_aSlot[m_nRead].bFull); });
            if (m_bStop)
                return;
            nSlot = m_nRead;
            m_nRead = (m_nRead + 1) % CTRL_READ_AHEAD_BLOCKS;
            bCompress = m_bCompress;
        }
        read_into(nSlot, bCompress);
        // No lock is needed here, as Release changes only bFull and this thread alone writes
        // eResult while it runs.
        const CtrlReadResult_t eResult = m_aSlot[nSlot].eResult;
        m_cvFull.notify_one();
        if (eResult == CTRL_READ_END)
            (void)SSReadEnded(m_pContext); // the loop uses the service only after this thread ends
        if (eResult != CTRL_READ_BLOCK)
            return; // the stream ended, or its read failed: nothing follows
    }
}

Uint8_t *CtrlReadAhead::Next()
{
    if (!m_thread.joinable()) {
        KV_ASSERT(!m_aSlot[m_nTake].bFull);
        read_into(m_nTake, m_bCompress);
    }
    Slot *ps;
    {
        std::unique_lock<std::mutex> lk(m_mtx);
        m_cvFull.wait(lk, [&] { return m_aSlot[m_nTake].bFull; });
        // The slot may be used after the lock is dropped, because it is not refilled until Release
        // clears bFull.
        ps = &m_aSlot[m_nTake];
    }
    if (ps->eResult == CTRL_READ_FAILED)
        AG_RAISE(ERR_SS_GET_DATA_FAILURE, ps->dwFailRc);
    return ps->eResult == CTRL_READ_BLOCK ? ps->sBuffer : nullptr;
}

void CtrlReadAhead::Release(Bool32_t bCompress)
{
    {
        std::lock_guard<std::mutex> lk(m_mtx);
        KV_ASSERT(m_aSlot[m_nTake].bFull);
        m_aSlot[m_nTake].bFull = false;
        if (m_nPauseSlot == (int)m_nTake)
            m_nPauseSlot = -1;
        m_nTake = (m_nTake + 1) % CTRL_READ_AHEAD_BLOCKS;
        m_bCompress = bCompress;
    }
    m_cvRead.notify_one();
}
