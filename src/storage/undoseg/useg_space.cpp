// Undo segment space: the undo tablespace's fixed pages, creating a segment
// and listing it in the information pages, growing a segment by whole
// extents, dropping one with all its extents.  Extents come from and go back
// to the undo tablespace through the tablespace module's update handle.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "src/os/os_elog.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"
#include "src/storage/undoseg/useg_internal.h"

namespace {

PageIdPart_t ctrl_page_id()
{
    return useg_pid(USEG_CTRL_PAGE_NO, US_Undo_TsId);
}

// The low 32 bits hold the page number and the 16 bits above them the file id, so
// 0x0000000500000080 is page 0x80 of file 5. packed() is the inverse, and the two must change
// together.
PageIdPart_t pid_of(PageId_t pi)
{
    return useg_pid((Uint32_t)pi, (Uint16_t)(pi >> 32));
}

PageId_t packed(PageIdPart_t pip)
{
    return ((PageId_t)pip.wFileId << 32) | pip.dwPageId;
}

// The tablespace module's update handle, ended when the holder goes.
class TsUpdate {
public:
    // TSBeginUpdate can yield a null handle, so users of this class test get() before they
    // allocate or free with it.
    TsUpdate(AcXid_t aXid, Bool_t bAlloc, Uint32_t dwExtents)
        : m_h(TSBeginUpdate(aXid, US_Undo_TsId, bAlloc, dwExtents))
    {
    }
    // Copying is forbidden because two holders would end the same handle twice.
    TsUpdate(const TsUpdate &) = delete;
    TsUpdate &operator=(const TsUpdate &) = delete;
    ~TsUpdate() { TSEndUpdate(m_h); }
    Handle_t get() const { return m_h; }

private:
    Handle_t m_h;
};

// The page holding an extent map: the header, a page the caller holds, or
// the page latched exclusively into own.
PageP_t map_page(PageIdPart_t pip, PageP_t ppHeader, PageP_t ppHeld, UsegLatch &own)
{
    // Pages already in hand are tried first, so that a page this call chain holds is not latched a
    // second time. A page latched into own stays latched only as long as own does, so own must
    // outlive every use of the result.
    if (useg_same_page(useg_page_id(ppHeader), pip))
        return ppHeader;
    if (ppHeld != nullptr && useg_same_page(useg_page_id(ppHeld), pip))
        return ppHeld;
    return own.latch(pip, true) ? own.get() : nullptr;
}

RowIdPart_t next_list_of(PageP_t ppMap, Id16_t wItem)
{
    UExtentMapItem_t item;
    RowIdPart_t rip;
    // Preset to "no next extent", which is what the caller gets when the item cannot be read.
    rip.QuadPart = INVALID_ID64;
    if (useg_exmp_get_item(ppMap, wItem, &item))
        rip = item.ripNextListExtent;
    return rip;
}

// Records the absolute size, not a difference, so the caller must work out the new total itself.
Bool_t log_size(AcXid_t aXid, PageP_t ppHeader, Size64_t lwSize)
{
    return useg_change(
        aXid, ppHeader, LR_US_USHDR_SET_SIZE,
        [&] {
            useg_ushdr_block_update_size(ppHeader, lwSize);
            return (Bool_t)TRUE;
        },
        (Uint64_t)lwSize);
}

// Formats a fresh information page at pip with sequence lwSeq, the control
// page raised above it first.
Bool_t new_info_page(AcXid_t aXid, PageP_t ppCtrl, PageIdPartP_t ppip, Count64_t lwSeq)
{
    UsegLatch info;
    if (!info.alloc(*ppip))
        return FALSE;
    // The sequence is set before the page is formatted, and the control page is set to the same
    // value in between. useg_log_page_seq does not compare with the old value, so lwSeq has to be
    // chosen by the caller with the control page in mind.
    info.get()->lwPageSequence = lwSeq;
    if (!useg_log_page_seq(aXid, ppCtrl, LR_US_UCTRL_BLOCK_UPDATE_INIT_SEQUENCE, lwSeq))
        return FALSE;
    PageP_t p = info.get();
    return useg_change(aXid, p, LR_US_INFO_BLOCK_INIT, [&] {
        useg_info_block_init(p);
        return (Bool_t)TRUE;
    });
}

} // namespace

