// Client library round trips against the wire-protocol test server over
// loopback, beside a plain socket that carries the same bytes:
//   - one-row queries per second (FLQexec, FLQgetvalue, FLQclear), against
//     a client that writes the same query bytes and reads the same answer
//     bytes from an echo peer;
//   - rows per second of one large result, against reading the same bytes.
//
//   bench_client_roundtrip [--trips N] [--rows N]    (2000 and 100000 by default;
//                                                    the figure uses --rows 1000000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client/flq.h"
#include "tests/support/zq_server.cpp"

namespace {

// Times the client library and a bare socket on the same two exchanges: a short answer fetched
// many times and one large answer fetched once. main first runs the library against the test
// server, then builds the query and answer bytes itself and has RawTrips exchange them with an
// EchoPeer. The peer counts bytes and parses nothing, so the sizes given to both ends must agree,
// or the two can end up waiting for each other. The spans come from a steady clock, which changes
// of the system time do not disturb.
double Now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The message is the letter Q, two zero bytes, the SQL text and a closing zero, so its length is
// the text's plus 4: "select n" gives 12 bytes.
std::string QueryBytes(const std::string &sql)
{
    std::string q = "Q";
    q.push_back('\0');
    q.push_back('\0');
    q += sql;
    q.push_back('\0');
    return q;
}

// A peer that answers every query message of the given size with the
// given bytes, until the client closes.
struct EchoPeer {
    int listenFd;
    int port;
    std::thread thread;
    // The socket is already listening when the constructor returns, so a client may connect before
    // the thread reaches accept. The thread holds its own copy of the answer but reads listenFd
    // through this, so the object must live until the join.
    EchoPeer(size_t querySize, const std::string &answer)
    {
        listenFd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listenFd, (struct sockaddr *)&addr, sizeof(addr));
        listen(listenFd, 1);
        // The address left the port at 0, so the kernel picked a free one, which has to be read
        // back for the client.
        socklen_t len = sizeof(addr);
        getsockname(listenFd, (struct sockaddr *)&addr, &len);
        port = ntohs(addr.sin_port);
        thread = std::thread([this, querySize, answer] {
            int fd = accept(listenFd, nullptr, nullptr);
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            std::string buf(querySize, '\0');
            for (;;) {
                size_t got = 0;
                // TCP keeps no message borders, so a query may arrive in parts: of 12 bytes, a
                // first recv of 5 leaves 7 to ask for. A return of 0 is the client's close and
                // ends the thread.
                while (got < querySize) {
                    ssize_t n = recv(fd, buf.data() + got, querySize - got, 0);
                    if (n <= 0) {
                        close(fd);
                        return;
                    }
                    got += (size_t)n;
                }
                size_t sent = 0;
                while (sent < answer.size()) {
                    ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0) {
                        close(fd);
                        return;
                    }
                    sent += (size_t)n;
                }
            }
        });
    }
    // The thread ends only once its client has closed or the connection failed, so the client
    // socket must be closed before this runs. Joining first keeps listenFd open while the thread
    // may still use it.
    ~EchoPeer()
    {
        thread.join();
        close(listenFd);
    }
};

int ConnectRaw(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons((uint16_t)port);
    if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

// Sends the query and reads exactly answerSize bytes, `times` times.
void RawTrips(int port, const std::string &query, size_t answerSize, long times)
{
    int fd = ConnectRaw(port);
    std::string buf(1 << 16, '\0');
    for (long i = 0; i < times; i++) {
        send(fd, query.data(), query.size(), MSG_NOSIGNAL);
        size_t got = 0;
        // Each piece overwrites the last, since only the count matters. The limit keeps recv
        // within this answer: of 100000 bytes, once 65536 have come, at most 34464 are asked for.
        while (got < answerSize) {
            ssize_t n = recv(fd, buf.data(), std::min(buf.size(), answerSize - got), 0);
            if (n <= 0) {
                fprintf(stderr, "echo peer closed\n");
                exit(1);
            }
            got += (size_t)n;
        }
    }
    close(fd);
}

} // namespace

int main(int argc, char **argv)
{
    long trips = 2000;
    long rows = 100000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--trips") == 0) {
            trips = atol(argv[i + 1]);
        } else if (strcmp(argv[i], "--rows") == 0) {
            rows = atol(argv[i + 1]);
        }
    }
    const std::string oneSql = "select online_backup_current_lsn()";
    const std::string rowsSql = "select n";
    zqtest::ZqServer server;
    server.SetValue(oneSql, "123456789");
    server.SetRows(rowsSql, rows);
    std::string info = "hostaddr=127.0.0.1 port=" + std::to_string(server.Port()) + " user=SYSDBA password=x";
    ZQconn *conn = FLQconnectdb(info.c_str());
    if (FLQstatus(conn) != ZQCONN_OK) {
        fprintf(stderr, "connect: %s", FLQerrorMessage(conn));
        return 1;
    }

    double t0 = Now();
    for (long i = 0; i < trips; i++) {
        ZQresult *res = FLQexec(conn, oneSql.c_str());
        // Reading and checking the value stays inside the timed loop, so the figure covers access
        // to the result as well as the exchange.
        if (FLQresultStatus(res) != FENLO_TUPLES_OK || strcmp(FLQgetvalue(res, 0, 0), "123456789") != 0) {
            fprintf(stderr, "bad answer: %s", FLQerrorMessage(conn));
            return 1;
        }
        FLQclear(res);
    }
    double clientTrips = (double)trips / (Now() - t0);

    t0 = Now();
    ZQresult *res = FLQexec(conn, rowsSql.c_str());
    long gotRows = FLQntuples(res);
    double clientRowsSecs = Now() - t0;
    if (gotRows != rows) {
        fprintf(stderr, "expected %ld rows, got %ld: %s", rows, gotRows, FLQerrorMessage(conn));
        return 1;
    }
    FLQclear(res);
    FLQfinish(conn);

    std::string oneQuery = QueryBytes(oneSql);
    std::string oneAnswer = zqtest::ZqServer::RowAnswer("value", "123456789");
    double rawTrips;
    {
        EchoPeer peer(oneQuery.size(), oneAnswer);
        t0 = Now();
        RawTrips(peer.port, oneQuery, oneAnswer.size(), trips);
        // The clock is read before the closing brace, so the peer's join is not counted.
        rawTrips = (double)trips / (Now() - t0);
    }
    std::string rowsQuery = QueryBytes(rowsSql);
    std::string rowsAnswer = zqtest::ZqServer::RowsAnswer("n", rows);
    double rawRowsSecs;
    {
        EchoPeer peer(rowsQuery.size(), rowsAnswer);
        t0 = Now();
        RawTrips(peer.port, rowsQuery, rowsAnswer.size(), 1);
        rawRowsSecs = Now() - t0;
    }

    printf("%-36s %14s %14s\n", "", "client", "plain socket");
    printf("%-36s %14.0f %14.0f\n", "one-row round trips per second", clientTrips, rawTrips);
    printf("%-36s %14.0f %14.0f\n", ("rows per second (" + std::to_string(rows) + " rows)").c_str(),
           (double)rows / clientRowsSecs, (double)rows / rawRowsSecs);
    printf("%-36s %14zu %14zu\n", "answer bytes of the large result", rowsAnswer.size(), rowsAnswer.size());
    return 0;
}
