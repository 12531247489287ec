// The data-file, log-group and archive-file lists of a database.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/ag_dir.h"
#include "agent/ag_error.h"
#include "agent/ag_file.h"
#include "src/fenlo/fl_dbfiles.h"
#include "src/os/os_elog.h"
#include "src/storage/ctrlfile/crf.h"

namespace {

// Shared by the whole process and null until FlSetArchiveCheck stores a function; fl_scan_archives
// raises while it is null.
FlArchiveCheckFN_t g_fnArchiveCheck = nullptr;

std::string fl_engine_text()
{
    const char *sz = ELOGGetLastErrorMsg();
    return sz != nullptr ? sz : "";
}

// A scan step that ends with an engine error recorded was a failed block
// read, not the end of the list.
void fl_check_scan_end()
{
    // Both scans clear the last error before their loop, so an error found here was recorded since
    // then and is not a leftover from earlier work.
    if (ELOGGetLastError() != 0)
        AG_RAISE(ERR_FZR_CRF_FAILURE, fl_engine_text().c_str());
}

FileListEntryP_t fl_new_entry()
{
    // Zeroed memory leaves prev and next null, so an entry is a valid one-element list before it
    // is linked.
    FileListEntryP_t p = static_cast<FileListEntryP_t>(calloc(1, sizeof(FileListEntry_t)));
    if (p == nullptr)
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    return p;
}

std::string fl_lsn_text(Lsn_t lsn)
{
    char sz[32];
    snprintf(sz, sizeof sz, "%llu", (unsigned long long)lsn);
    return sz;
}

// Raises when the chain does not run from lsnBegin to lsnEnd.
void fl_check_coverage(FileListEntryP_t pList, Lsn_t lsnBegin, Lsn_t lsnEnd)
{
    // An empty range needs no logs, so even a null list passes.
    if (lsnBegin >= lsnEnd)
        return;
    // Only the first missing stretch is named. For the range 100 to 500, no files give "100 -
    // 500", a first file beginning at 150 gives "100 - 150", and a chain from 80 to 400 gives "400
    // - 500". Gaps inside the list are not looked for, because fl_scan_archives has already cut it
    // at the first one.
    std::string strGap;
    if (pList == nullptr) {
        strGap = fl_lsn_text(lsnBegin) + " - " + fl_lsn_text(lsnEnd);
    } else if (pList->alDesc.lsnBegin > lsnBegin) {
        strGap = fl_lsn_text(lsnBegin) + " - " + fl_lsn_text(pList->alDesc.lsnBegin);
    } else {
        FileListEntryP_t pLast = pList;
        while (pLast->next != nullptr)
            pLast = pLast->next;
        if (pLast->alDesc.lsnEnd < lsnEnd)
            strGap = fl_lsn_text(pLast->alDesc.lsnEnd) + " - " + fl_lsn_text(lsnEnd);
    }
    if (!strGap.empty()) {
        const std::string strText = "归档日志文件不连续，缺少LSN " + strGap + " 的归档日志";
        AG_RAISE(ERR_FZR_LOG_FAILURE, strText.c_str());
    }
}

} // namespace

FlArchiveCheckFN_t FlSetArchiveCheck(FlArchiveCheckFN_t fnCheck)
{
    FlArchiveCheckFN_t fnOld = g_fnArchiveCheck;
    g_fnArchiveCheck = fnCheck;
    return fnOld;
}

void free_file_list(FileListEntryP_t pList)
{
    // Follows next only, so pass the head; code that frees a tail must null the link to it itself.
    while (pList != nullptr) {
        FileListEntryP_t pNext = pList->next;
        free(pList);
        pList = pNext;
    }
}

