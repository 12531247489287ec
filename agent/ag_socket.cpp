// Length-framed messages over TCP and the agent's server sockets.
#include "agent/ag_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/ag_error.h"
#include "os/bytes.h"

namespace {

// Moves length-prefixed messages over connected sockets and opens the listening and datagram
// sockets. Sending and receiving a frame both rest on a pair of loops that finish a partial
// transfer or raise, so the frame functions need no return codes. A received payload belongs to a
// smart pointer until it is complete, then passes to the caller as malloc'ed memory. The socket
// makers and the accept call report failure by -1 instead.
struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

// Sends all dwLen bytes; raises when the connection fails.
void sock_send_all(Int32_t hSock, const char *pData, Size_t dwLen)
{
    while (dwLen > 0) {
        ssize_t n = send(hSock, pData, dwLen, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 sets no errno, so EPIPE is stored first to keep a stale value out of the
        // raised error.
        if (n <= 0) {
            if (n == 0) {
                errno = EPIPE;
            }
            AG_RAISE(ERR_OS_SOCKET_FAILURE, "发送数据失败", errno);
        }
        pData += n;
        dwLen -= (Size_t)n;
    }
}

// Receives exactly dwLen bytes; raises when the peer closes first (errno 0)
// or the receive fails.
void sock_recv_all(Int32_t hSock, char *pData, Size_t dwLen)
{
    while (dwLen > 0) {
        ssize_t n = recv(hSock, pData, dwLen, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // An orderly close by the peer yields 0 and leaves errno alone; clearing it lets the
        // caller tell a close from a real receive error.
        if (n <= 0) {
            if (n == 0) {
                errno = 0;
            }
            AG_RAISE(ERR_OS_SOCKET_FAILURE, "接收数据失败", errno);
        }
        pData += n;
        dwLen -= (Size_t)n;
    }
}

// Reads the descriptor flags before writing them, so that flags already set survive.
bool sock_set_cloexec(int fd)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

} // namespace

void SendDataToClient(const char *pData, Int32_t dwLen, Int32_t hSock)
{
    if (pData == nullptr || dwLen < 1 || hSock == -1) {
        AG_RAISE(ERR_INT_INVALID_PARA);
    }
    char abyHeader[AG_FRAME_HEADER_LEN];
    // The length counts the header too: 5 payload bytes announce 9, sent as 00 00 00 09. A
    // positive Int32_t plus 4 always fits in 32 unsigned bits.
    kv_put_be32(abyHeader, (Uint32_t)dwLen + AG_FRAME_HEADER_LEN);
    sock_send_all(hSock, abyHeader, AG_FRAME_HEADER_LEN);
    sock_send_all(hSock, pData, (Size_t)dwLen);
}

void RecvDataFromClient(char **ppData, Uint32_t *pdwLen, Int32_t hSock)
{
    if (ppData == nullptr || pdwLen == nullptr || hSock == -1) {
        AG_RAISE(ERR_INT_INVALID_PARA);
    }
    char abyHeader[AG_FRAME_HEADER_LEN];
    sock_recv_all(hSock, abyHeader, AG_FRAME_HEADER_LEN);
    Uint32_t dwFrame = kv_get_be32(abyHeader);
    // This must precede the subtraction: a header of 3 would otherwise wrap to a length of
    // 0xFFFFFFFF.
    if (dwFrame < AG_FRAME_HEADER_LEN) {
        AG_RAISE(ERR_OS_SOCKET_FAILURE, "接收数据失败", EPROTO);
    }
    Uint32_t dwLen = dwFrame - AG_FRAME_HEADER_LEN;
    if (dwLen > AG_FRAME_MAX_PAYLOAD) {
        AG_RAISE(ERR_OS_SOCKET_FAILURE, "接收数据失败", EMSGSIZE);
    }
    // The extra zeroed byte terminates the payload for use as text, and makes a frame without
    // payload yield a one-byte buffer. The smart pointer frees it if the receive below unwinds,
    // and the out arguments are written only after that receive succeeds.
    std::unique_ptr<char, FreeDeleter> pBuf(static_cast<char *>(calloc((Size_t)dwLen + 1, 1)));
    if (!pBuf) {
        AG_RAISE(ERR_OS_MEMORY_FAILURE);
    }
    sock_recv_all(hSock, pBuf.get(), dwLen);
    *ppData = pBuf.release();
    *pdwLen = dwLen;
}

Int32_t MakeTcpServer(Uint16_t wPort, const char *szAddr)
{
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    if (szAddr == nullptr) {
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, szAddr, &addr.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    // SO_REUSEADDR has to be set before bind to have an effect on it. The chain stops at the first
    // failing step.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 ||
        listen(fd, AG_TCP_BACKLOG) != 0 || !sock_set_cloexec(fd)) {
        // close may change errno, so the cause of the failure is kept across it.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

Int32_t MakeUdpServer(Uint16_t wPort)
{
    int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(wPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof(addr)) != 0 || !sock_set_cloexec(fd)) {
        int saved = errno;
        shutdown(fd, SHUT_RDWR);
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

Int32_t AcceptTcpSock(Int32_t hListen)
{
    struct sockaddr_in peer;
    socklen_t len = sizeof(peer);
    int fd;
    do {
        // SOCK_CLOEXEC marks the new socket in the same call, leaving no gap in which another
        // thread's fork and exec could inherit it.
        fd = accept4(hListen, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? -1 : fd;
}
