// Buffered socket I/O of a connection: the input buffer that flqReadData
// fills and the parsers read with a cursor, the output buffer that the put
// functions fill and flqSendSome drains, big-endian integer framing, the
// readiness waits and the send/receive shim.
//
// The input buffer doubles while less than 8192 bytes are free, up to
// FLQ_INPUT_CAP; a message that would need more is refused and the
// connection closed.  Sends use MSG_NOSIGNAL, so no signal disposition of
// the process is ever touched.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "client/flq_int.h"
#include "os/bytes.h"

namespace {

bool conn_has_socket(ZQconn *conn)
{
    // Keeps a closed connection's negative descriptor away from recv, send and poll, and leaves a
    // message for the caller.
    if (conn->socketFd < 0) {
        printfFLQExpBuffer(&conn->errorMessage, "connection not open\n");
        return false;
    }
    return true;
}

// The server is gone: the connection becomes bad and its socket is closed.
void mark_closed(ZQconn *conn)
{
    // Setting the descriptor to -1 keeps a second call from closing a number that the system has
    // since given to something else. The buffers and their positions stay as they are.
    conn->status = ZQCONN_BAD;
    flqsecure_close(conn);
    if (conn->socketFd >= 0) {
        close(conn->socketFd);
    }
    conn->socketFd = -1;
}

} // namespace

// Reads the memory of v as eight big-endian bytes, so no test of the host's byte order is needed.
Uint64_t fnet_ntohl64(Uint64_t v)
{
    return kv_get_be64(&v);
}

Uint64_t fnet_htonl64(Uint64_t v)
{
    Uint64_t out;
    kv_put_be64(&out, v);
    return out;
}

// ---- reading from the input buffer ---------------------------------------------

int flqGetc(char *result, ZQconn *conn)
{
    // The get functions move recvCursor, and only on success. recvStart stays at the start of the
    // message, which lets a parser rewind when a later field has not arrived yet.
    if (conn->recvCursor >= conn->recvEnd) {
        return -1;
    }
    *result = (char)conn->recvBuffer[conn->recvCursor++];
    if (conn->traceFile != nullptr) {
        fprintf(conn->traceFile, "From backend> %c\n", *result);
    }
    return 0;
}

int flqGets(FLQExpBuffer buf, ZQconn *conn)
{
    const Uint8_t *start = conn->recvBuffer + conn->recvCursor;
    // The terminator is searched for before buf is touched, so an incomplete text leaves both buf
    // and the cursor unchanged.
    const Uint8_t *nul = (const Uint8_t *)memchr(start, 0, (size_t)(conn->recvEnd - conn->recvCursor));
    if (nul == nullptr) {
        return -1;
    }
    size_t slen = (size_t)(nul - start);
    // Emptying buf first means that a text parsed again after a rewind replaces the earlier copy
    // instead of being added to it.
    resetFLQExpBuffer(buf);
    appendBinaryFLQExpBuffer(buf, (const char *)start, slen);
    // The terminator is skipped too: "ab" moves the cursor by 3.
    conn->recvCursor += (Int32_t)slen + 1;
    if (conn->traceFile != nullptr) {
        fprintf(conn->traceFile, "From backend> \"%s\"\n", buf->data != nullptr ? buf->data : "");
    }
    return 0;
}

int flqGetnchar(char *s, size_t len, ZQconn *conn)
{
    // All or nothing: with 10 bytes left, a request for 12 copies none. The copy gets no
    // terminator, so the trace below prints it with an explicit length.
    if (len > (size_t)(conn->recvEnd - conn->recvCursor)) {
        return -1;
    }
    if (len > 0) {
        memcpy(s, conn->recvBuffer + conn->recvCursor, len);
    }
    conn->recvCursor += (Int32_t)len;
    if (conn->traceFile != nullptr) {
        fprintf(conn->traceFile, "From backend (%lu)> %.*s\n", (unsigned long)len, (int)len, s);
    }
    return 0;
}

