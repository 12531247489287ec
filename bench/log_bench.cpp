// Redo log figures, side by side:
//   - LOGWrite + LOGFlush per record (1 and 8 writers, 100 B and 8 KiB
//     records) against plain pwrite + fdatasync of the same bytes: per record
//     for one writer, in 128 KiB runs (the plain sequential rate) for eight;
//     and the device syncs (synchronous write requests and file syncs) per
//     LOGFlush;
//   - the serial scan against plain O_DIRECT reads of the same log files,
//     and the parallel scan with 4 readers against the serial scan.
//
//   bench_log_bench DIR
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_abba.h"
#include "bench/bench_log.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"
#include "src/os/os_vmem.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_internal.h"
#include "src/storage/log/log_parallel.h"

namespace {

std::string g_strDir;
std::vector<std::string> g_vLogPaths;

struct WriterArg {
    Size32_t dwSize;
    int nRecords;
    Lsn_t lsnLast;
    Count_t dwFlushes;
};

void *writer(void *p)
{
    WriterArg *a = static_cast<WriterArg *>(p);
    std::vector<uint8_t> rec(a->dwSize);
    for (size_t i = 0; i < rec.size(); ++i)
        rec[i] = (uint8_t)(rand() & 0xFF);
    for (int i = 0; i < a->nRecords; ++i) {
        Lsn_t lsn = LOGWrite(rec.data(), a->dwSize);
        LOGFlush(lsn);
        a->dwFlushes++;
        a->lsnLast = lsn;
    }
    return nullptr;
}

// LOGWrite + LOGFlush per record from nWriters threads; seconds.
double log_round(int nWriters, Size32_t dwSize, int nRecords, Count_t *pdwFlushes)
{
    std::vector<WriterArg> args(nWriters, WriterArg{dwSize, nRecords, 0, 0});
    std::vector<Thread_t> ids(nWriters);
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < nWriters; ++t)
        ids[t] = OSCreateThread(writer, &args[t], 0, "log_bench_writer");
    Lsn_t last = 0;
    for (int t = 0; t < nWriters; ++t) {
        OSWaitThreadToFinish(ids[t]);
        last = std::max(last, args[t].lsnLast);
        *pdwFlushes += args[t].dwFlushes;
    }
    double d = BenchSecondsSince(t0);
    // The buffer pool would move the restart point on; so does the bench.
    LOGSetRestartLsn(last);
    return d;
}

// Plain pwrite + fdatasync of the same bytes: per record (bPerRecord) or in
// 128 KiB runs; seconds.
double plain_round(Size_t dwBytes, Size32_t dwSize, bool bPerRecord)
{
    std::string strPath = g_strDir + "/plain.dat";
    int fd = open(strPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, (off_t)dwBytes + 1048576) != 0) {
        close(fd);
        return 0;
    }
    std::vector<uint8_t> buf(131072, 0x5A);
    auto t0 = std::chrono::steady_clock::now();
    Size_t off = 0;
    if (bPerRecord) {
        for (; off < dwBytes; off += dwSize)
            if (pwrite(fd, buf.data(), dwSize, (off_t)off) != (ssize_t)dwSize || fdatasync(fd) != 0)
                break;
    } else {
        for (; off < dwBytes; off += buf.size())
            if (pwrite(fd, buf.data(), buf.size(), (off_t)off) != (ssize_t)buf.size() || fdatasync(fd) != 0)
                break;
    }
    double d = BenchSecondsSince(t0);
    close(fd);
    return d;
}

double serial_scan(Lsn_t lsnStart, Size64_t *pdwBytes)
{
    std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
    auto t0 = std::chrono::steady_clock::now();
    log_read_buffer_invalidate();
    Handle_t h = LOGOpenScan(lsnStart);
    Size32_t n;
    Lsn_t lsn;
    Size64_t total = 0;
    while (LOGReadNext(h, buf.data(), &n, &lsn))
        total += n;
    LOGCloseScan(h);
    *pdwBytes = total;
    return BenchSecondsSince(t0);
}

double parallel_scan(Lsn_t lsnStart, Size64_t *pdwBytes)
{
    auto t0 = std::chrono::steady_clock::now();
    Handle_t h = LOGOpenParallelScan(lsnStart);
    Size64_t total = 0;
    Caddr_t s, sLast = nullptr;
    Size32_t n;
    Lsn_t lsn;
    Handle_t hCv;
    Count32_t dwCount;
    Count_t k = 0;
    for (;;) {
        if (!LOGParallelScanReadNext(h, &s, &n, &lsn, &hCv, &dwCount)) {
            if (n == 1 && ELOGGetLastError() == LOGERR_PARALLEL_WAIT && sLast != nullptr) {
                LOGParallelScanFreeMem(h, sLast);
                continue;
            }
            break;
        }
        total += n;
        sLast = s;
        if (++k % 256 == 0)
            LOGParallelScanFreeMem(h, s);
    }
    LOGCloseParallelScan(h);
    *pdwBytes = total;
    return BenchSecondsSince(t0);
}

