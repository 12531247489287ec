// Simulated asynchronous I/O: slot arrays, handler threads, start and stop.

#include "src/os/os_aio.h"

#include <cstdint>
#include <type_traits>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/os/os_heap_chunk.h"
#include "src/os/os_thread.h"
#include "src/os/os_waitstat.h"

// Carries out asynchronous file requests with blocking pread and pwrite calls on handler threads.
// A request takes a slot in the read or write array; os_aio_func submits it at once, while
// os_aio_register leaves a ticket for os_aio_submit or os_aio_unsubmit. The handler of the slot's
// segment picks a request, merges adjoining ones, transfers them and runs their completion. A slot
// goes from INIT through PREPARE, SUBMIT and FINISHED back to INIT, with the array lock guarding
// the reservation counts and the searches. OSAIOInit must succeed before the first request.
Count_t DB_CFG_OS_AIO_READ_THREAD_COUNT = 4;
Count_t DB_CFG_OS_AIO_WRITE_THREAD_COUNT = 4;
// Read by OSAIOInit to size the read array, so a later change has no effect until the next start.
Count_t DB_CFG_OS_AIO_RECOVERY_READ_THREAD_COUNT = 16;

AIOArrayP_t m_AIOReadArray = nullptr;
AIOArrayP_t m_AIOWriteArray = nullptr;
// Indexed by global segment id, like m_AIOSegmentEvents. The thread handle stays 0 for a read
// segment whose handler has not been started.
AIOThreadP_t m_AIOThreads = nullptr;
EventP_t m_AIOSegmentEvents = nullptr;
// Counts the segments with room, read and write, including read segments without a running
// handler. Nonzero also means started: OSAIOInit then refuses and OSAIODestroy has work to do.
Count_t m_dwAIOHandlers = 0;
Handle_t m_hAIOGlobalHeap = nullptr;
// Shut-down flag, read by handlers and requesters on other threads.
static Bool_t m_bAioExit = FALSE;