int flqGetInt(Int32_t *result, size_t bytes, ZQconn *conn)
{
    // An unsupported size gives the same -1 as missing input, apart from the notice. Callers that
    // take the size from the server have to check it first, or they would wait for input that
    // cannot help.
    if (bytes != 2 && bytes != 4 && bytes != 8) {
        flq_notice(conn, "integer of size %lu not supported by flqGetInt\n", (unsigned long)bytes);
        return -1;
    }
    if ((Int64_t)bytes > flq_input_left(conn)) {
        return -1;
    }
    const Uint8_t *p = conn->recvBuffer + conn->recvCursor;
    // An 8-byte integer is cut to its low 32 bits, so 0x100000002 reads as 2; flqGetInt64 keeps
    // the full width.
    if (bytes == 2) {
        *result = (Int32_t)kv_get_be16(p);
    } else if (bytes == 4) {
        *result = (Int32_t)kv_get_be32(p);
    } else {
        *result = (Int32_t)(Uint32_t)kv_get_be64(p);
    }
    conn->recvCursor += (Int32_t)bytes;
    if (conn->traceFile != nullptr) {
        fprintf(conn->traceFile, "From backend (#%lu)> %d\n", (unsigned long)bytes, *result);
    }
    return 0;
}

int flqGetInt64(Int64_t *result, ZQconn *conn)
{
    if (flq_input_left(conn) < 8) {
        return -1;
    }
    *result = (Int64_t)kv_get_be64(conn->recvBuffer + conn->recvCursor);
    conn->recvCursor += 8;
    if (conn->traceFile != nullptr) {
        fprintf(conn->traceFile, "From backend (#%lu)> %lld\n", 8UL, (long long)*result);
    }
    return 0;
}

// ---- writing into the output buffer --------------------------------------------

int flqPutBytes(const char *s, size_t nbytes, ZQconn *conn)
{
    while (nbytes > 0) {
        // Copies as much as fits and sends only when bytes are left over. A message that fits
        // therefore stays in the buffer until flqFlush or a later put drains it.
        size_t avail = (size_t)(conn->sendSize - conn->sendCount);
        size_t n = nbytes < avail ? nbytes : avail;
        if (n > 0) {
            memcpy(conn->sendBuffer + conn->sendCount, s, n);
            conn->sendCount += (Int32_t)n;
            s += n;
            nbytes -= n;
        }
        if (nbytes == 0) {
            break;
        }
        // A result of 0 means that the buffer is empty again, and the loop goes on filling it. A
        // result of 1 means that unsent bytes were moved to its front.
        int r = flqSendSome(conn);
        if (r < 0) {
            return -1;
        }
        if (r == 1) {
            // Non-blocking and the socket is full: keep the rest by growing.
            Uint64_t need = (Uint64_t)conn->sendCount + nbytes;
            if (need > (Uint64_t)FLQ_INPUT_CAP) {
                printfFLQExpBuffer(&conn->errorMessage, "cannot allocate memory for output buffer\n");
                return -1;
            }
            // With a buffer of 16384 full bytes, 100 more to store and 50 taken by the socket,
            // 16334 + 100 = 16434 are needed, so it grows by 50. Had the socket taken 100 or more,
            // the rest would fit without growing.
            if ((Int64_t)need > conn->sendSize) {
                Uint8_t *grown = (Uint8_t *)realloc(conn->sendBuffer, (size_t)need);
                if (grown == nullptr) {
                    printfFLQExpBuffer(&conn->errorMessage, "cannot allocate memory for output buffer\n");
                    return -1;
                }
                conn->sendBuffer = grown;
                conn->sendSize = (Int32_t)need;
            }
            memcpy(conn->sendBuffer + conn->sendCount, s, nbytes);
            conn->sendCount += (Int32_t)nbytes;
            nbytes = 0;
        }
    }
    return 0;
}

