// Backup-information block: writer, reader, printer, backup time from the
// file name and the in-place rewrite of EndLSN (see bk_info.h).
#include "src/bkinfo/bk_info.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "os/bytes.h"
#include "agent/ag_crc64.h"
#include "agent/ag_error.h"
#include "agent/ag_file.h"
#include "agent/ag_home.h"
#include "agent/ag_protocol.h"
#include "agent/ag_timestr.h"
#include "src/control/ss/ss_service.h"
#include "src/os/os_vmem.h"

namespace {

const char *bk_bool(Bool32_t b)
{
    return b ? "TRUE" : "FALSE";
}

// LSNs and SCNs pass through here as signed numbers, so a 64-bit value with its top bit set is
// written as a negative decimal.
std::string bk_dec(Int64_t lwValue)
{
    return std::to_string(lwValue);
}

// Adds one key; a missing value, or a failed insertion, raises the key's
// message with the value (an empty text when the value is missing).
void bk_add(AttrNode **ppList, const char *szName, const char *szValue, bool bForce, const char *szFailText)
{
    // bForce is set for keys that occur several times, such as DataFilePath; other keys are
    // inserted without it.
    if (szName == nullptr || szValue == nullptr ||
        !cfgInsAttr(ppList, szName, szValue, bForce ? TRUE : FALSE))
        AG_RAISE(ERR_FZR_BKINFO_FAILURE, szFailText, szValue != nullptr ? szValue : "");
}

void bk_add(AttrNode **ppList, const char *szName, const std::string &strValue, const char *szFailText)
{
    bk_add(ppList, szName, strValue.c_str(), false, szFailText);
}

// The backup time: from the backup file's name when the store is a file and
// the name carries it (an impossible date raises ERR_PT_INVALID_TIME), else
// now.
std::string bk_backup_time(const BkInfoDesc_t *pDesc)
{
    // get_time_str writes 15 characters and no NUL, so the zeroed buffer is what ends the text.
    char szTime[BKINFO_TIME_LEN + 1] = {0};
    OSTime tm;
    if (pDesc->nTransType == SS_TYPE_FILE && pDesc->szBackupFile != nullptr &&
        get_time_str(pDesc->szBackupFile, szTime))
        tm = TimeFromStr(szTime);
    else
        tm = OSTimeCurTime();
    // The text from TimeToStr is released with free. A null result becomes an empty time, not an
    // error.
    std::unique_ptr<char, decltype(&free)> pText(TimeToStr(tm), &free);
    return pText ? std::string(pText.get()) : std::string();
}

// Builds the key list in the order of the table of bk_info.h.
void bk_build_list(const BkInfoDesc_t *pDesc, AttrNode **ppList)
{
    // Mandatory texts that are null raise through bk_add. The description and the base backup's
    // three keys are left out when their pointers are null, so a reader must accept their absence.
    AttrNode **pp = ppList;
    bk_add(pp, "DatabaseName", pDesc->szDatabaseName, false, "添加数据库名失败");
    bk_add(pp, "DatabaseEnc", pDesc->szDatabaseEnc, false, "添加数据库数据库编码失败");
    bk_add(pp, "DatabaseVerifyCode", bk_dec(pDesc->lwVerifyCode), "添加数据库验证码失败");
    if (pDesc->szBackupDesc != nullptr)
        bk_add(pp, "BackupDesc", pDesc->szBackupDesc, false, "添加备份描述失败");
    bk_add(pp, "BackupMode", EnumIntToStr(g_epBKMode, pDesc->nBackupMode), false, "添加备份模式失败");
    bk_add(pp, "Compress", bk_bool(pDesc->bCompress), false, "添加是否压缩属性失败");
    bk_add(pp, "ManualDelete", bk_bool(pDesc->bManualDelete), false, "添加是否永久保存属性失败");
    bk_add(pp, "OnlineBackup", bk_bool(pDesc->bOnlineBackup), false, "添加是否在线备份属性失败");
    bk_add(pp, "BackupForHa", bk_bool(pDesc->bForHa), false, "添加是否为备机备份属性失败");
    bk_add(pp, "BackupTime", bk_backup_time(pDesc), "添加备份时间失败");
    bk_add(pp, "BackupID", pDesc->szBackupId, false, "添加备份ID失败");
    bk_add(pp, "BackupLSN", bk_dec((Int64_t)pDesc->lsnBackup), "添加备份lsn失败");
    bk_add(pp, "BackupSCN", bk_dec((Int64_t)pDesc->scnBackup), "添加备份scn失败");
    if (pDesc->szBaseBackupId != nullptr) {
        bk_add(pp, "BaseBackupID", pDesc->szBaseBackupId, false, "添加基准备份ID失败");
        bk_add(pp, "BaseBackupLSN", bk_dec((Int64_t)pDesc->lsnBaseBackup), "添加基准备份lsn失败");
        bk_add(pp, "BaseBackupSCN", bk_dec((Int64_t)pDesc->scnBaseBackup), "添加基准备份scn失败");
    }
    bk_add(pp, "BeginLSN", bk_dec((Int64_t)pDesc->lsnBegin), "添加开始lsn失败");
    bk_add(pp, "EndLSN", bk_dec((Int64_t)pDesc->lsnEnd), "添加结束lsn失败");
    // The value is inverted: a backup covering all stages in one run is marked FALSE, a single
    // stage TRUE.
    bk_add(pp, "ClusterBackup", pDesc->nStage == AG_BKSTAGE_ALL ? "FALSE" : "TRUE", false,
           "添加是否为统一备份失败");
    bk_add(pp, "MajorVersion", "1", false, "添加备份格式版本号失败");
    bk_add(pp, "MinorVersion", "2", false, "添加备份格式版本号失败");
    bk_add(pp, "RevisionVersion", "0", false, "添加备份格式版本号失败");
    bk_add(pp, "FenloVersion", GetFenloVersion(), false, "添加后台版本号失败");
    bk_add(pp, "CtrlFilePath", pDesc->szCtrlFilePath, false, "添加控制文件路径失败");
    // A negative size is refused before it reaches the list. The size is stored under the path
    // itself as key, so a reader first takes CtrlFilePath and then looks up that path. Data and
    // log files follow the same scheme.
    if (pDesc->lwCtrlFileSize < 0)
        AG_RAISE(ERR_FZR_BKINFO_FAILURE, "添加控制文件大小失败", pDesc->szCtrlFilePath);
    bk_add(pp, pDesc->szCtrlFilePath, bk_dec(pDesc->lwCtrlFileSize), "添加控制文件大小失败");
    // The file lists go in backwards, so that the dump (which reverses the
    // list) shows them in the control file's order, each size line followed
    // by its path line.
    for (Count_t i = pDesc->nDataFiles; i-- > 0;) {
        const BkInfoFile_t *pFile = &pDesc->pDataFiles[i];
        bk_add(pp, "DataFilePath", pFile->szPath, true, "添加数据文件路径失败");
        bk_add(pp, pFile->szPath, bk_dec(pFile->lwSize), "添加数据文件大小失败");
    }
    for (Count_t i = pDesc->nLogFiles; i-- > 0;) {
        const BkInfoFile_t *pFile = &pDesc->pLogFiles[i];
        bk_add(pp, "LogFilePath", pFile->szPath, true, "添加日志文件路径失败");
        bk_add(pp, pFile->szPath, bk_dec(pFile->lwSize), "添加日志文件大小失败");
    }
    bk_add(pp, "ArchiveLog", bk_bool(pDesc->bArchiveLog), false, "添加数据库是否归档失败");
    // With archiving on the path is mandatory, and a null one raises.
    if (pDesc->bArchiveLog)
        bk_add(pp, "ArchLogFilePath", pDesc->szArchLogPath, false, "添加数据库归档路径失败");
}

// Dumps the list at offset 512 of a block of at most dwBlockLimit bytes,
// pads it with NUL to a multiple of 512 (at least one NUL) and returns the
// block length.
Uint32_t bk_dump_text(const AttrNode *pList, Uint8_t *sBlock, Uint32_t dwTextLimit)
{
    // A text of 100 bytes ends at 612 and gets 412 bytes of padding, a block of 1024. A text of
    // exactly 512 ends at 1024 and gets a full 512 more, so a NUL is present even when the length
    // is already a multiple.
    char *szText = (char *)sBlock + BK_BLOCK_HEADER_SIZE;
    if (!cfgExpToDump(pList, szText, (Int32_t)dwTextLimit, '=', '\n'))
        AG_RAISE(ERR_FZR_BKINFO_FAILURE, "将备份信息链表导出到缓冲区失败", "缓冲区无效或大小不足");
    Uint32_t dwLen = BK_BLOCK_HEADER_SIZE + (Uint32_t)strlen(szText);
    Uint32_t dwPad = BK_BLOCK_HEADER_SIZE - dwLen % BK_BLOCK_HEADER_SIZE;
    memset(sBlock + dwLen, 0, dwPad);
    return dwLen + dwPad;
}

// The checksum covers the complete block with its own field set to zero, so the header must be
// written first and the field cleared before computing. Any later change to the block requires
// sealing it again.
void bk_seal_block(Uint8_t *sBlock, Uint32_t dwLength)
{
    BKWriteBlockHeader(sBlock, dwLength, BK_BLOCK_BKINFO, 0);
    memset(sBlock + BKINFO_CRC_OFFSET, 0, 8);
    kv_put_be64(sBlock + BKINFO_CRC_OFFSET, MyOSComputeCRC(sBlock, dwLength));
}

} // namespace