FileListEntryP_t get_dflist(const char *szCtrlFile, Bool_t bDeleteTemp, Int32_t nBackupMode)
{
    FileListEntryP_t pList = nullptr;
    Handle_t hFind = nullptr;
    // Mounted outside the frame, so a mount that raises does not reach the shutdown in the cleanup
    // step.
    crf_startup_and_mount(szCtrlFile);
    AGTryFrame(
        [&] {
            hFind = CRFFindDataFileBegin();
            if (hFind == nullptr)
                AG_RAISE(ERR_FZR_CRF_FAILURE, "查找数据文件失败");
            DataFileDesc_t df;
            ELOGClearLastError();
            while (CRFFindDataFileNext(hFind, &df)) {
                if (df.byType == TEMP_DATAFILE && nBackupMode != AG_BKMODE_SITE_IMAGE) {
                    // The engine recreates a temporary file empty at every open.
                    if (bDeleteTemp)
                        MyOSDeleteFile(df.szPath);
                    continue;
                }
                // The file system's size replaces the recorded one only when the file opens and
                // reports a size of 0 or more; otherwise the control file's value stays and the
                // file is still listed.
                const Int64_t hFile = MyOSCreateFile(df.szPath, O_RDONLY, 0, 0);
                if (hFile >= 0) {
                    const Int64_t lwSize = MyOSGetFileSize(hFile);
                    if (lwSize >= 0)
                        df.lwSize = (Uint64_t)lwSize;
                    MyOSCloseFile(hFile);
                }
                FileListEntryP_t p = fl_new_entry();
                p->dfDesc = df;
                // Pushing at the head is what reverses the control file's order.
                p->next = pList;
                pList = p;
            }
            fl_check_scan_end();
        },
        [&] {
            free_file_list(pList);
            pList = nullptr;
            AG_RERAISE();
        },
        [&] {
            // The search is closed while the control file is still mounted.
            if (hFind != nullptr)
                CRFFindDataFileClose(hFind);
            crf_dismount_and_shutdown();
        });
    return pList;
}

FileListEntryP_t get_ollist(const char *szCtrlFile, Bool_t bStartMount)
{
    FileListEntryP_t pList = nullptr;
    Handle_t hFind = nullptr;
    // With bStartMount FALSE the caller owns the mount, so the cleanup step leaves it in place
    // too.
    if (bStartMount)
        crf_startup_and_mount(szCtrlFile);
    AGTryFrame(
        [&] {
            hFind = CRFFindLogGroupBegin();
            if (hFind == nullptr)
                AG_RAISE(ERR_FZR_CRF_FAILURE, fl_engine_text().c_str());
            LogFileDesc_t lg;
            ELOGClearLastError();
            while (CRFFindLogGroupNext(hFind, &lg)) {
                FileListEntryP_t p = fl_new_entry();
                p->lgDesc = lg;
                p->next = pList;
                pList = p;
            }
            fl_check_scan_end();
        },
        [&] {
            free_file_list(pList);
            pList = nullptr;
            AG_RERAISE();
        },
        [&] {
            if (hFind != nullptr)
                CRFFindLogGroupClose(hFind);
            if (bStartMount)
                crf_dismount_and_shutdown();
        });
    return pList;
}

