// Formatting and field changes of the segment pages, shared by the do-paths
// and by redo. Each routine writes only what it names.
#include <cstring>

#include "os/kv_assert.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/segment/seg_page.h"

namespace {

// Marks the page with its segment, its type and level PFS_SPECIAL, which keeps it apart from data
// pages: seg_page_init_internal gives those PFS_FREE in the same byte 45.
void page_header(PageP_t pp, SegId_t segId, Uint8_t byType)
{
    seg_put64(pp, 16, segId);
    seg_bytes(pp)[44] = byType;
    seg_bytes(pp)[45] = PFS_SPECIAL;
    seg_bytes(pp)[46] = 0;
}

void pfs_set_item_level(PageP_t pp, Count_t i, Count_t pos, Uint8_t lv)
{
    seg_bytes(pp)[pfs_item_off(i) + PFS_ITEM_LEVELS + pos] = lv;
}

} // namespace

// The new segment starts with a size of one extent, and its tree root is the page right after the
// header: a header at page 64 gives root page 65.
void seg_shdr_init(PageP_t ppSh, SegId_t segId)
{
    page_header(ppSh, segId, PAGE_TYPE_SEG_HEADER);
    seg_put64(ppSh, 24, SEG_PIP_NONE);
    seg_put64(ppSh, SHDR_CREATE_SEQ, seg_page_seq(ppSh));
    seg_put64(ppSh, SHDR_SEG_SIZE, SEG_EXTENT_BYTES);
    seg_put64(ppSh, SHDR_TREE_ROOT, seg_pip(seg_pip_file(segId), seg_pip_page(segId) + 1));
    seg_put64(ppSh, SHDR_PRIV_PAGE, SEG_PIP_NONE);
}

// Formats the page with item 0 in use, describing the extent that starts at pipFirstPage and holds
// this PFS page at byPfsPosInExtent. The segment id and page type are not written here;
// pfs_page_init adds them.
void pfs_init_internal(PageP_t pp, Uint64_t pipFirstPage, Uint64_t pipPrev, Uint64_t pipNext,
                       Uint64_t ripParent, Uint64_t lwInitScn, Uint8_t byPfsPosInExtent)
{
    KV_ASSERT(byPfsPosInExtent < SEG_EXTENT_PAGES);
    seg_put64(pp, PFS_PARENT, ripParent);
    seg_put64(pp, PFS_PREV, pipPrev);
    seg_put64(pp, PFS_NEXT, pipNext);
    seg_put16(pp, PFS_TOTAL, SEG_PFS_ITEMS);
    for (Count_t i = 0; i < SEG_PFS_ITEMS; i++) {
        memset(seg_bytes(pp) + pfs_item_off(i), 0, PFS_ITEM_SIZE);
        // An all-ones first page marks the slot free; the zeroing above alone would leave a page
        // id of 0.
        seg_put64(pp, pfs_item_off(i), SEG_PIP_NONE);
    }
    for (Count_t g = 0; g < SEG_PFS_GROUPS; g++) {
        // A sentry holds the lowest level in its group. Group 0 has the unused pages of item 0;
        // the empty groups start at PFS_SPECIAL so that a lower level replaces it.
        seg_bytes(pp)[PFS_SENTRY + g] = g == 0 ? 0 : PFS_SPECIAL;
    }
    seg_put64(pp, pfs_item_off(0), pipFirstPage);
    seg_put64(pp, pfs_item_off(0) + PFS_ITEM_SCN, lwInitScn);
    seg_put16(pp, PFS_AVAIL, 1);
    Count_t pos = byPfsPosInExtent & (SEG_EXTENT_PAGES - 1);
    pfs_set_item_level(pp, 0, pos, PFS_SPECIAL);
    // At position 1 the page before this one is the segment header, see seg_shdr_init, so neither
    // may be handed out as data.
    if (pos == 1) {
        pfs_set_item_level(pp, 0, 0, PFS_SPECIAL);
    }
    for (Count_t lv = 0; lv < PFS_LEVELS; lv++) {
        pfs_set_level_count(pp, lv, 0);
    }
    // The two counts must add up to the 8 pages of item 0: 6 + 2 when the header shares the
    // extent, otherwise 7 + 1.
    pfs_set_level_count(pp, PFS_UNINIT, pos == 1 ? 6 : 7);
    pfs_set_level_count(pp, PFS_SPECIAL, pos == 1 ? 2 : 1);
}

