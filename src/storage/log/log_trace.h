// The log trace: one text line per traced redo write, gathered per
// transaction slot in a 256 KiB buffer and written to "LogTrace.txt" (in the
// working directory, truncated at start-up) when the buffer fills or the
// slot is flushed.  Nothing in the engine calls it; a caller switches it on
// with LogTraceStartup and traces its own writes.
//
//   LogTraceStartup();
//   LogTraceInitBuffer(slot);                       // the slot starts tracing
//   Handle_t h = LogTraceBeginWrite(xid, type, file, page, seq, pagetype);
//   LogTraceAppendStr(h, "more");
//   LogTraceEndWrite(h);                            // the line is gathered
//   LogTraceFlush(xid);                             // written to the file
//   LogTraceFreeBuffer(slot); LogTraceShutdown();
#pragma once

#include "os/types.h"
#include "storage/xid.h"

#define LOG_TRACE_SLOTS 65534u
#define LOG_TRACE_BUFFER_SIZE 262144u
#define LOG_TRACE_LINE_SIZE 1024u
#define LOG_TRACE_FILE_NAME "LogTrace.txt"

Bool_t LogTraceStartup(void);
void LogTraceShutdown(void);
void LogTraceAttach(void);
void LogTraceDetach(void);
Bool_t LogTraceInitBuffer(Id16_t wOff);
void LogTraceFreeBuffer(Id16_t wOff);
Handle_t LogTraceBeginWrite(AcXid_t txnId, Mode8_t byLogType, Id16_t wFileId, Id32_t dwPageId,
                            Uint64_t PageSeq, Mode8_t byPageType);
void LogTraceAppendStr(Handle_t hTrace, const char *sContent);
Bool_t LogTraceEndWrite(Handle_t hTrace);
Bool_t LogTraceFlush(AcXid_t aXid);
// The largest fill any slot buffer reached since start-up.
Count64_t LogTraceMaxFill(void);
