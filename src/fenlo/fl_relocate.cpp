// Relocating the files a control file records.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "agent/ag_error.h"
#include "src/fenlo/fl_dbfiles.h"
#include "src/os/os_elog.h"
#include "src/storage/ctrlfile/crf.h"

namespace {

// Room for a relocated path: longer than any path the control file takes,
// so that a path that does not fit is refused by the control file rather
// than cut here.
constexpr Size_t FL_RELOCATE_BUF = 1024;
constexpr Int32_t FL_FILE_TYPE_ARCHLOG_PATH = 7;

bool fl_is_sep(char c)
{
    return c == '/' || c == '\\';
}

std::string fl_engine_text()
{
    const char *sz = ELOGGetLastErrorMsg();
    return sz != nullptr ? sz : "";
}

void fl_slashes(char *sz)
{
    for (; *sz != '\0'; ++sz)
        if (*sz == '\\')
            *sz = '/';
}

// The new path of one file, or "" when it stays where it is. With a
// parameter record the file moves into the folder of the first entry that
// names it; a file no entry names is refused when bMustBeNamed, else it
// stays.
std::string fl_new_path(const char *szPath, const char *szFolder, const BrPara_t *pBrPara, bool bMustBeNamed)
{
    const char *szNewFolder = szFolder;
    if (pBrPara != nullptr) {
        const BrParaEntry_t *pFound = nullptr;
        for (Int32_t i = 0; i < pBrPara->ptFileCount.dwValue && pBrPara->pEntries != nullptr; ++i) {
            const char *szOld = pBrPara->pEntries[i].ptOldPath.szText;
            if (szOld != nullptr && strcmp(szOld, szPath) == 0) {
                pFound = &pBrPara->pEntries[i];
                break;
            }
        }
        if (pFound == nullptr && bMustBeNamed)
            AG_RAISE(ERR_BR_INVALID_RESTORE_FILE_PARA, szPath);
        if (pFound == nullptr)
            return "";
        szNewFolder = pFound->ptNewPath.szText;
        if (szNewFolder == nullptr)
            return "";
    }
    char szNew[FL_RELOCATE_BUF];
    replace_file_path(szPath, szNewFolder, szNew, sizeof szNew, 0);
    fl_slashes(szNew);
    return szNew;
}

// A scan step that ends with an engine error recorded was a failed block
// read, not the end of the list.
void fl_check_scan_end()
{
    if (ELOGGetLastError() != 0)
        AG_RAISE(ERR_FZR_CRF_FAILURE, fl_engine_text().c_str());
}

void fl_set_path(const char *szOld, const std::string &strNew)
{
    if (!CRFSetFilePath(szOld, strNew.c_str()))
        AG_RAISE(ERR_FZR_CRF_FAILURE, fl_engine_text().c_str());
}

// Moves every file of the list from its old path to its new one.  The
// control file finds a file by its current path, so moving one file straight
// onto a path another file still carries (a -> b while b -> c) would make
// the next move take the wrong file.  Every file therefore first takes a
// placeholder path that no real path can equal, then its new path.
void fl_apply_moves(const std::vector<std::pair<std::string, std::string>> &aMoves)
{
    std::vector<std::string> aPlaceholders;
    for (size_t i = 0; i < aMoves.size(); ++i) {
        aPlaceholders.push_back("\x01relocating-" + std::to_string(i));
        fl_set_path(aMoves[i].first.c_str(), aPlaceholders.back());
    }
    for (size_t i = 0; i < aMoves.size(); ++i)
        fl_set_path(aPlaceholders[i].c_str(), aMoves[i].second);
}

} // namespace

void replace_file_path(const char *szOldPath, const char *szNewFolder, char *szOut, Size_t dwSize,
                       Int32_t dwLevels)
{
    if (szOldPath == nullptr || szOut == nullptr || dwSize == 0)
        AG_RAISE(ERR_INT_INVALID_PARA);
    if (szNewFolder == nullptr) {
        snprintf(szOut, dwSize, "%s", szOldPath);
        return;
    }
    const char *pSlash = strrchr(szOldPath, '/');
    const char *pBack = strrchr(szOldPath, '\\');
    const char *pSep = (pSlash != nullptr && (pBack == nullptr || pSlash > pBack)) ? pSlash : pBack;
    for (Int32_t i = 0; i < dwLevels && pSep != nullptr; ++i) {
        // Back over the separators and the component before them.
        const char *p = pSep;
        while (p > szOldPath && fl_is_sep(*(p - 1)))
            --p;
        while (p > szOldPath && !fl_is_sep(*(p - 1)))
            --p;
        pSep = p > szOldPath ? p - 1 : nullptr;
    }
    if (pSep == nullptr)
        AG_RAISE(ERR_OS_FILE_FAILURE, "无效的原文件路径失败", szOldPath, 0);
    const size_t n = strlen(szNewFolder);
    const char *szJoin = (n > 0 && fl_is_sep(szNewFolder[n - 1])) ? "" : "/";
    snprintf(szOut, dwSize, "%s%s%s", szNewFolder, szJoin, pSep + 1);
}

