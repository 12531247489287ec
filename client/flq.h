// The database client library: connections to the database server on the
// local host, its wire protocol with MD5 password authentication, query
// results and their printing.
//
// Functions report failure by return value (0, -1 or null) and leave a text
// ending in a line feed in the connection's error message (FLQerrorMessage);
// accessors accept a null record and answer a fixed default.  A connection
// is used by one thread at a time.
//
// Waiting is bounded where a caller could otherwise hang on a silent
// server: FLQexec waits at most the connection's query time limit
// (FLQsetQueryTimeout, 300 s by default) and gives up as soon as the
// process's cancel hook (FLQsetCancelHook) answers non-zero; start-up waits
// at most "connect_timeout" seconds and also watches the hook.
#pragma once

#include <cstddef>
#include <cstdio>

#include "os/types.h"
#include "client/flq_expbuffer.h"

typedef struct tagZQconn ZQconn;
typedef struct tagZQresult ZQresult;

// Connection states.
#define ZQCONN_OK 0
#define ZQCONN_BAD 1
#define ZQCONN_CONNECTING 2
#define ZQCONN_MADE 3
#define ZQCONN_AWAITING_RESPONSE 4
#define ZQCONN_AUTH_OK 5
#define ZQCONN_SETENV 6

// Polling results.
#define ZQPOLL_FAILED 0
#define ZQPOLL_READING 1
#define ZQPOLL_WRITING 2
#define ZQPOLL_OK 3
#define ZQPOLL_ACTIVE 4

// Result statuses.
#define FENLO_EMPTY_QUERY 0
#define FENLO_COMMAND_OK 1
#define FENLO_TUPLES_OK 2
#define FENLO_COPY_OUT 3
#define FENLO_COPY_IN 4
#define FENLO_BAD_RESPONSE 5
#define FENLO_NONFATAL_ERROR 6
#define FENLO_FATAL_ERROR 7
#define FENLO_MEMORY_ERROR 8

typedef void (*FLQnoticeProcessor)(void *arg, const char *message);
// Answers non-zero when the caller wants the current wait given up.
typedef int (*FLQcancelHook)(void);

// Connection-option table row.
typedef struct tagFLQconninfoOption {
    const char *keyword;
    const char *envvar;
    const char *compiled;
    char *val;
    const char *label;
    const char *dispchar;
    Int32_t dispsize;
} FLQconninfoOption;

// Notification record; the name lives in the same allocation.
typedef struct tagZQnotify {
    char *name;
    Int32_t backendPid;
} ZQnotify;

// Fast-path argument.
typedef struct tagZQfnArg {
    Int32_t kind; // 0 bytes, 1 integer of len bytes, 2 64-bit integer
    Int64_t len;
    union {
        Int64_t integer;
        const void *ptr;
    } u;
} ZQfnArg;

// Print options of FLQprint.
typedef struct tagFLQprintOpt {
    Uint8_t header;
    Uint8_t align;
    Uint8_t standard;
    Uint8_t html3;
    Uint8_t expanded;
    Uint8_t pager;
    const char *fieldSep;
    const char *tableOpt;
    const char *caption;
    const char *const *fieldName;
} FLQprintOpt;

// ---- process-wide settings ----------------------------------------------------

// The default password used when none comes from the option string, the
// environment or the password file; none by default.  The text is copied.
void FLQsetDefaultPassword(const char *szPassword);
// The hook every bounded wait asks once per slice; null for none.
void FLQsetCancelHook(FLQcancelHook fn);

// ---- connections ----------------------------------------------------------------

ZQconn *FLQconnectdb(const char *conninfo);
ZQconn *FLQconnectStart(const char *conninfo);
Int32_t FLQconnectPoll(ZQconn *conn);
ZQconn *FLQsetdbLogin(const char *pghost, const char *pgport, const char *pgoptions, const char *pgtty,
                      const char *dbName, const char *login, const char *pwd, Int32_t isosauth);
void FLQfinish(ZQconn *conn);
void FLQreset(ZQconn *conn);
Int32_t FLQresetStart(ZQconn *conn);
Int32_t FLQresetPoll(ZQconn *conn);
Int32_t FLQrequestCancel(ZQconn *conn);

FLQconninfoOption *FLQconndefaults(void);
void FLQconninfoFree(FLQconninfoOption *connOptions);

const char *FLQdb(const ZQconn *conn);
const char *FLQuser(const ZQconn *conn);
const char *FLQpass(const ZQconn *conn);
const char *FLQhost(const ZQconn *conn);
const char *FLQport(const ZQconn *conn);
const char *FLQtty(const ZQconn *conn);
const char *FLQoptions(const ZQconn *conn);
Int32_t FLQstatus(const ZQconn *conn);
const char *FLQerrorMessage(const ZQconn *conn);
Int32_t FLQsocket(const ZQconn *conn);
Int32_t FLQbackendPID(const ZQconn *conn);
Int32_t FLQclientEncoding(const ZQconn *conn);
Int32_t FLQsetClientEncoding(ZQconn *conn, const char *encoding);
void FLQtrace(ZQconn *conn, FILE *debug_port);
void FLQuntrace(ZQconn *conn);
FLQnoticeProcessor FLQsetNoticeProcessor(ZQconn *conn, FLQnoticeProcessor proc, void *arg);
// How long FLQexec and FLQgetResult wait for the server, in milliseconds
// (0 or below: no limit), and how long a reconnection after a network
// failure tries (300000 by default).
void FLQsetQueryTimeout(ZQconn *conn, Int32_t ms);
void FLQsetReconnectLimit(ZQconn *conn, Int32_t ms);

