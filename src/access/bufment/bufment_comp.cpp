// Paged byte streams through the compression cache: items gathered into
// blocks, each block compressed (LZMA, or LZO) and stored as a frame
// (u32 n, n bytes, u32 n); reading and seeking decompress frame by frame
// (see bufment.h).
#include <cstdlib>
#include <cstring>

#include "os/bytes.h"
#include "src/access/bufment/bufment_internal.h"
#include "src/os/os_heap.h"
#include "src/os/os_thread.h"
#include "src/storage/sm_threadvar.h"
#include "src/utils/lzma/lzma_frame.h"
#include "src/utils/lzop/lzo_frame.h"

namespace {

constexpr Size32_t BUFMENT_DEFAULT_CACHE = 524288;
// A stored frame never holds more than this: a block of at most the cache
// size, compressed, with its framing header.
constexpr Size64_t BUFMENT_MAX_FRAME = 0x7FFFFFFF;

enum class Load { Ok, End, Fail };

Size32_t cache_size(void)
{
    SMThreadVarP_t pVars = SMVars();
    const Count_t n = pVars != nullptr ? pVars->CfgDbBufmentCacheSize : 0;
    return n == 0 || n > BUFMENT_MAX_FRAME / 2 ? BUFMENT_DEFAULT_CACHE : (Size32_t)n;
}

BufmentCacheP_t cache_of(BufmentHandleP_t h, bool bCreate)
{
    if (h->pBufmentCache != nullptr || !bCreate)
        return h->pBufmentCache;
    BufmentCacheP_t c = static_cast<BufmentCacheP_t>(OSAllocHeap(h->hHeap, sizeof(BufmentCache_t)));
    if (c == nullptr)
        return nullptr;
    memset(c, 0, sizeof *c);
    const Size32_t n = cache_size();
    c->OrigCache.sBuffer = static_cast<Caddr_t>(OSAllocHeap(h->hHeap, n));
    if (c->OrigCache.sBuffer == nullptr) {
        OSFreeHeap(c);
        return nullptr;
    }
    c->OrigCache.dwSize = n;
    h->pBufmentCache = c;
    return c;
}

// Compresses n bytes into a new buffer (released with free).
bool compress(BufmentHandleP_t h, const Caddr_t s, Size32_t n, Caddr_t *ps, Size_t *pn)
{
    if (h->bLZOPCompress)
        return LZOEncode(s, n, ps, pn, h->dwCompLevel < 5 ? 3 : 6);
    Size32_t dw = 0;
    const Count32_t dwLevel = h->dwCompLevel < 0                       ? 0
                              : h->dwCompLevel > (Int_t)LZMA_LEVEL_MAX ? LZMA_LEVEL_MAX
                                                                       : (Count32_t)h->dwCompLevel;
    if (!LZMAEncode(s, n, ps, &dw, dwLevel))
        return false;
    *pn = dw;
    return true;
}

bool decompress(BufmentHandleP_t h, const Caddr_t s, Size32_t n, Caddr_t *ps, Size_t *pn)
{
    if (h->bLZOPCompress)
        return LZODecode(s, n, ps, pn);
    Size32_t dw = 0;
    if (!LZMADecode(s, n, ps, &dw))
        return false;
    *pn = dw;
    return true;
}

// ---------------------------------------------------------------- workers

// The worker record, made at the first asynchronous use with its event set
// (no worker running).
BufmentCacheLZP_t worker_of(BufmentHandleP_t h)
{
    BufmentCacheP_t c = h->pBufmentCache;
    if (c->pBufmentCacheLZ != nullptr)
        return c->pBufmentCacheLZ;
    BufmentCacheLZP_t w = static_cast<BufmentCacheLZP_t>(OSAllocHeap(h->hHeap, sizeof(BufmentCacheLZ_t)));
    if (w == nullptr)
        return nullptr;
    memset(w, 0, sizeof *w);
    w->cache.sBuffer = static_cast<Caddr_t>(OSAllocHeap(h->hHeap, c->OrigCache.dwSize));
    if (w->cache.sBuffer == nullptr || !OSInitializeEvent(&w->cacheLZEvent, FALSE)) {
        OSFreeHeap(w->cache.sBuffer);
        OSFreeHeap(w);
        return nullptr;
    }
    w->cache.dwSize = c->OrigCache.dwSize;
    w->bLZOPCompress = h->bLZOPCompress;
    w->dwCompLevel = h->dwCompLevel;
    OSSetEvent(&w->cacheLZEvent);
    c->pBufmentCacheLZ = w;
    return w;
}

// Waits until no worker runs on the record; the caller then owns it until
// it starts a worker or sets the event again.
void worker_wait(BufmentCacheLZP_t w)
{
    (void)OSWaitEvent(&w->cacheLZEvent, EVENT_BUFMENT_AIO, ~(Count_t)0);
}

void worker_drop_result(BufmentCacheLZP_t w)
{
    free(w->LZcache);
    w->LZcache = nullptr;
    w->dwLZSize = 0;
    w->dwResult = BM_LZ_NONE;
}

// Body of "BufmentCacheCompress", "BufmentCacheUncompress" and
// "BufmentCacheReadThread": the input compressed or expanded into the
// output, then the event set. An empty input (the reader found no further
// frame) leaves no result and only sets the event.
void *bufment_worker(void *p)
{
    BufmentCacheLZP_t w = static_cast<BufmentCacheLZP_t>(p);
    if (w->cache.dwCurSize == 0) {
        w->LZcache = nullptr;
        w->dwLZSize = 0;
        w->dwResult = BM_LZ_NONE;
        OSSetEvent(&w->cacheLZEvent);
        return nullptr;
    }
    BufmentHandle_t codec{};
    codec.bLZOPCompress = w->bLZOPCompress;
    codec.dwCompLevel = w->dwCompLevel;
    Caddr_t sOut = nullptr;
    Size_t n = 0;
    const bool bOk = w->bIsWrite ? compress(&codec, w->cache.sBuffer, w->cache.dwCurSize, &sOut, &n)
                                 : decompress(&codec, w->cache.sBuffer, w->cache.dwCurSize, &sOut, &n);
    w->LZcache = bOk ? sOut : nullptr;
    w->dwLZSize = bOk ? n : 0;
    w->dwResult = bOk && n <= BUFMENT_MAX_FRAME ? BM_LZ_DONE : BM_LZ_FAILED;
    if (!bOk)
        free(sOut);
    OSSetEvent(&w->cacheLZEvent);
    return nullptr;
}

// Starts the worker on the record the caller owns; without a thread the
// work is done here.
void worker_start(BufmentCacheLZP_t w, const char *szName)
{
    if (OSCreateThread(bufment_worker, w, OS_THREAD_DETACHED, szName) == 0)
        (void)bufment_worker(w);
}

bool write_frame(BufmentHandleP_t h, const Caddr_t sBlock, Size_t n, AcXid_t xid)
{
    Uint8_t abyLen[BUFMENT_FRAME_LEN];
    kv_put_le32(abyLen, (Uint32_t)n);
    return n <= BUFMENT_MAX_FRAME && bm_write_bufment(h, abyLen, sizeof abyLen, xid) &&
           bm_write_bufment(h, sBlock, n, xid) && bm_write_bufment(h, abyLen, sizeof abyLen, xid);
}

// Asynchronous flush: the previous block's compressed result written as a
// frame, then the gathered bytes handed to a new worker.
bool flush_async(BufmentHandleP_t h, AcXid_t xid)
{
    BufmentCacheP_t c = h->pBufmentCache;
    BufmentCacheLZP_t w = worker_of(h);
    if (w == nullptr)
        return false;
    worker_wait(w);
    if (w->bIsWrite && w->dwResult != BM_LZ_NONE) {
        const bool bOk = w->dwResult == BM_LZ_DONE && write_frame(h, w->LZcache, w->dwLZSize, xid);
        worker_drop_result(w);
        if (!bOk) {
            OSSetEvent(&w->cacheLZEvent);
            return false;
        }
    }
    worker_drop_result(w);
    // The gathered bytes become the worker's input, its empty buffer the
    // cache's.
    BufmemtCacheUnit_t in = w->cache;
    w->cache = c->OrigCache;
    c->OrigCache = in;
    c->OrigCache.dwCurSize = 0;
    w->bIsWrite = TRUE;
    worker_start(w, "BufmentCacheCompress");
    return true;
}

// Waits for the worker and ends its part: a compressed result still to be
// written is written (bWrite), a read-ahead block is dropped and the stream
// put back where the reader stands.
bool worker_settle(BufmentHandleP_t h, AcXid_t xid, bool bWrite)
{
    BufmentCacheP_t c = h->pBufmentCache;
    BufmentCacheLZP_t w = c != nullptr ? c->pBufmentCacheLZ : nullptr;
    if (w == nullptr)
        return true;
    worker_wait(w);
    bool bOk = true;
    if (w->bIsWrite) {
        if (bWrite && w->dwResult != BM_LZ_NONE)
            bOk = w->dwResult == BM_LZ_DONE && write_frame(h, w->LZcache, w->dwLZSize, xid);
    } else if (w->dwResult != BM_LZ_NONE) {
        // The reader stands at the end of the block it holds, or, with none
        // taken yet, at the start of the block the worker expanded.
        bOk = bm_bufment_set(h, c->TmpCacheLZ.sBuffer != nullptr ? c->lwFrameEnd : w->lwFrameStart);
    }
    worker_drop_result(w);
    OSSetEvent(&w->cacheLZEvent);
    return bOk;
}

// The gathered block, compressed, written as one frame at the position.
bool flush_block(BufmentHandleP_t h, AcXid_t xid)
{
    BufmentCacheP_t c = h->pBufmentCache;
    if (c->OrigCache.dwCurSize == 0)
        return true;
    if (h->bAsyncWrite)
        return flush_async(h, xid);
    Caddr_t sBlock = nullptr;
    Size_t n = 0;
    if (!compress(h, c->OrigCache.sBuffer, c->OrigCache.dwCurSize, &sBlock, &n))
        return false;
    const bool bOk = write_frame(h, sBlock, n, xid);
    free(sBlock);
    if (bOk)
        c->OrigCache.dwCurSize = 0;
    return bOk;
}

// Reads the frame at the stream's position into u (grown as needed): its
// compressed block, u.dwCurSize bytes.
Load read_frame(BufmentHandleP_t h, BufmemtCacheUnit_t &u)
{
    const Size64_t lwStart = h->dwCurTotaloff;
    if (lwStart >= h->dwTotalSize)
        return Load::End;
    Uint8_t abyLen[BUFMENT_FRAME_LEN];
    if (h->dwTotalSize - lwStart < 2 * BUFMENT_FRAME_LEN || !bm_read_bufment(h, abyLen, sizeof abyLen))
        return Load::Fail;
    const Size64_t n = kv_get_le32(abyLen);
    // A length that runs past the stream is refused before it is read.
    if (n == 0 || n > h->dwTotalSize - lwStart - 2 * BUFMENT_FRAME_LEN)
        return Load::Fail;
    if (n > u.dwSize) {
        Caddr_t s = static_cast<Caddr_t>(OSReallocHeap(u.sBuffer, (Size_t)n));
        if (s == nullptr)
            return Load::Fail;
        u.sBuffer = s;
        u.dwSize = (Size32_t)n;
    }
    if (!bm_read_bufment(h, u.sBuffer, (Size_t)n) || !bm_read_bufment(h, abyLen, sizeof abyLen) ||
        kv_get_le32(abyLen) != n)
        return Load::Fail;
    u.dwCurSize = (Size32_t)n;
    return Load::Ok;
}

// Makes an expanded block the one being read, from its start.
void take_block(BufmentCacheP_t c, Caddr_t sOut, Size_t dwOut, Size64_t lwStart, Size64_t lwEnd)
{
    free(c->TmpCacheLZ.sBuffer);
    c->TmpCacheLZ.sBuffer = sOut;
    c->TmpCacheLZ.dwSize = c->TmpCacheLZ.dwCurSize = (Size32_t)dwOut;
    c->TmpCacheLZ.dwCurPos = 0;
    c->lwFrameStart = lwStart;
    c->lwFrameEnd = lwEnd;
}

// Reads the frame at the stream's position and makes its block the one
// being read.
Load load_frame_sync(BufmentHandleP_t h)
{
    BufmentCacheP_t c = h->pBufmentCache;
    const Size64_t lwStart = h->dwCurTotaloff;
    const Load r = read_frame(h, c->OrigCache);
    if (r != Load::Ok)
        return r;
    Caddr_t sOut = nullptr;
    Size_t dwOut = 0;
    if (!decompress(h, c->OrigCache.sBuffer, c->OrigCache.dwCurSize, &sOut, &dwOut) ||
        dwOut > BUFMENT_MAX_FRAME) {
        free(sOut);
        return Load::Fail;
    }
    c->OrigCache.dwCurSize = 0;
    take_block(c, sOut, dwOut, lwStart, h->dwCurTotaloff);
    return Load::Ok;
}

// Asynchronous read: the block the worker expanded becomes the one being
// read while the worker expands the frame after it.
Load load_frame_async(BufmentHandleP_t h)
{
    BufmentCacheP_t c = h->pBufmentCache;
    BufmentCacheLZP_t w = worker_of(h);
    if (w == nullptr)
        return Load::Fail;
    worker_wait(w);
    if (w->bIsWrite)
        worker_drop_result(w);
    w->bIsWrite = FALSE;
    if (w->dwResult == BM_LZ_FAILED) {
        worker_drop_result(w);
        OSSetEvent(&w->cacheLZEvent);
        return Load::Fail;
    }
    const bool bHad = w->dwResult == BM_LZ_DONE;
    if (bHad) {
        take_block(c, w->LZcache, w->dwLZSize, w->lwFrameStart, w->lwFrameEnd);
        w->LZcache = nullptr;
        w->dwLZSize = 0;
        w->dwResult = BM_LZ_NONE;
    }
    const Size64_t lwStart = h->dwCurTotaloff;
    const Load r = read_frame(h, w->cache);
    if (r == Load::Ok) {
        w->lwFrameStart = lwStart;
        w->lwFrameEnd = h->dwCurTotaloff;
        worker_start(w, "BufmentCacheUncompress");
        return bHad ? Load::Ok : load_frame_async(h);
    }
    if (r == Load::End && bHad) {
        // No further frame: the block just taken is the last one. A worker
        // with an empty input hands the record back, as a worker expanding
        // a frame would.
        w->cache.dwCurSize = 0;
        worker_start(w, "BufmentCacheReadThread");
        return Load::Ok;
    }
    OSSetEvent(&w->cacheLZEvent);
    return r == Load::Fail ? Load::Fail : Load::End;
}

Load load_frame(BufmentHandleP_t h)
{
    return h->bAsyncRead ? load_frame_async(h) : load_frame_sync(h);
}

void drop_block(BufmentCacheP_t c)
{
    free(c->TmpCacheLZ.sBuffer);
    memset(&c->TmpCacheLZ, 0, sizeof c->TmpCacheLZ);
    c->lwFrameStart = c->lwFrameEnd = 0;
}

} // namespace