namespace {

// Read segments the read array has room for (the global ids of the write
// segments start there) and read handlers started so far (segments in use).
Count_t m_dwReadSegments = 0;
Count_t m_dwReadHandlers = 0;
// Serialises OSAIORaiseReadHandlers.
std::mutex m_mtxRaise;

Time_t aio_wall_clock(void)
{
    return (Time_t)time(nullptr);
}

OSAIOClockFN_t g_fnClock = aio_wall_clock;
OSAIOPreadFN_t g_fnPread = ::pread;
OSAIOPwriteFN_t g_fnPwrite = ::pwrite;

bool aio_exiting(void)
{
    return __atomic_load_n(&m_bAioExit, __ATOMIC_ACQUIRE) != FALSE;
}

// The release store pairs with the acquire load in os_aio_slot_state: a thread that sees the new
// state also sees the slot fields written before it.
void aio_set_state(AIOSlotP_t pSlot, AIOState state)
{
    __atomic_store_n(reinterpret_cast<std::underlying_type_t<AIOState> *>(&pSlot->state),
                     static_cast<std::underlying_type_t<AIOState>>(state), __ATOMIC_RELEASE);
}

// Read segments come first in the global numbering. With room for 16 read segments, global id 3 is
// read segment 3 and global id 18 is write segment 2.
AIOArrayP_t aio_array_of_segment(Id_t dwGlobalSegment, Count_t *pdwLocal)
{
    if (dwGlobalSegment < m_dwReadSegments) {
        *pdwLocal = dwGlobalSegment;
        return m_AIOReadArray;
    }
    *pdwLocal = dwGlobalSegment - m_dwReadSegments;
    return m_AIOWriteArray;
}

// The inverse of aio_array_of_segment; it relies on dwPos, which is set once when the array is
// created.
Id_t aio_global_segment(AIOArrayP_t pArray, const AIOSlot_t *pSlot)
{
    Id_t dwLocal = pSlot->dwPos / OS_AIO_SLOTS_PER_SEGMENT;
    return pArray == m_AIOReadArray ? dwLocal : dwLocal + m_dwReadSegments;
}

Handle_t aio_handler_of(AIOArrayP_t pArray, const AIOSlot_t *pSlot)
{
    return (Handle_t)(intptr_t)m_AIOThreads[aio_global_segment(pArray, pSlot)].hThreadHandle;
}

// A ticket names one reservation, not just its slot: the slot's position,
// its array and the low bits of its reservation number, so a ticket kept
// after its request ended never reaches the request that reuses the slot.
//   bit 63 always set (never NULL); bits 24-62 reservation number;
//   bit 23 write array; bits 0-22 slot position
constexpr Uint64_t AIO_TICKET_MARK = 1ull << 63;
constexpr Uint64_t AIO_TICKET_WRITE = 1ull << 23;
constexpr Uint64_t AIO_TICKET_POS_MASK = AIO_TICKET_WRITE - 1;
// 39 bits, matching bits 24 to 62. Numbers are compared modulo 2^39, so both sides of a comparison
// must be masked.
constexpr Uint64_t AIO_TICKET_SEQ_MASK = (1ull << 39) - 1;
constexpr Count_t AIO_MAX_SEGMENTS = (Count_t)((AIO_TICKET_POS_MASK + 1) / OS_AIO_SLOTS_PER_SEGMENT);

// For example, reservation 5 at position 3 of the write array gives 0x8000000005800003: the mark,
// 5 shifted left by 24, the write bit and the position.
Handle_t aio_make_ticket(AIOArrayP_t pArray, const AIOSlot_t *pSlot)
{
    Uint64_t v = AIO_TICKET_MARK | ((pSlot->dwSeqNum & AIO_TICKET_SEQ_MASK) << 24) | (Uint64_t)pSlot->dwPos;
    if (pArray == m_AIOWriteArray)
        v |= AIO_TICKET_WRITE;
    return (Handle_t)(uintptr_t)v;
}

// The array of a ticket, or NULL for a ticket that is none.
AIOArrayP_t aio_ticket_array(Handle_t hTicket)
{
    Uint64_t v = (Uint64_t)(uintptr_t)hTicket;
    if (!(v & AIO_TICKET_MARK))
        return nullptr;
    // The result is also NULL while the arrays do not exist, so callers need just one null test.
    return (v & AIO_TICKET_WRITE) ? m_AIOWriteArray : m_AIOReadArray;
}

// The reserved, not yet submitted slot a ticket names, or NULL when the
// ticket's reservation is over.  Called with the array lock held.
AIOSlotP_t aio_ticket_prepared_slot(AIOArrayP_t pArray, Handle_t hTicket)
{
    KV_ASSERT(OSMutexHeldByMe(&pArray->spinArray));
    Uint64_t v = (Uint64_t)(uintptr_t)hTicket;
    Uint64_t dwPos = v & AIO_TICKET_POS_MASK;
    // dwSlots counts the slots in use, not the room allocated, so a position in a read segment
    // that is not yet raised is refused.
    if (dwPos >= pArray->dwSlots)
        return nullptr;
    AIOSlotP_t pSlot = &pArray->pSlots[dwPos];
    if (os_aio_slot_state(pSlot) != AIOState::PREPARE ||
        (pSlot->dwSeqNum & AIO_TICKET_SEQ_MASK) != ((v >> 24) & AIO_TICKET_SEQ_MASK))
        return nullptr;
    return pSlot;
}

// Frees a slot; the caller holds the array lock.
void aio_free_slot_locked(AIOArrayP_t pArray, AIOSlotP_t pSlot)
{
    KV_ASSERT(OSMutexHeldByMe(&pArray->spinArray));
    aio_set_state(pSlot, AIOState::INIT);
    // The handler may drop the request soon after this, so a free slot keeps no pointer to it.
    pSlot->pfahHandle = nullptr;
    // Tested before the decrement: only a full array can have requesters waiting for this event,
    // and this slot is the one that ends the full state.
    if (pArray->dwReservedSlots == pArray->dwSlots)
        OSSetEvent(&pArray->eArrayNotFull);
    pArray->dwReservedSlots--;
    if (pArray->dwReservedSlots == 0)
        OSSetEvent(&pArray->eArrayEmpty);
}

// An array with room for dwCapacity segments, dwSegments of them in use.
AIOArrayP_t aio_array_create(Count_t dwSegments, Count_t dwCapacity, MutexType_t dwClass)
{
    AIOArrayP_t pArray = (AIOArrayP_t)OSCallocHeap(OS_g_hGlobalHeap, sizeof(AIOArray_t));
    if (pArray == nullptr)
        return nullptr;
    const Count_t dwRoom = dwCapacity * OS_AIO_SLOTS_PER_SEGMENT;
    pArray->dwSegments = dwSegments;
    pArray->dwSlots = dwSegments * OS_AIO_SLOTS_PER_SEGMENT;
    // Allocated for the whole capacity at once, so that raising the number of segments never moves
    // slots that handlers and requesters point to.
    pArray->pSlots = (AIOSlotP_t)OSCallocHeap(OS_g_hGlobalHeap, sizeof(AIOSlot_t) * dwRoom);
    if (pArray->pSlots == nullptr) {
        OSFreeHeap(pArray);
        return nullptr;
    }
    OSInitializeMutex(&pArray->spinArray, dwClass, (Id32_t)-1, (Id32_t)-1);
    if (!OSInitializeEvent(&pArray->eArrayNotFull, TRUE)) {
        OSFreeHeap(pArray->pSlots);
        OSFreeHeap(pArray);
        return nullptr;
    }
    if (!OSInitializeEvent(&pArray->eArrayEmpty, TRUE)) {
        OSDestroyEvent(&pArray->eArrayNotFull);
        OSFreeHeap(pArray->pSlots);
        OSFreeHeap(pArray);
        return nullptr;
    }
    // A new array has no reservations, so it starts out as empty; the first reservation resets the
    // event.
    OSSetEvent(&pArray->eArrayEmpty);
    for (Count_t i = 0; i < dwRoom; i++) {
        // Positions are given to the spare slots as well, so OSAIORaiseReadHandlers only has to
        // enlarge the counts.
        pArray->pSlots[i].dwPos = i;
        aio_set_state(&pArray->pSlots[i], AIOState::INIT);
    }
    return pArray;
}

// Accepts null, because a failed start may have created just one of the two arrays.
void aio_array_destroy(AIOArrayP_t pArray)
{
    if (pArray == nullptr)
        return;
    OSDestroyEvent(&pArray->eArrayNotFull);
    OSDestroyEvent(&pArray->eArrayEmpty);
    OSDestroyMutex(&pArray->spinArray);
    OSFreeHeap(pArray->pSlots);
    OSFreeHeap(pArray);
}

// What the handler hands on to the completion of one request.
struct AIOReport {
    AIOCallbackFunc_t pfn = nullptr;
    Handle_t hCallback = nullptr;
    // Stays null when no request was handed out; os_aio_handler tells a shut-down from a
    // completion by it.
    FileAsyncHandleP_t pRequest = nullptr;
    Count64_t lwStartTime = 0;
    Bool_t bSuccess = FALSE;
    Int_t nErrno = 0;
};

// Hands out a slot's request and frees the slot.  Called with the array lock
// held; releases it.
void aio_report_slot(AIOArrayP_t pArray, AIOSlotP_t pSlot, Bool_t bSuccess, Int_t nErrno, AIOReport *pReport)
{
    KV_ASSERT(OSMutexHeldByMe(&pArray->spinArray));
    // Everything is copied out before the slot is freed, since the next requester may overwrite it
    // at once.
    pReport->pfn = pSlot->pAIOCallbackFn;
    pReport->hCallback = pSlot->hAIOCallbackHandle;
    pReport->pRequest = pSlot->pfahHandle;
    pReport->lwStartTime = pSlot->lwStartTime;
    pReport->bSuccess = bSuccess;
    pReport->nErrno = nErrno;
    // os_aio_array_free_slot takes the lock itself, so it must be released here. The slot is not
    // INIT yet and belongs to this handler's segment, so nobody else takes it in between.
    OSReleaseMutexX(&pArray->spinArray);
    os_aio_array_free_slot(pArray, pSlot);
}

// The buffer of a request's own bytes: its combined buffer when it has one,
// else its single buffer.
Caddr_t aio_request_buffer(const AIOSlot_t *pSlot)
{
    FileAsyncHandleP_t pRequest = pSlot->pfahHandle;
    return pRequest->sCombinedBuffer != nullptr ? pRequest->sCombinedBuffer : pRequest->pasBuffer[0];
}

// One positioned transfer; TRUE when the whole length moved.
Bool_t aio_transfer(int fd, Bool_t bIsRead, Caddr_t sBuffer, Size_t dwLen, Off64_t dwOffset, Int_t *pnErrno)
{
    ssize_t n;
    // A short transfer does not set errno, so an old value would be taken for its cause.
    errno = 0;
    do {
        n = bIsRead ? g_fnPread(fd, sBuffer, dwLen, (off_t)dwOffset)
                    : g_fnPwrite(fd, sBuffer, dwLen, (off_t)dwOffset);
    } while (n < 0 && errno == EINTR);
    // A partial transfer is a failure and is not continued. Of 8192 bytes, a read that gets 4096
    // fails with error 0, and a write that moves 4096 fails with ENOSPC.
    if (n == (ssize_t)dwLen)
        return TRUE;
    // A short write without a system error is taken as a full device.
    *pnErrno = errno != 0 ? errno : (bIsRead ? 0 : ENOSPC);
    return FALSE;
}

// The choice, the merge and the transfer of one run (os_aio_simulated_handle).
// Returns FALSE with no request only when the system shuts down.
Bool_t aio_simulated_handle(Id_t dwGlobalSegment, AIOReport *pReport)
{
    Count_t dwLocal;
    AIOArrayP_t pArray = aio_array_of_segment(dwGlobalSegment, &dwLocal);
    AIOSlotP_t pSegment = pArray->pSlots + dwLocal * OS_AIO_SLOTS_PER_SEGMENT;
    EventP_t pEvent = &m_AIOSegmentEvents[dwGlobalSegment];

    OSAcquireMutexX(&pArray->spinArray, "os_aio_simulated_handle");
    Int_t nChosen;
    Bool_t bFinished;
    for (;;) {
        nChosen = os_aio_choose_slot(pSegment, OS_AIO_SLOTS_PER_SEGMENT, g_fnClock(), &bFinished);
        // The remaining members of an earlier merged run are handed out first, one per call and
        // without any I/O. This comes before the shut-down test, so requests already transferred
        // still get their completion.
        if (nChosen >= 0 && bFinished) {
            AIOSlotP_t pSlot = &pSegment[nChosen];
            aio_report_slot(pArray, pSlot, pSlot->bRunSuccess, pSlot->nRunErrno, pReport);
            return pReport->bSuccess;
        }
        if (aio_exiting()) {
            OSReleaseMutexX(&pArray->spinArray);
            return FALSE;
        }
        if (nChosen >= 0)
            break;
        // Reset while the lock is still held. A submitter's wake-up needs the same lock before it
        // sets the event, so a request submitted after the scan sets it after this reset and is
        // not missed.
        OSResetEvent(pEvent);
        OSReleaseMutexX(&pArray->spinArray);
        OSWaitEvent(pEvent, EVENT_AIO_SIMULATE, OS_WAIT_INFINITE);
        OSAcquireMutexX(&pArray->spinArray, "os_aio_simulated_handle");
    }

    // Merge the requests for the following bytes of the same file and
    // direction; the run only grows forward.
    AIOSlotP_t aRun[OS_AIO_MAX_MERGE];
    Count_t dwRun = 0;
    aRun[dwRun++] = &pSegment[nChosen];
    while (dwRun < OS_AIO_MAX_MERGE) {
        AIOSlotP_t pLast = aRun[dwRun - 1];
        // For example, after a request at 8192 with length 8192 the run looks for one at exactly
        // 16384. A request that ends where the chosen one starts is not pulled in.
        Off64_t dwNext = pLast->dwOffset + pLast->dwLen;
        AIOSlotP_t pFound = nullptr;
        for (Count_t i = 0; i < OS_AIO_SLOTS_PER_SEGMENT; i++) {
            AIOSlotP_t p = &pSegment[i];
            // The strictly larger offset matters for requests of length 0: their next offset is
            // their own, and without this test the search could go round among them and enter one
            // slot twice.
            if (p != pLast && os_aio_slot_state(p) == AIOState::SUBMIT && p->dwOffset == dwNext &&
                p->dwOffset > pLast->dwOffset && p->hFile == pLast->hFile &&
                p->pfahHandle->byIsRead == pLast->pfahHandle->byIsRead) {
                pFound = p;
                break;
            }
        }
        if (pFound == nullptr)
            break;
        aRun[dwRun++] = pFound;
    }

    Bool_t bIsRead = aRun[0]->pfahHandle->byIsRead;
    Size_t dwTotal = 0;
    for (Count_t i = 0; i < dwRun; i++)
        dwTotal += aRun[i]->dwLen;
    Caddr_t sRunBuffer;
    Handle_t hChunk = nullptr;
    Count_t dwChunkPages = 0;
    if (dwRun == 1) {
        sRunBuffer = aio_request_buffer(aRun[0]);
    } else {
        // Rounds up to whole pages of 8192 bytes: 20000 bytes take 3 pages.
        dwChunkPages = (dwTotal + 8191) / 8192;
        sRunBuffer = OSAllocChunk(dwChunkPages, TRUE, &hChunk);
        if (sRunBuffer == nullptr) {
            // Only the chosen request fails; the rest stay submitted.
            aio_report_slot(pArray, aRun[0], FALSE, ENOMEM, pReport);
            return FALSE;
        }
    }
    // The transfer runs without the lock, so requesters can go on reserving. The slots of the run
    // stay SUBMIT meanwhile, and only this segment's handler acts on that state, so their fields
    // and buffers hold still.
    OSReleaseMutexX(&pArray->spinArray);

    // A merged write is gathered into the run buffer in offset order, which is the order of aRun.
    // A single request is written straight from its own buffer.
    if (!bIsRead && dwRun > 1) {
        Size_t dwAt = 0;
        for (Count_t i = 0; i < dwRun; i++) {
            memcpy(sRunBuffer + dwAt, aio_request_buffer(aRun[i]), aRun[i]->dwLen);
            dwAt += aRun[i]->dwLen;
        }
    }
    Int_t nErrno = 0;
    Bool_t bSuccess =
        aio_transfer((int)(intptr_t)aRun[0]->hFile, bIsRead, sRunBuffer, dwTotal, aRun[0]->dwOffset, &nErrno);
    // Scattered back only after a complete read; after a failed one the requesters' buffers are
    // left as they were.
    if (bIsRead && dwRun > 1 && bSuccess) {
        Size_t dwAt = 0;
        for (Count_t i = 0; i < dwRun; i++) {
            memcpy(aio_request_buffer(aRun[i]), sRunBuffer + dwAt, aRun[i]->dwLen);
            dwAt += aRun[i]->dwLen;
        }
    }
    if (dwRun > 1)
        OSFreeChunk(sRunBuffer, dwChunkPages, TRUE, hChunk);

    OSAcquireMutexX(&pArray->spinArray, "os_aio_simulated_handle");
    // The run shares one outcome: if its transfer failed, every member fails with the same errno.
    // All are marked in one hold of the lock. For a run of three, this call reports the first, and
    // the next two calls find the others as FINISHED.
    for (Count_t i = 0; i < dwRun; i++) {
        aRun[i]->bRunSuccess = bSuccess;
        aRun[i]->nRunErrno = nErrno;
        aio_set_state(aRun[i], AIOState::FINISHED);
    }
    aio_report_slot(pArray, aRun[0], bSuccess, nErrno, pReport);
    return bSuccess;
}

void aio_record_completion_failure(void)
{
    // Copied into a string first, because setting the new error replaces the last one; the earlier
    // text goes on as the new error's argument.
    std::string strPrevious = ELOGGetLastErrorMsg();
    ELOGSetLastError_(OSERR_AIO_COMPLETION, strPrevious.c_str());
}

// The thread body of one segment. The slot is already free when the completion runs, and the array
// lock is not held, so another request may be using the same slot by then.
void *os_aio_handler(void *pArg)
{
    AIOThreadP_t pEntry = (AIOThreadP_t)pArg;
    for (;;) {
        AIOReport report;
        Bool_t bSuccess = aio_simulated_handle(pEntry->dwSegmentId, &report);
        if (report.pRequest == nullptr) {
            if (aio_exiting())
                break;
            continue;
        }
        Bool_t bIsRead = report.pRequest->byIsRead;
        // Lock and event calls since the transfer may have changed errno, so the transfer's own
        // value is put back before the completion looks at the request.
        errno = (int)report.nErrno;
        // A completion that fails turns the outcome to FALSE, so the callback is told of a failure
        // even when all bytes moved.
        if (!OSAsynIOCompleted(report.pRequest, bIsRead, bSuccess)) {
            bSuccess = FALSE;
            aio_record_completion_failure();
        }
        if (report.pfn != nullptr && !report.pfn(report.hCallback, bIsRead, bSuccess))
            aio_record_completion_failure();
        // Comes last: the request must not be touched here after the drop.
        OSDropAIOHandle(report.pRequest);
    }
    return nullptr;
}

// Serves both the normal stop and a failed start. Order matters: raise the flag, wake handlers and
// waiters, join the threads, wait for the requesters to leave, and only then free what they use.
// dwStarted bounds the thread entries looked at; entries with handle 0 are skipped.
void aio_destroy_all(Count_t dwStarted)
{
    __atomic_store_n(&m_bAioExit, TRUE, __ATOMIC_RELEASE);
    for (Count_t i = 0; i < m_dwAIOHandlers && m_AIOSegmentEvents != nullptr; i++)
        OSSetEvent(&m_AIOSegmentEvents[i]);
    // Requesters waiting for a free slot learn of the shut-down too.
    for (AIOArrayP_t pArray : {m_AIOReadArray, m_AIOWriteArray})
        if (pArray != nullptr)
            OSSetEvent(&pArray->eArrayNotFull);
    for (Count_t i = 0; i < dwStarted; i++)
        if (m_AIOThreads[i].hThreadHandle != 0)
            OSWaitThreadToFinish((Thread_t)m_AIOThreads[i].hThreadHandle);
    // A requester woken by the shut-down may still be inside the event wait
    // or the handler wake-up: the arrays and events go only after it left.
    for (;;) {
        Count_t dwWaiting = 0;
        for (AIOArrayP_t pArray : {m_AIOReadArray, m_AIOWriteArray}) {
            if (pArray != nullptr && __atomic_load_n(&pArray->dwWaiters, __ATOMIC_SEQ_CST) != 0) {
                dwWaiting++;
                // Set again on each pass, since a reservation that filled the array may have reset
                // it after the first wake-up.
                OSSetEvent(&pArray->eArrayNotFull);
            }
        }
        if (dwWaiting == 0)
            break;
        usleep(1000);
    }
    aio_array_destroy(m_AIOReadArray);
    aio_array_destroy(m_AIOWriteArray);
    m_AIOReadArray = m_AIOWriteArray = nullptr;
    if (m_AIOSegmentEvents != nullptr) {
        for (Count_t i = 0; i < m_dwAIOHandlers; i++)
            OSDestroyEvent(&m_AIOSegmentEvents[i]);
        OSFreeHeap(m_AIOSegmentEvents);
        m_AIOSegmentEvents = nullptr;
    }
    if (m_AIOThreads != nullptr) {
        OSFreeHeap(m_AIOThreads);
        m_AIOThreads = nullptr;
    }
    // Back to zero, so that OSAIOInit can start everything anew.
    m_dwAIOHandlers = 0;
    m_dwReadSegments = 0;
    __atomic_store_n(&m_dwReadHandlers, 0, __ATOMIC_RELEASE);
    if (m_hAIOGlobalHeap != nullptr) {
        OSDropHeap(m_hAIOGlobalHeap);
        m_hAIOGlobalHeap = nullptr;
    }
}

} // namespace

