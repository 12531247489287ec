// The storage manager's forwards for the database, its data files and its
// log groups, chosen by the engine state, and the raw log write of a
// restore.
#include <ctime>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_xor.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_block.h"
#include "src/storage/log/log_internal.h"
#include "src/storage/sm.h"
#include "src/storage/sm_internal.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"

namespace {

// Also the LSN distance between neighbouring blocks, since SMLogWrite expects each block's LSN to
// be 512 above the one before.
constexpr Size_t SM_LOG_BLOCK = 512;

// A scan remembers the state it began in, so it ends where it began. In
// state 3 the data files are walked by id through the open tablespaces.
struct SmScan {
    // Fixed at the begin; next and close choose their module by this value and not by the current
    // state, so the inner handle goes back to the module that made it.
    Mode_t dwState;
    Handle_t hInner;
    // The next file id to try, used only by the data-file walk of state 3.
    Id32_t dwNextFile;
};

// Exclusive upper bound of that walk: ids 0 to 1023 are tried.
constexpr Id32_t SM_MAX_DATA_FILES = 1024;

// The value is a mere token, never dereferenced. It has to be non-null because sm_scan_begin takes
// a null inner handle for a failed begin.
Handle_t sm_ts_scan_begin(void)
{
    return reinterpret_cast<Handle_t>(1); // the walk keeps its place in SmScan
}

bool sm_mounted(void)
{
    return SMGetDatabaseState() == SM_STATE_MOUNTED;
}

// Shared begin of both kinds of scan. The state is read once, so the check, the choice of function
// and the remembered state agree even if the state changes meanwhile. The caller owns the returned
// SmScan and must give it to the matching close, which frees it.
Handle_t sm_scan_begin(Handle_t (*fnMounted)(void), Handle_t (*fnOpen)(void))
{
    const Mode_t dwState = SMGetDatabaseState();
    if (dwState != SM_STATE_MOUNTED && dwState != SM_STATE_OPEN) {
        sm_fail("当前数据库状态是%d，操作非法", (int)dwState);
        return nullptr;
    }
    Handle_t hInner = dwState == SM_STATE_MOUNTED ? fnMounted() : fnOpen();
    // Nothing has been allocated yet, so a failed inner begin needs no clean-up.
    if (hInner == nullptr)
        return nullptr;
    return new SmScan{dwState, hInner, 0};
}

} // namespace

// ---- database and control file

Bool_t SMCreateDatabase(const char *szCtrlFile, DatabaseDescP_t pdbDesc)
{
    if (!sm_state_allows(kSmNoDatabase))
        return FALSE;
    return CRFCreateCtrlFile(szCtrlFile, pdbDesc);
}

Bool_t SMDropDatabase(const char *szCtrlFile)
{
    if (!sm_state_allows(kSmNoDatabase))
        return FALSE;
    return CRFDropCtrlFile(szCtrlFile, FALSE);
}

Bool_t SMGetDatabaseDesc(DatabaseDescP_t pdbDesc)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return FALSE;
    return CRFGetDatabaseDesc(pdbDesc);
}

Bool_t SMSetDatabaseName(const char *szName)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return FALSE;
    return CRFSetDatabaseName(szName);
}

Bool_t SMSetFilePath(const char *szOldFile, const char *szNewFile)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return FALSE;
    return CRFSetFilePath(szOldFile, szNewFile);
}

Bool_t SMSetDatabaseArchiveStatus(Uint8_t byNeedArchiving, const char *szArchivePath)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return FALSE;
    // While only mounted the change goes straight to the control file; once open it goes through
    // the log module.
    if (sm_mounted())
        return CRFSetDatabaseArchiveStatus(byNeedArchiving, szArchivePath);
    return LOGSetDatabaseArchiveStatus(byNeedArchiving, szArchivePath);
}

