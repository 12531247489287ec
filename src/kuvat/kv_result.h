// The result message that kuvat hands to the management agent.
//
// Layout (one write on the result pipe "%s/agent/%s", home and database):
//
//   offset  width     field
//   0       4         result code, unsigned 32-bit, big-endian
//   4       0..1022   result text bytes, no terminator
//
// The reader knows the text's length only from the amount it reads.  A
// message of at most 1026 bytes is below PIPE_BUF, so the one write reaches
// the reader whole.
#pragma once

#include <limits.h>

#include "os/types.h"

#define KV_RESULT_CODE_SIZE 4
#define KV_RESULT_TEXT_MAX 1022
#define KV_RESULT_MSG_MAX (KV_RESULT_CODE_SIZE + KV_RESULT_TEXT_MAX)
static_assert(KV_RESULT_MSG_MAX <= PIPE_BUF, "the result message must reach the agent in one piece");

// Longest result-pipe path (characters); a longer one is refused, not cut.
#define KV_RESULT_PATH_MAXLEN 254

// The run's result code: the last agent code, or 0 when its level is below
// ERROR.
Uint32_t kv_result_code(Uint32_t dwLastCode);

// How many bytes of szText the message carries: at most 1022, ending on a
// whole GB18030 character (a character is never cut in two).
Size_t kv_result_text_length(const char *szText);

// Forms the message into pBuf (KV_RESULT_MSG_MAX bytes): the code and at most
// kv_result_text_length bytes of szText (null counts as empty).  Returns its length.
Size_t kv_result_message(Uint32_t dwCode, const char *szText, unsigned char *pBuf);

// How long the result pipe's open waits for its reader: 60 s, or fewer
// milliseconds given in the environment variable (for tests).
#define KV_RESULT_PIPE_WAIT_MS 60000
#define KV_RESULT_PIPE_WAIT_ENV "KUVAT_RESULT_PIPE_WAIT_MS"
#define KV_RESULT_PIPE_RETRY_MS 50
Int32_t kv_result_pipe_wait_ms();

// Opens the result pipe for writing.  The open does not block: while the
// pipe has no reader it is retried for kv_result_pipe_wait_ms(), then the
// run goes on without a pipe.  Only a named pipe is accepted: anything else
// at the path (a file, a symbolic link) is left untouched and counts as no
// pipe.  -1 when there is none.
Int64_t kv_open_result_pipe(const char *szPath);

// Writes the one message; FALSE (after logging "向管道发送错误码和错误信息失败！"
// as a raw line) when the write was short.
Bool_t kv_send_result(Int64_t hPipe, Uint32_t dwCode, const char *szText);