void useg_set_default_useg_desc(USegDescP_t pDesc)
{
    memset(pDesc, 0, sizeof *pDesc);
    snprintf(pDesc->segName, sizeof pDesc->segName, "%s", "SYSTEM_MANAGED");
    pDesc->bCanbeStolen = 1;
    // 0x200000 bytes is 2 MB, which USCreateUndoSegment turns into 32 extents of 64 KB.
    pDesc->lwInitSize = 0x200000;
    pDesc->lwPctIncrease = 0x80000;
    pDesc->lwCurSize = 0;
    // Zero means no limit: the size checks on creation and growth are skipped for it.
    pDesc->lwMaxSize = 0;
}

Bool_t useg_tablespace_init(AcXid_t aXid)
{
    UsegLatch ctrl;
    if (!ctrl.alloc(ctrl_page_id()))
        return FALSE;
    PageP_t pc = ctrl.get();
    // The control page starts 4096 above the data file's own sequence, and each information page
    // below starts 4096 above the control page's value at that moment. With a file sequence of 0
    // the control page starts at 4096 and the first information page at 8192, to which the control
    // page is then raised.
    pc->lwPageSequence = TSGetDataFileSeq(US_Undo_TsId) + 4096;
    PageIdPart_t start = useg_pid(USEG_FIRST_INFO_PAGE, US_Undo_TsId);
    if (!useg_change(
            aXid, pc, LR_US_INIT, [&] { return useg_uctrl_block_init(pc, &start, USEG_FIRST_INFO_PAGES); },
            &start, (Uint32_t)USEG_FIRST_INFO_PAGES))
        return FALSE;
    for (Uint32_t n = 0; n < USEG_FIRST_INFO_PAGES; n++) {
        PageIdPart_t pip = useg_pid(USEG_FIRST_INFO_PAGE + n, US_Undo_TsId);
        if (!new_info_page(aXid, pc, &pip, pc->lwPageSequence + 4096))
            return FALSE;
        // The layout is written through at once: nothing else refers to it
        // yet, and a database without it cannot open.
        UsegLatch info;
        // new_info_page has already dropped its latch when it returns, so the page is latched
        // again here for the flush.
        if (!info.latch(pip, true) || !BUFFlushPage(info.get()))
            return FALSE;
    }
    // Flushed last, because each information page formatted in the loop raised the control page's
    // sequence again.
    return BUFFlushPage(pc);
}

Bool_t USTableSpaceInit(AcXid_t aXid)
{
    if (!useg_tablespace_init(aXid))
        return FALSE;
    // Creates SYSTEM_MANAGED_0 to SYSTEM_MANAGED_4. They must fit in the file as it stands, since
    // the last argument forbids extending the tablespace. The first failure ends the loop.
    for (int n = 0; n < 5; n++) {
        USegDesc_t desc;
        useg_set_default_useg_desc(&desc);
        snprintf(desc.segName, sizeof desc.segName, "%s_%d", "SYSTEM_MANAGED", n);
        if (USCreateUndoSegment(aXid, &desc, FALSE) == INVALID_ID32)
            return FALSE;
    }
    return TRUE;
}

Bool_t USCreateUndoTablespace(Size64_t lwSize, Size64_t lwMaxSize, Size64_t lwNextSize, const Char_t *szPath)
{
    // A maximum of 0 means unlimited, so only a nonzero one can be too small for the initial size.
    if (lwMaxSize != 0 && lwMaxSize < lwSize) {
        ELOGSetLastError_(USERR_TS_MAX_SIZE);
        return FALSE;
    }
    TranDesc_t td;
    // No parent is given, so the work runs in a transaction of its own and not in one the caller
    // may have open.
    td.txnPareId.dwQuadPart = INVALID_ACXID;
    const AcXid_t inner = TMStartTransaction(&td);
    if (inner.dwQuadPart == INVALID_ACXID)
        return FALSE;
    DataFileDesc_t df;
    memset(&df, 0, sizeof df);
    df.lwSize = lwSize;
    df.lwNextSize = lwNextSize;
    df.lwMaxSize = lwMaxSize;
    df.wFileId = US_Undo_TsId;
    df.wTableSpaceId = US_Undo_TsId;
    df.byType = UNDO_DATAFILE;
    snprintf(df.szPath, sizeof df.szPath, "%s", szPath);
    const Bool_t bOk = TSCreateTableSpace(inner, &df) && useg_tablespace_init(inner);
    // The inner transaction ends whether the work succeeded or not.
    const Uint32_t dwCode = ELOGGetLastError();
    (void)TMCommitTransactionFunc(inner);
    // The commit may have changed the last error, so the code saved before it is put back for the
    // caller.
    if (!bOk)
        ELOGSetLastError_(dwCode);
    return bOk;
}