Count_t os_aio_slot_waiters(void)
{
    Count_t dwWaiters = 0;
    // Either array may be null before the start or after the stop and then adds nothing.
    for (AIOArrayP_t pArray : {m_AIOReadArray, m_AIOWriteArray})
        if (pArray != nullptr)
            dwWaiters += __atomic_load_n(&pArray->dwWaiters, __ATOMIC_SEQ_CST);
    return dwWaiters;
}

AIOState os_aio_slot_state(const AIOSlot_t *pSlot)
{
    return static_cast<AIOState>(__atomic_load_n(
        reinterpret_cast<const std::underlying_type_t<AIOState> *>(&pSlot->state), __ATOMIC_ACQUIRE));
}

// Returns the previous function so that the caller can restore it; null puts the wall clock back.
// The two setters below work the same way for pread and pwrite.
OSAIOClockFN_t os_aio_set_clock_fn(OSAIOClockFN_t fnClock)
{
    OSAIOClockFN_t old = g_fnClock;
    g_fnClock = fnClock != nullptr ? fnClock : aio_wall_clock;
    return old;
}

OSAIOPreadFN_t os_aio_set_pread_fn(OSAIOPreadFN_t fnPread)
{
    OSAIOPreadFN_t old = g_fnPread;
    g_fnPread = fnPread != nullptr ? fnPread : ::pread;
    return old;
}

