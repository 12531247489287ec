// One level-1 zlib stream compressed by several threads: see ss_pdeflate.h.
//
// Pieces live in a ring of slots.  The caller's thread fills the slot at
// dwFill, hands it to the workers (or deflates it itself with one thread)
// and passes finished slots to the sink from dwDrain on, in ring order, so
// the output keeps the input's order.  A slot's states:
//   FREE -> FILLING (caller) -> QUEUED (caller) -> BUSY (worker)
//        -> DONE (worker) -> FREE (caller, after the sink took its output)
// Every state change happens under mtx; the caller writes a slot's input
// only while it is FILLING, a worker writes its output only while BUSY.
#include "src/control/ss/ss_pdeflate.h"

#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "src/control/ss/ss_service.h"

namespace {

enum SSSlotState_t { SS_SLOT_FREE, SS_SLOT_FILLING, SS_SLOT_QUEUED, SS_SLOT_BUSY, SS_SLOT_DONE };

// zlib header of a level-1 stream with a 32 KiB window.
const Uint8_t SS_m_abyZlibHeader[2] = {0x78, 0x01};

struct SSSlot {
    Uint8_t *sIn = nullptr;  // SS_PDEFLATE_WINDOW bytes of dictionary room, then the piece
    Uint32_t dwDict = 0;     // dictionary bytes, ending where the piece starts
    Uint32_t dwLen = 0;      // piece bytes
    bool bLast = false;      // ends the stream
    Uint8_t *sOut = nullptr; // raw deflate output
    Uint32_t dwOutCap = 0;
    Uint32_t dwOut = 0;
    Uint32_t dwAdler = 0; // Adler-32 of the piece
    bool bFailed = false;
    SSSlotState_t eState = SS_SLOT_FREE;
};

Uint32_t ss_out_bound(void)
{
    // A level-1 deflate of one piece, plus the sync-flush marker and some
    // room; a piece that still needs more grows its buffer.
    return SS_PDEFLATE_PIECE + SS_PDEFLATE_PIECE / 64 + 1024;
}

Bool_t ss_raw_deflater_init(z_stream *pz)
{
    memset(pz, 0, sizeof(*pz));
    return deflateInit2(pz, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK ? TRUE : FALSE;
}

// Deflates one piece into its slot's output; FALSE on a zlib failure or
// when the output cannot grow.
bool ss_deflate_piece(z_stream *pz, SSSlot *ps)
{
    if (deflateReset(pz) != Z_OK)
        return false;
    if (ps->dwDict > 0 &&
        deflateSetDictionary(pz, ps->sIn + SS_PDEFLATE_WINDOW - ps->dwDict, ps->dwDict) != Z_OK)
        return false;
    ps->dwAdler = (Uint32_t)adler32(adler32(0, nullptr, 0), ps->sIn + SS_PDEFLATE_WINDOW, ps->dwLen);
    pz->next_in = ps->sIn + SS_PDEFLATE_WINDOW;
    pz->avail_in = ps->dwLen;
    ps->dwOut = 0;
    const int nFlush = ps->bLast ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
        if (ps->dwOut == ps->dwOutCap) {
            Uint32_t dwCap = ps->dwOutCap * 2;
            Uint8_t *s = static_cast<Uint8_t *>(realloc(ps->sOut, dwCap));
            if (s == nullptr)
                return false;
            ps->sOut = s;
            ps->dwOutCap = dwCap;
        }
        pz->next_out = ps->sOut + ps->dwOut;
        pz->avail_out = ps->dwOutCap - ps->dwOut;
        int rc = deflate(pz, nFlush);
        ps->dwOut = ps->dwOutCap - pz->avail_out;
        if (rc == Z_STREAM_END)
            return ps->bLast;
        // Z_BUF_ERROR with output room left means no progress is possible.
        if (rc != Z_OK && !(rc == Z_BUF_ERROR && pz->avail_out == 0))
            return false;
        // A sync flush is complete once deflate leaves output room unused.
        if (!ps->bLast && pz->avail_in == 0 && pz->avail_out > 0)
            return true;
    }
}

} // namespace

struct tagSSPDeflate {
    Count32_t dwThreads = 1;
    SSPDeflateSink_t fnSink = nullptr;
    std::vector<SSSlot> aSlots;
    Count32_t dwFill = 0;  // the slot being filled
    Count32_t dwDrain = 0; // the oldest slot not yet given to the sink
    Uint32_t dwAdler = 1;  // Adler-32 of the input given to the sink so far
    bool bHeaderSent = false;
    bool bFinished = false;
    Uint32_t dwError = SS_OK; // sticky
    z_stream zCaller{};       // the caller's deflater, for one thread
    bool bCallerReady = false;

