// The change protocol (announce, mark dirty, commit) and the write of a
// dirty page under the write-ahead rule.
#include <thread>

#include "src/storage/buffer/buf_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"

namespace {

// Writes retried before a page write is reported failed.
constexpr int BUF_WRITE_TRIES = 3;

void buf_assert_exclusive(BUFFrameP_t f)
{
    Id_t id = buf_frame_index(f);
    (void)id;
    KV_ASSERT((OSRscGetMode(id) == OS_RSC_X || OSRscGetMode(id) == OS_RSC_Z) && OSRscCheckIfMine(id));
}

} // namespace

void buf_insert_dirty_page(BUFPageP_t pDesc, Bool_t, Lsn_t lsn)
{
    // The dirty-page lists keep the page by pDesc->lsnDPList; until they
    // exist the pool counts its dirty pages.
    pDesc->lsnDPList = lsn;
    BUF_g_dwDirtyPages.fetch_add(1);
}

void buf_sync_redo_log(BUFFrameP_t f)
{
    BUFPageP_t d = f->pbpPage.load();
    Lsn_t lsnFirst = 0, lsnLast = 0;
    if (BUF_m_hooks.fnSyncRedoLog != nullptr)
        BUF_m_hooks.fnSyncRedoLog(d->dwLastaXid, d->dwLogNumToSync, &lsnFirst, &lsnLast);
    if (lsnFirst != 0 && d->lsnFirstDirtyLSN == 0)
        d->lsnFirstDirtyLSN = lsnFirst;
    if (lsnLast != 0)
        d->lsnLastDirtyLSN = lsnLast;
    d->dwLastaXid.dwQuadPart = INVALID_ACXID;
}

// The one place a pool page is written: the owner's private redo goes into
// the log, the log is made durable up to the page's last change, then the
// page is written. The caller holds the page latched; a failure leaves the
// page dirty.
Bool_t buf_write_page(BUFFrameP_t f)
{
    KV_ASSERT(OSRscGetRscWord(buf_frame_index(f)) != 0);
    BUFPageP_t d = f->pbpPage.load();
    KV_ASSERT(d != &BUF_m_invalidPage);
    if (d->dwLastaXid.dwQuadPart != INVALID_ACXID)
        buf_sync_redo_log(f);
    Lsn_t lsnLast = d->lsnLastDirtyLSN;
    if (lsnLast != 0 && !BUF_m_hooks.fnFlushLog(lsnLast))
        return FALSE;
    Id16_t wFileId = d->wFileId.load();
    Handle_t h = BUF_m_hooks.fnGetFileHandle != nullptr ? BUF_m_hooks.fnGetFileHandle(wFileId) : nullptr;
    if (h == nullptr) {
        ELOGSetLastError_(BUFERR_FILE_NOT_OPEN, (Uint32_t)wFileId);
        return FALSE;
    }
    d->dwFlush.store(1);
    f->dwFlushLsn = d->lsnDPList;
    Bool_t bOk = FALSE;
    for (int i = 0; i < BUF_WRITE_TRIES && !bOk; i++)
        bOk = OSWriteFile(h, (Caddr_t)f->ppPage, d->dwPageId.load(), 1, FALSE);
    BUF_g_lwPageWrites.fetch_add(1);
    if (bOk) {
        bool bWasDirty = buf_desc_dirty(d);
        d->lsnFirstDirtyLSN = 0;
        d->lsnLastDirtyLSN = 0;
        d->byNoLog = 0;
        if (bWasDirty)
            BUF_g_dwDirtyPages.fetch_sub(1);
    }
    d->dwFlush.store(0);
    return bOk;
}

Bool_t BUFFlushPage(PageP_t ppPage)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    buf_assert_exclusive(f);
    if (!buf_desc_dirty(f->pbpPage.load()))
        return TRUE;
    return buf_write_page(f);
}

Bool_t BUFPreUpdate(AcXid_t aXid, PageP_t ppPage)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    buf_assert_exclusive(f);
    BUFPageP_t d = f->pbpPage.load();
    if (d->byNoLog == 0 && d->dwLastaXid.dwQuadPart != INVALID_ACXID &&
        d->dwLastaXid.dwQuadPart != aXid.dwQuadPart)
        buf_sync_redo_log(f);
    return TRUE;
}

Bool_t BUFMarkDirty(PageP_t ppPage, AcXid_t aXid, Count_t dwLogNum)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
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
        buf_sync_redo_log(f);
        d->dwLastaXid = aXid;
    }
    d->dwLogNumToSync = dwLogNum;
    return TRUE;
}

Bool_t BUFMarkDirtyNoLog(PageP_t ppPage)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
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
    if (!buf_desc_dirty(d))
        BUF_g_dwDirtyPages.fetch_sub(1);
}
