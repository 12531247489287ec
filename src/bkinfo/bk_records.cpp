// Backup records (see bk_records.h).
#include "src/bkinfo/bk_records.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "agent/ag_attrlist.h"
#include "agent/ag_error.h"
#include "agent/ag_file.h"
#include "agent/ag_string.h"

namespace {

enum BKRecKey_t { KEY_LSN, KEY_SCN, KEY_ID };

// The key of a base value for a mode; empty when the mode has none.
std::string bk_base_key(const char *szDatabaseName, Int32_t nMode, BKRecKey_t eKey)
{
    static const char *const aszLast[] = {"%s_lastbackuplsn", "%s_lastbackupscn", "%s_lastbackupid"};
    static const char *const aszFull[] = {"%s_lastfullbackuplsn", "%s_lastfullbackupscn",
                                          "%s_lastfullbackupid"};
    const char *szFormat;
    if (nMode == BK_MODE_INCR)
        szFormat = aszLast[eKey];
    else if (nMode == BK_MODE_DIFF)
        szFormat = aszFull[eKey];
    else
        return std::string();
    char szKey[512];
    snprintf(szKey, sizeof(szKey), szFormat, szDatabaseName);
    return szKey;
}

std::string bk_key(const char *szFormat, const char *szDatabaseName)
{
    char szKey[512];
    snprintf(szKey, sizeof(szKey), szFormat, szDatabaseName);
    return szKey;
}

void bk_check_args(const char *szHome, const char *szDatabaseName)
{
    if (szHome == nullptr || szDatabaseName == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
}

std::string bk_records_path(const char *szHome)
{
    char szPath[BK_RECORDS_PATH_MAXLEN + 2];
    if (!BKRecordsPath(szHome, szPath, sizeof(szPath)))
        AG_RAISE(ERR_FZR_BKINFO_FAILURE, "备份基准信息文件路径过长", szHome);
    return szPath;
}

// Reads the value of a base key; the list is freed on every path.  A file
// that cannot be read raises dwFailCode (with the path for the identifier).
std::string bk_read_value(const char *szHome, const char *szDatabaseName, Int32_t nMode, BKRecKey_t eKey,
                          bool *pbFound)
{
    *pbFound = false;
    std::string strValue;
    std::string strKey = bk_base_key(szDatabaseName, nMode, eKey);
    if (strKey.empty())
        return strValue;
    std::string strPath = bk_records_path(szHome);
    AttrNode *pList = nullptr;
    AGTryFrame(
        [&] {
            if (!cfgImpFromFile(&pList, strPath.c_str(), '=', '\n')) {
                if (eKey == KEY_ID)
                    AG_RAISE(ERR_FZR_BKINFO_FAILURE, "解析备份基准信息文件失败", strPath);
                else
                    AG_RAISE(ERR_BR_GET_BASE_BACKUP_FAILURE);
            }
            const char *szValue = cfgGetAttrVal(pList, strKey.c_str());
            if (szValue != nullptr) {
                strValue = szValue;
                *pbFound = true;
            }
        },
        nullptr, [&] { cfgFreeList(pList); });
    return strValue;
}

// Holds the exclusive flock on the agent folder for a read-change-write of
// the records.
class BKRecordsLock {
public:
    explicit BKRecordsLock(const std::string &strPath)
    {
        // The folder is made first, so that the first backup of an installation
        // can lock it.
        os_create_parent_dirs(strPath.c_str(), FALSE);
        size_t nSlash = strPath.find_last_of('/');
        std::string strDir =
            nSlash == std::string::npos ? "." : (nSlash == 0 ? "/" : strPath.substr(0, nSlash));
        m_fd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0)
            return;
        int rc;
        do {
            rc = flock(m_fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~BKRecordsLock()
    {
        if (m_fd >= 0) {
            flock(m_fd, LOCK_UN);
            close(m_fd);
        }
    }
    bool Held() const { return m_fd >= 0; }
    BKRecordsLock(const BKRecordsLock &) = delete;
    BKRecordsLock &operator=(const BKRecordsLock &) = delete;

private:
    int m_fd = -1;
};

// Removes every node whose name equals szName exactly.
void bk_remove_all(AttrNode **ppList, const std::string &strName)
{
    for (;;) {
        bool bFound = false;
        for (AttrNode *p = *ppList; p != nullptr; p = p->pNext)
            if (p->szName != nullptr && strName == p->szName) {
                bFound = true;
                break;
            }
        if (!bFound)
            return;
        cfgDelAttr(ppList, strName.c_str(), nullptr);
    }
}

// Sets a value, replacing one of the same name or adding the name.
void bk_set(AttrNode **ppList, const std::string &strName, const std::string &strValue,
            const char *szFailText)
{
    if (!cfgInsAttr(ppList, strName.c_str(), strValue.c_str(), FALSE))
        AG_RAISE(ERR_FZR_BKINFO_FAILURE, szFailText, "");
}

std::string bk_decimal(Int64_t lwValue)
{
    return std::to_string(lwValue);
}

// Reads the records, lets fnChange edit the list and writes it back, all
// under the records lock; the list is freed on every path.  A file that
// cannot be written raises ERR_FZR_BKINFO_FAILURE with szExportFail.
template <typename F>
void bk_change_records(const char *szHome, const char *szDatabaseName, const char *szBackupId,
                       const char *szExportFail, F fnChange)
{
    bk_check_args(szHome, szDatabaseName);
    if (szBackupId == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    std::string strPath = bk_records_path(szHome);
    BKRecordsLock lock(strPath);
    AttrNode *pList = nullptr;
    AGTryFrame(
        [&] {
            if (!cfgImpFromFile(&pList, strPath.c_str(), '=', '\n'))
                AG_RAISE(ERR_FZR_BKINFO_FAILURE, "解析基准备份信息文件失败", strPath);
            fnChange(&pList);
            if (!lock.Held() || !cfgExpToFile(pList, strPath.c_str(), '=', '\n'))
                AG_RAISE(ERR_FZR_BKINFO_FAILURE, szExportFail, strPath);
        },
        nullptr, [&] { cfgFreeList(pList); });
}

} // namespace

Bool_t BKRecordsPath(const char *szHome, char *szOut, Uint32_t dwOutSize)
{
    if (szHome == nullptr || szOut == nullptr || dwOutSize == 0)
        return FALSE;
    int n = snprintf(szOut, dwOutSize, OSEndSlash(szHome) ? "%sagent/%s" : "%s/agent/%s", szHome,
                     BK_RECORDS_FILE);
    if (n < 0 || n > BK_RECORDS_PATH_MAXLEN || (Uint32_t)n >= dwOutSize) {
        szOut[0] = '\0';
        return FALSE;
    }
    return TRUE;
}

Uint64_t fzr_get_base_lsn(const char *szHome, const char *szDatabaseName, Int32_t nMode)
{
    bk_check_args(szHome, szDatabaseName);
    bool bFound;
    std::string strValue = bk_read_value(szHome, szDatabaseName, nMode, KEY_LSN, &bFound);
    return bFound ? (Uint64_t)OSatoi64(strValue.c_str()) : 0;
}

Uint64_t fzr_get_base_scn(const char *szHome, const char *szDatabaseName, Int32_t nMode)
{
    bk_check_args(szHome, szDatabaseName);
    bool bFound;
    std::string strValue = bk_read_value(szHome, szDatabaseName, nMode, KEY_SCN, &bFound);
    return bFound ? (Uint64_t)OSatoi64(strValue.c_str()) : 0;
}

char *fzr_get_base_bkid(const char *szHome, const char *szDatabaseName, Int32_t nMode)
{
    bk_check_args(szHome, szDatabaseName);
    bool bFound;
    std::string strValue = bk_read_value(szHome, szDatabaseName, nMode, KEY_ID, &bFound);
    if (!bFound)
        return nullptr;
    char *szId = strdup(strValue.c_str());
    if (szId == nullptr)
        AG_RAISE(ERR_FZR_BKINFO_FAILURE, "获取基准备份ID失败", "基准备份ID不存在或内存分配失败");
    return szId;
}

void fzr_set_base_lsn_id_scn(const char *szHome, const char *szDatabaseName, Int32_t nMode, Lsn_t lsnBackup,
                             const char *szBackupId, Uint64_t scnBackup)
{
    bk_change_records(
        szHome, szDatabaseName, szBackupId, "导出基准备份信息到文件失败", [&](AttrNode **ppList) {
            const std::string strLsn = bk_decimal((Int64_t)lsnBackup);
            const std::string strScn = bk_decimal((Int64_t)scnBackup);
            bk_set(ppList, bk_key("%s_lastbackuplsn", szDatabaseName), strLsn, "设置基准备份lsn失败");
            bk_set(ppList, bk_key("%s_lastbackupscn", szDatabaseName), strScn, "设置基准备份scn失败");
            bk_set(ppList, bk_key("%s_lastbackupid", szDatabaseName), szBackupId, "设置基准备份id失败");
            if (nMode == BK_MODE_FULL) {
                bk_set(ppList, bk_key("%s_lastfullbackuplsn", szDatabaseName), strLsn,
                       "设置完全备份基准备份lsn失败");
                bk_set(ppList, bk_key("%s_lastfullbackupscn", szDatabaseName), strScn,
                       "设置完全备份基准备份scn失败");
                bk_set(ppList, bk_key("%s_lastfullbackupid", szDatabaseName), szBackupId,
                       "设置完全备份基准备份id失败");
            }
        });
}

void fzr_update_base_lsn_id(const char *szHome, const char *szDatabaseName, const char *szBackupId)
{
    bk_change_records(szHome, szDatabaseName, szBackupId, "导出基准备份信息到文件", [&](AttrNode **ppList) {
        const std::string strLastLsn = bk_key("%s_lastbackuplsn", szDatabaseName);
        const std::string strLastScn = bk_key("%s_lastbackupscn", szDatabaseName);
        const std::string strLastId = bk_key("%s_lastbackupid", szDatabaseName);
        const std::string strFullLsn = bk_key("%s_lastfullbackuplsn", szDatabaseName);
        const std::string strFullScn = bk_key("%s_lastfullbackupscn", szDatabaseName);
        const std::string strFullId = bk_key("%s_lastfullbackupid", szDatabaseName);
        // Read under the same lock as the rewrite, so both come from one file.
        const char *szFullId = cfgGetAttrVal(*ppList, strFullId.c_str());
        const char *szLastId = cfgGetAttrVal(*ppList, strLastId.c_str());
        const std::string strFullIdValue = szFullId != nullptr ? szFullId : "";
        const std::string strLastIdValue = szLastId != nullptr ? szLastId : "";

        if (strcmp(szBackupId, "0") == 0 || (szFullId != nullptr && strFullIdValue == szBackupId)) {
            // The base is gone: every incremental or differential backup now
            // fails until a full backup records one again.
            bk_remove_all(ppList, strLastLsn);
            bk_remove_all(ppList, strLastId);
            bk_remove_all(ppList, strFullLsn);
            bk_remove_all(ppList, strFullId);
        } else if (szLastId != nullptr && strLastIdValue == szBackupId) {
            // The newest backup goes: the last full backup is the newest again.
            const char *szFullLsn = cfgGetAttrVal(*ppList, strFullLsn.c_str());
            const char *szFullScn = cfgGetAttrVal(*ppList, strFullScn.c_str());
            if (szFullLsn == nullptr)
                AG_RAISE(ERR_FZR_BKINFO_FAILURE, "更新数据库的最新完全备份lsn失败", "");
            if (szFullId == nullptr)
                AG_RAISE(ERR_FZR_BKINFO_FAILURE, "更新数据库的最新完全备份id失败", "");
            const std::string strFullLsnValue = szFullLsn;
            const std::optional<std::string> optFullScn =
                szFullScn != nullptr ? std::optional<std::string>(szFullScn) : std::nullopt;
            bk_set(ppList, strLastLsn, strFullLsnValue, "更新数据库的最新完全备份lsn失败");
            bk_set(ppList, strLastId, strFullIdValue, "更新数据库的最新完全备份id失败");
            if (optFullScn)
                bk_set(ppList, strLastScn, *optFullScn, "更新数据库的最新完全备份scn失败");
            else
                bk_remove_all(ppList, strLastScn);
        }
    });
}