OSAIOPwriteFN_t os_aio_set_pwrite_fn(OSAIOPwriteFN_t fnPwrite)
{
    OSAIOPwriteFN_t old = g_fnPwrite;
    g_fnPwrite = fnPwrite != nullptr ? fnPwrite : ::pwrite;
    return old;
}

// Picks in this order: a FINISHED slot, the longest-waiting overdue request, the request with the
// lowest offset; -1 when there is none. With requests at 8192 and 40960 the first is taken, unless
// only the second is overdue. The caller holds the array lock.
Int_t os_aio_choose_slot(const AIOSlot_t *pSlots, Count_t dwCount, Time_t tmNow, Bool_t *pbFinished)
{
    *pbFinished = FALSE;
    Int_t nOverdue = -1;
    Int_t nLowest = -1;
    for (Count_t i = 0; i < dwCount; i++) {
        AIOState state = os_aio_slot_state(&pSlots[i]);
        if (state == AIOState::FINISHED) {
            *pbFinished = TRUE;
            return (Int_t)i;
        }
        if (state != AIOState::SUBMIT)
            continue;
        const AIOSlot_t *p = &pSlots[i];
        // Without the overdue rule, a steady flow of requests at low offsets could hold back one
        // at a high offset indefinitely.
        if (tmNow - p->tmReservation >= OS_AIO_OVERDUE_SECONDS) {
            if (nOverdue < 0 || p->tmReservation < pSlots[nOverdue].tmReservation ||
                (p->tmReservation == pSlots[nOverdue].tmReservation &&
                 p->dwOffset < pSlots[nOverdue].dwOffset))
                nOverdue = (Int_t)i;
        }
        // Offsets are compared across files; the file plays a part only later, when a run is
        // merged.
        if (nLowest < 0 || p->dwOffset < pSlots[nLowest].dwOffset)
            nLowest = (Int_t)i;
    }
    return nOverdue >= 0 ? nOverdue : nLowest;
}

