// The undo layer's public interface: lifecycle, per-thread attach, undo
// transactions bound to segments, bringing segments online and offline,
// lookups by undo segment number and the change number the undo knows.
#include <cstring>
#include <strings.h>

#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_heap.h"
#include "src/os/os_waitstat.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/txn/txn.h"
#include "src/storage/txn/txn_services.h"
#include "src/storage/undoseg/useg_internal.h"

// Hands transactions a slot in an undo segment and keeps three records of a segment in step: its
// item on an information page, its header page and its entry in the online list. Lookups start at
// the control page, which gives the position of the item, which names the header. USStartup
// creates the list before USMount fills it from the items marked online; USClose and USDismount
// save its highest commit number before USShutdown destroys it. Latches sit in UsegLatch holders,
// so an early return releases them.
Count16_t DB_CFG_US_FREE_TO_BUSY_MIN_RATIO = 10;
Count16_t DB_CFG_US_INIT_USEG_COUNT = 10;
// Only USGetSysScn tests this flag here: while it is FALSE, that call answers change number 0
// without latching a page.
Bool_t US_g_bOpen = FALSE;

namespace {

// US_Undo_TsId goes in as the file id, so the result is usable only once that id is set; USMount
// sets it when it still finds 0xFFFF.
PageIdPart_t ctrl_page_id()
{
    return useg_pid(USEG_CTRL_PAGE_NO, US_Undo_TsId);
}

PageIdPart_t page_of(RowIdPart_t rip)
{
    return useg_pid(rip.dwPageId, rip.wFileId);
}

// The first listed item neither deleted, online nor offline for good.
bool find_offline_useg(PageP_t ppCtrl, Id32_t *pdwUsn)
{
    bool bFound = false;
    useg_each_info_page(ppCtrl, [&](PageIdPart_t pip) {
        UsegLatch info;
        // An information page that cannot be latched is passed over: answering true makes
        // useg_each_info_page go on with the next one.
        if (!info.latch(pip, false))
            return true;
        const Count16_t wSlots = useg_info_block_get_slot_count(info.get());
        for (Id16_t i = 0; i < wSlots && !bFound; i++) {
            USegInfoItem_t it;
            useg_info_block_get_item(info.get(), i, &it);
            if (!it.bDeleted && !it.bOnline && !it.bCantOnline) {
                *pdwUsn = it.dwUndoSegNo;
                bFound = true;
            }
        }
        return !bFound;
    });
    return bFound;
}

} // namespace

// ---------------------------------------------------------------- online and offline

Bool_t useg_online_undo_segment(AcXid_t aXid, Id32_t dwUsn)
{
    // Each round first finds the segment under shared latches, drops them, and then takes
    // exclusive latches to make the change. With INVALID_ID32 the round picks an offline segment
    // itself, so dwWanted is set afresh from dwUsn every time.
    for (;;) {
        Id32_t dwWanted = dwUsn;
        RowIdPart_t pos;
        SegIdPart_t sip;
        {
            UsegLatch ctrl;
            if (!ctrl.latch(ctrl_page_id(), false))
                return FALSE;
            if (dwWanted == INVALID_ID32 && !find_offline_useg(ctrl.get(), &dwWanted))
                return FALSE;
            useg_uctrl_block_find_info_position(ctrl.get(), dwWanted, &pos);
            UsegLatch info;
            if (!info.latch(page_of(pos), false))
                return FALSE;
            sip = useg_online_info_block_get_seg_id(info.get(), dwWanted, pos.wItemId);
            if (sip.QuadPart == INVALID_ID64)
                return FALSE;
        }
        // The block above has ended, so its control and information latches are gone before the
        // header is awaited. In that gap another thread may change the item, which is why its
        // segment id is read again below.
        UsegLatch hdr;
        if (!hdr.latch(sip, true))
            return FALSE;
        USegStateInfo_t entry;
        // The header latch is kept until the list entry exists. Of two threads bringing the same
        // segment online, the second waits at the header, then finds the entry here and answers
        // TRUE without a second page change.
        if (useg_opt_find_online_useg(dwWanted, &entry))
            return TRUE;
        UsegLatch ctrl, info;
        if (!ctrl.latch(ctrl_page_id(), true) || !info.latch(page_of(pos), true))
            return FALSE;
        // The item no longer names the header that is latched. A caller that asked for a
        // particular number gets FALSE; one that left the choice open goes round again and picks
        // another segment.
        if (useg_online_info_block_get_seg_id(info.get(), dwWanted, pos.wItemId).QuadPart != sip.QuadPart) {
            if (dwUsn != INVALID_ID32)
                return FALSE;
            continue;
        }
        PageP_t pi = info.get();
        const Id16_t wItem = pos.wItemId;
        // The list learns of the segment last, after the item is marked online and the sequence
        // rule has been applied to both pages, so no thread can be given a segment whose pages are
        // not yet changed.
        if (!useg_change(
                aXid, pi, LR_US_INFO_ONLINE, [&] { return useg_info_block_online(pi, wItem); }, wItem) ||
            !useg_uctrl_block_update_extent_sequence(aXid, ctrl.get(), pi))
            return FALSE;
        entry.dwUsn = dwWanted;
        // No thread uses the segment yet; the description is read from the latched header so that
        // the list starts with its current values.
        entry.dwRefCount = 0;
        useg_ushdr_block_get_usegdesc(hdr.get(), &entry.usegDesc);
        return useg_opt_online_useg(&entry);
    }
}

