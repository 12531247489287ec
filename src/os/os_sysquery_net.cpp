// Socket waits and ICMP echo; see os_sysquery_net.h.
#include "src/os/os_sysquery_net.h"

#include "src/os/os_timeconv.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Size of the echo request: 8-byte ICMP header and 20 zero bytes.
constexpr size_t OS_PING_PACKET = 28;
// Roomy for the expected reply: an IPv4 header of at most 60 bytes and the 28 bytes echoed back
// make 88.
constexpr size_t OS_PING_RECV = 512;

// One echo request and the wait for its reply.
bool os_ping_once(int sock, const struct sockaddr_in &addr, Int_t nMs, Uint16_t wId)
{
    // The low 16 bits of the current time tell this request from earlier ones, so a late reply
    // bearing another value is passed over.
    Uint16_t wSeq = (Uint16_t)(OSGetInstanceCurrentTime() & 0xFFFFu);
    unsigned char pkt[OS_PING_PACKET] = {};
    pkt[0] = 8; // echo request
    pkt[1] = 0;
    memcpy(pkt + 4, &wId, 2);
    memcpy(pkt + 6, &wSeq, 2);
    // The checksum is taken while its own field, bytes 2 and 3, is still zero, so it must come
    // after the other fields are filled and before it is stored.
    Uint16_t wSum = icmp_cksum(pkt, sizeof pkt);
    memcpy(pkt + 2, &wSum, 2);
    if (sendto(sock, pkt, sizeof pkt, 0, (const struct sockaddr *)&addr, sizeof addr) != (ssize_t)sizeof pkt)
        return false;
    for (;;) {
        if (OSSocketWaitMS(sock, TRUE, nMs) <= 0)
            return false;
        unsigned char buf[OS_PING_RECV];
        ssize_t n = recv(sock, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        // A raw IPv4 socket delivers the IP header too. Its low nibble counts 32-bit words: a
        // first byte of 0x45 gives 5 * 4 = 20 bytes to skip.
        size_t hl = (size_t)(buf[0] & 0x0F) * 4;
        // The 8 bytes of ICMP header must be there before the id and sequence are read.
        if ((size_t)n < hl + 8)
            continue;
        const unsigned char *icmp = buf + hl;
        Uint16_t id, seq;
        memcpy(&id, icmp + 4, 2);
        memcpy(&seq, icmp + 6, 2);
        // A raw socket also receives ICMP traffic meant for others, so only an echo reply (type 0)
        // with both our numbers ends the wait.
        if (icmp[0] != 0 || id != wId || seq != wSeq)
            continue;
        return true;
    }
}

} // namespace

Int_t OSSocketWaitMS(int nSocket, Bool_t bRead, Int_t nMilliseconds)
{
    struct pollfd pfd;
    pfd.fd = nSocket;
    pfd.events = bRead ? (POLLIN | POLLPRI) : (POLLOUT | POLLWRBAND);
    pfd.revents = 0;
    int rc;
    do {
        rc = poll(&pfd, 1, (int)nMilliseconds);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

Int_t OSSocketWait(int nSocket, Bool_t bRead, Int_t nSeconds)
{
    // A negative time stays negative, which poll takes as no limit.
    return OSSocketWaitMS(nSocket, bRead, nSeconds * 1000);
}

Uint16_t icmp_cksum(const void *pData, Size_t nLen)
{
    const unsigned char *p = (const unsigned char *)pData;
    Uint32_t sum = 0;
    while (nLen > 1) {
        Uint16_t w;
        // Copying avoids an unaligned read, as the data may start at any address.
        memcpy(&w, p, 2);
        sum += w;
        p += 2;
        nLen -= 2;
    }
    if (nLen == 1)
        sum += *p;
    // The second fold takes in the carry of the first: 0x1FFFF gives 0x10000, then 0x10001, whose
    // low half is 1, and the answer is 0xFFFE.
    sum = (sum >> 16) + (sum & 0xFFFFu);
    sum += (sum >> 16);
    return (Uint16_t)~sum;
}

Bool_t OSPing(const char *szAddress, Int_t nMilliseconds, Int_t nAttempts)
{
    struct protoent pe, *ppe = nullptr;
    char pbuf[1024];
    // An unknown protocol can come back as success with a null result, so both are tested.
    if (getprotobyname_r("icmp", &pe, pbuf, sizeof pbuf, &ppe) != 0 || ppe == nullptr) {
        fprintf(stderr, "OSPing: unknown protocol icmp.\n");
        return FALSE;
    }
    int sock = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, ppe->p_proto);
    if (sock < 0) {
        fprintf(stderr, "OSPing:%s,socket error\n", szAddress != nullptr ? szAddress : "");
        return FALSE;
    }
    struct timeval tv;
    tv.tv_sec = nMilliseconds / 1000;
    // The send time-out is split into seconds and microseconds: 1500 ms gives 1 and 500000.
    // Replies are timed by poll instead.
    tv.tv_usec = (nMilliseconds % 1000) * 1000;
    if (setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
        fprintf(stderr, "OSPing:%s,setsockopt error\n", szAddress != nullptr ? szAddress : "");
        close(sock);
        return FALSE;
    }
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    // A null or malformed address makes no attempt; the loop is skipped and the socket is still
    // closed.
    bool bAddrOk = szAddress != nullptr && inet_pton(AF_INET, szAddress, &addr.sin_addr) == 1;
    // The id comes from the calling thread, which helps threads that ping at the same time to tell
    // their replies apart.
    Uint16_t wId = (Uint16_t)(gettid() & 0xFFFF);
    bool ok = false;
    for (Int_t i = 0; bAddrOk && i < nAttempts && !ok; ++i)
        ok = os_ping_once(sock, addr, nMilliseconds, wId);
    close(sock);
    return ok ? TRUE : FALSE;
}
