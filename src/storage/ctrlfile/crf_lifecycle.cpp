// Start-up, mount, open, close, dismount and shut-down of the control-file
// module, and creating and dropping a control file.
#include <cstring>
#include <ctime>
#include <string>

#include "os/bytes.h"
#include "src/os/os_corrupt.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_filewatch.h"
#include "src/os/os_vmem.h"
#include "src/storage/ctrlfile/crf_codec.h"
#include "src/storage/ctrlfile/crf_internal.h"

// Brings the control-file module up and down and creates or removes control files. The order is
// CRFStartup for the pool and locks, a mount, CRFOpen, work, CRFClose, CRFDismount, CRFShutdown. A
// mount publishes the handle and block count, then reads the entry blocks to rebuild the position
// tables and the free stack, which exist only in memory. CRFCreateCtrlFile and CRFDropCtrlFile
// work on a handle and buffer of their own and need neither the pool nor a mounted file.
Bool_t CRFStartup(void)
{
    CRF_m_sBufferPool = OSVirtualAlloc(CRF_POOL_BUFFERS * CRF_BLOCK_SIZE);
    if (CRF_m_sBufferPool == nullptr)
        return FALSE;
    memset(CRF_m_abyIsUsed, 0, sizeof CRF_m_abyIsUsed);
    OSInitializeMutex(&CRF_m_rwlBlockInfo, RWLOCK_CRF_BLOCK_INFO, (Id32_t)-1, (Id32_t)-1);
    OSInitializeMutex(&CRF_m_spinBuffer, SPIN_CRF_BUFFER, (Id32_t)-1, (Id32_t)-1);
    return TRUE;
}

// Undoes a mount that failed after the file was opened and watched.
// A file whose size is no block count the format allows.
static void crf_report_bad_count(const char *szCtrlFile, Count32_t dwBlocks)
{
    // The count is passed as the block number of the report. The limit of 1282 is the two fixed
    // blocks plus 1280 entry blocks.
    OSReportCorruption(CRFERR_BAD_FILE, szCtrlFile, OS_CORRUPT_BLOCK, dwBlocks,
                       dwBlocks == 0 ? "no block at all" : "more than 1282 blocks");
}

// Returns FALSE so that callers can leave with its result. It closes the handle through
// CRF_m_hCtrlFile, so it is usable only once that has been set.
static Bool_t crf_mount_fail(void)
{
    InotifyRemoveWatch(0, INOTIFY_FILE_CONTROL, FALSE);
    OSCloseFile(CRF_m_hCtrlFile);
    CRF_m_hCtrlFile = nullptr;
    CRF_m_dwTotalBlocks = 0;
    return FALSE;
}

static Bool_t crf_mount(const char *szCtrlFile, Bool_t bReadOnly);

Bool_t CRFMount(const char *szCtrlFile)
{
    return crf_mount(szCtrlFile, FALSE);
}

// The read-only wish reaches only the file open; the tables are built just as for a normal mount.
Bool_t CRFMountReadOnly(const char *szCtrlFile)
{
    return crf_mount(szCtrlFile, TRUE);
}