Bool_t useg_offline_undo_segment(AcXid_t aXid, Id32_t dwUsn, USegStateInfoP_t pEntry, Bool_t bCantOnline)
{
    UsegLatch ctrl, info;
    // The control page stays latched exclusively to the end, because its sequence and perhaps its
    // high change number are changed after the item.
    if (!ctrl.latch(ctrl_page_id(), true))
        return FALSE;
    PageP_t pc = ctrl.get();
    RowIdPart_t pos;
    useg_uctrl_block_find_info_position(pc, dwUsn, &pos);
    if (!info.latch(page_of(pos), true))
        return FALSE;
    // The entry leaves the list before the page is touched, so no further thread can pick the
    // segment from the list. The removed entry lands in pEntry, which serves below both to undo
    // this step and to supply the last commit number.
    if (!useg_opt_offline_useg(dwUsn, pEntry)) {
        ELOGSetLastError_(USERR_NOT_OFFLINEABLE, dwUsn);
        return FALSE;
    }
    PageP_t pi = info.get();
    const Id16_t wItem = pos.wItemId;
    // Reduced to exactly 0 or 1, since this byte is written to the log as well as to the item.
    const Bool8_t bCant = bCantOnline ? 1 : 0;
    // If the change cannot be announced or logged, the item still says online, so the removed
    // entry is put back to make list and page agree again.
    if (!useg_change(
            aXid, pi, LR_US_INFO_OFFLINE, [&] { return useg_info_block_offline(pi, wItem, bCant); }, wItem,
            bCant)) {
        (void)useg_opt_online_useg(pEntry);
        return FALSE;
    }
    if (!useg_uctrl_block_update_extent_sequence(aXid, pc, pi))
        return FALSE;
    info.reset();
    // The control page keeps the highest last commit of every segment that
    // went offline: the offline change number of a stopped database.
    const Scn_t hi = pEntry->usegDesc.lwHighScn;
    // The stored number only rises. With 500 on the page, a segment whose last commit is 400
    // changes nothing, while one with 620 logs a change to 620.
    if (useg_scn_cmp(useg_uctrl_block_get_high_scn(pc), hi) < 0 &&
        !useg_change(
            aXid, pc, LR_US_CTRL_UPDATE_HIGH_SCN,
            [&] {
                // useg_change takes the operation's answer as its own result, so the lambda
                // supplies TRUE after the update.
                useg_uctrl_block_update_high_scn(pc, hi);
                return (Bool_t)TRUE;
            },
            hi))
        return FALSE;
    return TRUE;
}

Bool_t USSetUSegStatus(AcXid_t aXid, Id32_t dwUsn, Bool8_t bOnline)
{
    // Receives the removed list entry, which is not needed here. Passing FALSE for bCantOnline
    // leaves the segment eligible to be brought online again.
    USegStateInfo_t scratch;
    return bOnline ? useg_online_undo_segment(aXid, dwUsn)
                   : useg_offline_undo_segment(aXid, dwUsn, &scratch, FALSE);
}

// ---------------------------------------------------------------- lookups

SegIdPart_t useg_get_segid_and_hiscn_by_usn(Id32_t dwUsn, ScnP_t pScn)
{
    USegStateInfo_t entry;
    // The online entry is asked first: it answers both values without latching a page.
    if (useg_opt_find_online_useg(dwUsn, &entry)) {
        *pScn = entry.usegDesc.lwHighScn;
        return entry.usegDesc.usegId;
    }
    SegIdPart_t sip;
    sip.QuadPart = INVALID_ID64;
    UsegLatch ctrl, info;
    if (!ctrl.latch(ctrl_page_id(), false))
        return sip;
    RowIdPart_t pos;
    // By the layout in useg_info_page.h, USN 300 is item 44 of information page 2 (300 >> 7 and
    // 300 & 127). USN 130988 falls on the same item, so the reads below pass the USN along with
    // the item number.
    useg_uctrl_block_find_info_position(ctrl.get(), dwUsn, &pos);
    if (!info.latch(page_of(pos), false))
        return sip;
    sip = useg_info_block_get_seg_id(info.get(), dwUsn, pos.wItemId);
    // Only when no segment id is found does the page path write *pScn. For a listed but offline
    // segment, or after a failed latch, it keeps the caller's value, so a caller that reads it
    // must set it beforehand.
    if (sip.QuadPart == INVALID_ID64) {
        *pScn = useg_info_block_get_scn(info.get(), dwUsn, pos.wItemId);
        // An item that holds no change number gives no bound of its own, so the control page's
        // number stands in for it.
        if (pScn->QuadPart == 0)
            *pScn = useg_uctrl_block_get_scn(ctrl.get());
    }
    return sip;
}

