// The lock manager: transaction locks on relations, catalog objects and
// segments, six mode bits with a fixed conflict matrix, a process-wide hash
// of 1024 lock buckets, one lock list per transaction and one pool of
// released holders per thread. See README.md in this folder.
//
// The transaction manager reaches the lock manager through its services
// table (lm_fill_tm_services fills the lock entries); the lock manager
// reads a transaction's lock list from its slot and counts its holders per
// tag type there (TMIncreaseLockNum, TMDecreaseLockNum).
#pragma once

#include "os/types.h"
#include "src/os/os_event.h"
#include "src/storage/txn/txn_services.h"
#include "storage/xid.h"

// Lock modes: one bit each. A request names one mode value; the value 255
// asks for no lock at all.
#define LM_MODE_IS 1  // intention share
#define LM_MODE_IX 2  // intention exclusive
#define LM_MODE_S 4   // share
#define LM_MODE_SIX 8 // share with intention exclusive
#define LM_MODE_X 16  // exclusive
#define LM_MODE_BIT5 32
#define LM_MODE_NONE 255
#define LM_MODE_BITS 6

// Lock tag types built by the transaction-manager wrappers.
#define LM_TAG_RELATION 0
#define LM_TAG_OBJECT 1
#define LM_TAG_SEGMENT 2

#define LM_HASH_SIZE 1024
// Waits sleep in slices of this many milliseconds between early-exit tests.
#define LM_WAIT_SLICE_MS 5000

typedef struct tagLockTag {
    Mode32_t locktag_type;
    Id32_t locktag_field1;
    Id32_t locktag_field2;
    Id32_t locktag_field3;
} LockTag_t, *LockTagP_t;

// LockListWaiter_t (a thread waiting for a holder to let go, or for a
// transaction to end; on the waiter's stack for the time of its wait) and
// the services table are the transaction manager's (txn_services.h).

struct tagLockListHolder;
struct tagLockHolderHash;
struct tagLock;

typedef struct tagLockListHolder LockListHolder_t, *LockListHolderP_t;
typedef struct tagLockHolderHash LockHolderHash_t, *LockHolderHashP_t;
typedef struct tagLock Lock_t, *LockP_t;

// One per transaction, from the starting thread's private heap.
typedef struct tagLockList {
    LockHolderHashP_t htSegHolderTable; // created at the first lock
    LockListWaiterP_t pRowWaiterFirst;  // threads waiting for the transaction to end
    LockListWaiterP_t pRowWaiterRear;
    Thread_t dwThreadId; // the thread that started the transaction
    AcXid_t aXid;
} LockList_t, *LockListP_t;

// One granted lock, as the status listing reports it (from the caller's
// private heap, freed with OSFreeHeap).
typedef struct tagLockStatus {
    Handle_t hLockHandle; // the holder
    Xid_t wXid;
    Mode8_t wLockType;
    Mode32_t dwField1;
    Mode32_t dwField2;
    Mode32_t dwField3;
    Mode8_t byLockMode;
    Time_t lwLockTime;
    Bool8_t bBlocker; // the holder has waiters
    struct tagLockStatus *pNext;
} LockStatus_t, *LockStatusP_t;

// The conflict mask of each request value (33 entries, indexed by mode).
extern const Mode8_t Lock_m_adwDefaultLockConflictsMatrix[33];
extern const Mode8_t BITS_ON[8];
extern const Mode8_t BITS_OFF[8];

// The conflict mask of a request value (0 for values past the table).
Mode8_t lm_conflict_mask(Mode_t dwLockMode);
// The bucket of a tag in the lock hash, a holder table and a pool.
Id32_t lm_tag_bucket(const LockTag_t *pTag);
Bool_t lm_tag_equal(const LockTag_t *pA, const LockTag_t *pB);

// Fills the lock manager's entries of the transaction manager's services
// table (start-up, shut-down, attach, detach, lock lists, row waiters, the
// wait); the storage manager's start-up registers the table.
void lm_fill_tm_services(TMServices_t *pServices);

// --- Where a transaction's lock list and holder counts live
// fnLockListOf: the lock list of an active transaction, NULL when the id is
// all ones, the slot has moved on or holds no lock list.
// fnIncrease/fnDecrease: the holder counters of the transaction (id, tag type).
// The defaults are the transaction manager's slots (lm_txn_lock_list,
// TMIncreaseLockNum, TMDecreaseLockNum); the tests put stand-ins in.
typedef LockListP_t (*LMLockListOfFN_t)(AcXid_t aXid);
typedef void (*LMLockNumFN_t)(AcXid_t aXid, Mode32_t dwType);
typedef struct tagLMTxnHooks {
    LMLockListOfFN_t fnLockListOf;
    LMLockNumFN_t fnIncreaseLockNum;
    LMLockNumFN_t fnDecreaseLockNum;
} LMTxnHooks_t;
// NULL puts back the defaults.
void lm_set_txn_hooks(const LMTxnHooks_t *pHooks);
// The lock list of the slot of an active id (the default above).
LockListP_t lm_txn_lock_list(AcXid_t aXid);

