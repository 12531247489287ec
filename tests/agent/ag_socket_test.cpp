// Length-framed messages and server sockets, over real loopback connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "agent/ag_error.h"
#include "agent/ag_socket.h"
#include "tests/support/raises.h"

namespace {

// Exercises framed messages and server sockets over real connections on 127.0.0.1. Loopback builds
// a listening socket, a client and the accepted server side. The tests then drive one end with
// plain socket calls and the other with the library. A frame is a four-byte big-endian length,
// which counts itself, followed by the payload. port_of asks the kernel for the port actually
// bound, which the tests need because they open servers on port 0.
unsigned short port_of(int fd)
{
    struct sockaddr_in a = {};
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// Also counts the two dot entries and the descriptor opened for the listing itself, so only the
// difference between two calls means anything.
int open_fd_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        n++;
    closedir(d);
    return n;
}

// A connected pair on 127.0.0.1: the accepted server side and the client.
struct Loopback {
    // -1 marks a descriptor that is not open, and the destructor skips it.
    int hListen = -1, hServer = -1, hClient = -1;
    Loopback()
    {
        // Port 0 lets the kernel choose a free port, so parallel runs do not collide.
        hListen = MakeTcpServer(0, "127.0.0.1");
        EXPECT_GE(hListen, 0);
        hClient = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_of(hListen));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the handshake for a listening socket, so connect returns before the
        // accept below and one thread can do both.
        EXPECT_EQ(connect(hClient, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
        hServer = AcceptTcpSock(hListen);
        EXPECT_GE(hServer, 0);
        int on = 1;
        // Turns off the merging of small writes, so bytes sent one by one can leave one by one.
        setsockopt(hClient, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ~Loopback()
    {
        for (int fd : {hListen, hServer, hClient})
            if (fd >= 0)
                close(fd);
    }
    void close_client()
    {
        close(hClient);
        // Without this the destructor would close the same number again, which may by then belong
        // to another descriptor.
        hClient = -1;
    }
    void client_send(const std::string &s)
    {
        ASSERT_EQ(send(hClient, s.data(), s.size(), 0), (ssize_t)s.size());
    }
    std::string client_recv(size_t n)
    {
        std::string s(n, '\0');
        size_t got = 0;
        while (got < n) {
            // One recv may return less than was asked for. If the peer closes early, the shorter
            // text is returned and the caller's comparison fails.
            ssize_t r = recv(hClient, s.data() + got, n - got, 0);
            if (r <= 0)
                break;
            got += (size_t)r;
        }
        s.resize(got);
        return s;
    }
};

std::string header(Uint32_t dwFrame)
{
    // The value is the whole frame length including these four bytes: header(8) announces four
    // payload bytes.
    Uint32_t be = htonl(dwFrame);
    return std::string(reinterpret_cast<const char *>(&be), 4);
}

} // namespace

TEST(SendDataToClient, WritesBigEndianLengthWithHeaderThenPayload)
{
    Loopback lb;
    const char payload[] = "0123456789";
    ASSERT_RAISES(0, SendDataToClient(payload, 10, lb.hServer));
    // 4 header bytes and 10 payload bytes make 14, or 0x0E. The expected string needs its explicit
    // length because it starts with zero bytes.
    std::string got = lb.client_recv(14);
    EXPECT_EQ(got, std::string("\x00\x00\x00\x0E", 4) + "0123456789");
}

TEST(SendDataToClient, RefusesBadArguments)
{
    Loopback lb;
    const char payload[] = "x";
    EXPECT_RAISES(ERR_INT_INVALID_PARA, SendDataToClient(nullptr, 1, lb.hServer));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, SendDataToClient(payload, 0, lb.hServer));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, SendDataToClient(payload, 1, -1));
}

// A closed peer makes the send fail with a coded error rather than a signal
// that would end the process.
TEST(SendDataToClient, ClosedPeerRaisesSocketFailure)
{
    Loopback lb;
    lb.close_client();
    // The first sends after the peer has closed may still succeed, since the kernel only queues
    // the data. Sending large blocks repeatedly gives the reset time to arrive and make a later
    // send fail.
    std::string big(64 * 1024, 'b');
    Uint32_t dwCode = 0;
    for (int i = 0; i < 200 && dwCode == 0; i++)
        dwCode = KvRaisedCode([&] { SendDataToClient(big.data(), (Int32_t)big.size(), lb.hServer); });
    EXPECT_EQ(dwCode, ERR_OS_SOCKET_FAILURE);
}

TEST(RecvDataFromClient, RoundTripsBinaryPayloadAndTerminatesIt)
{
    Loopback lb;
    // The length is given explicitly because the payload holds a zero byte, which must not end it.
    std::string payload("a\0b\xff", 4);
    lb.client_send(header(8) + payload);
    char *p = nullptr;
    Uint32_t len = 0;
    ASSERT_RAISES(0, RecvDataFromClient(&p, &len, lb.hServer));
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(std::string(p, len), payload);
    // The buffer has one byte more than len reports, so text payloads can be used as C strings.
    EXPECT_EQ(p[4], '\0');
    free(p);
}

TEST(RecvDataFromClient, HeaderOfFourGivesEmptyPayload)
{
    Loopback lb;
    lb.client_send(header(4));
    char *p = nullptr;
    Uint32_t len = 99;
    ASSERT_RAISES(0, RecvDataFromClient(&p, &len, lb.hServer));
    EXPECT_EQ(len, 0u);
    // An empty payload still yields an allocated buffer, which the caller has to free.
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], '\0');
    free(p);
}