SegIdPart_t useg_get_segid_by_usn(Id32_t dwUsn)
{
    // The same lookup; the change number it may read is not wanted here.
    Scn_t scn;
    scn.QuadPart = 0;
    return useg_get_segid_and_hiscn_by_usn(dwUsn, &scn);
}

Bool_t USGetUndoInfo(Id32_t dwUsn, USegDescP_t pDesc, Bool_t *pbDel)
{
    UsegLatch ctrl, info;
    if (!ctrl.latch(ctrl_page_id(), false))
        return FALSE;
    RowIdPart_t pos;
    useg_uctrl_block_find_info_position(ctrl.get(), dwUsn, &pos);
    if (!info.latch(page_of(pos), false))
        return FALSE;
    USegInfoItem_t it;
    useg_info_block_get_item(info.get(), pos.wItemId, &it);
    *pbDel = it.bDeleted ? TRUE : FALSE;
    // A dropped segment is a successful answer: *pbDel is TRUE, pDesc is left untouched and the
    // header page is not read.
    if (it.bDeleted)
        return TRUE;
    UsegLatch hdr;
    if (!hdr.latch(it.segID, false))
        return FALSE;
    useg_ushdr_block_get_usegdesc(hdr.get(), pDesc);
    // The information item decides the online state, so it overrides whatever the description from
    // the header carries.
    pDesc->bOnline = it.bOnline;
    return TRUE;
}

Count32_t USGetSlotCount(void)
{
    UsegLatch ctrl;
    if (!ctrl.latch(ctrl_page_id(), false))
        return 0;
    return useg_uctrl_block_generate_usn(ctrl.get());
}

// ---------------------------------------------------------------- lifecycle

Bool_t USStartup(void)
{
    // Raises a lower setting to the floor of 5: a configured 3 becomes 5, while the default 10
    // stays.
    if (DB_CFG_US_FREE_TO_BUSY_MIN_RATIO < 5)
        DB_CFG_US_FREE_TO_BUSY_MIN_RATIO = 5;
    USRegisterRedoAppliers();
    return useg_opt_online_list_init();
}

Bool_t USMount(void)
{
    if (US_Undo_TsId == 0xFFFF)
        US_Undo_TsId = CRFGetDatabaseUndoTsId();
    UsegLatch ctrl;
    if (!ctrl.latch(ctrl_page_id(), true))
        return FALSE;
    bool bOk = true;
    useg_each_info_page(ctrl.get(), [&](PageIdPart_t pip) {
        UsegLatch info;
        // The assignment does two jobs: it records the failure for USMount's result, and its value
        // false stops the walk over the pages.
        if (!info.latch(pip, true))
            return bOk = false;
        const Count16_t wSlots = useg_info_block_get_slot_count(info.get());
        for (Id16_t i = 0; i < wSlots && bOk; i++) {
            USegInfoItem_t it;
            useg_info_block_get_item(info.get(), i, &it);
            // Only segments that were online when the database stopped are listed again; the
            // others wait until useg_online_undo_segment picks them.
            if (it.bDeleted || !it.bOnline)
                continue;
            UsegLatch hdr;
            if (!hdr.latch(it.segID, true))
                return bOk = false;
            PageP_t ph = hdr.get();
            USegStateInfo_t entry;
            entry.dwUsn = it.dwUndoSegNo;
            entry.dwRefCount = 0;
            useg_ushdr_block_get_usegdesc(ph, &entry.usegDesc);
            if (entry.usegDesc.wActiveTxnCount != 0) {
                // An unclean stop: the size and the last map page are
                // counted again from the chain of maps.
                Uint64_t lwExtents = useg_get_extent_count(ph);
                // The header holds the first extent map, so it counts as the last map page when no
                // other follows. With 10 extents in the header and maps of 100 and 50 behind it,
                // the sum is 160 and the last map is the second of those pages.
                PageIdPart_t last = useg_page_id(ph), next;
                useg_get_next_extent_map_position(ph, &next);
                // The limit of 1048576 hops ends the walk even if the chain of maps leads back
                // into itself.
                for (Count_t hops = 0; next.QuadPart != INVALID_ID64 && hops < 1u << 20; hops++) {
                    UsegLatch m;
                    if (!m.latch(next, false))
                        return bOk = false;
                    lwExtents += useg_get_extent_count(m.get());
                    last = next;
                    useg_get_next_extent_map_position(m.get(), &next);
                }
                PageIdPart_t cur;
                useg_ushdr_block_get_last_exmp(ph, &cur);
                // The header is written only when the count disagrees with it. The list entry
                // takes the corrected size too, since its description was copied before the
                // recount.
                if (lwExtents * USEG_EXTENT_BYTES != entry.usegDesc.lwCurSize || !useg_same_page(cur, last)) {
                    useg_ushdr_block_update_size(ph, lwExtents * USEG_EXTENT_BYTES);
                    useg_ushdr_block_set_last_exmp(ph, &last);
                    (void)BUFMarkDirtyNoLog(ph);
                    entry.usegDesc.lwCurSize = lwExtents * USEG_EXTENT_BYTES;
                }
            }
            if (!useg_opt_online_useg(&entry))
                return bOk = false;
        }
        return bOk;
    });
    return bOk ? TRUE : FALSE;
}