int flqPutc(char c, ZQconn *conn)
{
    if (flqPutBytes(&c, 1, conn) != 0) {
        return -1;
    }
    if (conn->traceFile != nullptr) {
        fprintf(conn->traceFile, "To backend> %c\n", c);
    }
    return 0;
}

int flqPuts(const char *s, ZQconn *conn)
{
    // The terminator travels with the text, so an empty text is sent as one zero byte.
    if (flqPutBytes(s, strlen(s) + 1, conn) != 0) {
        return -1;
    }
    if (conn->traceFile != nullptr) {
        fprintf(conn->traceFile, "To backend> %s\n", s);
    }
    return 0;
}

int flqPutnchar(const char *s, size_t len, ZQconn *conn)
{
    if (flqPutBytes(s, len, conn) != 0) {
        return -1;
    }
    if (conn->traceFile != nullptr) {
        fprintf(conn->traceFile, "To backend> %.*s\n", (int)len, s);
    }
    return 0;
}

int flqPutInt(Int64_t value, size_t bytes, ZQconn *conn)
{
    Uint8_t buf[8];
    // The value is cut to the requested width without a range check: 70000 in two bytes goes out
    // as 4464. Callers must choose a size that holds it.
    if (bytes == 2) {
        kv_put_be16(buf, (Uint16_t)value);
    } else if (bytes == 4) {
        kv_put_be32(buf, (Uint32_t)value);
    } else if (bytes == 8) {
        kv_put_be64(buf, (Uint64_t)value);
    } else {
        flq_notice(conn, "integer of size %lu not supported by flqPutInt\n", (unsigned long)bytes);
        return -1;
    }
    if (flqPutBytes((const char *)buf, bytes, conn) != 0) {
        return -1;
    }
    if (conn->traceFile != nullptr) {
        fprintf(conn->traceFile, "To backend (%lu#)> %d\n", (unsigned long)bytes, (int)value);
    }
    return 0;
}

int flqPutInt64(Int64_t value, size_t, ZQconn *conn)
{
    // The size argument is ignored; eight bytes are always written.
    return flqPutInt(value, 8, conn);
}

int flq_feed_input(ZQconn *conn, const void *bytes, size_t n)
{
    // Shifts the unconsumed bytes to the front so that consumed space is used before growing.
    // Start 100, cursor 120 and end 300 become 0, 20 and 200, so a parse under way keeps its
    // place.
    if (conn->recvStart > 0) {
        memmove(conn->recvBuffer, conn->recvBuffer + conn->recvStart,
                (size_t)(conn->recvEnd - conn->recvStart));
        conn->recvEnd -= conn->recvStart;
        conn->recvCursor -= conn->recvStart;
        conn->recvStart = 0;
    }
    // When the cap or the allocation stops the call here, the input already buffered is still
    // complete.
    Uint64_t need = (Uint64_t)conn->recvEnd + n;
    if (need > (Uint64_t)FLQ_INPUT_CAP) {
        return -1;
    }
    if (need > (Uint64_t)conn->recvSize) {
        Uint8_t *grown = (Uint8_t *)realloc(conn->recvBuffer, (size_t)need);
        if (grown == nullptr) {
            return -1;
        }
        conn->recvBuffer = grown;
        conn->recvSize = (Int32_t)need;
    }
    if (n > 0) {
        memcpy(conn->recvBuffer + conn->recvEnd, bytes, n);
    }
    conn->recvEnd += (Int32_t)n;
    return 0;
}

// ---- socket reads and writes ----------------------------------------------------

