// The database descriptor (block 0) and the undo-tablespace facts kept in
// the data-file blocks.
#include <cstring>

#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_vmem.h"
#include "src/storage/ctrlfile/crf_internal.h"
#include "src/storage/undoseg/useg.h"

// Serves single facts out of the database descriptor in block 0 and finds the undo tablespace's
// facts by scanning the data-file blocks. Each getter takes the block lock, borrows a pool buffer
// and reads the block again, so no descriptor is cached here between calls. The setters for block
// 0 hand a lambda to crf_change_database_desc, which reads, changes and writes under one exclusive
// hold, so two setters cannot lose each other's change. The lock is declared before the buffer, so
// the buffer goes back to the pool before the lock is released.
Bool_t CRFGetDatabaseDesc(DatabaseDescP_t pdbDesc)
{
    if (pdbDesc == nullptr)
        return FALSE;
    OSMutexHolder lock(&CRF_m_rwlBlockInfo, FALSE, "CRFGetDatabaseDesc");
    CRFBufferHolder buf;
    if (buf.get() == nullptr || !crf_read_block(buf.get(), 0))
        return FALSE;
    *pdbDesc = buf.get()->dbDesc;
    // The texts were copied as stored and may fill their fields to the last byte.
    crf_terminate_database_desc(pdbDesc);
    return TRUE;
}

// Returns 0 on failure too, the same value a newly created file holds, so a caller cannot tell the
// two apart by the result.
Count64_t CRFGetDatabaseSeq(void)
{
    OSMutexHolder lock(&CRF_m_rwlBlockInfo, TRUE, "CRFGetDatabaseSeq");
    CRFBufferHolder buf;
    if (buf.get() == nullptr || !crf_read_block(buf.get(), 0))
        return 0;
    return buf.get()->dbDesc.lwDatabaseSeq;
}

// A failed read gives CRF_NO_UNDO_TABLESPACE, which is also what CRFCreateCtrlFile stores until a
// tablespace is set.
Id16_t CRFGetDatabaseUndoTsId(void)
{
    OSMutexHolder lock(&CRF_m_rwlBlockInfo, FALSE, "CRFGetDatabaseUndoTsId");
    CRFBufferHolder buf;
    if (buf.get() == nullptr || !crf_read_block(buf.get(), 0))
        return CRF_NO_UNDO_TABLESPACE;
    return buf.get()->dbDesc.wUndoTsId;
}

Count16_t CRFGetDatabaseUpgradeVersion(void)
{
    OSMutexHolder lock(&CRF_m_rwlBlockInfo, FALSE, "CRFGetDatabaseUpgradeVersion");
    CRFBufferHolder buf;
    if (buf.get() == nullptr || !crf_read_block(buf.get(), 0))
        return 0;
    return buf.get()->dbDesc.wUpgradeVersion;
}

// Reads block 0, lets fnChange alter the descriptor and writes it back, all
// under the exclusive lock.
template <typename F>
static Bool_t crf_change_database_desc(const char *szPlace, F fnChange)
{
    OSMutexHolder lock(&CRF_m_rwlBlockInfo, TRUE, szPlace);
    CRFBufferHolder buf;
    if (buf.get() == nullptr || !crf_read_block(buf.get(), 0))
        return FALSE;
    // The lambda has no way to report an error, so arguments must be checked before this helper is
    // called.
    fnChange(&buf.get()->dbDesc);
    return crf_write_block(buf.get(), 0);
}

Bool_t CRFSetDatabaseRestartLSN(Lsn_t lsnRestartLSN)
{
    return crf_change_database_desc("CRFSetDatabaseRestartLSN",
                                    [&](DatabaseDescP_t p) { p->lsnRestartLSN = lsnRestartLSN; });
}

Bool_t CRFSetDatabaseArchiveLSN(Lsn_t lsnArchiveLSN)
{
    return crf_change_database_desc("CRFSetDatabaseArchiveLSN",
                                    [&](DatabaseDescP_t p) { p->lsnArchiveLSN = lsnArchiveLSN; });
}

Bool_t CRFSetDatabaseLVN(Uint64_t lwCurrentLVN, Uint64_t lwParentLVN)
{
    // Both numbers travel in one block write, so a reader never sees a new current LVN beside an
    // old parent.
    return crf_change_database_desc("CRFSetDatabaseLVN", [&](DatabaseDescP_t p) {
        p->lwCurrentLVN = lwCurrentLVN;
        p->lwParentLVN = lwParentLVN;
    });
}

Bool_t CRFSetDatabaseUpgradeVersion(Count16_t wUpgradeVersion)
{
    return crf_change_database_desc("CRFSetDatabaseUpgradeVersion",
                                    [&](DatabaseDescP_t p) { p->wUpgradeVersion = wUpgradeVersion; });
}

Bool_t CRFSetDatabaseUndoTsId(Id16_t tsId)
{
    return crf_change_database_desc("CRFSetDatabaseUndoTsId",
                                    [&](DatabaseDescP_t p) { p->wUndoTsId = tsId; });
}

Bool_t CRFSetDatabaseName(const char *szName)
{
    // A name of exactly CRF_NAME_SIZE bytes is refused too, which keeps room for the terminating
    // zero.
    if (szName == nullptr || strlen(szName) >= CRF_NAME_SIZE) {
        ELOGSetLastError_(CRFERR_NAME_TOO_LONG);
        return FALSE;
    }
    return crf_change_database_desc("CRFSetDatabaseName", [&](DatabaseDescP_t p) {
        // Clearing first supplies the terminator and removes the old tail: "db" copied over
        // "orders" would otherwise read "dbders".
        memset(p->szName, 0, sizeof p->szName);
        memcpy(p->szName, szName, strlen(szName));
    });
}