namespace {

// Folds the online segments' last commits into the control page, so the
// offline change number is never below a commit (written through at once).
Bool_t fold_high_scn(void)
{
    const Scn_t hi = useg_opt_get_high_scn();
    // Nothing to save: either no online segment has a commit number, or the undo tablespace was
    // never set and there is no control page to reach.
    if (hi.QuadPart == 0 || US_Undo_TsId == 0xFFFF)
        return TRUE;
    UsegLatch ctrl;
    if (!ctrl.latch(ctrl_page_id(), true))
        return FALSE;
    PageP_t pc = ctrl.get();
    // Never lowers the stored number, which may come from a segment that went offline with a later
    // commit. A second call, as from USDismount after USClose, usually ends here.
    if (useg_scn_cmp(useg_uctrl_block_get_high_scn(pc), hi) >= 0)
        return TRUE;
    useg_uctrl_block_update_high_scn(pc, hi);
    return BUFMarkDirtyNoLog(pc) && BUFFlushPage(pc) ? TRUE : FALSE;
}

} // namespace

Bool_t USOpen(void)
{
    US_g_bOpen = TRUE;
    return TRUE;
}

Bool_t USClose(void)
{
    // The numbers are saved while the online list still exists, and the flag is cleared whether or
    // not that worked; the result tells the caller.
    const Bool_t bOk = fold_high_scn();
    US_g_bOpen = FALSE;
    return bOk;
}

Bool_t USDismount(void)
{
    return fold_high_scn();
}

Bool_t USShutdown(void)
{
    // Must come after USClose or USDismount, because both read the highest commit number from this
    // list.
    useg_opt_online_list_destroy();
    return TRUE;
}

Bool_t USAttach(void)
{
    return useg_opt_us_attach();
}

void USDetach(void)
{
    useg_opt_us_detach();
}

Scn_t USGetSysScn(void)
{
    Scn_t scn;
    scn.QuadPart = 0;
    if (!US_g_bOpen)
        return scn;
    const Scn_t online = useg_opt_get_high_scn();
    UsegLatch ctrl;
    // If the latch fails, scn stays 0 and the comparison below falls back to the online list's
    // number.
    if (ctrl.latch(ctrl_page_id(), false))
        scn = useg_uctrl_block_get_high_scn(ctrl.get());
    // The control page covers the segments that went offline and the list those still online, so
    // the larger of the two is the highest known. For 620 offline and 600 online the answer is
    // 620.
    return useg_scn_cmp(scn, online) > 0 ? scn : online;
}

// ---------------------------------------------------------------- undo transactions