// Opens and watches the file, checks its size, then walks the entry blocks once to index them by
// id.
static Bool_t crf_mount(const char *szCtrlFile, Bool_t bReadOnly)
{
    if (szCtrlFile == nullptr) {
        ELOGSetLastError_(CRFERR_BAD_FILE, "(null)");
        return FALSE;
    }
    if (CRF_m_sBufferPool == nullptr) {
        ELOGSetLastError_(CRFERR_TEXT, "控制文件模块未启动");
        return FALSE;
    }
    Handle_t hFile = OSOpenFile(szCtrlFile, CRF_BLOCK_SIZE, bReadOnly);
    if (hFile == nullptr)
        return FALSE;
    // Nothing is published yet, so closing the local handle is all the undoing needed here.
    if (!InotifyAddWatch(0, szCtrlFile, INOTIFY_FILE_CONTROL)) {
        OSCloseFile(hFile);
        return FALSE;
    }
    // Must be set before the blocks are read, because crf_read_run works on the mounted file. From
    // here on failures leave through crf_mount_fail.
    CRF_m_hCtrlFile = hFile;
    CRF_m_dwTotalBlocks = OSGetFileSize(hFile);
    if (CRF_m_dwTotalBlocks == 0 || CRF_m_dwTotalBlocks > CRF_MAX_BLOCKS) {
        crf_report_bad_count(szCtrlFile, CRF_m_dwTotalBlocks);
        return crf_mount_fail();
    }

    // Mount runs alone: no buffer may be held across it.
    memset(CRF_m_abyIsUsed, 0, sizeof CRF_m_abyIsUsed);
    memset(CRF_m_adwDataFilePos, 0, sizeof CRF_m_adwDataFilePos);
    memset(CRF_m_adwLogGroupPos, 0, sizeof CRF_m_adwLogGroupPos);
    CRF_m_dwTotalInvalidBlocks = 0;
    // A newly created file has just the two fixed blocks, so there are no entries to index and the
    // cleared tables are already right.
    if (CRF_m_dwTotalBlocks <= CRF_FIXED_BLOCKS)
        return TRUE;

    // The entry blocks are read in one run, then decoded one by one.
    const Count32_t dwRun = CRF_m_dwTotalBlocks - CRF_FIXED_BLOCKS;
    // The destructor frees the run on every way out, including the early returns inside the loop.
    struct RunBuffer {
        Caddr_t s;
        ~RunBuffer() { OSVirtualFree(s); }
    } run{OSVirtualAllocFast((Size_t)dwRun * CRF_BLOCK_SIZE)};
    if (run.s == nullptr || !crf_read_run(run.s, CRF_FIXED_BLOCKS, dwRun))
        return crf_mount_fail();
    // Borrows the pool's first buffer without marking it used, which works only because no other
    // caller holds or takes a buffer during mount.
    CRFBlockP_t pcb = reinterpret_cast<CRFBlockP_t>(CRF_m_sBufferPool);
    // For a file of 5 blocks the run holds 3, and the loop visits blocks 2, 3 and 4.
    for (Id32_t dwBlock = CRF_FIXED_BLOCKS; dwBlock < CRF_m_dwTotalBlocks; ++dwBlock) {
        if (!crf_take_from_run(run.s, CRF_FIXED_BLOCKS, dwBlock, pcb))
            return crf_mount_fail();
        switch (pcb->byType) {
        case CRF_BLOCK_DATAFILE: {
            const Id16_t wId = pcb->dfDesc.wFileId;
            // The range test must come first, since it guards the index. A position already filled
            // means two blocks claim the same id, and the mount is refused rather than choosing
            // one.
            if (wId >= CRF_MAX_DATAFILES || CRF_m_adwDataFilePos[wId] != 0) {
                OSReportCorruption(CRFERR_BAD_FILE, szCtrlFile, OS_CORRUPT_BLOCK, dwBlock,
                                   wId >= CRF_MAX_DATAFILES ? "data-file id out of range"
                                                            : "data-file id listed twice");
                return crf_mount_fail();
            }
            CRF_m_adwDataFilePos[wId] = dwBlock;
            break;
        }
        case CRF_BLOCK_LOGGROUP: {
            const Id16_t wId = pcb->lgDesc.wFileId;
            if (wId >= CRF_MAX_LOGGROUPS || CRF_m_adwLogGroupPos[wId] != 0) {
                OSReportCorruption(CRFERR_BAD_FILE, szCtrlFile, OS_CORRUPT_BLOCK, dwBlock,
                                   wId >= CRF_MAX_LOGGROUPS ? "log-group id out of range"
                                                            : "log-group id listed twice");
                return crf_mount_fail();
            }
            CRF_m_adwLogGroupPos[wId] = dwBlock;
            break;
        }
        case CRF_BLOCK_FREE:
            // Blocks are pushed in ascending order and the last one pushed is handed out first, so
            // after a mount the highest free block is reused first.
            crf_push_free_block(dwBlock);
            break;
        // A block of unknown type is neither indexed nor put on the free stack, so it is not
        // handed out for a new file.
        default:
            break;
        }
    }
    return TRUE;
}

// Reading the old flag and writing the new one happen under a single exclusive hold, so no other
// change can fall between them.
Bool_t crf_set_database_active_status(Uint8_t byIsActive, Uint8_t *pbyPrevious)
{
    OSMutexHolder lock(&CRF_m_rwlBlockInfo, TRUE, "crf_set_database_active_status");
    CRFBufferHolder buf;
    if (buf.get() == nullptr || !crf_read_block(buf.get(), 0))
        return FALSE;
    if (pbyPrevious != nullptr)
        *pbyPrevious = buf.get()->dbDesc.byIsActive;
    buf.get()->dbDesc.byIsActive = byIsActive;
    return crf_write_block(buf.get(), 0);
}

