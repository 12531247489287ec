// Instance recovery: the dirty-page table built by the analysis of the log
// from the restart LSN, the redo of the pages it lists, replay of one record
// with transaction tracking (shared with media recovery), the transactions
// recovery re-creates, and the undo of the transactions left unfinished.
//
// See README.md in this folder ("Recovery") for the phases and the protocol.
#pragma once

#include <atomic>

#include "os/types.h"
#include "src/storage/txn/txn.h"
#include "storage/log_type.h"
#include "storage/page.h"
#include "storage/xid.h"

// A page that may miss changes.  Node 0 is never used: index 0 means none.
typedef struct _DirtyPageNode {
    PageIdPart_t pipPage; // all ones on the free list
    Off_t dwNextOff;      // next node in the bucket chain or on the free list
    Lsn_t lsnFirstDirtyLSN;
    Lsn_t lsnLastDirtyLSN;
    Uint64_t lwPageSequence; // the page sequence carried by the last change seen
    Thread_t threadId;       // not used
    Uint8_t byValid;
} DirtyPageNode_t;

typedef struct _DirtyPageBucket {
    Off_t dwHeadOff;
    Uint32_t dwDirtyPageCount;
} DirtyPageBucket_t;

extern DirtyPageNode_t *TM_g_aDirtyPageTable;
extern DirtyPageBucket_t *TM_g_aDirtyPageBuckets;
extern Count_t TM_g_dwDirtyPageCapacity;
extern Count_t TM_g_dwUsedDirtyPages;
extern Count_t TM_g_dwFreeDirtyPages;
extern Off_t TM_g_dwFreeListOff;
// 0, or the LSN of the first change the table could not record: every page
// change from there on is redone.
extern Lsn_t TM_g_lsnMinLsnNotInDPT;
// 0, or the LSN of the first data-file creation, size change or drop.
extern Lsn_t TM_g_lsnMinLsnTSRedo;
extern Lsn_t TM_g_rslRedoStartLsn;

// Settings: 0 parallel analysis and redo, 1 serial with transaction
// tracking, 2 serial without it; any other value fails the redo.
extern Count_t DB_CFG_TM_REDO_MODE;
// Parallel redo: workers, tasks per queue, queues.
extern Count_t DB_CFG_TM_PARA_REDO_WORKER_NUM;
extern Count_t DB_CFG_TM_PARA_REDO_TASKQUEUE_LEN;
extern Count_t DB_CFG_TM_PARA_REDO_TASKQUEUE_NUM;
// Test-only: called, when set, by a parallel redo worker that found its
// next queue handed over, before it takes the queue's tasks (FALSE), and by
// the reader after it took a finished queue back (TRUE), so a test can let
// the others move in between.
extern std::atomic<void (*)(Bool_t bReader)> TM_g_pfnParaRedoStep;

// ---- the dirty-page table (called on the recovering thread only)
Bool_t tm_init_dirtypage_tab(void);
void tm_destroy_dirtypage_tab(void);
Bool_t tm_extend_dirtypage_tab(void);
Off_t tm_get_dpt_node(Id16_t wFileId, Id32_t dwPageId);
Bool_t tm_add_dirty_page(Id16_t wFileId, Id32_t dwPageId, Lsn_t lsnPageLSN, Uint64_t lwPageSequence);
Bool_t tm_delete_dirty_page(Id16_t wFileId, Id32_t dwPageId, Lsn_t lsnBWRLsn, Uint64_t lwBWRSequence);
void tm_drop_dirty_pages_by_file(Id16_t wFileId);
// sContent/wSize: the vector's content (a drop names its file there).
void tm_analyze_one_log(LogType_t byLogType, PageIdPart_t piPage, Lsn_t lsnCur, Uint64_t pageSeq,
                        const Uint8_t *sContent, Size16_t wSize);
Lsn_t tm_get_dpt_minlsn(void);
Bool_t tm_page_should_redo(PageIdPart_t pipPage, Lsn_t lsnRedo);