namespace {

// Creates a segment of the default description in an inner transaction
// whose parent is the transaction that needs the segment.
Id32_t create_segment(AcXid_t aXid, Bool_t bExtensible)
{
    TranDesc_t td;
    td.txnPareId = aXid;
    const AcXid_t inner = TMStartTransaction(&td);
    if (inner.dwQuadPart == INVALID_ACXID)
        return INVALID_ID32;
    USegDesc_t desc;
    useg_set_default_useg_desc(&desc);
    const Id32_t dwUsn = USCreateUndoSegment(inner, &desc, bExtensible);
    (void)TMCommitTransactionFunc(inner);
    return dwUsn;
}

bool acquire_useg(AcXid_t aXid, Id32_t dwUsn, USegStateInfoP_t pEntry, Count_t c)
{
    // c is the caller's retry round, and later rounds skip the cheaper sources. Rounds 0 to 3 try
    // everything, 4 to 7 skip the thread's own segments, 8 to 15 start with bringing a segment
    // online, and from 16 on only creation is left.
    if (c < 4 && useg_opt_local_get_useg(aXid, pEntry))
        return true;
    if (c < 8 && useg_opt_global_get_free_useg(pEntry))
        return true;
    if (c < 16) {
        while (useg_online_undo_segment(aXid, dwUsn)) {
            if (useg_opt_global_get_free_useg(pEntry))
                return true;
            // A named segment gets one try. Once it is online, the call above answers TRUE every
            // time, so without this break the loop could spin; with INVALID_ID32 each pass picks
            // another offline segment until none is left.
            if (dwUsn != INVALID_ID32)
                break;
        }
    }
    // Creation, then any segment with room; after the first failure the
    // tablespace may grow, after each further one the thread sleeps a
    // little longer. Segments created here may be taken by other threads
    // before this one gets them, so the rounds are bounded too.
    Bool_t bExtensible = FALSE;
    // Counts failed creations only. The first is not followed by a sleep, the second to sixth
    // sleep for 10, 20, 30, 40 and 50 before going on, and the seventh ends the loop.
    Count_t dwFailures = 0;
    for (Count_t k = 0; k < 32; k++) {
        const Id32_t dwNew = create_segment(aXid, bExtensible);
        if (dwNew != INVALID_ID32) {
            ELOGClearLastError();
            // A new segment has to be brought online before the list can hand it out. The request
            // is for any free segment, so this thread may receive a different one, or none if
            // others were quicker.
            if (useg_online_undo_segment(aXid, dwNew) && useg_opt_global_get_free_useg(pEntry))
                return true;
            continue;
        }
        if (dwFailures > 5)
            break;
        if (dwFailures > 0)
            OSSleepEx(SLEEP_USEG_CREATE, 10 * dwFailures, 0);
        dwFailures++;
        if (useg_opt_global_get_useg(pEntry)) {
            ELOGClearLastError();
            return true;
        }
        bExtensible = TRUE;
    }
    ELOGSetLastError_(USERR_NO_SEGMENT);
    return false;
}

} // namespace

PhyXid_t USStartTransaction(AcXid_t aXid, Id32_t dwUsn)
{
    PhyXid_t none;
    none.QuadPart = INVALID_ID64;
    USegStateInfo_t entry;
    memset(&entry, 0, sizeof entry);
    // Set once, outside the loop: a later round starts from the entry the previous round left
    // behind, not from an empty one.
    entry.dwUsn = INVALID_ID32;
    // A result of WAIT or REBINDING leads to another round with a higher c, which moves
    // acquire_useg on to other sources. SUCCESS and FAIL end the loop at once.
    for (Count_t c = 0; c < 1025; c++) {
        if (!acquire_useg(aXid, dwUsn, &entry, c))
            return none;
        UsegLatch hdr;
        if (!hdr.latch(entry.usegDesc.usegId, true))
            return none;
        PhyXid_t pXid;
        pXid.dwUndoSegNo = entry.dwUsn;
        pXid.wItemId = 0;
        pXid.wWrapValue = 0;
        const ReturnMode_t rm = useg_ushdr_block_alloc_txn_table_slot(aXid, &pXid, hdr.get());
        // Done for every result, not just SUCCESS, so the list's copy follows the header while the
        // header is still latched.
        useg_ushdr_block_get_usegdesc(hdr.get(), &entry.usegDesc);
        (void)useg_opt_update_online_useg(&entry);
        if (rm == SUCCESS)
            return pXid;
        if (rm == FAIL)
            return none;
    }
    return none;
}

Bool_t USEndTransaction(AcXid_t aXid, PhyXid_t pXid, Scn_t lwScn)
{
    return useg_txn_commit(aXid, pXid, lwScn);
}

RowIdPart_t USWriteUndoLog(AcXid_t aXid, PhyXid_t pXid, Size32_t dwLogSize, const Uint8_t *sContent)
{
    RowIdPart_t none;
    // Failure is 0 here, not all ones as in USStartTransaction; USCompareUla orders 0 before any
    // real position.
    none.QuadPart = 0;
    // A fresh block holds at most 8192 - 90 bytes, 4 of them the record's
    // previous number and offset entry.
    if (dwLogSize > PAGE_SIZE_DATA - 90 - 4 || (dwLogSize != 0 && sContent == nullptr)) {
        ELOGSetLastError_(USERR_RECORD_SIZE, dwLogSize);
        return none;
    }
    // The check above limits the size to 8192 - 94 = 8098 bytes, so narrowing it to 16 bits loses
    // nothing.
    return useg_write_undo_record(aXid, pXid, (Size16_t)dwLogSize, sContent);
}

Bool_t USReadUndoLog(PhyXid_t pXid, RowIdPart_t riUla, Size32_t *pdwSize, Caddr_t sBuffer)
{
    return useg_read_undo_record(pXid, &riUla, pdwSize, sBuffer);
}