Bool_t CRFSetDatabaseArchiveStatus(Uint64_t byNeedArchiving, const char *szArchivePath)
{
    const Uint8_t byFlag = (Uint8_t)byNeedArchiving;
    const char *szPath = szArchivePath != nullptr ? szArchivePath : "";
    // The length matters only when archiving is switched on; with a zero flag the path is ignored
    // and the stored one is cleared.
    if (byFlag != 0 && strlen(szPath) >= CRF_PATH_SIZE) {
        ELOGSetLastError_(CRFERR_PATH_TOO_LONG, szPath, CRF_PATH_MAXLEN);
        return FALSE;
    }
    return crf_change_database_desc("CRFSetDatabaseArchiveStatus", [&](DatabaseDescP_t p) {
        p->byNeedArchiving = byFlag;
        memset(p->szArchivePath, 0, sizeof p->szArchivePath);
        if (byFlag != 0)
            memcpy(p->szArchivePath, szPath, strlen(szPath));
    });
}

// The first data-file block of the tablespace, in block order, decides the answer. FALSE stands
// for a clear flag, a tablespace without a data file and a failed read alike.
Bool_t CRFGetDatabaseUndoRg(Id16_t tsId)
{
    OSMutexHolder lock(&CRF_m_rwlBlockInfo, FALSE, "CRFGetDatabaseUndoRg");
    CRFBufferHolder buf;
    if (buf.get() == nullptr)
        return FALSE;
    for (Id32_t dwBlock = 1; dwBlock < CRF_m_dwTotalBlocks; ++dwBlock) {
        if (!crf_read_block(buf.get(), dwBlock))
            return FALSE;
        if (buf.get()->byType == CRF_BLOCK_DATAFILE && buf.get()->dfDesc.wTableSpaceId == tsId)
            return buf.get()->dfDesc.bUndoTsRg != 0 ? TRUE : FALSE;
    }
    return FALSE;
}

Bool_t CRFSetDatabaseUndoRg(Id16_t tsId, Bool_t bRg)
{
    OSMutexHolder lock(&CRF_m_rwlBlockInfo, TRUE, "CRFSetDatabaseUndoRg");
    CRFBufferHolder buf;
    if (buf.get() == nullptr)
        return FALSE;
    const Uint8_t byRg = bRg ? 1 : 0;
    for (Id32_t dwBlock = 1; dwBlock < CRF_m_dwTotalBlocks; ++dwBlock) {
        if (!crf_read_block(buf.get(), dwBlock))
            return FALSE;
        CRFBlockP_t pcb = buf.get();
        // The flags are compared as truth values, so a stored non-zero byte already counts as set
        // and causes no write.
        if (pcb->byType == CRF_BLOCK_DATAFILE && pcb->dfDesc.wTableSpaceId == tsId &&
            (pcb->dfDesc.bUndoTsRg != 0) != (byRg != 0)) {
            pcb->dfDesc.bUndoTsRg = byRg;
            return crf_write_block(pcb, dwBlock);
        }
    }
    // Nothing needed changing; a tablespace without any data file also ends here and counts as
    // success.
    return TRUE;
}

Bool_t CRFGetDatabaseOfflineSysScn(ScnP_t pSysScn)
{
    if (pSysScn == nullptr)
        return FALSE;
    // Lives outside the locked scope because the path is used after the lock and the pool buffer
    // are given up.
    char szPath[CRF_PATH_SIZE] = {0};
    {
        OSMutexHolder lock(&CRF_m_rwlBlockInfo, FALSE, "CRFGetDatabaseOfflineSysScn");
        CRFBufferHolder buf;
        if (buf.get() == nullptr || !crf_read_block(buf.get(), 0))
            return FALSE;
        // Must be saved before the loop, which reads other blocks into the same buffer and
        // overwrites the descriptor.
        const Id16_t wUndoTsId = buf.get()->dbDesc.wUndoTsId;
        Bool_t bFound = FALSE;
        for (Id32_t dwBlock = 1; dwBlock < CRF_m_dwTotalBlocks && !bFound; ++dwBlock) {
            if (!crf_read_block(buf.get(), dwBlock))
                return FALSE;
            CRFBlockP_t pcb = buf.get();
            if (pcb->byType == CRF_BLOCK_DATAFILE && pcb->dfDesc.wTableSpaceId == wUndoTsId) {
                crf_copy_disk_text(szPath, sizeof szPath, pcb->dfDesc.szPath, sizeof pcb->dfDesc.szPath);
                bFound = TRUE;
            }
        }
        if (!bFound) {
            ELOGSetLastError_(CRFERR_TEXT, "控制文件中没有撤销表空间的数据文件");
            return FALSE;
        }
    }

    // The block lock is no longer held, so this slower file access does not hold up changes to the
    // control file.
    Handle_t hFile = OSOpenFile(szPath, PAGE_SIZE_DATA, TRUE);
    if (hFile == nullptr)
        return FALSE;
    Caddr_t sPage = OSVirtualAlloc(PAGE_SIZE_DATA);
    Bool_t bOk = FALSE;
    if (sPage != nullptr) {
        // One page is read, and *pSysScn is written only when that succeeds; on any failure the
        // caller's value stays as it was.
        if (OSReadFile(hFile, sPage, USEG_CTRL_PAGE_NO, 1)) {
            *pSysScn = USGetOfflineSysScn(reinterpret_cast<PageP_t>(sPage));
            bOk = TRUE;
        }
        OSVirtualFree(sPage);
    }
    OSCloseFile(hFile);
    return bOk;
}
