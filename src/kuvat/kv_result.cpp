// Result message and result pipe; see kv_result.h.
#include "src/kuvat/kv_result.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os/bytes.h"
#include "agent/ag_elog.h"
#include "agent/ag_error.h"
#include "agent/ag_fifo.h"
#include "agent/ag_file.h"

Uint32_t kv_result_code(Uint32_t dwLastCode)
{
    return AGErrcodeIsError(dwLastCode) ? dwLastCode : 0;
}

Size_t kv_result_text_length(const char *szText)
{
    if (szText == nullptr)
        return 0;
    // Whole GB18030 characters only: one byte below 0x80; a lead byte 0x81 to
    // 0xFE with a trail byte 0x40 to 0xFE (not 0x7F); or a lead byte, a digit,
    // a lead byte and a digit.  A byte that starts none of these counts
    // alone.
    const unsigned char *p = (const unsigned char *)szText;
    Size_t n = 0;
    while (p[n] != 0) {
        Size_t nChar = 1;
        const unsigned char c = p[n];
        if (c >= 0x81 && c <= 0xFE) {
            const unsigned char c1 = p[n + 1];
            if (c1 >= 0x40 && c1 <= 0xFE && c1 != 0x7F)
                nChar = 2;
            else if (c1 >= 0x30 && c1 <= 0x39 && p[n + 2] >= 0x81 && p[n + 2] <= 0xFE && p[n + 3] >= 0x30 &&
                     p[n + 3] <= 0x39)
                nChar = 4;
        }
        if (n + nChar > KV_RESULT_TEXT_MAX)
            break;
        n += nChar;
    }
    return n;
}

Size_t kv_result_message(Uint32_t dwCode, const char *szText, unsigned char *pBuf)
{
    kv_put_be32(pBuf, dwCode);
    Size_t n = kv_result_text_length(szText);
    if (n > 0)
        memcpy(pBuf + KV_RESULT_CODE_SIZE, szText, n);
    return KV_RESULT_CODE_SIZE + n;
}

Int32_t kv_result_pipe_wait_ms()
{
    const char *sz = getenv(KV_RESULT_PIPE_WAIT_ENV);
    if (sz != nullptr && *sz != '\0') {
        char *pEnd = nullptr;
        long lwMs = strtol(sz, &pEnd, 10);
        if (*pEnd == '\0' && lwMs >= 0 && lwMs < KV_RESULT_PIPE_WAIT_MS)
            return (Int32_t)lwMs;
    }
    return KV_RESULT_PIPE_WAIT_MS;
}

Int64_t kv_open_result_pipe(const char *szPath)
{
    // Opened without blocking: a pipe whose reader never comes would hold
    // the run in open() for ever.  A missing reader (ENXIO) is waited for,
    // with a bounded number of retries.
    const Int32_t nWaitMs = kv_result_pipe_wait_ms();
    struct timespec tsStart;
    clock_gettime(CLOCK_MONOTONIC, &tsStart);
    Int64_t hPipe = -1;
    for (;;) {
        hPipe = MyOSOpenFifo(szPath, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (hPipe >= 0 || errno != ENXIO)
            break;
        struct timespec tsNow;
        clock_gettime(CLOCK_MONOTONIC, &tsNow);
        const Int64_t lwElapsedMs =
            (Int64_t)(tsNow.tv_sec - tsStart.tv_sec) * 1000 + (tsNow.tv_nsec - tsStart.tv_nsec) / 1000000;
        if (lwElapsedMs >= nWaitMs)
            break;
        const Int64_t lwPause =
            nWaitMs - lwElapsedMs < KV_RESULT_PIPE_RETRY_MS ? nWaitMs - lwElapsedMs : KV_RESULT_PIPE_RETRY_MS;
        usleep((useconds_t)(lwPause * 1000));
    }
    if (hPipe < 0)
        return -1;
    struct stat st;
    if (fstat((int)hPipe, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        MyOSCloseFifo(hPipe);
        return -1;
    }
    // The one result message is written blocking, whole.
    int nFlags = fcntl((int)hPipe, F_GETFL);
    if (nFlags != -1)
        fcntl((int)hPipe, F_SETFL, nFlags & ~O_NONBLOCK);
    return hPipe;
}

Bool_t kv_send_result(Int64_t hPipe, Uint32_t dwCode, const char *szText)
{
    unsigned char aMsg[KV_RESULT_MSG_MAX];
    Size_t n = kv_result_message(dwCode, szText, aMsg);
    if (MyOSWriteFile(hPipe, aMsg, (Uint32_t)n) != (Int64_t)n) {
        AGWriteElogFile("向管道发送错误码和错误信息失败！");
        return FALSE;
    }
    return TRUE;
}
