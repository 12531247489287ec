// Media recovery driving (see fzr_recovery.h).
#include "src/control/fzr_recovery.h"

#include <errno.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/ag_elog.h"
#include "agent/ag_error.h"
#include "agent/ag_protocol.h"
#include "os/bytes.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/fzr_sections.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_desc.h"
#include "src/storage/sm.h"

namespace {

constexpr Uint32_t FZR_LOG_BLOCK = 512;
// The archive head's begin LSN, in its block 0.
constexpr Size_t FZR_AH_START = offsetof(LogArchiveFileHead_t, lsnStartLSN);
// The highest LSN: the database's archive files from the backup's end on.
constexpr Lsn_t FZR_LSN_MAX = ~(Lsn_t)0;
// The lowest LSN of a log.
constexpr Lsn_t FZR_LSN_FIRST = 512;

const char *fzr_engine_text()
{
    const char *sz = ELOGGetLastErrorMsg();
    return sz != nullptr ? sz : "";
}

bool fzr_type_last(const RsState_t *p)
{
    return p->dwRestoreType == AG_RSMODE_FULL_LAST || p->dwRestoreType == AG_RSMODE_FULL_LAST_IGNORE_ERROR ||
           p->dwRestoreType == AG_RSMODE_TIME_POINT_LAST;
}

// Forgets the handle once an answer says the engine freed it.
void fzr_note_answer(RsStateP_t p, RecoveryState_t e)
{
    p->bRecoveryStepped = TRUE;
    p->dwLastRecovery = (Uint32_t)e;
    if (e == RECOVERY_FINISHED || e == RECOVERY_FAILED || e == RECOVERY_WRONG_END_CONDITION)
        p->hRecovery = nullptr;
}

// One recovery step on a file (none: the online logs), with its notice.
RecoveryState_t fzr_step(RsStateP_t p, const char *szPath, const char *szShown)
{
    if (p->hRecovery == nullptr)
        AG_RAISE(ERR_FZR_SM_FAILURE, "恢复句柄无效");
    AG_RAISE(NTC_BR_RESTORE_ARCHIVE_LOG_FILE, szShown);
    const RecoveryState_t e = SMRecoveryNext(p->hRecovery, szPath);
    fzr_note_answer(p, e);
    return e;
}

RecoveryState_t fzr_step_file(RsStateP_t p, const char *szPath)
{
    const RecoveryState_t e = fzr_step(p, szPath, szPath);
    if (e == RECOVERY_FAILED || e == RECOVERY_WRONG_END_CONDITION)
        AG_RAISE(ERR_FZR_SM_FAILURE, fzr_engine_text());
    return e;
}

struct ListHolder {
    FileListEntryP_t p = nullptr;
    ~ListHolder() { free_file_list(p); }
};

// The folder of a path, cut at its last separator ("/" unless the last
// backslash comes later), at most 259 characters.
void fzr_folder_of(const char *szPath, char *szOut, Size_t dwSize)
{
    const char *szSlash = strrchr(szPath, '/');
    const char *szBack = strrchr(szPath, '\\');
    const char *szCut = szBack != nullptr && (szSlash == nullptr || szBack > szSlash) ? szBack : szSlash;
    const size_t n = szCut != nullptr ? (size_t)(szCut - szPath) : 0;
    snprintf(szOut, dwSize, "%.*s", (int)(n < 259 ? n : 259), szPath);
}

// The end of the recovery over the backup's archive logs for the type 2:
// every file the stream carried has been replayed and the end LSN not yet
// reached; the files are walked from the second newest as the answers ask.
RecoveryState_t fzr_backup_point_end(RsStateP_t p)
{
    if (p->pFileList == nullptr)
        AG_RAISE(ERR_BR_AL_NOEXIST_INBACKUP);
    RecoveryState_t e = (RecoveryState_t)p->dwLastRecovery;
    // The list holds the newest file at its head: next is older.
    for (FileListEntryP_t c = p->pFileList->next; c != nullptr;) {
        e = fzr_step_file(p, c->alDesc.szPath);
        if (e == RECOVERY_FINISHED)
            return e;
        c = e == RECOVERY_NEED_PREV_FILE ? c->next : c->prev;
    }
    if (e != RECOVERY_FINISHED)
        AG_RAISE(ERR_FZR_SM_FAILURE, fzr_engine_text());
    return e;
}

void fzr_close_temp(RsStateP_t p)
{
    if (p->hFile != nullptr) {
        OSCloseFile(p->hFile);
        p->hFile = nullptr;
    }
}

} // namespace