int flqReadData(ZQconn *conn)
{
    // Returns 1 when bytes were added, 0 when none were available, and -1 on failure. The buffer
    // may be moved or reallocated, so pointers into it do not survive a call; the positions are
    // adjusted instead.
    if (!conn_has_socket(conn)) {
        return -1;
    }
    if (conn->recvStart < conn->recvEnd) {
        if (conn->recvStart > 0) {
            memmove(conn->recvBuffer, conn->recvBuffer + conn->recvStart,
                    (size_t)(conn->recvEnd - conn->recvStart));
            conn->recvEnd -= conn->recvStart;
            conn->recvCursor -= conn->recvStart;
            conn->recvStart = 0;
        }
    } else {
        // Everything was consumed, so the positions simply restart at 0 and nothing has to be
        // moved.
        conn->recvStart = conn->recvCursor = conn->recvEnd = 0;
    }
    // At size 16384 with 9000 bytes held, 7384 are free and the buffer doubles to 32768. A failed
    // realloc is tolerated, because the old buffer stays valid and its remaining space can still
    // be filled.
    if (conn->recvSize - conn->recvEnd < 8192 && conn->recvSize < FLQ_INPUT_CAP) {
        Int64_t newSize = (Int64_t)conn->recvSize * 2;
        if (newSize > FLQ_INPUT_CAP) {
            newSize = FLQ_INPUT_CAP;
        }
        Uint8_t *grown = (Uint8_t *)realloc(conn->recvBuffer, (size_t)newSize);
        if (grown != nullptr) {
            conn->recvBuffer = grown;
            conn->recvSize = (Int32_t)newSize;
        }
    }
    // Without free space recv would be asked for 0 bytes and return 0, which the code below would
    // treat as a possible end of stream.
    if (conn->recvEnd >= conn->recvSize) {
        // A single message fills the whole buffer at its limit.
        printfFLQExpBuffer(&conn->errorMessage, "server message exceeds the input limit of %d bytes\n",
                           conn->recvSize);
        mark_closed(conn);
        return -1;
    }

    int someread = 0;
    for (;;) {
        ssize_t nread =
            flqsecure_read(conn, conn->recvBuffer + conn->recvEnd, (size_t)(conn->recvSize - conn->recvEnd));
        if (nread > 0) {
            conn->recvEnd += (Int32_t)nread;
            someread = 1;
            // Once more than 32768 bytes are held, reading goes on while at least 8192 are free.
            // In a 65536-byte buffer, 40000 held bytes lead to another read, and 60000 end the
            // call.
            if (conn->recvEnd > 32768 && conn->recvSize - conn->recvEnd >= 8192) {
                continue;
            }
            return 1;
        }
        if (nread < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Nothing more for now: the answer is 1 if an earlier pass of the loop stored bytes,
            // otherwise 0.
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return someread;
            }
            // While no reconnection runs, an error that isNetDown accepts never gets here, because
            // the shim throws FlqNetDown instead.
            if (errno == ECONNRESET) {
                mark_closed(conn);
                return -1;
            }
            printfFLQExpBuffer(&conn->errorMessage, "could not receive data from server: %s\n",
                               strerror(errno));
            return -1;
        }
        // End of stream, or a spurious zero-length read: look once more.
        if (someread) {
            return 1;
        }
        int ready = flqReadReady(conn);
        // A socket at end of stream polls as readable, so one that is not ready returned the zero
        // without being closed.
        if (ready == 0) {
            return 0;
        }
        if (ready > 0) {
            // The second read decides: bytes mean success, a would-block error means no data yet,
            // and another zero or any other error leaves the loop and closes the connection.
            for (;;) {
                nread = flqsecure_read(conn, conn->recvBuffer + conn->recvEnd,
                                       (size_t)(conn->recvSize - conn->recvEnd));
                if (nread > 0) {
                    conn->recvEnd += (Int32_t)nread;
                    return 1;
                }
                if (nread < 0 && errno == EINTR) {
                    continue;
                }
                if (nread < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    return 0;
                }
                break;
            }
        }
        mark_closed(conn);
        return -1;
    }
}

