// Queries against the wire-protocol test server: values, errors, every
// misbehaviour of the server (each ends the call with an error and no hang),
// the bounded wait, the cancel hook, reconnection after a reset, FLQfinish
// without reconnection, and the fast path's buffer bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/socket.h>

#include <chrono>
#include <thread>
#include <string>

#include "client/flq.h"
#include "client/flq_int.h"
#include "tests/support/zq_server.h"

using zqtest::ZqMisbehave;
using zqtest::ZqServer;

namespace {

// Runs the client against a scripted server living in the same process. A test usually registers
// answers by statement text, connects, picks a misbehaviour, runs a statement, and then compares
// the result, the connection's error text and what the server recorded. Misbehaviour set after
// connecting affects only later traffic. The cancel hook and the reconnection flag are not tied to
// a connection, so a test that sets either must leave it cleared for the next one. Results are
// released with FLQclear and connections with FLQfinish, except where a hand-built record stands
// in for a connection.
const char *const kBegin = "select online_backup_begin()";

// Uses EXPECT, not ASSERT, because it must return a value: a failed connection is reported but
// still handed back, and the caller has to finish it either way.
ZQconn *Connect(const ZqServer &server)
{
    std::string info = "hostaddr=127.0.0.1 port=" + std::to_string(server.Port()) + " user=SYSDBA password=x";
    ZQconn *conn = FLQconnectdb(info.c_str());
    EXPECT_EQ(FLQstatus(conn), ZQCONN_OK) << FLQerrorMessage(conn);
    return conn;
}

// The steady clock keeps the time bounds valid even if the system time is changed during a run.
double Since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void IgnoreNotice(void *, const char *) {}

} // namespace

TEST(FlqQuery, ValueRowAndStatementLog)
{
    ZqServer server;
    server.SetValue(kBegin, "123456789012");
    ZQconn *conn = Connect(server);
    EXPECT_EQ(FLQclientEncoding(conn), 6); // the server's "UNICODE"
    ZQresult *res = FLQexec(conn, kBegin);
    ASSERT_EQ(FLQresultStatus(res), FENLO_TUPLES_OK) << FLQerrorMessage(conn);
    EXPECT_EQ(FLQntuples(res), 1);
    EXPECT_EQ(FLQnfields(res), 1);
    EXPECT_STREQ(FLQgetvalue(res, 0, 0), "123456789012");
    EXPECT_STREQ(FLQfname(res, 0), "value");
    // Row numbers start at 0, so row 1 of a one-row result is out of range and gives a null
    // pointer, not an empty text.
    EXPECT_EQ(FLQgetvalue(res, 1, 0), nullptr);
    FLQclear(res);
    res = FLQexec(conn, "alter database archivelog");
    EXPECT_EQ(FLQresultStatus(res), FENLO_COMMAND_OK);
    FLQclear(res);
    EXPECT_TRUE(server.ArchiveMode());
    FLQfinish(conn);
    // Compared after FLQfinish, so the exact list also shows that closing sent no further
    // statement when no prepared names were registered.
    EXPECT_EQ(server.Statements(), (std::vector<std::string>{kBegin, "alter database archivelog"}));
}