Bool_t SMSetDatabaseLVN(void)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return FALSE;
    DatabaseDesc_t db;
    if (!CRFGetDatabaseDesc(&db))
        return FALSE;
    // With a clock of 1,700,000,000 and a restart LSN of 5,120 the new version is 1,700,005,120.
    // The unsigned sum can wrap, and a result of exactly 0 is replaced by the clock alone.
    Uint64_t lwNew = (Uint64_t)time(nullptr) + db.lsnRestartLSN;
    if (lwNew == 0)
        lwNew = (Uint64_t)time(nullptr);
    // The second argument is the version read above, which becomes the parent of the new one.
    return CRFSetDatabaseLVN(lwNew, db.lwCurrentLVN);
}

// ---- data files

Bool_t SMCreateTableSpace(AcXid_t xid, DataFileDescP_t pdfDesc)
{
    if (!sm_state_allows(kSmOpen))
        return FALSE;
    // Overwrites whatever file id the caller put in the descriptor, so an id cannot be requested
    // this way. SMAddDataFile does the same.
    pdfDesc->wFileId = 0xFFFF;
    return TSCreateTableSpace(xid, pdfDesc);
}

Bool_t SMAddDataFile(AcXid_t xid, DataFileDescP_t pdfDesc)
{
    if (!sm_state_allows(kSmOpen))
        return FALSE;
    pdfDesc->wFileId = 0xFFFF;
    return TSAddDataFile(xid, pdfDesc);
}

Bool_t SMDropTableSpace(AcXid_t xid, Id16_t wTablespaceId)
{
    if (!sm_state_allows(kSmOpen))
        return FALSE;
    return TSDropTableSpace(xid, wTablespaceId);
}

Bool_t SMResetTableSpace(AcXid_t xid, Id16_t wTablespaceId)
{
    if (!sm_state_allows(kSmOpen))
        return FALSE;
    return TSResetTablespace(xid, wTablespaceId);
}

Bool_t SMSetDataFileSize(AcXid_t xid, Id16_t wFileId, Size64_t lwSize)
{
    if (!sm_state_allows(kSmOpen))
        return FALSE;
    return TSSetDataFileSize(xid, wFileId, lwSize);
}

Bool_t SMSetDataFileNext(AcXid_t xid, Id16_t wFileId, Size64_t lwNextSize)
{
    if (!sm_state_allows(kSmOpen))
        return FALSE;
    return TSSetDataFileNext(xid, wFileId, lwNextSize);
}

Bool_t SMSetDataFileMaxSize(AcXid_t xid, Id16_t wFileId, Size64_t lwMaxSize)
{
    if (!sm_state_allows(kSmOpen))
        return FALSE;
    return TSSetDataFileMaxSize(xid, wFileId, lwMaxSize);
}

Bool_t SMDataFileIsValid(Id32_t dwDataFileIndex)
{
    if (!sm_state_allows(kSmOpen))
        return FALSE;
    return TSDataFileIsValid((Int32_t)dwDataFileIndex);
}

Bool_t SMGetDataFileDesc(Id16_t wFileId, DataFileDescP_t pdfDesc)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return FALSE;
    // Mounted, the descriptor comes from the control file; open, from the tablespace module, as in
    // the data-file scan.
    if (sm_mounted())
        return CRFGetDataFileDesc(wFileId, pdfDesc);
    return TSGetDataFileDesc(wFileId, pdfDesc);
}

Handle_t SMFindDataFileBegin(void)
{
    return sm_scan_begin(CRFFindDataFileBegin, sm_ts_scan_begin);
}

