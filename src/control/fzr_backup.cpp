// The backup state machine (see fzr_backup.h).
#include "src/control/fzr_backup.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "agent/ag_elog.h"
#include "agent/ag_enum.h"
#include "agent/ag_error.h"
#include "agent/ag_home.h"
#include "agent/ag_protocol.h"
#include "agent/ag_string.h"
#include "agent/ag_sysinfo.h"
#include "agent/ag_uuid.h"
#include "client/flq.h"
#include "src/bkinfo/bk_info.h"
#include "src/bkinfo/bk_records.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/ctrl_lockfile.h"
#include "src/control/ctrl_notify.h"
#include "src/control/ctrl_transfer.h"
#include "src/control/fzr_incr_pages.h"
#include "src/control/fzr_sections.h"
#include "src/control/fzr_site_image.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_vmem.h"
#include "src/storage/sm.h"

namespace {

const char *fzr_stage_name(Int32_t nStage)
{
    const char *sz = EnumIntToStr(g_epBKStage, nStage);
    return sz != nullptr ? sz : "";
}

bool fzr_is_stage(const BkState_t *p, std::initializer_list<Int32_t> l)
{
    for (Int32_t n : l)
        if (p->nStage == n)
            return true;
    return false;
}

BkStateP_t fzr_state(Handle_t h)
{
    if (h == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    return static_cast<BkStateP_t>(h);
}

// Stages "lsn" and "al" continue an object that the stage "df" began: its
// first block must name this database, its verify code and mode.
void fzr_continue_object(BkStateP_t p, const BkPara_t *pPara)
{
    AttrNode *pList = fzr_get_bkinfo(AG_SSTYPE_FILE, pPara->szBackupFile);
    if (pList == nullptr)
        AG_RAISE(ERR_BR_WRONG_STAGE, fzr_stage_name(p->nStage));
    AGTryFrame(
        [&] {
            const char *szName = cfgGetAttrVal(pList, "DatabaseName");
            if (szName == nullptr || strcmp(szName, pPara->szDatabaseName) != 0)
                AG_RAISE(ERR_BR_DBNAME_NOMATH);
            p->szDatabaseEnc = get_bk_crf_enc(p->szHome, pPara->szDatabaseName);
            if (p->szDatabaseEnc == nullptr)
                AG_RAISE(ERR_CFG_FAILURE, "获取数据库的字符集编码失败", pPara->szDatabaseName);
            p->szCtrlFilePath = get_bk_crf_path(p->szHome, pPara->szDatabaseName);
            p->lwVerifyCode = (Int64_t)get_database_verify_code(p->szCtrlFilePath);
            const char *szCode = cfgGetAttrVal(pList, "DatabaseVerifyCode");
            if (szCode == nullptr || OSatoi64(szCode) != p->lwVerifyCode)
                AG_RAISE(ERR_BR_DBNAME_NOMATH);
            const char *szMode = cfgGetAttrVal(pList, "BackupMode");
            if (szMode == nullptr || EnumStrToInt(g_epBKMode, szMode) != pPara->nBackupMode)
                AG_RAISE(ERR_PAR_INVALID_BACKUP_MODE);
            auto num = [&](const char *szKey) {
                const char *v = cfgGetAttrVal(pList, szKey);
                return v != nullptr ? OSatoi64(v) : 0;
            };
            p->lsnBackup = (Lsn_t)num("BackupLSN");
            const char *szId = cfgGetAttrVal(pList, "BackupID");
            p->szBackupId = strdup(szId != nullptr ? szId : "");
            p->lsnBaseBackup = (Lsn_t)num("BaseBackupLSN");
            p->lsnBegin = (Lsn_t)num("BeginLSN");
            const char *szArch = cfgGetAttrVal(pList, "ArchiveLog");
            p->bArchiveLog = szArch != nullptr && BoolFromStr(szArch) == TRUE ? TRUE : FALSE;
            p->scnBackup = (Uint64_t)num("BackupSCN");
            p->scnBaseBackup = (Uint64_t)num("BaseBackupSCN");
            if (p->nStage == AG_BKSTAGE_AL) {
                p->lsnEnd = (Lsn_t)num("EndLSN");
                if (p->lsnEnd == 0)
                    AG_RAISE(ERR_BR_WRONG_STAGE, fzr_stage_name(p->nStage));
            }
        },
        nullptr, [&] { cfgFreeList(pList); });
}

// Runs fn and settles whatever it raises: for the clean-up of a failed
// backup, whose own error is the one to report.
void fzr_settle(const std::function<void()> &fn)
{
    AGTryFrame(
        fn, [] {}, nullptr);
}

// A failed online backup leaves the server as it found it: a begin mark is
// followed by the end mark, and an archive mode this backup switched on is
// switched off with its control-file copy removed.  Failures here are
// logged and settled; the backup's own error is kept.
void fzr_undo_online(BkStateP_t p, bool bSwitchBack)
{
    if (p->pConn == nullptr)
        return;
    const LastErrData_t saved = gt_LastErrData;
    if (p->bEndMarkDue) {
        p->bEndMarkDue = FALSE;
        fzr_settle([&] { (void)notify_end_backup(p->pConn, FALSE); });
    }
    if (bSwitchBack) {
        if (p->szTempCtrlFile != nullptr)
            remove(p->szTempCtrlFile);
        fzr_settle([&] { ctrl_notify_noarchivelog(p->pConn); });
    }
    gt_LastErrData = saved;
}

void fzr_mark_online_begin(BkStateP_t p, bool *pbSwitched);

// Incremental and differential backups leave pages out against a base.
bool fzr_has_base(const BkState_t *p)
{
    return p->nBackupMode == AG_BKMODE_INCR || p->nBackupMode == AG_BKMODE_DIFF;
}

// A running database: connect and, for a new object, mark the online
// backup begun (switching the database to archive mode when asked to).
void fzr_begin_online(BkStateP_t p, const BkPara_t *pPara)
{
    if (errno == ENOSPC)
        AG_RAISE(ERR_OS_NO_SPACE);
    const std::string strLine = std::string("The database ") + pPara->szDatabaseName +
                                "'s state: running=true, archivielog=" + (p->bArchiveLog ? "TRUE" : "FALSE");
    AGWriteElogFile(strLine.c_str());
    if (p->nBackupMode == AG_BKMODE_SITE_IMAGE)
        AG_RAISE(ERR_FZR_DATABASE_RUNNING);
    p->pConn =
        ctrl_notify_connect(pPara->szPort, pPara->szUserName, pPara->szPassword, pPara->szDatabaseName);
    if (!fzr_is_stage(p, {AG_BKSTAGE_ALL, AG_BKSTAGE_DF}))
        return;
    const DatabaseDesc_t *pDb = crf_get_database_desc(p->szCtrlFilePath, FALSE);
    p->bArchiveLog = pDb->byNeedArchiving != 0 ? TRUE : FALSE;
    // A begin that fails after the switch or the begin mark undoes them: no
    // state reaches the end to do it.
    bool bSwitched = false;
    AGTryFrame([&] { fzr_mark_online_begin(p, &bSwitched); },
               [&] {
                   fzr_undo_online(p, bSwitched);
                   AG_RERAISE();
               },
               nullptr);
}

void fzr_mark_online_begin(BkStateP_t p, bool *pbSwitched)
{
    if (!p->bArchiveLog && p->bAutoArchive) {
        // The copy taken before the switch travels as the control file, so
        // a restore finds the database as it was when the backup began.
        const std::string strCopy = std::string(p->szBackupFile) + ".ctrl";
        if (strCopy.size() > 258)
            AG_RAISE(ERR_OS_MEMORY_FAILURE);
        p->szTempCtrlFile = strdup(strCopy.c_str());
        if (p->szTempCtrlFile == nullptr)
            AG_RAISE(ERR_OS_MEMORY_FAILURE);
        if (!OSCopyFile(p->szCtrlFilePath, p->szTempCtrlFile, 512, TRUE)) {
            const int nErr = errno;
            AG_RAISE(ERR_OS_FILE_FAILURE, "Copy temp ctrl file failed", p->szCtrlFilePath, nErr);
        }
        *pbSwitched = true;
        ctrl_notify_archivelog(p->pConn);
    } else if (!p->bArchiveLog) {
        AG_RAISE(ERR_FZR_DATABASE_NOARCHING);
    }
    p->lsnBegin = notify_begin_backup(p->pConn);
    p->bEndMarkDue = TRUE;
    if (p->lsnBegin == 0)
        AG_RAISE(ERR_FZR_INVALID_BEGIN_LSN);
    // A recovery of an online backup starts at its begin LSN.
    p->lsnBackup = p->lsnBegin;
    p->scnBackup = notify_begin_backup_scn(p->pConn);
    p->bOnlineBackup = TRUE;
    if (fzr_has_base(p)) {
        p->pIncrPages = fzr_incr_copy_all("the running server holds the online logs, which are not read");
        AGWriteElogFile(fzr_incr_log_line(p->pIncrPages).c_str());
    }
}

// Was the stopped database closed cleanly, so that instance recovery
// would replay nothing? Its control file must say that the last open was
// closed, and the log from the restart LSN on must be readable to its end
// and change no page: an open that failed half-way also records a close,
// but leaves the log it could not replay. *pstrState says what was found.
bool fzr_closed_cleanly(const char *szCtrlFile, std::string *pstrState)
{
    const DatabaseDesc_t db = crf_read_database_desc(szCtrlFile);
    if (db.byIsActive != 0) {
        *pstrState = "the database was not closed";
        return false;
    }
    FzrIncrPagesP_t pLog = fzr_incr_collect(szCtrlFile, db.lsnRestartLSN);
    bool bClean = !pLog->bCopyAll && pLog->set.Count() == 0;
    if (pLog->bCopyAll)
        *pstrState = "the log after the restart LSN cannot be read whole: " + pLog->strWhy;
    else
        *pstrState = "closed; the log from the restart LSN " + std::to_string((Uint64_t)pLog->lsnFrom) +
                     " to " + std::to_string((Uint64_t)pLog->lsnTo) + " holds " +
                     std::to_string(pLog->lwRecords) + " records changing " +
                     std::to_string(pLog->set.Count()) + " pages";
    fzr_incr_free(pLog);
    return bClean;
}

void fzr_begin_offline(BkStateP_t p, const BkPara_t *pPara)
{
    const std::string strLine = std::string("The database ") + pPara->szDatabaseName +
                                "'s state: running=false, archivielog=" + (p->bArchiveLog ? "TRUE" : "FALSE");
    AGWriteElogFile(strLine.c_str());
    if (p->nBackupMode == AG_BKMODE_SITE_IMAGE) {
        // The files are copied as they are, before any recovery changes them.
        site_image(p, pPara->szBackupFile);
        return;
    }
    // The pages the log changed since the base are collected before the
    // recovery, whose records are then among those read (by the stages
    // that read data files).
    if (fzr_has_base(p) && fzr_is_stage(p, {AG_BKSTAGE_ALL, AG_BKSTAGE_DF})) {
        p->pIncrPages = fzr_incr_collect(p->szCtrlFilePath, p->lsnBaseBackup);
        AGWriteElogFile(fzr_incr_log_line(p->pIncrPages).c_str());
    }
    std::string strState;
    if (fzr_closed_cleanly(p->szCtrlFilePath, &strState)) {
        // Its files are consistent as they are; the backup's LSN and change
        // number are those the close recorded (read when the state was made).
        AGWriteElogFile(("instance recovery not needed: " + strState).c_str());
        return;
    }
    AGWriteElogFile(("instance recovery: " + strState).c_str());
    instance_recovery(p->szCtrlFilePath);
    // The change number the recovery reached is the backup's.
    p->scnBackup = SMGetSysScn().QuadPart;
}

// The data-file and log-group lists as the information block lists them:
// in the control file's order, which is the reverse of the lists'.
std::vector<BkInfoFile_t> fzr_info_files(FileListEntryP_t pList, bool bData)
{
    std::vector<BkInfoFile_t> v;
    for (FileListEntryP_t e = pList; e != nullptr; e = e->next) {
        if (bData)
            v.insert(v.begin(), BkInfoFile_t{e->dfDesc.szPath, (Int64_t)e->dfDesc.lwSize});
        else
            v.insert(v.begin(), BkInfoFile_t{e->lgDesc.szPath, (Int64_t)(e->lgDesc.lwInitBlocks * 512)});
    }
    return v;
}

// Runs one exporter over the current file list: true when it made a block;
// false when its files are exhausted, and the list is then freed.
bool fzr_export_block(BkStateP_t p, void (*fnExport)(BkStateP_t, Uint8_t *, Uint32_t), Uint8_t *sBuffer,
                      Uint32_t dwBufferSize)
{
    fnExport(p, sBuffer, dwBufferSize);
    BKBlockHeader_t hdr;
    BKReadBlockHeader(sBuffer, &hdr);
    if (hdr.dwLength != 0)
        return true;
    free_file_list(p->pFileList);
    p->pFileList = p->pFileCursor = nullptr;
    return false;
}

} // namespace

const char *fzr_get_fzr_home(void)
{
    const char *sz = GetFenloHome();
    if (sz == nullptr || sz[0] == '\0')
        AG_RAISE(ERR_FZR_FENLO_HOME_FAILURE);
    return sz;
}

BkStateP_t new_bkstate(const BkPara_t *pPara)
{
    if (pPara == nullptr || pPara->szDatabaseName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    BkStateP_t p = static_cast<BkStateP_t>(calloc(1, sizeof(BkState_t)));
    if (p == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    AGTryFrame(
        [&] {
            if (pPara->nTransType != AG_SSTYPE_FILE && pPara->nStage != AG_BKSTAGE_ALL)
                AG_RAISE(ERR_PT_INVALID_BACKUP_TYPE);
            p->nStage = pPara->nStage;
            p->szHome = fzr_get_fzr_home();
            p->szDatabaseName = pPara->szDatabaseName;
            p->nBackupMode = pPara->nBackupMode;
            p->szBackupDesc = pPara->szBackupDesc;
            p->bCompress = pPara->bCompress;
            p->bManualDelete = pPara->bManualDelete;
            p->bAutoArchive = pPara->bAutoArchive;
            p->bForHa = pPara->bForHa;
            p->szBackupFile = pPara->szBackupFile;
            p->nTransType = pPara->nTransType;
            if (fzr_is_stage(p, {AG_BKSTAGE_ALL, AG_BKSTAGE_DF})) {
                p->szDatabaseEnc = get_bk_crf_enc(p->szHome, pPara->szDatabaseName);
                if (p->szDatabaseEnc == nullptr)
                    AG_RAISE(ERR_CFG_FAILURE, "获取数据库的字符集编码失败", pPara->szDatabaseName);
                p->szCtrlFilePath = get_bk_crf_path(p->szHome, pPara->szDatabaseName);
                p->lwVerifyCode = (Int64_t)get_database_verify_code(p->szCtrlFilePath);
                p->lsnBackup = get_backup_lsn(p->szCtrlFilePath);
                p->scnBackup = get_backup_scn(p->szCtrlFilePath);
                p->szBackupId = UUIDGen();
                p->lsnBaseBackup = fzr_get_base_lsn(p->szHome, p->szDatabaseName, p->nBackupMode);
                p->szBaseBackupId = fzr_get_base_bkid(p->szHome, p->szDatabaseName, p->nBackupMode);
                p->scnBaseBackup = fzr_get_base_scn(p->szHome, p->szDatabaseName, p->nBackupMode);
                if ((p->nBackupMode == AG_BKMODE_INCR || p->nBackupMode == AG_BKMODE_DIFF) &&
                    (p->lsnBaseBackup == 0 || p->szBaseBackupId == nullptr))
                    AG_RAISE(ERR_BR_BASE_BACKUP_NOEXIST);
                p->bArchiveLog = FALSE;
            } else {
                fzr_continue_object(p, pPara);
            }
            p->nStep = 1;
        },
        [&] {
            free_bkstate(p);
            AG_RERAISE();
        },
        nullptr);
    return p;
}

void free_bkstate(BkStateP_t p)
{
    if (p == nullptr)
        return;
    free(p->szDatabaseEnc);
    free(p->szCtrlFilePath);
    free(p->szBackupId);
    free(p->szBaseBackupId);
    free(p->szTempCtrlFile);
    free_file_list(p->pFileList);
    fzr_incr_free(p->pIncrPages);
    OSVirtualFree(p->sStage);
    if (p->hFile != nullptr)
        OSCloseFile(p->hFile);
    if (p->pConn != nullptr)
        FLQfinish(p->pConn);
    free(p);
}

void instance_recovery(const char *szCtrlFile)
{
    if (szCtrlFile == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    if (!SMStartupInstance())
        AG_RAISE(ERR_FZR_SM_FAILURE, ELOGGetLastErrorMsg());
    AGTryFrame(
        [&] {
            if (!SMMountDatabase(szCtrlFile))
                AG_RAISE(ERR_FZR_SM_FAILURE, ELOGGetLastErrorMsg());
            AGTryFrame(
                [&] {
                    // Opening with recovery replays the log to its end and
                    // takes a checkpoint: the files are then consistent.
                    if (!SMOpenDatabase(TRUE, FALSE))
                        AG_RAISE(ERR_FZR_SM_FAILURE, ELOGGetLastErrorMsg());
                    // A close that did not end cleanly leaves pages behind
                    // their log: the files are no backup.
                    if (!SMCloseDatabase(0, FALSE))
                        AG_RAISE(ERR_FZR_SM_FAILURE, ELOGGetLastErrorMsg());
                },
                nullptr, [&] { (void)SMDismountDatabase(); });
        },
        nullptr, [&] { (void)SMShutdownInstance(); });
}

Handle_t fzr_begin_backup(const BkPara_t *pPara)
{
    if (pPara == nullptr || pPara->szDatabaseName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    if (!OSInitialize())
        AG_RAISE(ERR_FZR_OS_INIT_FAILURE, ELOGGetLastErrorMsg());
    BkStateP_t p = nullptr;
    AGTryFrame(
        [&] {
            if (!OSSocketInit()) {
                const int nErr = errno;
                AG_RAISE(ERR_OS_SOCKET_FAILURE, "初始化socket失败", nErr);
            }
            p = new_bkstate(pPara);
            errno = 0;
            if (GetDBRunState(pPara->szDatabaseName, FALSE))
                fzr_begin_online(p, pPara);
            else
                fzr_begin_offline(p, pPara);
            p->nStep = 2;
        },
        [&] {
            // The end gets no state after a failed begin: release here what
            // the end would have released.
            free_bkstate(p);
            OSDestroy();
            ReleaseDBLock();
            AG_RERAISE();
        },
        nullptr);
    return p;
}

void fzr_init_bkstep(Handle_t h)
{
    BkStateP_t p = fzr_state(h);
    switch (p->nStage) {
    case AG_BKSTAGE_ALL:
    case AG_BKSTAGE_DF:
        p->nStep = 2;
        break;
    case AG_BKSTAGE_LSN:
        p->nStep = 6;
        break;
    case AG_BKSTAGE_AL:
        p->nStep = (p->pConn != nullptr && !p->bForHa) ? 9 : 11;
        break;
    default:
        p->nStep = 11;
        break;
    }
}

void exp_bkinfo(BkStateP_t p, Uint8_t *sBuffer, Uint32_t dwBufferSize)
{
    if (p == nullptr || sBuffer == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    memset(sBuffer, 0, BK_BLOCK_HEADER_SIZE);
    FileListEntryP_t pData = nullptr, pLogs = nullptr;
    char *szArch = nullptr;
    AGTryFrame(
        [&] {
            BkInfoDesc_t d{};
            d.szDatabaseName = p->szDatabaseName;
            d.szDatabaseEnc = p->szDatabaseEnc;
            d.lwVerifyCode = p->lwVerifyCode;
            d.szBackupDesc = p->szBackupDesc;
            d.nBackupMode = p->nBackupMode;
            d.bCompress = p->bCompress;
            d.bManualDelete = p->bManualDelete;
            d.bOnlineBackup = p->bOnlineBackup;
            d.bForHa = p->bForHa;
            d.nTransType = p->nTransType;
            d.szBackupFile = p->szBackupFile;
            d.szBackupId = p->szBackupId;
            d.lsnBackup = p->lsnBackup;
            d.scnBackup = p->scnBackup;
            d.szBaseBackupId = p->szBaseBackupId;
            d.lsnBaseBackup = p->lsnBaseBackup;
            d.scnBaseBackup = p->scnBaseBackup;
            d.lsnBegin = p->lsnBegin;
            d.lsnEnd = p->lsnEnd;
            d.nStage = p->nStage;
            d.szCtrlFilePath = p->szCtrlFilePath;
            Handle_t hCtl = OSOpenFile(p->szCtrlFilePath, 512, TRUE);
            d.lwCtrlFileSize = hCtl != nullptr ? (Int64_t)OSGetFileSize(hCtl) * 512 : -1;
            if (hCtl != nullptr)
                OSCloseFile(hCtl);
            pData = get_dflist(p->szCtrlFilePath, FALSE, p->nBackupMode);
            pLogs = get_ollist(p->szCtrlFilePath, TRUE);
            const std::vector<BkInfoFile_t> vData = fzr_info_files(pData, true);
            const std::vector<BkInfoFile_t> vLogs = fzr_info_files(pLogs, false);
            d.pDataFiles = vData.data();
            d.nDataFiles = (Count_t)vData.size();
            d.pLogFiles = vLogs.data();
            d.nLogFiles = (Count_t)vLogs.size();
            d.bArchiveLog = p->bArchiveLog;
            szArch = get_alpath(p->szCtrlFilePath, FALSE);
            d.szArchLogPath = szArch;
            BKInfoExpBlock(&d, sBuffer, dwBufferSize);
        },
        nullptr,
        [&] {
            free_file_list(pData);
            free_file_list(pLogs);
            free(szArch);
        });
}

void exp_end(BkStateP_t p, Uint8_t *sBuffer, Uint32_t dwBufferSize)
{
    if (p == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    BKExpEnd(sBuffer, dwBufferSize);
}

void fzr_update_end_lsn(BkStateP_t p)
{
    if (p == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    if (p->nStage == AG_BKSTAGE_LSN && p->nTransType == AG_SSTYPE_FILE)
        BKInfoUpdateEndLsn(p->szBackupFile, p->lsnEnd);
}

void fzr_exp_bkdata(Handle_t h, Uint8_t *sBuffer, Uint32_t dwBufferSize)
{
    BkStateP_t p = fzr_state(h);
    if (sBuffer == nullptr || dwBufferSize < BK_BLOCK_MAX_SIZE)
        AG_RAISE(ERR_INT_INVALID_PARA);
    for (;;) {
        switch (p->nStep) {
        case 2:
            exp_bkinfo(p, sBuffer, dwBufferSize);
            p->nStep = 3;
            return;
        case 3:
            exp_crfdata(p->szTempCtrlFile != nullptr ? p->szTempCtrlFile : p->szCtrlFilePath, sBuffer,
                        dwBufferSize);
            p->nStep = 4;
            return;
        case 4:
            p->pFileList = p->pFileCursor = get_dflist(p->szCtrlFilePath, FALSE, p->nBackupMode);
            p->nStep = 5;
            continue;
        case 5:
            if (fzr_export_block(p, exp_dfdata, sBuffer, dwBufferSize))
                return;
            if (p->nStage == AG_BKSTAGE_ALL) {
                p->nStep = 6;
                continue;
            }
            p->nStep = 11;
            if (p->pConn != nullptr) {
                p->bEndMarkDue = FALSE;
                (void)notify_end_backup(p->pConn, FALSE);
            }
            memset(sBuffer, 0, BK_BLOCK_HEADER_SIZE);
            return;
        case 6:
            memset(sBuffer, 0, BK_BLOCK_HEADER_SIZE);
            if (p->pConn != nullptr) {
                p->bEndMarkDue = FALSE;
                p->lsnEnd = notify_end_backup(p->pConn, p->nStage != AG_BKSTAGE_ALL ? TRUE : FALSE);
                if (p->lsnEnd == 0)
                    AG_RAISE(ERR_FZR_INVALID_END_LSN);
                exp_lsn(p, sBuffer, dwBufferSize);
                p->nStep = p->nStage == AG_BKSTAGE_ALL ? 9 : 12;
                const std::string strAudit = "beginLsn is " + std::to_string((Int64_t)p->lsnBegin) +
                                             ", endLsn is " + std::to_string((Int64_t)p->lsnEnd) + "\n";
                AGWriteAuditInfo(strAudit.c_str());
                return;
            }
            if (p->nBackupMode == AG_BKMODE_SITE_IMAGE || p->bForHa) {
                p->nStep = 7;
                continue;
            }
            exp_end(p, sBuffer, dwBufferSize);
            p->nStep = 12;
            return;
        case 7:
            p->pFileList = p->pFileCursor = get_ollist(p->szCtrlFilePath, TRUE);
            p->nStep = 8;
            continue;
        case 8:
            // Online logs travel only in a backup made for a standby.
            if (p->bForHa && fzr_export_block(p, exp_oldata, sBuffer, dwBufferSize))
                return;
            free_file_list(p->pFileList);
            p->pFileList = p->pFileCursor = nullptr;
            exp_end(p, sBuffer, dwBufferSize);
            p->nStep = 12;
            return;
        case 9:
            p->pFileList = p->pFileCursor = get_allist(p->szCtrlFilePath, p->lsnBegin, p->lsnEnd, TRUE);
            p->nStep = 10;
            continue;
        case 10:
            if (fzr_export_block(p, exp_aldata, sBuffer, dwBufferSize))
                return;
            exp_end(p, sBuffer, dwBufferSize);
            p->nStep = 12;
            return;
        case 12:
            // Asked again after the last block: it was sent whole, so the
            // stream is complete. Only now may the end record the backup.
            memset(sBuffer, 0, BK_BLOCK_HEADER_SIZE);
            p->nStep = 11;
            return;
        default:
            memset(sBuffer, 0, BK_BLOCK_HEADER_SIZE);
            p->nStep = 11;
            return;
        }
    }
}

void fzr_end_backup(Handle_t h)
{
    if (h == nullptr)
        return;
    BkStateP_t p = static_cast<BkStateP_t>(h);
    AGTryFrame(
        [&] {
            if (p->nStep == 11) {
                if (fzr_is_stage(p, {AG_BKSTAGE_ALL, AG_BKSTAGE_AL}))
                    fzr_set_base_lsn_id_scn(p->szHome, p->szDatabaseName, p->nBackupMode, p->lsnBackup,
                                            p->szBackupId, p->scnBackup);
                fzr_update_end_lsn(p);
            }
            // A transfer that failed after the begin mark still ends it.
            if (p->nStep != 11 && p->bEndMarkDue)
                fzr_undo_online(p, false);
            if (fzr_is_stage(p, {AG_BKSTAGE_ALL, AG_BKSTAGE_AL}) && p->pConn != nullptr && p->nStep >= 2 &&
                !p->bArchiveLog && p->bAutoArchive) {
                if (p->szTempCtrlFile != nullptr)
                    remove(p->szTempCtrlFile);
                ctrl_notify_noarchivelog(p->pConn);
            }
        },
        nullptr,
        [&] {
            free_bkstate(p);
            OSDestroy();
            ReleaseDBLock();
        });
}

namespace {

// The transfer failed after the state machine had made its last block (its
// send, or the close that writes a compressed object's last piece): the
// stream is not complete, so the end records nothing.
void fzr_backup_transfer_failed(Handle_t h)
{
    if (h == nullptr)
        return;
    BkStateP_t p = static_cast<BkStateP_t>(h);
    if (p->nStep == 11)
        p->nStep = 12;
}

const CtrlBackupProducer_t FZR_BACKUP_PRODUCER = {fzr_begin_backup, fzr_init_bkstep, fzr_exp_bkdata,
                                                  fzr_end_backup, fzr_backup_transfer_failed};

} // namespace

void fzr_backup_database(const BkPara_t *pBkPara)
{
    if (pBkPara != nullptr && pBkPara->nBackupMode == AG_BKMODE_SITE_IMAGE) {
        // A site image is a folder of copies, not a stream: its begin makes
        // it, and the run then ends like any other, so the agent gets its
        // result and the lock is released.
        if (pBkPara->szBackupFile == nullptr || pBkPara->szBackupFile[0] == '\0')
            AG_RAISE(ERR_PAR_INVALID_PATH_PARSE, "站点镜像需要用-f指定目标目录");
        if (pBkPara->nStage != AG_BKSTAGE_ALL && pBkPara->nStage != AG_BKSTAGE_DF)
            AG_RAISE(ERR_BR_WRONG_STAGE, fzr_stage_name(pBkPara->nStage));
        fzr_end_backup(fzr_begin_backup(pBkPara));
        return;
    }
    ctrl_backup_transfer(pBkPara, &FZR_BACKUP_PRODUCER);
}
