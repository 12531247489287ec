// The disk under a restore, without the restore: one object read from
// start to end while its bytes are written into five files, the way a
// "backup_point" restore moves a backup object into a database's data
// files, with the reads and the writes made in different ways, side by
// side with `cp` + sync (one thread: buffered reads and writes, then one
// sync of every file).
//
// The reading side fills a ring of four 8 MiB blocks on a thread of its
// own, as the restore's reader does; the writing side takes each block,
// copies it into a buffer of its own (the restore copies each page while
// it checks it) and writes it.
//   read  buffered     read() of 8 MiB through the page cache
//   read  willneed     the same, with posix_fadvise(WILLNEED) of the next
//                      64 MiB every 32 MiB
//   read  direct KxP   K direct reads of P MiB in flight (os_file_reader.h)
//   write direct KxP   K direct writes of P MiB in flight into a file given
//                      its size first (os_file_writer.h), a sync per file
//   write buffered     pwrite() through the page cache, a sync per file
//   write late         pwrite() through the page cache, every file synced
//                      at the end (as `cp` + sync)
//   write late-all     the same, with the write-back of every file started
//                      (sync_file_range, no wait) before the first sync
//   write late-start   the same, with the write-back of each file started
//                      (sync_file_range, no wait) when its last byte is in
//                      ("-reserved": each file given its size first, as
//                      the direct ways are; "-8": writes of 8 MiB)
//
//   bench_restore_io_bench [DIR] [MiB] [rounds] [ways]
// DIR defaults to /tmp, MiB to 850, rounds to 3. Every round runs each way
// once (and `cp` before each), in an order that turns from round to round;
// the object is dropped from the page cache before each, and the files are
// removed. ways: a comma-separated list of names as printed (default all).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_abba.h"
#include "src/os/os_file_reader.h"
#include "src/os/os_file_writer.h"
#include "src/os/os_vmem.h"

