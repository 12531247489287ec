// The connection record: making, closing and freeing it, its accessors, the
// notice processor, tracing and the process-wide settings.
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "client/flq_int.h"

namespace {

// An owned copy, or null when no default is set; shared by all connections of the process.
char *m_szDefaultPassword = nullptr;
FLQcancelHook m_fnCancelHook = nullptr;

void free_notify_node(FlqListNode_t *node)
{
    free(node->payload);
}

void free_name_node(FlqListNode_t *node)
{
    free(node->payload);
}

void free_plan_value(void *value)
{
    free(value);
}

} // namespace

// Null and "" both clear the default. The old copy is wiped and freed before the new text is read,
// so the argument must not be the pointer that flq_default_password returned.
void FLQsetDefaultPassword(const char *szPassword)
{
    flq_free_secret(m_szDefaultPassword);
    m_szDefaultPassword = (szPassword != nullptr && *szPassword != '\0') ? strdup(szPassword) : nullptr;
}

// The pointer stays owned here and is valid until the next FLQsetDefaultPassword; callers that
// keep the text have to copy it.
const char *flq_default_password(void)
{
    return m_szDefaultPassword;
}

void FLQsetCancelHook(FLQcancelHook fn)
{
    m_fnCancelHook = fn;
}

FLQcancelHook flq_cancel_hook(void)
{
    return m_fnCancelHook;
}

void flq_free_secret(char *secret)
{
    if (secret != nullptr) {
        // A plain memset just before free may be dropped by the optimizer; explicit_bzero may not.
        // It covers the text up to its first NUL.
        explicit_bzero(secret, strlen(secret));
        free(secret);
    }
}

// The copy is made before the old text is freed. When memory runs out the field therefore keeps
// its old value, and value may even point to the field's own text. A null value clears the field
// and counts as success.
bool flq_set_field(char **field, const char *value)
{
    char *copy = nullptr;
    if (value != nullptr) {
        copy = strdup(value);
        if (copy == nullptr) {
            return false;
        }
    }
    free(*field);
    *field = copy;
    return true;
}

void defaultNoticeProcessor(void *, const char *message)
{
    // No newline is added; a message has to bring its own.
    fputs(message, stderr);
}

// Formats into 128 bytes, so a longer notice is cut to 127 characters. Without a connection or a
// processor it is dropped.
void flq_notice(ZQconn *conn, const char *fmt, ...)
{
    if (conn == nullptr || conn->noticeProc == nullptr) {
        return;
    }
    char text[128];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    conn->noticeProc(conn->noticeArg, text);
}

// Uses the processor and argument held in the result itself, so no connection has to be passed in.
void flq_result_notice(const ZQresult *res, const char *fmt, ...)
{
    if (res == nullptr || res->noticeProc == nullptr) {
        return;
    }
    char text[128];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    res->noticeProc(res->noticeArg, text);
}

// Returns a record with no options and no socket, or null when memory runs out. The calloc
// supplies the null and zero fields; just the defaults that differ are set below.
ZQconn *makeEmptyZQconn(void)
{
    ZQconn *conn = (ZQconn *)calloc(1, sizeof(ZQconn));
    if (conn == nullptr) {
        return nullptr;
    }
    conn->noticeProc = defaultNoticeProcessor;
    conn->status = ZQCONN_BAD;
    conn->queryState = ZQASYNC_IDLE;
    conn->setenvState = ZQSETENV_IDLE;
    // Zero is a valid descriptor: left at calloc's 0, freeZQconn would close a file that belongs
    // to someone else.
    conn->socketFd = -1;
    conn->serverAddrLen = sizeof(struct sockaddr_in);
    conn->queryTimeoutMs = FLQ_QUERY_TIMEOUT_MS;
    conn->reconnectLimitMs = FLQ_RECONNECT_LIMIT_MS;
    conn->execDeadlineMs = -1;
    conn->notifyQueue = list_create();
    conn->recvSize = FLQ_BUFFER_INITIAL;
    conn->recvBuffer = (Uint8_t *)malloc(FLQ_BUFFER_INITIAL);
    conn->sendSize = FLQ_BUFFER_INITIAL;
    conn->sendBuffer = (Uint8_t *)malloc(FLQ_BUFFER_INITIAL);
    initFLQExpBuffer(&conn->errorMessage);
    initFLQExpBuffer(&conn->sqlState);
    initFLQExpBuffer(&conn->scratch);
    conn->pListPlanSql = list_create();
    int mapOk = hmap_create(&conn->planMap, 10);
    // The allocations are checked together, once they have all been tried, so a single path
    // releases whatever was obtained.
    if (conn->notifyQueue == nullptr || conn->recvBuffer == nullptr || conn->sendBuffer == nullptr ||
        conn->errorMessage.data == nullptr || conn->sqlState.data == nullptr ||
        conn->scratch.data == nullptr || conn->pListPlanSql == nullptr || mapOk != 0) {
        freeZQconn(conn);
        return nullptr;
    }
    return conn;
}