Handle_t USBeginRollback(AcXid_t aXid, PhyXid_t pXid)
{
    return useg_begin_rollback(aXid, pXid);
}
Caddr_t USRollbackNext(Handle_t h, Size16_t *pwSize)
{
    return useg_rollback_next(h, pwSize);
}
RowIdPart_t USGetRollbackUla(Handle_t h)
{
    return useg_get_rollback_ula(h);
}
RowIdPart_t USGetNextRollbackUla(Handle_t h)
{
    return useg_get_next_rollback_ula(h);
}
void USEndRollback(Handle_t h)
{
    useg_end_rollback(h);
}
RowIdPart_t USGetCurrentUla(PhyXid_t pXid)
{
    return useg_get_current_ula(pXid);
}
Mode8_t USGetTxnState(PhyXid_t pXid, SnapshotDescP_t pssDesc, ScnP_t plwScn)
{
    return useg_get_txn_state(pXid, pssDesc, plwScn);
}

Int_t USCompareUla(RowIdPart_t a, RowIdPart_t b)
{
    // Equal and zero positions are settled here, so useg_compare_ula sees only two different, real
    // ones. A zero position is the lowest: (0, x) gives -1 and (x, 0) gives 1.
    if (a.QuadPart == b.QuadPart)
        return 0;
    if (a.QuadPart == 0)
        return -1;
    if (b.QuadPart == 0)
        return 1;
    return useg_compare_ula(a, b);
}

// ---------------------------------------------------------------- unfinished transactions

namespace {

// The scan stands one step ahead: phyXid, aXid and ripUla describe the transaction the next
// USScanNext will hand out, and an all-ones phyXid marks the end. No latch is kept between calls.
typedef struct tagUSegScanHandle {
    Count32_t dwBusyUsegCount;
    USegStateInfo_t usegStateInfo;
    AcXid_t aXid;
    PhyXid_t phyXid;
    RowIdPart_t ripUla;
} USegScanHandle_t, *USegScanHandleP_t;

// The first active slot of the header from slot wFrom on.
bool next_active(PageP_t ph, Id32_t dwUsn, Uint32_t wFrom, USegScanHandleP_t h)
{
    // s is wider than the 16-bit slot number, so starting one past the last slot just ends the
    // loop.
    for (Uint32_t s = wFrom; s < USEG_TXN_SLOTS; s++) {
        UTxnTableSlot_t slot;
        useg_ushdr_block_get_slot(ph, (Id16_t)s, &slot);
        if (slot.byTxnMode != 1)
            continue;
        UsegLatch blk;
        if (!blk.latch(slot.pipRollbackPage, false))
            return false;
        h->phyXid.dwUndoSegNo = dwUsn;
        h->phyXid.wItemId = (Uint16_t)s;
        h->phyXid.wWrapValue = slot.wXidWrap;
        // For an active slot the low 32 bits of lwTxnScn are taken as the id of the owning
        // transaction.
        h->aXid.dwQuadPart = (Uint32_t)slot.lwTxnScn.QuadPart;
        // The position joins the slot's rollback page with the record index read from that page,
        // which is why the page had to be latched first.
        h->ripUla = useg_rid(slot.pipRollbackPage.dwPageId, slot.pipRollbackPage.wFileId,
                             useg_undo_block_get_rbi(blk.get()));
        return true;
    }
    return false;
}

// Positions the scan on the first active slot of the next busy segment.
bool seek_segment(USegScanHandleP_t h)
{
    // The list search continues after the USN in usegStateInfo, with INVALID_ID32 meaning from the
    // start. The count taken when the scan began limits how many segments are visited.
    while (h->dwBusyUsegCount > 0 && useg_opt_find_busy_useg(&h->usegStateInfo)) {
        UsegLatch hdr;
        if (!hdr.latch(h->usegStateInfo.usegDesc.usegId, false))
            return false;
        // The list's copy may be behind the header, so the active count is judged on the header's
        // description, which is also stored back in the list.
        useg_ushdr_block_get_usegdesc(hdr.get(), &h->usegStateInfo.usegDesc);
        (void)useg_opt_update_online_useg(&h->usegStateInfo);
        if (h->usegStateInfo.usegDesc.wActiveTxnCount != 0 &&
            next_active(hdr.get(), h->usegStateInfo.dwUsn, 0, h))
            return true;
        h->dwBusyUsegCount--;
    }
    // Running out of segments is a success with nothing found; FALSE is kept for a header that
    // could not be latched.
    h->phyXid.QuadPart = INVALID_ID64;
    return true;
}

} // namespace

