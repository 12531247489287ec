// Direct writes of one file, side by side: one synchronous 8 MiB write at a
// time into a new file that each write extends (the way a restore wrote its
// data files before) against the platform's writer with several writes in
// flight (os_file_writer.h) into a file given its final size and space
// first (fallocate, as the restore now does), for a few depths and write
// sizes.  Each side writes the same MiB of data and syncs the file; ratio =
// one-at-a-time's time / the writer's.
//
//   bench_file_writer_bench [DIR] [MiB] [rounds]
// DIR defaults to /tmp, MiB to 512, rounds to 6 (the first a warm-up).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_abba.h"
#include "src/os/os_file_writer.h"
#include "src/os/os_vmem.h"

namespace {

constexpr size_t MIB = 1048576;

// A fresh file, with lwBytes of space reserved when lwBytes > 0.
int make_file(const std::string &strPath, size_t lwBytes)
{
    unlink(strPath.c_str());
    const int fd = open(strPath.c_str(), O_RDWR | O_CREAT | O_DIRECT, 0600);
    if (fd < 0 || (lwBytes > 0 && fallocate(fd, 0, 0, (off_t)lwBytes) != 0)) {
        perror(strPath.c_str());
        exit(1);
    }
    return fd;
}

double one_at_a_time(const std::string &strPath, size_t lwBytes, Uint8_t *s)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = make_file(strPath, 0);
    for (size_t off = 0; off < lwBytes; off += 8 * MIB)
        if (pwrite(fd, s, 8 * MIB, (off_t)off) != (ssize_t)(8 * MIB)) {
            perror("pwrite");
            exit(1);
        }
    if (fsync(fd) != 0)
        exit(1);
    close(fd);
    return BenchSecondsSince(t0);
}

double in_flight(const std::string &strPath, size_t lwBytes, Uint8_t *s, Uint32_t dwDepth, size_t dwPiece)
{
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = make_file(strPath, lwBytes);
    OSWriter_t w;
    OSWriterAttach(&w, fd, dwDepth);
    for (size_t off = 0; off < lwBytes; off += dwPiece)
        if (OSWriterSubmit(&w, s + off % (8 * MIB), dwPiece, off) == 0) {
            perror("submit");
            exit(1);
        }
    if (!OSWriterClose(&w) || fsync(fd) != 0)
        exit(1);
    close(fd);
    return BenchSecondsSince(t0);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string strDir = argc > 1 ? argv[1] : "/tmp";
    const size_t lwBytes = (argc > 2 ? (size_t)atol(argv[2]) : 512) * MIB;
    const int nRounds = argc > 3 ? atoi(argv[3]) : 6;
    const std::string strA = strDir + "/kv_file_writer_bench.a", strB = strDir + "/kv_file_writer_bench.b";
    Uint8_t *s = OSVirtualAlloc(8 * MIB);
    if (s == nullptr)
        return 1;
    for (size_t i = 0; i < 8 * MIB; i++)
        s[i] = (Uint8_t)(i * 131 + (i >> 13));
    printf("%zu MiB, synced; ratio = one 8 MiB write at a time, extending / in flight, preallocated\n",
           lwBytes / MIB);
    const struct {
        Uint32_t dwDepth;
        size_t dwPiece;
    } aCase[] = {{2, 8 * MIB}, {3, 4 * MIB}, {4, 4 * MIB}, {4, 2 * MIB}};
    for (const auto &c : aCase) {
        BenchPair r = BenchAbba(
            nRounds, [&] { return one_at_a_time(strA, lwBytes, s); },
            [&] { return in_flight(strB, lwBytes, s, c.dwDepth, c.dwPiece); });
        char szWhat[64];
        snprintf(szWhat, sizeof szWhat, "depth %u, writes of %zu MiB", c.dwDepth, c.dwPiece / MIB);
        BenchPrint(szWhat, r, 0, "one", "flight");
    }
    unlink(strA.c_str());
    unlink(strB.c_str());
    OSVirtualFree(s);
    return 0;
}
