// The start-up packet (2440 bytes behind its Int32 length) and the client
// information it carries.
//
//  offset  size     field
//       0     4     protocol 0x00020001 (big-endian)
//       4    64     database
//      68    32     user (the operating-system user with OS authentication)
//     100    64     options
//     164    64     reserved, zero
//     228    64     tty
//     292    32     client IPv4 address text (OS authentication only)
//     324  20x97    group entries "address\group" (OS authentication only)
//    2264     4     group count, -1 when the groups could not be read
//    2268     4     OS authentication 0/1
//    2272     4     zero
//    2276    64     host name
//    2340    32     MAC address of "eth0", "xx-xx-xx-xx-xx-xx"
//    2372     4     transport, 0 for TCP/IP
//    2376    64     application name
//
// Text fields are NUL-padded; a text of exactly the field's width has no
// terminator.  A user or database name longer than its field is refused,
// never cut (a cut name would log in as someone else).
#include <arpa/inet.h>
#include <grp.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "client/flq_int.h"
#include "os/bytes.h"

namespace {

// The reserved field at 164 has no constant: the zero fill in flq_build_startup_packet is all it
// gets.
constexpr size_t kOffDatabase = 4;
constexpr size_t kOffUser = 68;
constexpr size_t kOffOptions = 100;
constexpr size_t kOffTty = 228;
constexpr size_t kOffIp = 292;
constexpr size_t kOffGroups = 324;
constexpr size_t kOffGroupCount = 2264;
constexpr size_t kOffOsAuth = 2268;
constexpr size_t kOffZero = 2272;
constexpr size_t kOffHost = 2276;
constexpr size_t kOffMac = 2340;
constexpr size_t kOffTransport = 2372;
constexpr size_t kOffApp = 2376;
// 324 + 20 * 97 = 2264. A change to the number or width of the group entries moves everything
// after them, and this stops the build until the offsets follow.
static_assert(kOffGroups + FLQ_SM_GROUPS * FLQ_SM_GROUP_ENTRY == kOffGroupCount, "group entries");
static_assert(kOffApp + FLQ_SM_APP == FLQ_STARTUP_SIZE, "packet size");

// One byte wider than the packet field, so that a host name filling the whole field still ends in
// a NUL here. These buffers are process-wide: m_info points into them, and a later call rewrites
// the text behind pointers already handed out.
char m_szHostName[FLQ_SM_HOST + 1];
char m_szMac[FLQ_SM_MAC];
char m_szAppName[FLQ_SM_APP];
char m_szIp[INET_ADDRSTRLEN];
FlqClientInfo_t m_info;

// Copies at most width bytes and writes no terminator or padding, so the packet must have been
// zeroed before. "abc" in a 64-byte field copies 3 bytes and leaves 61 zeros; a null text leaves
// the field as it was.
void put_text(Uint8_t *packet, size_t off, size_t width, const char *text)
{
    if (text != nullptr) {
        size_t n = strnlen(text, width);
        memcpy(packet + off, text, n);
    }
}

int pinfo_get_local_host_name(void)
{
    memset(m_szHostName, 0, sizeof(m_szHostName));
    // The size passed leaves out the last byte of the buffer, which stays zero from the memset and
    // ends the text.
    if (gethostname(m_szHostName, FLQ_SM_HOST) != 0) {
        memset(m_szHostName, 0, sizeof(m_szHostName));
        return -1;
    }
    return 0;
}

int pinfo_get_local_host_mac(void)
{
    // Cleared first, so that both failure returns leave an empty text and not the address of an
    // earlier call.
    memset(m_szMac, 0, sizeof(m_szMac));
    // The socket is merely a handle for the ioctl; nothing is sent through it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
    int r = ioctl(fd, SIOCGIFHWADDR, &ifr);
    close(fd);
    if (r < 0) {
        return -1;
    }
    // Read as unsigned bytes: through a signed char, a byte such as 0x80 would be sign-extended
    // and print as ffffff80.
    const Uint8_t *m = (const Uint8_t *)ifr.ifr_hwaddr.sa_data;
    // Six pairs of digits and five dashes make 17 characters, so the text and its NUL fit the
    // 32-byte field.
    snprintf(m_szMac, sizeof(m_szMac), "%02x-%02x-%02x-%02x-%02x-%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 0;
}

int pinfo_get_comm_protocol(bool bIpv4)
{
    return bIpv4 ? 0 : 1;
}

// Takes the process's command name from /proc, where it stands in parentheses after the process
// id. For "123 (fsql) S" the brackets are at 4 and 9, which gives a length of 9 - 4 - 1 = 4.
int pinfo_get_local_app_name(void)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", (int)getpid());
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        memset(m_szAppName, 0, sizeof(m_szAppName));
        return -1;
    }
    char buf[128];
    // One byte of buf is held back for the terminator that the string searches below rely on.
    size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char *open = strchr(buf, '(');
    if (open == nullptr) {
        return -1;
    }
    const char *close = strchr(open + 1, ')');
    size_t len = close != nullptr ? (size_t)(close - open - 1) : strlen(open + 1);
    // Cut to 63 characters, so that the cleared buffer keeps a NUL at its end.
    if (len >= sizeof(m_szAppName)) {
        len = sizeof(m_szAppName) - 1;
    }
    memset(m_szAppName, 0, sizeof(m_szAppName));
    memcpy(m_szAppName, open + 1, len);
    return 0;
}

} // namespace