Bool_t SMFindDataFileNext(Handle_t hFind, DataFileDescP_t pdfDesc)
{
    SmScan *p = static_cast<SmScan *>(hFind);
    if (p == nullptr)
        return FALSE;
    if (p->dwState == SM_STATE_MOUNTED)
        return CRFFindDataFileNext(p->hInner, pdfDesc);
    // With files 0 and 3 valid, the first call returns 0 and leaves the position at 1, the second
    // skips 1 and 2, returns 3 and leaves 4, and the third runs to 1024 and answers FALSE. A file
    // whose descriptor cannot be read is passed over like an unused id.
    for (; p->dwNextFile < SM_MAX_DATA_FILES; ++p->dwNextFile) {
        const Id16_t wId = (Id16_t)p->dwNextFile;
        if (TSDataFileIsValid((Int32_t)wId) && TSGetDataFileDesc(wId, pdfDesc)) {
            // The return bypasses the loop's own increment; without this step the next call would
            // deliver the same file again.
            ++p->dwNextFile;
            return TRUE;
        }
    }
    return FALSE;
}

// The handle is freed even when the inner close fails, so it must not be used or closed again
// after this call.
Bool_t SMFindDataFileClose(Handle_t hFind)
{
    SmScan *p = static_cast<SmScan *>(hFind);
    if (p == nullptr)
        return FALSE;
    // The walk of state 3 holds no inner resource, hence the plain TRUE.
    const Bool_t b = p->dwState == SM_STATE_MOUNTED ? CRFFindDataFileClose(p->hInner) : TRUE;
    delete p;
    return b;
}

// ---- log groups

Handle_t SMFindLogGroupBegin(void)
{
    return sm_scan_begin(CRFFindLogGroupBegin, LOGFindLogGroupBegin);
}

Bool_t SMFindLogGroupNext(Handle_t hFind, LogFileDescP_t plgDesc)
{
    SmScan *p = static_cast<SmScan *>(hFind);
    if (p == nullptr)
        return FALSE;
    return p->dwState == SM_STATE_MOUNTED ? CRFFindLogGroupNext(p->hInner, plgDesc)
                                          : LOGFindLogGroupNext(p->hInner, plgDesc);
}

Bool_t SMFindLogGroupClose(Handle_t hFind)
{
    SmScan *p = static_cast<SmScan *>(hFind);
    if (p == nullptr)
        return FALSE;
    // The result is taken before the delete because the inner handle lives in the scan object.
    const Bool_t b =
        p->dwState == SM_STATE_MOUNTED ? CRFFindLogGroupClose(p->hInner) : LOGFindLogGroupClose(p->hInner);
    delete p;
    return b;
}

Bool_t SMGetLogGroupDesc(Id16_t wGroupId, LogFileDescP_t plgDesc)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return FALSE;
    if (sm_mounted())
        return CRFGetLogGroupDesc(wGroupId, plgDesc);
    return LOGGetLogGroupDesc(wGroupId, plgDesc);
}

Bool_t SMCreateLogGroup(LogFileDescP_t plgDesc)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return FALSE;
    return LOGCreateLogFile(plgDesc);
}

Bool_t SMDropLogGroup(Id16_t wGroupId)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return FALSE;
    return LOGDropLogFile(wGroupId);
}

Bool_t SMLogFileIsValid(Id16_t wLogFileId)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return FALSE;
    return LOGLogFileIsValid(wLogFileId);
}

Size64_t SMGetLogTotalSize(void)
{
    // A refused call answers 0 too; the last error set by the state check tells the reason.
    if (!sm_state_allows(kSmMountedOrOpen))
        return 0;
    return LOGGetLogTotalSize();
}