namespace {

// Allocates and formats a segment header; its page latched exclusively.
PageP_t useg_create_undo_segment(AcXid_t aXid, USegDescP_t pDesc, Bool_t bTablespaceExtensible)
{
    TsUpdate upd(aXid, TRUE, 1);
    if (upd.get() == nullptr)
        return nullptr;
    Uint64_t lwSeq = 0;
    // Besides the extent's first page, the call hands back in lwSeq the sequence that pages
    // formatted in this extent must exceed.
    const PageId_t pi = TSAllocExtent(upd.get(), &lwSeq, bTablespaceExtensible, FALSE);
    if (pi == TS_INVALID_PAGE_ID)
        return nullptr;
    // The segment is identified by its header page, the first page of its first extent. The
    // caller's descriptor is changed here, and useg_insert_info later lists the segment with this
    // id.
    pDesc->usegId = pid_of(pi);
    UsegLatch hdr;
    bool bOk = hdr.alloc(pid_of(pi));
    if (bOk) {
        PageP_t p = hdr.get();
        p->lwPageSequence = lwSeq + 4096;
        // Holds the descriptor as it was before the change, because useg_ushdr_block_init is given
        // the caller's own copy to work on.
        USegDesc_t logged = *pDesc;
        bOk = useg_change(
            aXid, p, LR_US_USHDR_INIT,
            [&] {
                useg_ushdr_block_init(p, pDesc);
                return (Bool_t)TRUE;
            },
            (const void *)&logged);
    }
    if (!bOk) {
        const Uint32_t dwCode = ELOGGetLastError();
        // The extent goes back with a sequence above anything written to it. If lwSeq was 8192 and
        // the page was set to 12288, it is released with at least 16384; if the page was never
        // obtained, 12288 is enough. The value has to be read before the latch is dropped on the
        // next line.
        const Count64_t lwRelease = hdr ? hdr.get()->lwPageSequence + 4096 : lwSeq + 4096;
        hdr.reset();
        (void)TSFreeExtent(upd.get(), pi, lwRelease);
        ELOGSetLastError_(dwCode);
        return nullptr;
    }
    return hdr.release();
}

} // namespace

// Scans every information page for the deleted item with the lowest SCN whose retention has run
// out. If there is none, the position stays INVALID_ID64 and the returned SCN is 0, so callers
// must test the position and not the SCN.
Scn_t useg_uctrl_block_find_deleted_position(PageP_t ppCtrl, RowIdPartP_t pripPosition)
{
    Scn_t best;
    best.QuadPart = 0;
    pripPosition->QuadPart = INVALID_ID64;
    // Read once, so that all items are judged against the same moment.
    const Time_t now = time(nullptr);
    useg_each_info_page(ppCtrl, [&](PageIdPart_t pip) {
        UsegLatch info;
        // A page that cannot be latched is passed over; the search goes on with the others.
        if (!info.latch(pip, true))
            return true;
        const Count16_t wSlots = useg_info_block_get_slot_count(info.get());
        for (Id16_t i = 0; i < wSlots; i++) {
            USegInfoItem_t it;
            useg_info_block_get_item(info.get(), i, &it);
            // The retention time must be exceeded, not just reached: with a commit time of 1000
            // and a retention of 900, an item is still kept at 1900 and may be reused from 1901.
            if (!it.bDeleted || now <= it.lwHiCmt + DB_CFG_US_RETENTION)
                continue;
            // The first candidate is taken whatever its SCN, because the starting value 0 would
            // otherwise beat it. On equal SCNs the item found first stays.
            if (pripPosition->QuadPart == INVALID_ID64 || useg_scn_cmp(it.lwTxnScn, best) < 0) {
                best = it.lwTxnScn;
                *pripPosition = useg_rid(pip.dwPageId, pip.wFileId, i);
            }
        }
        return true;
    });
    return best;
}

