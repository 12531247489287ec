// The server messages: parseInput turns whole messages of the input buffer
// into result records, notices and notifications.
//
// A message is read from its start with the parse cursor; when any part of
// it is missing the parser stops and reads it again from its start once
// more input has arrived.  Every length read from the server is checked
// (64-bit arithmetic, then FLQ_INPUT_CAP) before it sizes anything.  A
// message that leaves the stream out of step (an unknown type, data before
// a row description, a length beyond the cap) makes an error result and
// closes the connection.
#include <cstdlib>
#include <cstring>

#include "client/flq_int.h"

namespace {

// The field count above which a row description is not believed.
constexpr Int32_t kMaxFields = 32767;

} // namespace

// Empties the code left by an earlier message. The callers in this file build their error result
// first and reset afterwards.
void resetSQLSate(ZQconn *conn)
{
    resetFLQExpBuffer(&conn->sqlState);
}

// Turns the connection's current error text into the pending result. A second error is appended to
// the first, so neither text is lost; any other pending result, including rows already received,
// is given up in favour of the error.
void saveErrorResult(ZQconn *conn)
{
    if (conn->pendingResult != nullptr && conn->pendingResult->status == FENLO_FATAL_ERROR &&
        conn->pendingResult->errorMessage != nullptr) {
        flqCatenateResultError(conn->pendingResult, conn->errorMessage.data);
        return;
    }
    zqClearAsyncResult(conn);
    conn->pendingResult = FLQmakeEmptyZQresult(conn, FENLO_FATAL_ERROR);
}

// Hands the pending result to the caller, who owns it from then on, and leaves the connection with
// none. If nothing is pending, the caller gets a fatal error result instead.
ZQresult *prepareAsyncResult(ZQconn *conn)
{
    ZQresult *res = conn->pendingResult;
    conn->pendingResult = nullptr;
    // The row under construction lives in the storage of the result being handed over, so the
    // pointer must not outlive this call.
    conn->pendingRow = nullptr;
    if (res != nullptr) {
        // The connection's message is made to agree with the result: its text for an error, empty
        // for a success.
        printfFLQExpBuffer(&conn->errorMessage, "%s", res->errorMessage != nullptr ? res->errorMessage : "");
    } else {
        res = FLQmakeEmptyZQresult(conn, FENLO_FATAL_ERROR);
        resetSQLSate(conn);
    }
    return res;
}

// When a send fails, the server may already have said why. Everything still readable is taken in
// first and then parsed, so that its last message can become the error; the loop ends at a closed
// socket or when a read brings nothing.
void handleSendFailure(ZQconn *conn)
{
    while (conn->socketFd >= 0 && flqReadData(conn) > 0) {
    }
    parseInput(conn);
}

// Gives up on a stream that can no longer be followed. The caller must have set errorMessage
// already, since saveErrorResult takes its text from there. The state becomes ready, not idle, so
// the error result can still be collected after the socket is gone.
void flq_protocol_failure(ZQconn *conn)
{
    saveErrorResult(conn);
    resetSQLSate(conn);
    flq_discard_input(conn);
    conn->queryState = ZQASYNC_READY;
    flq_drop_socket(conn);
}

// Replaces whatever was pending with an out-of-memory result and drops the buffered input. Unlike
// flq_protocol_failure it does not drop the socket.
static void memory_failure(ZQconn *conn)
{
    zqClearAsyncResult(conn);
    printfFLQExpBuffer(&conn->errorMessage, "out of memory\n");
    conn->pendingResult = FLQmakeEmptyZQresult(conn, FENLO_MEMORY_ERROR);
    resetSQLSate(conn);
    conn->queryState = ZQASYNC_READY;
    flq_discard_input(conn);
    flq_notice(conn, "out of memory\n");
}

// Reads the code and the text of a notice and passes the text to the notice callback. The callback
// runs only once the message is whole, so a message read again after -1 is not reported twice. The
// text is freed right after the call, so a callback that wants to keep it must copy it.
int getNotice(ZQconn *conn)
{
    if (flqGets(&conn->sqlState, conn) != 0) {
        return -1;
    }
    FLQExpBufferData work;
    initFLQExpBuffer(&work);
    if (work.data == nullptr) {
        return -1;
    }
    if (flqGets(&work, conn) != 0) {
        termFLQExpBuffer(&work);
        return -1;
    }
    if (conn->noticeProc != nullptr) {
        conn->noticeProc(conn->noticeArg, work.data);
    }
    termFLQExpBuffer(&work);
    return 0;
}

