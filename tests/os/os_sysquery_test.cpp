// Process and host queries, socket waits and the ICMP checksum and echo.
#include "src/os/os_sysquery.h"
#include "src/os/os_sysquery_net.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

TEST(OsSysquery, FixedFiguresAndProcessCounts)
{
    EXPECT_EQ(os_get_sys_align_size(), 8192u);
    EXPECT_EQ(OSGetLogicalCpuNum(), (Count_t)sysconf(_SC_NPROCESSORS_ONLN));

    Count_t before = OSGetInstanceHandleCount();
    int fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(OSGetInstanceHandleCount(), before + 1);
    close(fd);
    // ".", ".." and the listing's own descriptor are counted.
    EXPECT_GE(before, 6u);

    Uint64_t rss = 0, vsz = 0;
    OSGetInstanceMemUsage(&rss, &vsz);
    EXPECT_GT(rss, 0u);
    EXPECT_GT(vsz, rss);

    Uint64_t fm = 0, tm = 0, fs = 1, ts = 1;
    OSGetSystemMemInfo(&fm, &tm, &fs, &ts);
    EXPECT_GT(tm, 0u);
    EXPECT_LE(fm, tm);
    EXPECT_LE(fs, ts);

    Uint64_t rsz = 1, wsz = 1, rc = 0, wc = 0;
    OSGetInstanceIOCount(&rc, &rsz, &wc, &wsz);
    EXPECT_EQ(rsz, 0u);
    EXPECT_EQ(wsz, 0u);
}

TEST(OsSysquery, SystemVersionIsOneBoundedLine)
{
    char buf[OS_SYSTEM_VERSION_SIZE];
    memset(buf, 'x', sizeof buf);
    OSGetSystemVersion(buf);
    size_t n = strlen(buf);
    EXPECT_GT(n, 0u);
    EXPECT_LE(n, 254u);
    EXPECT_EQ(strchr(buf, '\n'), nullptr);
    if (access("/etc/issue", R_OK) != 0) {
        EXPECT_STREQ(buf, "UNKNOW SYSTEM");
    }
}

TEST(OsSysquery, SocketWaitSeesReadableAndTimesOut)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(OSSocketWaitMS(sv[0], TRUE, 10), 0);
    EXPECT_GT(OSSocketWaitMS(sv[0], FALSE, 10), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    EXPECT_GT(OSSocketWait(sv[0], TRUE, 1), 0);
    close(sv[0]);
    close(sv[1]);
}

TEST(OsSysquery, IcmpChecksumFollowsRfc1071)
{
    // The RFC 1071 example words 0001 f203 f4f5 f6f7, summed in host order.
    const unsigned char data[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    Uint16_t sum = icmp_cksum(data, sizeof data);
    // A buffer carrying its own checksum sums to zero.
    unsigned char pkt[10];
    memcpy(pkt, data, 8);
    memcpy(pkt + 8, &sum, 2);
    EXPECT_EQ(icmp_cksum(pkt, sizeof pkt), 0);
    // Network-order view of the example: the complement of 0xddf2.
    EXPECT_EQ((Uint16_t)((sum >> 8) | (sum << 8)), (Uint16_t)~0xddf2);
    // A trailing odd byte counts as the low byte of a word.
    const unsigned char odd[] = {0x01};
    EXPECT_EQ(icmp_cksum(odd, 1), (Uint16_t)~0x0001);
}

TEST(OsSysquery, PingLoopbackAnswersWhenRawSocketsAreAllowed)
{
    int probe = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe < 0)
        GTEST_SKIP() << "raw sockets need privilege";
    close(probe);
    EXPECT_TRUE(OSPing("127.0.0.1", 1000, 2));
    EXPECT_FALSE(OSPing("127.0.0.1", 1000, 0));
}
