// A buffer pool for the benchmarks: the pool's services played by
// stand-ins (file 0 served from one handle, a log that is always flushed,
// a log end the benchmark may move), the pool started and stopped, and the
// plain side most pool figures are measured against: pwrite of the same
// pages one by one plus one fdatasync.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_abba.h"
#include "os/bytes.h"
#include "src/os/os_file.h"
#include "src/os/os_rlock.h"
#include "src/os/os_vmem.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"

// The data file the pool reads and writes as file 0.
inline Handle_t &BenchPoolFile()
{
    static Handle_t h = nullptr;
    return h;
}
// The log's end as the pool sees it.
inline std::atomic<Lsn_t> &BenchPoolLsnEnd()
{
    static std::atomic<Lsn_t> lsn{512};
    return lsn;
}

inline Handle_t BenchPoolHandle(Id16_t wFileId)
{
    return wFileId == 0 ? BenchPoolFile() : nullptr;
}
inline Bool_t BenchPoolFlushLog(Lsn_t)
{
    return TRUE;
}
inline Lsn_t BenchPoolLastLsn(void)
{
    return BenchPoolLsnEnd().load();
}
inline Bool_t BenchPoolSetRestart(Lsn_t)
{
    return TRUE;
}
inline void BenchPoolBwr(const BWRLog_t *, Count_t) {}

// The pool over file 0 with dwPages frames, started, mounted and opened;
// false when a step fails.
inline bool BenchPoolStart(Handle_t hFile, Count_t dwPages)
{
    BenchPoolFile() = hFile;
    DB_CFG_BUF_DATA_BUFFER_PAGES = dwPages;
    BUFHooks_t h{};
    h.fnGetFileHandle = BenchPoolHandle;
    h.fnFlushLog = BenchPoolFlushLog;
    h.fnGetLastLsn = BenchPoolLastLsn;
    h.fnSetRestartLsn = BenchPoolSetRestart;
    h.fnWriteBWRLog = BenchPoolBwr;
    BUFSetHooks(&h);
    return BUFStartup() && BUFMount() && BUFOpen();
}

inline void BenchPoolStop(void)
{
    BUFDPDestory();
    BUFClose();
    BUFDismount();
    BUFShutdown();
    BUFSetHooks(nullptr);
}

// Seconds to pwrite pages 0 to dwPages - 1 of the file one by one (each a
// heap data page with a mark that changes every round) and fdatasync once.
inline double BenchPlainWrite(const std::string &strPath, Count32_t dwPages, Uint32_t dwRound)
{
    int fd = open(strPath.c_str(), O_RDWR | O_DIRECT);
    if (fd < 0)
        fd = open(strPath.c_str(), O_RDWR);
    if (fd < 0) {
        perror(strPath.c_str());
        exit(1);
    }
    Caddr_t s = OSVirtualAlloc(PAGE_SIZE_DATA);
    memset(s, 0, PAGE_SIZE_DATA);
    s[44] = 19;
    auto t0 = std::chrono::steady_clock::now();
    for (Id32_t p = 0; p < dwPages; p++) {
        kv_put_le32(s + 100, p ^ dwRound);
        if (pwrite(fd, s, PAGE_SIZE_DATA, (off_t)p * PAGE_SIZE_DATA) != (ssize_t)PAGE_SIZE_DATA) {
            perror("pwrite");
            exit(1);
        }
    }
    fdatasync(fd);
    double d = BenchSecondsSince(t0);
    OSVirtualFree(s);
    close(fd);
    return d;
}