// Reads a process id and a name and appends them to the notification queue. Nothing is allocated
// or queued before both parts have arrived, so a repeated read leaves no duplicate.
int getNotify(ZQconn *conn)
{
    Int32_t be_pid;
    if (flqGetInt(&be_pid, 4, conn) != 0 || flqGets(&conn->scratch, conn) != 0) {
        return -1;
    }
    size_t nameLen = conn->scratch.len;
    // One block holds the record and, directly behind it, the name with its terminator. A single
    // free of the record therefore releases both.
    ZQnotify *notify = (ZQnotify *)malloc(sizeof(ZQnotify) + nameLen + 1);
    if (notify == nullptr) {
        return 0; // dropped: the message is consumed all the same
    }
    notify->name = (char *)(notify + 1);
    memcpy(notify->name, conn->scratch.data, nameLen + 1);
    notify->backendPid = be_pid;
    FlqListNode_t *node = list_node_create(notify);
    if (node == nullptr) {
        free(notify);
        return 0;
    }
    list_append_node(conn->notifyQueue, node);
    return 0;
}

// Reads the field descriptors of a 'T' (or, with the parameter form, 'p')
// message into a new result; the result becomes pending when whole.
static int read_descriptions(ZQconn *conn, bool params)
{
    ZQresult *result = FLQmakeEmptyZQresult(conn, FENLO_TUPLES_OK);
    if (result == nullptr) {
        return -1;
    }
    Int32_t nfields;
    if (flqGetInt(&nfields, 2, conn) != 0) {
        // On missing input the new result is thrown away and -1 returned; the next pass starts
        // over with a fresh one.
        FLQclear(result);
        return -1;
    }
    if (nfields > kMaxFields) {
        FLQclear(result);
        printfFLQExpBuffer(&conn->errorMessage, "server sent a row description of %d fields\n", nfields);
        flq_protocol_failure(conn);
        // Zero although it failed: -1 would mean that more input is awaited, and none could mend
        // this message. The error result is already pending.
        return 0;
    }
    // Each descriptor takes at least this many bytes: wait for them before
    // allocating, so a description that arrives slowly is not sized again
    // and again.
    const Int64_t minBytes = params ? 1 + 4 * 3 + 2 + 4 + 2 : 1 + 4 + 4 + 2 + 4;
    // A column takes at least 15 bytes: the flag byte, four empty strings of one terminator each,
    // and 4 + 2 + 4 bytes of numbers. A description of 100 columns is thus not started before 1500
    // bytes are there; a parameter takes at least 21. The product is formed in 64 bits.
    if (flq_input_left(conn) < (Int64_t)nfields * minBytes) {
        FLQclear(result);
        return -1;
    }
    result->nfields = nfields;
    if (nfields > 0) {
        result->fieldDescs = (ZQattDesc *)flqResultAlloc(result, (size_t)nfields * sizeof(ZQattDesc), 1);
        if (result->fieldDescs == nullptr) {
            FLQclear(result);
            memory_failure(conn);
            return 0;
        }
        // The parameter form fills only some members, so the rest must start as zero and null.
        memset(result->fieldDescs, 0, (size_t)nfields * sizeof(ZQattDesc));
    }
    for (Int32_t i = 0; i < nfields; i++) {
        ZQattDesc *d = &result->fieldDescs[i];
        if (!params) {
            char flag;
            Int32_t typid, typlen, typmod;
            if (flqGetc(&flag, conn) != 0 || flqGets(&conn->scratch, conn) != 0) {
                FLQclear(result);
                return -1;
            }
            // The two top bits of the byte are separate flags: 0xC0 sets both, 0x40 only flag2.
            // The cast keeps a signed char from being widened with its sign.
            d->flag1 = ((Uint8_t)flag & 0x80) ? 1 : 0;
            d->flag2 = ((Uint8_t)flag & 0x40) ? 1 : 0;
            d->colName = flqResultStrdup(result, conn->scratch.data);
            // Three more strings follow the name in this order, and each must be read even if
            // unused, or the numbers behind them would be taken from the wrong place.
            char **texts[3] = {&d->dispName, &d->text3, &d->text4};
            for (char **t : texts) {
                if (flqGets(&conn->scratch, conn) != 0) {
                    FLQclear(result);
                    return -1;
                }
                *t = flqResultStrdup(result, conn->scratch.data);
            }
            if (flqGetInt(&typid, 4, conn) != 0 || flqGetInt(&typlen, 2, conn) != 0 ||
                flqGetInt(&typmod, 4, conn) != 0) {
                FLQclear(result);
                return -1;
            }
            d->typeId = typid;
            // The size travels in two bytes, and the cast restores its sign, so 65535 becomes -1.
            d->typeSize = (Int32_t)(Int16_t)typlen;
            d->typeMod = typmod;
        } else {
            // z, e and f are read only to step over their bytes; nothing of them is kept.
            Int32_t a, b, c, e, f;
            char y, z;
            if (flqGets(&conn->scratch, conn) != 0 || flqGetInt(&a, 4, conn) != 0 ||
                flqGetInt(&b, 4, conn) != 0 || flqGetInt(&c, 4, conn) != 0 || flqGetc(&y, conn) != 0 ||
                flqGetc(&z, conn) != 0 || flqGetInt(&e, 4, conn) != 0 || flqGetInt(&f, 2, conn) != 0) {
                FLQclear(result);
                return -1;
            }
            d->colName = flqResultStrdup(result, conn->scratch.data);
            d->typeId = a;
            d->typeSize = b;
            d->typeMod = c;
            d->flag1 = y == 'y' ? 1 : 0;
        }
        if (d->colName == nullptr) {
            FLQclear(result);
            memory_failure(conn);
            return 0;
        }
    }
    // Set only here, so an incomplete description never becomes visible as a pending result.
    conn->pendingResult = result;
    return 0;
}