namespace {

// Lists a segment in the information pages; its USN, all ones on failure.
Id32_t useg_insert_info(AcXid_t aXid, USegDescP_t pDesc, Bool_t bTablespaceExtensible)
{
    UsegLatch ctrl;
    // The control page stays latched exclusively to the end, so the position found, the new USN
    // and the final bookkeeping all belong to one undisturbed insert. It is latched before any
    // information page, here as in useg_delete_info.
    if (!ctrl.latch(ctrl_page_id(), true))
        return INVALID_ID32;
    PageP_t pc = ctrl.get();
    RowIdPart_t pos;
    const Mode8_t byMode = useg_uctrl_block_find_insert_position(pc, &pos);
    UsegLatch info;
    // Mode 1 reuses a deleted item, mode 2 adds an extent of information pages, and mode 3 formats
    // the page at pos before using it. In any other mode the page at pos is used as it is.
    if (byMode == 1) {
        Scn_t scn = useg_uctrl_block_find_deleted_position(pc, &pos);
        if (pos.QuadPart == INVALID_ID64)
            return INVALID_ID32;
        // lwScn bounds the commits of every reused item: it never goes down.
        const Scn_t cur = useg_uctrl_block_get_scn(pc);
        // Keeps the higher of the two: with 500 on the control page, an item at 300 leaves 500 and
        // an item at 700 raises it to 700.
        if (useg_scn_cmp(cur, scn) > 0)
            scn = cur;
        if (!useg_change(
                aXid, pc, LR_US_UCTRL_BLOCK_UPDATE_SCN,
                [&] {
                    useg_uctrl_block_update_scn(pc, scn);
                    return (Bool_t)TRUE;
                },
                scn))
            return INVALID_ID32;
    } else if (byMode == 2) {
        TsUpdate upd(aXid, TRUE, 1);
        if (upd.get() == nullptr)
            return INVALID_ID32;
        Uint64_t lwSeq = 0;
        const PageId_t pi = TSAllocExtent(upd.get(), &lwSeq, bTablespaceExtensible, FALSE);
        if (pi == TS_INVALID_PAGE_ID)
            return INVALID_ID32;
        PageIdPart_t start = pid_of(pi);
        const Uint64_t lwInit = lwSeq + 4096;
        // The extent is listed on the control page before its first page is formatted. If listing
        // it fails, nothing refers to it and it is given back at once.
        if (!useg_change(
                aXid, pc, LR_US_INFOCTRL_ADD_EXTENT,
                [&] { return useg_uctrl_block_add_extent(pc, &start, USEG_EXTENT_PAGES, lwInit); }, &start,
                (Uint32_t)USEG_EXTENT_PAGES, lwInit)) {
            (void)TSFreeExtent(upd.get(), pi, lwInit);
            return INVALID_ID32;
        }
        if (!new_info_page(aXid, pc, &start, lwInit))
            return INVALID_ID32;
        // Only the first page of the new extent is formatted here, and the segment takes its slot
        // 0.
        pos = useg_rid(start.dwPageId, start.wFileId, 0);
    } else if (byMode == 3) {
        PageIdPart_t pip = useg_pid(pos.dwPageId, pos.wFileId);
        if (!new_info_page(aXid, pc, &pip, pc->lwPageSequence + 4096))
            return INVALID_ID32;
    }
    // Latched only now because the searches and new_info_page above latch information pages
    // themselves and let them go again.
    if (!info.latch(useg_pid(pos.dwPageId, pos.wFileId), true))
        return INVALID_ID32;
    PageP_t pi = info.get();
    const Id32_t dwNewUsn = useg_uctrl_block_generate_usn(pc);
    Id32_t dwUsn = INVALID_ID32;
    const USegDesc_t logged = *pDesc;
    // The USN to return is set inside the change, by the insert itself. Afterwards the control
    // page's sequence follows the information page's if that reached a multiple of 4096: at 0x3000
    // a control page at 0x2800 is raised to 0x3000, while at 0x3001 nothing happens.
    if (!useg_change(
            aXid, pi, LR_US_INFO_INSERT,
            [&] {
                dwUsn = useg_info_block_insert(pi, &pos, &logged, dwNewUsn, byMode);
                return (Bool_t)(dwUsn != INVALID_ID32);
            },
            &pos, (const void *)&logged, dwNewUsn, byMode) ||
        !useg_uctrl_block_update_extent_sequence(aXid, pc, pi))
        return INVALID_ID32;
    info.reset();
    if (!useg_change(
            aXid, pc, LR_US_UCTRL_BLOCK_UPDATE_AFTER_INSERT,
            [&] { return useg_uctrl_block_update_after_insert(pc, byMode, &pos); }, byMode, &pos))
        return INVALID_ID32;
    return dwUsn;
}

} // namespace