Handle_t USBeginScanUncommittedTxn(void)
{
    if (gt_Vars == nullptr)
        return nullptr;
    USegScanHandleP_t h =
        static_cast<USegScanHandleP_t>(OSCallocHeap(gt_Vars->hPrivateHeap, sizeof(USegScanHandle_t)));
    if (h == nullptr)
        return nullptr;
    h->dwBusyUsegCount = useg_opt_get_busy_useg_count();
    h->phyXid.QuadPart = INVALID_ID64;
    h->aXid.dwQuadPart = INVALID_ACXID;
    h->usegStateInfo.dwUsn = INVALID_ID32;
    // With no busy segment the handle is still returned, and its all-ones phyXid makes the first
    // USScanNext answer FALSE.
    if (h->dwBusyUsegCount != 0 && !seek_segment(h)) {
        OSFreeHeap(h);
        return nullptr;
    }
    return h;
}

Bool_t USScanNext(Handle_t hScan, PhyXidP_t pPhyXid, AcXidP_t pAXid, RowIdPartP_t pripUla)
{
    USegScanHandleP_t h = static_cast<USegScanHandleP_t>(hScan);
    if (h == nullptr || h->phyXid.QuadPart == INVALID_ID64)
        return FALSE;
    *pPhyXid = h->phyXid;
    *pAXid = h->aXid;
    *pripUla = h->ripUla;
    UsegLatch hdr;
    if (!hdr.latch(h->usegStateInfo.usegDesc.usegId, false))
        return FALSE;
    // The outputs were copied above because this search overwrites the same fields with the
    // following transaction.
    if (next_active(hdr.get(), h->usegStateInfo.dwUsn, h->phyXid.wItemId + 1u, h))
        return TRUE;
    // Releases this header before seek_segment latches the next one, so the scan holds one segment
    // header at a time.
    hdr.reset();
    // The last segment is used up. The call still answers TRUE for the transaction just handed
    // out; the next call sees the end mark.
    if (--h->dwBusyUsegCount == 0) {
        h->phyXid.QuadPart = INVALID_ID64;
        return TRUE;
    }
    return seek_segment(h) ? TRUE : FALSE;
}

void USEndScan(Handle_t hScan)
{
    if (hScan != nullptr)
        OSFreeHeap(hScan);
}

void USRegisterTMServices(void)
{
    // Starts from a copy of the current table, so entries not set below keep their values when the
    // table is stored back.
    TMServices_t svc = *TMGetServices();
    svc.pfnUSStartTransaction = USStartTransaction;
    svc.pfnUSEndTransaction = USEndTransaction;
    svc.pfnUSWriteUndoLog = USWriteUndoLog;
    svc.pfnUSGetTxnState = USGetTxnState;
    svc.pfnUSGetCurrentUla = USGetCurrentUla;
    svc.pfnUSCompareUla = USCompareUla;
    svc.pfnUSBeginRollback = USBeginRollback;
    // The table's function type returns const Uint8_t *, while USRollbackNext returns Caddr_t; a
    // lambda without captures adapts one to the other.
    svc.pfnUSRollbackNext = [](Handle_t h, Size16_t *pw) -> const Uint8_t * { return USRollbackNext(h, pw); };
    svc.pfnUSGetRollbackUla = USGetRollbackUla;
    svc.pfnUSEndRollback = USEndRollback;
    svc.pfnUSStartup = USStartup;
    svc.pfnUSMount = USMount;
    svc.pfnUSOpen = USOpen;
    svc.pfnUSClose = USClose;
    svc.pfnUSDismount = USDismount;
    svc.pfnUSShutdown = USShutdown;
    svc.pfnUSGetSysScn = USGetSysScn;
    TMSetServices(&svc);
}

// ---------------------------------------------------------------- listed segments

namespace {

// State of a walk over the listed segments: the last item handed out, its description, and the
// control page, which stays latched for the whole walk.
typedef struct tagUsegInfoScanHandle {
    USegDesc_t usegDesc;
    PageP_t ppCtrlpage;
    RowIdPart_t ripInfoPosition;
    Id32_t dwUsn;
} UsegInfoScanHandle_t, *UsegInfoScanHandleP_t;

} // namespace

Handle_t USBeginScanUndoSeg(void)
{
    if (gt_Vars == nullptr)
        return nullptr;
    UsegInfoScanHandleP_t h =
        static_cast<UsegInfoScanHandleP_t>(OSCallocHeap(gt_Vars->hPrivateHeap, sizeof(UsegInfoScanHandle_t)));
    if (h == nullptr)
        return nullptr;
    UsegLatch ctrl;
    if (!ctrl.latch(ctrl_page_id(), false)) {
        OSFreeHeap(h);
        return nullptr;
    }
    // The latch moves from the local holder into the handle and is released by USEndScanUndoSeg.
    // Until then the shared latch keeps out threads that need the control page exclusively, such
    // as those bringing segments online or offline.
    h->ppCtrlpage = ctrl.release();
    h->ripInfoPosition.QuadPart = INVALID_ID64;
    h->dwUsn = INVALID_ID32;
    return h;
}