// Works in two passes over the buffer, which must hold dwBlockNum times 512 bytes: first check all
// blocks, then write them in pieces. Zero blocks pass both loops and answer TRUE.
Bool_t SMLogWrite(const Uint8_t *sLogBuf, Count32_t dwBlockNum)
{
    if (!sm_state_allows(kSmMountedOrOpen))
        return FALSE;
    // Every block is checked before any is written (the page I/O then
    // stamps a new check word): its stored check word passes (0 counts as
    // none, as for the page I/O) and it carries the LSN that continues the
    // log, so a damaged or misplaced block never lands in the online log.
    const Lsn_t lsnFirst = dwBlockNum > 0 ? log_segment_end_lsn() : 0;
    for (Count32_t i = 0; i < dwBlockNum; ++i) {
        const Uint8_t *sBlock = sLogBuf + (Size_t)i * SM_LOG_BLOCK;
        const Uint64_t lwCheck = kv_get_le64(sBlock);
        // The check word fills the first 8 bytes of the block and covers the 504 bytes after it,
        // so it is not part of its own input.
        if (lwCheck != 0 && !os_verify_xor(sBlock + 8, SM_LOG_BLOCK - 8, lwCheck)) {
            sm_fail("日志块校验字不符：第%u块", (unsigned)i);
            return FALSE;
        }
        // If the log ends at LSN 10,240, block 0 must carry 10,240, block 1 10,752 and block 2
        // 11,264. A gap, a repeat or a swapped pair therefore stops the whole write.
        const Lsn_t lsnWant = lsnFirst + (Lsn_t)i * SM_LOG_BLOCK;
        if (log_block_lsn(sBlock) != lsnWant) {
            sm_fail("日志块LSN不连续：第%u块是%llu，应是%llu", (unsigned)i,
                    (unsigned long long)log_block_lsn(sBlock), (unsigned long long)lsnWant);
            return FALSE;
        }
    }
    for (Count32_t dwDone = 0; dwDone < dwBlockNum;) {
        // Were the limit 128, a request for 300 blocks would go out as 128, 128 and 44.
        Count32_t n = dwBlockNum - dwDone;
        if (n > DB_CFG_LOG_IO_PAGE_NUM)
            n = DB_CFG_LOG_IO_PAGE_NUM;
        Caddr_t sPiece =
            reinterpret_cast<Caddr_t>(const_cast<Uint8_t *>(sLogBuf)) + (Size_t)dwDone * SM_LOG_BLOCK;
        // A failure here ends the call at once; pieces written by earlier rounds are not taken
        // back.
        if (!log_segment_write_log(sPiece, n)) {
            sm_fail("写在线日志失败！@SMLogWrite");
            return FALSE;
        }
        dwDone += n;
    }
    return TRUE;
}

Bool_t SMIsArchiveFileInRange(const char *szFileName, Lsn_t lsnStartLSN, Lsn_t lsnEndLSN,
                              Lsn_t *plsnCurArchStartLSN, Lsn_t *plsnCurArchEndLSN)
{
    // Equal start and end LSNs are accepted, while 0 is refused for either. On refusal neither
    // output is touched.
    if (szFileName == nullptr || lsnStartLSN == 0 || lsnEndLSN == 0 || lsnEndLSN < lsnStartLSN ||
        plsnCurArchStartLSN == nullptr || plsnCurArchEndLSN == nullptr) {
        ELOGSetLastError_(SMERR_ARCHIVE_ARGS, (Uint64_t)lsnStartLSN, (Uint64_t)lsnEndLSN);
        return FALSE;
    }
    return LOGIsArchiveFileInRange(szFileName, lsnStartLSN, lsnEndLSN, plsnCurArchStartLSN,
                                   plsnCurArchEndLSN);
}

// ---- transactions

Scn_t SMGetSysScn(void)
{
    return TMGetSysScn();
}

Bool_t SMIsInRecoveryUndo(void)
{
    return TMIsInRecoveryUndo();
}

// ---- page helpers

Bool_t SMIsGAMPage(const void *pPage)
{
    // Byte 44 of the page holds the value tested, so the pointer must be non-null with at least 45
    // readable bytes.
    return static_cast<const Uint8_t *>(pPage)[44] == 2 ? TRUE : FALSE;
}

Uint64_t SMGetPageSequence(const void *pPage)
{
    // Reads bytes 8 to 15 as a little-endian number, whatever the byte order of the host.
    return kv_get_le64(static_cast<const Uint8_t *>(pPage) + 8);
}

Lsn_t SMRecoveryGetLastLSN(Handle_t)
{
    return 0;
}