Uint32_t get_redo_al_step(RsStateP_t p, const Uint8_t *sBlock)
{
    const BKBlockHeader_t h = fzr_imp_header(p, sBlock);
    if (h.wType != BK_BLOCK_LSN && h.wType != BK_BLOCK_END)
        AG_RAISE(ERR_FZR_INVALID_METADATA, "数据块非lsn块或结束块", "备份文件可能已损坏");
    DatabaseDesc_t db;
    if (!CRFGetDatabaseDesc(&db))
        AG_RAISE(ERR_FZR_CRF_FAILURE, fzr_engine_text());
    const bool bArchives = db.byNeedArchiving != 0;
    if (bArchives) {
        char szArch[CRF_PATH_SIZE];
        memcpy(szArch, db.szArchivePath, sizeof szArch);
        szArch[sizeof szArch - 1] = '\0';
        char *szCopy = strdup(szArch);
        if (szCopy == nullptr)
            AG_RAISE(ERR_OS_MEMORY_FAILURE);
        free(p->szOwnedArchPath);
        p->szOwnedArchPath = szCopy;
        p->szArchPath = p->szOwnedArchPath;
    }
    if (h.wType == BK_BLOCK_END) {
        // A stopped database's backup: the recovery starts at its LSN and
        // needs the database's own archive files.
        if (bArchives && fzr_type_last(p)) {
            p->lsnRecoveryBegin = p->lsnBackupEnd = p->lsnBackup;
            return 8;
        }
        return 11;
    }
    if (!fzr_type_last(p) && p->dwRestoreType != AG_RSMODE_BACKUP_POINT_LAST)
        return 11;
    // The temporary archive files go beside the last data file.
    if (p->pFileList != nullptr)
        fzr_folder_of(p->pFileList->dfDesc.szPath, p->szTempPath, sizeof p->szTempPath);
    imp_lsn(p, sBlock);
    return 8;
}