Bool_t USFetchNext(Handle_t hScan)
{
    UsegInfoScanHandleP_t h = static_cast<UsegInfoScanHandleP_t>(hScan);
    if (h == nullptr)
        return FALSE;
    const RowIdPart_t after = h->ripInfoPosition;
    // All ones means nothing has been handed out yet, so the walk starts with the first item of
    // the first page.
    bool bStarted = after.QuadPart == INVALID_ID64;
    bool bFound = false;
    // Declared outside the lambda so that the item found outlives the walk; it is meaningful only
    // when bFound is set.
    USegInfoItem_t it;
    useg_each_info_page(h->ppCtrlpage, [&](PageIdPart_t pip) {
        Uint32_t first = 0;
        if (!bStarted) {
            // Pages before the one last used are skipped without latching them.
            if (pip.dwPageId != after.dwPageId || pip.wFileId != after.wFileId)
                return true;
            bStarted = true;
            // Resumes behind the last item. After item 127 this is 128, so the loop below does not
            // run and the walk moves on to the next page.
            first = after.wItemId + 1u;
        }
        UsegLatch info;
        if (!info.latch(pip, false))
            return false;
        const Count16_t wSlots = useg_info_block_get_slot_count(info.get());
        for (Uint32_t i = first; i < wSlots; i++) {
            useg_info_block_get_item(info.get(), (Id16_t)i, &it);
            if (!it.bDeleted) {
                h->ripInfoPosition = useg_rid(pip.dwPageId, pip.wFileId, (Uint16_t)i);
                bFound = true;
                return false;
            }
        }
        return true;
    });
    if (!bFound)
        return FALSE;
    h->dwUsn = it.dwUndoSegNo;
    USegStateInfo_t entry;
    // For an online segment the list's description is used and the header page is not read;
    // otherwise the header is latched and bOnline is set to 0.
    if (useg_opt_find_online_useg(it.dwUndoSegNo, &entry)) {
        h->usegDesc = entry.usegDesc;
        h->usegDesc.bOnline = 1;
        return TRUE;
    }
    UsegLatch hdr;
    if (!hdr.latch(it.segID, false))
        return FALSE;
    useg_ushdr_block_get_usegdesc(hdr.get(), &h->usegDesc);
    h->usegDesc.bOnline = 0;
    return TRUE;
}

void USGetUsegDesc(Handle_t hScan, USegDescP_t pDesc)
{
    *pDesc = static_cast<UsegInfoScanHandleP_t>(hScan)->usegDesc;
}

void USEndScanUndoSeg(Handle_t hScan)
{
    UsegInfoScanHandleP_t h = static_cast<UsegInfoScanHandleP_t>(hScan);
    if (h == nullptr)
        return;
    if (h->ppCtrlpage != nullptr)
        BUFUnlatch(h->ppCtrlpage);
    OSFreeHeap(h);
}

Bool_t USGetUndoDescByName(const Char_t *szName, USegDescP_t pDesc, Id32_t *pUsn, Bool_t *pbFound)
{
    Handle_t h = USBeginScanUndoSeg();
    if (h == nullptr)
        return FALSE;
    // The name is compared without regard to case and the first match wins. The three outputs are
    // written only on a match, and the result is TRUE either way, so pbFound is what tells the
    // caller.
    while (USFetchNext(h)) {
        UsegInfoScanHandleP_t p = static_cast<UsegInfoScanHandleP_t>(h);
        if (strcasecmp(p->usegDesc.segName, szName) == 0) {
            *pDesc = p->usegDesc;
            *pUsn = p->dwUsn;
            *pbFound = TRUE;
            break;
        }
    }
    // Reached with or without a match, since this call releases the control page latch and frees
    // the handle.
    USEndScanUndoSeg(h);
    return TRUE;
}

Bool_t USIsHeaderConsistent(PageP_t ppHeader, Handle_t hPhyXid, SnapshotDescP_t pSnap)
{
    return useg_is_header_consistent(ppHeader, static_cast<PhyXidP_t>(hPhyXid), pSnap);
}

Bool_t USRollbackHeader(PageP_t ppHeader, SnapshotDescP_t pSnap)
{
    return useg_rollback_header(ppHeader, pSnap);
}

Bool_t USSetUsegMaxSize(AcXid_t, Id32_t, Size64_t)
{
    return TRUE;
}

Bool_t USSetUsegPctIncrease(AcXid_t, Id32_t, Size64_t)
{
    return TRUE;
}

void USRelay(void) {}
