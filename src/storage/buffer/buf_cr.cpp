// Consistent-read page versions: the choice of the best copy of a page for a
// reader's change number, the version test, the private copy a reader rolls
// back itself (BUFUpgradeLatch) and the bookkeeping of a copy's change
// number and read error.
#include "src/storage/buffer/buf_internal.h"

#include "access/acc_services.h"
#include "os/kv_assert.h"

namespace {

constexpr Count_t BUF_CR_WALK_MAX = 5; // copies considered per search

bool buf_frame_in_pool(const BUFFrame_t *f)
{
    return f >= BUF_m_aBufFrames && f < BUF_m_aBufFrames + BUF_m_dwPages;
}

// A frame held exclusive or being read: its maker is still changing it.
bool buf_frame_busy(const BUFFrame_t *f)
{
    OSRscMode_t m = OSRscGetMode(buf_frame_index(f));
    return m == OS_RSC_X || m == OS_RSC_Z;
}

} // namespace

Bool_t buf_page_version_can_be_used(BUFFrameP_t f, ScnP_t pCRScn)
{
    if (f->bCurrentVersion.load())
        return TRUE;
    return pCRScn != nullptr && scn_above(f->CRScn, *pCRScn) ? TRUE : FALSE;
}

BUFFrameP_t buf_find_best_cr_page(BUFFrameP_t pCur, Scn_t crScn)
{
    // The list is read without the bucket lock: the caller latches the
    // frame it gets and validates it.
    BUFFrameP_t f = pCur->pCRList.load();
    if (f == nullptr || !buf_frame_in_pool(f) || f->pbpPage.load() == &BUF_m_invalidPage ||
        f->bCurrentVersion.load())
        return pCur;
    BUFFrameP_t pBest = nullptr;
    for (Count_t n = 0; f != nullptr && n < BUF_CR_WALK_MAX; n++, f = f->pBufFrameNext.load()) {
        if (!buf_frame_in_pool(f) || f->pbpPage.load() == &BUF_m_invalidPage || f->bCurrentVersion.load())
            break;
        if (!scn_above(f->CRScn, crScn) || f->byReadError.load())
            continue;
        if (pBest == nullptr || scn_key(f->CRScn) < scn_key(pBest->CRScn) ||
            (!buf_frame_busy(f) && buf_frame_busy(pBest)))
            pBest = f;
    }
    if (pBest == nullptr)
        return pCur;
    if (buf_frame_busy(pCur))
        return pBest;
    return buf_frame_busy(pBest) ? pCur : pBest;
}

Bool_t PageIsCurrent(PageP_t ppPage)
{
    return buf_frame_of(ppPage)->bCurrentVersion.load() ? TRUE : FALSE;
}

Scn_t BUFGetCRScn(PageP_t ppPage)
{
    return buf_frame_of(ppPage)->CRScn;
}

void BUFSetCRScn(PageP_t ppPage, Scn_t scn)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    KV_ASSERT(!f->bCurrentVersion.load());
    f->CRScn = scn;
}

void BUFSetReadError(PageP_t ppPage)
{
    buf_frame_of(ppPage)->byReadError.store(1);
}

PageP_t BUFUpgradeLatch(PageP_t ppPage)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    Id_t id = buf_frame_index(f);
    KV_ASSERT(OSRscGetMode(id) == OS_RSC_S);
    // A copy the caller alone holds is rolled back further in place.
    if (!f->bCurrentVersion.load() && OSRscTryUpgrade(id))
        return ppPage;
    BUFFrameP_t pSpare = buf_alloc_free_page(OS_RSC_X);
    if (g_latchDistribSwitch.load(std::memory_order_relaxed))
        buf_latch_count_clone_alloc();
    // The consistent-read clone always succeeds; it releases the caller's
    // shared latch on the source.
    BUFFrameP_t pCopy = buf_clone_bufframe_and_page(f, pSpare, f->dwHashIndex.load(), TRUE);
    KV_ASSERT(pCopy != nullptr);
    return pCopy->ppPage;
}