Uint32_t BKInfoExpBlock(const BkInfoDesc_t *pDesc, Uint8_t *sBuffer, Uint32_t dwBufferSize)
{
    // The smallest usable buffer holds the header and one 512-byte unit of text.
    if (pDesc == nullptr || sBuffer == nullptr || dwBufferSize < 2 * BK_BLOCK_HEADER_SIZE)
        AG_RAISE(ERR_INT_INVALID_PARA);
    memset(sBuffer, 0, BK_BLOCK_HEADER_SIZE);
    Uint32_t dwBlockLen = 0;
    AttrNode *pList = nullptr;
    // The list pointer lives outside the frame so that the cleanup step can free a half-built list
    // when a key raises.
    AGTryFrame(
        [&] {
            bk_build_list(pDesc, &pList);
            // Text and its NUL within 0x7FFE00 bytes and within whole 512-byte
            // units of the buffer, so the padded block fits both.
            Uint32_t dwLimit = (dwBufferSize - BK_BLOCK_HEADER_SIZE) & ~(BK_BLOCK_HEADER_SIZE - 1);
            // Rounding down works because the unit is a power of two: a buffer of 5000 leaves 4488
            // after the header, cut to 4096. A text of 4095 bytes then ends at 4607 and is padded
            // to 4608, still inside the buffer.
            if (dwLimit > BKINFO_MAX_TEXT)
                dwLimit = BKINFO_MAX_TEXT;
            dwBlockLen = bk_dump_text(pList, sBuffer, dwLimit);
            bk_seal_block(sBuffer, dwBlockLen);
        },
        nullptr, [&] { cfgFreeList(pList); });
    return dwBlockLen;
}

