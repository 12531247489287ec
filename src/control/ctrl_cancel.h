// Cancel of a running backup or restore.
//
// The process-wide cancel flag g_nBRIsCancle goes from 0 to 1, never back:
// set by the SIGINT handler or by the cancel listener when the agent writes
// the value 1 into the cancel pipe.  The transfer loops test it once per
// block (BRIsNeedCancel) and stop with ERR_FZR_KUVAT_CANCEL.  It is a
// lock-free atomic, so the signal handler and the listener may store it and
// the main thread read it without a lock; a late view delays the cancel by
// one block at most.
//
// Cancel pipe: "%s/agent/%s_BR" (home, database), at most 254 characters,
// created by the listener with mode 0600.  One message travels on it: a
// signed 32-bit value in host byte order.  The agent writes 1 to cancel; the
// command itself writes 0 at the end of a run to release the listener.
//
// The listener is a joinable thread (6 MiB stack) that never touches the
// storage engine and holds no lock.  It keeps a done flag, so the end of the
// run waits for it (at most 2 seconds, on the real-time clock) and cancels
// it only while it still runs; a thread that has ended is never cancelled.
#pragma once

#include <atomic>

#include "os/types.h"

extern std::atomic<Int32_t> g_nBRIsCancle;
static_assert(std::atomic<Int32_t>::is_always_lock_free, "the cancel flag is stored from a signal handler");

// Listener handle: an index of the listener table, BR_THREAD_NONE for none.
typedef Int64_t BRThreadId_t;
#define BR_THREAD_NONE ((BRThreadId_t)-1)

// Longest cancel-pipe path (characters).
#define BR_CANCEL_PATH_MAXLEN 254
// How long the end of a run waits for the listener, and how long the
// release tries to open the pipe, in milliseconds.
#define BR_LISTENER_WAIT_MS 2000
#define BR_RELEASE_RETRY_MS 10
#define BR_RELEASE_TRIES 200

// TRUE when the flag is 1.
Bool_t BRIsNeedCancel(void);

// Starts the listener for the database and stores its handle; without a
// name it does nothing.  When the thread cannot be started, the handle stays
// BR_THREAD_NONE and "备份恢复取消子线程创建失败" is logged as a raw line.
void ctrl_brcancel_thread_begin(BRThreadId_t *pThreadId, const char *szDatabaseName);
// The listener's body: waits for the one message on the cancel pipe.
void BRSigReciever(const char *szDatabaseName);
// Called by main after an operation that raised no error: when no cancel
// was asked, releases the listener by writing 0 into its pipe (opened
// without blocking, with bounded retries); then, when a listener was
// started, waits for it to end and cancels it if it is still running.
void ctrl_brcancel_thread_end(BRThreadId_t threadId, const char *szDatabaseName);

// Formats the cancel pipe's path into szOut; FALSE when the home is unknown
// or the path would be longer than BR_CANCEL_PATH_MAXLEN.
Bool_t BRFormatCancelPath(const char *szDatabaseName, char *szOut, Uint32_t dwOutSize);
// TRUE while the listener of the handle has not ended (for tests).
Bool_t BRListenerRunning(BRThreadId_t threadId);