void pfs_page_init(PageP_t pp, SegId_t segId, Uint64_t pipFirstExt, Uint64_t pipPrev, Uint64_t pipNext,
                   Uint64_t ripParent, Uint64_t lwInitScn, Uint8_t byPfsPosInExtent)
{
    page_header(pp, segId, PAGE_TYPE_PFS);
    pfs_init_internal(pp, pipFirstExt, pipPrev, pipNext, ripParent, lwInitScn, byPfsPosInExtent);
}

void pi_init_internal(PageP_t pp, Uint64_t ripParent)
{
    seg_put64(pp, PI_PARENT, ripParent);
    seg_put64(pp, PI_NEXT, SEG_PIP_NONE);
    seg_put16(pp, PI_TOTAL, SEG_PI_ITEMS);
    seg_put16(pp, PI_AVAIL, 0);
    for (Count_t lv = 0; lv < PFS_LEVELS; lv++) {
        seg_bytes(pp)[PI_LEVEL_COUNT + lv] = 0;
    }
    for (Count_t i = 0; i < SEG_PI_ITEMS; i++) {
        seg_put64(pp, pi_item_off(i), SEG_PIP_NONE);
        seg_put32(pp, pi_item_off(i) + PI_ITEM_INTERVALS, 0);
        seg_bytes(pp)[pi_item_off(i) + PI_ITEM_LEVELS] = 0;
    }
}

void pi_page_init(PageP_t pp, SegId_t segId, Uint64_t ripParent)
{
    page_header(pp, segId, PAGE_TYPE_PI);
    pi_init_internal(pp, ripParent);
}

// Sets only the page's own level byte; the level kept for it in the PFS item named by ripId is not
// touched here.
void seg_page_init_internal(PageP_t pp, SegId_t sipId, Uint64_t ripId)
{
    seg_put64(pp, 16, sipId);
    seg_put64(pp, 24, ripId);
    seg_bytes(pp)[44] = PAGE_TYPE_SEG_DATA;
    seg_bytes(pp)[45] = PFS_FREE;
    seg_bytes(pp)[46] = 0;
}

void pfs_add_item_internal(PageP_t pp, Uint64_t pipExt, Uint16_t wItemId, Uint64_t snapSCN)
{
    KV_ASSERT(wItemId < SEG_PFS_ITEMS);
    // Adding to a used slot changes nothing, so a repeated call cannot count the extent's 8 pages
    // twice.
    if (pfs_item_used(pp, wItemId)) {
        return;
    }
    Size_t off = pfs_item_off(wItemId);
    seg_put64(pp, off, pipExt);
    memset(seg_bytes(pp) + off + PFS_ITEM_LEVELS, PFS_UNINIT, SEG_EXTENT_PAGES);
    seg_put64(pp, off + PFS_ITEM_SCN, snapSCN);
    seg_bytes(pp)[PFS_SENTRY + wItemId / SEG_PFS_GROUP] = PFS_UNINIT;
    seg_put16(pp, PFS_AVAIL, pfs_avail(pp) + 1);
    pfs_set_level_count(pp, PFS_UNINIT, pfs_level_count(pp, PFS_UNINIT) + SEG_EXTENT_PAGES);
}

void pfs_free_item_internal(PageP_t pp, Uint16_t wItemId)
{
    KV_ASSERT(wItemId < SEG_PFS_ITEMS);
    // Levels, counts and sentries stay as they are; a free slot is not
    // counted again.
    if (!pfs_item_used(pp, wItemId)) {
        return;
    }
    seg_put64(pp, pfs_item_off(wItemId), SEG_PIP_NONE);
    seg_put16(pp, PFS_AVAIL, pfs_avail(pp) - 1);
}