int getRowDescriptions(ZQconn *conn)
{
    return read_descriptions(conn, false);
}

int receive_param_description(ZQconn *conn)
{
    return read_descriptions(conn, true);
}

// Reads one row: a bitmap with one bit per column, then a length and the bytes of each column that
// is present. parseInput must have checked that a tuples result is pending. -1 stands both for
// missing input and for a failure already recorded by the helpers; the caller stops in either
// case.
int getAnotherTuple(ZQconn *conn, int binary)
{
    ZQresult *result = conn->pendingResult;
    Int32_t nfields = result->nfields;
    result->binaryTuples = binary;
    // The row array outlives an incomplete pass, so this is skipped when the same message is read
    // again.
    if (conn->pendingRow == nullptr) {
        if (nfields > 0) {
            conn->pendingRow = (ZQvalue *)flqResultAlloc(result, (size_t)nfields * sizeof(ZQvalue), 1);
            if (conn->pendingRow == nullptr) {
                memory_failure(conn);
                return -1;
            }
            // A null value pointer marks a column that has no storage yet, which the loop below
            // relies on.
            memset(conn->pendingRow, 0, (size_t)nfields * sizeof(ZQvalue));
        } else {
            // A row without columns still needs a pointer that is not null. No element is read
            // through it here, since the loop below does not run.
            conn->pendingRow = (ZQvalue *)&result->emptyText;
        }
    }
    ZQvalue *tup = conn->pendingRow;
    // Rounded up to whole bytes, so 9 columns take 2. The local array covers 512 columns; wider
    // rows use the heap, and every way out below has to free that block.
    size_t nbytes = ((size_t)nfields + 7) / 8;
    Uint8_t std_bitmap[64];
    Uint8_t *bitmap = std_bitmap;
    if (nbytes > sizeof(std_bitmap)) {
        bitmap = (Uint8_t *)malloc(nbytes);
        if (bitmap == nullptr) {
            memory_failure(conn);
            return -1;
        }
    }
    int rc = 0;
    if (flqGetnchar((char *)bitmap, nbytes, conn) != 0) {
        rc = -1;
    }
    for (Int32_t i = 0; rc == 0 && i < nfields; i++) {
        // The highest bit comes first: column 0 is 0x80 of byte 0, and column 10 is 0x20 of byte
        // 1.
        bool present = (bitmap[i / 8] & (0x80 >> (i % 8))) != 0;
        if (!present) {
            // A column marked absent has no length or bytes in the message. The length -1 tells it
            // apart from an empty value, which has 0, while the pointer still leads to readable
            // text.
            tup[i].value = &result->emptyText;
            tup[i].len = -1;
            continue;
        }
        Int32_t vlen;
        if (flqGetInt(&vlen, 4, conn) != 0) {
            rc = -1;
            break;
        }
        Int64_t len = (Int64_t)vlen;
        // In the text form the length counts its own four bytes, so 9 announces 5 bytes of value.
        // The binary form counts the value alone.
        if (!binary) {
            len -= 4;
        }
        if (len < 0) {
            len = 0;
        }
        // The test comes before any storage is requested and before len is narrowed to 32 bits
        // further down.
        if (len > FLQ_INPUT_CAP) {
            printfFLQExpBuffer(&conn->errorMessage,
                               "server sent a value of %lld bytes, above the limit of %d\n", (long long)len,
                               FLQ_INPUT_CAP);
            if (bitmap != std_bitmap) {
                free(bitmap);
            }
            flq_protocol_failure(conn);
            return -1;
        }
        // Storage taken on an earlier, incomplete pass is reused; its
        // length must be the one the message gives now.
        if (tup[i].value == nullptr || tup[i].len != (Int32_t)len) {
            tup[i].value = (char *)flqResultAlloc(result, (size_t)len + 1, binary);
            if (tup[i].value == nullptr) {
                if (bitmap != std_bitmap) {
                    free(bitmap);
                }
                memory_failure(conn);
                return -1;
            }
        }
        // Recorded before the bytes are read: if they are not all there yet, the next pass finds a
        // matching length and uses the same storage again.
        tup[i].len = (Int32_t)len;
        if (len > 0 && flqGetnchar(tup[i].value, (size_t)len, conn) != 0) {
            rc = -1;
            break;
        }
        // The extra byte allocated above holds this terminator, in binary values too. It is not
        // part of len.
        tup[i].value[len] = '\0';
    }
    if (bitmap != std_bitmap) {
        free(bitmap);
    }
    if (rc != 0) {
        return -1;
    }
    if (!addTuple(result, tup)) {
        memory_failure(conn);
        return -1;
    }
    // Without this the next row would be written over the one just added.
    conn->pendingRow = nullptr;
    return 0;
}