Id32_t USCreateUndoSegment(AcXid_t aXid, USegDescP_t pDesc, Bool_t bTablespaceExtensible)
{
    if (pDesc->lwMaxSize != 0 && pDesc->lwMaxSize < pDesc->lwInitSize) {
        ELOGSetLastError_(USERR_SEG_MAX_SIZE);
        return INVALID_ID32;
    }
    // Takes over the latch that useg_create_undo_segment left on the header, and holds it while
    // the segment is listed and grown.
    UsegLatch hdr(useg_create_undo_segment(aXid, pDesc, bTablespaceExtensible));
    if (!hdr)
        return INVALID_ID32;
    const Id32_t dwUsn = useg_insert_info(aXid, pDesc, bTablespaceExtensible);
    if (dwUsn == INVALID_ID32)
        return INVALID_ID32;
    // The extent with the header already counts as one, so an initial size of 0x200000 gives 32 -
    // 1 = 31 more. Sizes below two extents need no growth. If growth fails, the USN is still
    // returned and lwCurSize keeps its old value.
    if (pDesc->lwInitSize >= 2 * USEG_EXTENT_BYTES) {
        RowIdPart_t next;
        if (useg_seg_extend(aXid, hdr.get(), (Count32_t)(pDesc->lwInitSize >> 16) - 1, &next,
                            bTablespaceExtensible))
            pDesc->lwCurSize = pDesc->lwInitSize;
    }
    return dwUsn;
}

namespace {

// Adds up to dwExtents extents to the map on ppMap, each linked in right
// after the header's current extent; stops early (TRUE) when the map is full.
Bool_t useg_add_extents(AcXid_t aXid, PageP_t ppHeader, PageP_t ppMap, Handle_t hUpd, Count32_t dwExtents,
                        Count32_t *pdwAdded, RowIdPartP_t pripNext, Bool_t bTablespaceExtensible)
{
    *pdwAdded = 0;
    // The count is zeroed before this return because useg_seg_extend adds it to its total in every
    // case, also when a new map page used up the last extent asked for.
    if (dwExtents == 0)
        return TRUE;
    // The current extent does not move while extents are added. If it is K with successor X,
    // adding A and then B gives K, B, A, X, and pripNext ends up at B.
    const RowIdPart_t K = useg_ushdr_block_get_current_extent(ppHeader);
    UsegLatch own;
    PageP_t ppK = map_page(useg_pid(K.dwPageId, K.wFileId), ppHeader, ppMap, own);
    if (ppK == nullptr)
        return FALSE;
    const PageIdPart_t pipMap = useg_page_id(ppMap);
    while (*pdwAdded < dwExtents) {
        // The caller learns of a full map from pdwAdded being lower than dwExtents, and then
        // continues with a new map page.
        if (useg_extent_map_is_full(ppMap))
            return TRUE;
        Uint64_t lwSeq = 0;
        const PageId_t pi = TSAllocExtent(hUpd, &lwSeq, bTablespaceExtensible, FALSE);
        if (pi == TS_INVALID_PAGE_ID) {
            ELOGSetLastError_(USERR_NO_EXTENT);
            return FALSE;
        }
        PageIdPart_t start = pid_of(pi);
        // Read again on each pass, since the pass before has changed this link.
        RowIdPart_t next = next_list_of(ppK, K.wItemId);
        // Worked out before the change for use if it fails: the larger of the map's sequence plus
        // 4096 and the extent's own. A map at 12288 and an extent at 20480 give 20480.
        const Count64_t lwRelease =
            ppMap->lwPageSequence + 4096 > lwSeq ? ppMap->lwPageSequence + 4096 : lwSeq;
        // The item is written with its successor first and only then linked from the current
        // extent, so the list never leads to an item that does not exist yet.
        if (!useg_change(
                aXid, ppMap, LR_US_ADD_EXTENT,
                [&] { return useg_add_extent_to_map(ppMap, &start, &next, USEG_EXTENT_PAGES, lwSeq); },
                &start, &next, (Uint32_t)USEG_EXTENT_PAGES, lwSeq)) {
            (void)TSFreeExtent(hUpd, pi, lwRelease);
            return FALSE;
        }
        // A new item goes to the end of the map, so its number is the count after the insert less
        // one.
        RowIdPart_t pos =
            useg_rid(pipMap.dwPageId, pipMap.wFileId, (Uint16_t)(useg_get_extent_count(ppMap) - 1));
        if (!useg_change(
                aXid, ppK, LR_US_EXMP_UPDATE_EXTENT_NEXT_LIST,
                [&] { return useg_exmp_set_next_list(ppK, K.wItemId, &pos); }, K.wItemId, &pos))
            return FALSE;
        *pripNext = pos;
        (*pdwAdded)++;
    }
    return TRUE;
}

} // namespace

