// Script executor: runs a command line on a worker thread and collects its
// result through a named pipe.
//
// The result pipe is "<home>/agent/<pipe name>", created by the caller for
// reading; the command opens it for writing and writes:
//
//   offset  size  field
//   0       4     result code, unsigned 32-bit, big-endian
//   4       ...   message text without terminator, present when the code is
//                 not 0
//
// The worker waits 1000 ms before it starts the command, so the pipe exists
// by then.  The caller's wait for the command's result is bounded: when the
// code has not arrived within the timeout the executor gives up and fails
// with errno ETIMEDOUT.  The command line is run by the system's command
// interpreter as given: building it safely is the caller's task.
#pragma once

#include "os/types.h"

// Longest result-pipe path (255 bytes and a terminator).
#define MYOS_SCRIPT_PIPE_BUF 256
// Pause of the worker before it starts the command.
#define MYOS_SCRIPT_START_DELAY_MS 1000
// Default bound of the wait for the command's result (1 hour).
#define MYOS_SCRIPT_TIMEOUT_MS 3600000u

// Runs szCmd and reads its result from the pipe named szPipeName under
// "<home>/agent/": the code (converted from big-endian) into *pdwResult and,
// when it is not 0, one read of up to dwBufSize bytes of text into szBuf
// (over the 4 code bytes, no terminator added: clear the buffer first).
// TRUE when the code was read.  FALSE with errno set when an argument is null,
// the buffer is smaller than 4 bytes, the pipe name is not a plain name
// (empty, ".", ".." or holding a "/"), the home is unknown, the path does not
// fit, the worker cannot start, the pipe cannot be made, fewer than 4 bytes
// arrive (EIO), or MYOS_SCRIPT_TIMEOUT_MS passes first (ETIMEDOUT).  The pipe
// is removed before returning.
Bool_t MyOSScriptExecutor(const char *szCmd, const char *szPipeName, Uint32_t *pdwResult, char *szBuf,
                          Uint32_t dwBufSize);
// The same with the wait bounded by dwTimeoutMs.
Bool_t MyOSScriptExecutorTimed(const char *szCmd, const char *szPipeName, Uint32_t *pdwResult, char *szBuf,
                               Uint32_t dwBufSize, Uint32_t dwTimeoutMs);

// The worker's body: takes ownership of pCmd (a malloc'ed command line),
// sleeps MYOS_SCRIPT_START_DELAY_MS, runs it with OSSystem, frees it and
// returns null.
void *os_script_executor(void *pCmd);
