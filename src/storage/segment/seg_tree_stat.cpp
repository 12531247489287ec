// The free-space tree's index statistics: adding a child to a PI page and
// carrying the free-slot counts and level bits of a PFS page up to the root.
// Propagation latches child before parent, exclusive, and holds at most the
// page being changed and its child (never releasing the caller's page).
#include "src/storage/segment/seg_internal.h"

namespace {

// Sum of dwIntevals over the items of a PI page that name a child.
Uint32_t pi_sum_intervals(PageP_t pp)
{
    Uint32_t n = 0;
    for (Count_t i = 0; i < pi_total(pp) && i < SEG_PI_ITEMS; i++) {
        if (pi_item_used(pp, i)) {
            n += pi_item_intervals(pp, i);
        }
    }
    return n;
}

// The level bits of a page's subtree: a PFS page's non-zero level counts, a
// PI page's non-zero item counts per level.
Uint8_t page_level_mask(PageP_t pp)
{
    Uint8_t mask = 0;
    for (Count_t lv = 0; lv < PFS_LEVELS; lv++) {
        const bool bHas =
            seg_page_type(pp) == PAGE_TYPE_PFS ? pfs_level_count(pp, lv) != 0 : pi_level_count(pp, lv) != 0;
        mask |= bHas ? (Uint8_t)(1u << lv) : 0;
    }
    return mask;
}

Bool_t set_item_levels(AcXid_t aXid, PageP_t pp, Uint16_t wItem, Uint8_t byNew)
{
    const Uint8_t byOld = pi_item_levels(pp, wItem);
    if (!seg_log(aXid, pp, LR_PI_UPDATE_BYPFSLEVELS, wItem, byOld, byNew)) {
        return FALSE;
    }
    pi_set_item_levels_internal(pp, wItem, byNew);
    seg_step_seq(pp);
    return TRUE;
}

Bool_t set_item_intervals(AcXid_t aXid, PageP_t pp, Uint16_t wItem, Uint32_t dwCount)
{
    if (!seg_log(aXid, pp, LR_PI_UPDATE_INTEVALS, wItem, dwCount)) {
        return FALSE;
    }
    pi_set_item_intervals_internal(pp, wItem, dwCount);
    seg_step_seq(pp);
    return TRUE;
}

Bool_t set_level_count(AcXid_t aXid, PageP_t pp, Uint8_t byLevel, Uint8_t byCount)
{
    if (!seg_log(aXid, pp, LR_PI_UPDATE_BYPFSLEVELSCOUNT, (Uint16_t)byLevel, byCount)) {
        return FALSE;
    }
    pi_set_level_count_internal(pp, byLevel, byCount);
    seg_step_seq(pp);
    return TRUE;
}

// What one step of a climb decided.
enum class Climb { Up, Stop, Fail };

// Climbs from a PFS page towards the root, latching each parent exclusive
// (child before parent) and calling fnStep(parent, item naming the child);
// the child below is released once its parent is latched, never the
// caller's page. Stops at the root, at Stop, or on a failure.
template <typename Step>
Bool_t climb(PageP_t ppPfs, Step fnStep)
{
    PageP_t ppChild = ppPfs;
    Bool_t bOk = TRUE;
    while (!seg_page_is_root(ppChild)) {
        const Uint16_t wItem = seg_rip_item(seg_page_get_ripParent_internal(ppChild));
        PageP_t ppParent = seg_latch_parent(ppChild, SEG_LATCH_X);
        if (ppChild != ppPfs) {
            BUFUnlatch(ppChild);
        }
        ppChild = ppPfs;
        if (ppParent == nullptr) {
            return FALSE;
        }
        const Climb c = fnStep(ppParent, wItem);
        if (c != Climb::Up) {
            BUFUnlatch(ppParent);
            bOk = c == Climb::Stop ? TRUE : FALSE;
            break;
        }
        ppChild = ppParent;
    }
    if (ppChild != ppPfs) {
        BUFUnlatch(ppChild);
    }
    return bOk;
}

} // namespace

