// Undo blocks (type 11): undo records of one or more transactions, stored
// from the page end downwards, with their offsets in an array behind the
// transaction entries.
#include <cstring>
#include <vector>

#include "src/os/os_elog.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/undoseg/useg_page.h"

namespace {

constexpr Size_t ARR_BASE = USEG_BLK_OFF_ENTRIES;

Uint16_t nxid(PageP_t p)
{
    return useg_get16(p, USEG_BLK_OFF_NXID);
}

Uint16_t count(PageP_t p)
{
    return useg_get16(p, USEG_BLK_OFF_COUNT);
}

// Entry i starts here. With i equal to the entry count, the result is also where the record offset
// array begins, which is how the init and the adding of an entry find that array.
Size_t entry_off(Uint32_t i)
{
    return ARR_BASE + (Size_t)i * USEG_BLK_ENTRY_SIZE;
}

// End of the record offset array with nx entries and cnt records.
Size_t array_end(Uint32_t nx, Uint32_t cnt)
{
    // The array has cnt + 1 two-byte slots, because slot 0 holds the page end as the upper bound
    // of record 1. A block with one entry and no records therefore still needs one entry plus 2
    // bytes.
    return ARR_BASE + (Size_t)nx * USEG_BLK_ENTRY_SIZE + 2 * ((Size_t)cnt + 1);
}

// Slot r moves whenever an entry is added, since it lies behind all entries. An offset position
// worked out before such a change must not be used after it.
Size_t offset_off(PageP_t p, Uint32_t r)
{
    return ARR_BASE + (Size_t)nxid(p) * USEG_BLK_ENTRY_SIZE + 2 * (Size_t)r;
}

// The offset of the newest record (the low end of the records), when the
// block's counts leave the array and the records inside the page and apart.
bool free_low(PageP_t p, Size_t *pdwLow)
{
    const Size_t e = array_end(nxid(p), count(p));
    if (e > PAGE_SIZE_DATA)
        return false;
    // The last slot belongs to the newest record. In an empty block it is slot 0, so low is the
    // page end and the whole gap is free.
    const Size_t low = useg_get16(p, e - 2);
    // low equal to e is accepted: the block is exactly full but sound.
    if (low < e || low > PAGE_SIZE_DATA)
        return false;
    *pdwLow = low;
    return true;
}

// Record r's offset and the offset where it ends, when both lie in the
// page past the array and leave room for its previous record number.
bool record_span(PageP_t p, Uint32_t r, Size_t *pdwAt, Size_t *pdwEnd)
{
    // Record numbers start at 1; slot 0 is only a bound and never a record.
    if (r == 0 || r > count(p))
        return false;
    const Size_t e = array_end(nxid(p), count(p));
    if (e > PAGE_SIZE_DATA)
        return false;
    const Size_t at = useg_get16(p, offset_off(p, r));
    // Records grow downwards, so record r ends where record r - 1 starts. A first record with 10
    // bytes of content starts 12 bytes below the page end, the extra 2 being its previous record
    // number.
    const Size_t end = useg_get16(p, offset_off(p, r - 1));
    if (at < e || end > PAGE_SIZE_DATA || end < at + 2)
        return false;
    *pdwAt = at;
    *pdwEnd = end;
    return true;
}

PhyXid_t entry_xid(PageP_t p, Uint32_t i)
{
    PhyXid_t x;
    x.QuadPart = useg_get64(p, entry_off(i));
    return x;
}

} // namespace

