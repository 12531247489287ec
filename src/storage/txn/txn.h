// The transaction manager: the system change number, the table of active
// transaction slots with their ids and snapshots, each transaction's private
// redo buffer and the transaction redo record it moves into the log, commit,
// prepare, rollback, checkpoints and the manager's lifecycle.
//
// See README.md in this folder for the record layout, the locking and the
// redo protocol.
//
// Failures answer FALSE, 0, NULL or an all-ones id; where an engine code is
// recorded as the thread's last error the comment says so.
#pragma once

#include "os/types.h"
#include "src/os/os_event.h"
#include "src/os/os_mutex.h"
#include "src/storage/txn/txn_services.h"
#include "os/kv_assert.h"
#include "os/threadvar.h"
#include "storage/log_type.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/xid.h"

struct tagRaftDesc;
struct tagBWRLog;

// Engine codes of the transaction manager (module TRELM).
constexpr Uint32_t TMERR_SCN_EXHAUSTED = 0x3BF0002E; // () the change number reached its limit; work goes on
// Rollback answers success without undoing when the thread's last error is
// one of these (a file of the database went missing under the engine).
constexpr Uint32_t TMERR_ROLLBACK_SKIP_1 = 0x2BF0003C;
constexpr Uint32_t TMERR_ROLLBACK_SKIP_2 = 0x2BF0003D;
constexpr Uint32_t TMERR_ROLLBACK_SKIP_3 = 0x2BF0003E;

// ---------------------------------------------------------------- slots

#define TM_ACTIVE_SLOTS 65534u // slots 0 .. 65533
#define TM_WRAP_LIMIT 65534u   // wrap values 0 .. 65533
#define TM_NO_SLOT 0xFFFFu     // no free slot found
#define TM_PRIVATE_LOG_SIZE 131072u
#define TM_PRIVATE_LOG_DATA 131040u // the data area after the 32-byte head
#define TM_REDO_HEADER_SIZE 24u     // LogRecordHeaderLog
#define TM_VECTOR_HEAD_SIZE 9u

// Transaction redo record status values.
#define TM_REC_FIRST 0
#define TM_REC_LATER 1
#define TM_REC_COMMIT_LATER 2
#define TM_REC_COMMIT_ONLY 4
#define TM_REC_HA_CONFIG 5
#define TM_REC_EMPTY 6

// A thread queued to move a transaction's redo into the log.
typedef struct tagWaitSyncList {
    Thread_t dwThreadID; // 0: nobody
    SemaP_t pSema;
    struct tagWaitSyncList *pNextNode;
} WaitSyncList_t, *WaitSyncListP_t;

struct tagTMPrivateLog;
struct tagTMRedoPipe;

// The header fields of the next record of a transaction's private buffer,
// kept here under logSpinLock and written into the record's 24 bytes only by
// the thread that moves it into the log.
typedef struct tagTMLogHead {
    Uint8_t byStatus;
    Uint32_t dwLogSyncSeq;
    PhyXid_t pXid;
} TMLogHead_t;

typedef struct AcXidSlot {
    volatile AcXid_t aXid;
    AcXid_t txnPareId;
    Time_t lwCmtTime;
    Lsn_t firstLSN;
    Lsn_t lastLSN;
    struct tagTMPrivateLog *privateLogBuffer;
    SpinLock_t slotSpinLock;
    SpinLock_t logSpinLock;
    LockListP_t plockList;
    Scn_t commitScn;
    SnapshotDesc_t snapShot;
    WaitSyncListP_t syncList;
    Bool_t logCheckSpace;
    Bool_t bRecovery;
    Time_t tmStartTime;
    Count64_t lwStartLogIO;
    Count64_t lwStartPhyIO;
    Count64_t lwLogSize;
    Count64_t lwSegHolderNum;
    Count64_t lwRelHolderNum;
    Count64_t lwObjHolderNum;
    Mode_t dwIsoLevel;
    TMLogHead_t logHead; // guarded by logSpinLock, with privateLogBuffer
    // Full private buffers sealed for a redo mover thread (NULL until the
    // transaction's first seal); guarded by logSpinLock.
    struct tagTMRedoPipe *pRedoPipe;
} AcXidSlot_t, *AcXidSlotP_t;