// ---- queries --------------------------------------------------------------------

Int32_t FLQsendQuery(ZQconn *conn, const char *query);
Int32_t FLQsendQuery2(ZQconn *conn, FLQExpBuffer query);
ZQresult *FLQgetResult(ZQconn *conn);
ZQresult *FLQexec(ZQconn *conn, const char *query);
Int32_t FLQexec_batch(ZQconn *conn, FLQExpBuffer query, ZQresult **first, Int64_t *total, Int32_t mode);
Int32_t FLQisBusy(ZQconn *conn);
Int32_t FLQconsumeInput(ZQconn *conn);
ZQnotify *FLQnotifies(ZQconn *conn);
void FLQfreeNotify(ZQnotify *notify);
Int32_t FLQisReconnected(void);

Int32_t FLQgetline(ZQconn *conn, char *s, Int32_t maxlen);
Int32_t FLQgetlineAsync(ZQconn *conn, char *buffer, Int32_t bufsize);
Int32_t FLQputline(ZQconn *conn, const char *s);
Int32_t FNETImportLine(ZQconn *conn, const char *s, Int32_t flag);
Int32_t FLQputnbytes(ZQconn *conn, const char *buffer, Int32_t nbytes);
Int32_t FLQendcopy(ZQconn *conn);
Int32_t FNETEndImport(ZQconn *conn);

// result_buf holds *result_len bytes on entry; a longer answer is refused.
ZQresult *FLQfn(ZQconn *conn, Int32_t fnid, void *result_buf, Int32_t *result_len, Int32_t result_kind,
                const ZQfnArg *args, Int32_t nargs);

Int32_t FLQsetnonblocking(ZQconn *conn, Int32_t arg);
Int32_t FLQisnonblocking(const ZQconn *conn);
Int32_t FLQflush(ZQconn *conn);
Int32_t FLQsendSome(ZQconn *conn);

// Bytes written without the NUL; (size_t)-1 (and an empty output) when the
// input holds a NUL byte.  `to` needs 2 * length + 1 bytes.
size_t FLQescapeString(char *to, const char *from, size_t length);
char *FLQescapeBytea(const Uint8_t *bintext, size_t binlen, size_t *bytealen);
Uint8_t *FLQunescapeBytea(const Uint8_t *strtext, size_t *retbuflen);

// ---- results --------------------------------------------------------------------

Int32_t FLQresultStatus(const ZQresult *res);
const char *FLQresStatus(Int32_t status);
const char *FLQSQLState(const ZQconn *conn);
const char *FLQresultErrorMessage(const ZQresult *res);
ZQresult *FLQNextResult(const ZQresult *res);
Int32_t FLQntuples(const ZQresult *res);
Int32_t FLQnfields(const ZQresult *res);
Int32_t FLQbinaryTuples(const ZQresult *res);
const char *FLQfname(const ZQresult *res, Int32_t field_num);
Int32_t FLQfnumber(const ZQresult *res, const char *field_name);
Int32_t FLQftype(const ZQresult *res, Int32_t field_num);
Int32_t FLQfmod(const ZQresult *res, Int32_t field_num);
Int32_t FLQfsize(const ZQresult *res, Int32_t field_num);
const char *FLQcmdStatus(ZQresult *res);
const char *FLQoidStatus(const ZQresult *res);
Uint64_t FLQoidValue(const ZQresult *res);
const char *FLQcmdTuples(ZQresult *res);
const char *FLQgetvalue(const ZQresult *res, Int32_t tup_num, Int32_t field_num);
Int32_t FLQgetlength(const ZQresult *res, Int32_t tup_num, Int32_t field_num);
Int32_t FLQgetisnull(const ZQresult *res, Int32_t tup_num, Int32_t field_num);
void FLQclear(ZQresult *res);
ZQresult *FLQmakeEmptyZQresult(ZQconn *conn, Int32_t status);

// ---- printing -------------------------------------------------------------------

void FLQprint(FILE *fout, const ZQresult *res, const FLQprintOpt *po);
void FLQdisplayTuples(const ZQresult *res, FILE *fp, Int32_t fillAlign, const char *fieldSep,
                      Int32_t printHeader, Int32_t quiet);
void FLQprintTuples(const ZQresult *res, FILE *fout, Int32_t PrintAttNames, Int32_t TerseOutput,
                    Int32_t colWidth);