void useg_undo_block_init(PageP_t p, PhyXid_t phyXid, PageIdPartP_t ppipPrev, RowIdPartP_t pripPosition,
                          SegIdPartP_t psipSeg)
{
    p->byPageType = USEG_PAGE_TYPE_BLOCK;
    p->ripPfsIndex = *pripPosition;
    p->sipSeg = *psipSeg;
    p->byLogicCorrupt = 0;
    useg_put64(p, USEG_BLK_OFF_PRE_PAGE, ppipPrev->QuadPart);
    // Both links start out equal. Only this one is redirected later, when an insert names another
    // page to continue the rollback in.
    useg_put64(p, USEG_BLK_OFF_PRE_RB_PAGE, ppipPrev->QuadPart);
    useg_put16(p, USEG_BLK_OFF_COUNT, 0);
    useg_put16(p, USEG_BLK_OFF_RBI, 0);
    useg_put16(p, USEG_BLK_OFF_NXID, 1);
    useg_put16(p, USEG_BLK_OFF_NXID + 2, 0);
    memset(useg_bytes(p) + entry_off(0), 0, USEG_BLK_ENTRY_SIZE);
    useg_put64(p, entry_off(0), phyXid.QuadPart);
    // The entry owns no record yet. The select refuses it until useg_undo_block_update_phyxidinfo
    // stores a first record number.
    useg_put16(p, entry_off(0) + USEG_BLK_ENTRY_OFF_START, USEG_REC_NO_START);
    // Slot 0 of the offset array, directly behind the single entry. Without it free_low would find
    // no valid low end and every insert would fail.
    useg_put16(p, entry_off(1), PAGE_SIZE_DATA);
}

Bool_t useg_undo_block_phyxidInfo_add(PageP_t p, PhyXid_t phyXid)
{
    Size_t low = 0;
    const Uint16_t nx = nxid(p);
    if (!free_low(p, &low) || array_end(nx + 1u, count(p)) > low || nx == 0xFFFF)
        return useg_misfit(p);
    // The offset array moves up by one entry to make room for it.
    const Size_t at = entry_off(nx);
    // The old and new ranges can overlap, hence memmove. Only the slots move; the offsets in them
    // stay right because the records keep their places.
    memmove(useg_bytes(p) + at + USEG_BLK_ENTRY_SIZE, useg_bytes(p) + at, 2 * ((Size_t)count(p) + 1));
    memset(useg_bytes(p) + at, 0, USEG_BLK_ENTRY_SIZE);
    useg_put64(p, at, phyXid.QuadPart);
    useg_put16(p, at + USEG_BLK_ENTRY_OFF_START, USEG_REC_NO_START);
    // From here on offset_off looks for the array in its new place, so the move has to be complete
    // by now.
    useg_put16(p, USEG_BLK_OFF_NXID, (Uint16_t)(nx + 1));
    return TRUE;
}

// Only the last entry can get its first record, and that record must already exist: add the entry,
// insert the record, then call this. The select relies on starts that rise from entry to entry.
Bool_t useg_undo_block_update_phyxidinfo(PageP_t p, PhyXid_t phyXid, Count16_t wRecord)
{
    const Uint16_t nx = nxid(p);
    if (nx == 0 || array_end(nx, count(p)) > PAGE_SIZE_DATA ||
        entry_xid(p, nx - 1u).QuadPart != phyXid.QuadPart || wRecord == 0 || wRecord > count(p))
        return useg_misfit(p);
    useg_put16(p, entry_off(nx - 1u) + USEG_BLK_ENTRY_OFF_START, wRecord);
    return TRUE;
}

Count16_t useg_undo_block_insert(PageP_t p, PageIdPartP_t ppipPreRollBack, Count16_t wPrevRecord,
                                 Size16_t wSize, const Uint8_t *sContent)
{
    Size_t low = 0;
    const Uint16_t cnt = count(p);
    // The record, its previous record number and its new offset entry must
    // fit between the array and the records.
    if (!free_low(p, &low) || cnt >= 0xFFFE || low < array_end(nxid(p), cnt) + 2 + (Size_t)wSize + 2 ||
        (wSize != 0 && sContent == nullptr)) {
        // 0 reports the failure, which cannot be mistaken for a record because numbering starts at
        // 1.
        useg_misfit(p);
        return 0;
    }
    // With low at 8000 and wSize 100 the record starts at 7898: its previous record number takes
    // 7898 and 7899, the content 7900 to 7999.
    const Size_t start = low - wSize - 2;
    useg_put16(p, start, wPrevRecord);
    if (wSize != 0)
        memcpy(useg_bytes(p) + start + 2, sContent, wSize);
    const Uint16_t r = (Uint16_t)(cnt + 1);
    useg_put16(p, USEG_BLK_OFF_COUNT, r);
    useg_put16(p, offset_off(p, r), (Uint16_t)start);
    // The newest record is the first one to be rolled back.
    useg_put16(p, USEG_BLK_OFF_RBI, r);
    // An invalid page id means no change: the link set before stays.
    if (ppipPreRollBack->QuadPart != INVALID_ID64)
        useg_put64(p, USEG_BLK_OFF_PRE_RB_PAGE, ppipPreRollBack->QuadPart);
    return r;
}