// Returns the IPv4 address of "eth0" as text in the shared m_szIp, which the next call overwrites
// and the caller must not free. Null means that the socket, the interface query or the conversion
// failed.
const char *GetHostIp(void)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return nullptr;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
    int r = ioctl(fd, SIOCGIFADDR, &ifr);
    close(fd);
    if (r < 0) {
        return nullptr;
    }
    struct sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof(sin));
    if (inet_ntop(AF_INET, &sin.sin_addr, m_szIp, sizeof(m_szIp)) == nullptr) {
        return nullptr;
    }
    return m_szIp;
}

// Refreshes the shared record on every call. The lookups' results are dropped on purpose: a host
// name or MAC address that can't be read goes out blank and doesn't stop the login.
FlqClientInfo_t *PINFOGetClientInfo(bool bIpv4)
{
    (void)pinfo_get_local_host_name();
    (void)pinfo_get_local_host_mac();
    (void)pinfo_get_local_app_name();
    m_info.szHostName = m_szHostName;
    m_info.szMac = m_szMac;
    m_info.dwTransport = pinfo_get_comm_protocol(bIpv4);
    m_info.szAppName = m_szAppName;
    return &m_info;
}

// Fills the caller's FLQ_STARTUP_SIZE bytes and sends nothing. On false, errorMessage says why and
// the packet is incomplete and must not be sent.
bool flq_build_startup_packet(ZQconn *conn, Uint8_t *packet)
{
    // Everything below relies on this fill: it pads the texts, and it is the content of the fields
    // a given login doesn't use.
    memset(packet, 0, FLQ_STARTUP_SIZE);
    kv_put_be32(packet, FLQ_PROTOCOL);
    kv_put_be32(packet + kOffOsAuth, conn->isosauth ? 1 : 0);
    kv_put_be32(packet + kOffZero, 0);
    bool bIpv4 = conn->serverAddr.sin_family == AF_INET;

    // A name of exactly the field's width passes; it then fills the field without a terminator.
    if (conn->dbname != nullptr && strlen(conn->dbname) > FLQ_SM_DATABASE) {
        printfFLQExpBuffer(&conn->errorMessage, "database name \"%s\" is longer than %d bytes\n",
                           conn->dbname, FLQ_SM_DATABASE);
        return false;
    }
    if (!conn->isosauth) {
        if (conn->user != nullptr && strlen(conn->user) > FLQ_SM_USER) {
            printfFLQExpBuffer(&conn->errorMessage, "user name \"%s\" is longer than %d bytes\n", conn->user,
                               FLQ_SM_USER);
            return false;
        }
        put_text(packet, kOffUser, FLQ_SM_USER, conn->user);
    } else {
        // The name is heap memory owned here, so each return below has to free it first.
        char *osUser = fe_getauthname(nullptr);
        if (osUser == nullptr) {
            printfFLQExpBuffer(&conn->errorMessage, "cann't get the os chUserName!\n");
            return false;
        }
        if (strlen(osUser) > FLQ_SM_USER) {
            printfFLQExpBuffer(&conn->errorMessage, "user name \"%s\" is longer than %d bytes\n", osUser,
                               FLQ_SM_USER);
            free(osUser);
            return false;
        }
        // Stays null when the server address isn't IPv4; the group entries then begin with the
        // backslash.
        const char *ip = nullptr;
        if (bIpv4) {
            ip = GetHostIp();
            if (ip == nullptr) {
                printfFLQExpBuffer(&conn->errorMessage, "cann't get the ip address!\n");
                free(osUser);
                return false;
            }
        }
        gid_t groups[256];
        int ngroups = getgroups(256, groups);
        Int32_t count = 0;
        // Unreadable groups don't end the login. The notice goes out, and the count travels as -1,
        // which is 0xFFFFFFFF in the packet.
        if (ngroups < 0) {
            flq_notice(conn, "cann't get current  groups !\n");
            count = -1;
        } else {
            // Stops at whichever comes first, the end of the list or the 20 entries the packet
            // holds: with 25 groups the first 20 are sent and the count is 20.
            for (int i = 0; i < ngroups && count < FLQ_SM_GROUPS; i++) {
                struct group grbuf;
                struct group *gr = nullptr;
                char buf[4096];
                char entry[FLQ_SM_GROUP_ENTRY + 1];
                const char *name = "";
                // A group id without a readable name still takes an entry, with nothing after the
                // backslash, so that the count matches the entries written.
                if (getgrgid_r(groups[i], &grbuf, buf, sizeof(buf), &gr) == 0 && gr != nullptr) {
                    name = gr->gr_name;
                }
                // The format allows 32 + 1 + 64 = 97 characters, one more than the copy below
                // takes. IPv4 text has at most 15, so the longest entry is 15 + 1 + 64 = 80 and
                // nothing is lost.
                snprintf(entry, sizeof(entry), "%.32s\\%.64s", ip != nullptr ? ip : "", name);
                // The entry keeps its terminator inside its 97 bytes.
                memcpy(packet + kOffGroups + (size_t)count * FLQ_SM_GROUP_ENTRY, entry,
                       strnlen(entry, FLQ_SM_GROUP_ENTRY - 1));
                count++;
            }
        }
        kv_put_be32(packet + kOffGroupCount, (Uint32_t)count);
        put_text(packet, kOffIp, FLQ_SM_IP, ip);
        // Converted in place, after the length check and before the copy, so the packet carries
        // the converted name.
        lowerToUpperConvert(osUser, osUser);
        put_text(packet, kOffUser, FLQ_SM_USER, osUser);
        free(osUser);
    }
    // The database name was measured above. The terminal and options texts weren't, and put_text
    // cuts them at the width of their fields.
    put_text(packet, kOffDatabase, FLQ_SM_DATABASE, conn->dbname);
    put_text(packet, kOffTty, FLQ_SM_TTY, conn->tty);
    put_text(packet, kOffOptions, FLQ_SM_OPTIONS, conn->options);
    FlqClientInfo_t *info = PINFOGetClientInfo(bIpv4);
    put_text(packet, kOffHost, FLQ_SM_HOST, info->szHostName);
    put_text(packet, kOffMac, FLQ_SM_MAC, info->szMac);
    kv_put_be32(packet + kOffTransport, (Uint32_t)info->dwTransport);
    put_text(packet, kOffApp, FLQ_SM_APP, info->szAppName);
    return true;
}