// --- Lifecycle
Bool_t lm_lock_startup(void);
void lm_lock_shutdown(void);
// Per-thread pool (the storage manager's attach slot SM_ATTACH_TM).
Bool_t lm_lock_attach(void);
void lm_lock_detach(void);
struct tagLockHashEntry *lm_hash_create(Count_t dwHashSize);
// A new lock list of the calling thread for aXid; NULL without memory.
LockListP_t lm_txn_init_locklist(AcXid_t aXid);

// --- Locks
Bool_t lm_lock_acquire(AcXid_t aXid, const LockTag_t *pLockTag, Mode_t dwLockMode, Bool_t bMustWait);
Bool_t lm_lock_acquire_do(AcXid_t aXid, const LockTag_t *pLockTag, Mode_t dwLockMode, Bool_t bMustWait);
Bool_t lm_release_lock_holder(AcXid_t aXid, const LockTag_t *pLockTag);
Bool_t lm_release_lock_holder_do(AcXid_t aXid, const LockTag_t *pLockTag);
// At commit and rollback, after the list has been taken off its slot (so no
// new row waiter can queue on it); frees the list.
Bool_t lm_release_locklist(LockListP_t pLockList);
Bool_t lm_lock_check_and_wait(LockListP_t pLockList, const LockTag_t *pLockTag, Mode_t dwLockMode);
Bool_t lm_check_relation_lock_holder(LockListP_t pLockList, const LockTag_t *pLockTag, Mode_t dwLockMode);

// --- Waiters
// Called with the owning slot's spin lock held (the transaction manager's).
Bool_t lm_row_lock_waiting(LockListP_t pLockHolderList, LockListWaiterP_t pWaiter);
void lm_lock_remove_waiter(LockListWaiterP_t *pWaiterHead, LockListWaiterP_t *pWaiterRear,
                           LockListWaiterP_t pRemoveWaiter);
// lm_lock_remove_waiter on a lock list's row-waiter queue.
void lm_remove_row_waiter(LockListP_t pLockList, LockListWaiterP_t pWaiter);
Bool_t lm_lock_wait_sema(SemaP_t pSema, Thread_t dwWaitingFor, Count64_t lwSignalCnt);

// --- Listing
Bool_t lm_get_lock_status(Id_t dwBucketId, LockStatusP_t *pList, Bool_t *bFinished);
Bool_t lm_get_lockstatus_from_lock(LockP_t pLock, LockStatusP_t *ppLockStatusList);
// Frees a status list (each record with OSFreeHeap); NULL does nothing.
void lm_free_lock_status(LockStatusP_t pList);

// --- Transaction-manager wrappers (FALSE for the id all ones; the Try forms
// never wait). Segment ids: page number in bits 0-31, file id in bits 32-47.
Bool_t TMLockRelation(AcXid_t aXid, Id32_t relOid, Mode_t dwLockMode);
Bool_t TMTryLockRelation(AcXid_t aXid, Id32_t relOid, Mode_t dwLockMode);
Bool_t TMLockObject(AcXid_t aXid, Id32_t classId, Id32_t objectId, Id32_t objectSubId, Mode_t dwLockMode);
Bool_t TMTryLockObject(AcXid_t aXid, Id32_t classId, Id32_t objectId, Id32_t objectSubId, Mode_t dwLockMode);
Bool_t TMLockSegment(AcXid_t aXid, Uint64_t segId, Mode_t dwLockMode);
Bool_t TMTryLockSegment(AcXid_t aXid, Uint64_t segId, Mode_t dwLockMode);
Bool_t TMUnlockRelation(AcXid_t aXid, Id32_t relOid);
Bool_t TMUnlockObject(AcXid_t aXid, Id32_t classId, Id32_t objectId, Id32_t objectSubId);
Bool_t TMUnlockSegment(AcXid_t aXid, Uint64_t segId);
Bool_t TMCheckRelationLock(AcXid_t aXid, Id32_t relOid, Mode_t dwLockMode);
Bool_t TMCheckAndWaitSegment(AcXid_t aXid, Uint64_t segId, Mode_t dwLockMode);
Bool_t TMIsHoldLock(AcXid_t aXid);
Bool_t TMGetLockStatus(Id_t dwBucketId, LockStatusP_t *pList, Bool_t *bFinished);
// Under the slot spin lock, one more or one less lock of the tag type (0
// relation, 1 object, 2 segment) in the slot's counters; never below 0;
// other types change nothing.
void TMIncreaseLockNum(AcXid_t aXid, Mode32_t dwType);
void TMDecreaseLockNum(AcXid_t aXid, Mode32_t dwType);

// Tags as the wrappers build them.
LockTag_t lm_relation_tag(Id32_t relOid);
LockTag_t lm_object_tag(Id32_t classId, Id32_t objectId, Id32_t objectSubId);
LockTag_t lm_segment_tag(Uint64_t segId);