// Moves only the rollback position; the record and the count stay. At position 0 the lookup yields
// 0 again, so further calls change nothing.
Bool_t useg_undo_block_rollback_next(PageP_t p)
{
    useg_put16(p, USEG_BLK_OFF_RBI, useg_undo_block_get_pre_recordid(p, useg_get16(p, USEG_BLK_OFF_RBI)));
    return TRUE;
}

// 0 is allowed and means that nothing is left to roll back here; useg_undo_block_get_pre_ula
// passes over such a block.
Bool_t useg_undo_block_set_rbi(PageP_t p, Count16_t wRBI)
{
    if (wRBI > count(p))
        return useg_misfit(p);
    useg_put16(p, USEG_BLK_OFF_RBI, wRBI);
    return TRUE;
}

Count16_t useg_undo_block_get_rbi(PageP_t p)
{
    return useg_get16(p, USEG_BLK_OFF_RBI);
}

// Slot 0 may be set too. The value is not compared with its neighbours, so the caller must keep
// the offsets falling as record numbers rise, or record_span refuses the records.
Bool_t useg_undo_block_set_recordoffset(PageP_t p, Count16_t wRecord, Off16_t wOffset)
{
    if (wRecord > count(p) || array_end(nxid(p), count(p)) > PAGE_SIZE_DATA || wOffset > PAGE_SIZE_DATA)
        return useg_misfit(p);
    useg_put16(p, offset_off(p, wRecord), wOffset);
    return TRUE;
}

Off16_t useg_undo_block_get_recordoffset(PageP_t p, Count16_t wRecord)
{
    // 0 is no possible record offset, as valid ones lie behind the array.
    if (wRecord > count(p) || array_end(nxid(p), count(p)) > PAGE_SIZE_DATA)
        return 0;
    return useg_get16(p, offset_off(p, wRecord));
}

Count16_t useg_undo_block_get_record_count(PageP_t p)
{
    return count(p);
}

Count16_t useg_undo_block_get_phyxid_count(PageP_t p)
{
    return nxid(p);
}

void useg_undo_block_get_pre_rollback_page(PageP_t p, PageIdPartP_t ppip)
{
    ppip->QuadPart = useg_get64(p, USEG_BLK_OFF_PRE_RB_PAGE);
}

Bool_t useg_undo_block_has_enough_space(PageP_t p, Size_t dwSize, Bool_t bWriteUndoLog)
{
    Size_t low = 0;
    if (!free_low(p, &low))
        return FALSE;
    // The 4 bytes are the previous record number and the new offset slot, the same overhead the
    // insert demands. A gap of 104 bytes just takes a record of 100.
    return low >= array_end(nxid(p), count(p)) + dwSize + (bWriteUndoLog ? 4 : 0) ? TRUE : FALSE;
}

Size_t useg_undo_block_left_space(PageP_t p)
{
    Size_t low = 0;
    if (!free_low(p, &low))
        return 0;
    // This is the raw gap; a new record can use 4 bytes less of it for its content.
    return low - array_end(nxid(p), count(p));
}

