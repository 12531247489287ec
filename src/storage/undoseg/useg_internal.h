// What the undo segment code shares inside the folder: latched pages held by
// a small owner, the logged-change step, the segment-internal results and
// the operations of one segment, the segment space and the online list.
#pragma once

#include "os/kv_assert.h"
#include "os/types.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/undoseg/useg.h"
#include "src/storage/undoseg/useg_page.h"

// Results of the segment-internal operations.
typedef enum { SUCCESS = 0, FAIL = 1, WAIT = 2, REBINDING = 3 } ReturnMode_t;

// A page latched through the buffer pool, released when the holder goes.
class UsegLatch {
public:
    UsegLatch() = default;
    explicit UsegLatch(PageP_t p) : m_p(p) {}
    UsegLatch(const UsegLatch &) = delete;
    UsegLatch &operator=(const UsegLatch &) = delete;
    ~UsegLatch() { reset(); }
    PageP_t get() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    void reset(PageP_t p = nullptr)
    {
        if (m_p != nullptr)
            BUFUnlatch(m_p);
        m_p = p;
    }
    // Hands the latched page over to the caller, who releases it.
    PageP_t release()
    {
        PageP_t p = m_p;
        m_p = nullptr;
        return p;
    }
    // Exclusive (bX) or shared latch of the page; FALSE with the pool's code.
    bool latch(PageIdPart_t pip, bool bX)
    {
        reset(BUFLatch(pip.wFileId, pip.dwPageId, bX ? (Mode_t)-1 : 0, nullptr));
        return m_p != nullptr;
    }
    // A fresh frame for the page, latched exclusively, not read.
    bool alloc(PageIdPart_t pip)
    {
        reset(BUFAlloc(pip.wFileId, pip.dwPageId));
        return m_p != nullptr;
    }

private:
    PageP_t m_p = nullptr;
};

// The page id of a latched pool page.
inline PageIdPart_t useg_page_id(PageP_t p)
{
    return useg_pid(BUFGetPageId(p), BUFGetFileId(p));
}
inline bool useg_same_page(PageIdPart_t a, PageIdPart_t b)
{
    return a.dwPageId == b.dwPageId && a.wFileId == b.wFileId;
}

// One logged change of a latched page: announce it, write its redo record,
// apply it with the page operation, step the sequence.  A failed announce or
// write leaves the page untouched and answers FALSE.  The operation has been
// checked to fit by the caller; one that fails all the same answers FALSE.
template <typename Op, typename... A>
Bool_t useg_change(AcXid_t aXid, PageP_t p, LogType_t type, Op op, const A &...args)
{
    if (!BUFPreUpdate(aXid, p) || !LRWriteRedoLog(aXid, type, p, args...))
        return FALSE;
    const Bool_t bOk = op();
    KV_ASSERT(bOk);
    p->lwPageSequence++;
    return bOk;
}

// Sets a listing page's sequence to lwSeq + 1 as a logged change of the type
// given (LR_SET_PAGE_SEQ, LR_US_UPDATE_INIT_SEQUENCE or
// LR_US_UCTRL_BLOCK_UPDATE_INIT_SEQUENCE).
Bool_t useg_log_page_seq(AcXid_t aXid, PageP_t p, LogType_t type, Count64_t lwSeq);

// The extent-sequence rule after a change of an undo block: when its
// sequence's low 12 bits are 0, the page listing its extent is raised above
// it.  ppHeld is a page the caller already holds (the header), or NULL.
Bool_t useg_update_exent_sequence_call(AcXid_t aXid, PageP_t ppBlock, PageP_t ppHeld);
// The same rule for an information page against the control page.
// Calls f(info page id) for every information page in use, in the control
// page's extent order; stops when f answers false.
template <typename F>
void useg_each_info_page(PageP_t ppCtrl, F f)
{
    const Count16_t wExtents = useg_uctrl_block_get_extent_count(ppCtrl);
    for (Id16_t e = 0; e < wExtents; e++) {
        PageIdPart_t start;
        Count32_t dwPages = 0;
        Uint32_t dwBits = 0;
        useg_uctrl_block_get_item(ppCtrl, e, &start, &dwPages, &dwBits);
        for (Uint32_t b = 0; b < dwPages && b < 32; b++) {
            if ((dwBits >> b & 1u) != 0 && !f(useg_pid(start.dwPageId + b, start.wFileId)))
                return;
        }
    }
}

Bool_t useg_uctrl_block_update_extent_sequence(AcXid_t aXid, PageP_t ppCtrl, PageP_t ppInfo);

// ---------------------------------------------------------------- one segment

ReturnMode_t useg_ushdr_block_alloc_txn_table_slot(AcXid_t aXid, PhyXidP_t pPhyXid, PageP_t ppHeader);
ReturnMode_t useg_ushdr_block_alloc(AcXid_t aXid, PhyXid_t phyXid, PageP_t ppHeader, PageIdPartP_t ppipPage);
ReturnMode_t useg_ushdr_block_alloc_extent(AcXid_t aXid, PhyXid_t phyXid, PageP_t ppHeader, Id32_t dwUsedId,
                                           PageIdPartP_t ppipPage);
ReturnMode_t useg_ushdr_block_free_txn_table_slot(AcXid_t aXid, PhyXid_t phyXid, PageP_t ppHeader,
                                                  Scn_t lwScn, Mode8_t byEndStatus);
