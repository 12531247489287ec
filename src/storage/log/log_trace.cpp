// The log trace (see log_trace.h).
#include "src/storage/log/log_trace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/threadvar.h"
#include "src/storage/sm_threadvar.h"
#include "src/os/os_heap.h"
#include "src/storage/logrec/lr_type.h"

// Gathers trace lines in memory per transaction slot and passes them to one shared file in larger
// blocks. A line starts as a heap handle, grows while text is appended, and at its end is copied
// into the buffer of the slot named by its transaction id. The static slot array ties the calls
// together: start-up creates it, and while it is null slot calls do nothing or answer FALSE. Each
// slot also needs its own buffer before lines can be gathered. Only a flush or a full buffer
// reaches the file, so flush a slot before its buffer is freed.
typedef struct tagLogTraceNode {
    Size_t dwWritePoint; // all ones: nothing to write
    Caddr_t sLogBuffer;  // NULL: the slot has no buffer
} LogTraceNode_t;

// One line under construction, owned by the caller from LogTraceBeginWrite until LogTraceEndWrite
// frees it.
typedef struct tagLogTraceHandle {
    AcXid_t txnId;
    Bool_t bAppended;
    Char_t sBuffer[LOG_TRACE_LINE_SIZE];
} LogTraceHandle_t, *LogTraceHandleP_t;

static LogTraceNode_t *LogTrace_m_aArray = nullptr;
static FILE *m_hLogTraceFile = nullptr;
static const char m_LogTraceFileName[] = LOG_TRACE_FILE_NAME;
// High-water mark over all slots in bytes; flushing does not lower it, only the next start-up
// resets it.
static Count64_t ddwSlotBufferMaxLen = 0;
static Char_t m_aLogTypeDict[LR_LAST + 1][128];

namespace {

Handle_t private_heap(void)
{
    return gt_Vars != nullptr ? gt_Vars->hPrivateHeap : nullptr;
}

void log_init_logtype_dict(void)
{
    // The names are copied once here, cut to 127 characters, so that starting a line is a plain
    // table lookup.
    for (Uint32_t t = 0; t <= LR_LAST; ++t)
        snprintf(m_aLogTypeDict[t], sizeof m_aLogTypeDict[t], "%s", LRGetTraceName(t));
}

bool log_trace_buf_ready(Id16_t wOff)
{
    // The order matters: the array must exist and the offset be in range before the slot is read.
    // A 16-bit offset can still be 65534 or 65535, which have no slot.
    return LogTrace_m_aArray != nullptr && wOff < LOG_TRACE_SLOTS &&
           LogTrace_m_aArray[wOff].sLogBuffer != nullptr;
}

Bool_t log_trace_flush(Id16_t wOff)
{
    if (!log_trace_buf_ready(wOff))
        return TRUE;
    LogTraceNode_t &n = LogTrace_m_aArray[wOff];
    if (n.dwWritePoint == (Size_t)-1)
        return TRUE;
    // One item of the gathered size: an empty buffer writes nothing and
    // reports FALSE, as a failed write does; both keep the write point.
    if (n.dwWritePoint == 0 || m_hLogTraceFile == nullptr ||
        fwrite(n.sLogBuffer, n.dwWritePoint, 1, m_hLogTraceFile) != 1)
        return FALSE;
    // Pushes the block out of the stdio buffer, so flushed lines are in the file even if the
    // process ends abruptly later.
    fflush(m_hLogTraceFile);
    n.dwWritePoint = 0;
    return TRUE;
}

Bool_t log_trace_write(AcXid_t aXid, Size_t dwSize, const char *sLogContent)
{
    Id16_t wOff = aXid.wBaseValue;
    if (!log_trace_buf_ready(wOff) || dwSize >= LOG_TRACE_BUFFER_SIZE)
        return FALSE;
    LogTraceNode_t &n = LogTrace_m_aArray[wOff];
    if (n.dwWritePoint == (Size_t)-1)
        n.dwWritePoint = 0;
    // The test keeps the fill below the full size. At write point 262000 a line of 143 bytes still
    // fits (262143), while one of 144 flushes first and then lands at offset 0. If that flush
    // fails, the new line is refused and the older text stays.
    if (n.dwWritePoint + dwSize >= LOG_TRACE_BUFFER_SIZE && !log_trace_flush(wOff))
        return FALSE;
    memcpy(n.sLogBuffer + n.dwWritePoint, sLogContent, dwSize);
    n.dwWritePoint += dwSize;
    if (ddwSlotBufferMaxLen < n.dwWritePoint)
        ddwSlotBufferMaxLen = n.dwWritePoint;
    return TRUE;
}

} // namespace

Bool_t LogTraceStartup(void)
{
    if (LogTrace_m_aArray != nullptr)
        return FALSE; // a second start-up without a shut-down
    LogTrace_m_aArray = static_cast<LogTraceNode_t *>(calloc(LOG_TRACE_SLOTS, sizeof(LogTraceNode_t)));
    if (LogTrace_m_aArray == nullptr)
        return FALSE;
    m_hLogTraceFile = fopen(m_LogTraceFileName, "w");
    if (m_hLogTraceFile == nullptr) {
        // Undone so that a later start-up is not mistaken for a second one.
        free(LogTrace_m_aArray);
        LogTrace_m_aArray = nullptr;
        return FALSE;
    }
    ddwSlotBufferMaxLen = 0;
    log_init_logtype_dict();
    return TRUE;
}

