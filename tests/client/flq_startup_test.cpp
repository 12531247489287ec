// Connection start-up against the wire-protocol test server: trust, MD5,
// refusals, an error instead of a request, silence; the start-up packet's
// fields, the MD5 answer's bytes and the cancel request's bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstring>
#include <string>

#include "client/flq.h"
#include "client/flq_int.h"
#include "os/bytes.h"
#include "tests/support/zq_server.h"

using zqtest::ZqAuth;
using zqtest::ZqServer;

namespace {

// Each test starts its own scripted ZqServer, connects the client through it and compares the
// outcome or the captured bytes with values worked out here. The usual path runs from the server's
// settings to ConnInfo, then through FLQconnectdb into a ConnHolder, then to the status, the error
// text and what the server recorded. Server settings have to be made before the connect call,
// because start-up runs to its end inside that call. Md5Hex computes digests with OpenSSL, so the
// expected answers don't come from the client's own code.
std::string Md5Hex(const std::string &data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
    char hex[3];
    std::string out;
    for (unsigned int i = 0; i < len; i++) {
        snprintf(hex, sizeof(hex), "%02x", digest[i]);
        out += hex;
    }
    return out;
}

// The port is read from the running server, so the server has to exist before the string is built.
// The numeric address leaves no host name to look up.
std::string ConnInfo(const ZqServer &server, const std::string &extra)
{
    return "hostaddr=127.0.0.1 port=" + std::to_string(server.Port()) + " " + extra;
}

// Finishes the connection when the scope ends, including when a failed ASSERT returns early. Tests
// declare it after the server, so it is destroyed first and the client closes while the server
// still exists. A copy would finish the same connection twice.
struct ConnHolder {
    ZQconn *conn;
    explicit ConnHolder(ZQconn *c) : conn(c) {}
    ~ConnHolder() { FLQfinish(conn); }
};

} // namespace

TEST(FlqStartup, OutcomesOfEachAuthenticationAnswer)
{
    struct Case {
        const char *name;
        ZqAuth auth;
        const char *serverPassword;
        const char *clientExtra;
        int status;
        const char *message; // exact error text, or null when any
    } cases[] = {
        {"trust", ZqAuth::Trust, "", "user=sysdba password=x dbname=db1", ZQCONN_OK, ""},
        {"md5", ZqAuth::Md5, "secret", "user=sysdba password=secret dbname=db1", ZQCONN_OK, ""},
        {"md5 wrong password", ZqAuth::Md5, "secret", "user=sysdba password=wrong dbname=db1", ZQCONN_BAD,
         "password authentication failed for user \"SYSDBA\"\n"},
        {"md5 without password", ZqAuth::Md5, "secret", "user=sysdba password='' dbname=db1", ZQCONN_BAD,
         "fe_sendauth: no password supplied\n"},
        {"refused", ZqAuth::Refuse, "", "user=sysdba password=x dbname=db1", ZQCONN_BAD,
         "no pg_hba entry for this test\n"},
        {"not a request", ZqAuth::NotAuth, "", "user=sysdba password=x", ZQCONN_BAD,
         "expected authentication request from server, but received Y\n"},
        {"unsupported method", ZqAuth::Unsupported, "", "user=sysdba password=x", ZQCONN_BAD,
         "authentication method 3 not supported\n"},
    };
    // No password file may answer for the empty password.
    setenv("HOME", "/nonexistent-home-for-flq-tests", 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZqServer server;
        server.SetAuth(c.auth, c.serverPassword);
        ConnHolder h(FLQconnectdb(ConnInfo(server, c.clientExtra).c_str()));
        // A failed start-up still yields a connection object, because the status and the error
        // text are read from it.
        ASSERT_NE(h.conn, nullptr);
        EXPECT_EQ(FLQstatus(h.conn), c.status);
        EXPECT_STREQ(FLQerrorMessage(h.conn), c.message);
        // Start-up never reconnects: one connection, whatever the outcome.
        EXPECT_EQ(server.Connections(), 1);
    }
}

TEST(FlqStartup, Md5AnswerIsDigestOfDigestAndSalt)
{
    ZqServer server;
    const uint8_t salt[4] = {0x01, 0x02, 0x03, 0x04};
    server.SetAuth(ZqAuth::Md5, "secret", salt);
    ConnHolder h(FLQconnectdb(ConnInfo(server, "user=SYSDBA password=secret").c_str()));
    ASSERT_EQ(FLQstatus(h.conn), ZQCONN_OK) << FLQerrorMessage(h.conn);
    // The inner digest covers the password followed by the user, here "secretSYSDBA". Its 32 hex
    // digits, not its raw bytes, are then digested together with the four salt bytes.
    std::string expected =
        "md5" + Md5Hex(Md5Hex(std::string("secret") + "SYSDBA") + std::string("\x01\x02\x03\x04", 4));
    // The terminating zero is part of the packet, which makes it 3 + 32 + 1 = 36 bytes.
    expected.push_back('\0');
    EXPECT_EQ(server.LastPasswordPacket(), expected);
}

