// Simulated asynchronous page I/O on the paged files (os_file.h).
//
// A request names pages of one file and one buffer (or one buffer per page:
// scattered reads, gathered writes).  It is placed in a slot of the read or
// the write slot array; the array is cut into segments of 256 slots, one per
// handler thread ("aio_work_thread_%d").  A request prefers the segment of
// its offset's 512 KiB stretch, so neighbouring pages gather in one segment.
// The handler of a segment picks the submitted request with the lowest
// offset (a request waiting 2 seconds or more goes first, the oldest first),
// merges up to 64 requests for the following bytes of the same file and
// direction into one positioned transfer, checks the pages read, and calls
// each request's completion callback on its own thread.
//
// Slot states: INIT (free) -> PREPARE (reserved) -> SUBMIT (waiting for its
// handler) -> FINISHED (transferred in a merged run, not yet reported) ->
// INIT.  A registered request stays PREPARE until OSSubmitAsyncIO or
// OSUnsubmitAsyncIO.
//
// Locking: each array's slots, counters and events change under the array's
// spin lock; a slot's state is also set to SUBMIT without it (an atomic
// store) and read by the handler under it.  A handler holds the lock while
// choosing and merging, releases it for the copy and the transfer (the run's
// slots stay SUBMIT and only this handler touches them), and takes it again
// to mark the run FINISHED.  The segment event is reset under the array lock
// before the handler waits, and wakers set it after finding submitted work
// under the same lock, so no wake-up is lost.
#pragma once

#include <sys/types.h>

#include "os/types.h"
#include "src/os/os_event.h"
#include "src/os/os_file.h"
#include "src/os/os_mutex.h"

typedef Caddr_t *CaddrP_t;
typedef Handle_t *HandleP_t;

// Engine codes of the asynchronous I/O (level WARNING, module TRELM).
constexpr Uint32_t OSERR_AIO_SHUTDOWN = 0x2BF0008A;   // shutting down (no text)
constexpr Uint32_t OSERR_AIO_COMPLETION = 0x2BF0001A; // (the previous last error's text)

constexpr Count_t OS_AIO_SLOTS_PER_SEGMENT = 256;
constexpr Off64_t OS_AIO_SEGMENT_STRETCH = 524288;
constexpr Count_t OS_AIO_MAX_MERGE = 64;
constexpr Time_t OS_AIO_OVERDUE_SECONDS = 2;
constexpr Size_t OS_AIO_MAX_REQUEST_BYTES = 16777216;

// Settings: handler threads of each direction.
extern Count_t DB_CFG_OS_AIO_READ_THREAD_COUNT;  // default 4
extern Count_t DB_CFG_OS_AIO_WRITE_THREAD_COUNT; // default 4
// Read handlers a recovery raises the pool's to (OSAIORaiseReadHandlers);
// the read array is made with room for them.
extern Count_t DB_CFG_OS_AIO_RECOVERY_READ_THREAD_COUNT; // default 16

// Completion callback: (callback handle, is-read, success) -> FALSE when the
// callback itself failed.
typedef Bool_t (*AIOCallbackFunc_t)(Handle_t hAIOCallbackHandle, Bool_t bIsRead, Bool_t bSuccess);

typedef struct tagFileAsyncHandle {
    FileHandleP_t pfhHandle;
    Handle_t hAIOTicket; // names the reservation of a registered request
    Id32_t dwStartPage;
    Count32_t dwPageNum;
    Bool8_t byIsRead;
    Bool8_t byIsScatter;     // one buffer per page; never for one page
    CaddrP_t pasBuffer;      // a copy of the caller's buffer array, kept with the handle
    Caddr_t sMissBuffer;     // not allocated: the transfer never uses it
    Caddr_t sCombinedBuffer; // one page-aligned buffer for all pages (scatter or gather)
    Count32_t dwSkippedPages;
} FileAsyncHandle_t, *FileAsyncHandleP_t;

enum class AIOState : Uint32_t { INIT = 0, PREPARE = 1, SUBMIT = 2, FINISHED = 3 };

