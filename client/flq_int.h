// Internals of the client library shared by its files: the connection and
// result records, the byte I/O of the connection's buffers, the message
// parser and the network-failure path.
//
// Network failures: the send and receive shims throw FlqNetDown when a call
// fails with a network error (isNetDown) while no reconnection runs.  Every
// entry operation catches it on its own frame (flq_entry and friends), so a
// failure always ends the innermost running entry operation, and no frame
// can be returned into after it has ended.
#pragma once

#include <netinet/in.h>

#include <cstdio>

#include "os/types.h"
#include "client/flq.h"
#include "client/flq_expbuffer.h"
#include "client/flq_hashmap.h"
#include "client/flq_list.h"
#include "client/flq_encoding.h"

#define FLQ_DEF_PORT "2003"
#define FLQ_DEF_PORT_NUM 2003
#define FLQ_BUFFER_INITIAL 16384
// The input buffer never grows past this, and no length read from the
// server may ask for more.
#define FLQ_INPUT_CAP (64 * 1024 * 1024)
#define FLQ_QUERY_TIMEOUT_MS 300000
#define FLQ_RECONNECT_LIMIT_MS 300000
// Longest slice of a bounded wait between two looks at the cancel hook.
#define FLQ_WAIT_SLICE_MS 200

// Environment-setting states.
#define ZQSETENV_OPTION_SEND 0
#define ZQSETENV_OPTION_WAIT 1
#define ZQSETENV_ENCODINGS_SEND 2
#define ZQSETENV_ENCODINGS_WAIT 3
#define ZQSETENV_IDLE 4

// Query states.
#define ZQASYNC_IDLE 0
#define ZQASYNC_BUSY 1
#define ZQASYNC_READY 2
#define ZQASYNC_COPY_IN 3
#define ZQASYNC_COPY_OUT 4

// Start-up packet.
#define FLQ_STARTUP_SIZE 2440
#define FLQ_PROTOCOL 0x00020001u
#define FLQ_SM_DATABASE 64
#define FLQ_SM_USER 32
#define FLQ_SM_OPTIONS 64
#define FLQ_SM_TTY 64
#define FLQ_SM_IP 32
#define FLQ_SM_GROUPS 20
#define FLQ_SM_GROUP_ENTRY 97
#define FLQ_SM_HOST 64
#define FLQ_SM_MAC 32
#define FLQ_SM_APP 64
#define FLQ_CANCEL_REQUEST_CODE 80877102
#define FLQ_CANCEL_REQUEST_SIZE 16

typedef struct tagFlqEnvOption {
    const char *envName;
    const char *pgName;
} FlqEnvOption_t;

typedef struct tagZQattDesc {
    Uint8_t flag1;
    Uint8_t flag2;
    char *colName;
    char *dispName;
    char *text3;
    char *text4;
    Int32_t typeId;
    Int32_t typeSize;
    Int32_t typeMod;
} ZQattDesc;

typedef struct tagZQvalue {
    Int32_t len; // -1 for a null value
    char *value;
} ZQvalue;

struct tagZQresult {
    Int32_t ntuples;
    Int32_t nfields;
    ZQattDesc *fieldDescs;
    ZQvalue **rows;
    Int32_t rowsAllocated;
    Int32_t status;
    char cmdStatus[40];
    Int32_t binaryTuples;
    ZQconn *conn;
    FLQnoticeProcessor noticeProc;
    void *noticeArg;
    Int32_t clientEncoding;
    char *errorMessage;
    char emptyText;
    Uint8_t *blockList;
    Int32_t blockUsed;
    Int32_t blockFree;
    Int32_t commandValue;
    ZQresult *next;
};

struct tagZQconn {
    char *host;
    char *hostaddr;
    char *port;
    char *tty;
    char *options;
    char *dbname;
    char *user;
    char *password;
    Int32_t isosauth;
    FILE *traceFile;
    FLQnoticeProcessor noticeProc;
    void *noticeArg;
    Int32_t status;
    Int32_t queryState;
    FlqList_t *notifyQueue; // ZQnotify records
    Int32_t socketFd;
    struct sockaddr_in localAddr;
    struct sockaddr_in serverAddr;
    Int32_t serverAddrLen;
    Int32_t backendPid;
    Int32_t cancelKey;
    Uint8_t salt[4];
    Uint8_t *recvBuffer;
    Int32_t recvSize;
    Int32_t recvStart;
    Int32_t recvCursor;
    Int32_t recvEnd;
    Int32_t nonBlocking;
    Uint8_t *sendBuffer;
    Int32_t sendSize;
    Int32_t sendCount;
    ZQresult *pendingResult;
    ZQvalue *pendingRow;
    Int32_t setenvState;
    const FlqEnvOption_t *nextEnvOption;
    FLQExpBufferData errorMessage;
    FLQExpBufferData sqlState;
    FLQExpBufferData scratch;
    Int32_t clientEncoding;
    char *connectTimeout;
    Int32_t commandValue;
    FlqHashMap_t planMap;
    FlqList_t *pListPlanSql;
    Int32_t queryTimeoutMs;
    Int32_t reconnectLimitMs;
    // Set while start-up or FLQfinish runs: a network failure then ends the
    // connection instead of reconnecting it.
    Int32_t reconnectBlocked;
    // Monotonic milliseconds by which the running FLQexec must be answered,
    // -1 when none runs.
    Int64_t execDeadlineMs;
};

