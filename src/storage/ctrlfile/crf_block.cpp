// Module state, the block-buffer pool and the block primitives of the
// control-file module.
#include <cstring>
#include <string>

#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_file.h"
#include "src/os/os_waitstat.h"
#include "src/storage/ctrlfile/crf_codec.h"
#include "src/storage/ctrlfile/crf_internal.h"

Handle_t CRF_m_hCtrlFile = nullptr;
Count32_t CRF_m_dwTotalBlocks = 0;
Uint32_t CRF_m_adwDataFilePos[CRF_MAX_DATAFILES];
Uint32_t CRF_m_adwLogGroupPos[CRF_MAX_LOGGROUPS];
Uint32_t CRF_m_adwInvalidPos[CRF_MAX_FREE_BLOCKS];
Count32_t CRF_m_dwTotalInvalidBlocks = 0;
Caddr_t CRF_m_sBufferPool = nullptr;
Uint8_t CRF_m_abyIsUsed[CRF_POOL_BUFFERS];
RWLock_t CRF_m_rwlBlockInfo;
SpinLock_t CRF_m_spinBuffer;

CRFBlockP_t crf_alloc_mem(void)
{
    if (CRF_m_sBufferPool == nullptr)
        return nullptr;
    for (;;) {
        OSAcquireMutexX(&CRF_m_spinBuffer, "crf_alloc_mem");
        for (Count_t i = 0; i < CRF_POOL_BUFFERS; ++i) {
            if (!CRF_m_abyIsUsed[i]) {
                CRF_m_abyIsUsed[i] = 1;
                OSReleaseMutexX(&CRF_m_spinBuffer);
                return reinterpret_cast<CRFBlockP_t>(CRF_m_sBufferPool + i * CRF_BLOCK_SIZE);
            }
        }
        OSReleaseMutexX(&CRF_m_spinBuffer);
        OSSleepEx(SLEEP_CF_SEARCH, CRF_POOL_WAIT_MS, 0);
    }
}

void crf_free_mem(CRFBlockP_t pcbBlock)
{
    if (pcbBlock == nullptr || CRF_m_sBufferPool == nullptr)
        return;
    const Caddr_t p = reinterpret_cast<Caddr_t>(pcbBlock);
    if (p < CRF_m_sBufferPool || p >= CRF_m_sBufferPool + CRF_POOL_BUFFERS * CRF_BLOCK_SIZE)
        return;
    const Count_t i = (Count_t)(p - CRF_m_sBufferPool) / CRF_BLOCK_SIZE;
    OSAcquireMutexX(&CRF_m_spinBuffer, "crf_free_mem");
    CRF_m_abyIsUsed[i] = 0;
    OSReleaseMutexX(&CRF_m_spinBuffer);
}

// The file layer has recorded its own code; the module reports its block
// failure with that code's text.
static void crf_set_block_io_error(void)
{
    const char *szText = ELOGGetLastErrorMsg();
    const std::string strText = szText != nullptr ? szText : "";
    ELOGSetLastError_(CRFERR_BLOCK_IO, strText.c_str());
}

// The buffer is an aligned pool (or page-allocator) buffer: the file's
// bytes land in it and are decoded in place, so the record never overlays
// bytes as they came from the disk.
Bool_t crf_io_read_block(Handle_t hFile, CRFBlockP_t pcbBlock, Id32_t dwBlockId)
{
    Caddr_t sRaw = reinterpret_cast<Caddr_t>(pcbBlock);
    if (!OSReadFile(hFile, sRaw, dwBlockId, 1))
        return FALSE;
    return crf_decode_block(sRaw, CRF_BLOCK_SIZE, dwBlockId, pcbBlock);
}

// Encodes the record into its own buffer, writes it (the file layer stamps
// the check word) and decodes it back, so the caller keeps a record.
Bool_t crf_io_write_block(Handle_t hFile, CRFBlockP_t pcbBlock, Id32_t dwBlockId)
{
    Caddr_t sRaw = reinterpret_cast<Caddr_t>(pcbBlock);
    if (!crf_encode_block(pcbBlock, dwBlockId, sRaw, CRF_BLOCK_SIZE))
        return FALSE;
    Bool_t bOk = OSWriteFile(hFile, sRaw, dwBlockId, 1, FALSE);
    crf_decode_block(sRaw, CRF_BLOCK_SIZE, dwBlockId, pcbBlock);
    return bOk;
}

