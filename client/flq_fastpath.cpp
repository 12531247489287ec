// Fast-path function calls: 'F', an empty text, Int32 function id, Int32
// argument count, then per argument an Int32 length and the value.  The
// answer is messages up to 'Z'; 'V' carries either '0' (no value) or 'G',
// an Int32 length, the value and '0'.  A value longer than the caller's
// buffer (or of a length its kind cannot hold) is refused as a protocol
// error before any byte of it is stored.
#include <cstring>

#include "client/flq_int.h"

namespace {

// Reads the value of a 'G' answer into the caller's buffer; 1 done, 0
// incomplete, -1 refused (error message set).
int read_fn_value(ZQconn *conn, void *result_buf, Int32_t *result_len, Int32_t result_kind)
{
    // A return of 0 at any step leaves the cursor somewhere inside the message; FLQfn then rewinds
    // it and parses the message again from its first byte once more input has come.
    Int32_t len;
    if (flqGetInt(&len, 4, conn) != 0) {
        return 0;
    }
    // On entry *result_len is the capacity of the caller's buffer. The check needs only the length
    // word, so a 12-byte value for an 8-byte buffer is refused without waiting for its bytes.
    if (len < 0 || len > *result_len) {
        printfFLQExpBuffer(&conn->errorMessage,
                           "function result of %d bytes does not fit the buffer of %d bytes\n", len,
                           *result_len);
        return -1;
    }
    if (result_kind == 1) {
        if (flqGetnchar((char *)result_buf, (size_t)len, conn) != 0) {
            return 0;
        }
    } else if (result_kind == 2) {
        // flqGetInt answers -1 both for missing input and for a size it does not support. Without
        // this check a 3-byte value would pass for an incomplete one and be waited for.
        if (len != 2 && len != 4 && len != 8) {
            printfFLQExpBuffer(&conn->errorMessage, "function result of %d bytes is no integer\n", len);
            return -1;
        }
        Int32_t value;
        if (flqGetInt(&value, (size_t)len, conn) != 0) {
            return 0;
        }
        if (*result_len < (Int32_t)sizeof(Int32_t)) {
            printfFLQExpBuffer(&conn->errorMessage, "function result buffer of %d bytes holds no integer\n",
                               *result_len);
            return -1;
        }
        // The integer is stored as four bytes in host order; memcpy asks no alignment of the
        // caller's buffer.
        memcpy(result_buf, &value, sizeof(value));
    } else {
        if (len != 8 || *result_len < 8) {
            printfFLQExpBuffer(&conn->errorMessage, "function result of %d bytes is no 64-bit integer\n",
                               len);
            return -1;
        }
        Int64_t value;
        if (flqGetInt64(&value, conn) != 0) {
            return 0;
        }
        memcpy(result_buf, &value, sizeof(value));
    }
    *result_len = len;
    return 1;
}

// Way out for a message that cannot be parsed further. Where the next message starts is then
// unknown, so the unread input is dropped and the socket closed before the error result is handed
// back.
ZQresult *fn_protocol_error(ZQconn *conn)
{
    saveErrorResult(conn);
    resetSQLSate(conn);
    flq_discard_input(conn);
    flq_drop_socket(conn);
    return prepareAsyncResult(conn);
}

} // namespace