void LogTraceShutdown(void)
{
    printf("%lld\n", (long long)ddwSlotBufferMaxLen);
    if (LogTrace_m_aArray != nullptr) {
        for (Uint32_t i = 0; i < LOG_TRACE_SLOTS; ++i)
            OSFreeHeap(LogTrace_m_aArray[i].sLogBuffer);
        free(LogTrace_m_aArray);
        LogTrace_m_aArray = nullptr;
    }
    if (m_hLogTraceFile != nullptr) {
        fclose(m_hLogTraceFile);
        m_hLogTraceFile = nullptr;
    }
}

void LogTraceAttach(void) {}

void LogTraceDetach(void)
{
    // Frees the spare buffer that LogTraceFreeBuffer parked for this thread; buffers still in
    // slots are not touched.
    if (SMVars() != nullptr && SMVars()->pLogTraceLogBuf != nullptr) {
        OSFreeHeap(SMVars()->pLogTraceLogBuf);
        SMVars()->pLogTraceLogBuf = nullptr;
    }
}

Bool_t LogTraceInitBuffer(Id16_t wOff)
{
    if (LogTrace_m_aArray == nullptr || wOff >= LOG_TRACE_SLOTS || SMVars() == nullptr)
        return FALSE;
    LogTraceNode_t &n = LogTrace_m_aArray[wOff];
    if (n.sLogBuffer == nullptr) {
        Caddr_t s = static_cast<Caddr_t>(SMVars()->pLogTraceLogBuf);
        // Ownership moves from the thread to the slot; clearing the spare keeps two slots from
        // sharing one buffer.
        SMVars()->pLogTraceLogBuf = nullptr;
        if (s == nullptr && private_heap() != nullptr)
            s = static_cast<Caddr_t>(OSAllocHeap(private_heap(), LOG_TRACE_BUFFER_SIZE));
        n.sLogBuffer = s;
    }
    if (n.sLogBuffer == nullptr)
        return FALSE;
    // Also runs for a slot that already has a buffer, which drops text gathered but not flushed.
    n.dwWritePoint = 0;
    return TRUE;
}

void LogTraceFreeBuffer(Id16_t wOff)
{
    if (!log_trace_buf_ready(wOff))
        return;
    LogTraceNode_t &n = LogTrace_m_aArray[wOff];
    // One buffer is kept per thread as a spare for the next LogTraceInitBuffer; a second one goes
    // back to the heap.
    if (SMVars() != nullptr && SMVars()->pLogTraceLogBuf == nullptr)
        SMVars()->pLogTraceLogBuf = n.sLogBuffer;
    else
        OSFreeHeap(n.sLogBuffer);
    n.sLogBuffer = nullptr;
    n.dwWritePoint = (Size_t)-1;
}

Handle_t LogTraceBeginWrite(AcXid_t txnId, Mode8_t byLogType, Id16_t wFileId, Id32_t dwPageId,
                            Uint64_t PageSeq, Mode8_t byPageType)
{
    Handle_t hHeap = private_heap();
    LogTraceHandleP_t h = hHeap != nullptr
                              ? static_cast<LogTraceHandleP_t>(OSAllocHeap(hHeap, sizeof(LogTraceHandle_t)))
                              : nullptr;
    if (h == nullptr)
        return nullptr;
    h->txnId = txnId;
    h->bAppended = FALSE;
    const char *szName = byLogType <= LR_LAST ? m_aLogTypeDict[byLogType] : "LR_UNKNOWN";
    snprintf(h->sBuffer, sizeof h->sBuffer,
             "txnId: %u, logTypeId: %d, logType: %s, fileId: %d, pageId: %d, pageType: %d, pageSeq:%lld",
             txnId.dwQuadPart, (int)byLogType, szName, (int)wFileId, (int)dwPageId, (int)byPageType,
             (long long)PageSeq);
    return h;
}

void LogTraceAppendStr(Handle_t hTrace, const char *sContent)
{
    LogTraceHandleP_t h = static_cast<LogTraceHandleP_t>(hTrace);
    if (h == nullptr || sContent == nullptr)
        return;
    // Room is kept for the newline the end adds.
    size_t n = strlen(h->sBuffer);
    // The last two bytes stay reserved for newline and terminator. With 1000 characters present,
    // 22 more fit and the rest of the text is cut off.
    size_t room = sizeof h->sBuffer - 2 - n;
    size_t k = strlen(sContent);
    if (k > room)
        k = room;
    memcpy(h->sBuffer + n, sContent, k);
    h->sBuffer[n + k] = '\0';
    h->bAppended = TRUE;
}

Bool_t LogTraceEndWrite(Handle_t hTrace)
{
    LogTraceHandleP_t h = static_cast<LogTraceHandleP_t>(hTrace);
    if (h == nullptr)
        return FALSE;
    size_t n = strlen(h->sBuffer);
    if (n > sizeof h->sBuffer - 2)
        n = sizeof h->sBuffer - 2;
    h->sBuffer[n] = '\n';
    h->sBuffer[n + 1] = '\0';
    // The handle is freed whether or not the line was accepted, so it must not be used again after
    // this call.
    Bool_t bOk = log_trace_write(h->txnId, n + 1, h->sBuffer);
    OSFreeHeap(h);
    return bOk;
}

Bool_t LogTraceFlush(AcXid_t aXid)
{
    return log_trace_flush(aXid.wBaseValue);
}

Count64_t LogTraceMaxFill(void)
{
    return ddwSlotBufferMaxLen;
}