void alter_path_in_crf(const char *szCtrlFile, const char *szDataPath, const char *szLogPath,
                       const char *szArchPath, const BrPara_t *pBrPara)
{
    if (szDataPath == nullptr && szLogPath == nullptr && szArchPath == nullptr && pBrPara == nullptr)
        return;
    crf_startup_and_mount(szCtrlFile);
    Handle_t hData = nullptr, hLog = nullptr;
    std::vector<std::pair<std::string, std::string>> aMoves;
    AGTryFrame(
        [&] {
            if (szDataPath != nullptr || pBrPara != nullptr) {
                hData = CRFFindDataFileBegin();
                if (hData == nullptr)
                    AG_RAISE(ERR_FZR_CRF_FAILURE, "查找数据文件块失败");
                DataFileDesc_t df;
                ELOGClearLastError();
                while (CRFFindDataFileNext(hData, &df)) {
                    // A temporary file is not in the backup (the engine makes
                    // it anew at each open), so a parameter file need not name
                    // it; it still moves with the others, since left at its
                    // old path the restored database would take over, and
                    // the restore remove, the file of the database it was
                    // backed up from.
                    std::string strNew =
                        fl_new_path(df.szPath, szDataPath, pBrPara, df.byType != TEMP_DATAFILE);
                    if (!strNew.empty() && strNew != df.szPath)
                        aMoves.emplace_back(df.szPath, std::move(strNew));
                    ELOGClearLastError();
                }
                fl_check_scan_end();
            }
            if (szLogPath != nullptr || pBrPara != nullptr) {
                hLog = CRFFindLogGroupBegin();
                if (hLog == nullptr)
                    AG_RAISE(ERR_FZR_CRF_FAILURE, "在控制文件中查找日志文件组失败");
                LogFileDesc_t lg;
                ELOGClearLastError();
                while (CRFFindLogGroupNext(hLog, &lg)) {
                    std::string strNew = fl_new_path(lg.szPath, szLogPath, pBrPara, true);
                    if (!strNew.empty() && strNew != lg.szPath)
                        aMoves.emplace_back(lg.szPath, std::move(strNew));
                    ELOGClearLastError();
                }
                fl_check_scan_end();
            }
            fl_apply_moves(aMoves);

            DatabaseDesc_t db;
            if (!CRFGetDatabaseDesc(&db))
                AG_RAISE(ERR_FZR_CRF_FAILURE, fl_engine_text().c_str());
            if (db.byNeedArchiving == 0)
                return;
            std::string strArch;
            if (pBrPara != nullptr) {
                for (Int32_t i = 0; i < pBrPara->ptFileCount.dwValue && pBrPara->pEntries != nullptr; ++i) {
                    const BrParaEntry_t &e = pBrPara->pEntries[i];
                    if (e.ptType.dwValue != FL_FILE_TYPE_ARCHLOG_PATH || e.ptNewPath.szText == nullptr ||
                        e.ptOldPath.szText == nullptr)
                        continue;
                    char szNew[FL_RELOCATE_BUF];
                    replace_file_path(e.ptOldPath.szText, e.ptNewPath.szText, szNew, sizeof szNew, 0);
                    strArch = szNew;
                }
            } else if (szArchPath != nullptr) {
                // Not cut: a folder the control file cannot hold is refused there.
                strArch = szArchPath;
            }
            if (strArch.empty())
                return;
            std::string strFixed = strArch;
            fl_slashes(strFixed.data());
            if (!CRFSetDatabaseArchiveStatus(TRUE, strFixed.c_str()))
                AG_RAISE(ERR_FZR_CRF_FAILURE, fl_engine_text().c_str());
        },
        nullptr,
        [&] {
            if (hData != nullptr)
                CRFFindDataFileClose(hData);
            if (hLog != nullptr)
                CRFFindLogGroupClose(hLog);
            crf_dismount_and_shutdown();
        });
}