// Handles buffered messages one after another until one is incomplete or the state forbids going
// on. A return from inside the loop skips flq_consume, so a message still in the buffer is met
// again by the next call. Notifications and notices are taken in any state but copy-out; the other
// types depend on the state.
void parseInput(ZQconn *conn)
{
    for (;;) {
        // What follows in this state is copy data, which must not be read as messages.
        if (conn->queryState == ZQASYNC_COPY_OUT) {
            return;
        }
        // Goes back to the start of the message, undoing whatever an incomplete pass had read of
        // it.
        conn->recvCursor = conn->recvStart;
        char id;
        if (flqGetc(&id, conn) != 0) {
            return;
        }
        if (id == 'A') {
            if (getNotify(conn) != 0) {
                return;
            }
        } else if (id == 'N') {
            if (getNotice(conn) != 0) {
                return;
            }
        } else if (conn->queryState != ZQASYNC_BUSY) {
            // A result is waiting to be collected or a copy is under way, so the message stays in
            // the buffer until the state changes.
            if (conn->queryState != ZQASYNC_IDLE) {
                return;
            }
            // No query is running that the error could belong to, so it is reported like a notice.
            if (id == 'E') {
                if (getNotice(conn) != 0) {
                    return;
                }
            } else {
                flq_notice(conn, "message type 0x%02x arrived from server while idle\n",
                           (unsigned)(Uint8_t)id);
                // The length of an unknown message cannot be told, so there is no next message to
                // skip to and all buffered input goes.
                flq_discard_input(conn);
                return;
            }
        } else {
            switch (id) {
            case 'C':
                if (flqGets(&conn->scratch, conn) != 0) {
                    return;
                }
                // After a query with rows the tuples result is already pending and only receives
                // the status text; a command without rows gets its result here.
                if (conn->pendingResult == nullptr) {
                    conn->pendingResult = FLQmakeEmptyZQresult(conn, FENLO_COMMAND_OK);
                    if (conn->pendingResult == nullptr) {
                        memory_failure(conn);
                        return;
                    }
                    // The number comes from an earlier 'c' message. Zero is not copied and leaves
                    // the new result as it was made.
                    if (conn->commandValue != 0) {
                        conn->pendingResult->commandValue = conn->commandValue;
                    }
                }
                // Text longer than cmdStatus is cut to fit and still terminated.
                snprintf(conn->pendingResult->cmdStatus, sizeof(conn->pendingResult->cmdStatus), "%s",
                         conn->scratch.data);
                conn->queryState = ZQASYNC_READY;
                break;
            case 'E':
                // Both parts are read straight into the connection's buffers, and saveErrorResult
                // then takes the text from there. Rows received before the error are dropped with
                // their result.
                if (flqGets(&conn->sqlState, conn) != 0 || flqGets(&conn->errorMessage, conn) != 0) {
                    return;
                }
                saveErrorResult(conn);
                conn->queryState = ZQASYNC_READY;
                break;
            case 'Z':
                // The server is done with the query. Only this message brings the connection back
                // to idle here.
                conn->queryState = ZQASYNC_IDLE;
                break;
            case 'I': {
                char c;
                if (flqGetc(&c, conn) != 0) {
                    return;
                }
                if (c != '\0') {
                    flq_notice(conn,
                               "unexpected character %c following empty query response (\"I\" message)\n", c);
                }
                // An empty query gets its own status only when neither a result nor an error text
                // is there to report.
                if (conn->pendingResult == nullptr && conn->errorMessage.len == 0) {
                    conn->pendingResult = FLQmakeEmptyZQresult(conn, FENLO_EMPTY_QUERY);
                }
                conn->queryState = ZQASYNC_READY;
                break;
            }
            case 'K': {
                Int32_t pid, key;
                // Both numbers are read before either is stored, so an incomplete message cannot
                // leave a new process id beside an old key.
                if (flqGetInt(&pid, 4, conn) != 0 || flqGetInt(&key, 4, conn) != 0) {
                    return;
                }
                conn->backendPid = pid;
                conn->cancelKey = key;
                break;
            }
            case 'P':
                // The string is not used, but it has to be read so that the cursor ends up behind
                // the message.
                if (flqGets(&conn->scratch, conn) != 0) {
                    return;
                }
                break;
            case 'T':
                if (conn->pendingResult != nullptr) {
                    // The pending result is handed out first; 'T' starts the next.
                    conn->queryState = ZQASYNC_READY;
                    return;
                }
                if (getRowDescriptions(conn) != 0) {
                    return;
                }
                break;
            case 'D':
            case 'B':
                // The status is tested as well, because the pending result may be an error or a
                // command result, to which no row may be added.
                if (conn->pendingResult == nullptr || conn->pendingResult->status != FENLO_TUPLES_OK) {
                    flq_notice(conn,
                               id == 'D'
                                   ? "server sent data (\"D\" message) without prior row description (\"T\" "
                                     "message)\n"
                                   : "server sent binary data (\"B\" message) without prior row description "
                                     "(\"T\" message)\n");
                    printfFLQExpBuffer(&conn->errorMessage,
                                       "server sent data without prior row description\n");
                    flq_protocol_failure(conn);
                    return;
                }
                if (getAnotherTuple(conn, id == 'B') != 0) {
                    return;
                }
                break;
            case 'G':
            case 'g':
                // The message itself is consumed; the next turn of the loop then stops at any
                // message other than a notice or notification.
                conn->queryState = ZQASYNC_COPY_IN;
                break;
            case 'H':
                // The loop goes round once more, so this message is consumed before the state
                // check stops it. The buffer then starts at the first byte of copy data.
                conn->queryState = ZQASYNC_COPY_OUT;
                break;
            case 'c': {
                Int32_t value;
                if (flqGetInt(&value, 4, conn) != 0) {
                    return;
                }
                // Kept on the connection until a 'C' message builds the result, so 'c' must come
                // before it to have an effect.
                conn->commandValue = value;
                break;
            }
            case 'p':
                if (conn->pendingResult != nullptr) {
                    // As for 'T': the pending result goes first.
                    conn->queryState = ZQASYNC_READY;
                    return;
                }
                if (receive_param_description(conn) != 0) {
                    return;
                }
                break;
            default:
                printfFLQExpBuffer(&conn->errorMessage,
                                   "unexpected response from server; first received character was \"%c\"\n",
                                   id);
                // The type decides how a message is laid out, so the end of an unknown one cannot
                // be found and the connection cannot go on.
                flq_protocol_failure(conn);
                return;
            }
        }
        // Only messages that were dealt with arrive here. This moves the start of the input past
        // them, and the next turn reads from there.
        flq_consume(conn);
    }
}