RowIdPart_t useg_write_undo_record(AcXid_t aXid, PhyXid_t pXid, Size16_t wSize, const Uint8_t *sContent);
Bool_t useg_read_undo_record(PhyXid_t pXid, RowIdPartP_t pripUla, Size32_t *pdwSize, Caddr_t sBuffer);
Bool_t useg_txn_commit(AcXid_t aXid, PhyXid_t pXid, Scn_t lwScn);
Bool_t useg_ushdr_block_read_undo_record(PageP_t ppHeader, Size32_t *pdwSize, Caddr_t sBuffer);

// ---------------------------------------------------------------- segment space

void useg_set_default_useg_desc(USegDescP_t pDesc);
Bool_t useg_tablespace_init(AcXid_t aXid);
Bool_t useg_seg_extend(AcXid_t aXid, PageP_t ppHeader, Count32_t dwExtents, RowIdPartP_t pripNext,
                       Bool_t bTablespaceExtensible);

// ---------------------------------------------------------------- online list

typedef struct tagUSegStateInfo {
    Id32_t dwUsn;
    USegDesc_t usegDesc;
    Count32_t dwRefCount;
} USegStateInfo_t, *USegStateInfoP_t;

// Header page of a USN's segment: the online entry's, else the information
// item's; all ones when none.  The second form also answers the SCN bound.
SegIdPart_t useg_get_segid_by_usn(Id32_t dwUsn);
SegIdPart_t useg_get_segid_and_hiscn_by_usn(Id32_t dwUsn, ScnP_t pScn);
// The calling thread's entry of the USN (a copy), FALSE when it holds none.
Bool_t useg_opt_local_find_busy_useg_by_usn(Id32_t dwUsn, USegStateInfoP_t pEntry);
// The online entry of the USN when it is busy (a copy).
Bool_t useg_opt_global_find_busy_useg_by_usn(Id32_t dwUsn, USegStateInfoP_t pEntry);
Bool_t useg_opt_find_online_useg(Id32_t dwUsn, USegStateInfoP_t pEntry);
// Copies the description into the listed entry of its USN.
Bool_t useg_opt_update_online_useg(const USegStateInfo_t *pEntry);
Bool_t useg_opt_online_useg(const USegStateInfo_t *pEntry);
Bool_t useg_opt_offline_useg(Id32_t dwUsn, USegStateInfoP_t pEntry);
Bool_t useg_opt_check_cur_undo_segment(AcXid_t aXid, const USegStateInfo_t *pEntry);
Bool_t useg_offline_undo_segment(AcXid_t aXid, Id32_t dwUsn, USegStateInfoP_t pEntry, Bool_t bCantOnline);
Bool_t useg_online_undo_segment(AcXid_t aXid, Id32_t dwUsn);

// Links of the online list's chains and of a thread's list of segments.
typedef struct tagLink {
    void *data;
    struct tagLink *previous;
    struct tagLink *next;
} Link_t, *LinkP_t;

// A thread's segments (SMThreadVar_t's pThdUsegStateInfo_List).
typedef struct tagList {
    Uint32_t size;
    LinkP_t head;
    LinkP_t tail;
    LinkP_t iterator;
    // The online list's incarnation the links point into; a list left from
    // an earlier one is dropped without touching its (freed) entries.
    Uint32_t dwGeneration;
} List_t, *ListP_t;

// The online list.
Bool_t useg_opt_online_list_init(void);
void useg_opt_online_list_destroy(void);
Count32_t useg_opt_get_busy_useg_count(void);
Count16_t useg_opt_get_ref_useg_count(void);
Count16_t useg_opt_get_unref_useg_count(void);
Scn_t useg_opt_get_high_scn(void);
// The next busy entry after pEntry->dwUsn in bucket order (all ones: the
// first); FALSE when none follows.
Bool_t useg_opt_find_busy_useg(USegStateInfoP_t pEntry);
Bool_t useg_opt_local_get_useg(AcXid_t aXid, USegStateInfoP_t pEntry);
Bool_t useg_opt_global_get_free_useg(USegStateInfoP_t pEntry);
Bool_t useg_opt_global_get_useg(USegStateInfoP_t pEntry);
Bool_t useg_opt_global_check_offline_undo_seg(AcXid_t aXid, Id32_t dwUsn, Bool_t bCantOnline);
Bool_t useg_opt_us_attach(void);
void useg_opt_us_detach(void);

// The rollback walk and the other per-transaction reads.
Handle_t useg_begin_rollback(AcXid_t aXid, PhyXid_t pXid);
Caddr_t useg_rollback_next(Handle_t hRollback, Size16_t *pwSize);
RowIdPart_t useg_get_rollback_ula(Handle_t hRollback);
RowIdPart_t useg_get_next_rollback_ula(Handle_t hRollback);
void useg_end_rollback(Handle_t hRollback);
RowIdPart_t useg_get_current_ula(PhyXid_t pXid);
Mode8_t useg_get_txn_state(PhyXid_t pXid, SnapshotDescP_t pSnap, ScnP_t pScn);
Bool_t useg_is_header_consistent(PageP_t ppHeader, PhyXidP_t pXid, SnapshotDescP_t pSnap);
Bool_t useg_rollback_header(PageP_t ppHeader, SnapshotDescP_t pSnap);
Int_t useg_compare_ula(RowIdPart_t a, RowIdPart_t b);
