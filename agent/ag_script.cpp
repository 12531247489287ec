// Script executor.
#include "agent/ag_script.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/ag_fifo.h"
#include "agent/ag_home.h"
#include "agent/ag_sysinfo.h"
#include "agent/ag_thread.h"
#include "os/bytes.h"

namespace {

using Clock_t = std::chrono::steady_clock;

// The pipe name becomes a file name under <home>/agent/ that is removed
// before and after use, so it may not lead anywhere else.
bool script_pipe_name_ok(const char *szName)
{
    return szName[0] != '\0' && strchr(szName, '/') == nullptr && strcmp(szName, ".") != 0 &&
           strcmp(szName, "..") != 0;
}

// Milliseconds left until tDeadline, at least 0.
int script_ms_left(Clock_t::time_point tDeadline)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - Clock_t::now()).count();
    return ms <= 0 ? 0 : (ms > INT32_MAX ? INT32_MAX : (int)ms);
}

// Waits until the pipe has data or its writer has closed.  false with errno
// ETIMEDOUT when the deadline passes first.
bool script_wait_readable(int fd, Clock_t::time_point tDeadline)
{
    for (;;) {
        struct pollfd pfd = {fd, POLLIN, 0};
        int n = poll(&pfd, 1, script_ms_left(tDeadline));
        if (n > 0) {
            return true;
        }
        if (n == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// Reads up to dwLen bytes, waiting for the first of them; -1 on failure or
// timeout, 0 when the writer closed without sending more.
Int64_t script_read_some(int fd, char *pBuf, Size_t dwLen, Clock_t::time_point tDeadline)
{
    for (;;) {
        if (!script_wait_readable(fd, tDeadline)) {
            return -1;
        }
        ssize_t n = read(fd, pBuf, dwLen);
        if (n >= 0) {
            return n;
        }
        if (errno != EAGAIN && errno != EINTR) {
            return -1;
        }
    }
}

// Reads the 4 code bytes and, for a code other than 0, the text.
bool script_read_result(int fd, Uint32_t *pdwResult, char *szBuf, Uint32_t dwBufSize,
                        Clock_t::time_point tDeadline)
{
    Size_t dwGot = 0;
    while (dwGot < 4) {
        Int64_t n = script_read_some(fd, szBuf + dwGot, 4 - dwGot, tDeadline);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            errno = EIO; // the writer closed before the whole code arrived
            return false;
        }
        dwGot += (Size_t)n;
    }
    *pdwResult = kv_get_be32(szBuf);
    if (*pdwResult != 0) {
        // The text is optional: a writer that closes without one, or a text
        // that does not come in time, leaves the buffer as it is.
        int saved = errno;
        (void)script_read_some(fd, szBuf, dwBufSize, tDeadline);
        errno = saved;
    }
    return true;
}

} // namespace

void *os_script_executor(void *pCmd)
{
    char *szCmd = static_cast<char *>(pCmd);
    MyOSSleep(MYOS_SCRIPT_START_DELAY_MS);
    (void)OSSystem(szCmd);
    free(szCmd);
    return nullptr;
}

Bool_t MyOSScriptExecutorTimed(const char *szCmd, const char *szPipeName, Uint32_t *pdwResult, char *szBuf,
                               Uint32_t dwBufSize, Uint32_t dwTimeoutMs)
{
    if (szCmd == nullptr || szPipeName == nullptr || pdwResult == nullptr || szBuf == nullptr ||
        dwBufSize < 4 || !script_pipe_name_ok(szPipeName)) {
        errno = EINVAL;
        return FALSE;
    }
    const char *szHome = GetFenloHome();
    if (szHome == nullptr) {
        errno = ENOENT;
        return FALSE;
    }
    char szPipe[MYOS_SCRIPT_PIPE_BUF];
    int nPath = snprintf(szPipe, sizeof(szPipe), "%s/agent/%s", szHome, szPipeName);
    if (nPath < 0 || (Size_t)nPath >= sizeof(szPipe)) {
        errno = ENAMETOOLONG;
        return FALSE;
    }
    const Clock_t::time_point tDeadline = Clock_t::now() + std::chrono::milliseconds(dwTimeoutMs);

    char *szCmdCopy = strdup(szCmd);
    if (szCmdCopy == nullptr) {
        errno = ENOMEM;
        return FALSE;
    }
    if (!MyOSCreateThread(os_script_executor, szCmdCopy, 0)) {
        free(szCmdCopy);
        return FALSE;
    }

    // The pipe is opened without waiting for the writer, so that the wait for
    // the command is the bounded poll below instead of an endless open.
    (void)unlink(szPipe);
    Int64_t hPipe = MyOSCreateFifo(szPipe, O_RDONLY | O_NONBLOCK);
    if (hPipe < 0) {
        int saved = errno;
        (void)unlink(szPipe);
        errno = saved;
        return FALSE;
    }
    bool ok = script_read_result((int)hPipe, pdwResult, szBuf, dwBufSize, tDeadline);
    int saved = errno;
    MyOSCloseFifo(hPipe);
    MyOSDeleteFifo(szPipe);
    errno = saved;
    return ok ? TRUE : FALSE;
}

Bool_t MyOSScriptExecutor(const char *szCmd, const char *szPipeName, Uint32_t *pdwResult, char *szBuf,
                          Uint32_t dwBufSize)
{
    return MyOSScriptExecutorTimed(szCmd, szPipeName, pdwResult, szBuf, dwBufSize, MYOS_SCRIPT_TIMEOUT_MS);
}