AIOSlotP_t os_aio_array_reserve_slot(AIOArrayP_t pArray, Handle_t hFile, Off64_t dwOffset, Size_t dwLen,
                                     AIOCallbackFunc_t pfn, Handle_t hCallback, FileAsyncHandleP_t pRequest,
                                     Count64_t lwStartTime)
{
    OSAcquireMutexX(&pArray->spinArray, "os_aio_array_reserve_slot");
    while (pArray->dwReservedSlots == pArray->dwSlots) {
        // Counted as a waiter until the last touch of the array's event, so
        // that a shut-down never frees the array under a waking requester.
        __atomic_add_fetch(&pArray->dwWaiters, 1, __ATOMIC_SEQ_CST);
        OSReleaseMutexX(&pArray->spinArray);
        // The handlers must be running for a slot to come free, so they are woken before the wait.
        // The wake-up takes the array lock, which is why it was released first.
        OSAIOWakeHandlers();
        OSWaitEvent(&pArray->eArrayNotFull, EVENT_AIO_ARRAY, OS_WAIT_INFINITE);
        if (aio_exiting()) {
            __atomic_sub_fetch(&pArray->dwWaiters, 1, __ATOMIC_SEQ_CST);
            // After a shut-down the caller gets null and this error; no slot is held and the
            // request was not taken over.
            ELOGSetLastErrorNoMsg(OSERR_AIO_SHUTDOWN);
            return nullptr;
        }
        OSAcquireMutexX(&pArray->spinArray, "os_aio_array_reserve_slot");
        __atomic_sub_fetch(&pArray->dwWaiters, 1, __ATOMIC_SEQ_CST);
    }
    // Grows with each reservation in this array, so numbers tell old from new. Tickets and
    // OSWaitAsyncWritesFinished depend on that.
    pArray->lwCounter++;
    // Neighbouring offsets go to the same segment, where one handler can merge them. With 4
    // segments, stretch 5 of the file prefers segment 1.
    Count_t dwStart =
        (Count_t)((dwOffset / OS_AIO_SEGMENT_STRETCH) % pArray->dwSegments) * OS_AIO_SLOTS_PER_SEGMENT;
    AIOSlotP_t pSlot = nullptr;
    // Starts at the preferred segment and wraps round the whole array. Fewer slots are reserved
    // than exist at this point, so an INIT slot is found and pSlot is set.
    for (Count_t k = 0; k < pArray->dwSlots; k++) {
        AIOSlotP_t p = &pArray->pSlots[(dwStart + k) % pArray->dwSlots];
        if (os_aio_slot_state(p) == AIOState::INIT) {
            pSlot = p;
            break;
        }
    }
    pArray->dwReservedSlots++;
    if (pArray->dwReservedSlots == pArray->dwSlots)
        OSResetEvent(&pArray->eArrayNotFull);
    if (pArray->dwReservedSlots == 1)
        OSResetEvent(&pArray->eArrayEmpty);
    pSlot->lwStartTime = lwStartTime;
    // Waiting time counts from the reservation, so a registered request that is submitted late may
    // be overdue at once.
    pSlot->tmReservation = g_fnClock();
    pSlot->dwSeqNum = pArray->lwCounter;
    pSlot->pAIOCallbackFn = pfn;
    pSlot->hAIOCallbackHandle = hCallback;
    pSlot->hFile = hFile;
    pSlot->dwLen = dwLen;
    pSlot->pfahHandle = pRequest;
    pSlot->dwOffset = dwOffset;
    pSlot->bRunSuccess = FALSE;
    pSlot->nRunErrno = 0;
    // Written after the other fields, because the state is what makes them valid for readers.
    aio_set_state(pSlot, AIOState::PREPARE);
    OSReleaseMutexX(&pArray->spinArray);
    return pSlot;
}