// ---- phases
Bool_t tm_analyze_redo_log(void);
Bool_t tm_analyze_redo_log_parallel(void);
Bool_t tm_redo_logs_parallel(void);
Bool_t tm_prefetch_dirtypages(void);
Bool_t tm_redo_logs_serially_new(void);
Bool_t tm_redo_logs_serially_old(Bool_t bUseFastRecovery);
Bool_t tm_redo_logs_serially_ctl(Bool_t bUseFastRecovery);
Bool_t tm_recovery_database_redo(void);

// ---- replay with transaction tracking
Bool_t tm_recovery_redo_record_block(const Uint8_t *pLogRecordLog, Size32_t dwDataSize, Lsn_t lsnCur,
                                     Bool_t isArchive);
AcXid_t tm_recovery_start_transaction(AcXid_t rec_aXid, PhyXid_t pXid);
Bool_t tm_recovery_commit_transaction(AcXid_t aXid);
Bool_t tm_check_txn_table_for_close(void);

// ---- the undo step
// What the undo step knows of one unfinished transaction.
typedef struct tagUndoTableInfo {
    AcXid_t aXid;
    PhyXid_t pXid;
    RowIdPart_t ripUla; // its latest undo record
    Bool_t bBinlogDone; // always FALSE here
} UndoTableInfo_t;

// Engine codes of the undo step, recorded through the relational error path
// (code only).
constexpr Uint32_t TMERR_RECOVERY_ROLLBACK = 0x0BF00067; // (slot) a rollback failed
constexpr Uint32_t TMERR_UNDO_WORKER_START = 0x40C00012; // (thread name) an undo worker could not start

// Transactions whose rollback has not finished during an undo step.
extern volatile Int_t TM_m_uncompletedUndoTxnNum;
// Undo workers an undo step starts at most (at least one runs).
extern Count_t DB_CFG_TM_UNDO_WORKER_NUM;

// Ends every slot the replay re-created (the transactions' fate is read
// from the undo segments by the undo step).
void tm_end_recovered_transactions(void);
// Ends the slots the replay re-created, then rolls back and ends every
// transaction the undo segments hold as active; FALSE when the scan fails
// or any rollback fails.  Both arguments are ignored.
Bool_t tm_retrieve_and_undo_txn_table(Bool_t bSync, Handle_t hBinlog);
// The same with the phase-4 lines; frees the dirty-page table.
Bool_t tm_recovery_database_undo(void);

// ---- log-scan wrappers
Handle_t tm_log_open_scan(Lsn_t lsnStart);
Bool_t tm_log_close_scan(Handle_t hScan);
Bool_t tm_log_read_next(Handle_t hScan, Uint8_t *pLogRecordLog, Size32_t *pdwDataSize, Lsn_t *plsnCur);
// The parallel scan's next record; a failure leaves the size as the scan
// stored it (0 at the end of the log).
Bool_t tm_log_read_next_parallel(Handle_t hScan, Uint8_t **ppLogRecordLog, Size32_t *pdwDataSize,
                                 Lsn_t *plsnCur, Handle_t *phHandle, Count32_t *pdwCount);
Bool_t tm_log_read(Lsn_t lsnCur, Uint8_t *pLogRecordLog, Size32_t *pdwDataSize);
// Writes a record's header fields and, per change vector, its type name,
// page and content (through lrLogPrintFunc) to the log's trace writer; does
// nothing without bVerbose.  TRUE.
Bool_t TMLogPrint(Lsn_t lsnLogLSN, const Uint8_t *sBuffer, Size32_t dwSize, Bool_t bVerbose,
                  Bool_t (*lrLogPrintFunc)(LogType_t, Size16_t, Caddr_t, Bool_t));
// The commit time of a commit record whose last vector is a time point; 0
// otherwise.
Time_t tm_get_time_from_timepoint_log(const Uint8_t *pLogRecordLog, Size32_t dwDataSize);
