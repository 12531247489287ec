// Running-server notifications: see ctrl_notify.h.
#include "src/control/ctrl_notify.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/ag_elog.h"
#include "agent/ag_error.h"
#include "src/control/ctrl_cancel.h"

namespace {

const char *const kBeginSql = "select online_backup_begin()";
const char *const kScnSql = "select online_backup_current_scn()";
const char *const kEndSql = "select online_backup_end()";
const char *const kCurrentLsnSql = "select online_backup_current_lsn()";
const char *const kArchiveSql = "alter database archivelog";
const char *const kNoArchiveSql = "alter database noarchivelog";

int ctrl_notify_cancel_hook(void)
{
    return BRIsNeedCancel() ? 1 : 0;
}

// A value of the option string: single quotes around it, a backslash before
// every quote and backslash inside, so no value can end early.
void append_quoted(std::string &out, const char *szValue)
{
    out.push_back('\'');
    for (const char *p = szValue != nullptr ? szValue : ""; *p != '\0'; p++) {
        if (*p == '\'' || *p == '\\') {
            out.push_back('\\');
        }
        out.push_back(*p);
    }
    out.push_back('\'');
}

// Clears a result on every way out of a notification.
struct ResultHolder {
    ZQresult *pRes = nullptr;
    ~ResultHolder() { FLQclear(pRes); }
};

// Row 0, column 0 as an unsigned decimal number; 0 when missing.  False for
// a value that is not made of decimal digits only.
bool read_number(const ZQresult *pRes, Uint64_t *pValue)
{
    *pValue = 0;
    if (FLQntuples(pRes) < 1 || FLQnfields(pRes) < 1) {
        return true;
    }
    const char *szValue = FLQgetvalue(pRes, 0, 0);
    if (szValue == nullptr || *szValue == '\0') {
        return true;
    }
    for (const char *p = szValue; *p != '\0'; p++) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    errno = 0;
    unsigned long long v = strtoull(szValue, nullptr, 10);
    if (errno == ERANGE) {
        return false;
    }
    *pValue = (Uint64_t)v;
    return true;
}

// Runs the statement into the holder; false when the connection is
// missing (raised) or the answer's status is not the wanted one.
bool run_statement(ZQconn *pConn, const char *szSql, Int32_t dwWanted, ResultHolder *pHolder)
{
    if (pConn == nullptr) {
        AG_RAISE(ERR_FZR_INVALID_PGCONN);
    }
    pHolder->pRes = FLQexec(pConn, szSql);
    return FLQresultStatus(pHolder->pRes) == dwWanted;
}

Uint64_t notify_number(ZQconn *pConn, const char *szSql, Uint32_t dwFailCode)
{
    ResultHolder holder;
    if (!run_statement(pConn, szSql, FENLO_TUPLES_OK, &holder)) {
        AG_RAISE(dwFailCode, FLQerrorMessage(pConn));
    }
    Uint64_t lwValue = 0;
    if (!read_number(holder.pRes, &lwValue)) {
        std::string strText = std::string("\"") + szSql + "\" answered \"" + FLQgetvalue(holder.pRes, 0, 0) +
                              "\", which is no number\n";
        AG_RAISE(dwFailCode, strText);
    }
    return lwValue;
}

void notify_command(ZQconn *pConn, const char *szSql, Uint32_t dwFailCode)
{
    ResultHolder holder;
    if (!run_statement(pConn, szSql, FENLO_COMMAND_OK, &holder)) {
        // The code's message has no place for the server's text: it goes
        // to the log.
        std::string strText = std::string(szSql) + ": " + FLQerrorMessage(pConn);
        AGWriteAuditInfo(strText.c_str());
        AG_RAISE(dwFailCode);
    }
}

} // namespace

void ctrl_notify_install_cancel_hook(void)
{
    FLQsetCancelHook(ctrl_notify_cancel_hook);
}

Bool_t ctrl_notify_conninfo(const char *szPort, const char *szUser, const char *szPassword,
                            const char *szDatabase, char *szOut, Uint32_t dwOutSize)
{
    std::string strInfo = "hostaddr=127.0.0.1 port=";
    append_quoted(strInfo, szPort);
    strInfo += " user=";
    append_quoted(strInfo, szUser);
    strInfo += " password=";
    append_quoted(strInfo, szPassword);
    strInfo += " dbname=";
    // Double quotes keep the database name's case.
    std::string strDb = std::string("\"") + (szDatabase != nullptr ? szDatabase : "") + "\"";
    append_quoted(strInfo, strDb.c_str());
    strInfo += " connect_timeout=";
    append_quoted(strInfo, std::to_string(CTRL_NOTIFY_CONNECT_TIMEOUT_S).c_str());
    strInfo += "\n";
    bool bFits = strInfo.size() <= CTRL_NOTIFY_CONNINFO_MAXLEN && strInfo.size() < dwOutSize;
    if (dwOutSize > 0) {
        if (bFits) {
            memcpy(szOut, strInfo.c_str(), strInfo.size() + 1);
        } else {
            szOut[0] = '\0';
        }
    }
    explicit_bzero(strInfo.data(), strInfo.size());
    return bFits ? TRUE : FALSE;
}

ZQconn *ctrl_notify_connect(const char *szPort, const char *szUser, const char *szPassword,
                            const char *szDatabase)
{
    ctrl_notify_install_cancel_hook();
    char szInfo[CTRL_NOTIFY_CONNINFO_MAXLEN + 1];
    if (!ctrl_notify_conninfo(szPort, szUser, szPassword, szDatabase, szInfo, sizeof(szInfo))) {
        AGWriteAuditInfo("connection string longer than 1022 characters refused\n");
        AG_RAISE(ERR_FZR_DATABASE_CONN_FAILURE);
    }
    ZQconn *pConn = FLQconnectdb(szInfo);
    explicit_bzero(szInfo, sizeof(szInfo));
    if (pConn == nullptr) {
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    }
    if (FLQstatus(pConn) != ZQCONN_OK) {
        // The library's text says why (it never holds the password).
        AGWriteAuditInfo(FLQerrorMessage(pConn));
        FLQfinish(pConn);
        AG_RAISE(ERR_FZR_DATABASE_CONN_FAILURE);
    }
    FLQsetQueryTimeout(pConn, CTRL_NOTIFY_QUERY_TIMEOUT_MS);
    return pConn;
}

Lsn_t notify_begin_backup(ZQconn *pConn)
{
    return (Lsn_t)notify_number(pConn, kBeginSql, ERR_FZR_BEGIN_BACKUP_FAILURE);
}

Uint64_t notify_begin_backup_scn(ZQconn *pConn)
{
    return notify_number(pConn, kScnSql, ERR_FZR_BEGIN_BACKUP_FAILURE);
}

Lsn_t notify_end_backup(ZQconn *pConn, Bool_t bCurrent)
{
    return (Lsn_t)notify_number(pConn, bCurrent ? kCurrentLsnSql : kEndSql, ERR_FZR_END_BACKUP_FAILURE);
}

void ctrl_notify_archivelog(ZQconn *pConn)
{
    notify_command(pConn, kArchiveSql, ERR_FZR_AUTO_ARCHIVE_FAILURE);
}

void ctrl_notify_noarchivelog(ZQconn *pConn)
{
    notify_command(pConn, kNoArchiveSql, ERR_FZR_AUTO_NOARCHIVE_FAILURE);
}
