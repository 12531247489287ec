// Connection start-up: the TCP connect, the start-up packet, the
// authentication exchange and the environment phase, driven as a
// non-blocking state machine (FLQconnectPoll) by a wait loop
// (connectDBComplete); closing, resetting, and the cancel request.
//
// Start-up never reconnects: a network failure during it ends the attempt
// with the connection bad.  The wait loop is bounded by "connect_timeout"
// and gives up when the cancel hook asks.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "client/flq_int.h"
#include "os/bytes.h"

namespace {

// Environment variables and the server settings they feed, walked by FLQsetenvPoll through
// nextEnvOption. The null pair ends the walk and must stay last.
const FlqEnvOption_t m_aEnvironmentOptions[] = {
    {"ZQDATESTYLE", "datestyle"}, {"ZQTZ", "timezone"}, {"ZQCLIENTENCODING", "client_encoding"},
    {"ZQGEQO", "geqo"},           {nullptr, nullptr},
};

// Keeps reconnection off while start-up runs on a connection.
struct StartupScope {
    ZQconn *conn;
    // The former value is put back, not 0, so that scopes can nest: FLQconnectPoll opens one
    // inside connectDBComplete's, which runs inside start_and_wait's, and the inner ones must not
    // switch reconnection on early.
    Int32_t saved;
    explicit StartupScope(ZQconn *c) : conn(c), saved(c->reconnectBlocked) { c->reconnectBlocked = 1; }
    ~StartupScope() { conn->reconnectBlocked = saved; }
};

// The error number is a parameter because it comes from errno when connect() fails at once and
// from SO_ERROR when it fails later. The message prefers the host name, although connectDBStart
// prefers hostaddr.
void connect_failure_message(ZQconn *conn, int errorno)
{
    const char *host = conn->host != nullptr && *conn->host != '\0'   ? conn->host
                       : conn->hostaddr != nullptr && *conn->hostaddr ? conn->hostaddr
                                                                      : "???";
    printfFLQExpBuffer(&conn->errorMessage,
                       "could not connect to server: %s\n\tIs the server running on host %s and accepting\n"
                       "\tTCP/IP connections on port %s?\n",
                       strerror(errorno), host, conn->port != nullptr ? conn->port : FLQ_DEF_PORT);
}

// Turns off the delay that gathers small writes, so that short requests leave at once.
bool connect_no_delay(ZQconn *conn)
{
    int on = 1;
    if (setsockopt(conn->socketFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0) {
        printfFLQExpBuffer(&conn->errorMessage, "could not set socket to TCP no delay mode: %s\n",
                           strerror(errno));
        return false;
    }
    return true;
}

bool connect_make_nonblocking(ZQconn *conn)
{
    // The current flags are read first so that O_NONBLOCK is added to them and doesn't replace
    // them.
    int flags = fcntl(conn->socketFd, F_GETFL, 0);
    if (flags < 0 || fcntl(conn->socketFd, F_SETFL, flags | O_NONBLOCK) < 0) {
        printfFLQExpBuffer(&conn->errorMessage, "could not set socket to non-blocking mode: %s\n",
                           strerror(errno));
        return false;
    }
    return true;
}

// Closes what was opened and marks the record bad. It always returns false, so the callers' "? 1 :
// 0" gives 0.
bool connect_start_fail(ZQconn *conn)
{
    if (conn->socketFd >= 0) {
        flqsecure_close(conn);
        close(conn->socketFd);
    }
    conn->socketFd = -1;
    conn->status = ZQCONN_BAD;
    return false;
}

// Declared here because FLQconnectPoll calls it and the body follows further down.
Int32_t connect_poll_step(ZQconn *conn);

// Takes the next result of a start-up exchange; false (nothing kept) when
// the network failed meanwhile.
bool startup_result(ZQconn *conn, ZQresult **res)
{
    // Both flags are global and may still be set from earlier work; cleared here, a set
    // netdown_flag afterwards belongs to this call.
    netdown_flag = 0;
    reconnect_flag = 0;
    *res = FLQgetResult(conn);
    if (netdown_flag) {
        FLQclear(*res);
        *res = nullptr;
        return false;
    }
    return true;
}

// Starts the connection and waits for it; the record ends bad on failure.
void start_and_wait(ZQconn *conn)
{
    // Covers the connect and the wait together, so there is no moment between them in which
    // reconnection is allowed.
    StartupScope scope(conn);
    try {
        if (!connectDBStart(conn) || !connectDBComplete(conn)) {
            conn->status = ZQCONN_BAD;
        }
    } catch (const FlqNetDown &) {
        flq_drop_socket(conn);
    }
}

} // namespace

// Sends one length-prefixed packet and flushes it; 0 is success and 1 failure. The length counts
// its own four bytes: the start-up packet of 2440 bytes goes out with 2444 in front.
int flqPacketSend(ZQconn *conn, const char *buf, size_t buf_len)
{
    if (flqPutInt((Int64_t)(buf_len + 4), 4, conn) != 0) {
        return 1;
    }
    if (flqPutnchar(buf, buf_len, conn) != 0) {
        return 1;
    }
    if (flqFlush(conn) != 0) {
        return 1;
    }
    return 0;
}

// Begins the TCP connect without waiting for it. Returns 1 with the status MADE or CONNECTING, or
// 0 with the socket closed, the status BAD and the reason in errorMessage. connectDBComplete or
// FLQconnectPoll carries on from there.
Int32_t connectDBStart(ZQconn *conn)
{
    if (conn == nullptr) {
        return 0;
    }
    // On a reset the record has been used before; nothing buffered for the old socket may reach
    // the new one.
    conn->recvStart = conn->recvCursor = conn->recvEnd = 0;
    conn->sendCount = 0;
    memset(&conn->serverAddr, 0, sizeof(conn->serverAddr));

    struct in_addr addr;
    // Stays in place when neither hostaddr nor host is given; on Linux, connecting to this address
    // reaches the local machine.
    addr.s_addr = htonl(INADDR_ANY);
    // A numeric hostaddr wins over host and saves the name lookup.
    if (conn->hostaddr != nullptr && *conn->hostaddr != '\0') {
        if (inet_pton(AF_INET, conn->hostaddr, &addr) != 1) {
            printfFLQExpBuffer(&conn->errorMessage, "invalid host address: %s\n", conn->hostaddr);
            return connect_start_fail(conn) ? 1 : 0;
        }
    } else if (conn->host != nullptr && *conn->host != '\0') {
        struct addrinfo hints;
        memset(&hints, 0, sizeof(hints));
        // Asking for IPv4 alone is what makes the cast to sockaddr_in below valid. The first
        // address found is the one used; the others aren't tried.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo *found = nullptr;
        if (getaddrinfo(conn->host, nullptr, &hints, &found) != 0 || found == nullptr) {
            printfFLQExpBuffer(&conn->errorMessage, "unknown host name: %s\n", conn->host);
            return connect_start_fail(conn) ? 1 : 0;
        }
        // Copied by value, since the list it comes from is freed on the next line.
        addr = ((struct sockaddr_in *)found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    long port = FLQ_DEF_PORT_NUM;
    if (conn->port != nullptr && *conn->port != '\0') {
        port = strtol(conn->port, nullptr, 10);
    }
    conn->serverAddr.sin_family = AF_INET;
    conn->serverAddr.sin_port = htons((Uint16_t)port);
    conn->serverAddr.sin_addr = addr;
    conn->serverAddrLen = sizeof(struct sockaddr_in);

    // Close-on-exec keeps the socket from being inherited by programs the application starts.
    conn->socketFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (conn->socketFd < 0) {
        printfFLQExpBuffer(&conn->errorMessage, "could not create socket: %s\n", strerror(errno));
        return connect_start_fail(conn) ? 1 : 0;
    }
    // Has to precede connect(): on a blocking socket the call would wait here, out of reach of
    // connect_timeout and the cancel hook.
    if (!connect_no_delay(conn) || !connect_make_nonblocking(conn)) {
        return connect_start_fail(conn) ? 1 : 0;
    }
    int r;
    do {
        r = connect(conn->socketFd, (struct sockaddr *)&conn->serverAddr, (socklen_t)conn->serverAddrLen);
    } while (r < 0 && errno == EINTR);
    // An immediate success has no pending outcome to fetch, so the CONNECTING step is skipped.
    if (r == 0) {
        conn->status = ZQCONN_MADE;
        return 1;
    }
    // The connect is still under way. Its outcome shows later, when the socket becomes writable
    // and connect_poll_step reads SO_ERROR.
    if (errno == EINPROGRESS || errno == EAGAIN || errno == 0) {
        conn->status = ZQCONN_CONNECTING;
        return 1;
    }
    connect_failure_message(conn, errno);
    return connect_start_fail(conn) ? 1 : 0;
}

// Alternates between waiting for the readiness the last step asked for and taking the next step.
// Returns 1 when the connection is ready, otherwise 0 with the status BAD. A socket still open
// then stays with the record until closeZQconn or freeZQconn closes it.
Int32_t connectDBComplete(ZQconn *conn)
{
    if (conn == nullptr || conn->status == ZQCONN_BAD) {
        return 0;
    }
    StartupScope scope(conn);
    // Stays -1 when connect_timeout is missing, zero, negative or not a number.
    Int64_t deadline = -1;
    if (conn->connectTimeout != nullptr) {
        long timeout = strtol(conn->connectTimeout, nullptr, 10);
        if (timeout > 0) {
            // A limit of one second is raised to two: "1" gives a deadline 2000 ms from now, "10"
            // one of 10000 ms. The deadline is a point in time fixed once, so it bounds the whole
            // attempt and not each wait.
            if (timeout < 2) {
                timeout = 2;
            }
            deadline = flq_now_ms() + (Int64_t)timeout * 1000;
        }
    }
    // Writing comes first because a pending connect reports its end by making the socket writable.
    Int32_t flag = ZQPOLL_WRITING;
    for (;;) {
        if (flag == ZQPOLL_OK) {
            return 1;
        }
        if (flag == ZQPOLL_READING || flag == ZQPOLL_WRITING) {
            if (flq_wait_ms(flag == ZQPOLL_READING, flag == ZQPOLL_WRITING, conn, deadline) != 0) {
                break;
            }
        } else if (flag != ZQPOLL_ACTIVE) {
            // A failed step ends the loop. ZQPOLL_ACTIVE doesn't get here and polls again without
            // waiting.
            break;
        }
        flag = FLQconnectPoll(conn);
    }
    conn->status = ZQCONN_BAD;
    return 0;
}

// Takes start-up as far as it can go without blocking and tells the caller what to wait for next.
// A network exception is turned into ZQPOLL_FAILED here and doesn't reach the caller.
Int32_t FLQconnectPoll(ZQconn *conn)
{
    if (conn == nullptr) {
        return ZQPOLL_FAILED;
    }
    StartupScope scope(conn);
    try {
        switch (conn->status) {
        case ZQCONN_OK:
            return ZQPOLL_OK;
        case ZQCONN_BAD:
            return ZQPOLL_FAILED;
        case ZQCONN_AWAITING_RESPONSE:
        case ZQCONN_AUTH_OK: {
            // The two states that wait for the server need fresh input before they can parse. The
            // setenv state isn't among them, because FLQsetenvPoll does its own reading.
            int n = flqReadData(conn);
            if (n < 0) {
                return ZQPOLL_FAILED;
            }
            // Nothing new has arrived, so parsing again would find the same incomplete message.
            if (n == 0) {
                return ZQPOLL_READING;
            }
            break;
        }
        case ZQCONN_CONNECTING:
        case ZQCONN_MADE:
        case ZQCONN_SETENV:
            break;
        default:
            printfFLQExpBuffer(&conn->errorMessage,
                               "invalid connection state, probably indicative of memory corruption\n");
            return ZQPOLL_FAILED;
        }
        return connect_poll_step(conn);
    } catch (const FlqNetDown &) {
        flq_drop_socket(conn);
        return ZQPOLL_FAILED;
    }
}

namespace {

// A "continue" goes on with input already buffered; a return means that the socket must become
// ready first, or that start-up has ended. Returning to wait while a complete message lies in the
// buffer could wait for bytes the server won't send.
Int32_t connect_poll_step(ZQconn *conn)
{
    for (;;) {
        switch (conn->status) {
        case ZQCONN_CONNECTING: {
            int optval = 0;
            socklen_t optlen = sizeof(optval);
            // Writable means just that the connect has ended, well or badly; SO_ERROR tells which.
            if (getsockopt(conn->socketFd, SOL_SOCKET, SO_ERROR, &optval, &optlen) < 0) {
                printfFLQExpBuffer(&conn->errorMessage, "could not get socket error status: %s\n",
                                   strerror(errno));
                return ZQPOLL_FAILED;
            }
            if (optval != 0) {
                connect_failure_message(conn, optval);
                return ZQPOLL_FAILED;
            }
            socklen_t addrLen = sizeof(conn->localAddr);
            if (getsockname(conn->socketFd, (struct sockaddr *)&conn->localAddr, &addrLen) < 0) {
                printfFLQExpBuffer(&conn->errorMessage, "could not get client address from socket: %s\n",
                                   strerror(errno));
                return ZQPOLL_FAILED;
            }
            conn->status = ZQCONN_MADE;
            // Goes back to the wait loop, so the packet is sent after the socket has been reported
            // writable again.
            return ZQPOLL_WRITING;
        }
        case ZQCONN_MADE: {
            Uint8_t packet[FLQ_STARTUP_SIZE];
            if (!flq_build_startup_packet(conn, packet)) {
                return ZQPOLL_FAILED;
            }
            int failed = flqPacketSend(conn, (const char *)packet, sizeof(packet));
            // Wiped before the result is looked at, so that the user and host details don't stay
            // on the stack on either path.
            explicit_bzero(packet, sizeof(packet));
            if (failed) {
                printfFLQExpBuffer(&conn->errorMessage, "could not send startup packet: %s\n",
                                   strerror(errno));
                return ZQPOLL_FAILED;
            }
            conn->status = ZQCONN_AWAITING_RESPONSE;
            return ZQPOLL_READING;
        }
        case ZQCONN_AWAITING_RESPONSE: {
            // Each try parses the message from its first byte. If 'R' and two of the four bytes of
            // the request have arrived, the read fails, the poll asks for more, and the next call
            // starts at the 'R' again.
            conn->recvCursor = conn->recvStart;
            char beresp;
            if (flqGetc(&beresp, conn) != 0) {
                return ZQPOLL_READING;
            }
            if (beresp == 'E') {
                // An error carries two texts, the SQL state and then the message; both must be
                // complete before either counts.
                if (flqGets(&conn->sqlState, conn) != 0 || flqGets(&conn->errorMessage, conn) != 0) {
                    return ZQPOLL_READING;
                }
                // Moves recvStart past the message, which is allowed only now that all of it has
                // been read.
                flq_consume(conn);
                appendFLQExpBufferChar(&conn->errorMessage, '\n');
                return ZQPOLL_FAILED;
            }
            if (beresp != 'R') {
                printfFLQExpBuffer(&conn->errorMessage,
                                   "expected authentication request from server, but received %c\n", beresp);
                return ZQPOLL_FAILED;
            }
            Int32_t areq;
            if (flqGetInt(&areq, 4, conn) != 0) {
                return ZQPOLL_READING;
            }
            // Request 5 is followed by four bytes of salt; for the other requests the test stops
            // at the number and reads nothing more.
            if (areq == 5 && flqGetnchar((char *)conn->salt, 4, conn) != 0) {
                return ZQPOLL_READING;
            }
            // Consumed before the answer goes out, so that the next turn of the loop starts at the
            // message after this one.
            flq_consume(conn);
            if (fe_sendauth(areq, conn, conn->host, conn->password, &conn->errorMessage) != 0) {
                return ZQPOLL_FAILED;
            }
            if (flqFlush(conn) != 0) {
                return ZQPOLL_FAILED;
            }
            // Request 0 ends the exchange. Setting the query state to busy lets FLQisBusy and
            // FLQgetResult read the rest of the server's start-up messages as if they answered a
            // query. After any other request the loop stays in this state for the server's next
            // message.
            if (areq == 0) {
                conn->status = ZQCONN_AUTH_OK;
                conn->queryState = ZQASYNC_BUSY;
            }
            continue;
        }
        case ZQCONN_AUTH_OK: {
            if (FLQisBusy(conn)) {
                return ZQPOLL_READING;
            }
            ZQresult *res;
            if (!startup_result(conn, &res)) {
                return ZQPOLL_FAILED;
            }
            // Start-up ends normally with no result at all, so whatever comes back here is a
            // failure. For FENLO_FATAL_ERROR the text already in errorMessage is kept; another
            // kind of result gets the general message.
            if (res != nullptr) {
                if (res->status != FENLO_FATAL_ERROR) {
                    printfFLQExpBuffer(&conn->errorMessage,
                                       "unexpected message from server during startup\n");
                }
                // Testing the length first keeps an empty message from being read at index -1.
                if (conn->errorMessage.len == 0 ||
                    conn->errorMessage.data[conn->errorMessage.len - 1] != '\n') {
                    appendFLQExpBufferChar(&conn->errorMessage, '\n');
                }
                FLQclear(res);
                return ZQPOLL_FAILED;
            }
            if (!FLQsetenvStart(conn)) {
                return ZQPOLL_FAILED;
            }
            conn->status = ZQCONN_SETENV;
            continue;
        }
        case ZQCONN_SETENV: {
            // The record counts as open while FLQsetenvPoll sends its queries and reads their
            // results. Unless the phase is finished, the status goes back below, so that the next
            // FLQconnectPoll comes to this case again.
            conn->status = ZQCONN_OK;
            Int32_t r = FLQsetenvPoll(conn);
            if (r == ZQPOLL_OK) {
                return ZQPOLL_OK;
            }
            conn->status = ZQCONN_SETENV;
            // Just the two waiting answers are passed on; anything else ends the attempt.
            return (r == ZQPOLL_READING || r == ZQPOLL_WRITING) ? r : ZQPOLL_FAILED;
        }
        default:
            printfFLQExpBuffer(&conn->errorMessage,
                               "invalid connection state %d, probably indicative of memory corruption\n",
                               conn->status);
            return ZQPOLL_FAILED;
        }
    }
}

} // namespace

// Arms the environment phase and sends nothing yet. Returns 0 on a bad connection or when a phase
// is already running.
Int32_t FLQsetenvStart(ZQconn *conn)
{
    if (conn == nullptr || conn->status == ZQCONN_BAD || conn->setenvState != ZQSETENV_IDLE) {
        return 0;
    }
    conn->setenvState = ZQSETENV_ENCODINGS_SEND;
    conn->nextEnvOption = m_aEnvironmentOptions;
    return 1;
}

// Goes from the encoding query to its wait, then between sending and waiting for each option, and
// ends in ZQSETENV_IDLE. Failures put the state back to idle too, so FLQsetenvStart accepts the
// connection afterwards.
Int32_t FLQsetenvPoll(ZQconn *conn)
{
    if (conn == nullptr || conn->status == ZQCONN_BAD) {
        return ZQPOLL_FAILED;
    }
    // The check treats ZQSETENV_IDLE as the highest state and 0 as the lowest; a new state has to
    // lie between them.
    if (conn->setenvState > ZQSETENV_IDLE || conn->setenvState < 0) {
        printfFLQExpBuffer(&conn->errorMessage,
                           "invalid setenv state %d, probably indicative of memory corruption\n",
                           conn->setenvState);
        conn->setenvState = ZQSETENV_IDLE;
        return ZQPOLL_FAILED;
    }
    // Only the waiting states read here. A sending state has no answer outstanding, and reading
    // first would hold up its query.
    if (conn->setenvState == ZQSETENV_OPTION_WAIT || conn->setenvState == ZQSETENV_ENCODINGS_WAIT) {
        int n = flqReadData(conn);
        if (n < 0) {
            conn->setenvState = ZQSETENV_IDLE;
            return ZQPOLL_FAILED;
        }
        if (n == 0) {
            return ZQPOLL_READING;
        }
    }
    for (;;) {
        switch (conn->setenvState) {
        case ZQSETENV_IDLE:
            return ZQPOLL_OK;
        case ZQSETENV_ENCODINGS_SEND: {
            // With the variable set, the server isn't asked for its encoding. A name the client
            // doesn't know ends start-up. The same variable is in the option table, so the server
            // is told of it by a SET later on.
            const char *env = getenv("ZQCLIENTENCODING");
            if (env != nullptr && *env != '\0') {
                Int32_t enc = zq_char_to_encoding(env);
                if (enc < 0) {
                    printfFLQExpBuffer(&conn->errorMessage, "invalid encoding name in ZQCLIENTENCODING: %s\n",
                                       env);
                    conn->setenvState = ZQSETENV_IDLE;
                    return ZQPOLL_FAILED;
                }
                conn->clientEncoding = enc;
                conn->setenvState = ZQSETENV_OPTION_SEND;
                continue;
            }
            // Three statements in one query give several results: the begin and commit as
            // FENLO_COMMAND_OK and the select as FENLO_TUPLES_OK. The wait state below takes them
            // one by one until the null that ends the query.
            if (!FLQsendQuery(conn, "begin; select getdatabaseencoding(); commit")) {
                conn->setenvState = ZQSETENV_IDLE;
                return ZQPOLL_FAILED;
            }
            conn->setenvState = ZQSETENV_ENCODINGS_WAIT;
            return ZQPOLL_READING;
        }
        case ZQSETENV_ENCODINGS_WAIT: {
            if (FLQisBusy(conn)) {
                return ZQPOLL_READING;
            }
            ZQresult *res;
            if (!startup_result(conn, &res)) {
                conn->setenvState = ZQSETENV_IDLE;
                return ZQPOLL_FAILED;
            }
            // The query is over and the connection free for the first SET.
            if (res == nullptr) {
                conn->setenvState = ZQSETENV_OPTION_SEND;
                continue;
            }
            Int32_t status = FLQresultStatus(res);
            if (status == FENLO_TUPLES_OK) {
                const char *encoding = FLQgetvalue(res, 0, 0);
                // The answer is in the first column of the first row; a missing value counts as
                // encoding 0.
                conn->clientEncoding = encoding != nullptr ? zq_char_to_encoding(encoding) : 0;
            } else if (status != FENLO_COMMAND_OK) {
                FLQclear(res);
                conn->setenvState = ZQSETENV_IDLE;
                return ZQPOLL_FAILED;
            }
            FLQclear(res);
            continue;
        }
        case ZQSETENV_OPTION_SEND: {
            const FlqEnvOption_t *opt = conn->nextEnvOption;
            // The end of the table is the end of the phase; the idle case then returns ZQPOLL_OK.
            if (opt == nullptr || opt->envName == nullptr) {
                conn->setenvState = ZQSETENV_IDLE;
                continue;
            }
            const char *val = getenv(opt->envName);
            if (val == nullptr) {
                conn->nextEnvOption++;
                continue;
            }
            char cut[61];
            // The value is cut to 60 characters. Escaped it has at most 120, and with the longest
            // setting name, client_encoding, the statement comes to 23 + 120 + 1 = 144 characters,
            // within setQuery's 256.
            snprintf(cut, sizeof(cut), "%s", val);
            char setQuery[256];
            // DEFAULT must go without quotes to be the SQL keyword; quoted, it would be an
            // ordinary text value.
            if (strcasecmp(cut, "default") == 0) {
                snprintf(setQuery, sizeof(setQuery), "SET %s = %s", opt->pgName, cut);
            } else {
                char escaped[2 * sizeof(cut) + 1];
                if (FLQescapeString(escaped, cut, strlen(cut)) == (size_t)-1) {
                    escaped[0] = '\0';
                }
                snprintf(setQuery, sizeof(setQuery), "SET %s = '%s'", opt->pgName, escaped);
            }
            if (!FLQsendQuery(conn, setQuery)) {
                conn->setenvState = ZQSETENV_IDLE;
                return ZQPOLL_FAILED;
            }
            conn->setenvState = ZQSETENV_OPTION_WAIT;
            return ZQPOLL_READING;
        }
        case ZQSETENV_OPTION_WAIT: {
            if (FLQisBusy(conn)) {
                return ZQPOLL_READING;
            }
            ZQresult *res = FLQgetResult(conn);
            // The pointer moves on after the null result, not after the first one, because the
            // next SET may be sent only when this one's results have all been taken.
            if (res == nullptr) {
                conn->nextEnvOption++;
                conn->setenvState = ZQSETENV_OPTION_SEND;
                continue;
            }
            // A setting the server refuses ends the connection attempt: a wrong ZQTZ, for
            // instance, means no login.
            if (FLQresultStatus(res) != FENLO_COMMAND_OK) {
                FLQclear(res);
                conn->setenvState = ZQSETENV_IDLE;
                return ZQPOLL_FAILED;
            }
            FLQclear(res);
            continue;
        }
        default:
            printfFLQExpBuffer(&conn->errorMessage,
                               "invalid state %d, probably indicative of memory corruption\n",
                               conn->setenvState);
            conn->setenvState = ZQSETENV_IDLE;
            return ZQPOLL_FAILED;
        }
    }
}

// Despite its name it also waits: on return the connection is ready or has failed. Null means that
// there was no memory for the record; in other cases the caller owns the record, even a bad one,
// and has to pass it to FLQfinish.
ZQconn *FLQconnectStart(const char *conninfo)
{
    ZQconn *conn = makeEmptyZQconn();
    if (conn == nullptr) {
        return nullptr;
    }
    FLQconninfoOption *options = conninfo_parse(conninfo, &conn->errorMessage);
    if (options == nullptr) {
        conn->status = ZQCONN_BAD;
        return conn;
    }
    const char *isosauth = conninfo_getval(options, "isosauth");
    // Just the first character is looked at, so "1" and "10" both turn OS authentication on.
    if (isosauth != nullptr && isosauth[0] == '1') {
        conn->isosauth = 1;
    }
    // Stops at the first copy that fails. The record gets its own copies because the options are
    // freed right after.
    bool ok = flq_set_field(&conn->hostaddr, conninfo_getval(options, "hostaddr")) &&
              flq_set_field(&conn->host, conninfo_getval(options, "host")) &&
              flq_set_field(&conn->port, conninfo_getval(options, "port")) &&
              flq_set_field(&conn->tty, conninfo_getval(options, "tty")) &&
              flq_set_field(&conn->options, conninfo_getval(options, "options")) &&
              flq_set_field(&conn->dbname, conninfo_getval(options, "dbname")) &&
              flq_set_field(&conn->user, conninfo_getval(options, "user")) &&
              flq_set_field(&conn->password, conninfo_getval(options, "password")) &&
              flq_set_field(&conn->connectTimeout, conninfo_getval(options, "connect_timeout"));
    FLQconninfoFree(options);
    if (!ok) {
        printfFLQExpBuffer(&conn->errorMessage, "out of memory\n");
        conn->status = ZQCONN_BAD;
        return conn;
    }
    // A missing or empty password is looked for in the password file and then in the process
    // default. Without either, the connection goes on and leaves it to the server whether one is
    // needed.
    if (conn->password == nullptr || *conn->password == '\0') {
        char *fromFile = PasswordFromFile(conn->host, conn->port, conn->dbname, conn->user);
        if (fromFile == nullptr && flq_default_password() != nullptr) {
            fromFile = strdup(flq_default_password());
        }
        if (fromFile != nullptr) {
            // The record takes over the new text, so an old empty one is released first.
            flq_free_secret(conn->password);
            conn->password = fromFile;
        }
    }
    start_and_wait(conn);
    return conn;
}

ZQconn *FLQconnectdb(const char *conninfo)
{
    ZQconn *conn = FLQconnectStart(conninfo);
    // FLQconnectStart has already waited, so the status is OK here and the first poll in this call
    // returns ZQPOLL_OK.
    if (conn != nullptr && conn->status != ZQCONN_BAD) {
        (void)connectDBComplete(conn);
    }
    return conn;
}

ZQconn *FLQsetdbLogin(const char *pghost, const char *pgport, const char *pgoptions, const char *pgtty,
                      const char *dbName, const char *login, const char *pwd, Int32_t isosauth)
{
    ZQconn *conn = makeEmptyZQconn();
    if (conn == nullptr) {
        return nullptr;
    }
    // Just a null argument falls back to the environment; "" counts as given. The port below
    // differs, as an empty port also falls back, first to ZQPORT and then to the built-in default.
    auto envOr = [](const char *arg, const char *env) -> const char * {
        if (arg != nullptr) {
            return arg;
        }
        return getenv(env);
    };
    const char *port = (pgport != nullptr && *pgport != '\0') ? pgport : getenv("ZQPORT");
    if (port == nullptr || *port == '\0') {
        port = FLQ_DEF_PORT;
    }
    const char *tty = envOr(pgtty, "ZQTTY");
    const char *opts = envOr(pgoptions, "ZQOPTIONS");
    bool ok = flq_set_field(&conn->host, envOr(pghost, "ZQHOST")) && flq_set_field(&conn->port, port) &&
              flq_set_field(&conn->tty, tty != nullptr ? tty : "") &&
              flq_set_field(&conn->options, opts != nullptr ? opts : "");
    // The name comes from the argument, then ZQUSER, then the operating system. The first and last
    // are converted to upper case, while ZQUSER is taken as it stands.
    char *user = nullptr;
    if (login != nullptr) {
        user = strdup(login);
        if (user != nullptr) {
            lowerToUpperConvert(user, user);
        }
    } else if (getenv("ZQUSER") != nullptr) {
        user = strdup(getenv("ZQUSER"));
    } else {
        user = fe_getauthname(&conn->errorMessage);
        if (user != nullptr) {
            lowerToUpperConvert(user, user);
        }
    }
    if (!ok) {
        // The record doesn't own the name yet, so it has to be freed here. The status needs no
        // change: it is still BAD from makeEmptyZQconn.
        free(user);
        printfFLQExpBuffer(&conn->errorMessage, "out of memory\n");
        return conn;
    }
    // Also reached when strdup ran out of memory above.
    if (user == nullptr) {
        printfFLQExpBuffer(&conn->errorMessage, "could not determine the FENLO user name to use\n");
        conn->status = ZQCONN_BAD;
        return conn;
    }
    // Ownership passes to the record; from here on freeZQconn releases the name.
    conn->user = user;
    const char *db = envOr(dbName, "ZQDATABASE");
    ok = flq_set_field(&conn->dbname, db != nullptr ? db : "");
    // An empty pwd counts as given and stops the search, whereas FLQconnectStart searches on an
    // empty password.
    if (pwd != nullptr) {
        ok = ok && flq_set_field(&conn->password, pwd);
    } else if (getenv("ZQPASSWORD") != nullptr) {
        ok = ok && flq_set_field(&conn->password, getenv("ZQPASSWORD"));
    } else {
        // The lookup is by host, port, database and user, so these fields have to be filled in
        // before.
        conn->password = PasswordFromFile(conn->host, conn->port, conn->dbname, conn->user);
        if (conn->password == nullptr && flq_default_password() != nullptr) {
            ok = ok && flq_set_field(&conn->password, flq_default_password());
        }
    }
    if (isosauth != 0) {
        conn->isosauth = 1;
    }
    if (getenv("ZQCONNECT_TIMEOUT") != nullptr) {
        ok = ok && flq_set_field(&conn->connectTimeout, getenv("ZQCONNECT_TIMEOUT"));
    }
    if (!ok) {
        printfFLQExpBuffer(&conn->errorMessage, "out of memory\n");
        return conn;
    }
    start_and_wait(conn);
    return conn;
}

// Drops the prepared statements the record lists, says goodbye and frees the record; the pointer
// is invalid afterwards.
void FLQfinish(ZQconn *conn)
{
    if (conn == nullptr) {
        return;
    }
    // A network failure here ends the connection; nothing is reconnected.
    conn->reconnectBlocked = 1;
    try {
        // The status is tested before each statement, so that a connection lost on the way isn't
        // used for the rest of the list.
        for (FlqListNode_t *node = conn->pListPlanSql->head; node != nullptr && conn->status == ZQCONN_OK;
             node = node->next) {
            char sql[FLQ_PLAN_NAME_SIZE + 32];
            snprintf(sql, sizeof(sql), "DEALLOCATE PREPARE %s", (const char *)node->payload);
            FLQclear(FLQexec(conn, sql));
        }
    } catch (const FlqNetDown &) {
        // Leaves socketFd at -1, so closeZQconn sends no goodbye into a dead connection.
        flq_drop_socket(conn);
    }
    closeZQconn(conn);
    freeZQconn(conn);
}

// Connects again with the options stored in the record and waits for the outcome. Nothing is
// returned, so the caller has to ask FLQstatus.
void FLQreset(ZQconn *conn)
{
    if (conn == nullptr) {
        return;
    }
    flq_entry(conn, 0, [&] {
        closeZQconn(conn);
        if (connectDBStart(conn)) {
            (void)connectDBComplete(conn);
        }
        return 0;
    });
}

// Waits as well, like FLQreset. The 1 says that the connect could be started, not that it
// succeeded: a failure in the waiting part shows in FLQresetPoll or FLQstatus.
Int32_t FLQresetStart(ZQconn *conn)
{
    if (conn == nullptr) {
        return 0;
    }
    return flq_entry(conn, (Int32_t)0, [&]() -> Int32_t {
        closeZQconn(conn);
        if (!connectDBStart(conn)) {
            return 0;
        }
        (void)connectDBComplete(conn);
        return 1;
    });
}

Int32_t FLQresetPoll(ZQconn *conn)
{
    if (conn == nullptr) {
        return ZQPOLL_FAILED;
    }
    return FLQconnectPoll(conn);
}

// Asks the server over a second, short-lived connection to stop the running query, since the first
// one is taken up by that query. Returns 1 when the request was sent, which doesn't mean that the
// query has stopped. errno is saved and put back, so the interrupted code doesn't see it change.
Int32_t FLQrequestCancel(ZQconn *conn)
{
    int savedErrno = errno;
    if (conn == nullptr) {
        return 0;
    }
    if (conn->socketFd < 0) {
        printfFLQExpBuffer(&conn->errorMessage, "FLQrequestCancel() -- connection is not open\n");
        errno = savedErrno;
        return 0;
    }
    const char *failed = nullptr;
    int fd = socket(conn->serverAddr.sin_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        failed = "FLQrequestCancel() -- socket() failed: ";
    } else {
        int r;
        do {
            r = connect(fd, (struct sockaddr *)&conn->serverAddr, (socklen_t)conn->serverAddrLen);
        } while (r < 0 && errno == EINTR);
        if (r < 0) {
            failed = "FLQrequestCancel() -- connect() failed: ";
        } else {
            Uint8_t packet[FLQ_CANCEL_REQUEST_SIZE];
            // Four big-endian numbers at 0, 4, 8 and 12: the length, which counts itself, the
            // request code, and the process id and key that tell the server which session is
            // meant. No start-up packet goes before them and no answer is read.
            kv_put_be32(packet, FLQ_CANCEL_REQUEST_SIZE);
            kv_put_be32(packet + 4, FLQ_CANCEL_REQUEST_CODE);
            kv_put_be32(packet + 8, (Uint32_t)conn->backendPid);
            kv_put_be32(packet + 12, (Uint32_t)conn->cancelKey);
            ssize_t n;
            do {
                // MSG_NOSIGNAL turns a connection closed by the server into an error return;
                // without it SIGPIPE could end the application.
                n = send(fd, packet, sizeof(packet), MSG_NOSIGNAL);
            } while (n < 0 && errno == EINTR);
            // A partly sent request is of no use to the server and counts as failed.
            if (n != (ssize_t)sizeof(packet)) {
                failed = "FLQrequestCancel() -- send() failed: ";
            }
        }
    }
    if (failed != nullptr) {
        // Comes before close(), which could overwrite the errno of the call that failed.
        printfFLQExpBuffer(&conn->errorMessage, "%s%s\n", failed, strerror(errno));
    }
    if (fd >= 0) {
        close(fd);
    }
    errno = savedErrno;
    return failed == nullptr ? 1 : 0;
}