TEST(FlqQuery, EveryMisbehaviourEndsWithAnErrorAndNoHang)
{
    // The cases share one set of limits. The delay case is the one that depends on them: the
    // server waits 3000 ms, the query limit is 1000 ms and the assertion allows 2.5 s, so a client
    // that simply waited for the answer would fail.
    struct Case {
        const char *name;
        ZqMisbehave how;
        int delayMs;
        Int32_t status; // what FLQexec's result says (-1: no result)
        const char *messagePart;
    } cases[] = {
        {"error answer", ZqMisbehave::ErrorAnswer, 0, FENLO_FATAL_ERROR, "the test server refuses"},
        {"close mid-message", ZqMisbehave::CloseMidMessage, 0, FENLO_FATAL_ERROR,
         "server closed the connection unexpectedly"},
        {"unknown type", ZqMisbehave::UnknownType, 0, FENLO_FATAL_ERROR,
         "unexpected response from server; first received character was \"Y\""},
        {"huge length", ZqMisbehave::HugeLength, 0, FENLO_FATAL_ERROR, "above the limit"},
        {"delay past the limit", ZqMisbehave::Delay, 3000, FENLO_FATAL_ERROR, "timeout expired"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZqServer server;
        server.SetValue(kBegin, "42");
        server.SetMisbehave(c.how, kBegin, -1, c.delayMs);
        ZQconn *conn = Connect(server);
        FLQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
        FLQsetQueryTimeout(conn, 1000);
        // With no time allowed for reconnection, a lost connection comes back as an error result.
        // Under a positive limit a successful reconnection makes FLQexec return null instead,
        // which would break the status check below.
        FLQsetReconnectLimit(conn, 0);
        auto start = std::chrono::steady_clock::now();
        ZQresult *res = FLQexec(conn, kBegin);
        EXPECT_LT(Since(start), 2.5);
        EXPECT_EQ(FLQresultStatus(res), c.status);
        EXPECT_NE(std::string(FLQerrorMessage(conn)).find(c.messagePart), std::string::npos)
            << FLQerrorMessage(conn);
        EXPECT_NE(std::string(FLQerrorMessage(conn)), "");
        FLQclear(res);
        // A second statement on the same record fails cleanly or works; never hangs.
        start = std::chrono::steady_clock::now();
        FLQclear(FLQexec(conn, kBegin));
        EXPECT_LT(Since(start), 2.5);
        FLQfinish(conn);
    }
}

TEST(FlqQuery, NoRowAndNonNumericAreAnsweredAsRows)
{
    ZqServer server;
    server.SetValue(kBegin, "42");
    ZQconn *conn = Connect(server);
    // The misbehaviour is changed between statements on one connection, so both odd answers must
    // leave it usable. Neither is an error to the library: a caller expecting a number has to
    // check the row count and the text itself.
    server.SetMisbehave(ZqMisbehave::NoRow, kBegin, 1);
    ZQresult *res = FLQexec(conn, kBegin);
    EXPECT_EQ(FLQresultStatus(res), FENLO_TUPLES_OK);
    EXPECT_EQ(FLQntuples(res), 0);
    EXPECT_EQ(FLQgetvalue(res, 0, 0), nullptr);
    FLQclear(res);
    server.SetMisbehave(ZqMisbehave::NonNumeric, kBegin, 1);
    res = FLQexec(conn, kBegin);
    EXPECT_STREQ(FLQgetvalue(res, 0, 0), "not-a-number");
    FLQclear(res);
    FLQfinish(conn);
}

TEST(FlqQuery, AnswerSplitIntoSingleBytesIsParsedWhole)
{
    ZqServer server;
    server.SetValue(kBegin, "9876543210");
    ZQconn *conn = Connect(server);
    // Bytes arriving one at a time leave the parser with incomplete messages, so it has to keep
    // what it has and resume without losing or repeating data.
    server.SetMisbehave(ZqMisbehave::SingleByteSplits, kBegin);
    ZQresult *res = FLQexec(conn, kBegin);
    ASSERT_EQ(FLQresultStatus(res), FENLO_TUPLES_OK) << FLQerrorMessage(conn);
    EXPECT_STREQ(FLQgetvalue(res, 0, 0), "9876543210");
    FLQclear(res);
    FLQfinish(conn);
}

TEST(FlqQuery, TimedOutStatementSendsACancelRequestAndDropsTheConnection)
{
    ZqServer server;
    server.SetValue(kBegin, "1");
    server.SetMisbehave(ZqMisbehave::Delay, kBegin, -1, 5000);
    ZQconn *conn = Connect(server);
    // A tenth of the server's 5000 ms delay, so the limit expires long before an answer could
    // arrive.
    FLQsetQueryTimeout(conn, 500);
    ZQresult *res = FLQexec(conn, kBegin);
    EXPECT_EQ(FLQresultStatus(res), FENLO_FATAL_ERROR);
    EXPECT_STREQ(FLQerrorMessage(conn), "timeout expired\n");
    // With the connection dropped, the late answer cannot be taken for the answer to a later
    // statement.
    EXPECT_EQ(FLQstatus(conn), ZQCONN_BAD);
    FLQclear(res);
    // The server may record the cancel request after FLQexec has returned, so the test polls for
    // up to 200 * 10 ms = 2 s before checking the count.
    for (int i = 0; i < 200 && server.CancelRequests().empty(); i++) {
        usleep(10000);
    }
    EXPECT_EQ(server.CancelRequests().size(), 1u);
    FLQfinish(conn);
}

namespace {
// Read by Hook during a wait; a nonzero value asks the client to give up. The hook takes no
// arguments, so its state has to live outside the test.
int g_cancel = 0;
int Hook()
{
    return g_cancel;
}
} // namespace

TEST(FlqQuery, CancelHookEndsTheWaitEarly)
{
    ZqServer server;
    server.SetValue(kBegin, "1");
    server.SetMisbehave(ZqMisbehave::Delay, kBegin, -1, 5000);
    ZQconn *conn = Connect(server);
    g_cancel = 1;
    // Installed only after connecting, so it acts on the query's wait alone. It is removed
    // straight after FLQexec, before any check, so later tests do not inherit it.
    FLQsetCancelHook(Hook);
    auto start = std::chrono::steady_clock::now();
    ZQresult *res = FLQexec(conn, kBegin);
    FLQsetCancelHook(nullptr);
    g_cancel = 0;
    // No query timeout is set here and the server delays for 5 s, so a return within one second is
    // the hook's doing.
    EXPECT_LT(Since(start), 1.0);
    EXPECT_EQ(FLQresultStatus(res), FENLO_FATAL_ERROR);
    EXPECT_STREQ(FLQerrorMessage(conn), "wait canceled by the caller\n");
    FLQclear(res);
    FLQfinish(conn);
}

TEST(FlqQuery, ResetMidQueryReconnectsAndReportsItOnce)
{
    ZqServer server;
    server.SetValue(kBegin, "5");
    ZQconn *conn = Connect(server);
    FLQsetReconnectLimit(conn, 5000);
    // The count of 1 limits the reset to one statement, which lets the same text succeed when it
    // is sent again below.
    server.SetMisbehave(ZqMisbehave::Reset, kBegin, 1);
    testing::internal::CaptureStdout();
    ZQresult *res = FLQexec(conn, kBegin);
    std::string out = testing::internal::GetCapturedStdout();
    // Null means the connection was restored but the statement was not run again. The caller has
    // to repeat it, as this test does after checking the flag.
    EXPECT_EQ(res, nullptr);
    EXPECT_FALSE(out.empty()); // the reconnection notice
    // Reading the flag also clears it, so the second call gives 0. A caller must keep the first
    // answer if it needs it more than once.
    EXPECT_EQ(FLQisReconnected(), 1);
    EXPECT_EQ(FLQisReconnected(), 0);
    EXPECT_EQ(FLQstatus(conn), ZQCONN_OK);
    EXPECT_EQ(server.Connections(), 2);
    res = FLQexec(conn, kBegin);
    EXPECT_STREQ(FLQgetvalue(res, 0, 0), "5");
    FLQclear(res);
    FLQfinish(conn);
}

TEST(FlqQuery, ReconnectionGivesUpAtItsLimit)
{
    // Declared outside the block because the connection must outlive the server, which is
    // destroyed at the closing brace.
    ZQconn *conn;
    {
        ZqServer server;
        server.SetValue(kBegin, "5");
        conn = Connect(server);
        server.SetMisbehave(ZqMisbehave::Reset, kBegin);
        FLQsetReconnectLimit(conn, 1500);
        testing::internal::CaptureStdout();
        auto start = std::chrono::steady_clock::now();
        ZQresult *res = FLQexec(conn, kBegin);
        testing::internal::GetCapturedStdout();
        // The server still accepts connections at this point, so the reconnection succeeds and
        // there is no result.
        EXPECT_EQ(res, nullptr);
        EXPECT_LT(Since(start), 4.0);
        // The server was there: it reconnected, then reset again on the next query.
    }
    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    ZQresult *res = FLQexec(conn, kBegin);
    testing::internal::GetCapturedStdout();
    // With the server gone, every attempt fails until the 1500 ms limit runs out. The caller then
    // gets an error result, which is how giving up differs from the null of a successful
    // reconnection.
    EXPECT_EQ(FLQresultStatus(res), FENLO_FATAL_ERROR);
    FLQclear(res);
    EXPECT_LT(Since(start), 4.0);
    FLQfinish(conn);
}

TEST(FlqQuery, FinishAfterServerLossClosesWithoutReconnecting)
{
    ZqServer server;
    ZQconn *conn = Connect(server);
    // Names the finish will deallocate; the server resets at the first.
    for (const char *name : {"p1", "p2"}) {
        list_append_node(conn->pListPlanSql, list_node_create(strdup(name)));
    }
    // No statement is named, so the first one to arrive, the DEALLOCATE for p1, triggers the
    // reset.
    server.SetMisbehave(ZqMisbehave::Reset);
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    FLQfinish(conn);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(Since(start), 1.0);
    // Empty output means no reconnection notice was printed. Together with the single connection
    // and the missing DEALLOCATE for p2, it shows that closing stops at the first loss.
    EXPECT_EQ(out, "");
    EXPECT_EQ(server.Connections(), 1);
    EXPECT_EQ(server.Statements(), (std::vector<std::string>{"DEALLOCATE PREPARE p1"}));
}

TEST(FlqQuery, FastPathRefusesAnAnswerLongerThanTheBuffer)
{
    ZqServer server;
    ZQconn *conn = Connect(server);
    server.SetFunctionAnswer("0123456789abcdef");
    char buf[8] = {0};
    // Carries the buffer's capacity into FLQfn and the answer's length out of it, so it has to be
    // set again before the second call.
    Int32_t len = sizeof(buf);
    ZQfnArg arg = {1, 4, {7}};
    ZQresult *res = FLQfn(conn, 99, buf, &len, 1, &arg, 1);
    EXPECT_EQ(FLQresultStatus(res), FENLO_FATAL_ERROR);
    EXPECT_STREQ(FLQerrorMessage(conn), "function result of 16 bytes does not fit the buffer of 8 bytes\n");
    // The refusal happens before anything is copied: all eight bytes are still zero, with no
    // truncated answer in them.
    EXPECT_EQ(std::string(buf, 8), std::string(8, '\0'));
    FLQclear(res);
    FLQfinish(conn);

    ZqServer fits;
    conn = Connect(fits);
    // Exactly as long as the buffer, the largest answer that fits. No room is left for a
    // terminator, so the text is compared by length.
    fits.SetFunctionAnswer("01234567");
    len = sizeof(buf);
    res = FLQfn(conn, 99, buf, &len, 1, &arg, 1);
    EXPECT_EQ(FLQresultStatus(res), FENLO_COMMAND_OK) << FLQerrorMessage(conn);
    EXPECT_EQ(len, 8);
    EXPECT_EQ(std::string(buf, 8), "01234567");
    FLQclear(res);
    FLQfinish(conn);
}

TEST(FlqQuery, SendRefusalsLeaveTheirMessage)
{
    ZqServer server;
    ZQconn *conn = Connect(server);
    EXPECT_EQ(FLQsendQuery(conn, nullptr), 0);
    EXPECT_STREQ(FLQerrorMessage(conn), "command string is a null pointer\n");
    // Returns 1 once the statement is sent, without waiting. Its answer is never read, so the
    // connection stays busy and the next send is refused.
    EXPECT_EQ(FLQsendQuery(conn, "select 1"), 1);
    EXPECT_EQ(FLQsendQuery(conn, "select 2"), 0);
    EXPECT_STREQ(FLQerrorMessage(conn), "another command is already in progress\n");
    FLQfinish(conn);
    // Null connections are accepted throughout: no result, a fixed message and a bad status, with
    // no crash.
    EXPECT_EQ(FLQexec(nullptr, "select 1"), nullptr);
    EXPECT_STREQ(FLQerrorMessage(nullptr), "connection pointer is NULL\n");
    EXPECT_EQ(FLQstatus(nullptr), ZQCONN_BAD);
}

TEST(FlqQuery, MessageLargerThanTheInputCapIsRefused)
{
    // A socket pair replaces the test server, so the raw bytes can be chosen freely.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ZQconn *conn = makeEmptyZQconn();
    // The descriptor belongs to the record from here on; the test closes only sv[1]. The status
    // and query state make the record look as if a statement were awaiting its answer.
    conn->socketFd = sv[0];
    conn->status = ZQCONN_OK;
    conn->queryState = ZQASYNC_BUSY;
    // An error text that never ends: the reader must stop at the cap.
    std::thread writer([fd = sv[1]] {
        // Sent from a thread of its own because the socket's buffer is far smaller than the data:
        // writing it all before reading would block forever.
        std::string chunk(1 << 20, 'a');
        chunk[0] = 'E';
        // 80 chunks of 1 MiB exceed the 64 MiB cap, so the reader reaches its limit before the
        // data ends.
        for (int i = 0; i < 80; i++) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
            // would end the test process.
            if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
                break;
            }
            // Only the first byte of the stream is a message type. The rest is text without a zero
            // byte, so the error message never completes.
            chunk[0] = 'a';
        }
    });
    ZQresult *res = FLQgetResult(conn);
    EXPECT_EQ(FLQresultStatus(res), FENLO_FATAL_ERROR);
    EXPECT_STREQ(FLQresultErrorMessage(res), "server message exceeds the input limit of 67108864 bytes\n");
    EXPECT_LE(conn->recvSize, FLQ_INPUT_CAP);
    EXPECT_EQ(FLQstatus(conn), ZQCONN_BAD);
    FLQclear(res);
    // The writer's sends fail once its end is shut down; its descriptor is
    // closed only after it has stopped using it.
    shutdown(sv[1], SHUT_RDWR);
    writer.join();
    close(sv[1]);
    freeZQconn(conn);
}