// Finds the transaction's entry, derives its range of record numbers and returns a pointer into
// the page itself, past the previous record number. Nothing is copied, so the result holds only
// while the page stays in place and unchanged.
Caddr_t useg_undo_block_select(PhyXid_t phyXid, PageP_t p, Count16_t wRecord, Size16_t *pwSize)
{
    const Uint16_t nx = nxid(p);
    const Uint16_t cnt = count(p);
    if (nx == 0 || array_end(nx, cnt) > PAGE_SIZE_DATA) {
        ELOGSetLastError_(USERR_NO_RECORD);
        return nullptr;
    }
    Uint32_t i = 0;
    while (i < nx && entry_xid(p, i).QuadPart != phyXid.QuadPart)
        i++;
    if (i == nx) {
        ELOGSetLastError_(USERR_NO_RECORD);
        return nullptr;
    }
    const Uint32_t first = useg_get16(p, entry_off(i) + USEG_BLK_ENTRY_OFF_START);
    Uint32_t last = cnt;
    // A transaction's records end just before the next entry's first one. With starts 1 and 4 and
    // six records, the first entry owns 1 to 3 and the second 4 to 6.
    if (i + 1 < nx) {
        const Uint32_t next = useg_get16(p, entry_off(i + 1) + USEG_BLK_ENTRY_OFF_START);
        if (next != 0 && next - 1 < last)
            last = next - 1;
    }
    Size_t at = 0, end = 0;
    if (first == USEG_REC_NO_START || wRecord < first || wRecord > last ||
        !record_span(p, wRecord, &at, &end)) {
        ELOGSetLastError_(USERR_NO_RECORD);
        return nullptr;
    }
    *pwSize = (Size16_t)(end - at - 2);
    return useg_bytes(p) + at + 2;
}

// A stored 0 and an unreadable record give the same answer, and useg_undo_block_get_pre_ula then
// goes on in the earlier blocks.
Count16_t useg_undo_block_get_pre_recordid(PageP_t p, Count16_t wRecord)
{
    Size_t at = 0, end = 0;
    if (!record_span(p, wRecord, &at, &end))
        return 0;
    return useg_get16(p, at);
}

// Gives the address of the record before wRecord in the rollback chain, in this block or an
// earlier one. A zero address stands for the end of the chain, and also for a loop or a page that
// could not be latched.
RowIdPart_t useg_undo_block_get_pre_ula(PageP_t p, Count16_t wRecord)
{
    RowIdPart_t ripNone;
    ripNone.QuadPart = 0;
    const Count16_t wPrev = useg_undo_block_get_pre_recordid(p, wRecord);
    // The end mark differs from 0, which only says that this block holds no earlier record.
    if (wPrev == USEG_REC_CHAIN_END)
        return ripNone;
    const Id16_t wFile = BUFGetFileId(p);
    const Id32_t dwPage = BUFGetPageId(p);
    if (wPrev != 0)
        return useg_rid(dwPage, wFile, wPrev);

    // The chain continues in earlier blocks: the first one whose wRBI is set.
    std::vector<Uint64_t> visited{useg_pid(dwPage, wFile).QuadPart};
    PageIdPart_t pip;
    useg_undo_block_get_pre_rollback_page(p, &pip);
    while (pip.QuadPart != INVALID_ID64) {
        // Reserved bits must not make a page already visited look like a new one.
        pip.wReserved = 0;
        for (Uint64_t v : visited) {
            if (v == pip.QuadPart) {
                // The list starts with p itself, so a chain leading back to it ends here before p
                // is latched a second time.
                ELOGSetLastError_(USERR_CHAIN_LOOP, (Uint32_t)pip.wFileId, pip.dwPageId);
                return ripNone;
            }
        }
        visited.push_back(pip.QuadPart);
        PageP_t pb = BUFLatch(pip.wFileId, pip.dwPageId, 0, nullptr);
        if (pb == nullptr)
            return ripNone;
        // Both values are read before the latch is given up, so the walk holds at most one latch
        // of its own.
        const Count16_t wRBI = useg_undo_block_get_rbi(pb);
        PageIdPart_t pipNext;
        useg_undo_block_get_pre_rollback_page(pb, &pipNext);
        BUFUnlatch(pb);
        // If p links to a block with position 0, and that one to a block with position 5, the
        // result is record 5 of the latter.
        if (wRBI != 0)
            return useg_rid(pip.dwPageId, pip.wFileId, wRBI);
        pip = pipNext;
    }
    return ripNone;
}