ZQresult *FLQfn(ZQconn *conn, Int32_t fnid, void *result_buf, Int32_t *result_len, Int32_t result_kind,
                const ZQfnArg *args, Int32_t nargs)
{
    // Tested before flq_entry, whose handler reads the connection's fields.
    if (conn == nullptr) {
        return nullptr;
    }
    // A FlqNetDown thrown below ends the call with null; the handler may reconnect, but the
    // function call is not sent again.
    return flq_entry(conn, (ZQresult *)nullptr, [&]() -> ZQresult * {
        resetFLQExpBuffer(&conn->errorMessage);
        // No result may be pending on entry, because at 'Z' a pending result is taken as the
        // outcome of this call. The null test of result_len has to stand before its dereference.
        if (conn->socketFd < 0 || conn->queryState != ZQASYNC_IDLE || conn->pendingResult != nullptr ||
            result_len == nullptr || (result_buf == nullptr && *result_len > 0) || nargs < 0) {
            printfFLQExpBuffer(&conn->errorMessage, "connection in wrong state\n");
            return nullptr;
        }
        // The head takes 10 bytes: 'F', the lone terminator of the empty text and two 4-byte
        // integers.
        bool ok = flqPutc('F', conn) == 0 && flqPuts("", conn) == 0 && flqPutInt(fnid, 4, conn) == 0 &&
                  flqPutInt(nargs, 4, conn) == 0;
        for (Int32_t i = 0; ok && i < nargs; i++) {
            const ZQfnArg &a = args[i];
            if (a.len < 0 || a.len > INT32_MAX) {
                ok = false;
                break;
            }
            ok = flqPutInt(a.len, 4, conn) == 0;
            if (!ok) {
                break;
            }
            if (a.kind == 0) {
                ok = flqPutnchar((const char *)a.u.ptr, (size_t)a.len, conn) == 0;
            } else if (a.kind == 1) {
                ok = flqPutInt(a.u.integer, (size_t)a.len, conn) == 0;
            } else {
                ok = flqPutInt(a.u.integer, 8, conn) == 0;
            }
        }
        if (!ok || flqFlush(conn) != 0) {
            handleSendFailure(conn);
            return nullptr;
        }
        // Stays an error until a 'V' has been read, so a bare 'Z' does not count as success.
        Int32_t status = FENLO_FATAL_ERROR;
        bool needInput = false;
        // One deadline covers the whole exchange, however many messages arrive; -1 waits without a
        // limit.
        Int64_t deadline = conn->queryTimeoutMs > 0 ? flq_now_ms() + conn->queryTimeoutMs : -1;
        for (;;) {
            if (needInput) {
                if (flq_wait_ms(1, 0, conn, deadline) != 0 || flqReadData(conn) < 0) {
                    saveErrorResult(conn);
                    resetSQLSate(conn);
                    return prepareAsyncResult(conn);
                }
            }
            // Set before parsing, so that a continue below, taken when a message is incomplete,
            // leads to a read first. The rewind then makes the next pass start that message
            // afresh.
            needInput = true;
            conn->recvCursor = conn->recvStart;
            char id;
            if (flqGetc(&id, conn) != 0) {
                continue;
            }
            switch (id) {
            case 'A':
                if (getNotify(conn) != 0) {
                    continue;
                }
                break;
            case 'N':
                if (getNotice(conn) != 0) {
                    continue;
                }
                break;
            case 'E':
                if (flqGets(&conn->sqlState, conn) != 0 || flqGets(&conn->errorMessage, conn) != 0) {
                    continue;
                }
                saveErrorResult(conn);
                status = FENLO_FATAL_ERROR;
                break;
            case 'V': {
                char c;
                if (flqGetc(&c, conn) != 0) {
                    continue;
                }
                if (c == 'G') {
                    int r = read_fn_value(conn, result_buf, result_len, result_kind);
                    if (r == 0) {
                        continue;
                    }
                    if (r < 0) {
                        return fn_protocol_error(conn);
                    }
                    if (flqGetc(&c, conn) != 0) {
                        continue;
                    }
                }
                // At this point c is either the byte right after 'V' or, when a value was read,
                // the byte behind that value; both must be '0'.
                if (c != '0') {
                    printfFLQExpBuffer(&conn->errorMessage, "protocol error: id=0x%x\n",
                                       (unsigned)(Uint8_t)c);
                    return fn_protocol_error(conn);
                }
                status = FENLO_COMMAND_OK;
                break;
            }
            case 'Z':
                // 'Z' is consumed before returning, so the next operation starts at a message
                // boundary.
                flq_consume(conn);
                if (conn->pendingResult != nullptr) {
                    return prepareAsyncResult(conn);
                }
                return FLQmakeEmptyZQresult(conn, status);
            default:
                // The extent of an unknown message cannot be told, so it cannot be skipped.
                printfFLQExpBuffer(&conn->errorMessage, "protocol error: id=0x%x\n", (unsigned)(Uint8_t)id);
                return fn_protocol_error(conn);
            }
            // Reached by the breaks, that is, after a message was parsed to its end. Moving
            // recvStart past it keeps a later rewind from reading it twice; the next message may
            // already be buffered, so no read is forced.
            flq_consume(conn);
            needInput = false;
        }
    });
}
