// The restore state machine (see fzr_restore.h).
#include "src/control/fzr_restore.h"

#include <errno.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/ag_attrlist.h"
#include "agent/ag_config.h"
#include "agent/ag_elog.h"
#include "agent/ag_enum.h"
#include "agent/ag_error.h"
#include "agent/ag_protocol.h"
#include "agent/ag_string.h"
#include "agent/ag_sysinfo.h"
#include "agent/ag_timestr.h"
#include "os/bytes.h"
#include "src/bkinfo/bk_info.h"
#include "src/bkinfo/bk_records.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/ctrl_lockfile.h"
#include "src/control/ctrl_transfer.h"
#include "src/control/fzr_backup.h"
#include "src/control/fzr_recovery.h"
#include "src/control/fzr_sections.h"
#include "src/control/fzr_site_image.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_aio.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/sm.h"
#include "src/utils/util/pathcfg.h"

extern char **environ;

namespace {

// Offset, in a control-file block, of the current log version of the
// database descriptor (block 0 of the control file, descriptor at 16, the
// version at 24 within it).
constexpr Size_t FZR_CRF_BLOCK_LVN = 512 + 16 + 24;

// Buffer pages of an engine started only to mount (fzr_start_engine).
constexpr Count_t FZR_MOUNT_ONLY_PAGES = 64;

RsStateP_t fzr_rs(Handle_t h)
{
    if (h == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    return static_cast<RsStateP_t>(h);
}

bool fzr_type_in(const RsState_t *p, std::initializer_list<Uint32_t> l)
{
    for (Uint32_t n : l)
        if (p->dwRestoreType == n)
            return true;
    return false;
}

char *fzr_dup(const char *sz)
{
    char *p = strdup(sz != nullptr ? sz : "");
    if (p == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    return p;
}

void fzr_free_list(RsStateP_t p)
{
    free_file_list(p->pFileList);
    p->pFileList = p->pFileCursor = nullptr;
}

// Step 2: the backup-information block checked against this restore.
void fzr_read_bkinfo(RsStateP_t p, Uint8_t *sBlock, Uint32_t dwLength, Bool32_t *pbCompress)
{
    if (!BKInfoCheckCrc(sBlock, dwLength))
        AG_RAISE(ERR_BR_CRC_FAILURE);
    std::string strText(reinterpret_cast<const char *>(sBlock) + BK_BLOCK_HEADER_SIZE,
                        dwLength - BK_BLOCK_HEADER_SIZE);
    AttrNode *pList = nullptr;
    AGTryFrame(
        [&] {
            if (!cfgImpFromDump(&pList, strText.data(), (Int32_t)strText.size(), '=', '\n'))
                AG_RAISE(ERR_FZR_BKINFO_FAILURE, "从备份文件头获取备份信息失败", "解析为属性链表时失败");
            const char *szName = cfgGetAttrVal(pList, "DatabaseName");
            if ((szName == nullptr) != (p->szDatabaseName == nullptr) ||
                (szName != nullptr && strcmp(szName, p->szDatabaseName) != 0))
                AG_RAISE(ERR_BR_DBNAME_NOMATH);
            if (p->szDatabaseEnc == nullptr) {
                const char *szEnc = cfgGetAttrVal(pList, "DatabaseEnc");
                if (szEnc == nullptr)
                    AG_RAISE(ERR_FZR_BKINFO_FAILURE, "从备份文件头获取备份信息失败", "缺少DatabaseEnc");
                p->szDatabaseEnc = fzr_dup(szEnc);
            }
            const char *szMode = cfgGetAttrVal(pList, "BackupMode");
            const Int32_t nMode = szMode != nullptr ? EnumStrToInt(g_epBKMode, szMode) : -1;
            p->dwBackupMode = nMode > 0 ? (Uint32_t)nMode : 0;
            const char *szLsn = cfgGetAttrVal(pList, "BackupLSN");
            p->lsnBackup = szLsn != nullptr ? (Lsn_t)strtoll(szLsn, nullptr, 10) : 0;
            const char *szHa = cfgGetAttrVal(pList, "BackupForHa");
            p->bForHa = szHa != nullptr && BoolFromStr(szHa) == TRUE ? TRUE : FALSE;
            const char *szCompress = cfgGetAttrVal(pList, "Compress");
            if (pbCompress != nullptr)
                *pbCompress = szCompress != nullptr && BoolFromStr(szCompress) == TRUE ? TRUE : FALSE;
            if (fzr_type_in(p, {AG_RSMODE_TIME_POINT, AG_RSMODE_TIME_POINT_LAST})) {
                const char *szTime = cfgGetAttrVal(pList, "BackupTime");
                if (szTime == nullptr || SecondTimeFromStr(szTime) > p->tmTimePoint)
                    AG_RAISE(ERR_PAR_INVALID_TIME_PARSE);
            }
        },
        nullptr, [&] { cfgFreeList(pList); });
}

// Step 3: the control file laid down or checked, then relocated.
void fzr_control_file(RsStateP_t p, const Uint8_t *sBlock)
{
    const bool bLayDown = fzr_type_in(p, {AG_RSMODE_BACKUP_POINT, AG_RSMODE_BACKUP_POINT_LAST}) ||
                          (fzr_type_in(p, {5, 6, 7, 8}) && p->lsnArchive == 0);
    if (bLayDown) {
        imp_crfdata(p->szCtrlFilePath, sBlock);
    } else {
        BKBlockHeader_t h;
        BKReadBlockHeader(sBlock, &h);
        if (h.wType != BK_BLOCK_CRFDATA || h.dwLength < FZR_CRF_BLOCK_LVN + 8)
            AG_RAISE(ERR_FZR_INVALID_METADATA, "数据块非控制文件块", "备份文件可能已损坏");
        const DatabaseDesc_t *pDb = crf_get_database_desc(p->szCtrlFilePath, FALSE);
        if (pDb->lwCurrentLVN != kv_get_le64(sBlock + FZR_CRF_BLOCK_LVN))
            AG_RAISE(ERR_FZR_CRF_FAILURE, "备份文件LVN与控制文件中LVN不一致");
    }
    if (fzr_type_in(p, {AG_RSMODE_BACKUP_POINT, AG_RSMODE_BACKUP_POINT_LAST}))
        alter_path_in_crf(p->szCtrlFilePath, p->szDataPath, p->szLogPath, p->szArchPath, p->pBrPara);
}

// The engine settings that a start-up reads and an engine mounted only for
// its control file needs little of, saved and put back by scope.
struct FzrStartupSettings {
    Count_t dwPages = DB_CFG_BUF_DATA_BUFFER_PAGES;
    Count_t dwReaders = DB_CFG_OS_AIO_READ_THREAD_COUNT;
    Count_t dwWriters = DB_CFG_OS_AIO_WRITE_THREAD_COUNT;
    Count_t dwRscInit = DB_CFG_RESOURCE_INIT_SIZE;
    Count_t dwRscExtend = DB_CFG_RESOURCE_FIRST_EXTEND_LENGTH;
    ~FzrStartupSettings()
    {
        DB_CFG_BUF_DATA_BUFFER_PAGES = dwPages;
        DB_CFG_OS_AIO_READ_THREAD_COUNT = dwReaders;
        DB_CFG_OS_AIO_WRITE_THREAD_COUNT = dwWriters;
        DB_CFG_RESOURCE_INIT_SIZE = dwRscInit;
        DB_CFG_RESOURCE_FIRST_EXTEND_LENGTH = dwRscExtend;
    }
};

// Step 6: the engine started and mounted on the restored control file.
//
// A restore of a type without "_last" never opens the database: the engine
// is mounted only for its control file (step 7 reads the descriptor) and
// shut down at the end block, so its buffer pool, the pool's resource locks
// and the asynchronous-I/O handlers stay unused.  Such a restore starts it
// with a pool of FZR_MOUNT_ONLY_PAGES, as many resource locks and one
// handler each way, instead of laying out and tearing down a pool of -B
// pages (64 MiB by default) and 65536 locks for nothing; the settings,
// -B's pages included, are put back once it has started.
void fzr_start_engine(RsStateP_t p)
{
    if (p->dwBufferPages > 0)
        DB_CFG_BUF_DATA_BUFFER_PAGES = p->dwBufferPages;
    if (SMGetDatabaseState() != SM_STATE_NOT_STARTED)
        return;
    Bool_t bStarted = FALSE;
    {
        const FzrStartupSettings saved;
        if (fzr_type_in(p, {AG_RSMODE_BACKUP_POINT, AG_RSMODE_FULL, AG_RSMODE_FULL_IGNORE_ERROR,
                            AG_RSMODE_TIME_POINT})) {
            DB_CFG_BUF_DATA_BUFFER_PAGES = FZR_MOUNT_ONLY_PAGES;
            DB_CFG_RESOURCE_INIT_SIZE = DB_CFG_BUF_DATA_BUFFER_PAGES + 1;
            DB_CFG_RESOURCE_FIRST_EXTEND_LENGTH = DB_CFG_RESOURCE_INIT_SIZE / 16 + 1;
            DB_CFG_OS_AIO_READ_THREAD_COUNT = DB_CFG_OS_AIO_WRITE_THREAD_COUNT = 1;
        }
        bStarted = SMStartupInstance();
    }
    if (!bStarted)
        AG_RAISE(ERR_FZR_SM_FAILURE, ELOGGetLastErrorMsg());
    if (!SMMountDatabase(p->szCtrlFilePath))
        AG_RAISE(ERR_FZR_SM_FAILURE, ELOGGetLastErrorMsg());
}

// Step 7, when a recovery is to run: the restart LSN set to its begin, the
// database opened without instance recovery, and the recovery begun.
void fzr_begin_media_recovery(RsStateP_t p)
{
    RecoveryMethod m;
    const Lsn_t lsnRestrict = get_recovery_end_lsn(p, &m);
    fzr_free_list(p);
    if (!CRFSetDatabaseRestartLSN(p->lsnRecoveryBegin))
        AG_RAISE(ERR_FZR_CRF_FAILURE, ELOGGetLastErrorMsg());
    if (!SMDismountDatabase() || !SMMountDatabase(p->szCtrlFilePath) || !SMOpenDatabase(FALSE, FALSE))
        AG_RAISE(ERR_FZR_SM_FAILURE, ELOGGetLastErrorMsg());
    p->hRecovery = SMBeginRecovery(p->lsnRecoveryBegin, lsnRestrict, &m);
    const std::string strAudit = "beginLsn is " + std::to_string((Int64_t)p->lsnRecoveryBegin) +
                                 ", endLsn is " + std::to_string((Int64_t)lsnRestrict) + "\n";
    AGWriteAuditInfo(strAudit.c_str());
    if (p->hRecovery == nullptr)
        AG_RAISE(ERR_FZR_SM_FAILURE, ELOGGetLastErrorMsg());
}

// Step 8: the backup's archive logs replayed (or, for a standby backup
// restored to its end, written into the online log). The recovery ends at
// the end block, when it finished, or on a failure: its temporary files go,
// its handle is ended, and, unless a failure is on its way, the database is
// closed and the restore goes on at step 11.
void fzr_recovery_block(RsStateP_t p, const Uint8_t *sBlock, const BKBlockHeader_t &h)
{
    RecoveryState_t eAnswer = RECOVERY_FAILED;
    bool bDone = false;
    AGTryFrame(
        [&] {
            eAnswer = p->dwRestoreType == AG_RSMODE_BACKUP_POINT_LAST && p->bForHa
                          ? imp_aldata_to_ol(p, sBlock)
                          : imp_aldata(p, sBlock);
            bDone = true;
        },
        nullptr,
        [&] {
            if (h.wType != BK_BLOCK_END && bDone && eAnswer != RECOVERY_FINISHED)
                return;
            fzr_end_media_recovery(p);
            if (bDone) {
                (void)SMCloseDatabase(0, FALSE);
                p->dwStep = 11;
            }
        });
}

// Starts the service registration program of the home without a shell and
// without waiting for it; a child that cannot be made is only logged. The
// child runs with this process's own user: the command never raises its
// privileges for it. A program path over the limit is refused, not cut.
void fzr_start_registration(const char *szHome, const char *szName)
{
    const size_t n = strlen(szHome);
    std::string strProgram =
        std::string(szHome) + (n > 0 && szHome[n - 1] == '/' ? "bin/fenlo" : "/bin/fenlo");
    if (strProgram.size() > 62) {
        AGWriteAuditInfo("创建子进程失败");
        return;
    }
    const char *argv[] = {"fenlo", "-o", "install", "-d", szName, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, strProgram.c_str(), nullptr, nullptr, const_cast<char *const *>(argv), environ) !=
        0)
        AGWriteAuditInfo("创建子进程失败");
}

// A restore that ended early leaves no engine running: a recovery still
// under way is ended (its temporary files removed), the database closed,
// dismounted and the engine shut down.
void fzr_stop_engine(RsStateP_t p)
{
    if (p->dwStep == 8)
        fzr_end_media_recovery(p);
    const Mode_t dwState = SMGetDatabaseState();
    if (dwState >= SM_STATE_OPEN)
        (void)SMCloseDatabase(0, FALSE);
    if (dwState >= SM_STATE_MOUNTED)
        (void)SMDismountDatabase();
    if (dwState >= SM_STATE_STARTED)
        (void)SMShutdownInstance();
}

} // namespace

RsStateP_t new_rsstate(const RsPara_t *pPara)
{
    if (pPara == nullptr || pPara->szDatabaseName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    RsStateP_t p = static_cast<RsStateP_t>(calloc(1, sizeof(RsState_t)));
    if (p == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    AGTryFrame(
        [&] {
            if (pPara->nTransType != AG_SSTYPE_FILE || pPara->nRestoreType == AG_RSMODE_SITE_IMAGE) {
                // A pipe is read once, by the transfer: its backup
                // information is checked against -d at step 2, which also
                // takes the encoding from it.
                p->szDatabaseName = fzr_dup(pPara->szDatabaseName);
            } else {
                AttrNode *pList = fzr_get_bkinfo(AG_SSTYPE_FILE, pPara->szBackupFile);
                if (pList == nullptr)
                    AG_RAISE(ERR_CFG_FAILURE, "从备份对象头获取备份信息失败",
                             pPara->szBackupFile != nullptr ? pPara->szBackupFile : "");
                AGTryFrame(
                    [&] {
                        // The name the backup carries names the files this
                        // restore writes: it must be a valid name, and the
                        // one the restore was asked for.
                        const char *szName = cfgGetAttrVal(pList, "DatabaseName");
                        if (szName == nullptr || !AGCheckDatabaseName(szName))
                            AG_RAISE(ERR_FZR_BKINFO_FAILURE, "备份文件中的数据库名无效",
                                     szName != nullptr ? szName : "");
                        if (strcmp(szName, pPara->szDatabaseName) != 0)
                            AG_RAISE(ERR_BR_DBNAME_NOMATH);
                        p->szDatabaseName = fzr_dup(szName);
                        const char *szEnc = cfgGetAttrVal(pList, "DatabaseEnc");
                        if (szEnc == nullptr)
                            AG_RAISE(ERR_OS_MEMORY_FAILURE);
                        p->szDatabaseEnc = fzr_dup(szEnc);
                    },
                    nullptr, [&] { cfgFreeList(pList); });
            }
            p->szHome = fzr_get_fzr_home();
            p->szCtrlFilePath = get_rs_crf_path(p->szHome, p->szDatabaseName);
            p->szDataPath = pPara->szDataPath;
            p->szLogPath = pPara->szOnlineLogPath;
            p->szArchPath = pPara->szArchLogPath;
            p->szParaFile = pPara->szParaFile;
            p->dwRestoreType = (Uint32_t)pPara->nRestoreType;
            p->tmTimePoint = (Time_t)pPara->tmTimePoint;
            p->dwBufferPages = pPara->nBufferPages > 0 ? (Uint32_t)pPara->nBufferPages : 0;
            if (pPara->szParaFile != nullptr)
                p->pBrPara = imp_brpara_from_file(pPara->szParaFile);
            if (p->pBrPara != nullptr &&
                fzr_type_in(p, {AG_RSMODE_BACKUP_POINT, AG_RSMODE_BACKUP_POINT_LAST})) {
                for (Int32_t i = 0; i < p->pBrPara->ptFileCount.dwValue; ++i) {
                    const BrParaEntry_t &e = p->pBrPara->pEntries[i];
                    if (e.ptType.dwValue != 1 || e.ptOldPath.szText == nullptr ||
                        e.ptOldPath.szText[0] == '\0')
                        continue;
                    if (e.ptNewPath.szText != nullptr) {
                        char szNew[260];
                        replace_file_path(p->szCtrlFilePath, e.ptNewPath.szText, szNew, sizeof szNew, 0);
                        for (char *c = szNew; *c != '\0'; ++c)
                            if (*c == '\\')
                                *c = '/';
                        free(p->szCtrlFilePath);
                        p->szCtrlFilePath = fzr_dup(szNew);
                    }
                    break;
                }
            }
            AgentConfig *pCfg = cfgGetCfgAttr(FALSE);
            if (pCfg == nullptr)
                AG_RAISE(ERR_CFG_GET_CFG_ATTR_FAILURE, "获取agent参数配置失败");
            p->bRegisterService =
                pCfg->AUTO_REGISTER_SERVICE != nullptr && BoolFromStr(pCfg->AUTO_REGISTER_SERVICE) == TRUE
                    ? TRUE
                    : FALSE;
            p->dwLastRecovery = RECOVERY_FAILED;
            p->bAlToOlFirst = TRUE;
            p->dwAlToOlAnswer = RECOVERY_FAILED;
            p->dwStep = 1;
        },
        [&] {
            free_rsstate(p);
            AG_RERAISE();
        },
        nullptr);
    return p;
}

void free_rsstate(RsStateP_t p)
{
    if (p == nullptr)
        return;
    free(p->szCtrlFilePath);
    free(p->szOwnedArchPath);
    free(p->szDatabaseName);
    free(p->szDatabaseEnc);
    free_brpara(p->pBrPara);
    free_file_list(p->pFileList);
    fzr_abandon_data_file(p);
    free(p);
}

Handle_t fzr_begin_restore(const RsPara_t *pPara)
{
    if (pPara == nullptr || pPara->szDatabaseName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    if (!OSInitialize())
        AG_RAISE(ERR_FZR_OS_INIT_FAILURE, ELOGGetLastErrorMsg());
    RsStateP_t p = nullptr;
    AGTryFrame(
        [&] {
            if (!OSSocketInit()) {
                const int nErr = errno;
                AG_RAISE(ERR_OS_SOCKET_FAILURE, "初始化socket失败", nErr);
            }
            p = new_rsstate(pPara);
            if (p->dwRestoreType >= AG_RSMODE_FULL && p->dwRestoreType <= AG_RSMODE_TIME_POINT_LAST) {
                Handle_t h = OSOpenFile(p->szCtrlFilePath, 512, TRUE);
                if (h != nullptr) {
                    OSCloseFile(h);
                    p->lsnArchive = crf_get_database_desc(p->szCtrlFilePath, TRUE)->lsnArchiveLSN;
                } else if (fzr_type_in(p, {AG_RSMODE_FULL, AG_RSMODE_FULL_LAST})) {
                    AG_RAISE(ERR_FZR_CRF_FAILURE, "控制文件不存在");
                }
            }
            errno = 0;
            if (GetDBRunState(p->szDatabaseName, FALSE)) {
                if (errno == ENOSPC)
                    AG_RAISE(ERR_OS_NO_SPACE);
                AG_RAISE(ERR_FZR_DATABASE_RUNNING);
            }
            if (p->dwRestoreType == AG_RSMODE_SITE_IMAGE) {
                // The image is laid down here; the end records the database.
                fzr_site_image_restore(p, pPara->szBackupFile);
                p->dwStep = 11;
                return;
            }
            p->dwStep = 2;
        },
        [&] {
            free_rsstate(p);
            ReleaseDBLock();
            OSDestroy();
            AG_RERAISE();
        },
        nullptr);
    return p;
}

void fzr_build_ollog(RsStateP_t p)
{
    if (!fzr_type_in(
            p, {AG_RSMODE_BACKUP_POINT_LAST, AG_RSMODE_FULL_LAST_IGNORE_ERROR, AG_RSMODE_TIME_POINT_LAST}))
        return;
    FileListEntryP_t pList = get_ollist(p->szCtrlFilePath, FALSE);
    AGTryFrame(
        [&] {
            if (pList == nullptr)
                AG_RAISE(ERR_FZR_LOG_FAILURE, "从控制文件中获取日志文件失败");
            bool bRebuild = p->dwRestoreType == AG_RSMODE_BACKUP_POINT_LAST;
            for (FileListEntryP_t e = pList; e != nullptr && !bRebuild; e = e->next) {
                Handle_t h = OSOpenFile(e->lgDesc.szPath, 512, TRUE);
                if (h == nullptr)
                    bRebuild = true;
                else
                    OSCloseFile(h);
            }
            if (!bRebuild)
                return;
            for (FileListEntryP_t e = pList; e != nullptr; e = e->next)
                if (!SMDropLogGroup(e->lgDesc.wFileId))
                    AG_RAISE(ERR_FZR_LOG_FAILURE, ELOGGetLastErrorMsg());
            for (FileListEntryP_t e = pList; e != nullptr; e = e->next)
                if (!SMCreateLogGroup(&e->lgDesc))
                    AG_RAISE(ERR_FZR_LOG_FAILURE, ELOGGetLastErrorMsg());
        },
        nullptr, [&] { free_file_list(pList); });
}

void fzr_imp_bkdata(Handle_t hState, Uint8_t *sBlock, Bool32_t *pbCompress)
{
    RsStateP_t p = fzr_rs(hState);
    if (sBlock == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    BKBlockHeader_t h;
    BKReadBlockHeader(sBlock, &h);
    for (;;) {
        switch (p->dwStep) {
        case 2:
            if (h.wType == BK_BLOCK_BKINFO)
                fzr_read_bkinfo(p, sBlock, h.dwLength, pbCompress);
            p->dwStep = 3;
            return;
        case 3:
            fzr_control_file(p, sBlock);
            p->dwStep = 4;
            return;
        case 4:
            p->pFileList = p->pFileCursor = get_dflist(p->szCtrlFilePath, TRUE, (Int32_t)p->dwBackupMode);
            p->pFileCursor = nullptr; // imp_dfdata looks each file up by id
            p->dwStep = 5;
            continue;
        case 5:
            imp_dfdata(p, sBlock);
            if (h.wType == BK_BLOCK_DFDATA)
                return;
            p->dwStep = 6;
            continue;
        case 6:
            fzr_start_engine(p);
            if (p->dwRestoreType == AG_RSMODE_BACKUP_POINT_LAST && h.wType == BK_BLOCK_END &&
                !SMSetDatabaseLVN())
                AG_RAISE(ERR_FZR_SM_FAILURE, ELOGGetLastErrorMsg());
            if (!(h.wType == BK_BLOCK_OLDATA && p->bForHa)) {
                fzr_build_ollog(p);
                p->dwStep = 7;
                continue;
            }
            if (p->dwRestoreType != AG_RSMODE_BACKUP_POINT_LAST)
                return; // consumed; the step stays 6
            fzr_free_list(p);
            p->pFileList = get_ollist(p->szCtrlFilePath, FALSE);
            p->pFileCursor = nullptr;
            p->dwStep = 10;
            continue;
        case 10:
            imp_oldata(p, sBlock);
            if (h.wType == BK_BLOCK_OLDATA)
                return;
            p->dwStep = 7;
            continue;
        case 7:
            p->dwStep = get_redo_al_step(p, sBlock);
            if (p->dwStep == 11)
                continue;
            fzr_begin_media_recovery(p);
            p->dwStep = 8;
            if (h.wType == BK_BLOCK_LSN)
                return;
            continue; // a stopped database's backup: the end block goes on
        case 8:
            fzr_recovery_block(p, sBlock, h);
            if (p->dwStep == 11)
                continue;
            return;
        case 11:
            if (h.wType == BK_BLOCK_END) {
                fzr_free_list(p);
                if (SMGetDatabaseState() != SM_STATE_NOT_STARTED) {
                    (void)SMDismountDatabase();
                    (void)SMShutdownInstance();
                }
                if (p->dwBackupMode == AG_BKMODE_FULL)
                    fzr_update_base_lsn_id(p->szHome, p->szDatabaseName, "0");
            }
            return;
        default:
            return;
        }
    }
}

void fzr_end_restore(Handle_t hState)
{
    if (hState == nullptr)
        return;
    RsStateP_t p = static_cast<RsStateP_t>(hState);
    bool bCfg = false;
    AGTryFrame(
        [&] {
            if (p->dwStep != 11) {
                // A notice or warning raised on the way (a restored archive
                // file, say) is no result: only an error stands for the
                // stream that ended early.
                if (!AGErrcodeIsError(AGGetLastErrorCode()))
                    AG_RAISE(ERR_BR_WRONG_END_CONDITION, "备份文件不完整或已损坏");
                return;
            }
            const size_t n = strlen(p->szHome);
            const char *szSep = n > 0 && p->szHome[n - 1] == '/' ? "" : "/";
            const std::string strConf = std::string(p->szHome) + szSep + "admin/system.conf";
            bCfg = true;
            if (!CFGInitialize(strConf.c_str()))
                AG_RAISE(ERR_FZR_CFG_FAILURE, "解析系统配置文件失败", strConf.c_str());
            std::string strCfgPath = std::string(p->szHome) + szSep + "admin/" + p->szDatabaseName + ".conf";
            std::string strCtl = p->szCtrlFilePath;
            for (char &c : strCfgPath)
                if (c == '\\')
                    c = '/';
            for (char &c : strCtl)
                if (c == '\\')
                    c = '/';
            if (strCfgPath.size() > 258 ||
                !CFGInsertPath(p->szDatabaseName, p->szDatabaseEnc, strCtl.c_str(), strCfgPath.c_str()) ||
                !CFGSetDefaultDBName(p->szDatabaseName))
                AG_RAISE(ERR_FZR_CFG_FAILURE, "解析系统配置文件失败", strConf.c_str());
            if (p->bRegisterService &&
                fzr_type_in(p, {AG_RSMODE_BACKUP_POINT_LAST, AG_RSMODE_FULL_LAST,
                                AG_RSMODE_FULL_LAST_IGNORE_ERROR, AG_RSMODE_TIME_POINT_LAST}))
                fzr_start_registration(p->szHome, p->szDatabaseName);
            if (p->dwRestoreType == AG_RSMODE_SITE_IMAGE) {
                printf("restore database %s finish！\n", p->szDatabaseName);
                fflush(stdout);
            }
        },
        nullptr,
        [&] {
            fzr_stop_engine(p);
            free_rsstate(p);
            ReleaseDBLock();
            if (bCfg)
                CFGFinalize();
            OSDestroy();
        });
}

namespace {

const CtrlRestoreConsumer_t FZR_RESTORE_CONSUMER = {fzr_begin_restore, fzr_imp_bkdata, fzr_end_restore};

} // namespace

void fzr_restore_database(const RsPara_t *pRsPara)
{
    if (pRsPara != nullptr && pRsPara->nRestoreType == AG_RSMODE_SITE_IMAGE) {
        // A site image is a folder, not a stream: the begin lays it down and
        // the end records the database, with no transfer between them.
        fzr_end_restore(fzr_begin_restore(pRsPara));
        return;
    }
    ctrl_restore_transfer(pRsPara, &FZR_RESTORE_CONSUMER);
}