// TCP may deliver the header and payload in pieces.
TEST(RecvDataFromClient, AssemblesHeaderAndPayloadSentInPieces)
{
    Loopback lb;
    std::string frame = header(4 + 6) + "pieces";
    // A separate thread sends while the receiver blocks, so the receiver has to put the frame
    // together from partial reads.
    std::thread writer([&] {
        for (char c : frame) {
            send(lb.hClient, &c, 1, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    char *p = nullptr;
    Uint32_t len = 0;
    Uint32_t dwCode = KvRaisedCode([&] { RecvDataFromClient(&p, &len, lb.hServer); });
    // Joined before the assertion, because leaving the test with a joinable thread would terminate
    // the process.
    writer.join();
    ASSERT_EQ(dwCode, 0u);
    EXPECT_EQ(std::string(p, len), "pieces");
    free(p);
}

TEST(RecvDataFromClient, BrokenFramesRaiseSocketFailure)
{
    struct Case {
        const char *szWhat;
        std::string strBytes; // sent before the client closes
    } cases[] = {
        {"closed mid-payload", header(4 + 10) + "abc"},
        {"closed mid-header", std::string("\x00\x00", 2)},
        {"closed before anything", ""},
        {"length below the header", header(3)},
        {"length above the cap", header(0xFFFFFFFFu)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szWhat);
        Loopback lb;
        if (!c.strBytes.empty())
            lb.client_send(c.strBytes);
        // Bytes already sent stay readable after the close. The receiver gets them first and then
        // the end of the stream, instead of waiting for the rest.
        lb.close_client();
        char *p = nullptr;
        Uint32_t len = 0;
        EXPECT_RAISES(ERR_OS_SOCKET_FAILURE, RecvDataFromClient(&p, &len, lb.hServer));
        EXPECT_NE(strstr(AGGetLastErrorInfo(), "接收数据失败"), nullptr);
        // The output pointer stays null on failure, so the caller has nothing to free.
        EXPECT_EQ(p, nullptr);
    }
}

TEST(RecvDataFromClient, RefusesBadArguments)
{
    char *p = nullptr;
    Uint32_t len = 0;
    // 5 only has to be non-negative here: the null argument is what must be refused.
    EXPECT_RAISES(ERR_INT_INVALID_PARA, RecvDataFromClient(nullptr, &len, 5));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, RecvDataFromClient(&p, nullptr, 5));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, RecvDataFromClient(&p, &len, -1));
}

TEST(MakeTcpServer, PortInUseGivesMinusOneAndLeavesNoSocket)
{
    int h = MakeTcpServer(0, "127.0.0.1");
    ASSERT_GE(h, 0);
    // Close-on-exec keeps commands started by the process from inheriting the socket and holding
    // the port.
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
    // Taken while h is open, so an equal count later proves that each failed call closed the
    // socket it had made.
    int nBefore = open_fd_count();
    EXPECT_EQ(MakeTcpServer(port_of(h), "127.0.0.1"), -1);
    EXPECT_EQ(MakeTcpServer(port_of(h), nullptr), -1);
    EXPECT_EQ(MakeTcpServer(0, "not an address"), -1);
    EXPECT_EQ(open_fd_count(), nBefore);
    close(h);
}

TEST(MakeUdpServer, BindsOnceAndIsCloseOnExec)
{
    int h = MakeUdpServer(0);
    ASSERT_GE(h, 0);
    EXPECT_NE(fcntl(h, F_GETFD) & FD_CLOEXEC, 0);
    int type = 0;
    socklen_t len = sizeof(type);
    getsockopt(h, SOL_SOCKET, SO_TYPE, &type, &len);
    EXPECT_EQ(type, SOCK_DGRAM);
    int nBefore = open_fd_count();
    // A second bind to the same port must fail, not share the incoming datagrams.
    EXPECT_EQ(MakeUdpServer(port_of(h)), -1);
    EXPECT_EQ(open_fd_count(), nBefore);
    close(h);
    EXPECT_EQ(AcceptTcpSock(-1), -1);
}
