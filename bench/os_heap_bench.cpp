// Heap allocation speed: OSAllocHeap/OSFreeHeap pairs against malloc/free,
// 16 B to 64 KiB, with 1 and 8 engine threads.  Each thread allocates a
// batch of 32 blocks and frees them again; the figure is wall-clock
// nanoseconds per alloc/free pair, per thread.  Private: each thread's own
// "OSLocalHeap"; shared: all threads on "OSGlobalHeap" (serialised).
// Prints figures only; goals: the private heap no slower than malloc for
// small sizes.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/threadvar.h"
#include "src/os/os_heap.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"

namespace {

enum Kind { KIND_MALLOC, KIND_PRIVATE, KIND_SHARED };
constexpr int kBatch = 32;

struct Job {
    Kind kind;
    Size_t size;
    long pairs;
    std::atomic<int> *ready;
    std::atomic<bool> *go;
    double ns;
};

double run_pairs(Kind kind, Size_t size, long pairs)
{
    void *blocks[kBatch];
    Handle_t h = kind == KIND_PRIVATE ? gt_Vars->hPrivateHeap : OS_g_hGlobalHeap;
    auto t0 = std::chrono::steady_clock::now();
    for (long done = 0; done < pairs; done += kBatch) {
        for (int i = 0; i < kBatch; i++) {
            void *p = kind == KIND_MALLOC ? malloc(size) : OSAllocHeap(h, size);
            *static_cast<volatile char *>(p) = (char)i;
            blocks[i] = p;
        }
        for (int i = kBatch - 1; i >= 0; i--) {
            if (kind == KIND_MALLOC)
                free(blocks[i]);
            else
                OSFreeHeap(blocks[i]);
        }
    }
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)pairs;
}

void *thread_body(void *arg)
{
    Job *j = static_cast<Job *>(arg);
    run_pairs(j->kind, j->size, j->pairs / 10); // warm up
    j->ready->fetch_add(1);
    while (!j->go->load())
        sched_yield();
    j->ns = run_pairs(j->kind, j->size, j->pairs);
    return nullptr;
}

double measure(Kind kind, Size_t size, int threads, long pairs)
{
    Job jobs[8];
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Thread_t ids[8];
    for (int t = 0; t < threads; t++) {
        jobs[t] = Job{kind, size, pairs, &ready, &go, 0};
        ids[t] = OSCreateThread(thread_body, &jobs[t], 0, "heap_bench");
        if (ids[t] == 0) {
            fprintf(stderr, "cannot start a thread\n");
            exit(1);
        }
    }
    while (ready.load() < threads)
        sched_yield();
    go = true;
    double sum = 0;
    for (int t = 0; t < threads; t++) {
        OSWaitThreadToFinish(ids[t]);
        sum += jobs[t].ns;
    }
    return sum / threads;
}

} // namespace

int main()
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    if (!OSInitialize()) {
        fprintf(stderr, "OSInitialize failed\n");
        return 1;
    }
    const Size_t sizes[] = {16, 64, 256, 1024, 4096, 8128, 16384, 65536};
    printf("ns per alloc/free pair (batches of %d), per thread\n", kBatch);
    printf("%8s | %8s %8s %8s | %8s %8s %8s\n", "size", "malloc1", "priv1", "shared1", "malloc8", "priv8",
           "shared8");
    for (Size_t s : sizes) {
        long pairs = s <= 8128 ? 1000000 : 200000;
        double m1 = measure(KIND_MALLOC, s, 1, pairs);
        double p1 = measure(KIND_PRIVATE, s, 1, pairs);
        double g1 = measure(KIND_SHARED, s, 1, pairs);
        double m8 = measure(KIND_MALLOC, s, 8, pairs / 4);
        double p8 = measure(KIND_PRIVATE, s, 8, pairs / 4);
        double g8 = measure(KIND_SHARED, s, 8, pairs / 20);
        printf("%8zu | %8.1f %8.1f %8.1f | %8.1f %8.1f %8.1f\n", (size_t)s, m1, p1, g1, m8, p8, g8);
    }
    OSDestroy();
    return 0;
}