// Moves one page to a new level and keeps the level counts and the group's sentry in step. Despite
// their names, wItemCount and byPageCount are indexes: the item, and the page within its extent.
void pfs_update_item_pfs(PageP_t pp, Uint16_t wItemCount, Uint8_t byPageCount, Uint8_t byNewPfs)
{
    KV_ASSERT(wItemCount < SEG_PFS_ITEMS && byPageCount < SEG_EXTENT_PAGES && byNewPfs < PFS_LEVELS);
    const Uint8_t byOld = pfs_item_level(pp, wItemCount, byPageCount);
    pfs_set_level_count(pp, byOld, pfs_level_count(pp, byOld) - 1);
    // This reads the count after the decrement above, so an unchanged level ends with the same
    // count.
    pfs_set_level_count(pp, byNewPfs, pfs_level_count(pp, byNewPfs) + 1);
    pfs_set_item_level(pp, wItemCount, byPageCount, byNewPfs);

    const Count_t g = wItemCount / SEG_PFS_GROUP;
    Uint8_t *pSentry = seg_bytes(pp) + PFS_SENTRY + g;
    if (byNewPfs < *pSentry) {
        *pSentry = byNewPfs;
        return;
    }
    // The new level is not below the sentry here, so if the old one was above it, the minimum
    // still stands.
    if (byOld != *pSentry) {
        return;
    }
    // The page that held the group's lowest level left it: recompute, unless
    // another page of the group is still there.
    Uint8_t byMin = PFS_SPECIAL;
    bool bUsed = false;
    for (Count_t i = g * SEG_PFS_GROUP; i < (g + 1) * SEG_PFS_GROUP; i++) {
        // Level bytes of free slots are zero or left over and would pull the minimum down.
        if (!pfs_item_used(pp, i)) {
            continue;
        }
        bUsed = true;
        for (Count_t pos = 0; pos < SEG_EXTENT_PAGES; pos++) {
            const Uint8_t lv = pfs_item_level(pp, i, pos);
            // For example, with sentry 1, the only page at 1 moving to 5 and others at 3 and 6, no
            // page matches 1 and the sentry becomes 3.
            if (lv == byOld) {
                return;
            }
            byMin = lv < byMin ? lv : byMin;
        }
    }
    *pSentry = bUsed ? byMin : PFS_SPECIAL;
}

Uint8_t pfs_get_min_pfs(PageP_t pp)
{
    for (Uint8_t lv = 0; lv < PFS_LEVELS; lv++) {
        if (pfs_level_count(pp, lv) != 0) {
            return lv;
        }
    }
    // With all counts zero the result is one past the last level, so it must not be used as an
    // index.
    return PFS_LEVELS;
}

void pi_set_item_son_internal(PageP_t pp, Uint16_t wItemId, Uint64_t pipSon)
{
    KV_ASSERT(wItemId < SEG_PI_ITEMS);
    // Setting the same son again must not raise PI_AVAIL a second time.
    if (seg_same_page(pi_item_son(pp, wItemId), pipSon) && pi_item_used(pp, wItemId)) {
        return;
    }
    seg_put64(pp, pi_item_off(wItemId), pipSon);
    seg_put16(pp, PI_AVAIL, pi_avail(pp) + 1);
}

// Replaces the whole mask; bits to be kept must be in byMask.
void pi_set_item_levels_internal(PageP_t pp, Uint16_t wItem, Uint8_t byMask)
{
    KV_ASSERT(wItem < SEG_PI_ITEMS);
    seg_bytes(pp)[pi_item_off(wItem) + PI_ITEM_LEVELS] = byMask;
}

void pi_set_item_intervals_internal(PageP_t pp, Uint16_t wItem, Uint32_t dwCount)
{
    KV_ASSERT(wItem < SEG_PI_ITEMS);
    seg_put32(pp, pi_item_off(wItem) + PI_ITEM_INTERVALS, dwCount);
}

void pi_set_level_count_internal(PageP_t pp, Uint8_t byLevel, Uint8_t byCount)
{
    KV_ASSERT(byLevel < PFS_LEVELS);
    seg_bytes(pp)[PI_LEVEL_COUNT + byLevel] = byCount;
}

// Writes six of the eight bytes; the top two keep their all ones from pi_init_internal, so a
// reader has to mask the id to 48 bits.
void seg_pi_set_pipNextPi_internal(PageP_t pp, Id16_t wFileId, Id32_t dwPageId)
{
    seg_put32(pp, PI_NEXT, dwPageId);
    seg_put16(pp, PI_NEXT + 4, wFileId);
}

// Packs the page's id into the low 48 bits and the item into bits 48-63, the form ripParent takes.
// The id comes from the buffer, not from the page's contents.
Uint64_t make_ripParent_from_page(PageP_t pp, Uint16_t wItemId)
{
    return seg_rip(seg_pip(BUFGetFileId(pp), BUFGetPageId(pp)), wItemId);
}