// The flag is 1 from open until CRFClose sets it to 0. Finding it non-zero here means the last
// open was not followed by a close. On failure *pbClosedAbnormally is left untouched.
Bool_t CRFOpen(Bool_t *pbClosedAbnormally)
{
    Uint8_t byPrevious = 0;
    if (!crf_set_database_active_status(1, &byPrevious))
        return FALSE;
    if (pbClosedAbnormally != nullptr)
        *pbClosedAbnormally = byPrevious != 0 ? TRUE : FALSE;
    return TRUE;
}

Bool_t CRFClose(void)
{
    return crf_set_database_active_status(0, nullptr);
}

// Forgets everything derived from the file but keeps the pool and locks, so another mount may
// follow. With nothing mounted it just clears the state again and returns TRUE.
Bool_t CRFDismount(void)
{
    if (CRF_m_hCtrlFile != nullptr)
        OSCloseFile(CRF_m_hCtrlFile);
    CRF_m_hCtrlFile = nullptr;
    CRF_m_dwTotalBlocks = 0;
    CRF_m_dwTotalInvalidBlocks = 0;
    memset(CRF_m_adwDataFilePos, 0, sizeof CRF_m_adwDataFilePos);
    memset(CRF_m_adwLogGroupPos, 0, sizeof CRF_m_adwLogGroupPos);
    return TRUE;
}

// The pool pointer doubles as the started mark, so a second call does nothing. The control file is
// not closed here, so CRFDismount belongs before it.
Bool_t CRFShutdown(void)
{
    if (CRF_m_sBufferPool == nullptr)
        return TRUE;
    OSDestroyMutex(&CRF_m_rwlBlockInfo);
    OSDestroyMutex(&CRF_m_spinBuffer);
    OSVirtualFree(CRF_m_sBufferPool);
    CRF_m_sBufferPool = nullptr;
    return TRUE;
}

// Fills the caller's descriptor in place: times, versions, LSNs and flags are overwritten, while
// the texts are taken as given. A file that cannot be completed is deleted again.
Bool_t CRFCreateCtrlFile(const char *szCtrlFile, DatabaseDescP_t pdbDesc)
{
    if (szCtrlFile == nullptr || pdbDesc == nullptr) {
        ELOGSetLastError_(CRFERR_TEXT, "创建控制文件的参数无效");
        return FALSE;
    }
    Handle_t hFile = OSCreateFile(szCtrlFile, CRF_BLOCK_SIZE, CRF_FIXED_BLOCKS, FALSE);
    if (hFile == nullptr)
        return FALSE;

    pdbDesc->tmCreationTime = (Time_t)time(nullptr);
    pdbDesc->lsnRestartLSN = 0;
    pdbDesc->lsnArchiveLSN = 0;
    pdbDesc->lwDatabaseSeq = 0;
    // Takes the first four bytes of the name in little-endian order whatever the machine: "db"
    // followed by zeros gives 0x6264.
    const Uint32_t dwNameWord = kv_get_le32(pdbDesc->szName);
    // Time in the upper half, name word in the lower; the word has 32 bits, so the sum never
    // carries. Time 0x10 with name word 0x6264 gives 0x1000006264.
    pdbDesc->lwVerifyCode = ((Uint64_t)pdbDesc->tmCreationTime << 32) + dwNameWord;
    pdbDesc->wUndoTsId = CRF_NO_UNDO_TABLESPACE;
    pdbDesc->byMajorVersion = CRF_DEFAULT_MAJOR_VERSION;
    pdbDesc->byMinorVersion = CRF_DEFAULT_MINOR_VERSION;
    pdbDesc->lwCurrentLVN = 1;
    pdbDesc->lwParentLVN = 0;
    pdbDesc->byIsActive = 0;
    pdbDesc->byBranchNum = CRF_DEFAULT_BRANCH;
    pdbDesc->wUpgradeVersion = CRF_DEFAULT_UPGRADE_VERSION;
    pdbDesc->wUpdateVersion = CRF_DEFAULT_UPDATE_VERSION;

    Bool_t bOk = FALSE;
    CRFBlockP_t pcb = reinterpret_cast<CRFBlockP_t>(OSVirtualAlloc(CRF_BLOCK_SIZE));
    if (pcb != nullptr) {
        memset(pcb, 0, CRF_BLOCK_SIZE);
        // Block 0 is recognised by its number, so this type byte is not used to decode it, and the
        // mount scan starts after the fixed blocks and never takes it for a free one.
        pcb->byType = CRF_BLOCK_FREE;
        pcb->dbDesc = *pdbDesc;
        bOk = crf_io_write_block(hFile, pcb, 0);
        if (bOk) {
            // The same buffer serves block 1, so the database descriptor must be cleared out of it
            // first.
            memset(pcb, 0, CRF_BLOCK_SIZE);
            pcb->byType = CRF_BLOCK_RAFT;
            pcb->raftDesc.lwCurrentTerm = 1;
            // The term history starts with one entry that pairs term 1 with the first raft LSN, in
            // step with the current term above.
            pcb->raftDesc.lwRaftTerms[0] = 1;
            pcb->raftDesc.lsnRaftLsns[0] = CRF_RAFT_FIRST_LSN;
            pcb->raftDesc.lsnConfig = 0;
            bOk = crf_io_write_block(hFile, pcb, 1);
        }
        OSVirtualFree(pcb);
    }
    OSCloseFile(hFile);
    if (!bOk)
        OSDeleteFile(szCtrlFile);
    return bOk;
}

