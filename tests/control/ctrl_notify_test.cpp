// Running-server notifications against the wire-protocol test server: the
// statements in order with their values, archive-mode switching, the
// connection string's quoting, and every misbehaviour of the server ending
// in the notification's error code.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/ag_error.h"
#include "client/flq.h"
#include "src/control/ctrl_cancel.h"
#include "src/control/ctrl_notify.h"
#include "tests/support/raises.h"
#include "tests/support/zq_server.h"

using zqtest::ZqAuth;
using zqtest::ZqMisbehave;
using zqtest::ZqServer;

namespace {

// Drives the notification calls over a loopback connection to a scripted test server and checks
// both ends: the values or raised codes here, and the statements, login names and archive mode the
// server saw. A test scripts the server, connects through Connect, or directly where the login
// itself is tested, and then calls the notifications. Conn finishes the connection when the test
// is left, a failed assertion included. It is declared after the server in each test and so is
// destroyed first, while the server still exists.
struct Conn {
    ZQconn *p = nullptr;
    ~Conn() { FLQfinish(p); }
};

// A failed ASSERT returns from this helper but not from the test that called it. The user is given
// in lower case so that a test can see it arrive in upper case.
void Connect(ZqServer &server, Conn *conn, const char *password = "pw")
{
    std::string port = std::to_string(server.Port());
    ASSERT_RAISES(0, conn->p = ctrl_notify_connect(port.c_str(), "sysdba", password, "Mixed"));
}

} // namespace

TEST(CtrlNotify, StatementsValuesAndArchiveSwitchInOrder)
{
    ZqServer server;
    server.SetAuth(ZqAuth::Md5, "pw");
    server.SetValue("select online_backup_begin()", "1000");
    // This is 2^64 - 1, the largest Uint64_t; reading the value as a signed number could not give
    // it back.
    server.SetValue("select online_backup_current_scn()", "18446744073709551615");
    server.SetValue("select online_backup_current_lsn()", "1500");
    server.SetValue("select online_backup_end()", "2000");
    Conn conn;
    Connect(server, &conn);
    // The database name keeps its case; the user is upper-cased.
    EXPECT_EQ(server.LastStartupDatabase(), "Mixed");
    EXPECT_EQ(server.LastStartupUser(), "SYSDBA");

    Lsn_t lsnBegin = 0, lsnCurrent = 0, lsnEnd = 0;
    Uint64_t scn = 0;
    ASSERT_RAISES(0, ctrl_notify_archivelog(conn.p));
    EXPECT_TRUE(server.ArchiveMode());
    ASSERT_RAISES(0, lsnBegin = notify_begin_backup(conn.p));
    ASSERT_RAISES(0, scn = notify_begin_backup_scn(conn.p));
    // TRUE asks for the current position and FALSE ends the backup; the statement list below shows
    // which query each one sends.
    ASSERT_RAISES(0, lsnCurrent = notify_end_backup(conn.p, TRUE));
    ASSERT_RAISES(0, lsnEnd = notify_end_backup(conn.p, FALSE));
    ASSERT_RAISES(0, ctrl_notify_noarchivelog(conn.p));
    EXPECT_FALSE(server.ArchiveMode());
    EXPECT_EQ(lsnBegin, 1000u);
    EXPECT_EQ(scn, 18446744073709551615ull);
    EXPECT_EQ(lsnCurrent, 1500u);
    EXPECT_EQ(lsnEnd, 2000u);
    // The list is compared whole, so a repeated, missing or misplaced statement fails as well.
    EXPECT_EQ(
        server.Statements(),
        (std::vector<std::string>{"alter database archivelog", "select online_backup_begin()",
                                  "select online_backup_current_scn()", "select online_backup_current_lsn()",
                                  "select online_backup_end()", "alter database noarchivelog"}));
}