typedef struct tagAIOSlot {
    AIOState state; // atomic accesses only (os_aio_slot_state)
    Count_t dwPos;
    Time_t tmReservation;
    Count64_t dwSeqNum;
    Size_t dwLen;
    Off64_t dwOffset;
    Handle_t hFile; // the file descriptor
    AIOCallbackFunc_t pAIOCallbackFn;
    Handle_t hAIOCallbackHandle;
    FileAsyncHandleP_t pfahHandle;
    Count64_t lwStartTime;
    Bool_t bRunSuccess; // result of the merged run, for FINISHED slots
    Int_t nRunErrno;    // system error of a failed run
} AIOSlot_t, *AIOSlotP_t;

typedef struct tagAIOArray {
    SpinLock_t spinArray;
    Event_t eArrayNotFull; // manual reset; reset while the array is full
    Event_t eArrayEmpty;   // manual reset; set while no slot is reserved
    Count_t dwSlots;
    Count_t dwSegments;
    Count64_t lwCounter; // reservations so far
    Count_t dwReservedSlots;
    AIOSlotP_t pSlots;
    Uint32_t dwWaiters; // requesters inside the wait for a free slot (atomic)
} AIOArray_t, *AIOArrayP_t;

typedef struct tagAIOThread {
    Id_t dwSegmentId;
    Id_t hThreadHandle;
} AIOThread_t, *AIOThreadP_t;

// Start and stop (the buffer pool's start-up and shut-down).
Bool_t OSAIOInit(void);
void OSAIODestroy(void);
// Returns when every write reserved before the call has been released.
void OSWaitAsyncWritesFinished(void);
void OSAIOWakeHandlers(void);
// Starts read handlers (each with a segment of its own) until dwHandlers run,
// at most the read array's room; never stops any: the handlers started stay
// until OSAIODestroy.  Returns the read handlers now running (0 without
// OSAIOInit).  Not to be called during OSAIOInit or OSAIODestroy.
Count_t OSAIORaiseReadHandlers(Count_t dwHandlers);
Count_t OSAIOReadHandlers(void);
Bool_t OSAIOIsSegWaked(Id_t dwSegId);
// Requesters now waiting for a free slot of either array (for tests).
Count_t os_aio_slot_waiters(void);

// Requests started at once.  Each returns the thread id of the handler that
// will serve the request (as a handle, never NULL on success; its callback
// runs on that thread), or NULL with the engine error recorded.
Handle_t OSReadFileAsync(Handle_t hFile, Caddr_t sBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                         AIOCallbackFunc_t pAIOCallbackFn, Handle_t hAIOCallbackHandle);
Handle_t OSWriteFileAsync(Handle_t hFile, Caddr_t sBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                          AIOCallbackFunc_t pAIOCallbackFn, Handle_t hAIOCallbackHandle);
// A NULL entry of a scattered read is a page whose content is not wanted:
// leading and trailing ones are not read, interior ones are read and
// discarded.
Handle_t OSReadFileScatterAsync(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                                AIOCallbackFunc_t pAIOCallbackFn, Handle_t hAIOCallbackHandle);
Handle_t OSWriteFileGatherAsync(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                                AIOCallbackFunc_t pAIOCallbackFn, Handle_t hAIOCallbackHandle);

// Registered requests: reserved now, started by OSSubmitAsyncIO (the ticket
// goes to *phAsyncIOTicket) or withdrawn by OSUnsubmitAsyncIO.  A ticket is
// good for one submit or one withdrawal: once its request has been
// submitted, withdrawn or has finished, both refuse it (NULL or FALSE) and
// leave alone whatever request now holds the slot.
Handle_t OSRegisterReadFileScatterAsync(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage,
                                        Count32_t dwPageNum, AIOCallbackFunc_t pAIOCallbackFn,
                                        Handle_t hAIOCallbackHandle, HandleP_t phAsyncIOTicket);
Handle_t OSSubmitAsyncIO(Handle_t hAsyncIOTicket);
// Withdraws a registered request that was not submitted; FALSE for no
// ticket or a request already submitted.
Bool_t OSUnsubmitAsyncIO(Handle_t hAsyncIOTicket);