Bool_t pi_add_item(AcXid_t aXid, PageP_t pp, PageId_t toBeInsertPipId, Uint16_t wItemId)
{
    KV_ASSERT(wItemId < SEG_PI_ITEMS);
    if (pi_item_used(pp, wItemId)) {
        return TRUE;
    }
    PageIdPart_t pip;
    pip.QuadPart = toBeInsertPipId & SEG_ID_MASK48;
    if (!seg_log(aXid, pp, LR_PI_ADD_ITEM, wItemId, &pip)) {
        return FALSE;
    }
    pi_set_item_son_internal(pp, wItemId, pip.QuadPart);
    seg_step_seq(pp);
    return TRUE;
}

Bool_t pi_update_byPfsLevelsCount(AcXid_t aXid, PageP_t pp)
{
    for (Uint8_t lv = 0; lv < PFS_LEVELS; lv++) {
        Uint8_t n = 0;
        for (Count_t i = 0; i < SEG_PI_ITEMS; i++) {
            if (pi_item_used(pp, i) && (pi_item_levels(pp, i) & (1u << lv)) != 0) {
                n++;
            }
        }
        if (n != pi_level_count(pp, lv) && !set_level_count(aXid, pp, lv, n)) {
            return FALSE;
        }
    }
    return TRUE;
}

Bool_t pfstree_root_stat_adjust(AcXid_t aXid, PageP_t ppRoot, PageP_t ppChild, Uint16_t wItemId)
{
    Uint8_t mask = pi_item_levels(ppRoot, wItemId);
    const Uint8_t byOld = mask;
    Uint32_t dwFree = 0;
    if (seg_page_type(ppChild) == PAGE_TYPE_PI) {
        dwFree = pi_sum_intervals(ppChild);
        if (!set_item_intervals(aXid, ppRoot, wItemId, dwFree)) {
            return FALSE;
        }
    }
    for (Uint8_t lv = 0; lv < PFS_LEVELS; lv++) {
        const bool bHas = seg_page_type(ppChild) == PAGE_TYPE_PFS ? pfs_level_count(ppChild, lv) != 0
                                                                  : pi_level_count(ppChild, lv) != 0;
        if (!bHas) {
            continue;
        }
        if (!set_level_count(aXid, ppRoot, lv, 1)) {
            return FALSE;
        }
        mask |= (Uint8_t)(1u << lv);
    }
    if (mask != byOld && !set_item_levels(aXid, ppRoot, wItemId, mask)) {
        return FALSE;
    }
    if (seg_page_type(ppChild) == PAGE_TYPE_PFS) {
        return set_item_intervals(aXid, ppRoot, wItemId, pfs_free_slots(ppChild));
    }
    return TRUE;
}

Bool_t pfstree_update_intevals(AcXid_t aXid, PageP_t ppPfs)
{
    Uint32_t dwCount = pfs_free_slots(ppPfs);
    return climb(ppPfs, [&](PageP_t ppParent, Uint16_t wItem) {
        if (pi_item_intervals(ppParent, wItem) == dwCount) {
            return Climb::Stop;
        }
        if (!set_item_intervals(aXid, ppParent, wItem, dwCount)) {
            return Climb::Fail;
        }
        dwCount = pi_sum_intervals(ppParent);
        return Climb::Up;
    });
}

Bool_t pfstree_update_pfsvalue(AcXid_t aXid, PageP_t ppPfs)
{
    Uint8_t mask = page_level_mask(ppPfs);
    return climb(ppPfs, [&](PageP_t ppParent, Uint16_t wItem) {
        const Uint8_t byNew = pi_item_levels(ppParent, wItem) | mask;
        if (byNew == pi_item_levels(ppParent, wItem)) {
            return Climb::Stop;
        }
        if (!set_item_levels(aXid, ppParent, wItem, byNew) || !pi_update_byPfsLevelsCount(aXid, ppParent)) {
            return Climb::Fail;
        }
        mask = page_level_mask(ppParent);
        return Climb::Up;
    });
}