// Plain O_DIRECT reads of the log files in 128 KiB requests; seconds.
double plain_read(Size64_t dwBytes)
{
    auto t0 = std::chrono::steady_clock::now();
    Caddr_t b = OSVirtualAlloc(131072);
    Size64_t done = 0;
    for (const std::string &p : g_vLogPaths) {
        int fd = open(p.c_str(), O_RDONLY | O_DIRECT);
        for (off_t off = 0; fd >= 0 && done < dwBytes; off += 131072) {
            ssize_t r = pread(fd, b, 131072, off);
            if (r <= 0)
                break;
            done += (Size64_t)r;
        }
        if (fd >= 0)
            close(fd);
    }
    OSVirtualFree(b);
    return BenchSecondsSince(t0);
}

// Records for the scans: transaction records (a 24-byte header, one change
// vector) of 8 KiB.
Lsn_t write_scan_records(Size64_t dwBytes)
{
    std::vector<uint8_t> r(8192, 0);
    kv_put_le32(r.data() + 4, (Uint32_t)(r.size() - 24));
    kv_put_le32(r.data() + 24, 1);
    kv_put_le16(r.data() + 28, 1);
    kv_put_le16(r.data() + 30, (Uint16_t)(r.size() - 24 - 9));
    r[32] = 69;
    for (size_t i = 33; i < r.size(); ++i)
        r[i] = (uint8_t)(i * 131);
    Lsn_t first = 0;
    for (Size64_t done = 0; done < dwBytes; done += r.size()) {
        Lsn_t lsn = LOGWrite(r.data(), (Size32_t)r.size());
        if (first == 0)
            first = lsn;
    }
    LOGFlush(0);
    return first;
}

} // namespace

int main(int argc, char **argv)
{
    g_strDir = std::string(argc > 1 ? argv[1] : ".") + "/log_bench";
    // Compression off for the whole run: the records are measured as written.
    DB_CFG_LOG_COMPRESS_ENABLED = 0;
    g_vLogPaths = BenchLogStart(g_strDir, "lb.ctrl", "LOGBENCH", 262145); // 128 MiB log files
    if (!LOGOpen(FALSE) || !LOGReset(0, FALSE)) {
        fprintf(stderr, "cannot open the log: %s\n", ELOGGetLastErrorMsg());
        return 1;
    }
    printf("redo log, %s (compression off)\n", g_strDir.c_str());
    struct Case {
        int nWriters;
        Size32_t dwSize;
        int nRecords;
    };
    for (const Case &c : {Case{1, 100, 300}, Case{1, 8192, 300}, Case{8, 100, 300}, Case{8, 8192, 300}}) {
        Size_t dwBytes = (Size_t)c.nWriters * c.nRecords * c.dwSize;
        Count_t dwFlushes = 0;
        // A log file opened for synchronous writes syncs at every write
        // request: both count as device syncs.
        Uint64_t lwSync0 = log_load64(&logStat.lwLogSync) + log_load64(&logStat.lwLogWrite);
        BenchPair pair = BenchAbba(
            6, [&] { return plain_round(dwBytes, c.dwSize, c.nWriters == 1); },
            [&] { return log_round(c.nWriters, c.dwSize, c.nRecords, &dwFlushes); });
        char szWhat[96];
        snprintf(szWhat, sizeof szWhat, "write+flush %d writer(s) %u B", c.nWriters, c.dwSize);
        // Ratio = plain time / log time: the log's rate as a share of plain.
        BenchPrint(szWhat, pair, c.nWriters == 8 ? 0.9 : 0, c.nWriters == 1 ? "plain/rec" : "plain/seq",
                   "log");
        double dMB = (double)dwBytes / 1048576.0 / BenchMedian(pair.aSecondsB);
        double dSyncs = (double)(log_load64(&logStat.lwLogSync) + log_load64(&logStat.lwLogWrite) - lwSync0) /
                        (double)(dwFlushes ? dwFlushes : 1);
        printf("    log %.2f MB/s of records, %.3f device syncs (synchronous writes and file syncs) per "
               "LOGFlush\n",
               dMB, dSyncs);
    }
    Size64_t dwScanBytes = 96ull << 20;
    Lsn_t first = write_scan_records(dwScanBytes);
    Size64_t dwSerialBytes = 0, dwParBytes = 0;
    BenchPair scan = BenchAbba(
        6, [&] { return plain_read(dwScanBytes); }, [&] { return serial_scan(first, &dwSerialBytes); });
    BenchPrint("serial scan vs plain O_DIRECT read", scan, 0.8, "plain", "scan");
    printf("    serial scan %.1f MB/s of records\n",
           (double)dwSerialBytes / 1048576.0 / BenchMedian(scan.aSecondsB));
    DB_CFG_LOG_PARALLEL_READ_TREAD_NUMBER = 4;
    DB_CFG_LOG_SINGLE_READ_BLOCKS = 20480;
    BenchPair par = BenchAbba(
        6, [&] { return serial_scan(first, &dwSerialBytes); },
        [&] { return parallel_scan(first, &dwParBytes); });
    BenchPrint("parallel scan (4 readers) vs serial", par, 2.0, "serial", "parallel");
    printf("    parallel scan %.1f MB/s of records\n",
           (double)dwParBytes / 1048576.0 / BenchMedian(par.aSecondsB));
    LOGClose();
    LOGDismount();
    LOGShutdown();
    CRFDismount();
    CRFShutdown();
    OSDestroy();
    return 0;
}