namespace {

constexpr size_t MIB = 1048576;
constexpr size_t BLOCK = 8 * MIB;
constexpr unsigned RING = 4;
constexpr unsigned FILES = 5;
// Room for the output buffers of the deepest way: depth + 1 pieces.
constexpr size_t OUT_BYTES = 24 * MIB;

enum ReadWay { READ_BUFFERED, READ_WILLNEED, READ_DIRECT };
enum WriteWay {
    WRITE_DIRECT,
    WRITE_BUFFERED,
    WRITE_LATE,
    WRITE_LATE_ALL,
    WRITE_LATE_START,
    WRITE_LATE_START_RESERVED
};

struct Way {
    std::string strName;
    ReadWay eRead;
    Uint32_t dwReadDepth;
    size_t dwReadPiece;
    WriteWay eWrite;
    Uint32_t dwWriteDepth;
    size_t dwWritePiece;
};

void die(const char *sz)
{
    perror(sz);
    exit(1);
}

void evict(const std::string &strPath)
{
    const int fd = open(strPath.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    (void)fdatasync(fd);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// The ring the reader fills and the writer empties.
struct Ring {
    Uint8_t *as[RING];
    size_t alwLen[RING];
    bool abFull[RING] = {};
    std::mutex mtx;
    std::condition_variable cv;
};

void read_side(const Way &w, const std::string &strObject, Ring *pr)
{
    int fd = -1;
    OSReader_t rd;
    if (w.eRead == READ_DIRECT) {
        if (!OSReaderOpen(&rd, strObject.c_str(), w.dwReadDepth, w.dwReadPiece))
            die("reader open");
    } else if ((fd = open(strObject.c_str(), O_RDONLY)) < 0) {
        die("open object");
    }
    size_t lwAdvised = 0, lwDone = 0;
    for (unsigned k = 0;; k = (k + 1) % RING) {
        {
            std::unique_lock<std::mutex> lk(pr->mtx);
            pr->cv.wait(lk, [&] { return !pr->abFull[k]; });
        }
        if (w.eRead == READ_WILLNEED && lwDone + 32 * MIB >= lwAdvised) {
            (void)posix_fadvise(fd, (off_t)lwAdvised, (off_t)(64 * MIB), POSIX_FADV_WILLNEED);
            lwAdvised += 64 * MIB;
        }
        size_t n = 0;
        while (n < BLOCK) {
            const ssize_t r = w.eRead == READ_DIRECT ? OSReaderRead(&rd, pr->as[k] + n, BLOCK - n)
                                                     : read(fd, pr->as[k] + n, BLOCK - n);
            if (r < 0)
                die("read");
            if (r == 0)
                break;
            n += (size_t)r;
        }
        lwDone += n;
        {
            std::lock_guard<std::mutex> lk(pr->mtx);
            pr->alwLen[k] = n;
            pr->abFull[k] = true;
        }
        pr->cv.notify_all();
        if (n == 0)
            break;
    }
    if (w.eRead == READ_DIRECT) {
        if (!OSReaderClose(&rd))
            die("reader close");
    } else {
        close(fd);
    }
}

double run_way(const Way &w, const std::string &strObject, const std::string &strDir, size_t lwBytes,
               Uint8_t *sOut)
{
    std::vector<std::string> vFiles;
    for (unsigned f = 0; f < FILES; f++) {
        vFiles.push_back(strDir + "/f" + std::to_string(f));
        unlink(vFiles.back().c_str());
    }
    evict(strObject);
    const size_t lwPerFile = (lwBytes / FILES) / BLOCK * BLOCK;
    const auto t0 = std::chrono::steady_clock::now();
    Ring ring;
    static Uint8_t *s_as[RING];
    for (unsigned k = 0; k < RING; k++) {
        if (s_as[k] == nullptr)
            s_as[k] = OSVirtualAlloc(BLOCK);
        ring.as[k] = s_as[k];
    }
    std::thread reader(read_side, std::cref(w), std::cref(strObject), &ring);
    std::vector<int> vLate;
    unsigned k = 0;
    // Output buffers of one piece each, one more than the writes in flight.
    const unsigned nOutBuffers = w.eWrite == WRITE_DIRECT ? w.dwWriteDepth + 1 : 1;
    unsigned nOutNext = 0;
    Uint64_t alwOut[OS_WRITER_MAX_DEPTH + 1] = {};
    for (unsigned f = 0; f < FILES; f++) {
        const bool bDirect = w.eWrite == WRITE_DIRECT;
        const int fd = open(vFiles[f].c_str(), O_RDWR | O_CREAT | (bDirect ? O_DIRECT : 0), 0600);
        if (fd < 0)
            die("create");
        OSWriter_t wr;
        if (bDirect || w.eWrite == WRITE_LATE_START_RESERVED) {
            if (fallocate(fd, 0, 0, (off_t)lwPerFile) != 0)
                die("fallocate");
        }
        if (bDirect)
            OSWriterAttach(&wr, fd, w.dwWriteDepth);
        for (size_t lwOff = 0; lwOff < lwPerFile; lwOff += BLOCK, k = (k + 1) % RING) {
            {
                std::unique_lock<std::mutex> lk(ring.mtx);
                ring.cv.wait(lk, [&] { return ring.abFull[k]; });
            }
            if (ring.alwLen[k] != BLOCK) {
                fprintf(stderr, "object too short\n");
                exit(1);
            }
            for (size_t p = 0; p < BLOCK; p += w.dwWritePiece) {
                const unsigned b = nOutNext;
                nOutNext = (nOutNext + 1) % nOutBuffers;
                if (bDirect && !OSWriterWaitFor(&wr, alwOut[b]))
                    die("write wait");
                Uint8_t *sPiece = sOut + b * w.dwWritePiece;
                memcpy(sPiece, ring.as[k] + p, w.dwWritePiece);
                if (bDirect) {
                    alwOut[b] = OSWriterSubmit(&wr, sPiece, w.dwWritePiece, lwOff + p);
                    if (alwOut[b] == 0)
                        die("submit");
                } else if (pwrite(fd, sPiece, w.dwWritePiece, (off_t)(lwOff + p)) !=
                           (ssize_t)w.dwWritePiece) {
                    die("pwrite");
                }
            }
            {
                std::lock_guard<std::mutex> lk(ring.mtx);
                ring.abFull[k] = false;
            }
            ring.cv.notify_all();
        }
        if (bDirect) {
            if (!OSWriterClose(&wr))
                die("writer close");
            memset(alwOut, 0, sizeof alwOut);
        }
        const bool bStart = w.eWrite == WRITE_LATE_START || w.eWrite == WRITE_LATE_START_RESERVED;
        if (bStart)
            (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        if (w.eWrite == WRITE_LATE || w.eWrite == WRITE_LATE_ALL || bStart) {
            vLate.push_back(fd);
            continue;
        }
        if (fsync(fd) != 0)
            die("fsync");
        close(fd);
    }
    // The rest of the object (less than a file's share) is read and dropped.
    for (;; k = (k + 1) % RING) {
        {
            std::unique_lock<std::mutex> lk(ring.mtx);
            ring.cv.wait(lk, [&] { return ring.abFull[k]; });
        }
        const size_t n = ring.alwLen[k];
        {
            std::lock_guard<std::mutex> lk(ring.mtx);
            ring.abFull[k] = false;
        }
        ring.cv.notify_all();
        if (n == 0)
            break;
    }
    reader.join();
    if (w.eWrite == WRITE_LATE_ALL)
        for (int fd : vLate)
            (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (int fd : vLate) {
        if (fsync(fd) != 0)
            die("fsync");
        close(fd);
    }
    return BenchSecondsSince(t0);
}

double run_cp(const std::string &strObject, const std::string &strDir, size_t lwBytes)
{
    std::vector<std::string> vFiles;
    for (unsigned f = 0; f < FILES; f++) {
        vFiles.push_back(strDir + "/c" + std::to_string(f));
        unlink(vFiles.back().c_str());
    }
    evict(strObject);
    const size_t lwPerFile = (lwBytes / FILES) / BLOCK * BLOCK;
    static std::vector<Uint8_t> s_v(BLOCK);
    const auto t0 = std::chrono::steady_clock::now();
    const int fdIn = open(strObject.c_str(), O_RDONLY);
    if (fdIn < 0)
        die("open object");
    std::vector<int> vOut;
    for (unsigned f = 0; f < FILES; f++) {
        const int fd = open(vFiles[f].c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            die("create");
        for (size_t lwOff = 0; lwOff < lwPerFile; lwOff += BLOCK) {
            if (read(fdIn, s_v.data(), BLOCK) != (ssize_t)BLOCK)
                die("read");
            if (write(fd, s_v.data(), BLOCK) != (ssize_t)BLOCK)
                die("write");
        }
        vOut.push_back(fd);
    }
    close(fdIn);
    for (int fd : vOut) {
        if (fsync(fd) != 0)
            die("fsync");
        close(fd);
    }
    return BenchSecondsSince(t0);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string strDir = argc > 1 ? argv[1] : "/tmp";
    const size_t lwBytes = (argc > 2 ? (size_t)atol(argv[2]) : 850) * MIB;
    const int nRounds = argc > 3 ? atoi(argv[3]) : 3;
    const std::string strWays = argc > 4 ? argv[4] : "";
    const std::string strObject = strDir + "/kv_restore_io_bench.obj";

    const std::vector<Way> vAll = {
        {"buffered/direct-2x4", READ_BUFFERED, 0, 0, WRITE_DIRECT, 2, 4 * MIB},
        {"buffered/direct-4x2", READ_BUFFERED, 0, 0, WRITE_DIRECT, 4, 2 * MIB},
        {"willneed/direct-2x4", READ_WILLNEED, 0, 0, WRITE_DIRECT, 2, 4 * MIB},
        {"direct-2x4/direct-2x4", READ_DIRECT, 2, 4 * MIB, WRITE_DIRECT, 2, 4 * MIB},
        {"direct-4x4/direct-2x4", READ_DIRECT, 4, 4 * MIB, WRITE_DIRECT, 2, 4 * MIB},
        {"direct-4x2/direct-4x2", READ_DIRECT, 4, 2 * MIB, WRITE_DIRECT, 4, 2 * MIB},
        {"direct-2x8/direct-2x4", READ_DIRECT, 2, 8 * MIB, WRITE_DIRECT, 2, 4 * MIB},
        {"buffered/buffered", READ_BUFFERED, 0, 0, WRITE_BUFFERED, 0, 4 * MIB},
        {"buffered/late", READ_BUFFERED, 0, 0, WRITE_LATE, 0, 4 * MIB},
        {"direct-4x4/buffered", READ_DIRECT, 4, 4 * MIB, WRITE_BUFFERED, 0, 4 * MIB},
        {"direct-4x4/late", READ_DIRECT, 4, 4 * MIB, WRITE_LATE, 0, 4 * MIB},
        {"direct-4x4/late-all", READ_DIRECT, 4, 4 * MIB, WRITE_LATE_ALL, 0, 4 * MIB},
        {"direct-4x4/late-all-256k", READ_DIRECT, 4, 4 * MIB, WRITE_LATE_ALL, 0, 256 * 1024},
        {"direct-4x4/direct-8x1", READ_DIRECT, 4, 4 * MIB, WRITE_DIRECT, 8, MIB},
        {"direct-4x4/direct-8x2", READ_DIRECT, 4, 4 * MIB, WRITE_DIRECT, 8, 2 * MIB},
        {"direct-4x4/direct-4x4", READ_DIRECT, 4, 4 * MIB, WRITE_DIRECT, 4, 4 * MIB},
        {"direct-8x4/late-all", READ_DIRECT, 8, 4 * MIB, WRITE_LATE_ALL, 0, 4 * MIB},
        {"direct-4x8/late-all", READ_DIRECT, 4, 8 * MIB, WRITE_LATE_ALL, 0, 4 * MIB},
        {"buffered/late-start", READ_BUFFERED, 0, 0, WRITE_LATE_START, 0, 4 * MIB},
        {"buffered/late-start-reserved", READ_BUFFERED, 0, 0, WRITE_LATE_START_RESERVED, 0, 4 * MIB},
        {"buffered/late-start-8", READ_BUFFERED, 0, 0, WRITE_LATE_START, 0, 8 * MIB},
        {"direct-4x4/late-start", READ_DIRECT, 4, 4 * MIB, WRITE_LATE_START, 0, 4 * MIB},
    };
    std::vector<Way> vWays;
    for (const Way &w : vAll)
        if (strWays.empty() || ("," + strWays + ",").find("," + w.strName + ",") != std::string::npos)
            vWays.push_back(w);
    if (vWays.empty()) {
        fprintf(stderr, "no such way\n");
        return 1;
    }

    // The object: bytes no device or file system can shorten (no zeros).
    {
        const int fd = open(strObject.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0)
            die("create object");
        std::vector<Uint8_t> v(BLOCK);
        Uint64_t x = 0x9E3779B97F4A7C15ull;
        for (size_t lwOff = 0; lwOff < lwBytes; lwOff += BLOCK) {
            for (size_t i = 0; i < BLOCK; i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                memcpy(&v[i], &x, 8);
            }
            const size_t n = std::min(BLOCK, lwBytes - lwOff);
            if (write(fd, v.data(), n) != (ssize_t)n)
                die("write object");
        }
        if (fsync(fd) != 0)
            die("sync object");
        close(fd);
    }
    Uint8_t *sOut = OSVirtualAlloc(OUT_BYTES);

    printf("%zu MiB object into %u files; seconds per round, cp + sync beside each way\n", lwBytes / MIB,
           FILES);
    std::vector<std::vector<double>> vSec(vWays.size()), vRatio(vWays.size());
    for (int r = 0; r < nRounds; r++) {
        for (size_t i = 0; i < vWays.size(); i++) {
            const size_t n = (i + (size_t)r) % vWays.size();
            const double dCp = run_cp(strObject, strDir, lwBytes);
            const double d = run_way(vWays[n], strObject, strDir, lwBytes, sOut);
            vSec[n].push_back(d);
            vRatio[n].push_back(dCp / d);
            printf("  round %d %-24s %7.3f s  cp %7.3f s\n", r, vWays[n].strName.c_str(), d, dCp);
            fflush(stdout);
        }
    }
    for (size_t i = 0; i < vWays.size(); i++) {
        auto mm = std::minmax_element(vRatio[i].begin(), vRatio[i].end());
        printf("%-24s median %7.3f s  cp/way median %5.2fx  range %5.2f-%5.2fx\n", vWays[i].strName.c_str(),
               BenchMedian(vSec[i]), BenchMedian(vRatio[i]), *mm.first, *mm.second);
    }
    for (unsigned f = 0; f < FILES; f++) {
        unlink((strDir + "/f" + std::to_string(f)).c_str());
        unlink((strDir + "/c" + std::to_string(f)).c_str());
    }
    unlink(strObject.c_str());
    return 0;
}
