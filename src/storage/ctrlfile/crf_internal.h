// Module state and block primitives of the control-file module, shared by
// its source files and visible to its tests.  Nothing outside
// src/storage/ctrlfile uses them.
//
// Locking: CRF_m_rwlBlockInfo (class RWLOCK_CRF_BLOCK_INFO) covers the
// position tables, the free stack, the block count and the file's contents:
// shared for queries and scan steps, exclusive for changes.
// CRF_m_spinBuffer (class SPIN_CRF_BUFFER) covers only CRF_m_abyIsUsed and
// is taken inside the block lock, never the other way round.
#pragma once

#include "os/types.h"
#include "src/os/os_mutex.h"
#include "src/storage/ctrlfile/crf.h"

#define CRF_POOL_BUFFERS 64
#define CRF_MAX_FREE_BLOCKS (CRF_MAX_BLOCKS - CRF_FIXED_BLOCKS) // 1280
#define CRF_POOL_WAIT_MS 10

extern Handle_t CRF_m_hCtrlFile;
extern Count32_t CRF_m_dwTotalBlocks;
extern Uint32_t CRF_m_adwDataFilePos[CRF_MAX_DATAFILES];
extern Uint32_t CRF_m_adwLogGroupPos[CRF_MAX_LOGGROUPS];
extern Uint32_t CRF_m_adwInvalidPos[CRF_MAX_FREE_BLOCKS];
extern Count32_t CRF_m_dwTotalInvalidBlocks;
extern Caddr_t CRF_m_sBufferPool;
extern Uint8_t CRF_m_abyIsUsed[CRF_POOL_BUFFERS];
extern RWLock_t CRF_m_rwlBlockInfo;
extern SpinLock_t CRF_m_spinBuffer;

// Pool buffers: the lowest free one; waits in 10 ms sleeps while all 64 are
// taken.  NULL only when the module is not started.
CRFBlockP_t crf_alloc_mem(void);
void crf_free_mem(CRFBlockP_t pcbBlock);

// One block by number; a failure records CRFERR_BLOCK_IO with the file
// layer's text.
Bool_t crf_read_block(CRFBlockP_t pcbBlock, Id32_t dwBlockId);
Bool_t crf_write_block(CRFBlockP_t pcbBlock, Id32_t dwBlockId);
// The same on any open control file, with only the file layer's error: the
// block's bytes are read into the (aligned) buffer and decoded in place
// (crf_codec.h); a write encodes in place, writes and decodes back.
Bool_t crf_io_read_block(Handle_t hFile, CRFBlockP_t pcbBlock, Id32_t dwBlockId);
Bool_t crf_io_write_block(Handle_t hFile, CRFBlockP_t pcbBlock, Id32_t dwBlockId);
// dwCount blocks from dwFirst of the mounted file in one read into sRun (an
// aligned buffer of dwCount blocks): one device round trip instead of one a
// block for the direct reads. Every block's check word is checked; a
// failure records as crf_read_block does.
Bool_t crf_read_run(Caddr_t sRun, Id32_t dwFirst, Count32_t dwCount);
// Block dwBlockId of a run read from dwFirst, copied into pcbBlock and
// decoded there; a failure records as crf_read_block does.
Bool_t crf_take_from_run(const Caddr_t sRun, Id32_t dwFirst, Id32_t dwBlockId, CRFBlockP_t pcbBlock);

// A block for a new file, under the exclusive lock: the last one freed, or a
// block appended at the end.  0 means none (block 0 is never handed out, nor
// block 1, and the file never grows past CRF_MAX_BLOCKS).
Id32_t crf_alloc_block(void);
// Pushes a block on the free stack (no-op when the stack is full).
void crf_push_free_block(Id32_t dwBlockId);

// Sets byIsActive of block 0, under the exclusive lock, and hands back the
// previous value.
Bool_t crf_set_database_active_status(Uint8_t byIsActive, Uint8_t *pbyPrevious);

// Copies at most dwSize - 1 bytes of a text read from disk and terminates
// it; the disk text need not be terminated.
void crf_copy_disk_text(char *szOut, Size_t dwSize, const char *szDisk, Size_t dwDiskSize);
// Terminates the texts of a descriptor that is handed out.
void crf_terminate_database_desc(DatabaseDescP_t pdbDesc);

// A pool buffer for one scope.
class CRFBufferHolder {
public:
    CRFBufferHolder() : m_pcb(crf_alloc_mem()) {}
    ~CRFBufferHolder()
    {
        if (m_pcb != nullptr)
            crf_free_mem(m_pcb);
    }
    CRFBufferHolder(const CRFBufferHolder &) = delete;
    CRFBufferHolder &operator=(const CRFBufferHolder &) = delete;
    CRFBlockP_t get() const { return m_pcb; }

private:
    CRFBlockP_t m_pcb;
};