int flqSendSome(ZQconn *conn)
{
    // Returns 0 when the buffer was drained, 1 when a non-blocking connection still has bytes
    // queued, and -1 on failure.
    if (!conn_has_socket(conn)) {
        return -1;
    }
    const Uint8_t *ptr = conn->sendBuffer;
    Int32_t len = conn->sendCount;
    while (len > 0) {
        ssize_t sent = flqsecure_write(conn, ptr, (size_t)len);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A full socket counts as zero bytes sent and falls through to the common handling
                // of a partial send below.
                sent = 0;
            } else if (errno == EPIPE || errno == ECONNRESET) {
                return -1;
            } else {
                printfFLQExpBuffer(&conn->errorMessage, "could not send data to server: %s\n",
                                   strerror(errno));
                return -1;
            }
        }
        ptr += sent;
        len -= (Int32_t)sent;
        if (len > 0) {
            if (conn->nonBlocking) {
                // Closes the gap, so that the queue starts at the front of the buffer again: after
                // 4096 of 10000 bytes went out, 5904 are moved. The regions may overlap, hence
                // memmove.
                memmove(conn->sendBuffer, ptr, (size_t)len);
                conn->sendCount = len;
                return 1;
            }
            // In blocking mode this wait has no deadline, but the cancel hook can still end it.
            if (flqWait(0, 1, conn) != 0) {
                return -1;
            }
        }
    }
    conn->sendCount = 0;
    if (conn->traceFile != nullptr) {
        fflush(conn->traceFile);
    }
    return 0;
}

int flqFlush(ZQconn *conn)
{
    // Only a drained buffer counts as flushed; bytes left queued on a non-blocking connection give
    // -1 as well.
    return flqSendSome(conn) == 0 ? 0 : -1;
}

// ---- waiting ---------------------------------------------------------------------