// Ends the session but keeps the record with its options, error text and plan list, which is what
// lets FLQreset connect again with the same settings. Freeing is left to freeZQconn.
void closeZQconn(ZQconn *conn)
{
    // The goodbye is for a finished connection; one still starting up is closed without a word.
    if (conn->socketFd >= 0 && conn->status == ZQCONN_OK) {
        // Goodbye is a courtesy: a failure to say it changes nothing.
        try {
            if (flqPutc('X', conn) == 0) {
                (void)flqFlush(conn);
            }
        } catch (const FlqNetDown &) {
        }
    }
    conn->nonBlocking = 0;
    if (conn->socketFd >= 0) {
        // Runs while the descriptor is still open, so it has to come before close().
        flqsecure_close(conn);
        close(conn->socketFd);
    }
    conn->socketFd = -1;
    conn->status = ZQCONN_BAD;
    conn->queryState = ZQASYNC_IDLE;
    zqClearAsyncResult(conn);
    // Drops unread input and unsent output, so that bytes of the old session can't be taken for
    // part of the next.
    conn->recvStart = conn->recvCursor = conn->recvEnd = 0;
    conn->sendCount = 0;
}

// Says no goodbye; FLQfinish calls closeZQconn first for that. By then socketFd is -1, so the
// descriptor isn't closed twice.
void freeZQconn(ZQconn *conn)
{
    if (conn == nullptr) {
        return;
    }
    if (conn->pendingResult != nullptr) {
        zqClearAsyncResult(conn);
    }
    if (conn->socketFd >= 0) {
        flqsecure_close(conn);
        close(conn->socketFd);
    }
    free(conn->host);
    free(conn->hostaddr);
    free(conn->port);
    free(conn->tty);
    free(conn->options);
    free(conn->dbname);
    free(conn->user);
    // The password is wiped as well as freed, unlike the other option texts.
    flq_free_secret(conn->password);
    free(conn->connectTimeout);
    list_destroy(conn->notifyQueue, free_notify_node);
    free(conn->recvBuffer);
    free(conn->sendBuffer);
    termFLQExpBuffer(&conn->errorMessage);
    termFLQExpBuffer(&conn->sqlState);
    termFLQExpBuffer(&conn->scratch);
    list_destroy(conn->pListPlanSql, free_name_node);
    hmap_destroy(&conn->planMap, free_plan_value);
    free(conn);
}

// ---- accessors ------------------------------------------------------------------

// An option text of the record; null for a null record.
static const char *conn_text(const ZQconn *conn, char *ZQconn::*field)
{
    return conn != nullptr ? conn->*field : nullptr;
}

// This and the accessors below return the record's own text, not a copy: it ends with the record
// or when the field is replaced.
const char *FLQdb(const ZQconn *conn)
{
    return conn_text(conn, &ZQconn::dbname);
}

const char *FLQuser(const ZQconn *conn)
{
    return conn_text(conn, &ZQconn::user);
}

const char *FLQpass(const ZQconn *conn)
{
    return conn_text(conn, &ZQconn::password);
}

const char *FLQhost(const ZQconn *conn)
{
    return conn_text(conn, &ZQconn::host);
}

const char *FLQport(const ZQconn *conn)
{
    return conn_text(conn, &ZQconn::port);
}

const char *FLQtty(const ZQconn *conn)
{
    return conn_text(conn, &ZQconn::tty);
}

const char *FLQoptions(const ZQconn *conn)
{
    return conn_text(conn, &ZQconn::options);
}