typedef struct tagAcXidFreeListNode {
    Off16_t index;
    Bool32_t valid; // 0 free, 1 taken
} AcXidFreeListNode_t;

// What a caller gives TMStartTransaction.
typedef struct tagTranDesc {
    AcXid_t txnPareId;
} TranDesc_t, *TranDescP_t;

// Monitoring record of one transaction (TMFetchTransContext).
typedef struct tagActiveTransCxt {
    Id16_t wSid;
    Xid_t wXid;
    Id_t dwThreadID;
    Mode_t dwTxnStatus;
    Time_t tmStartTime;
    Lsn_t lsnStart;
    Lsn_t lsnLast;
    Mode_t dwTxnType;
    Xid_t wFamilyXid;
    Xid_t wGroupXid;
    Count_t wLevel;
    Count64_t lwLogIO;
    Count64_t lwPhyIO;
    Bool_t bAbortXact;
    Count64_t lwSqlCount;
    Bool_t bXRW;
    Bool8_t bExplicit;
    Mode_t dwIsoLevel;
    Count64_t lwSavepointCount;
    Mode32_t dwFlag;
    Count64_t lwSegHolderNum;
    Count64_t lwRelHolderNum;
    Count64_t lwObjHolderNum;
    Count64_t lwRowHolderNum;
    Size64_t lwLogSize;
} ActiveTransCxt_t, *ActiveTransCxtP_t;

// ---------------------------------------------------------------- state

extern volatile Scn_t TM_g_sysSCN;
extern AcXidSlot_t TM_g_ActiveTxnSlot[TM_ACTIVE_SLOTS];
extern AcXidFreeListNode_t TM_g_ActiveTxnSlotFreeList[TM_ACTIVE_SLOTS];
extern RWLock_t TM_g_ActiveTxnSlotRWLock;

extern Bool_t TM_g_bOpen;
extern Bool_t TM_g_bRedo;
extern Bool_t TM_g_bUndo;
extern Lsn_t TM_g_lsnDBRestart;
extern Lsn_t TM_g_lsnBufferFlush;
extern Lsn_t TM_g_LastCheckpoint;
extern Time_t TM_g_tmLastCheckPointTime;
extern volatile Uint32_t TM_g_dwActiveTransNums;
extern SpinLock_t TM_g_spinCheckPointMutex;
extern Bool_t TM_m_bRecoveryUndoIsFinished;
extern Lsn_t TM_g_relRedoEndLsn;
extern Count_t DB_CFG_TM_TIMEPOINT_INTERVAL;
extern Count_t DB_CFG_TM_CHECKPOINT_INTERVAL;
extern Bool_t TM_g_bCheckpointFlag;
// Redo mover threads started at the open (0: every full private buffer is
// moved into the log by its own transaction's thread).
extern Count_t DB_CFG_TM_REDO_MOVERS;

// Per thread: the isolation level given to each transaction the thread
// starts (default 1).
extern thread_local Mode_t tm_t_nDefaultXactIsoLevel;

// The slot of an id (its high half); NULL for the id all ones or a slot
// number out of range.
AcXidSlotP_t tm_get_slot(AcXid_t aXid);

// ---------------------------------------------------------------- change numbers, ids, snapshots

Scn_t TMGetSysScn(void);
// Advances the system change number by one and returns the new value;
// records TMERR_SCN_EXHAUSTED when its low 48 bits are all ones (the number
// is still used).
Scn_t tm_advance_scn(void);
Scn_t TMAcquireScnAhead(AcXid_t aXid);
SnapshotDescP_t TMGetSnapshotDesc(AcXid_t aXid);
void TMGetSnapshotDesc2(AcXid_t aXid, SnapshotDescP_t pssDesc);
SnapshotDescP_t TMGetSnapshotDesc3(AcXid_t aXid, Mode_t snapshotType);
Scn_t TMSetSnapshotScn(AcXid_t aXid, Scn_t scnNew);
Scn_t TMResetSnapshotScn(AcXid_t aXid);
Bool_t TMSetIsoLevel(AcXid_t aXid, Mode_t dwIsoLevel);
Mode_t TMGetIsoLevel(AcXid_t aXid);
PhyXid_t TMGetPhysicalXid(AcXid_t aXid);
Bool_t TMSetPhysicalXid(AcXid_t aXid, PhyXid_t pXid);
RowIdPart_t TMGetCurrentUla(AcXid_t aXid);
Mode8_t TMGetTxnState(AcXid_t aXid, PhyXid_t pXid, SnapshotDescP_t pssDesc, ScnP_t lwScn);
Bool_t TMIsTxnActive(AcXid_t aXid);
Bool_t TMWaitOnTxnLevel(AcXid_t txnWaiterId, AcXid_t txnMasterId, SegIdPart_t segId, RowIdPart_t rowId);
Bool_t TMFetchTransContext(ActiveTransCxtP_t pHandle);
Bool_t TMIsInRecoveryUndo(void);
void TMRelay(void);

