// Heap allocation speed: OSAllocHeap/OSFreeHeap against malloc/free, on
// engine threads (1 and 8 at once), each thread on its own private heap
// ("OSLocalHeap"), as engine threads allocate.
//
// Two patterns, each a side-by-side pair in balanced rounds (bench_abba.h),
// ratio = malloc's time / the heap's time (1.0 or more: the heap is as fast
// or faster):
//   pair   allocate one block, touch it, free it, again and again: the goal
//          figures (16 KiB and 64 KiB, 1 and 8 threads, ratio >= 1.0); small
//          sizes are printed beside them;
//   batch  allocate 32 blocks, then free them newest first: printed only.
//          A batch of 16 KiB or 64 KiB blocks needs several chunks (256 KiB
//          each); a heap keeps one wholly free chunk as its spare, so each
//          batch still maps the others anew.
//
//   bench_os_heap_bench [rounds]
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_abba.h"
#include "os/threadvar.h"
#include "src/os/os_heap.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"

namespace {

enum Kind { KIND_MALLOC, KIND_PRIVATE };
constexpr int kBatch = 32;

struct Job {
    Kind kind;
    Size_t size;
    long pairs;
    bool bBatch;
    std::atomic<int> *ready;
    std::atomic<bool> *go;
};

inline void *alloc_one(Kind kind, Handle_t h, Size_t size)
{
    void *p = kind == KIND_MALLOC ? malloc(size) : OSAllocHeap(h, size);
    *static_cast<volatile char *>(p) = 1;
    return p;
}

inline void free_one(Kind kind, void *p)
{
    if (kind == KIND_MALLOC)
        free(p);
    else
        OSFreeHeap(p);
}

void run_pairs(const Job &j)
{
    Handle_t h = gt_Vars->hPrivateHeap;
    if (!j.bBatch) {
        for (long n = 0; n < j.pairs; n++)
            free_one(j.kind, alloc_one(j.kind, h, j.size));
        return;
    }
    void *blocks[kBatch];
    for (long done = 0; done < j.pairs; done += kBatch) {
        for (int i = 0; i < kBatch; i++)
            blocks[i] = alloc_one(j.kind, h, j.size);
        for (int i = kBatch - 1; i >= 0; i--)
            free_one(j.kind, blocks[i]);
    }
}

void *thread_body(void *arg)
{
    Job *j = static_cast<Job *>(arg);
    Job warm = *j;
    warm.pairs = j->pairs / 10 + kBatch;
    run_pairs(warm);
    j->ready->fetch_add(1);
    while (!j->go->load())
        sched_yield();
    run_pairs(*j);
    return nullptr;
}

// Seconds until every thread has done its pairs.
double measure(Kind kind, Size_t size, int threads, long pairs, bool bBatch)
{
    Job jobs[8];
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Thread_t ids[8];
    for (int t = 0; t < threads; t++) {
        jobs[t] = Job{kind, size, pairs, bBatch, &ready, &go};
        ids[t] = OSCreateThread(thread_body, &jobs[t], 0, "heap_bench");
        if (ids[t] == 0) {
            fprintf(stderr, "cannot start a thread\n");
            exit(1);
        }
    }
    while (ready.load() < threads)
        sched_yield();
    auto t0 = std::chrono::steady_clock::now();
    go = true;
    for (int t = 0; t < threads; t++)
        OSWaitThreadToFinish(ids[t]);
    return BenchSecondsSince(t0);
}

void figure(Size_t size, int threads, bool bBatch, int nRounds, double dGoal)
{
    long pairs = bBatch ? (size <= 8128 ? 640000 : 32000) : 3000000;
    if (threads > 1)
        pairs /= 2;
    BenchPair r = BenchAbba(
        nRounds, [&] { return measure(KIND_MALLOC, size, threads, pairs, bBatch); },
        [&] { return measure(KIND_PRIVATE, size, threads, pairs, bBatch); });
    char what[96];
    snprintf(what, sizeof(what), "%s %6zu B x %d thread%s", bBatch ? "batch" : "pair ", (size_t)size, threads,
             threads > 1 ? "s" : "");
    BenchPrint(what, r, dGoal, "malloc", "heap");
    printf("%40s ns per pair: malloc %.1f, heap %.1f\n", "", BenchMedian(r.aSecondsA) * 1e9 / (double)pairs,
           BenchMedian(r.aSecondsB) * 1e9 / (double)pairs);
}

} // namespace

int main(int argc, char **argv)
{
    int nRounds = argc > 1 ? atoi(argv[1]) : 7;
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (!OSInitialize()) {
        fprintf(stderr, "OSInitialize failed\n");
        return 1;
    }
    printf("heap against malloc, ratio = malloc time / heap time, %d rounds (first dropped)\n", nRounds);
    for (int threads : {1, 8}) {
        for (Size_t s : {Size_t(16384), Size_t(65536)})
            figure(s, threads, false, nRounds, 1.0);
    }
    for (int threads : {1, 8}) {
        for (Size_t s : {Size_t(64), Size_t(1024), Size_t(8128)})
            figure(s, threads, false, nRounds, 0);
        for (Size_t s : {Size_t(64), Size_t(8128), Size_t(16384), Size_t(65536)})
            figure(s, threads, true, nRounds, 0);
    }
    OSDestroy();
    return 0;
}