// Takes the lock itself; a caller that already holds it uses aio_free_slot_locked.
void os_aio_array_free_slot(AIOArrayP_t pArray, AIOSlotP_t pSlot)
{
    OSAcquireMutexX(&pArray->spinArray, "os_aio_array_free_slot");
    aio_free_slot_locked(pArray, pSlot);
    OSReleaseMutexX(&pArray->spinArray);
}

void os_aio_simulated_wake_handler(Id_t dwGlobalSegment)
{
    Count_t dwLocal;
    AIOArrayP_t pArray = aio_array_of_segment(dwGlobalSegment, &dwLocal);
    AIOSlotP_t pSegment = pArray->pSlots + dwLocal * OS_AIO_SLOTS_PER_SEGMENT;
    // Taking the lock orders this check against the handler's scan and its reset of the event. A
    // PREPARE slot alone does not wake the handler.
    OSAcquireMutexX(&pArray->spinArray, "os_aio_simulated_wake_handler");
    bool bWork = false;
    for (Count_t i = 0; i < OS_AIO_SLOTS_PER_SEGMENT && !bWork; i++)
        bWork = os_aio_slot_state(&pSegment[i]) == AIOState::SUBMIT;
    OSReleaseMutexX(&pArray->spinArray);
    if (bWork)
        OSSetEvent(&m_AIOSegmentEvents[dwGlobalSegment]);
}

void OSAIOWakeHandlers(void)
{
    const Count_t dwReaders = __atomic_load_n(&m_dwReadHandlers, __ATOMIC_ACQUIRE);
    // Skips read segments that have room but no handler. With 4 of 16 read segments in use and 4
    // write segments, it visits 0 to 3 and 16 to 19.
    for (Id_t i = 0; i < m_dwAIOHandlers; i++)
        if (i < dwReaders || i >= m_dwReadSegments)
            os_aio_simulated_wake_handler(i);
}

Bool_t OSAIOIsSegWaked(Id_t dwSegId)
{
    if (dwSegId >= m_dwAIOHandlers)
        return FALSE;
    EventP_t pEvent = &m_AIOSegmentEvents[dwSegId];
    // The flag is read under the event's own mutex, not the array lock.
    os_mutex_lock(&pEvent->mutex);
    Bool_t bSet = pEvent->bSet;
    os_mutex_unlock(&pEvent->mutex);
    return bSet;
}