TEST(FlqStartup, EncryptMD5OfEmptyUserDigestsThePasswordAlone)
{
    // Room for "md5", 32 hex digits and the terminating zero.
    char out[36];
    ASSERT_EQ(EncryptMD5("secret", "", 0, out), 1);
    EXPECT_EQ(std::string(out), "md5" + Md5Hex("secret"));
    ASSERT_EQ(EncryptMD5("", "", 0, out), 1);
    EXPECT_EQ(std::string(out), "md5" + Md5Hex(""));
}

TEST(FlqStartup, SilentServerEndsAfterTheConnectTimeout)
{
    ZqServer server;
    server.SetAuth(ZqAuth::Silent);
    auto start = std::chrono::steady_clock::now();
    // "1" is raised to the 2-second minimum.
    ConnHolder h(FLQconnectdb(ConnInfo(server, "user=SYSDBA password=x connect_timeout=1").c_str()));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(FLQstatus(h.conn), ZQCONN_BAD);
    EXPECT_STREQ(FLQerrorMessage(h.conn), "timeout expired\n");
    // A timeout taken as the literal one second would end near 1.0 and fail here. The bound sits a
    // little under two seconds to leave room for timer rounding.
    EXPECT_GE(secs, 1.9);
    EXPECT_LT(secs, 5.0);
    EXPECT_EQ(server.Connections(), 1);
}

namespace {
// The hook takes no argument, so the test passes its answer through this variable.
int g_cancelNow = 0;
int CancelHook()
{
    return g_cancelNow;
}
} // namespace

TEST(FlqStartup, CancelHookEndsAStartupWithoutDeadline)
{
    ZqServer server;
    server.SetAuth(ZqAuth::Silent);
    g_cancelNow = 1;
    // The hook is set without naming a connection, so it must be in place before the connect call
    // and taken out afterwards, or it would cancel the waits of later tests. The server stays
    // silent and no connect_timeout is given, so the hook is what ends this wait.
    FLQsetCancelHook(CancelHook);
    ConnHolder h(FLQconnectdb(ConnInfo(server, "user=SYSDBA password=x").c_str()));
    FLQsetCancelHook(nullptr);
    g_cancelNow = 0;
    EXPECT_EQ(FLQstatus(h.conn), ZQCONN_BAD);
    EXPECT_STREQ(FLQerrorMessage(h.conn), "wait canceled by the caller\n");
}

TEST(FlqStartup, NoServerListeningFailsWithTheConnectMessage)
{
    int port;
    {
        // The server lives just long enough to supply a port number. Once the block ends nothing
        // listens there, and the connect is refused.
        ZqServer gone;
        port = gone.Port();
    }
    std::string info = "hostaddr=127.0.0.1 port=" + std::to_string(port);
    ConnHolder h(FLQconnectdb(info.c_str()));
    EXPECT_EQ(FLQstatus(h.conn), ZQCONN_BAD);
    EXPECT_NE(std::string(FLQerrorMessage(h.conn)).find("could not connect to server: Connection refused\n"),
              std::string::npos);
}