// Request handles and completion.
FileAsyncHandleP_t OSCreateAIOHandle(FileHandleP_t pfh, Caddr_t *asBuffer, Id32_t dwStartPage,
                                     Count32_t dwPageNum, Bool8_t byIsRead, Bool8_t byIsScatter,
                                     Count32_t dwSkippedPages);
void OSDropAIOHandle(FileAsyncHandleP_t pRequest);
Bool_t OSAsynIOCompleted(FileAsyncHandleP_t pRequest, Bool_t bIsRead, Bool_t bSuccess);

// Internal.
Handle_t file_async_io(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                       Bool8_t byIsRead, Bool8_t byIsScatter, AIOCallbackFunc_t pAIOCallbackFn,
                       Handle_t hAIOCallbackHandle);
Handle_t file_async_io_register(Handle_t hFile, Caddr_t *asBuffer, Id32_t dwStartPage, Count32_t dwPageNum,
                                Bool8_t byIsRead, Bool8_t byIsScatter, AIOCallbackFunc_t pAIOCallbackFn,
                                Handle_t hAIOCallbackHandle, HandleP_t phAsyncIOTicket);
AIOSlotP_t os_aio_array_reserve_slot(AIOArrayP_t pArray, Handle_t hFile, Off64_t dwOffset, Size_t dwLen,
                                     AIOCallbackFunc_t pfn, Handle_t hCallback, FileAsyncHandleP_t pRequest,
                                     Count64_t lwStartTime);
void os_aio_array_free_slot(AIOArrayP_t pArray, AIOSlotP_t pSlot);
Handle_t os_aio_func(FileAsyncHandleP_t pRequest, Off64_t dwOffset, Size_t dwLen, AIOCallbackFunc_t pfn,
                     Handle_t hCallback);
Handle_t os_aio_register(FileAsyncHandleP_t pRequest, Off64_t dwOffset, Size_t dwLen, AIOCallbackFunc_t pfn,
                         Handle_t hCallback);
Handle_t os_aio_submit(Handle_t hTicket);
// Withdraws a registered request; *ppRequest (when given) receives it.
Bool_t os_aio_unsubmit(Handle_t hTicket, FileAsyncHandleP_t *ppRequest = nullptr);
void os_aio_simulated_wake_handler(Id_t dwGlobalSegment);
// The handler's choice among a segment's slots (under the array lock): the
// index of the FINISHED slot to report, else of the SUBMIT slot to serve
// (overdue first by age, then lowest offset), else -1.  *pbFinished tells
// which.
Int_t os_aio_choose_slot(const AIOSlot_t *pSlots, Count_t dwCount, Time_t tmNow, Bool_t *pbFinished);
AIOState os_aio_slot_state(const AIOSlot_t *pSlot);

// Test seams: the wall clock in seconds (reservation times, ages) and the
// positioned transfer calls of the handlers.  Each setter returns the
// previous function.
typedef Time_t (*OSAIOClockFN_t)(void);
OSAIOClockFN_t os_aio_set_clock_fn(OSAIOClockFN_t fnClock);
typedef ssize_t (*OSAIOPreadFN_t)(int fd, void *pBuffer, size_t dwBytes, off_t lwOffset);
typedef ssize_t (*OSAIOPwriteFN_t)(int fd, const void *pBuffer, size_t dwBytes, off_t lwOffset);
OSAIOPreadFN_t os_aio_set_pread_fn(OSAIOPreadFN_t fnPread);
OSAIOPwriteFN_t os_aio_set_pwrite_fn(OSAIOPwriteFN_t fnPwrite);

// The process-wide state (for the tests and the dump tools).
extern AIOArrayP_t m_AIOReadArray;
extern AIOArrayP_t m_AIOWriteArray;
extern AIOThreadP_t m_AIOThreads;
extern EventP_t m_AIOSegmentEvents;
extern Count_t m_dwAIOHandlers;
extern Handle_t m_hAIOGlobalHeap;