Bool_t bm_comp_write(BufmentHandleP_t h, const Uint8_t *s, Size_t n, AcXid_t xid)
{
    if (n == 0)
        return TRUE;
    BufmentCacheP_t c = cache_of(h, true);
    if (c == nullptr || s == nullptr)
        return FALSE;
    for (Size_t done = 0; done < n;) {
        // An item that does not fit the free room goes after the gathered
        // block: items smaller than the cache are never split.
        if (n - done > (Size_t)(c->OrigCache.dwSize - c->OrigCache.dwCurSize) && c->OrigCache.dwCurSize > 0 &&
            !flush_block(h, xid))
            return FALSE;
        const Size_t room = c->OrigCache.dwSize - c->OrigCache.dwCurSize;
        const Size_t k = n - done < room ? n - done : room;
        memcpy(c->OrigCache.sBuffer + c->OrigCache.dwCurSize, s + done, k);
        c->OrigCache.dwCurSize += (Size32_t)k;
        done += k;
    }
    c->dwItemCount++;
    if (c->dwMaxItemSize < n)
        c->dwMaxItemSize = n;
    c->dwTotalSize += n;
    return TRUE;
}

Bool_t bm_comp_finish(BufmentHandleP_t h, AcXid_t xid)
{
    BufmentCacheP_t c = cache_of(h, false);
    if (c == nullptr)
        return TRUE;
    // The worker's block goes first, then what the cache still gathers,
    // compressed here.
    if (!worker_settle(h, xid, true))
        return FALSE;
    const Bool_t bAsync = h->bAsyncWrite;
    h->bAsyncWrite = FALSE;
    const bool bOk = flush_block(h, xid);
    h->bAsyncWrite = bAsync;
    if (!bOk)
        return FALSE;
    drop_block(c);
    return TRUE;
}