Bool_t seg_refresh_path(AcXid_t aXid, PageP_t ppPfs)
{
    Uint32_t dwCount = pfs_free_slots(ppPfs);
    Uint8_t mask = page_level_mask(ppPfs);
    return climb(ppPfs, [&](PageP_t ppParent, Uint16_t wItem) {
        if (pi_item_intervals(ppParent, wItem) != dwCount &&
            !set_item_intervals(aXid, ppParent, wItem, dwCount)) {
            return Climb::Fail;
        }
        if (pi_item_levels(ppParent, wItem) != mask && !set_item_levels(aXid, ppParent, wItem, mask)) {
            return Climb::Fail;
        }
        if (!pi_update_byPfsLevelsCount(aXid, ppParent)) {
            return Climb::Fail;
        }
        dwCount = pi_sum_intervals(ppParent);
        mask = page_level_mask(ppParent);
        return Climb::Up;
    });
}

Bool_t pfstree_update(AcXid_t aXid, PageP_t ppPfs)
{
    return pfstree_update_intevals(aXid, ppPfs) && pfstree_update_pfsvalue(aXid, ppPfs) ? TRUE : FALSE;
}

Bool_t pfstree_update_stat(AcXid_t aXid, PageP_t ppPfs, Uint8_t byOldPfs, Uint8_t byNewPfs)
{
    KV_ASSERT(byOldPfs < PFS_LEVELS && byNewPfs < PFS_LEVELS);
    if (byOldPfs == byNewPfs) {
        return TRUE;
    }
    if (pfs_level_count(ppPfs, byOldPfs) != 0 && pfs_level_count(ppPfs, byNewPfs) >= 2) {
        return TRUE;
    }
    bool bOldGone = pfs_level_count(ppPfs, byOldPfs) == 0;
    return climb(ppPfs, [&](PageP_t ppParent, Uint16_t wItem) {
        if (pi_level_count(ppParent, byOldPfs) == 0) {
            return Climb::Stop;
        }
        const Uint8_t byOldMask = pi_item_levels(ppParent, wItem);
        Uint8_t byNewMask = byOldMask | (Uint8_t)(1u << byNewPfs);
        if (bOldGone) {
            byNewMask &= (Uint8_t) ~(1u << byOldPfs);
        }
        const Uint8_t byNewCountBefore = pi_level_count(ppParent, byNewPfs);
        if (byNewMask != byOldMask && (!set_item_levels(aXid, ppParent, wItem, byNewMask) ||
                                       !pi_update_byPfsLevelsCount(aXid, ppParent))) {
            return Climb::Fail;
        }
        // Further up only when this page lost the old level or gained the new one.
        bOldGone = pi_level_count(ppParent, byOldPfs) == 0;
        const bool bNewAppeared = byNewCountBefore == 0 && pi_level_count(ppParent, byNewPfs) == 1;
        return bOldGone || bNewAppeared ? Climb::Up : Climb::Stop;
    });
}

// The parent of a non-root tree page, latched in the given mode; checked to be a PI
// page whose item names the child.
PageP_t seg_latch_parent(PageP_t ppChild, Mode_t mode)
{
    const Uint64_t rip = seg_page_get_ripParent_internal(ppChild);
    if (seg_rip_item(rip) >= SEG_PI_ITEMS) {
        ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)BUFGetFileId(ppChild), BUFGetPageId(ppChild));
        return nullptr;
    }
    PageP_t pp = seg_latch(rip, mode);
    if (pp == nullptr) {
        return nullptr;
    }
    if (seg_page_type(pp) != PAGE_TYPE_PI) {
        ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)BUFGetFileId(pp), BUFGetPageId(pp));
        BUFUnlatch(pp);
        return nullptr;
    }
    return pp;
}