// The caller must hold the header latched exclusively. The last map is filled first; then each new
// map page takes an extent of its own, which counts towards dwExtents. With room for 10 and 31
// asked for, 10 go into the old map, 1 carries the new map and, if they fit, 20 are listed in it.
Bool_t useg_seg_extend(AcXid_t aXid, PageP_t ppHeader, Count32_t dwExtents, RowIdPartP_t pripNext,
                       Bool_t bTablespaceExtensible)
{
    USegDesc_t desc;
    useg_ushdr_block_get_usegdesc(ppHeader, &desc);
    // The whole growth is checked before anything is allocated, so a request beyond the limit adds
    // nothing. The cast keeps the product in 64 bits: 65536 extents of 64 KB are already 2^32
    // bytes.
    if (desc.lwMaxSize != 0 && desc.lwMaxSize < desc.lwCurSize + (Uint64_t)dwExtents * USEG_EXTENT_BYTES) {
        ELOGSetLastError_(USERR_SEG_MAX_SIZE);
        return FALSE;
    }
    TsUpdate upd(aXid, TRUE, dwExtents);
    if (upd.get() == nullptr)
        return FALSE;
    PageIdPart_t pipLast;
    useg_ushdr_block_get_last_exmp(ppHeader, &pipLast);
    UsegLatch ownM;
    PageP_t ppM = map_page(pipLast, ppHeader, nullptr, ownM);
    if (ppM == nullptr)
        return FALSE;
    Count32_t dwAdded = 0, dwStep = 0;
    // A growth cut short still records the extents it did add.
    auto fail = [&]() -> Bool_t {
        // desc was read before the growth, so its lwCurSize is the starting size and dwAdded
        // covers everything added since.
        if (dwAdded > 0)
            (void)log_size(aXid, ppHeader, desc.lwCurSize + (Uint64_t)dwAdded * USEG_EXTENT_BYTES);
        return FALSE;
    };
    if (!useg_add_extents(aXid, ppHeader, ppM, upd.get(), dwExtents, &dwStep, pripNext,
                          bTablespaceExtensible)) {
        dwAdded += dwStep;
        return fail();
    }
    dwAdded += dwStep;
    bool bNewMaps = false;
    while (dwAdded < dwExtents) {
        // The last map is full: a new extent map page continues the chain.
        Uint64_t lwSeq = 0;
        const PageId_t pi = TSAllocExtent(upd.get(), &lwSeq, bTablespaceExtensible, FALSE);
        if (pi == TS_INVALID_PAGE_ID) {
            ELOGSetLastError_(USERR_NO_EXTENT);
            return fail();
        }
        UsegLatch ownNew;
        if (!ownNew.alloc(pid_of(pi))) {
            (void)TSFreeExtent(upd.get(), pi, lwSeq + 4096);
            return fail();
        }
        PageP_t ppNew = ownNew.get();
        ppNew->lwPageSequence = lwSeq + 4096;
        const RowIdPart_t K = useg_ushdr_block_get_current_extent(ppHeader);
        UsegLatch ownK;
        PageP_t ppK = map_page(useg_pid(K.dwPageId, K.wFileId), ppHeader, ppM, ownK);
        if (ppK == nullptr)
            return fail();
        // The map page takes the first page of its extent, so item 0 of the new map starts one
        // page later.
        PageIdPart_t start = useg_pid((Uint32_t)pi + 1, (Uint16_t)(pi >> 32));
        SegIdPart_t seg = useg_page_id(ppHeader);
        RowIdPart_t next = next_list_of(ppK, K.wItemId);
        const Id32_t dwNum = useg_get_extent_map_num(ppM) + 1;
        // The new map is complete, with item 0 pointing to the old successor of the current
        // extent, before that extent and the previous map are made to point to it.
        if (!useg_change(
                aXid, ppNew, LR_US_EXMP_INIT,
                [&] { return useg_exmp_block_init(ppNew, &start, &seg, dwNum, &next); }, &start, &seg, dwNum,
                &next))
            return fail();
        const PageIdPart_t pipNew = pid_of(pi);
        RowIdPart_t pos = useg_rid(pipNew.dwPageId, pipNew.wFileId, 0);
        PageIdPart_t pipNewPage = pipNew;
        if (!useg_change(
                aXid, ppK, LR_US_EXMP_UPDATE_EXTENT_NEXT_LIST,
                [&] { return useg_exmp_set_next_list(ppK, K.wItemId, &pos); }, K.wItemId, &pos) ||
            !useg_change(
                aXid, ppM, LR_US_EXMP_UPDATE_NEXT,
                [&] {
                    useg_update_next_extent_map_position(ppM, &pipNewPage);
                    return (Bool_t)TRUE;
                },
                &pipNewPage))
            return fail();
        *pripNext = pos;
        // useg_add_extents latches the current extent's page itself when it is neither the header
        // nor the map passed in, so the latch must be gone before that call.
        ownK.reset();
        dwAdded++;
        bNewMaps = true;
        // The new map page becomes the last map.
        ownM.reset(ownNew.release());
        // If the previous last map was the header, ownM was empty and the header stays latched by
        // the caller.
        ppM = ownM.get();
        if (!useg_add_extents(aXid, ppHeader, ppM, upd.get(), dwExtents - dwAdded, &dwStep, pripNext,
                              bTablespaceExtensible)) {
            dwAdded += dwStep;
            return fail();
        }
        dwAdded += dwStep;
    }
    // The header's pointer to the last map is written once, after the loop, however many map pages
    // were added.
    if (bNewMaps) {
        PageIdPart_t pipM = useg_page_id(ppM);
        if (!useg_change(
                aXid, ppHeader, LR_US_EXMP_UPDATE_LAST_EXMP,
                [&] {
                    useg_ushdr_block_set_last_exmp(ppHeader, &pipM);
                    return (Bool_t)TRUE;
                },
                &pipM))
            return fail();
    }
    return log_size(aXid, ppHeader, desc.lwCurSize + (Uint64_t)dwAdded * USEG_EXTENT_BYTES);
}

