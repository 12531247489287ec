// COPY data: lines of text ending in a line feed, out of the server
// (FLQgetline, FLQgetlineAsync; "\\.\n" ends the stream) and into it
// (FLQputline, FNETImportLine, FLQputnbytes), and the end of a copy.
#include <cstring>

#include "client/flq_int.h"

// Waits (bounded) for more copy data and reads it; -1 on failure.
static int wait_for_copy_data(ZQconn *conn);

// Returns 0 when a line is complete, 1 when the buffer filled first and -1 on failure. The line
// feed is consumed but not stored. With maxlen 4, "abcdef\n" arrives as "abc" (1), "def" (1) and
// "" (0). The end marker comes back as an ordinary line, so the caller must look for it.
Int32_t FLQgetline(ZQconn *conn, char *s, Int32_t maxlen)
{
    if (s == nullptr || maxlen < 1) {
        return -1;
    }
    *s = '\0';
    if (conn == nullptr || conn->socketFd < 0) {
        return -1;
    }
    return flq_entry(conn, (Int32_t)-1, [&]() -> Int32_t {
        Int32_t result = 1;
        char *p = s;
        while (maxlen > 1) {
            if (conn->recvStart >= conn->recvEnd) {
                if (wait_for_copy_data(conn) != 0) {
                    result = -1;
                    break;
                }
                // Go back and test the buffer again, since a read that did not fail may still have
                // brought no bytes.
                continue;
            }
            char c = (char)conn->recvBuffer[conn->recvStart++];
            conn->recvCursor = conn->recvStart;
            if (c == '\n') {
                result = 0;
                break;
            }
            *p++ = c;
            maxlen--;
        }
        *p = '\0';
        return result;
    });
}

static int wait_for_copy_data(ZQconn *conn)
{
    // The deadline starts afresh at each call, so it bounds a single wait and not the whole line.
    Int64_t deadline = conn->queryTimeoutMs > 0 ? flq_now_ms() + conn->queryTimeoutMs : -1;
    if (flq_wait_ms(1, 0, conn, deadline) != 0 || flqReadData(conn) < 0) {
        return -1;
    }
    return 0;
}

// Works on bytes already received and neither waits nor reads. 0 means that no full line or large
// enough piece is there yet; -1 means the end marker or a wrong state. The data is not
// zero-terminated, so the caller must use the returned length.
Int32_t FLQgetlineAsync(ZQconn *conn, char *buffer, Int32_t bufsize)
{
    if (conn == nullptr || buffer == nullptr || conn->queryState != ZQASYNC_COPY_OUT) {
        return -1;
    }
    Int32_t avail = conn->recvEnd - conn->recvStart;
    const char *start = (const char *)conn->recvBuffer + conn->recvStart;
    if (avail <= 0 || bufsize <= 0) {
        return 0;
    }
    Int32_t n = avail < bufsize ? avail : bufsize;
    const char *nl = (const char *)memchr(start, '\n', (size_t)n);
    if (nl != nullptr) {
        Int32_t len = (Int32_t)(nl - start) + 1;
        // The marker is consumed but not handed out, so the next read starts with what follows it.
        if (len == 3 && start[0] == '\\' && start[1] == '.') {
            conn->recvStart += 3;
            conn->recvCursor = conn->recvStart;
            return -1;
        }
        memcpy(buffer, start, (size_t)len);
        conn->recvStart += len;
        conn->recvCursor = conn->recvStart;
        return len;
    }
    // With bufsize 10 and ten bytes without a line feed, 7 are delivered and 3 stay. Below 4
    // nothing would be left to deliver, so such a buffer gets 0.
    if (n == bufsize && bufsize >= 4) {
        // Keep the last 3 bytes back, so that an end marker is never split.
        memcpy(buffer, start, (size_t)(bufsize - 3));
        conn->recvStart += bufsize - 3;
        conn->recvCursor = conn->recvStart;
        return bufsize - 3;
    }
    return 0;
}

Int32_t FLQputline(ZQconn *conn, const char *s)
{
    // A null string passes length 0 and is refused by the null test in FLQputnbytes.
    return FLQputnbytes(conn, s, s != nullptr ? (Int32_t)strlen(s) : 0);
}

Int32_t FNETImportLine(ZQconn *conn, const char *s, Int32_t flag)
{
    if (conn == nullptr || conn->socketFd < 0 || s == nullptr) {
        return -1;
    }
    return flq_entry(conn, (Int32_t)-1, [&]() -> Int32_t {
        if (flag != 0 && flqPutc('h', conn) != 0) {
            return -1;
        }
        // A lone line feed is sent with length 2, which includes its terminating zero byte; other
        // strings go without theirs.
        size_t len = strcmp(s, "\n") == 0 ? 2 : strlen(s);
        return flqPutnchar(s, len, conn) == 0 ? 0 : -1;
    });
}

// The bytes go out as given: no line feed is added, and zero bytes may be part of the data.
Int32_t FLQputnbytes(ZQconn *conn, const char *buffer, Int32_t nbytes)
{
    if (conn == nullptr || conn->socketFd < 0 || buffer == nullptr || nbytes < 0) {
        return -1;
    }
    return flq_entry(conn, (Int32_t)-1,
                     [&]() -> Int32_t { return flqPutnchar(buffer, (size_t)nbytes, conn) == 0 ? 0 : -1; });
}

static Int32_t end_copy(ZQconn *conn)
{
    return flq_entry(conn, (Int32_t)1, [&]() -> Int32_t {
        if (conn->queryState != ZQASYNC_COPY_IN && conn->queryState != ZQASYNC_COPY_OUT) {
            printfFLQExpBuffer(&conn->errorMessage, "no COPY in progress\n");
            return 1;
        }
        // In non-blocking mode the copy state is kept on this return and the next, so the caller
        // can call again. In blocking mode a failed flush goes on and shows up in the result
        // below.
        if (flqFlush(conn) != 0 && conn->nonBlocking) {
            return 1;
        }
        if (conn->nonBlocking && FLQisBusy(conn)) {
            return 1;
        }
        // The state must leave COPY before the command's result is fetched. Clearing the message
        // first ensures that any text reported below arose from this step.
        conn->queryState = ZQASYNC_BUSY;
        resetFLQExpBuffer(&conn->errorMessage);
        ZQresult *result = FLQgetResult(conn);
        if (result != nullptr && result->status == FENLO_COMMAND_OK) {
            FLQclear(result);
            return 0;
        }
        FLQclear(result);
        // The error is passed on before the reset starts.
        if (conn->errorMessage.len > 0 && conn->noticeProc != nullptr) {
            conn->noticeProc(conn->noticeArg, conn->errorMessage.data);
        }
        flq_notice(conn, "lost synchronization with server, resetting connection\n");
        if (conn->nonBlocking) {
            (void)FLQresetStart(conn);
        } else {
            FLQreset(conn);
        }
        return 1;
    });
}

Int32_t FLQendcopy(ZQconn *conn)
{
    // A null connection yields 0 here but 1 in FNETEndImport; otherwise both behave alike.
    return conn == nullptr ? 0 : end_copy(conn);
}

Int32_t FNETEndImport(ZQconn *conn)
{
    return conn == nullptr ? 1 : end_copy(conn);
}