// Slot internals (also used by recovery to re-create a transaction).
AcXid_t tm_alloc_activeXid(AcXidP_t paXid);
Off16_t tm_remove_axid_slot_from_freelist(AcXidP_t pAxId);
Bool_t tm_add_axid_slot_to_freelist(Off16_t index);
Bool_t tm_init_active_axid_slot(void);
Bool_t tm_init_active_axid_slot_freelist(void);
void tm_free_active_axid_slot(void);
PhyXid_t tm_get_physical_xid(AcXid_t aXid);

// ---------------------------------------------------------------- transactions

AcXid_t TMStartTransaction(TranDescP_t ptDesc);
Count_t TMWriteRedoLog(AcXid_t aXid, PageIdPart_t piPage, PageP_t ppPage, LogType_t byLogType,
                       const Uint8_t *sContent, Size16_t wLogSize);
RowIdPart_t TMWriteUndoLog(AcXid_t aXid, Size_t dwLogSize, const Uint8_t *sLogContent);
Bool_t TMSyncRedoLog(AcXid_t aXid, Count_t dwLogNum, Lsn_t *pfirstLSN, Lsn_t *plastLSN);
// Since the process started: full private buffers handed to a redo mover
// thread, and those moved by their own thread because none was free.
void TMRedoSealCounts(Count64_t *plwSealed, Count64_t *plwSynchronous);
Bool_t TMCommitTransactionFunc(AcXid_t aXid);
Bool_t TMPrepareCommitTransaction(AcXid_t txnId, Uint64_t lwPrepareId);
Bool_t TMRollbackTransactionFunc(AcXid_t aXid, RowIdPart_t rpSvptUla, Bool_t needCommit, Bool_t bBinlogDone);
Bool_t TMEndNTA(AcXid_t aXid, RowIdPartP_t pripNTAUla);

// Records outside transactions.
Bool_t TMWriteEmptyLog(void);
Lsn_t TMWriteHAConfigLog(const struct tagRaftDesc *pRaftDesc);
void TMWriteBWRLog(const struct tagBWRLog *pBWRs, Count_t dwPageCount);

// The empty entry points of the transaction-log interface.
Lsn_t TLWriteLog(void);
Lsn_t TLSyncLog(void);
Bool_t TLFlushLog(void);
Handle_t TLBeginScan(void);
void *TLReadNext(Handle_t hScan);
void TLCloseScan(Handle_t hScan);

// ---------------------------------------------------------------- checkpoints and restart point

Bool_t TMForceCheckpoint(void);
Bool_t tm_force_checkpoint(void);
Bool_t tm_force_checkpoint_close(void);
Bool_t tm_force_checkpoint_rec(void);
Lsn_t tm_get_safe_chkp_lsn(void);
void TMGetLastCheckpointLsnTime(Lsn_t *plsnLastCheckpoint, Time_t *ptmLastCheckpointTime);
// Moves the restart LSN on: FALSE and nothing changes for a value not above
// the current one; else the log records it and the manager's restart,
// checkpoint and flush LSNs follow.
Bool_t TMSetRestartLSN(Lsn_t lsnNewRestartLSN);

// ---------------------------------------------------------------- lifecycle

Bool_t TMStartup(void);
Bool_t TMMount(void);
Bool_t TMOpen(Bool_t bNeedRecovery, Bool_t bCreate, Bool_t bClosedAbnormally);
Bool_t TMClose(Mode_t dwMode, Bool_t bCreate);
Bool_t TMDismount(void);
Bool_t TMShutdown(void);
Bool_t TMAttach(void);
void TMDetach(void);