Int64_t flq_now_ms(void)
{
    struct timespec ts;
    // The monotonic clock is not moved by changes to the system time, so deadlines built on it
    // stay right. 2 s and 345678901 ns give 2345.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (Int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int flq_poll_once(int forRead, int forWrite, ZQconn *conn, int timeout_ms)
{
    struct pollfd pfd;
    pfd.fd = conn->socketFd;
    pfd.events = (short)((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0) | POLLPRI);
    pfd.revents = 0;
    // poll also reports errors and hang-ups that were not asked for, so a positive result does not
    // promise data; the following read or write finds out.
    return poll(&pfd, 1, timeout_ms);
}

int flq_wait_ms(int forRead, int forWrite, ZQconn *conn, Int64_t deadline_ms)
{
    if (!conn_has_socket(conn)) {
        return -1;
    }
    if (!forRead && !forWrite) {
        return 0;
    }
    // Returns 0 when the socket is ready, and -1 with a message on cancellation, timeout or a poll
    // error.
    FLQcancelHook hook = flq_cancel_hook();
    for (;;) {
        Int64_t slice = FLQ_WAIT_SLICE_MS;
        // The slice is worked out anew on each pass. A deadline 450 ms away gives waits of about
        // 200, 200 and 50 ms, and one already past gives 0, so the socket is still polled once.
        if (deadline_ms >= 0) {
            Int64_t left = deadline_ms - flq_now_ms();
            if (left < 0) {
                left = 0;
            }
            if (left < slice) {
                slice = left;
            }
        }
        int r = flq_poll_once(forRead, forWrite, conn, (int)slice);
        if (r > 0) {
            return 0;
        }
        if (r < 0) {
            if (errno == EINTR) {
                // An interrupted wait does not extend the deadline, since the next slice is again
                // measured against it.
                continue;
            }
            printfFLQExpBuffer(&conn->errorMessage, "select() failed: %s\n", strerror(errno));
            return -1;
        }
        // The hook is asked only after a slice without readiness, so a ready socket wins over both
        // cancellation and timeout.
        if (hook != nullptr && hook() != 0) {
            printfFLQExpBuffer(&conn->errorMessage, "wait canceled by the caller\n");
            return -1;
        }
        if (deadline_ms >= 0 && flq_now_ms() >= deadline_ms) {
            printfFLQExpBuffer(&conn->errorMessage, "timeout expired\n");
            return -1;
        }
    }
}

int flqWaitTimed(int forRead, int forWrite, ZQconn *conn, Int64_t finish_time)
{
    Int64_t deadline = -1;
    if (finish_time != -1) {
        // finish_time is in seconds of the system clock and is turned into a monotonic deadline: 5
        // seconds ahead becomes now + 5000 ms. A time already past becomes now, which allows a
        // single look at the socket.
        Int64_t left = finish_time - (Int64_t)time(nullptr);
        deadline = flq_now_ms() + (left > 0 ? left * 1000 : 0);
    }
    return flq_wait_ms(forRead, forWrite, conn, deadline);
}

int flqWait(int forRead, int forWrite, ZQconn *conn)
{
    return flqWaitTimed(forRead, forWrite, conn, -1);
}

static int flq_ready(ZQconn *conn, int forRead)
{
    if (conn == nullptr || conn->socketFd < 0) {
        return -1;
    }
    for (;;) {
        // The zero timeout makes this a look without waiting. Exactly one direction is asked for:
        // reading if forRead is set, otherwise writing.
        int r = flq_poll_once(forRead, !forRead, conn, 0);
        if (r >= 0) {
            return r > 0 ? 1 : 0;
        }
        if (errno != EINTR) {
            printfFLQExpBuffer(&conn->errorMessage, "select() failed: %s\n", strerror(errno));
            return -1;
        }
    }
}

int flqReadReady(ZQconn *conn)
{
    return flq_ready(conn, 1);
}

int flqWriteReady(ZQconn *conn)
{
    return flq_ready(conn, 0);
}

flqsigfunc flqsignal(int signo, flqsigfunc func)
{
    struct sigaction act;
    struct sigaction oact;
    memset(&act, 0, sizeof(act));
    act.sa_handler = func;
    sigemptyset(&act.sa_mask);
    // With SA_RESTART an interrupted system call resumes where the system allows it. SIGALRM goes
    // without, so that an alarm can break off a blocking call with EINTR.
    if (signo != SIGALRM) {
        act.sa_flags |= SA_RESTART;
    }
    if (sigaction(signo, &act, &oact) < 0) {
        return SIG_ERR;
    }
    return oact.sa_handler;
}

// ---- the channel shim ---------------------------------------------------------------

int flqsecure_initialize(void)
{
    // There is no channel state to set up: flqsecure_read and flqsecure_write go straight to recv
    // and send.
    return 0;
}

void flqsecure_destroy(void) {}

int flqsecure_open_client(ZQconn *)
{
    return 0;
}

void flqsecure_close(ZQconn *) {}

// A failed socket call with a network error ends the running entry
// operation (unless a reconnection runs); any other result goes back.
static ssize_t shim_result(ssize_t n)
{
    if (n < 0) {
        // errno is saved before isNetDown runs and put back afterwards, because the callers choose
        // their branch by it.
        int err = errno;
        if (reconnectactive == 0 && isNetDown(err)) {
            // The exception passes through the buffer functions up to the entry operation, so code
            // in between must not rely on reaching its own error return. While a reconnection
            // runs, the plain -1 goes back instead.
            throw FlqNetDown{};
        }
        errno = err;
    }
    return n;
}

ssize_t flqsecure_read(ZQconn *conn, void *ptr, size_t len)
{
    // A result of 0 passes through unchanged; flqReadData sorts out whether it means the end of
    // the stream.
    return shim_result(recv(conn->socketFd, ptr, len, 0));
}

ssize_t flqsecure_write(ZQconn *conn, const void *ptr, size_t len)
{
    return shim_result(send(conn->socketFd, ptr, len, MSG_NOSIGNAL));
}