Bool_t crf_read_block(CRFBlockP_t pcbBlock, Id32_t dwBlockId)
{
    if (CRF_m_hCtrlFile == nullptr || pcbBlock == nullptr) {
        ELOGSetLastError_(CRFERR_BLOCK_IO, "control file not mounted");
        return FALSE;
    }
    if (!crf_io_read_block(CRF_m_hCtrlFile, pcbBlock, dwBlockId)) {
        crf_set_block_io_error();
        return FALSE;
    }
    return TRUE;
}

Bool_t crf_read_run(Caddr_t sRun, Id32_t dwFirst, Count32_t dwCount)
{
    if (CRF_m_hCtrlFile == nullptr || sRun == nullptr) {
        ELOGSetLastError_(CRFERR_BLOCK_IO, "control file not mounted");
        return FALSE;
    }
    if (!OSReadFile(CRF_m_hCtrlFile, sRun, dwFirst, dwCount)) {
        crf_set_block_io_error();
        return FALSE;
    }
    return TRUE;
}

Bool_t crf_take_from_run(const Caddr_t sRun, Id32_t dwFirst, Id32_t dwBlockId, CRFBlockP_t pcbBlock)
{
    Caddr_t sRaw = reinterpret_cast<Caddr_t>(pcbBlock);
    memcpy(sRaw, sRun + (Size_t)(dwBlockId - dwFirst) * CRF_BLOCK_SIZE, CRF_BLOCK_SIZE);
    if (!crf_decode_block(sRaw, CRF_BLOCK_SIZE, dwBlockId, pcbBlock)) {
        crf_set_block_io_error();
        return FALSE;
    }
    return TRUE;
}

Bool_t crf_write_block(CRFBlockP_t pcbBlock, Id32_t dwBlockId)
{
    if (CRF_m_hCtrlFile == nullptr || pcbBlock == nullptr) {
        ELOGSetLastError_(CRFERR_BLOCK_IO, "control file not mounted");
        return FALSE;
    }
    if (!crf_io_write_block(CRF_m_hCtrlFile, pcbBlock, dwBlockId)) {
        crf_set_block_io_error();
        return FALSE;
    }
    return TRUE;
}

void crf_push_free_block(Id32_t dwBlockId)
{
    if (dwBlockId < CRF_FIXED_BLOCKS || CRF_m_dwTotalInvalidBlocks >= CRF_MAX_FREE_BLOCKS)
        return;
    CRF_m_adwInvalidPos[CRF_m_dwTotalInvalidBlocks++] = dwBlockId;
}

Id32_t crf_alloc_block(void)
{
    if (CRF_m_dwTotalInvalidBlocks > 0)
        return CRF_m_adwInvalidPos[--CRF_m_dwTotalInvalidBlocks];
    if (CRF_m_dwTotalBlocks >= CRF_MAX_BLOCKS) {
        ELOGSetLastError_(CRFERR_TEXT, "控制文件已达到最大块数，没有可用的块");
        return 0;
    }
    // Entries live from block 2 on (mount never reads block 1 as one), so a
    // file of a single block grows past block 1 at once.
    const Count32_t dwNewBlock =
        CRF_m_dwTotalBlocks < CRF_FIXED_BLOCKS ? CRF_FIXED_BLOCKS : CRF_m_dwTotalBlocks;
    if (!OSSetFileSize(CRF_m_hCtrlFile, dwNewBlock + 1))
        return 0;
    CRF_m_dwTotalBlocks = dwNewBlock + 1;
    return dwNewBlock;
}

void crf_copy_disk_text(char *szOut, Size_t dwSize, const char *szDisk, Size_t dwDiskSize)
{
    if (szOut == nullptr || dwSize == 0)
        return;
    Size_t n = szDisk != nullptr ? strnlen(szDisk, dwDiskSize) : 0;
    if (n > dwSize - 1)
        n = dwSize - 1;
    if (n > 0)
        memcpy(szOut, szDisk, n);
    szOut[n] = '\0';
}

void crf_terminate_database_desc(DatabaseDescP_t pdbDesc)
{
    pdbDesc->szName[CRF_NAME_SIZE - 1] = '\0';
    pdbDesc->szArchivePath[CRF_PATH_SIZE - 1] = '\0';
}
