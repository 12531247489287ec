// The change protocol: announce, mark dirty, commit.
#include "src/storage/buffer/buf_internal.h"

#include "os/kv_assert.h"

namespace {

void buf_assert_exclusive(BUFFrameP_t f)
{
    Id_t id = buf_frame_index(f);
    (void)id;
    KV_ASSERT((OSRscGetMode(id) == OS_RSC_X || OSRscGetMode(id) == OS_RSC_Z) && OSRscCheckIfMine(id));
}

} // namespace

// The page's owner's private redo into the log: the page's last change is
// then covered by lsnLastDirtyLSN and the page has no owner. When the log
// refuses the move the page keeps its owner and its older range, so no path
// writes it before a later move succeeds.
Bool_t buf_sync_redo_log(BUFFrameP_t f)
{
    BUFPageP_t d = f->pbpPage.load();
    Lsn_t lsnFirst = 0, lsnLast = 0;
    if (BUF_m_hooks.fnSyncRedoLog != nullptr &&
        !BUF_m_hooks.fnSyncRedoLog(d->dwLastaXid, d->dwLogNumToSync, &lsnFirst, &lsnLast))
        return FALSE;
    if (lsnFirst != 0 && d->lsnFirstDirtyLSN == 0)
        d->lsnFirstDirtyLSN = lsnFirst;
    if (lsnLast != 0)
        d->lsnLastDirtyLSN = lsnLast;
    d->dwLastaXid.dwQuadPart = INVALID_ACXID;
    return TRUE;
}

// FALSE when another transaction's redo for the page could not be moved
// into the log: the change must not be made (its record would precede the
// other's in the log).
Bool_t BUFPreUpdate(AcXid_t aXid, PageP_t ppPage)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    if (f->byDpBuffer.load())
        return TRUE; // a direct-path page is the loader's alone
    buf_assert_exclusive(f);
    BUFPageP_t d = f->pbpPage.load();
    if (d->byNoLog == 0 && d->dwLastaXid.dwQuadPart != INVALID_ACXID &&
        d->dwLastaXid.dwQuadPart != aXid.dwQuadPart)
        return buf_sync_redo_log(f);
    return TRUE;
}

// FALSE when the page's earlier owner's redo could not be moved into the
// log: the page then keeps that owner (and stays unwritable until its move
// succeeds) and aXid's change is not recorded for the page.
Bool_t BUFMarkDirty(PageP_t ppPage, AcXid_t aXid, Count_t dwLogNum)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    if (f->byDpBuffer.load())
        return TRUE; // written by its direct-path buffer, not by the writers
    buf_assert_exclusive(f);
    BUFPageP_t d = f->pbpPage.load();
    if (d->byNoLog != 0) {
        d->dwLastaXid = aXid;
        d->byNoLog = 0;
    } else if (d->dwLastaXid.dwQuadPart == INVALID_ACXID) {
        if (d->lsnFirstDirtyLSN == 0)
            buf_insert_dirty_page(d, FALSE, 0);
        d->dwLastaXid = aXid;
    } else if (d->dwLastaXid.dwQuadPart != aXid.dwQuadPart) {
        if (!buf_sync_redo_log(f))
            return FALSE;
        d->dwLastaXid = aXid;
    }
    d->dwLogNumToSync = dwLogNum;
    // Remembered for the commit's clean-out; a failure to remember only
    // leaves the page to the lazy paths.
    if (!BUF_m_hooks.fnIsReplayingRedo())
        (void)buf_upd_insert_record(aXid, f, d->wFileId.load(), d->dwPageId.load());
    return TRUE;
}

Bool_t BUFMarkDirtyNoLog(PageP_t ppPage)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    if (f->byDpBuffer.load())
        return TRUE;
    buf_assert_exclusive(f);
    if (!f->bCurrentVersion.load())
        return FALSE;
    BUFPageP_t d = f->pbpPage.load();
    if (buf_desc_dirty(d))
        return TRUE;
    d->byNoLog = 1;
    buf_insert_dirty_page(d, FALSE, 0);
    return TRUE;
}

Bool_t BUFMarkDirtyRedo(PageP_t ppPage, Lsn_t lsnDirtyLSN)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    buf_assert_exclusive(f);
    BUFPageP_t d = f->pbpPage.load();
    if (d->byNoLog == 0 && d->dwLastaXid.dwQuadPart == INVALID_ACXID) {
        if (d->lsnFirstDirtyLSN != 0) {
            if (lsnDirtyLSN > d->lsnLastDirtyLSN)
                d->lsnLastDirtyLSN = lsnDirtyLSN;
            return TRUE;
        }
        buf_insert_dirty_page(d, FALSE, lsnDirtyLSN);
    }
    if (d->lsnFirstDirtyLSN == 0)
        d->lsnFirstDirtyLSN = lsnDirtyLSN;
    if (lsnDirtyLSN > d->lsnLastDirtyLSN)
        d->lsnLastDirtyLSN = lsnDirtyLSN;
    return TRUE;
}

void BUFCommitTxn(PageP_t ppPage, AcXid_t aXid, Lsn_t firstLSN, Lsn_t lastLSN)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    BUFPageP_t d = f->pbpPage.load();
    if (d->dwLastaXid.dwQuadPart != aXid.dwQuadPart)
        return;
    buf_assert_exclusive(f);
    d->dwLastaXid.dwQuadPart = INVALID_ACXID;
    d->lsnLastDirtyLSN = lastLSN;
    if (d->lsnFirstDirtyLSN == 0)
        d->lsnFirstDirtyLSN = firstLSN;
    d->dwLogNumToSync = BUF_NONE32;
}