    std::mutex mtx;
    std::condition_variable cvWork; // a piece was queued, or stop
    std::condition_variable cvDone; // a piece is done
    std::deque<Count32_t> qWork;    // queued slots, oldest first
    bool bStop = false;
    std::vector<std::thread> aWorkers;
    std::vector<z_stream> aWorkerZ;
    Count32_t dwWorkerZReady = 0;
};

namespace {

void ss_worker_main(SSPDeflate_t *p, Count32_t dwIndex)
{
    z_stream *pz = &p->aWorkerZ[dwIndex];
    std::unique_lock<std::mutex> lk(p->mtx);
    for (;;) {
        p->cvWork.wait(lk, [p] { return p->bStop || !p->qWork.empty(); });
        if (p->bStop)
            return;
        Count32_t i = p->qWork.front();
        p->qWork.pop_front();
        SSSlot *ps = &p->aSlots[i];
        KV_ASSERT(ps->eState == SS_SLOT_QUEUED);
        ps->eState = SS_SLOT_BUSY;
        lk.unlock();
        bool bOk = ss_deflate_piece(pz, ps);
        lk.lock();
        ps->bFailed = !bOk;
        ps->eState = SS_SLOT_DONE;
        p->cvDone.notify_all();
    }
}

// Starts the workers at the first full piece; FALSE when none could be had
// (the caller then deflates every piece itself).
bool ss_start_workers(SSPDeflate_t *p)
{
    p->aWorkerZ.resize(p->dwThreads);
    for (; p->dwWorkerZReady < p->dwThreads; p->dwWorkerZReady++)
        if (!ss_raw_deflater_init(&p->aWorkerZ[p->dwWorkerZReady]))
            return false;
    try {
        for (Count32_t i = 0; i < p->dwThreads; i++)
            p->aWorkers.emplace_back(ss_worker_main, p, i);
    } catch (const std::system_error &) {
        // Fewer workers than asked still serve; none at all means the caller
        // does the work.
    }
    return !p->aWorkers.empty();
}

// Slot buffers given back by ended compressors, kept for the next one: a
// backup writes one object after another, and mapping and unmapping 2 MiB
// per slot and object would cost more than small objects take to compress.
struct SSSlotMem {
    Uint8_t *sIn;
    Uint8_t *sOut;
    Uint32_t dwOutCap;
};
// Plain static storage, so the kept buffers stay reachable to the end.
std::mutex SS_m_mtxSpare;
SSSlotMem SS_m_aSpare[2 * SS_PDEFLATE_MAX_THREADS];
Count32_t SS_m_dwSpare = 0;

bool ss_slot_ready(SSSlot *ps)
{
    if (ps->sIn == nullptr) {
        std::lock_guard<std::mutex> lk(SS_m_mtxSpare);
        if (SS_m_dwSpare > 0) {
            const SSSlotMem &m = SS_m_aSpare[--SS_m_dwSpare];
            ps->sIn = m.sIn;
            ps->sOut = m.sOut;
            ps->dwOutCap = m.dwOutCap;
            return true;
        }
    }
    if (ps->sIn == nullptr)
        ps->sIn = static_cast<Uint8_t *>(malloc(SS_PDEFLATE_WINDOW + SS_PDEFLATE_PIECE));
    if (ps->sOut == nullptr) {
        ps->dwOutCap = ss_out_bound();
        ps->sOut = static_cast<Uint8_t *>(malloc(ps->dwOutCap));
    }
    return ps->sIn != nullptr && ps->sOut != nullptr;
}

// Keeps a slot's buffers for later compressors, up to the slots of one
// compressor of the default's most threads; frees the rest.
void ss_slot_release(SSSlot *ps)
{
    if (ps->sIn != nullptr && ps->sOut != nullptr) {
        std::lock_guard<std::mutex> lk(SS_m_mtxSpare);
        if (SS_m_dwSpare < 2 * SS_PDEFLATE_MAX_THREADS) {
            SS_m_aSpare[SS_m_dwSpare++] = {ps->sIn, ps->sOut, ps->dwOutCap};
            ps->sIn = ps->sOut = nullptr;
        }
    }
    free(ps->sIn);
    free(ps->sOut);
    ps->sIn = ps->sOut = nullptr;
}

Uint32_t ss_fail(SSPDeflate_t *p, Uint32_t dwRc)
{
    if (p->dwError == SS_OK)
        p->dwError = dwRc;
    return p->dwError;
}

// Gives the oldest slot's output to the sink once it is done.  With bWait
// it waits for the slot; without, a slot still at work is left.  *pbMoved
// says whether a slot was drained.
Uint32_t ss_drain_one(SSPDeflate_t *p, bool bWait, bool *pbMoved)
{
    *pbMoved = false;
    SSSlot *ps = &p->aSlots[p->dwDrain];
    {
        std::unique_lock<std::mutex> lk(p->mtx);
        if (ps->eState == SS_SLOT_FREE || ps->eState == SS_SLOT_FILLING)
            return SS_OK; // nothing handed over
        if (ps->eState != SS_SLOT_DONE) {
            if (!bWait)
                return SS_OK;
            p->cvDone.wait(lk, [ps] { return ps->eState == SS_SLOT_DONE; });
        }
    }
    if (ps->bFailed)
        return ss_fail(p, SS_ERR_COMPRESS);
    Uint32_t dwRc = SS_OK;
    if (!p->bHeaderSent) {
        dwRc = p->fnSink(SS_m_abyZlibHeader, sizeof(SS_m_abyZlibHeader));
        p->bHeaderSent = true;
    }
    if (dwRc == SS_OK && ps->dwOut > 0)
        dwRc = p->fnSink(ps->sOut, ps->dwOut);
    if (dwRc != SS_OK)
        return ss_fail(p, dwRc);
    p->dwAdler = (Uint32_t)adler32_combine(p->dwAdler, ps->dwAdler, (z_off_t)ps->dwLen);
    if (ps->bLast) {
        Uint8_t abyTrailer[4];
        kv_put_be32(abyTrailer, p->dwAdler);
        dwRc = p->fnSink(abyTrailer, sizeof(abyTrailer));
        if (dwRc != SS_OK)
            return ss_fail(p, dwRc);
    }
    {
        std::lock_guard<std::mutex> lk(p->mtx);
        ps->eState = SS_SLOT_FREE;
        ps->dwLen = 0;
        ps->dwDict = 0;
    }
    p->dwDrain = (p->dwDrain + 1) % (Count32_t)p->aSlots.size();
    *pbMoved = true;
    return SS_OK;
}

// Hands the filling slot over (to the workers, or deflates it here).  A
// piece that does not end the stream passes its last 32 KiB on to the next
// slot, which becomes the filling one once the sink has taken its old
// output.
Uint32_t ss_submit(SSPDeflate_t *p, bool bLast)
{
    Count32_t n = (Count32_t)p->aSlots.size();
    SSSlot *ps = &p->aSlots[p->dwFill];
    ps->bLast = bLast;
    // The workers start with the first full piece; a stream of one piece is
    // deflated here.
    if (!bLast && p->dwThreads > 1 && p->aWorkers.empty() && !ss_start_workers(p))
        p->dwThreads = 1;
    if (p->aWorkers.empty()) {
        if (!p->bCallerReady) {
            if (!ss_raw_deflater_init(&p->zCaller))
                return ss_fail(p, SS_ERR_COMPRESS);
            p->bCallerReady = true;
        }
        ps->bFailed = !ss_deflate_piece(&p->zCaller, ps);
        std::lock_guard<std::mutex> lk(p->mtx);
        ps->eState = SS_SLOT_DONE;
    } else {
        std::lock_guard<std::mutex> lk(p->mtx);
        ps->eState = SS_SLOT_QUEUED;
        p->qWork.push_back(p->dwFill);
        p->cvWork.notify_one();
    }
    if (bLast)
        return SS_OK;

    Count32_t dwNext = (p->dwFill + 1) % n;
    SSSlot *pn = &p->aSlots[dwNext];
    // Waits for the ring to have room: the next slot is the oldest in flight
    // when the ring is full.
    for (;;) {
        std::unique_lock<std::mutex> lk(p->mtx);
        if (pn->eState == SS_SLOT_FREE)
            break;
        lk.unlock();
        bool bMoved = false;
        Uint32_t dwRc = ss_drain_one(p, true, &bMoved);
        if (dwRc != SS_OK)
            return dwRc;
        KV_ASSERT(bMoved);
    }
    if (!ss_slot_ready(pn))
        return ss_fail(p, SS_ERR_COMPRESS);
    // The piece just handed over is full and only read from now on.
    memcpy(pn->sIn, ps->sIn + SS_PDEFLATE_PIECE, SS_PDEFLATE_WINDOW);
    {
        std::lock_guard<std::mutex> lk(p->mtx);
        pn->dwDict = SS_PDEFLATE_WINDOW;
        pn->dwLen = 0;
        pn->eState = SS_SLOT_FILLING;
    }
    p->dwFill = dwNext;
    // Output that is ready goes on at once (a pipe's reader sees it early).
    bool bMoved = true;
    while (bMoved) {
        Uint32_t dwRc = ss_drain_one(p, false, &bMoved);
        if (dwRc != SS_OK)
            return dwRc;
    }
    return SS_OK;
}

} // namespace