TEST(CtrlNotify, MisbehavioursEndInTheNotificationsCode)
{
    struct Case {
        const char *name;
        ZqMisbehave how;
        int delayMs;
    } cases[] = {
        {"error answer", ZqMisbehave::ErrorAnswer, 0},
        {"non-numeric value", ZqMisbehave::NonNumeric, 0},
        {"close mid-message", ZqMisbehave::CloseMidMessage, 0},
        {"unknown message type", ZqMisbehave::UnknownType, 0},
        {"huge length", ZqMisbehave::HugeLength, 0},
        {"delay", ZqMisbehave::Delay, 3000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server and connection, because several of these faults leave the
        // connection unusable.
        ZqServer server;
        server.SetValue("select online_backup_begin()", "7");
        server.SetValue("select online_backup_end()", "8");
        server.SetMisbehave(c.how, "", -1, c.delayMs);
        Conn conn;
        Connect(server, &conn);
        // 800 ms against a delay of 3000 ms: the three calls give up after about 2.4 s together,
        // within the 5 s checked below, where waiting for the answers would take 9 s.
        FLQsetQueryTimeout(conn.p, 800);
        // Without reconnecting, the second and third call meet whatever the first one left of the
        // connection, and each must still raise its own code.
        FLQsetReconnectLimit(conn.p, 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_RAISES(ERR_FZR_BEGIN_BACKUP_FAILURE, notify_begin_backup(conn.p));
        EXPECT_RAISES(ERR_FZR_END_BACKUP_FAILURE, notify_end_backup(conn.p, FALSE));
        EXPECT_RAISES(ERR_FZR_AUTO_ARCHIVE_FAILURE, ctrl_notify_archivelog(conn.p));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
        if (c.how == ZqMisbehave::ErrorAnswer) {
            EXPECT_FALSE(server.ArchiveMode()); // a refused switch changes nothing
        }
    }
}

TEST(CtrlNotify, MissingRowReadsAsZeroAndTheErrorCarriesTheServerText)
{
    ZqServer server;
    server.SetValue("select online_backup_begin()", "7");
    server.SetMisbehave(ZqMisbehave::NoRow, "select online_backup_begin()", 1);
    Conn conn;
    Connect(server, &conn);
    // The start value 99 shows that the 0 comes from the call.
    Lsn_t lsn = 99;
    ASSERT_RAISES(0, lsn = notify_begin_backup(conn.p));
    EXPECT_EQ(lsn, 0u);
    // The fault is changed on the live connection, which the missing row has left usable.
    server.SetMisbehave(ZqMisbehave::ErrorAnswer, "select online_backup_begin()", 1);
    EXPECT_RAISES(ERR_FZR_BEGIN_BACKUP_FAILURE, notify_begin_backup(conn.p));
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("the test server refuses"), std::string::npos);
    // A null connection has a code of its own, apart from the codes of failed statements.
    EXPECT_RAISES(ERR_FZR_INVALID_PGCONN, notify_begin_backup_scn(nullptr));
}

TEST(CtrlNotify, RefusedLoginRaisesTheConnectionCode)
{
    ZqServer server;
    server.SetAuth(ZqAuth::Md5, "right");
    std::string port = std::to_string(server.Port());
    EXPECT_RAISES(ERR_FZR_DATABASE_CONN_FAILURE, ctrl_notify_connect(port.c_str(), "SYSDBA", "wrong", "DB"));
    // A refused login is not tried a second time.
    EXPECT_EQ(server.Connections(), 1);
}

TEST(CtrlNotify, ConnectionStringQuotesEveryValue)
{
    char out[CTRL_NOTIFY_CONNINFO_MAXLEN + 1];
    ASSERT_TRUE(ctrl_notify_conninfo("2003", "u", "a b' user=evil\\", "db", out, sizeof(out)));
    EXPECT_STREQ(out,
                 "hostaddr=127.0.0.1 port='2003' user='u' password='a b\\' user=evil\\\\' dbname='\"db\"' "
                 "connect_timeout='60'\n");
    // A null password is written as an empty value, not left out.
    ASSERT_TRUE(ctrl_notify_conninfo("2003", "u", nullptr, "db", out, sizeof(out)));
    EXPECT_NE(std::string(out).find("password=''"), std::string::npos);
    std::string longPw(1100, 'p');
    // A string that does not fit is refused and the output emptied, so a caller cannot go on with
    // a cut one.
    EXPECT_FALSE(ctrl_notify_conninfo("2003", "u", longPw.c_str(), "db", out, sizeof(out)));
    EXPECT_STREQ(out, "");

    // The quoted password reaches the server whole.
    ZqServer server;
    server.SetAuth(ZqAuth::Md5, "a b' user=evil\\");
    std::string port = std::to_string(server.Port());
    ZQconn *conn = nullptr;
    // The login succeeds only if the server ends up with the same password, quote and backslash
    // included.
    ASSERT_RAISES(0, conn = ctrl_notify_connect(port.c_str(), "u", "a b' user=evil\\", "db"));
    EXPECT_EQ(server.LastStartupUser(), "U");
    FLQfinish(conn);
}

TEST(CtrlNotify, BackupCancelFlagStopsAWaitingStatement)
{
    ZqServer server;
    server.SetValue("select online_backup_end()", "1");
    server.SetMisbehave(ZqMisbehave::Delay, "", -1, 5000);
    Conn conn;
    Connect(server, &conn);
    // The flag is up before the statement starts. The server would answer after 5 s, so ending
    // within 1.5 s shows that the wait itself watches the flag.
    g_nBRIsCancle = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_RAISES(ERR_FZR_END_BACKUP_FAILURE, notify_end_backup(conn.p, FALSE));
    // The flag is global to the process and would stop the statements of later tests; EXPECT above
    // makes sure this line is reached.
    g_nBRIsCancle = 0;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.5);
}