Bool_t bm_comp_read(BufmentHandleP_t h, Uint8_t *s, Size_t n, bool bCopy)
{
    BufmentCacheP_t c = cache_of(h, false);
    if (c == nullptr || h->pbpBufPage == nullptr)
        return FALSE;
    Size_t done = 0;
    while (done < n) {
        BufmemtCacheUnit_t &u = c->TmpCacheLZ;
        if (u.sBuffer == nullptr || u.dwCurPos >= u.dwCurSize) {
            const Load r = load_frame(h);
            if (r == Load::Fail)
                return FALSE;
            if (r == Load::End)
                break;
            continue;
        }
        const Size_t k = n - done < (Size_t)(u.dwCurSize - u.dwCurPos) ? n - done : u.dwCurSize - u.dwCurPos;
        if (bCopy)
            memcpy(s + done, u.sBuffer + u.dwCurPos, k);
        u.dwCurPos += (Size32_t)k;
        done += k;
    }
    return done > 0 ? TRUE : FALSE;
}

Bool_t bm_comp_seek_back(BufmentHandleP_t h, Size64_t d)
{
    BufmentCacheP_t c = cache_of(h, false);
    if (c == nullptr || h->pbpBufPage == nullptr)
        return FALSE;
    AcXid_t none;
    none.dwQuadPart = INVALID_ACXID;
    if (!worker_settle(h, none, false))
        return FALSE;
    while (d > 0) {
        BufmemtCacheUnit_t &u = c->TmpCacheLZ;
        if (u.sBuffer != nullptr && u.dwCurPos >= d) {
            u.dwCurPos -= (Size32_t)d;
            return TRUE;
        }
        // Over the previous frame: its trailing length, then the frame.
        const Size64_t lwEnd = u.sBuffer != nullptr ? c->lwFrameStart : h->dwCurTotaloff;
        if (u.sBuffer != nullptr)
            d -= u.dwCurPos;
        if (lwEnd == 0)
            return FALSE;
        Uint8_t abyLen[BUFMENT_FRAME_LEN];
        if (lwEnd < 2 * BUFMENT_FRAME_LEN || !bm_bufment_set(h, lwEnd - BUFMENT_FRAME_LEN) ||
            !bm_read_bufment(h, abyLen, sizeof abyLen))
            return FALSE;
        const Size64_t n = kv_get_le32(abyLen);
        if (n + 2 * BUFMENT_FRAME_LEN > lwEnd || !bm_bufment_set(h, lwEnd - n - 2 * BUFMENT_FRAME_LEN) ||
            load_frame_sync(h) != Load::Ok || c->lwFrameEnd != lwEnd)
            return FALSE;
        c->TmpCacheLZ.dwCurPos = c->TmpCacheLZ.dwCurSize;
    }
    return TRUE;
}

void bm_comp_free(BufmentHandleP_t h)
{
    BufmentCacheP_t c = h->pBufmentCache;
    if (c == nullptr)
        return;
    // A worker still running finishes before its record goes.
    if (BufmentCacheLZP_t w = c->pBufmentCacheLZ; w != nullptr) {
        worker_wait(w);
        worker_drop_result(w);
        OSDestroyEvent(&w->cacheLZEvent);
        OSFreeHeap(w->cache.sBuffer);
        OSFreeHeap(w);
        c->pBufmentCacheLZ = nullptr;
    }
    drop_block(c);
    OSFreeHeap(c->OrigCache.sBuffer);
    OSFreeHeap(c);
    h->pBufmentCache = nullptr;
}
