// Public interface of the undo layer: the undo-segment manager's lifecycle
// and per-thread attach, undo transactions (start, undo records, rollback
// walk, end), transaction states and undo address order, the undo
// tablespace and segments, and the offline system change number of a
// stopped database.
#pragma once

#include "os/types.h"
#include "src/storage/undoseg/useg_ctrl_page.h"
#include "src/storage/undoseg/useg_hdr_page.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/xid.h"

// Settings.
extern Int_t DB_CFG_US_RETENTION;                      // seconds undo is kept after its extent's stamp
extern Count_t DB_CFG_USEG_ACTIVE_TXN_COUNT_THRESHOLD; // most active transactions of one segment
extern Count16_t DB_CFG_US_FREE_TO_BUSY_MIN_RATIO;
extern Count16_t DB_CFG_US_INIT_USEG_COUNT;
// Undo younger than the retention is never overwritten (the undo
// tablespace's retention flag, copied at the tablespace module's mount).
extern Bool_t US_RETENTION_GUARANTEE;

// The control page's lwHighScn (the 8 bytes at page offset 56) read from a
// buffer that holds the control page, whether latched in the buffer pool or
// read straight from the file.  0 for a null page.
Scn_t USGetOfflineSysScn(PageP_t ppPage);

// Lifecycle, inside the transaction manager's open and close.
Bool_t USStartup(void);
Bool_t USMount(void);
Bool_t USOpen(void);
Bool_t USClose(void);
Bool_t USDismount(void);
Bool_t USShutdown(void);
// Per-thread attach (the storage manager's SM_ATTACH_US slot).
Bool_t USAttach(void);
void USDetach(void);

// Undo transactions.  USStartTransaction binds a new undo transaction to a
// segment (dwUsn all ones: any); all ones on failure.
PhyXid_t USStartTransaction(AcXid_t aXid, Id32_t dwUsn);
Bool_t USEndTransaction(AcXid_t aXid, PhyXid_t pXid, Scn_t lwScn);
// One undo record; its address, 0 on failure (also for a size above 65535).
RowIdPart_t USWriteUndoLog(AcXid_t aXid, PhyXid_t pXid, Size32_t dwLogSize, const Uint8_t *sContent);
Bool_t USReadUndoLog(PhyXid_t pXid, RowIdPart_t riUla, Size32_t *pdwSize, Caddr_t sBuffer);
// Rollback walk: the records newest first, NULL at the end (or on failure).
Handle_t USBeginRollback(AcXid_t aXid, PhyXid_t pXid);
Caddr_t USRollbackNext(Handle_t hRollback, Size16_t *pwSize);
RowIdPart_t USGetRollbackUla(Handle_t hRollback);
RowIdPart_t USGetNextRollbackUla(Handle_t hRollback);
void USEndRollback(Handle_t hRollback);
RowIdPart_t USGetCurrentUla(PhyXid_t pXid);
// 0 equal; -1 when the first is 0 (or older); 1 when the second is 0 (or older).
Int_t USCompareUla(RowIdPart_t riUla1, RowIdPart_t riUla2);
// 0 ended (with its commit SCN), 1 active, 4 ended long ago (an upper bound).
Mode8_t USGetTxnState(PhyXid_t pXid, SnapshotDescP_t pssDesc, ScnP_t plwScn);
// 0 while the manager is not open; otherwise the highest SCN the undo knows.
Scn_t USGetSysScn(void);
Count32_t USGetSlotCount(void);

// The undo tablespace and segments.
Bool_t USTableSpaceInit(AcXid_t aXid);
// Creates the undo tablespace's data file (file id US_Undo_TsId) and lays
// out its undo pages, in a transaction of its own.
Bool_t USCreateUndoTablespace(Size64_t lwSize, Size64_t lwMaxSize, Size64_t lwNextSize, const Char_t *szPath);
Id32_t USCreateUndoSegment(AcXid_t aXid, USegDescP_t pDesc, Bool_t bTablespaceExtensible);
Bool_t USDropUndoSegment(AcXid_t aXid, Id32_t dwUsn);
Bool_t USSetUSegStatus(AcXid_t aXid, Id32_t dwUsn, Bool8_t bOnline);
Bool_t USGetUndoInfo(Id32_t dwUsn, USegDescP_t pDesc, Bool_t *pbDel);

// Scan of unfinished transactions (recovery undoes them).
Handle_t USBeginScanUncommittedTxn(void);
Bool_t USScanNext(Handle_t hScan, PhyXidP_t pPhyXid, AcXidP_t pAXid, RowIdPartP_t pripUla);
void USEndScan(Handle_t hScan);

// Puts the undo layer's entries into the transaction manager's services.
void USRegisterTMServices(void);

// Scan of every listed segment, in information-page order; the control page
// stays latched shared until the scan ends.
Handle_t USBeginScanUndoSeg(void);
Bool_t USFetchNext(Handle_t hScan);
void USGetUsegDesc(Handle_t hScan, USegDescP_t pDesc);
void USEndScanUndoSeg(Handle_t hScan);
// The description and USN of the first segment named szName (case ignored);
// *pbFound is set only when one is; FALSE only when the scan cannot begin.
Bool_t USGetUndoDescByName(const Char_t *szName, USegDescP_t pDesc, Id32_t *pUsn, Bool_t *pbFound);
// Consistent reads of a segment header (Handle_t: the PhyXidP_t).
Bool_t USIsHeaderConsistent(PageP_t ppHeader, Handle_t hPhyXid, SnapshotDescP_t pSnap);
Bool_t USRollbackHeader(PageP_t ppHeader, SnapshotDescP_t pSnap);
// Accepted and without effect.
Bool_t USSetUsegMaxSize(AcXid_t aXid, Id32_t dwUsn, Size64_t lwSize);
Bool_t USSetUsegPctIncrease(AcXid_t aXid, Id32_t dwUsn, Size64_t lwSize);
void USRelay(void);