namespace {

// Frees every extent a map and its successors list, except the map's own.
Bool_t useg_remove_extents(AcXid_t aXid, PageP_t ppMap, Handle_t hUpd)
{
    PageIdPart_t pipNext;
    useg_get_next_extent_map_position(ppMap, &pipNext);
    if (pipNext.QuadPart != INVALID_ID64) {
        UsegLatch next;
        // The chain is taken apart from its far end: each level keeps its own map latched while
        // the recursion empties the maps behind it.
        if (!next.latch(pipNext, true) || !useg_remove_extents(aXid, next.get(), hUpd))
            return FALSE;
        PageIdPart_t none;
        none.QuadPart = INVALID_ID64;
        // The link is cut before the extent is freed, so the chain never leads to a page that
        // another user may already have been given.
        if (!useg_change(
                aXid, ppMap, LR_US_EXMP_UPDATE_NEXT,
                [&] {
                    useg_update_next_extent_map_position(ppMap, &none);
                    return (Bool_t)TRUE;
                },
                &none))
            return FALSE;
        // Read while the page is still latched. The map page is the first page of its extent, so
        // freeing from pipNext returns the map together with the pages its item 0 lists.
        const Count64_t lwRelease = next.get()->lwPageSequence + 4096;
        next.reset();
        if (!TSFreeExtent(hUpd, packed(pipNext), lwRelease))
            return FALSE;
    }
    // Works from the last item down and stops at item 0, which belongs to the map's own extent.
    // With a count of 4, items 3, 2 and 1 go and the count ends at 1.
    for (Count16_t w = useg_get_extent_count(ppMap); w >= 2; w = useg_get_extent_count(ppMap)) {
        PageIdPart_t start;
        Count32_t dwPages = 0;
        if (!useg_get_extent_map(ppMap, (Id16_t)(w - 1), &start, &dwPages))
            return FALSE;
        // A map's sequence is kept above that of the pages it lists, so 4096 more is a lower bound
        // the extent's next user can build on.
        const Count64_t lwRelease = ppMap->lwPageSequence + 4096;
        const Count16_t wLeft = (Count16_t)(w - 1);
        // The item leaves the map before its extent is freed, so no map lists an extent that is
        // already free. An item of 0 pages is only removed.
        if (!useg_change(
                aXid, ppMap, LR_US_EXMP_UPDATE_EXTENT_COUNT,
                [&] { return useg_update_extent_count(ppMap, wLeft); }, wLeft))
            return FALSE;
        if (dwPages != 0 && !TSFreeExtent(hUpd, packed(start), lwRelease))
            return FALSE;
    }
    return TRUE;
}

Bool_t useg_delete_info(AcXid_t aXid, Id32_t dwUsn, Scn_t lwScn, Time_t lwHiCmt)
{
    UsegLatch ctrl;
    if (!ctrl.latch(ctrl_page_id(), true))
        return FALSE;
    PageP_t pc = ctrl.get();
    RowIdPart_t pos;
    useg_uctrl_block_find_info_position(pc, dwUsn, &pos);
    UsegLatch info;
    if (!info.latch(useg_pid(pos.dwPageId, pos.wFileId), true))
        return FALSE;
    PageP_t pi = info.get();
    // 0xFFFF stands for a failed delete. Any other value is the count the delete returned, which
    // the control page needs below.
    Count16_t wLeft = 0xFFFF;
    if (!useg_change(
            aXid, pi, LR_US_INFO_DELETE,
            [&] {
                wLeft = useg_info_block_delete(pi, &pos, lwScn, lwHiCmt);
                return (Bool_t)(wLeft != 0xFFFF);
            },
            &pos, &lwScn, (Uint64_t)lwHiCmt) ||
        !useg_uctrl_block_update_extent_sequence(aXid, pc, pi))
        return FALSE;
    info.reset();
    return useg_change(
        aXid, pc, LR_US_UCTRL_BLOCK_UPADTE_AFTER_DELETE,
        [&] { return useg_uctrl_block_update_after_delete(pc, &pos, wLeft); }, &pos, wLeft);
}

} // namespace