Int32_t FLQstatus(const ZQconn *conn)
{
    return conn != nullptr ? conn->status : ZQCONN_BAD;
}

// Never returns null, so callers can print the result without a check.
const char *FLQerrorMessage(const ZQconn *conn)
{
    if (conn == nullptr) {
        return "connection pointer is NULL\n";
    }
    return conn->errorMessage.data != nullptr ? conn->errorMessage.data : "";
}

Int32_t FLQsocket(const ZQconn *conn)
{
    return conn != nullptr ? conn->socketFd : -1;
}

Int32_t FLQbackendPID(const ZQconn *conn)
{
    return (conn != nullptr && conn->status == ZQCONN_OK) ? conn->backendPid : 0;
}

Int32_t FLQclientEncoding(const ZQconn *conn)
{
    return (conn != nullptr && conn->status == ZQCONN_OK) ? conn->clientEncoding : -1;
}

void FLQsetQueryTimeout(ZQconn *conn, Int32_t ms)
{
    if (conn != nullptr) {
        conn->queryTimeoutMs = ms;
    }
}

void FLQsetReconnectLimit(ZQconn *conn, Int32_t ms)
{
    if (conn != nullptr) {
        // A negative limit is stored as 0.
        conn->reconnectLimitMs = ms < 0 ? 0 : ms;
    }
}

// Returns 0 once the server has accepted the encoding, otherwise -1. The 100-character limit sizes
// the buffers: escaping can double the name to 200, and with 24 characters before it and the
// closing quote the statement has 225, within qbuf's 300.
Int32_t FLQsetClientEncoding(ZQconn *conn, const char *encoding)
{
    if (conn == nullptr || conn->status != ZQCONN_OK || encoding == nullptr || strlen(encoding) > 100) {
        return -1;
    }
    char escaped[2 * 100 + 1];
    if (FLQescapeString(escaped, encoding, strlen(encoding)) == (size_t)-1) {
        return -1;
    }
    char qbuf[300];
    snprintf(qbuf, sizeof(qbuf), "set client_encoding to '%s'", escaped);
    ZQresult *res = FLQexec(conn, qbuf);
    if (res == nullptr) {
        return -1;
    }
    Int32_t status = -1;
    if (FLQresultStatus(res) == FENLO_COMMAND_OK) {
        // Recorded after the server's consent, so that a refused encoding leaves the client's idea
        // of it unchanged.
        conn->clientEncoding = zq_char_to_encoding(encoding);
        status = 0;
    }
    FLQclear(res);
    return status;
}

// Any earlier trace is flushed and detached first; a null debug_port therefore just ends tracing.
// The file stays the caller's: FLQuntrace flushes it but doesn't close it.
void FLQtrace(ZQconn *conn, FILE *debug_port)
{
    if (conn == nullptr || conn->status == ZQCONN_BAD) {
        return;
    }
    FLQuntrace(conn);
    conn->traceFile = debug_port;
}

void FLQuntrace(ZQconn *conn)
{
    if (conn == nullptr) {
        return;
    }
    if (conn->traceFile != nullptr) {
        fflush(conn->traceFile);
        conn->traceFile = nullptr;
    }
}

// Returns the previous processor. A null proc changes nothing, the argument included, and so
// serves to ask for the current one.
FLQnoticeProcessor FLQsetNoticeProcessor(ZQconn *conn, FLQnoticeProcessor proc, void *arg)
{
    if (conn == nullptr) {
        return nullptr;
    }
    FLQnoticeProcessor old = conn->noticeProc;
    if (proc != nullptr) {
        conn->noticeProc = proc;
        conn->noticeArg = arg;
    }
    return old;
}

// For a connection the network has already lost: no goodbye is tried, unlike closeZQconn. The
// record stays usable for reading its error.
void flq_drop_socket(ZQconn *conn)
{
    if (conn->socketFd >= 0) {
        flqsecure_close(conn);
        close(conn->socketFd);
    }
    conn->socketFd = -1;
    conn->status = ZQCONN_BAD;
    // A message already there is likely to tell more about the cause, so it is kept.
    if (conn->errorMessage.len == 0) {
        printfFLQExpBuffer(&conn->errorMessage, "server closed the connection unexpectedly\n");
    }
}
