// Paged byte streams through the compression cache: items gathered into
// blocks, each block compressed (LZMA, or LZO) and stored as a frame
// (u32 n, n bytes, u32 n); reading and seeking decompress frame by frame
// (see bufment.h).
#include <cstdlib>
#include <cstring>

#include "os/bytes.h"
#include "src/access/bufment/bufment_internal.h"
#include "src/os/os_heap.h"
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

// The gathered block, compressed, written as one frame at the position.
bool flush_block(BufmentHandleP_t h, AcXid_t xid)
{
    BufmentCacheP_t c = h->pBufmentCache;
    if (c->OrigCache.dwCurSize == 0)
        return true;
    Caddr_t sBlock = nullptr;
    Size_t n = 0;
    if (!compress(h, c->OrigCache.sBuffer, c->OrigCache.dwCurSize, &sBlock, &n))
        return false;
    Uint8_t abyLen[BUFMENT_FRAME_LEN];
    kv_put_le32(abyLen, (Uint32_t)n);
    const bool bOk = n <= BUFMENT_MAX_FRAME && bm_write_bufment(h, abyLen, sizeof abyLen, xid) &&
                     bm_write_bufment(h, sBlock, n, xid) && bm_write_bufment(h, abyLen, sizeof abyLen, xid);
    free(sBlock);
    if (bOk)
        c->OrigCache.dwCurSize = 0;
    return bOk;
}

// Reads the frame at the stream's position and makes its block the one
// being read, from its start.
Load load_frame(BufmentHandleP_t h)
{
    BufmentCacheP_t c = h->pBufmentCache;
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
    if (n > c->OrigCache.dwSize) {
        Caddr_t s = static_cast<Caddr_t>(OSReallocHeap(c->OrigCache.sBuffer, (Size_t)n));
        if (s == nullptr)
            return Load::Fail;
        c->OrigCache.sBuffer = s;
        c->OrigCache.dwSize = (Size32_t)n;
    }
    if (!bm_read_bufment(h, c->OrigCache.sBuffer, (Size_t)n) || !bm_read_bufment(h, abyLen, sizeof abyLen) ||
        kv_get_le32(abyLen) != n)
        return Load::Fail;
    Caddr_t sOut = nullptr;
    Size_t dwOut = 0;
    if (!decompress(h, c->OrigCache.sBuffer, (Size32_t)n, &sOut, &dwOut) || dwOut > BUFMENT_MAX_FRAME) {
        free(sOut);
        return Load::Fail;
    }
    free(c->TmpCacheLZ.sBuffer);
    c->TmpCacheLZ.sBuffer = sOut;
    c->TmpCacheLZ.dwSize = c->TmpCacheLZ.dwCurSize = (Size32_t)dwOut;
    c->TmpCacheLZ.dwCurPos = 0;
    c->lwFrameStart = lwStart;
    c->lwFrameEnd = h->dwCurTotaloff;
    return Load::Ok;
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
    if (!flush_block(h, xid))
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
            load_frame(h) != Load::Ok || c->lwFrameEnd != lwEnd)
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
    drop_block(c);
    OSFreeHeap(c->OrigCache.sBuffer);
    OSFreeHeap(c);
    h->pBufmentCache = nullptr;
}