// Recreates the state in which bk_seal_block computed the checksum, then restores the stored
// field. The block is modified meanwhile, so it must be writable and not read by others during the
// call.
Uint64_t BKInfoComputeCrc(Uint8_t *sBlock, Uint32_t dwLength)
{
    Uint8_t abySaved[8];
    memcpy(abySaved, sBlock + BKINFO_CRC_OFFSET, 8);
    memset(sBlock + BKINFO_CRC_OFFSET, 0, 8);
    Uint64_t lwCrc = MyOSComputeCRC(sBlock, dwLength);
    memcpy(sBlock + BKINFO_CRC_OFFSET, abySaved, 8);
    return lwCrc;
}

// A stored value of zero is taken as a block without a checksum and accepted without computing
// one.
Bool_t BKInfoCheckCrc(Uint8_t *sBlock, Uint32_t dwLength)
{
    Uint64_t lwStored = kv_get_be64(sBlock + BKINFO_CRC_OFFSET);
    return lwStored == 0 || lwStored == BKInfoComputeCrc(sBlock, dwLength);
}

// Checks length, then checksum, then parses the text. The caller's buffer needs room for dwLength
// + 1 bytes, and the returned list belongs to the caller, who releases it with cfgFreeList.
AttrNode *BKInfoFromBlock(Uint8_t *sBlock, Uint32_t dwLength, const char *szObjectName)
{
    if (sBlock == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    // This has to come before the checksum, which reads dwLength bytes.
    if (!BKBlockLengthValid(BK_BLOCK_BKINFO, dwLength))
        AG_RAISE(ERR_SS_GET_DATA_FAILURE, SS_ERR_READ);
    if (!BKInfoCheckCrc(sBlock, dwLength))
        AG_RAISE(ERR_BR_CRC_FAILURE);
    // The parser gets a C string, so the text is ended even if the block is filled to its last
    // byte.
    sBlock[dwLength] = 0;
    AttrNode *pList = nullptr;
    if (!cfgImpFromDump(&pList, (char *)sBlock + BK_BLOCK_HEADER_SIZE,
                        (Int32_t)(dwLength - BK_BLOCK_HEADER_SIZE), '=', '\n'))
        AG_RAISE(ERR_FZR_BKINFO_FAILURE, "从备份文件头获取备份信息失败",
                 szObjectName != nullptr ? szObjectName : "");
    return pList;
}

// Reads the header first to learn the block length, then the rest, and hands the complete block to
// BKInfoFromBlock. The flags record how far the work got, so the cleanup closes, ends and
// terminates exactly what was begun, in reverse order.
AttrNode *fzr_get_bkinfo(Int32_t nTransType, const char *szObjectName, Uint32_t *pdwBlockLength)
{
    AttrNode *pList = nullptr;
    Uint8_t *sBlock = nullptr;
    char acContext[SS_CONTEXT_SIZE] = {0};
    Uint32_t dwContextSize = sizeof(acContext);
    bool bInit = false, bTxn = false, bOpen = false, bDone = false;
    // Cleared first so that a caller receiving no list also sees a length of 0.
    if (pdwBlockLength != nullptr)
        *pdwBlockLength = 0;
    AGTryFrame(
        [&] {
            Uint32_t dwRc = SSInitialize(nTransType, acContext, &dwContextSize);
            if (dwRc != SS_OK)
                AG_RAISE(ERR_SS_INITIALIZE_FAILURE, dwRc);
            bInit = true;
            dwRc = SSBeginTxn(acContext);
            if (dwRc != SS_OK)
                AG_RAISE(ERR_SS_BEGIN_TXN_FAILURE, dwRc);
            bTxn = true;
            dwRc = SSOpenObjectHead(acContext, szObjectName);
            if (dwRc != SS_OK)
                AG_RAISE(ERR_SS_OPEN_OBJECT_FAILURE, dwRc);
            bOpen = true;

            // The extra byte here and in the realloc below is for the NUL that BKInfoFromBlock
            // appends.
            sBlock = (Uint8_t *)malloc(BK_BLOCK_HEADER_SIZE + 1);
            if (sBlock == nullptr)
                AG_RAISE(ERR_OS_MEMORY_FAILURE);
            Uint32_t dwRead = 0;
            dwRc = SSGetData(acContext, sBlock, BK_BLOCK_HEADER_SIZE, &dwRead, FALSE);
            if (dwRc != SS_OK)
                AG_RAISE(ERR_SS_GET_DATA_FAILURE, dwRc);
            // An object shorter than a header is not an error at this level: the store transaction
            // ends as a success and the result is null. Both callers in this file turn that into
            // an error of their own.
            if (dwRead < BK_BLOCK_HEADER_SIZE) {
                bDone = true; // not even a header: no list
                return;
            }
            // The length is checked before anything is allocated or read by it.
            Uint32_t dwLength = kv_get_be32(sBlock);
            if (!BKBlockLengthValid(BK_BLOCK_BKINFO, dwLength))
                AG_RAISE(ERR_SS_GET_DATA_FAILURE, SS_ERR_READ);
            // A separate pointer is used because a failed realloc leaves the old block allocated,
            // and the cleanup must still free it through sBlock.
            Uint8_t *sGrown = (Uint8_t *)realloc(sBlock, (size_t)dwLength + 1);
            if (sGrown == nullptr)
                AG_RAISE(ERR_OS_MEMORY_FAILURE);
            sBlock = sGrown;
            Uint32_t dwRest = dwLength - BK_BLOCK_HEADER_SIZE;
            if (dwRest > 0) {
                dwRc = SSGetData(acContext, sBlock + BK_BLOCK_HEADER_SIZE, dwRest, &dwRead, FALSE);
                if (dwRc != SS_OK)
                    AG_RAISE(ERR_SS_GET_DATA_FAILURE, dwRc);
                // Unlike the header, a short read here is an error, since the header promised this
                // many bytes.
                if (dwRead != dwRest)
                    AG_RAISE(ERR_SS_GET_DATA_FAILURE, SS_ERR_READ);
            }
            // Nothing after this raises, so the cleanup does not need to free the list.
            pList = BKInfoFromBlock(sBlock, dwLength, szObjectName);
            if (pdwBlockLength != nullptr)
                *pdwBlockLength = dwLength;
            bDone = true;
        },
        nullptr,
        [&] {
            free(sBlock);
            if (bOpen)
                SSCloseObject(acContext);
            if (bTxn)
                SSEndTxn(acContext, bDone ? SS_TXN_SUCCESS : SS_TXN_FAILURE);
            if (bInit)
                SSTerminate();
        });
    return pList;
}

void query_bkinfo(const char *szObjectName)
{
    if (szObjectName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    AttrNode *pList = nullptr;
    AGTryFrame(
        [&] {
            // Always read as a file, whatever the configured store type.
            pList = fzr_get_bkinfo(SS_TYPE_FILE, szObjectName);
            // A null list means the file is shorter than one block header.
            if (pList == nullptr)
                AG_RAISE(ERR_FZR_BKINFO_FAILURE, "获取属性列表失败", szObjectName);
            cfgExpToStdout(pList, '=', '\n');
            fflush(stdout);
        },
        nullptr, [&] { cfgFreeList(pList); });
}

Bool_t get_time_str(const char *szFileName, char *szOut)
{
    static const char kSuffix[] = ".fzrbk";
    const size_t nSuffix = sizeof(kSuffix) - 1;
    if (szFileName == nullptr || szOut == nullptr)
        return FALSE;
    size_t nLen = strlen(szFileName);
    // Underscore, 8 digits, underscore, 6 digits and the suffix take 22 characters. The minimum of
    // 23 asks for at least one in front and keeps the negative indexes below inside the name.
    if (nLen < 23 || strcmp(szFileName + nLen - nSuffix, kSuffix) != 0)
        return FALSE;
    const char *pEnd = szFileName + nLen - nSuffix; // the "." of the suffix
    // Just the form is checked: month 13 passes here and is left to TimeFromStr.
    auto digits = [](const char *p, size_t n) {
        for (size_t i = 0; i < n; i++)
            if (p[i] < '0' || p[i] > '9')
                return false;
        return true;
    };
    // ..._YYYYMMDD_HHMMSS.fzrbk
    if (!digits(pEnd - 6, 6) || pEnd[-7] != '_' || !digits(pEnd - 15, 8) || pEnd[-16] != '_')
        return FALSE;
    // From db_YYYYMMDD_HHMMSS.fzrbk this copies YYYYMMDD_HHMMSS. No NUL is added, so the caller
    // provides it.
    memcpy(szOut, pEnd - 15, 8);
    szOut[8] = '_';
    memcpy(szOut + 9, pEnd - 6, 6);
    return TRUE;
}

// Reads the block, changes one value and writes the block back at its old length, so the backup
// data behind it stays where it is. All checks and the dump come before the file is opened for
// writing, so a failure up to there leaves the file unchanged.
void BKInfoUpdateEndLsn(const char *szBackupFile, Lsn_t lsnEnd)
{
    if (szBackupFile == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    AttrNode *pList = nullptr;
    Uint8_t *sBlock = nullptr;
    Int64_t hFile = -1;
    AGTryFrame(
        [&] {
            Uint32_t dwOldLength = 0;
            pList = fzr_get_bkinfo(SS_TYPE_FILE, szBackupFile, &dwOldLength);
            if (pList == nullptr)
                AG_RAISE(ERR_CFG_FAILURE, "从备份对象头获取备份信息失败", szBackupFile);
            cfgSetAttrVal(pList, "EndLSN", std::to_string((Int64_t)lsnEnd).c_str());

            // The largest block size is allocated, so every length accepted by the reader fits.
            sBlock = OSVirtualAlloc(BK_BLOCK_MAX_SIZE);
            if (sBlock == nullptr)
                AG_RAISE(ERR_OS_MEMORY_FAILURE);
            // The block keeps its length: the text and one NUL must fit in it.
            Uint32_t dwLimit = dwOldLength - BK_BLOCK_HEADER_SIZE;
            if (dwLimit > BKINFO_MAX_TEXT)
                dwLimit = BKINFO_MAX_TEXT;
            char *szText = (char *)sBlock + BK_BLOCK_HEADER_SIZE;
            // A longer number uses up padding: going from 999 to 1000 takes one byte more. If the
            // padding cannot absorb the growth, the dump fails and the update raises.
            if (!cfgExpToDump(pList, szText, (Int32_t)dwLimit, '=', '\n'))
                AG_RAISE(ERR_FZR_BKINFO_FAILURE, "将备份信息链表导出到缓冲区失败", "缓冲区无效或大小不足");
            Uint32_t dwTextEnd = BK_BLOCK_HEADER_SIZE + (Uint32_t)strlen(szText);
            // Clears everything from the end of the text to the old block end; these bytes are
            // covered by the checksum as well.
            memset(sBlock + dwTextEnd, 0, dwOldLength - dwTextEnd);
            bk_seal_block(sBlock, dwOldLength);

            // The file is opened without truncation, which would destroy the backup data after the
            // block.
            hFile = MyOSCreateFile(szBackupFile, O_WRONLY, O_CREAT, 0600);
            if (hFile == -1)
                AG_RAISE(ERR_OS_FILE_FAILURE, "打开数据文件失败", szBackupFile, errno);
            Uint32_t dwDone = 0;
            // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
            // An interrupted call is repeated, while a result of 0 counts as failure, as retrying
            // it might not end.
            while (dwDone < dwOldLength) {
                Int64_t n = MyOSWriteFile(hFile, sBlock + dwDone, dwOldLength - dwDone);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    AG_RAISE(ERR_OS_FILE_FAILURE, "更新数据文件头失败", szBackupFile, errno);
                dwDone += (Uint32_t)n;
            }
        },
        nullptr,
        [&] {
            // Runs after success and failure alike; the initial values of the buffer and the
            // handle tell which of them were obtained.
            cfgFreeList(pList);
            if (sBlock != nullptr)
                OSVirtualFree(sBlock);
            if (hFile != -1)
                MyOSCloseFile(hFile);
        });
}