Handle_t os_aio_func(FileAsyncHandleP_t pRequest, Off64_t dwOffset, Size_t dwLen, AIOCallbackFunc_t pfn,
                     Handle_t hCallback)
{
    AIOArrayP_t pArray = pRequest->byIsRead ? m_AIOReadArray : m_AIOWriteArray;
    AIOSlotP_t pSlot = os_aio_array_reserve_slot(pArray, (Handle_t)(intptr_t)pRequest->pfhHandle->hFile,
                                                 dwOffset, dwLen, pfn, hCallback, pRequest, 0);
    if (pSlot == nullptr)
        return nullptr;
    // Both are worked out before the submit: from then on the handler may complete the request and
    // free the slot, so neither is read again.
    Handle_t hHandler = aio_handler_of(pArray, pSlot);
    const Id_t dwSegment = aio_global_segment(pArray, pSlot);
    aio_set_state(pSlot, AIOState::SUBMIT);
    // Only the handler of the slot's segment serves it.
    os_aio_simulated_wake_handler(dwSegment);
    return hHandler;
}

// Reserves like os_aio_func but leaves the slot in PREPARE, where handlers ignore it. It occupies
// its place in the array until the ticket is submitted or withdrawn.
Handle_t os_aio_register(FileAsyncHandleP_t pRequest, Off64_t dwOffset, Size_t dwLen, AIOCallbackFunc_t pfn,
                         Handle_t hCallback)
{
    AIOArrayP_t pArray = pRequest->byIsRead ? m_AIOReadArray : m_AIOWriteArray;
    AIOSlotP_t pSlot = os_aio_array_reserve_slot(pArray, (Handle_t)(intptr_t)pRequest->pfhHandle->hFile,
                                                 dwOffset, dwLen, pfn, hCallback, pRequest, 0);
    if (pSlot == nullptr)
        return nullptr;
    // Only this requester touches a PREPARE slot, so its reservation number
    // is read safely without the lock.
    pRequest->hAIOTicket = aio_make_ticket(pArray, pSlot);
    return aio_handler_of(pArray, pSlot);
}

// Returns null for a null ticket, one whose reservation has ended and one already submitted;
// otherwise the handle of the thread that will serve the request.
Handle_t os_aio_submit(Handle_t hTicket)
{
    AIOArrayP_t pArray = aio_ticket_array(hTicket);
    if (pArray == nullptr)
        return nullptr;
    OSAcquireMutexX(&pArray->spinArray, "os_aio_submit");
    AIOSlotP_t pSlot = aio_ticket_prepared_slot(pArray, hTicket);
    if (pSlot != nullptr)
        aio_set_state(pSlot, AIOState::SUBMIT);
    // Must come before the wake-up, which takes the same lock. Using pSlot afterwards is fine
    // because only its fixed position is read.
    OSReleaseMutexX(&pArray->spinArray);
    if (pSlot == nullptr)
        return nullptr;
    os_aio_simulated_wake_handler(aio_global_segment(pArray, pSlot));
    return aio_handler_of(pArray, pSlot);
}

Bool_t os_aio_unsubmit(Handle_t hTicket, FileAsyncHandleP_t *ppRequest)
{
    if (ppRequest != nullptr)
        *ppRequest = nullptr;
    AIOArrayP_t pArray = aio_ticket_array(hTicket);
    if (pArray == nullptr)
        return FALSE;
    // Only a request that was never submitted may be withdrawn: a submitted
    // one may be in its handler's hands.
    OSAcquireMutexX(&pArray->spinArray, "os_aio_unsubmit");
    AIOSlotP_t pSlot = aio_ticket_prepared_slot(pArray, hTicket);
    if (pSlot != nullptr) {
        // The request goes back to the caller as it is: no completion or callback runs for it, and
        // it is not dropped here.
        if (ppRequest != nullptr)
            *ppRequest = pSlot->pfahHandle;
        aio_free_slot_locked(pArray, pSlot);
    }
    OSReleaseMutexX(&pArray->spinArray);
    return pSlot != nullptr ? TRUE : FALSE;
}

void OSWaitAsyncWritesFinished(void)
{
    AIOArrayP_t pArray = m_AIOWriteArray;
    if (pArray == nullptr)
        return;
    OSAcquireMutexX(&pArray->spinArray, "OSWaitAsyncWritesFinished");
    // Marks the end of what is waited for. If the counter is 40, reservation 41 is ignored, so a
    // steady flow of new writes cannot prolong the wait.
    Count64_t lwUpTo = pArray->lwCounter;
    OSReleaseMutexX(&pArray->spinArray);
    for (;;) {
        bool bPending = false;
        OSAcquireMutexX(&pArray->spinArray, "OSWaitAsyncWritesFinished");
        if (pArray->dwReservedSlots != 0) {
            for (Count_t i = 0; i < pArray->dwSlots && !bPending; i++) {
                const AIOSlot_t *p = &pArray->pSlots[i];
                // A write that is registered but not submitted counts as pending too. Slots are
                // freed before the completion runs, so callbacks of the last writes may still be
                // at work when this function returns.
                bPending = os_aio_slot_state(p) != AIOState::INIT && p->dwSeqNum <= lwUpTo;
            }
        }
        OSReleaseMutexX(&pArray->spinArray);
        if (!bPending)
            return;
        OSSleepEx(SLEEP_OS_AIO_4, 10, 0);
    }
}

namespace {

// Starts the handler of a global segment; FALSE when the thread could not
// start.
bool aio_start_handler(Id_t dwGlobalSegment)
{
    char szName[32];
    snprintf(szName, sizeof(szName), "aio_work_thread_%d", (int)dwGlobalSegment);
    // Set before the thread is created, since the handler reads its segment from this entry.
    m_AIOThreads[dwGlobalSegment].dwSegmentId = dwGlobalSegment;
    Thread_t t = OSCreateThread(os_aio_handler, &m_AIOThreads[dwGlobalSegment], 0, szName);
    if (t == 0)
        return false;
    m_AIOThreads[dwGlobalSegment].hThreadHandle = (Id_t)t;
    return true;
}

} // namespace