namespace {

// The archive files of the folder that belong to the mounted database and
// overlap [lsnBegin, lsnEnd), sorted by begin LSN and cut at the first gap.
FileListEntryP_t fl_scan_archives(const char *szFolder, Lsn_t lsnBegin, Lsn_t lsnEnd)
{
    FileListEntryP_t pList = nullptr;
    Int64_t hDir = -1;
    AGTryFrame(
        [&] {
            // Tested before the folder is opened, since no file can be accepted without the check.
            if (g_fnArchiveCheck == nullptr)
                AG_RAISE(ERR_FZR_LOG_FAILURE, "没有可用的归档日志文件检查");
            OSFindData fd;
            hDir = OSFindFirstFile(szFolder, &fd);
            if (hDir < 0)
                AG_RAISE(ERR_OS_FILE_FAILURE, "在归档目录下查找文件失败", szFolder, errno);
            const size_t dwFolderLen = strlen(szFolder);
            const char *szSep = (dwFolderLen > 0 && szFolder[dwFolderLen - 1] == '/') ? "" : "/";
            Uint16_t wNumber = 0;
            do {
                // In this do-while loop, continue goes to the OSFindNextFile condition, so a
                // skipped entry still moves the search on.
                if (!fd.dwIsFile)
                    continue;
                const std::string strPath = std::string(szFolder) + szSep + fd.szFileName;
                // A path over 1023 characters is passed over silently, while one of 256 to 1023
                // raises below, but only if the check accepts the file.
                if (strPath.size() > FL_DIR_ENTRY_PATH_MAX)
                    continue;
                Lsn_t lsnFileBegin = 0, lsnFileEnd = 0;
                if (!g_fnArchiveCheck(strPath.c_str(), lsnBegin, lsnEnd, &lsnFileBegin, &lsnFileEnd))
                    continue;
                // A cut path would name another file.
                if (strPath.size() >= FL_ARCH_PATH_SIZE)
                    AG_RAISE(ERR_OS_FILE_FAILURE, "归档日志文件路径过长", strPath.c_str(), ENAMETOOLONG);
                FileListEntryP_t pNew = fl_new_entry();
                pNew->alDesc.wNumber = wNumber++;
                pNew->alDesc.lsnBegin = lsnFileBegin;
                pNew->alDesc.lsnEnd = lsnFileEnd;
                memcpy(pNew->alDesc.szPath, strPath.c_str(), strPath.size() + 1);
                // Before the first entry that begins later: sorted by begin
                // LSN, equal begins in the folder's order.
                FileListEntryP_t *ppAt = &pList;
                // ppAt points at the link to rewrite, so inserting at the head needs no special
                // case. With begins 100 and 300 listed, a new 200 stops at the link leading to
                // 300.
                while (*ppAt != nullptr && (*ppAt)->alDesc.lsnBegin <= lsnFileBegin)
                    ppAt = &(*ppAt)->next;
                pNew->next = *ppAt;
                *ppAt = pNew;
            } while (OSFindNextFile(szFolder, hDir, &fd));

            // The chain ends at its first gap.
            for (FileListEntryP_t p = pList; p != nullptr && p->next != nullptr; p = p->next) {
                // lsnEnd is exclusive, so neighbours must match exactly: of 100-200, 200-300 and
                // 350-400 the third is freed. An overlap ends the chain just as a gap does.
                if (p->alDesc.lsnEnd != p->next->alDesc.lsnBegin) {
                    free_file_list(p->next);
                    p->next = nullptr;
                    break;
                }
                // Set only for links that survive the cut; the head's prev stays null.
                p->next->prev = p;
            }
        },
        [&] {
            free_file_list(pList);
            pList = nullptr;
            AG_RERAISE();
        },
        [&] {
            if (hDir >= 0)
                OSFindClose(hDir);
        });
    return pList;
}

} // namespace

FileListEntryP_t get_allist(const char *szCtrlFile, Lsn_t lsnBegin, Lsn_t lsnEnd, Bool_t bStartMount)
{
    // bStartMount doubles as the reload flag: a call that mounts for itself rereads the
    // descriptor, while one under the caller's mount accepts the cached one.
    char *szFolder = get_alpath(szCtrlFile, bStartMount);
    if (szFolder == nullptr)
        return nullptr;
    FileListEntryP_t pList = nullptr;
    // The mount happens inside the frame so that szFolder is freed even if it raises; this flag
    // tells the cleanup whether there is a mount to undo.
    bool bMounted = false;
    AGTryFrame(
        [&] {
            if (bStartMount) {
                crf_startup_and_mount(szCtrlFile);
                bMounted = true;
            }
            pList = fl_scan_archives(szFolder, lsnBegin, lsnEnd);
            // Raising here, inside the frame, lets the error step free the incomplete chain.
            fl_check_coverage(pList, lsnBegin, lsnEnd);
        },
        [&] {
            free_file_list(pList);
            pList = nullptr;
            AG_RERAISE();
        },
        [&] {
            free(szFolder);
            if (bMounted)
                crf_dismount_and_shutdown();
        });
    return pList;
}

FileListEntryP_t get_allist_in_folder(const char *szFolder, Lsn_t lsnBegin, Lsn_t lsnEnd)
{
    // No folder means no chain, returned before the archive check is needed.
    if (szFolder == nullptr || szFolder[0] == '\0')
        return nullptr;
    return fl_scan_archives(szFolder, lsnBegin, lsnEnd);
}