Lsn_t get_recovery_end_lsn(RsStateP_t p, RecoveryMethodP_t m)
{
    if (p == nullptr || m == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    memset(m, 0, sizeof *m);
    switch (p->dwRestoreType) {
    case AG_RSMODE_BACKUP_POINT_LAST:
        m->recMode = RECOVERY_LSN;
        m->bisIncomplete = FALSE;
        m->lsnEnd = p->lsnBackupEnd;
        return p->lsnBackupEnd;
    case AG_RSMODE_FULL_LAST:
    case AG_RSMODE_FULL_LAST_IGNORE_ERROR:
        m->recMode = RECOVERY_LSN;
        m->bisIncomplete = p->dwRestoreType == AG_RSMODE_FULL_LAST_IGNORE_ERROR ? TRUE : FALSE;
        m->lsnEnd = 0;
        return 0;
    case AG_RSMODE_TIME_POINT_LAST:
        m->recMode = RECOVERY_TIME;
        m->bisIncomplete = FALSE;
        m->tmEnd = p->tmTimePoint;
        return p->lsnBackupEnd;
    default:
        AG_RAISE(ERR_PAR_INVALID_RESTORE_MODE);
        return 0;
    }
}

RecoveryState_t fzr_recovery_next(RsStateP_t p, FileListEntryP_t *ppPrev)
{
    if (p == nullptr || p->pFileCursor == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    FileListEntryP_t c = p->pFileCursor;
    const RecoveryState_t e = fzr_step_file(p, c->alDesc.szPath);
    if (e == RECOVERY_NEED_PREV_FILE) {
        p->pFileCursor = c->prev;
        if (ppPrev != nullptr && *ppPrev != nullptr)
            *ppPrev = (*ppPrev)->prev;
    } else if (e == RECOVERY_NEED_NEXT_FILE) {
        if (ppPrev != nullptr)
            *ppPrev = c;
        p->pFileCursor = c->next;
    }
    return e;
}

RecoveryState_t fzr_redo_log(RsStateP_t p, RecoveryState_t e)
{
    if (p == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    // The temporary files of the stream stay in their list until the end
    // of the recovery; this walk has its own.
    FileListEntryP_t pSavedList = p->pFileList, pSavedCursor = p->pFileCursor;
    ListHolder list;
    FileListEntryP_t pPrev = nullptr;
    const char *szFolder = p->szArchPath;
    AGTryFrame(
        [&] {
            // 1. Redo: the database's archive files from the backup's end on.
            list.p = get_allist_in_folder(szFolder, p->lsnBackupEnd, FZR_LSN_MAX);
            p->pFileCursor = list.p;
            p->pFileList = list.p;
            while (p->pFileCursor != nullptr) {
                e = fzr_recovery_next(p, &pPrev);
                if (e == RECOVERY_FINISHED)
                    break;
            }
            // 2. The online logs, once the archive files have run out (or
            // when there was none to replay at all: the online logs then
            // hold everything after the backup).
            const bool bNoneReplayed = list.p == nullptr && !p->bRecoveryStepped;
            if (p->pFileCursor == nullptr && (e == RECOVERY_NEED_NEXT_FILE || bNoneReplayed)) {
                e = fzr_step(p, nullptr, "在线日志");
                if (e == RECOVERY_FAILED || e == RECOVERY_WRONG_END_CONDITION)
                    AG_RAISE(ERR_BR_RECOVERY_AL_FAILURE, "redo/undo在线日志失败", fzr_engine_text());
            }
            // 3. Undo back to the backup's end.
            if (e == RECOVERY_NEED_PREV_FILE && list.p != nullptr && pPrev != nullptr) {
                p->pFileCursor = pPrev;
                pPrev = pPrev->prev;
                while (p->pFileCursor != nullptr) {
                    e = fzr_recovery_next(p, &pPrev);
                    if (e == RECOVERY_FINISHED)
                        break;
                }
            }
            // 4. Undo before the backup's end.
            if (e == RECOVERY_NEED_PREV_FILE || e == RECOVERY_NEED_NEXT_FILE) {
                free_file_list(list.p);
                list.p = p->pFileList = p->pFileCursor = nullptr;
                list.p = get_allist_in_folder(szFolder, FZR_LSN_FIRST, p->lsnBackupEnd);
                if (list.p == nullptr)
                    AG_RAISE(ERR_BR_RECOVERY_AL_FAILURE, "获取归档日志列表失败", fzr_engine_text());
                p->pFileList = list.p;
                // The newest file holds the backup's end and was replayed.
                FileListEntryP_t pNewest = list.p;
                while (pNewest->next != nullptr)
                    pNewest = pNewest->next;
                if (pNewest->prev != nullptr) {
                    p->pFileCursor = pNewest->prev;
                    pPrev = p->pFileCursor->prev;
                    while (p->pFileCursor != nullptr) {
                        e = fzr_recovery_next(p, &pPrev);
                        if (e == RECOVERY_FINISHED)
                            break;
                    }
                }
            }
            if (e != RECOVERY_FINISHED)
                AG_RAISE(ERR_BR_RECOVERY_AL_FAILURE, "无更多的日志", "请确认是否有归档或在线日志丢失");
        },
        nullptr,
        [&] {
            p->pFileList = pSavedList;
            p->pFileCursor = pSavedCursor;
        });
    return e;
}

RecoveryState_t imp_aldata(RsStateP_t p, const Uint8_t *sBlock)
{
    const BKBlockHeader_t h = fzr_imp_header(p, sBlock);
    if (h.wType != BK_BLOCK_ALDATA && h.wType != BK_BLOCK_END)
        AG_RAISE(ERR_FZR_INVALID_METADATA, "数据块非归档日志文件块或结束块", "备份文件可能已损坏");
    // 1. A complete temporary file (the next block is another file's, or
    // the end) is replayed.
    if (p->hFile != nullptr && p->pFileList != nullptr &&
        (h.wType == BK_BLOCK_END || h.wFileId != p->pFileList->alDesc.wNumber)) {
        fzr_close_temp(p);
        const char *szPath = p->pFileList->alDesc.szPath;
        const RecoveryState_t e = fzr_step(p, szPath, szPath);
        if (e == RECOVERY_FAILED)
            AG_RAISE(ERR_FZR_SM_FAILURE, fzr_engine_text());
        if (e == RECOVERY_WRONG_END_CONDITION)
            AG_RAISE(ERR_FZR_SM_FAILURE, "指定的时间点在备份点之前或备份过程中");
        if (e == RECOVERY_FINISHED)
            return e;
    }
    // 2. The end of the stream: the backup's end is not reached yet.
    if (h.wType == BK_BLOCK_END) {
        if (p->dwLastRecovery == RECOVERY_FINISHED)
            return RECOVERY_FINISHED;
        if (fzr_type_last(p))
            return fzr_redo_log(p, (RecoveryState_t)p->dwLastRecovery);
        return fzr_backup_point_end(p);
    }
    // 3. The first block of a file opens a new temporary file.
    if (p->hFile == nullptr) {
        if (p->szTempPath[0] == '\0')
            AG_RAISE(ERR_FZR_INVALID_METADATA, "无法确定临时归档日志文件目录", "备份文件可能已损坏");
        FileListEntryP_t e = static_cast<FileListEntryP_t>(calloc(1, sizeof(FileListEntry_t)));
        if (e == nullptr)
            AG_RAISE(ERR_OS_MEMORY_FAILURE);
        e->alDesc.wNumber = h.wFileId;
        const int n = snprintf(e->alDesc.szPath, sizeof e->alDesc.szPath, "%s/tmp%02u.arch", p->szTempPath,
                               (unsigned)h.wFileId);
        e->next = p->pFileList;
        if (p->pFileList != nullptr)
            p->pFileList->prev = e;
        p->pFileList = e;
        if (n < 0 || (size_t)n >= sizeof e->alDesc.szPath)
            AG_RAISE(ERR_OS_FILE_FAILURE, "创建临时归档日志文件失败", p->szTempPath, ENAMETOOLONG);
        p->hFile = fzr_imp_create(e->alDesc.szPath, FZR_LOG_BLOCK, "创建临时归档日志文件失败");
        p->lwPageWritten = 0;
    }
    // 4. Its blocks.
    const Uint64_t n = (h.dwLength - BK_BLOCK_HEADER_SIZE) / FZR_LOG_BLOCK;
    fzr_imp_verify(sBlock + BK_BLOCK_HEADER_SIZE, n, FZR_LOG_BLOCK, p->pFileList->alDesc.szPath,
                   p->lwPageWritten);
    fzr_imp_write(p->hFile, p->pFileList->alDesc.szPath, sBlock + BK_BLOCK_HEADER_SIZE, p->lwPageWritten, n,
                  "向临时归档日志文件写入数据失败");
    p->lwPageWritten += n;
    return (RecoveryState_t)p->dwLastRecovery;
}

RecoveryState_t imp_aldata_to_ol(RsStateP_t p, const Uint8_t *sBlock)
{
    const BKBlockHeader_t h = fzr_imp_header(p, sBlock);
    if (h.wType != BK_BLOCK_ALDATA && h.wType != BK_BLOCK_END)
        AG_RAISE(ERR_FZR_INVALID_METADATA, "数据块非归档日志文件块或结束块", "备份文件可能已损坏");
    Uint64_t lwSkip = 0;
    if (h.wType == BK_BLOCK_ALDATA)
        fzr_imp_verify(sBlock + BK_BLOCK_HEADER_SIZE, (h.dwLength - BK_BLOCK_HEADER_SIZE) / FZR_LOG_BLOCK,
                       FZR_LOG_BLOCK, "归档日志", 0);
    if (p->bAlToOlFirst) {
        if (h.wType == BK_BLOCK_END)
            AG_RAISE(ERR_BR_AL_NOEXIST_INBACKUP);
        if (h.dwLength < BK_BLOCK_HEADER_SIZE + FZR_LOG_BLOCK)
            AG_RAISE(ERR_FZR_INVALID_METADATA, "归档日志文件块缺少文件头", "备份文件可能已损坏");
        // The first archive file's head: the online log continues at its
        // begin LSN, under a new log version.
        const Lsn_t lsnBegin = kv_get_le64(sBlock + BK_BLOCK_HEADER_SIZE + FZR_AH_START);
        if (!LOGReset(lsnBegin, TRUE))
            AG_RAISE(ERR_OS_FILE_FAILURE, "LOGReset失败", fzr_engine_text(), 0);
        p->bAlToOlFirst = FALSE;
        p->wAlToOlFileId = h.wFileId;
        lwSkip = 1;
    } else if (h.wType == BK_BLOCK_END) {
        p->dwAlToOlAnswer = RECOVERY_FINISHED;
    } else if (h.wFileId != p->wAlToOlFileId) {
        p->wAlToOlFileId = h.wFileId;
        lwSkip = 1;
    }
    if (h.wType == BK_BLOCK_ALDATA) {
        const Uint64_t n = (h.dwLength - BK_BLOCK_HEADER_SIZE) / FZR_LOG_BLOCK;
        if (n > lwSkip) {
            errno = 0;
            if (!SMLogWrite(sBlock + BK_BLOCK_HEADER_SIZE + lwSkip * FZR_LOG_BLOCK,
                            (Count32_t)(n - lwSkip))) {
                const int nErr = errno;
                if (nErr == ENOSPC)
                    AG_RAISE(ERR_OS_NO_SPACE);
                AG_RAISE(ERR_OS_FILE_FAILURE, "向在线日志文件写入数据失败", fzr_engine_text(), nErr);
            }
        }
    }
    return (RecoveryState_t)p->dwAlToOlAnswer;
}

void fzr_end_media_recovery(RsStateP_t p)
{
    if (p == nullptr)
        return;
    fzr_close_temp(p);
    for (FileListEntryP_t e = p->pFileList; e != nullptr; e = e->next)
        if (e->alDesc.szPath[0] != '\0')
            unlink(e->alDesc.szPath);
    free_file_list(p->pFileList);
    p->pFileList = p->pFileCursor = nullptr;
    if (p->hRecovery != nullptr) {
        Handle_t h = p->hRecovery;
        p->hRecovery = nullptr;
        (void)SMEndRecovery(h);
    }
}