// Thrown by the shims on a network error; caught by the entry operations.
struct FlqNetDown {};

// ---- process-wide flags (flq_exec.cpp) ------------------------------------------
extern Int32_t netdown_flag;
extern Int32_t reconnect_flag;
extern Int32_t reconnectactive;

// ---- connection record (flq_conn.cpp) ------------------------------------------
ZQconn *makeEmptyZQconn(void);
void freeZQconn(ZQconn *conn);
void closeZQconn(ZQconn *conn);
void defaultNoticeProcessor(void *arg, const char *message);
// Formats a notice (at most 128 bytes) and hands it to the processor.
void flq_notice(ZQconn *conn, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void flq_result_notice(const ZQresult *res, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Replaces the option text *field with a copy of value (null stays null);
// false when memory runs out.
bool flq_set_field(char **field, const char *value);
// Frees a secret after overwriting it.
void flq_free_secret(char *secret);
const char *flq_default_password(void);
FLQcancelHook flq_cancel_hook(void);

// Closes the socket without a goodbye; the connection becomes bad.
void flq_drop_socket(ZQconn *conn);

// ---- options and files (flq_conninfo.cpp, flq_passfile.cpp) ---------------------
FLQconninfoOption *conninfo_parse(const char *conninfo, FLQExpBuffer errorMessage);
const char *conninfo_getval(FLQconninfoOption *connOptions, const char *keyword);
Int32_t parseServiceInfo(FLQconninfoOption *options, FLQExpBuffer errorMessage);
void lowerToUpperConvert(const char *in, char *out);
const char *pwdfMatchesString(const char *buf, const char *token);
char *PasswordFromFile(const char *hostname, const char *port, const char *dbname, const char *username);

// ---- byte I/O (flq_netio.cpp) ---------------------------------------------------
int flqGetc(char *result, ZQconn *conn);
int flqPutc(char c, ZQconn *conn);
int flqGets(FLQExpBuffer buf, ZQconn *conn);
int flqPuts(const char *s, ZQconn *conn);
int flqGetnchar(char *s, size_t len, ZQconn *conn);
int flqPutnchar(const char *s, size_t len, ZQconn *conn);
int flqGetInt(Int32_t *result, size_t bytes, ZQconn *conn);
int flqGetInt64(Int64_t *result, ZQconn *conn);
int flqPutInt(Int64_t value, size_t bytes, ZQconn *conn);
int flqPutInt64(Int64_t value, size_t bytes, ZQconn *conn);
Uint64_t fnet_ntohl64(Uint64_t v);
Uint64_t fnet_htonl64(Uint64_t v);
int flqPutBytes(const char *s, size_t nbytes, ZQconn *conn);
int flqReadData(ZQconn *conn);
int flqSendSome(ZQconn *conn);
int flqFlush(ZQconn *conn);
int flqReadReady(ZQconn *conn);
int flqWriteReady(ZQconn *conn);
int flqWait(int forRead, int forWrite, ZQconn *conn);
int flqWaitTimed(int forRead, int forWrite, ZQconn *conn, Int64_t finish_time);
// As flqWaitTimed with a deadline in milliseconds of the monotonic clock
// (-1: none), looking at the cancel hook every slice.
int flq_wait_ms(int forRead, int forWrite, ZQconn *conn, Int64_t deadline_ms);
Int64_t flq_now_ms(void);
typedef void (*flqsigfunc)(int);
flqsigfunc flqsignal(int signo, flqsigfunc func);
int flqsecure_initialize(void);
void flqsecure_destroy(void);
int flqsecure_open_client(ZQconn *conn);
void flqsecure_close(ZQconn *conn);
ssize_t flqsecure_read(ZQconn *conn, void *ptr, size_t len);
ssize_t flqsecure_write(ZQconn *conn, const void *ptr, size_t len);
// Appends bytes to the input buffer as if the socket had brought them (for
// the fuzz target and tests); -1 when they would pass FLQ_INPUT_CAP.
int flq_feed_input(ZQconn *conn, const void *bytes, size_t n);
// Bytes of input not yet consumed, from the parse cursor.
inline Int64_t flq_input_left(const ZQconn *conn)
{
    return (Int64_t)conn->recvEnd - conn->recvCursor;
}
// Makes the unread input end here: the message is consumed.
inline void flq_consume(ZQconn *conn)
{
    conn->recvStart = conn->recvCursor;
}
// Drops all unread input.
inline void flq_discard_input(ZQconn *conn)
{
    conn->recvStart = conn->recvEnd;
    conn->recvCursor = conn->recvEnd;
}

// ---- start-up (flq_connect.cpp, flq_clientinfo.cpp, flq_auth.cpp) ---------------
Int32_t connectDBStart(ZQconn *conn);
Int32_t connectDBComplete(ZQconn *conn);
Int32_t FLQsetenvStart(ZQconn *conn);
Int32_t FLQsetenvPoll(ZQconn *conn);
int flqPacketSend(ZQconn *conn, const char *buf, size_t buf_len);
// Fills the 2440-byte start-up packet; false with the error message set.
bool flq_build_startup_packet(ZQconn *conn, Uint8_t *packet);
const char *GetHostIp(void);

typedef struct tagFlqClientInfo {
    char *szHostName;
    char *szMac;
    Int32_t dwTransport;
    char *szAppName;
} FlqClientInfo_t;
FlqClientInfo_t *PINFOGetClientInfo(bool bIpv4);

int fe_sendauth(Int32_t areq, ZQconn *conn, const char *hostname, const char *password, FLQExpBuffer msg);
int zq_password_sendauth(ZQconn *conn, const char *password, Int32_t areq);
int EncryptMD5(const char *passwd, const char *salt, size_t salt_len, char *buf);
int md5_hash(const void *buff, size_t len, char *hexsum);
int calculateDigestFromBuffer(const Uint8_t *b, size_t len, Uint8_t sum[16]);
void bytesToHex(const Uint8_t b[16], char *s);
void fe_setauthsvc(const char *name, FLQExpBuffer msg);
Int32_t fe_getauthsvc(FLQExpBuffer msg);
char *fe_getauthname(FLQExpBuffer msg);

// ---- messages and results (flq_protocol.cpp, flq_result.cpp) --------------------
void parseInput(ZQconn *conn);
int getRowDescriptions(ZQconn *conn);
int getAnotherTuple(ZQconn *conn, int binary);
int getNotice(ZQconn *conn);
int getNotify(ZQconn *conn);
int receive_param_description(ZQconn *conn);
void handleSendFailure(ZQconn *conn);
void saveErrorResult(ZQconn *conn);
ZQresult *prepareAsyncResult(ZQconn *conn);
void resetSQLSate(ZQconn *conn);
void flqCatenateResultError(ZQresult *res, const char *msg);
int addTuple(ZQresult *res, ZQvalue *tup);
void *flqResultAlloc(ZQresult *res, size_t nBytes, int isBinary);
char *flqResultStrdup(ZQresult *res, const char *str);
void flqSetResultError(ZQresult *res, const char *msg);
void FLQclear_node(ZQresult *res);
void zqClearAsyncResult(ZQconn *conn);
int check_field_number(const ZQresult *res, Int32_t field_num);
int check_tuple_field_number(const ZQresult *res, Int32_t tup_num, Int32_t field_num);
// A protocol error that leaves the stream out of step: the error result is
// made, the input dropped, and the connection closed (nothing that follows
// can be trusted to start a message).
void flq_protocol_failure(ZQconn *conn);

// ---- execution (flq_exec.cpp) ----------------------------------------------------
int isNetDown(int err);
void zqwait(Int32_t ms);
Int32_t reconnectDB(ZQconn *conn, Int32_t limit_ms);
Int32_t replan(ZQconn *conn);
void del_pListPlanSql(ZQconn *conn, const char *name);
Int32_t hmap_delete(ZQconn *conn);

// Runs body as an entry operation: a network failure inside it reconnects
// (for the connection's limit) and answers onFail.
template <typename R, typename F>
inline R flq_entry(ZQconn *conn, R onFail, F body)
{
    try {
        return body();
    } catch (const FlqNetDown &) {
        if (conn->reconnectBlocked) {
            flq_drop_socket(conn);
        } else {
            reconnectDB(conn, conn->reconnectLimitMs);
        }
        return onFail;
    }
}