TEST(FlqQuery, ExecKeepsTheLastResultAndMergesErrorsWhileBatchKeepsAll)
{
    ZqServer server;
    server.SetValue("select a", "1");
    server.SetValue("select b", "2");
    ZQconn *conn = Connect(server);
    ZQresult *res = FLQexec(conn, "select a; select b");
    // Two statements in one text give two results, of which FLQexec keeps the second. The first
    // can no longer be reached.
    EXPECT_STREQ(FLQgetvalue(res, 0, 0), "2");
    EXPECT_EQ(FLQNextResult(res), nullptr);
    FLQclear(res);

    res = FLQexec(conn, "bad one; bad two");
    EXPECT_EQ(FLQresultStatus(res), FENLO_FATAL_ERROR);
    std::string one = "statement not known to the test server";
    // The texts are joined as they arrive with nothing between them, in the result and in the
    // connection alike.
    EXPECT_EQ(std::string(FLQresultErrorMessage(res)), one + one);
    EXPECT_EQ(std::string(FLQerrorMessage(conn)), one + one);
    FLQclear(res);

    FLQExpBufferData sql;
    initFLQExpBuffer(&sql);
    appendFLQExpBufferStr(&sql, "select a; select b");
    ZQresult *first = nullptr;
    // The batch call links its results in statement order; the caller holds the first and follows
    // FLQNextResult until null.
    EXPECT_EQ(FLQexec_batch(conn, &sql, &first, nullptr, 0), 0);
    ASSERT_NE(FLQNextResult(first), nullptr);
    EXPECT_STREQ(FLQgetvalue(first, 0, 0), "1");
    EXPECT_STREQ(FLQgetvalue(FLQNextResult(first), 0, 0), "2");
    EXPECT_EQ(FLQNextResult(FLQNextResult(first)), nullptr);
    FLQclear(first);

    // An error among the results makes the answer -1.
    resetFLQExpBuffer(&sql);
    appendFLQExpBufferStr(&sql, "select a; nothing");
    // The earlier chain has been cleared, so the pointer is reset before it is passed in again.
    first = nullptr;
    EXPECT_EQ(FLQexec_batch(conn, &sql, &first, nullptr, 0), -1);
    FLQclear(first);
    termFLQExpBuffer(&sql);
    FLQfinish(conn);
}

