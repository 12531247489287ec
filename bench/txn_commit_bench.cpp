// Commit figures, side by side: 1, 8 and 32 threads each committing
// transactions of one small change (one 100-byte change vector, the commit
// time point, a flush of the log up to the record, group commit by the
// log's flush thread), against one thread's pwrite + fdatasync of 128 bytes
// per commit on the same disk. The ratio is the commit rate as a multiple of
// that fdatasync rate; the goal for 8 threads is 4x or better.
//
//   bench_txn_commit_bench DIR
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_abba.h"
#include "bench/bench_log.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "src/storage/txn/txn.h"

namespace {

std::string g_strDir;

// A lock list is all a commit of these transactions needs of the lock
// manager: one record per transaction, freed at commit.
struct BenchLockList {
    AcXid_t aXid;
};
LockListP_t init_list(AcXid_t aXid)
{
    return reinterpret_cast<LockListP_t>(new BenchLockList{aXid});
}
Bool_t release_list(LockListP_t p)
{
    delete reinterpret_cast<BenchLockList *>(p);
    return TRUE;
}

struct CommitterArg {
    int nCommits;
    std::atomic<int> *pFailed;
};

void *committer(void *p)
{
    CommitterArg *a = static_cast<CommitterArg *>(p);
    Uint8_t content[100];
    memset(content, 0x3C, sizeof content);
    PageIdPart_t pip;
    pip.QuadPart = 0;
    pip.wFileId = 2;
    for (int i = 0; i < a->nCommits; ++i) {
        AcXid_t x = TMStartTransaction(nullptr);
        pip.dwPageId = (Uint32_t)i;
        if (x.dwQuadPart == INVALID_ACXID ||
            TMWriteRedoLog(x, pip, nullptr, (LogType_t)66, content, sizeof content) == 0 ||
            !TMCommitTransactionFunc(x))
            a->pFailed->fetch_add(1);
    }
    return nullptr;
}

// nThreads committers, nCommits each; seconds.
double commit_round(int nThreads, int nCommits, std::atomic<int> *pFailed)
{
    std::vector<CommitterArg> args(nThreads, CommitterArg{nCommits, pFailed});
    std::vector<Thread_t> ids(nThreads);
    auto t0 = std::chrono::steady_clock::now();
    for (int t = 0; t < nThreads; ++t)
        ids[t] = OSCreateThread(committer, &args[t], 0, "txn_bench_committer");
    for (int t = 0; t < nThreads; ++t)
        OSWaitThreadToFinish(ids[t]);
    double d = BenchSecondsSince(t0);
    Lsn_t last = 0;
    LOGGetLastLsn(&last);
    LOGSetRestartLsn(last); // the buffer pool would move it on
    return d;
}

// One thread: pwrite 128 bytes + fdatasync, nSyncs times; seconds.
double plain_round(int nSyncs)
{
    std::string strPath = g_strDir + "/plain.dat";
    int fd = open(strPath.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0)
        return 0;
    if (ftruncate(fd, (off_t)nSyncs * 512 + 4096) != 0) {
        close(fd);
        return 0;
    }
    std::vector<uint8_t> buf(128, 0x5A);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < nSyncs; ++i)
        if (pwrite(fd, buf.data(), buf.size(), (off_t)i * 512) != (ssize_t)buf.size() || fdatasync(fd) != 0)
            break;
    double d = BenchSecondsSince(t0);
    close(fd);
    return d;
}

} // namespace

int main(int argc, char **argv)
{
    g_strDir = std::string(argc > 1 ? argv[1] : ".") + "/txn_bench";
    (void)BenchLogStart(g_strDir, "tb.ctrl", "TXNBENCH", 131073); // 64 MiB log files
    TMServices_t svc = {};
    svc.pfnInitLockList = init_list;
    svc.pfnReleaseLockList = release_list;
    svc.pfnFlushAll = [](void) -> Bool_t { return TRUE; }; // no buffer pool: no page to write
    TMSetServices(&svc);
    if (!LOGOpen(FALSE) || !LOGReset(0, FALSE) || !TMStartup() || !TMMount() ||
        !TMOpen(FALSE, FALSE, FALSE)) {
        fprintf(stderr, "cannot open: %s\n", ELOGGetLastErrorMsg());
        return 1;
    }
    printf("commits of one 100-byte change, %s\n", g_strDir.c_str());
    std::atomic<int> nFailed{0};
    for (int nThreads : {1, 8, 32}) {
        const int nCommits = nThreads == 1 ? 200 : (nThreads == 8 ? 100 : 40);
        const int nTotal = nThreads * nCommits;
        BenchPair pair = BenchAbba(
            6, [&] { return plain_round(nTotal); },
            [&] { return commit_round(nThreads, nCommits, &nFailed); });
        char szWhat[96];
        snprintf(szWhat, sizeof szWhat, "commits, %d thread(s), vs 1 thread's fdatasync", nThreads);
        BenchPrint(szWhat, pair, nThreads == 8 ? 4.0 : 0, "fdatasync", "commit");
        printf("    %.0f commits/s against %.0f fdatasync/s\n", nTotal / BenchMedian(pair.aSecondsB),
               nTotal / BenchMedian(pair.aSecondsA));
    }
    if (nFailed.load() != 0)
        printf("%d commits failed\n", nFailed.load());
    TMClose(0, TRUE);
    TMDismount();
    TMShutdown();
    LOGClose();
    LOGDismount();
    LOGShutdown();
    CRFDismount();
    CRFShutdown();
    OSDestroy();
    return nFailed.load() != 0;
}
