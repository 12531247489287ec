// Consistent-read page latch (see block_cr.h).
#include "access/block_cr.h"

#include "os/bytes.h"

namespace {

PageP_t latch(Id16_t wFileId, Id32_t dwPageId, ScnP_t pHint)
{
    const AccServices_t *ps = AccGetServices();
    return ps->pfnLatch != nullptr ? ps->pfnLatch(wFileId, dwPageId, BUF_LATCH_SHARED, pHint) : nullptr;
}

// Steps 4 to 9: the match test, and a rolled-back copy when it fails.
PageP_t match_or_roll_back(PageP_t p, BufCRDescP_t pcr)
{
    const AccServices_t *ps = AccGetServices();
    // A matching page goes back as it was latched, with no copy made.
    if (pcr->pcMatch(p, pcr->hCallback, pcr->pssDesc)) {
        return p;
    }
    PageP_t copy = ps->pfnUpgradeLatch != nullptr ? ps->pfnUpgradeLatch(p) : nullptr;
    if (copy == nullptr) {
        return nullptr;
    }
    // The rollback starts from the change number on the copy, or the system's when that service is
    // not set. It receives st by address, so the value stored on the copy below is the one it
    // leaves there.
    CRStat_t st = {};
    st.CRScn = ps->pfnGetCRScn != nullptr ? ps->pfnGetCRScn(copy) : acc_sys_scn();
    st.byCRFlg = 1;
    if (!pcr->pcRollback(pcr->aXidScan, copy, pcr->pssDesc, &st)) {
        if (ps->pfnSetReadError != nullptr) {
            ps->pfnSetReadError(copy);
        }
        if (ps->pfnUnlatch != nullptr) {
            ps->pfnUnlatch(copy);
        }
        return nullptr;
    }
    if (ps->pfnSetCRScn != nullptr) {
        ps->pfnSetCRScn(copy, st.CRScn);
    }
    // The latch is lowered last, after the rollback and the change number have been written to the
    // copy.
    if (ps->pfnDegradeLatch != nullptr) {
        ps->pfnDegradeLatch(copy);
    }
    return copy;
}

// The change number hint: the snapshot's own, when its transaction has
// written nothing yet.
bool hint_of(SnapshotDescP_t pss, Scn_t *pHint)
{
    if (pss->pXid.QuadPart != INVALID_ID64 || pss->snapScn.QuadPart == 0) {
        return false;
    }
    *pHint = pss->snapScn;
    return true;
}

} // namespace

PageP_t BlockCRLatch(Id16_t wFileId, Id32_t dwPageId, BufCRDescP_t pcr)
{
    // With no snapshot, or one whose number is 0, the current page is returned without a match
    // test.
    if (pcr->pssDesc == nullptr || pcr->pssDesc->snapScn.QuadPart == 0) {
        return latch(wFileId, dwPageId, nullptr);
    }
    Scn_t hint;
    bool bHint = hint_of(pcr->pssDesc, &hint);
    PageP_t p = latch(wFileId, dwPageId, bHint ? &hint : nullptr);
    if (p == nullptr) {
        return nullptr;
    }
    return match_or_roll_back(p, pcr);
}

PageP_t BlockCRLatchWithCheck(Id16_t wFileId, Id32_t dwPageId, BufCRDescP_t pcr, Uint64_t segId)
{
    Scn_t hint;
    bool bHint = pcr->pssDesc != nullptr && hint_of(pcr->pssDesc, &hint);
    PageP_t p = latch(wFileId, dwPageId, bHint ? &hint : nullptr);
    if (p == nullptr) {
        return nullptr;
    }
    // The page holds its segment id as 8 little-endian bytes at offset 16. A page of another
    // segment is unlatched and answered as null.
    if (kv_get_le64((Uint8_t *)p + 16) != segId) {
        const AccServices_t *ps = AccGetServices();
        if (ps->pfnUnlatch != nullptr) {
            ps->pfnUnlatch(p);
        }
        return nullptr;
    }
    // Here a missing descriptor alone skips the match test; a snapshot number of 0 still goes
    // through it, unlike in BlockCRLatch.
    if (pcr->pssDesc == nullptr) {
        return p;
    }
    return match_or_roll_back(p, pcr);
}