namespace {

// Adds a prepared statement as the library keeps it: the cache entry and
// the name in the connection's list.
void AddPlan(ZQconn *conn, const char *name, const char *sql, Int32_t keep)
{
    // Zero-filled, so fields not set here start at zero. The map keeps this pointer, so it must be
    // a heap object and not a local.
    FlqPlan_t *plan = (FlqPlan_t *)calloc(1, sizeof(FlqPlan_t));
    snprintf(plan->szName, sizeof(plan->szName), "%s", name);
    plan->keep = keep;
    // The map is keyed by the SQL text, while the list holds the statement's name; reconnection
    // and cleanup need both.
    ASSERT_EQ(hmap_insert(&conn->planMap, sql, -1, plan), 0);
    list_append_node(conn->pListPlanSql, list_node_create(strdup(name)));
}

} // namespace

TEST(FlqQuery, ReconnectionPreparesCachedStatementsAgain)
{
    ZqServer server;
    server.SetValue(kBegin, "5");
    // The server refuses statements it was not told about, so the ones the library sends by itself
    // must be registered first.
    for (const char *sql : {"BEGIN", "PREPARE s1 AS select 1", "COMMIT"}) {
        server.SetCommand(sql);
    }
    ZQconn *conn = Connect(server);
    AddPlan(conn, "s1", "select 1", 1);
    FLQsetReconnectLimit(conn, 5000);
    server.SetMisbehave(ZqMisbehave::Reset, kBegin, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(FLQexec(conn, kBegin), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(FLQisReconnected(), 1);
    // The interrupted statement appears once. The new connection carries only the PREPARE, wrapped
    // in its own transaction.
    EXPECT_EQ(server.Statements(),
              (std::vector<std::string>{kBegin, "BEGIN", "PREPARE s1 AS select 1", "COMMIT"}));
    // The finish deallocates what is still prepared.
    server.SetCommand("DEALLOCATE PREPARE s1");
    FLQfinish(conn);
    EXPECT_EQ(server.Statements().back(), "DEALLOCATE PREPARE s1");
}

TEST(FlqQuery, CacheDeleteDeallocatesOnlyStatementsNotKept)
{
    ZqServer server;
    server.SetCommand("DEALLOCATE PREPARE gone");
    ZQconn *conn = Connect(server);
    AddPlan(conn, "gone", "select 1", 0);
    AddPlan(conn, "kept", "select 2", 1);
    // Answers -1 here, with one entry deallocated and one kept. The deallocated one leaves both
    // the map and the name list; the kept one stays in both.
    EXPECT_EQ(hmap_delete(conn), -1);
    EXPECT_EQ(server.Statements(), (std::vector<std::string>{"DEALLOCATE PREPARE gone"}));
    EXPECT_EQ(hmap_search(&conn->planMap, "select 1", -1), nullptr);
    EXPECT_NE(hmap_search(&conn->planMap, "select 2", -1), nullptr);
    ASSERT_EQ(list_size(conn->pListPlanSql), 1u);
    EXPECT_STREQ((const char *)conn->pListPlanSql->head->payload, "kept");
    // Remove the kept one by hand so the finish sends nothing more.
    del_pListPlanSql(conn, "kept");
    FLQfinish(conn);
}