Bool_t USDropUndoSegment(AcXid_t aXid, Id32_t dwUsn)
{
    USegStateInfo_t entry;
    SegIdPart_t sip;
    // Failing to take the segment offline does not end the drop, as it may not be online at all;
    // its header is then looked up by USN.
    if (useg_offline_undo_segment(aXid, dwUsn, &entry, FALSE)) {
        sip = entry.usegDesc.usegId;
    } else {
        sip = useg_get_segid_by_usn(dwUsn);
        if (sip.QuadPart == INVALID_ID64)
            return FALSE;
    }
    UsegLatch hdr;
    if (!hdr.latch(useg_pid(sip.dwPageId, sip.wFileId), true))
        return FALSE;
    // Checked again under the header's latch, because the segment may have come online between the
    // offline call and the latch.
    if (useg_opt_find_online_useg(dwUsn, &entry)) {
        ELOGSetLastError_(USERR_DROP_ONLINE, dwUsn);
        return FALSE;
    }
    PageP_t ph = hdr.get();
    // Both values are read while the header still exists, as the information item is to carry them
    // after the segment is gone.
    const Time_t lwHiCmt = useg_ushdr_block_get_hicmt(ph);
    const Scn_t lwHiScn = useg_ushdr_block_get_hiscn(ph);
    {
        // The braces end this update handle before the information pages are touched; the header's
        // own extent is freed below under a second one.
        TsUpdate upd(aXid, FALSE, 0);
        if (upd.get() == nullptr || !useg_remove_extents(aXid, ph, upd.get()))
            return FALSE;
    }
    // The segment is taken off the information pages before its header's extent is freed, so that
    // no listed segment has a header page that may be in use elsewhere.
    if (!useg_delete_info(aXid, dwUsn, lwHiScn, lwHiCmt))
        return FALSE;
    // The header's own extent goes last, its item 0 widened to the whole
    // extent.
    const PageIdPart_t pipHdr = useg_page_id(ph);
    // Taken before the latch is dropped, because the page must not be read afterwards.
    const Count64_t lwRelease = ph->lwPageSequence + 4096;
    hdr.reset();
    TsUpdate upd(aXid, FALSE, 0);
    return upd.get() != nullptr && TSFreeExtent(upd.get(), packed(pipHdr), lwRelease);
}