// With the defaults of 4 read, 4 write and 16 recovery handlers there are 20 segments: threads
// start for 0 to 3 and 16 to 19, and 4 to 15 wait for OSAIORaiseReadHandlers. A failed start
// undoes itself and returns FALSE.
Bool_t OSAIOInit(void)
{
    Count_t R = DB_CFG_OS_AIO_READ_THREAD_COUNT;
    Count_t W = DB_CFG_OS_AIO_WRITE_THREAD_COUNT;
    // The read array has room for the handlers a recovery may raise it to.
    Count_t dwReadRoom =
        R > DB_CFG_OS_AIO_RECOVERY_READ_THREAD_COUNT ? R : DB_CFG_OS_AIO_RECOVERY_READ_THREAD_COUNT;
    // A ticket holds a slot position in 23 bits.
    if (R == 0 || W == 0 || dwReadRoom > AIO_MAX_SEGMENTS || W > AIO_MAX_SEGMENTS || m_dwAIOHandlers != 0)
        return FALSE;
    // Cleared in case an earlier stop left it set; the new handlers would otherwise end at once.
    __atomic_store_n(&m_bAioExit, FALSE, __ATOMIC_RELEASE);
    m_hAIOGlobalHeap = OSCreateHeap("os_aio_global_heap", 0);
    if (m_hAIOGlobalHeap == nullptr)
        return FALSE;
    m_dwAIOHandlers = dwReadRoom + W;
    m_dwReadSegments = dwReadRoom;
    m_AIOReadArray = aio_array_create(R, dwReadRoom, SPIN_OS_AIO_READ);
    m_AIOWriteArray = aio_array_create(W, W, SPIN_OS_AIO_WRITE);
    m_AIOSegmentEvents = (EventP_t)OSCallocHeap(OS_g_hGlobalHeap, sizeof(Event_t) * m_dwAIOHandlers);
    m_AIOThreads = (AIOThreadP_t)OSCallocHeap(OS_g_hGlobalHeap, sizeof(AIOThread_t) * m_dwAIOHandlers);
    if (m_AIOReadArray == nullptr || m_AIOWriteArray == nullptr || m_AIOSegmentEvents == nullptr ||
        m_AIOThreads == nullptr) {
        // The events are zeroed memory but not initialised yet, so the array is released here and
        // nulled to keep aio_destroy_all from setting or destroying them.
        if (m_AIOSegmentEvents != nullptr) {
            OSFreeHeap(m_AIOSegmentEvents);
            m_AIOSegmentEvents = nullptr;
        }
        aio_destroy_all(0);
        return FALSE;
    }
    for (Count_t i = 0; i < m_dwAIOHandlers; i++) {
        if (!OSInitializeEvent(&m_AIOSegmentEvents[i], TRUE)) {
            // Undoes just the events initialised so far, then hides the array from aio_destroy_all
            // for the same reason as above.
            for (Count_t k = 0; k < i; k++)
                OSDestroyEvent(&m_AIOSegmentEvents[k]);
            OSFreeHeap(m_AIOSegmentEvents);
            m_AIOSegmentEvents = nullptr;
            aio_destroy_all(0);
            return FALSE;
        }
    }
    for (Count_t i = 0; i < m_dwAIOHandlers; i++) {
        if (i >= R && i < dwReadRoom)
            continue; // started by OSAIORaiseReadHandlers
        if (!aio_start_handler(i)) {
            // Handlers below i are joined; the spare read entries among them have handle 0 and are
            // passed over.
            aio_destroy_all(i);
            return FALSE;
        }
    }
    __atomic_store_n(&m_dwReadHandlers, R, __ATOMIC_RELEASE);
    return TRUE;
}

// Returns how many read handlers run afterwards, which may be fewer than asked. With 4 running,
// asking for 10 starts ids 4 to 9, and asking for 2 changes nothing and returns 4. Returns 0
// before the start and during a stop.
Count_t OSAIORaiseReadHandlers(Count_t dwHandlers)
{
    std::lock_guard<std::mutex> guard(m_mtxRaise);
    AIOArrayP_t pArray = m_AIOReadArray;
    if (pArray == nullptr || aio_exiting())
        return 0;
    if (dwHandlers > m_dwReadSegments)
        dwHandlers = m_dwReadSegments;
    Count_t dwStarted = __atomic_load_n(&m_dwReadHandlers, __ATOMIC_ACQUIRE);
    while (dwStarted < dwHandlers && aio_start_handler(dwStarted))
        dwStarted++;
    // The new segments take requests only once their handlers run.
    OSAcquireMutexX(&pArray->spinArray, "OSAIORaiseReadHandlers");
    if (dwStarted > pArray->dwSegments) {
        pArray->dwSegments = dwStarted;
        pArray->dwSlots = dwStarted * OS_AIO_SLOTS_PER_SEGMENT;
        // Requesters may be waiting on an array that was full at its old size; the added slots let
        // them go on.
        if (pArray->dwReservedSlots < pArray->dwSlots)
            OSSetEvent(&pArray->eArrayNotFull);
    }
    __atomic_store_n(&m_dwReadHandlers, dwStarted, __ATOMIC_RELEASE);
    OSReleaseMutexX(&pArray->spinArray);
    return dwStarted;
}

Count_t OSAIOReadHandlers(void)
{
    return __atomic_load_n(&m_dwReadHandlers, __ATOMIC_ACQUIRE);
}

void OSAIODestroy(void)
{
    // Makes a call before the start, or a second call after a stop, do nothing.
    if (m_dwAIOHandlers == 0)
        return;
    aio_destroy_all(m_dwAIOHandlers);
}