Count32_t ss_pdeflate_default_threads(void)
{
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    if (n < 1)
        n = 1;
    if (n > (long)SS_PDEFLATE_MAX_THREADS)
        n = SS_PDEFLATE_MAX_THREADS;
    return (Count32_t)n;
}

SSPDeflate_t *ss_pdeflate_create(Count32_t dwThreads, SSPDeflateSink_t fnSink)
{
    if (fnSink == nullptr)
        return nullptr;
    SSPDeflate_t *p = new (std::nothrow) SSPDeflate_t;
    if (p == nullptr)
        return nullptr;
    p->dwThreads = dwThreads == 0 ? ss_pdeflate_default_threads() : dwThreads;
    p->fnSink = fnSink;
    // Two slots per thread keep every worker busy while the caller fills the
    // next piece and the sink writes the oldest.
    p->aSlots.resize(p->dwThreads > 1 ? 2 * p->dwThreads : 2);
    if (!ss_slot_ready(&p->aSlots[0])) {
        ss_pdeflate_destroy(p);
        return nullptr;
    }
    p->aSlots[0].eState = SS_SLOT_FILLING;
    return p;
}

Uint32_t ss_pdeflate_write(SSPDeflate_t *p, const Uint8_t *pData, Uint32_t dwLength)
{
    if (p->dwError != SS_OK)
        return p->dwError;
    if (p->bFinished)
        return ss_fail(p, SS_ERR_COMPRESS);
    while (dwLength > 0) {
        SSSlot *ps = &p->aSlots[p->dwFill];
        KV_ASSERT(ps->eState == SS_SLOT_FILLING);
        Uint32_t dwTake = SS_PDEFLATE_PIECE - ps->dwLen;
        if (dwTake > dwLength)
            dwTake = dwLength;
        memcpy(ps->sIn + SS_PDEFLATE_WINDOW + ps->dwLen, pData, dwTake);
        ps->dwLen += dwTake;
        pData += dwTake;
        dwLength -= dwTake;
        if (ps->dwLen == SS_PDEFLATE_PIECE) {
            Uint32_t dwRc = ss_submit(p, false);
            if (dwRc != SS_OK)
                return dwRc;
        }
    }
    return SS_OK;
}

Uint32_t ss_pdeflate_finish(SSPDeflate_t *p)
{
    if (p->dwError != SS_OK)
        return p->dwError;
    if (p->bFinished)
        return ss_fail(p, SS_ERR_COMPRESS);
    p->bFinished = true;
    Uint32_t dwRc = ss_submit(p, true);
    // Everything in flight, the last piece included, goes to the sink.
    for (;;) {
        if (dwRc != SS_OK)
            return dwRc;
        bool bMoved = false;
        dwRc = ss_drain_one(p, true, &bMoved);
        if (dwRc == SS_OK && !bMoved)
            return SS_OK;
    }
}

void ss_pdeflate_destroy(SSPDeflate_t *p)
{
    if (p == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lk(p->mtx);
        p->bStop = true;
        // Pieces not yet started are dropped; a piece at work ends first.
        p->qWork.clear();
    }
    p->cvWork.notify_all();
    for (auto &t : p->aWorkers)
        t.join();
    for (Count32_t i = 0; i < p->dwWorkerZReady; i++)
        deflateEnd(&p->aWorkerZ[i]);
    if (p->bCallerReady)
        deflateEnd(&p->zCaller);
    for (auto &s : p->aSlots)
        ss_slot_release(&s);
    delete p;
}
