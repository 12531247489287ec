// Backup records (see bk_records.h).
#include "src/bkinfo/bk_records.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "agent/ag_attrlist.h"
#include "agent/ag_elog.h"
#include "agent/ag_error.h"
#include "agent/ag_file.h"
#include "agent/ag_string.h"
#include "os/own_file.h"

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

std::string bk_reason_text(const std::string &strPath, const std::string &strReason)
{
    return strPath + ": " + strReason;
}

// Reads and parses the records file; a missing file is no records.  FALSE
// with the reason when the file cannot be read or does not parse whole.
bool bk_load(const std::string &strPath, BkRecords_t *pRecords, std::string *pstrWhy)
{
    pRecords->clear();
    std::string strText;
    int nReason = KvReadOwnFile(strPath.c_str(), AG_ATTR_FILE_MAX, &strText);
    if (nReason == ENOENT)
        return true;
    if (nReason != 0) {
        *pstrWhy = KvOwnFileReason(nReason);
        return false;
    }
    return BKRecordsParse(strText.data(), strText.size(), pRecords, pstrWhy);
}

// Reads the value of a base key.  A file that cannot be read raises
// ERR_FZR_BKINFO_FAILURE with the path (identifier) or
// ERR_BR_GET_BASE_BACKUP_FAILURE (LSN and change number).
std::string bk_read_value(const char *szHome, const char *szDatabaseName, Int32_t nMode, BKRecKey_t eKey,
                          bool *pbFound)
{
    *pbFound = false;
    std::string strKey = bk_base_key(szDatabaseName, nMode, eKey);
    if (strKey.empty())
        return std::string();
    std::string strPath = bk_records_path(szHome);
    BkRecords_t records;
    std::string strWhy;
    if (!bk_load(strPath, &records, &strWhy)) {
        if (eKey == KEY_ID)
            AG_RAISE(ERR_FZR_BKINFO_FAILURE, "解析备份基准信息文件失败",
                     bk_reason_text(strPath, strWhy).c_str());
        AGWriteAuditInfo(bk_reason_text(strPath, strWhy).c_str());
        AG_RAISE(ERR_BR_GET_BASE_BACKUP_FAILURE);
    }
    const std::string *pValue = BKRecordsGet(records, strKey);
    if (pValue == nullptr)
        return std::string();
    *pbFound = true;
    return *pValue;
}

// How long a change waits for the records lock: 60 s, or fewer
// milliseconds from the environment (for tests).
int bk_lock_wait_ms()
{
    const char *sz = getenv(BK_RECORDS_LOCK_WAIT_ENV);
    if (sz != nullptr && *sz != '\0') {
        char *pEnd = nullptr;
        long lwMs = strtol(sz, &pEnd, 10);
        if (*pEnd == '\0' && lwMs >= 0 && lwMs < BK_RECORDS_LOCK_WAIT_MS)
            return (int)lwMs;
    }
    return BK_RECORDS_LOCK_WAIT_MS;
}

// Holds the exclusive flock on the agent folder for a read-change-write of
// the records.  The lock is taken without blocking and retried for a
// bounded time: one stuck run never holds every later change for ever.
class BKRecordsLock {
public:
    explicit BKRecordsLock(const std::string &strPath)
    {
        // The folder is made first, so that the first backup of an installation
        // can lock it.
        os_create_parent_dirs(strPath.c_str(), FALSE);
        size_t nSlash = strPath.find_last_of('/');
        m_strDir = nSlash == std::string::npos ? "." : (nSlash == 0 ? "/" : strPath.substr(0, nSlash));
        m_fd = open(m_strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) {
            m_nErrno = errno;
            return;
        }
        const int nWaitMs = bk_lock_wait_ms();
        struct timespec tsStart;
        clock_gettime(CLOCK_MONOTONIC, &tsStart);
        for (;;) {
            if (flock(m_fd, LOCK_EX | LOCK_NB) == 0)
                return;
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            struct timespec tsNow;
            clock_gettime(CLOCK_MONOTONIC, &tsNow);
            const long lwElapsed =
                (long)(tsNow.tv_sec - tsStart.tv_sec) * 1000 + (tsNow.tv_nsec - tsStart.tv_nsec) / 1000000;
            if (lwElapsed >= nWaitMs) {
                errno = ETIMEDOUT;
                break;
            }
            usleep(BK_RECORDS_LOCK_RETRY_MS * 1000);
        }
        m_nErrno = errno;
        close(m_fd);
        m_fd = -1;
    }
    ~BKRecordsLock()
    {
        if (m_fd >= 0) {
            flock(m_fd, LOCK_UN);
            close(m_fd);
        }
    }
    bool Held() const { return m_fd >= 0; }
    int Errno() const { return m_nErrno; }
    const std::string &Dir() const { return m_strDir; }
    BKRecordsLock(const BKRecordsLock &) = delete;
    BKRecordsLock &operator=(const BKRecordsLock &) = delete;

private:
    int m_fd = -1;
    int m_nErrno = 0;
    std::string m_strDir;
};

