// The buffer pool: 8192-byte data pages of every data file, held in frames
// and reached through a page hash, each frame guarded by the platform's
// resource lock of the same index (its latch).
//
// A caller latches page (file id, page number) shared or exclusive with
// BUFLatch and gets the page memory; it gives the latch back with
// BUFUnlatch. A miss reads the page synchronously through the paged file
// I/O, which checks the page check word. An exclusive request against
// shared holders does not wait for them: the requester gets a private
// current copy of the page and the readers keep the old image as a
// consistent-read copy.
//
// Writers announce a change (BUFPreUpdate) and record it as dirty
// (BUFMarkDirty and its variants) under the exclusive latch. A dirty page
// is written only after the log is durable up to its last change
// (buf_write_page, the one place that writes a pool page).
#pragma once

#include "os/types.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/xid.h"

struct tagAccServices;

// Engine codes of the buffer pool (level WARNING, module TRELM).
constexpr Uint32_t BUFERR_PAGE_LOGIC_CORRUPT = 0x2BF000A9; // (file id, page number)
constexpr Uint32_t BUFERR_FILE_NOT_OPEN = 0x2BF000AB;      // (file id)
constexpr Uint32_t BUFERR_PAGE_READ_FAILED = 0x2BF000AC;   // (file id, page number)

// Settings.
extern Count_t DB_CFG_NBBUF_HEALTH_CR_MAX_LENGTH; // default 1

// Services the pool takes from modules that are not built yet or sit in a
// fixed place of the start-up: the data files (a page's file handle), the
// transaction manager (moving a transaction's private redo into the log) and
// the log (durability up to an LSN). Unset hooks are the data-file index's
// TSGetFileHandle, nothing to move, and the log's own LOGFlush.
typedef Handle_t (*BUFFileHandleFN_t)(Id16_t wFileId);
typedef void (*BUFSyncRedoFN_t)(AcXid_t aXid, Count_t dwLogNum, Lsn_t *plsnFirst, Lsn_t *plsnLast);
// TRUE once every record up to and including lsnLast is on stable storage.
typedef Bool_t (*BUFFlushLogFN_t)(Lsn_t lsnLast);

typedef struct tagBUFHooks {
    BUFFileHandleFN_t fnGetFileHandle;
    BUFSyncRedoFN_t fnSyncRedoLog;
    BUFFlushLogFN_t fnFlushLog;
} BUFHooks_t;

void BUFSetHooks(const BUFHooks_t *pHooks); // NULL restores the defaults

// Page access. BUFLatch mode -1 asks for an exclusive latch, any other value
// for a shared one; pCRScn NULL asks for the current version.
PageP_t BUFLatch(Id16_t wFileId, Id32_t dwPageId, Mode_t latchMode, ScnP_t pCRScn);
void BUFUnlatch(PageP_t ppPage);
PageP_t BUFAlloc(Id16_t wFileId, Id32_t dwPageId);
Id16_t BUFGetFileId(PageP_t ppPage);
Id32_t BUFGetPageId(PageP_t ppPage);
Bool_t BUFFromDPBuffer(PageP_t ppPage);
Bool_t BUFIsCurrent(PageP_t ppPage);
Bool_t BUFTryUpgrade(PageP_t ppPage);
void BUFDegradeLatch(PageP_t ppPage);

// Change protocol (the caller holds the page exclusive).
Bool_t BUFPreUpdate(AcXid_t aXid, PageP_t ppPage);
Bool_t BUFMarkDirty(PageP_t ppPage, AcXid_t aXid, Count_t dwLogNum);
Bool_t BUFMarkDirtyNoLog(PageP_t ppPage);
Bool_t BUFMarkDirtyRedo(PageP_t ppPage, Lsn_t lsnDirtyLSN);
void BUFCommitTxn(PageP_t ppPage, AcXid_t aXid, Lsn_t firstLSN, Lsn_t lastLSN);

// Writes an exclusively latched dirty page (TRUE at once for a clean one);
// FALSE after bounded retries of a write that keeps failing, the page left
// dirty.
Bool_t BUFFlushPage(PageP_t ppPage);

// Drops. BUFDropPage's caller holds the page exclusive; the latch is
// consumed when the page is dropped. FALSE when a dirty page could not be
// written (the page stays, latched).
Bool_t BUFDropPage(PageP_t ppPage);
Bool_t BUFDropSegment(SegIdPart_t sipSeg);
Bool_t BUFDropDataFile(Id16_t wFileId);
Bool_t BUFDropAll(void);

// Lifecycle, in the storage manager's order.
Bool_t BUFStartup(void);
Bool_t BUFMount(void);
Bool_t BUFOpen(void);
Bool_t BUFClose(void);
Bool_t BUFDismount(void);
Bool_t BUFShutdown(void);
Bool_t BUFAttach(void);
void BUFDetach(void);

// Fills the buffer-pool entries of the access layer's services.
void BUFFillAccServices(struct tagAccServices *pServices);