// With bLogical only the control file goes. Otherwise the files listed in it are deleted first and
// the control file last, since it holds the only list used here to find them.
Bool_t CRFDropCtrlFile(const char *szCtrlFile, Bool_t bLogical)
{
    if (szCtrlFile == nullptr) {
        ELOGSetLastError_(CRFERR_BAD_FILE, "(null)");
        return FALSE;
    }
    if (bLogical) {
        OSDeleteFile(szCtrlFile);
        return TRUE;
    }
    Handle_t hFile = OSOpenFile(szCtrlFile, CRF_BLOCK_SIZE, FALSE);
    if (hFile == nullptr)
        return FALSE;
    const Count32_t dwBlocks = OSGetFileSize(hFile);
    if (dwBlocks == 0 || dwBlocks > CRF_MAX_BLOCKS) {
        crf_report_bad_count(szCtrlFile, dwBlocks);
        OSCloseFile(hFile);
        return FALSE;
    }
    CRFBlockP_t pcb = reinterpret_cast<CRFBlockP_t>(OSVirtualAlloc(CRF_BLOCK_SIZE));
    if (pcb == nullptr) {
        OSCloseFile(hFile);
        return FALSE;
    }
    Bool_t bOk = TRUE;
    char szPath[CRF_PATH_SIZE];
    for (Id32_t dwBlock = CRF_FIXED_BLOCKS; dwBlock < dwBlocks; ++dwBlock) {
        if (!crf_io_read_block(hFile, pcb, dwBlock)) {
            const char *szText = ELOGGetLastErrorMsg();
            // Copied so that recording the new error cannot alter the text while it is being used
            // as an argument.
            const std::string strText = szText != nullptr ? szText : "";
            ELOGSetLastError_(CRFERR_BLOCK_IO, strText.c_str());
            // A block that cannot be read ends the walk, and the control file is kept; files named
            // in earlier blocks have been deleted by then.
            bOk = FALSE;
            break;
        }
        // Free blocks and unknown types name no file and are passed over.
        if (pcb->byType == CRF_BLOCK_DATAFILE)
            crf_copy_disk_text(szPath, sizeof szPath, pcb->dfDesc.szPath, sizeof pcb->dfDesc.szPath);
        else if (pcb->byType == CRF_BLOCK_LOGGROUP)
            crf_copy_disk_text(szPath, sizeof szPath, pcb->lgDesc.szPath, sizeof pcb->lgDesc.szPath);
        else
            continue;
        if (szPath[0] != '\0')
            OSDeleteFile(szPath);
    }
    OSVirtualFree(pcb);
    OSCloseFile(hFile);
    // Reached with the handle already closed; the control file goes only when each entry block
    // could be read.
    if (bOk)
        OSDeleteFile(szCtrlFile);
    return bOk;
}