// Sets a value, replacing the last one of the same name or adding the name.
void bk_set(BkRecords_t *pRecords, const std::string &strName, const std::string &strValue)
{
    BKRecordsSet(pRecords, strName, strValue);
}

std::string bk_decimal(Int64_t lwValue)
{
    return std::to_string(lwValue);
}

// Reads the records, lets fnChange edit them and, when anything changed,
// writes them back, all under the records lock.  A file that does not parse
// whole is refused and left as it is; a file that cannot be written raises
// ERR_FZR_BKINFO_FAILURE with szExportFail, the path and the system error.
template <typename F>
void bk_change_records(const char *szHome, const char *szDatabaseName, const char *szBackupId,
                       const char *szExportFail, F fnChange)
{
    bk_check_args(szHome, szDatabaseName);
    if (szBackupId == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    std::string strPath = bk_records_path(szHome);
    BKRecordsLock lock(strPath);
    if (!lock.Held())
        AG_RAISE(ERR_FZR_BKINFO_FAILURE,
                 lock.Errno() == ETIMEDOUT ? "备份基准信息文件被其他进程锁定，等待超时"
                                           : "锁定备份基准信息文件失败",
                 bk_reason_text(lock.Dir(),
                                lock.Errno() == ETIMEDOUT
                                    ? "locked by another run for " + std::to_string(bk_lock_wait_ms()) + " ms"
                                    : std::string(strerror(lock.Errno())))
                     .c_str());
    BkRecords_t records;
    std::string strWhy;
    if (!bk_load(strPath, &records, &strWhy))
        AG_RAISE(ERR_FZR_BKINFO_FAILURE, "解析基准备份信息文件失败", bk_reason_text(strPath, strWhy).c_str());
    const std::string strBefore = BKRecordsText(records);
    fnChange(&records);
    const std::string strAfter = BKRecordsText(records);
    if (strAfter == strBefore)
        return;
    if (!BKRecordsLinesFit(records)) {
        AG_RAISE(ERR_FZR_BKINFO_FAILURE, szExportFail, bk_reason_text(strPath, strerror(E2BIG)).c_str());
    }
    if (!ag_write_file_atomic(strPath.c_str(), strAfter.data(), strAfter.size())) {
        const int nErrno = errno;
        AG_RAISE(ERR_FZR_BKINFO_FAILURE, szExportFail, bk_reason_text(strPath, strerror(nErrno)).c_str());
    }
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
    bk_change_records(szHome, szDatabaseName, szBackupId, "导出基准备份信息到文件失败",
                      [&](BkRecords_t *pRecords) {
                          const std::string strLsn = bk_decimal((Int64_t)lsnBackup);
                          const std::string strScn = bk_decimal((Int64_t)scnBackup);
                          bk_set(pRecords, bk_key("%s_lastbackuplsn", szDatabaseName), strLsn);
                          bk_set(pRecords, bk_key("%s_lastbackupscn", szDatabaseName), strScn);
                          bk_set(pRecords, bk_key("%s_lastbackupid", szDatabaseName), szBackupId);
                          if (nMode == BK_MODE_FULL) {
                              bk_set(pRecords, bk_key("%s_lastfullbackuplsn", szDatabaseName), strLsn);
                              bk_set(pRecords, bk_key("%s_lastfullbackupscn", szDatabaseName), strScn);
                              bk_set(pRecords, bk_key("%s_lastfullbackupid", szDatabaseName), szBackupId);
                          }
                      });
}

void fzr_update_base_lsn_id(const char *szHome, const char *szDatabaseName, const char *szBackupId)
{
    bk_change_records(szHome, szDatabaseName, szBackupId, "导出基准备份信息到文件",
                      [&](BkRecords_t *pRecords) {
                          const std::string strLastLsn = bk_key("%s_lastbackuplsn", szDatabaseName);
                          const std::string strLastScn = bk_key("%s_lastbackupscn", szDatabaseName);
                          const std::string strLastId = bk_key("%s_lastbackupid", szDatabaseName);
                          const std::string strFullLsn = bk_key("%s_lastfullbackuplsn", szDatabaseName);
                          const std::string strFullScn = bk_key("%s_lastfullbackupscn", szDatabaseName);
                          const std::string strFullId = bk_key("%s_lastfullbackupid", szDatabaseName);
                          // Read under the same lock as the rewrite, so both come from one file.
                          const std::string *pFullId = BKRecordsGet(*pRecords, strFullId);
                          const std::string *pLastId = BKRecordsGet(*pRecords, strLastId);
                          const std::optional<std::string> optFullId =
                              pFullId != nullptr ? std::optional<std::string>(*pFullId) : std::nullopt;
                          const bool bIsLast = pLastId != nullptr && *pLastId == szBackupId;

                          if (strcmp(szBackupId, "0") == 0 || (optFullId && *optFullId == szBackupId)) {
                              // The base is gone: every incremental or differential backup now
                              // fails until a full backup records one again.
                              BKRecordsRemove(pRecords, strLastLsn);
                              BKRecordsRemove(pRecords, strLastId);
                              BKRecordsRemove(pRecords, strFullLsn);
                              BKRecordsRemove(pRecords, strFullId);
                          } else if (bIsLast) {
                              // The newest backup goes: the last full backup is the newest again.
                              const std::string *pFullLsn = BKRecordsGet(*pRecords, strFullLsn);
                              const std::string *pFullScn = BKRecordsGet(*pRecords, strFullScn);
                              if (pFullLsn == nullptr)
                                  AG_RAISE(ERR_FZR_BKINFO_FAILURE, "更新数据库的最新完全备份lsn失败", "");
                              if (!optFullId)
                                  AG_RAISE(ERR_FZR_BKINFO_FAILURE, "更新数据库的最新完全备份id失败", "");
                              const std::string strFullLsnValue = *pFullLsn;
                              const std::optional<std::string> optFullScn =
                                  pFullScn != nullptr ? std::optional<std::string>(*pFullScn) : std::nullopt;
                              bk_set(pRecords, strLastLsn, strFullLsnValue);
                              bk_set(pRecords, strLastId, *optFullId);
                              if (optFullScn)
                                  bk_set(pRecords, strLastScn, *optFullScn);
                              else
                                  BKRecordsRemove(pRecords, strLastScn);
                          }
                      });
}

bool BKRecordsParse(const char *pText, size_t nLen, BkRecords_t *pRecords, std::string *pstrWhy)
{
    pRecords->clear();
    size_t nPos = 0;
    size_t nLine = 0;
    while (nPos < nLen) {
        const char *pEnd = (const char *)memchr(pText + nPos, '\n', nLen - nPos);
        const size_t nEnd =
            pEnd != nullptr ? (size_t)(pEnd - pText) : nLen; // a last line without a line end counts
        std::string strLine(pText + nPos, nEnd - nPos);
        nPos = nEnd + 1;
        nLine++;
        const size_t nZero = strLine.find('\0');
        if (nZero != std::string::npos) {
            *pstrWhy = "line " + std::to_string(nLine) + " holds a zero byte";
            pRecords->clear();
            return false;
        }
        if (!strLine.empty() && strLine.back() == '\r')
            strLine.pop_back();
        // One carriage return before the line end is a CRLF line end; any
        // other one could not be written back as it was read (a value
        // ending in it would lose it on the next read), so it is refused.
        if (strLine.find('\r') != std::string::npos) {
            *pstrWhy = "line " + std::to_string(nLine) + " holds a carriage return";
            pRecords->clear();
            return false;
        }
        if (strLine.empty())
            continue; // an empty line holds no record
        const size_t nSep = strLine.find('=');
        if (nSep == std::string::npos || nSep == 0) {
            *pstrWhy = "line " + std::to_string(nLine) + " is no NAME=VALUE record";
            pRecords->clear();
            return false;
        }
        pRecords->push_back({strLine.substr(0, nSep), strLine.substr(nSep + 1)});
    }
    return true;
}

const std::string *BKRecordsGet(const BkRecords_t &records, const std::string &strName)
{
    for (auto it = records.rbegin(); it != records.rend(); ++it)
        if (it->strName == strName)
            return &it->strValue;
    return nullptr;
}

void BKRecordsSet(BkRecords_t *pRecords, const std::string &strName, const std::string &strValue)
{
    for (auto it = pRecords->rbegin(); it != pRecords->rend(); ++it)
        if (it->strName == strName) {
            it->strValue = strValue;
            return;
        }
    pRecords->push_back({strName, strValue});
}

void BKRecordsRemove(BkRecords_t *pRecords, const std::string &strName)
{
    std::erase_if(*pRecords, [&](const BkRecord_t &r) { return r.strName == strName; });
}

std::string BKRecordsText(const BkRecords_t &records)
{
    std::string strText;
    for (const BkRecord_t &r : records) {
        strText += r.strName;
        strText += '=';
        strText += r.strValue;
        strText += '\n';
    }
    return strText;
}

bool BKRecordsLinesFit(const BkRecords_t &records)
{
    for (const BkRecord_t &r : records)
        if (r.strName.size() + r.strValue.size() + 2 > AG_ATTR_MAX_LINE)
            return false;
    return true;
}