TEST(FlqStartup, PacketCarriesUpperCasedUserDatabaseAndClientInfo)
{
    ZqServer server;
    // The single quotes belong to the connection string, while the double quotes inside them are
    // part of the value and keep the case of MixedDb. The unquoted user is raised to upper case.
    ConnHolder h(
        FLQconnectdb(ConnInfo(server, "user=sysdba password=x dbname='\"MixedDb\"' tty=t9").c_str()));
    ASSERT_EQ(FLQstatus(h.conn), ZQCONN_OK) << FLQerrorMessage(h.conn);
    std::string packet = server.LastStartupPacket();
    // The checks below read at fixed offsets, so a packet of another size must stop the test
    // first.
    ASSERT_EQ(packet.size(), 2440u);
    EXPECT_EQ(kv_get_be32(packet.data()), 0x00020001u);
    EXPECT_EQ(server.LastStartupUser(), "SYSDBA");
    EXPECT_EQ(server.LastStartupDatabase(), "MixedDb");
    EXPECT_EQ(std::string(packet.data() + 228), "t9");
    EXPECT_EQ(kv_get_be32(packet.data() + 2264), 0u); // no groups without OS authentication
    EXPECT_EQ(kv_get_be32(packet.data() + 2268), 0u);
    EXPECT_EQ(kv_get_be32(packet.data() + 2372), 0u); // TCP/IP
    // The application name is the process's command name.
    char comm[64] = {0};
    FILE *f = fopen("/proc/self/comm", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_NE(fgets(comm, sizeof(comm), f), nullptr);
    fclose(f);
    // The kernel ends the name with a newline, which the packet's field doesn't have.
    comm[strcspn(comm, "\n")] = '\0';
    EXPECT_EQ(std::string(packet.data() + 2376), comm);
}

TEST(FlqStartup, UserLongerThanItsFieldIsRefusedNotCut)
{
    ZqServer server;
    // One byte over the 32-byte limit; the second half of the test shows that exactly 32 still
    // pass.
    std::string user(33, 'U');
    ConnHolder h(FLQconnectdb(ConnInfo(server, "user=" + user + " password=x").c_str()));
    EXPECT_EQ(FLQstatus(h.conn), ZQCONN_BAD);
    EXPECT_EQ(std::string(FLQerrorMessage(h.conn)), "user name \"" + user + "\" is longer than 32 bytes\n");
    // The refusal comes before any user name reaches the server.
    EXPECT_EQ(server.LastStartupUser(), "");

    std::string exact(32, 'U');
    ConnHolder ok(FLQconnectdb(ConnInfo(server, "user=" + exact + " password=x").c_str()));
    EXPECT_EQ(FLQstatus(ok.conn), ZQCONN_OK) << FLQerrorMessage(ok.conn);
    EXPECT_EQ(server.LastStartupUser(), exact);
}

TEST(FlqStartup, CancelRequestCarriesLengthCodePidAndKey)
{
    ZqServer server;
    // The negative key checks that all 32 bits travel unchanged: -2 must arrive as FF FF FF FE.
    server.SetBackendKey(0x01020304, -2);
    ConnHolder h(FLQconnectdb(ConnInfo(server, "user=SYSDBA password=x").c_str()));
    ASSERT_EQ(FLQstatus(h.conn), ZQCONN_OK) << FLQerrorMessage(h.conn);
    EXPECT_EQ(FLQbackendPID(h.conn), 0x01020304);
    // An arbitrary marker: the cancel opens its own exchange with the server, yet must leave the
    // caller's errno as it was.
    errno = 1234;
    EXPECT_EQ(FLQrequestCancel(h.conn), 1);
    EXPECT_EQ(errno, 1234);
    // The server may record the request after the client's call has returned, so this polls for up
    // to 200 x 10 ms, about two seconds.
    for (int i = 0; i < 200 && server.CancelRequests().empty(); i++) {
        usleep(10000);
    }
    ASSERT_EQ(server.CancelRequests().size(), 1u);
    // The explicit length of 16 is needed because the bytes contain zeros, which would otherwise
    // end the string. The first field holds that same length, 0x10.
    EXPECT_EQ(server.CancelRequests()[0],
              std::string("\x00\x00\x00\x10\x04\xD2\x16\x2E\x01\x02\x03\x04\xFF\xFF\xFF\xFE", 16));
}

TEST(FlqStartup, CancelOnClosedConnectionKeepsErrno)
{
    ZQconn *conn = makeEmptyZQconn();
    ASSERT_NE(conn, nullptr);
    errno = 77;
    EXPECT_EQ(FLQrequestCancel(conn), 0);
    EXPECT_EQ(errno, 77);
    EXPECT_STREQ(FLQerrorMessage(conn), "FLQrequestCancel() -- connection is not open\n");
    FLQfinish(conn);
    EXPECT_EQ(FLQrequestCancel(nullptr), 0);
}

TEST(FlqStartup, LoginFunctionUpperCasesTheUserAndSetsTheEncoding)
{
    ZqServer server;
    server.SetAuth(ZqAuth::Md5, "pw");
    // These are the exact texts the client is expected to send for the two encoding names used
    // below.
    server.SetCommand("set client_encoding to 'no''pe'");
    server.SetCommand("set client_encoding to 'GB18030'");
    std::string port = std::to_string(server.Port());
    // The host argument below is null, so a ZQHOST left in the environment must not choose another
    // server.
    unsetenv("ZQHOST");
    ConnHolder h(FLQsetdbLogin(nullptr, port.c_str(), nullptr, nullptr, "db", "sysdba", "pw", 0));
    ASSERT_EQ(FLQstatus(h.conn), ZQCONN_OK) << FLQerrorMessage(h.conn);
    EXPECT_EQ(server.LastStartupUser(), "SYSDBA");
    EXPECT_STREQ(FLQport(h.conn), port.c_str());
    EXPECT_EQ(FLQsetClientEncoding(h.conn, "GB18030"), 0);
    EXPECT_EQ(FLQclientEncoding(h.conn), 33);
    // The name travels as a literal with its quote doubled.
    EXPECT_EQ(FLQsetClientEncoding(h.conn, "no'pe"), 0);
    // The server accepted the name, but the client has no number for it, so the call succeeds and
    // the encoding reads as -1.
    EXPECT_EQ(FLQclientEncoding(h.conn), -1);
    EXPECT_EQ(FLQsetClientEncoding(h.conn, "unknown"), -1);
    EXPECT_EQ(FLQsetClientEncoding(h.conn, std::string(101, 'a').c_str()), -1);
}
