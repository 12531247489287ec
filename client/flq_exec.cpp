// Query execution: sending queries, collecting their results, the blocking
// FLQexec and the batch form, and the answer to network failures.
//
// Network failures: the shims throw FlqNetDown (flq_int.h); each entry
// operation catches it on its own frame, reconnects to the same server for
// up to the connection's limit (300000 ms by default), prepares again the
// statements it had prepared, and returns its failure value.  The statement
// under way is not sent again; FLQisReconnected tells the caller.
//
// Waiting for results is bounded by the connection's query time limit (one
// deadline for a whole FLQexec) and by the cancel hook.  A wait that gives
// up sends a cancel request and drops the connection: what the server sends
// afterwards could not be told apart from the next query's answer.
#include <errno.h>
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "client/flq_int.h"

// Runs queries over one connection: a send function queues the message and marks the connection
// busy, then FLQgetResult waits, reads and parses until a result is ready, and returns null once
// the connection is idle. FLQexec and FLQexec_batch are built on that pair: they switch to
// blocking mode, drain old results, send, collect, and restore the mode. Network operations run
// inside flq_entry, which supplies the failure value to return. Prepared statements are remembered
// in planMap, so that replan can create them again after a reconnect. The three flags here are
// shared by all connections.
Int32_t netdown_flag = 0;
// Set once a new connection stands, cleared when preparing the statements again fails or when
// FLQisReconnected reports it.
Int32_t reconnect_flag = 0;
// 1 only while reconnectDB is making its attempts; it is back to 0 before replan runs its batch.
Int32_t reconnectactive = 0;

// Each call overwrites netdown_flag, so an error outside this list also clears what an earlier
// call recorded.
int isNetDown(int err)
{
    switch (err) {
    case ENETDOWN:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
        netdown_flag = 1;
        return 1;
    default:
        netdown_flag = 0;
        return 0;
    }
}

// nanosleep writes the time still left back into ts, so a sleep cut short by a signal resumes with
// the remainder instead of starting over. 1500 ms becomes 1 s and 500000000 ns.
void zqwait(Int32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static bool cancel_asked(void)
{
    FLQcancelHook hook = flq_cancel_hook();
    return hook != nullptr && hook() != 0;
}

// Returns 1 when the connection is up and its statements are prepared again, else 0. The limit and
// the cancel hook are looked at before each attempt, so a limit of 0 gives up without trying. Time
// spent inside an attempt counts towards the limit.
Int32_t reconnectDB(ZQconn *conn, Int32_t limit_ms)
{
    Int64_t start = flq_now_ms();
    if (conn->socketFd >= 0) {
        flqsecure_close(conn);
        flq_drop_socket(conn);
    }
    reconnectactive = 1;
    printf("服务器端关闭，尝试重新连接，5分钟后关闭连接......\n");
    fflush(stdout);
    for (;;) {
        if (flq_now_ms() >= start + limit_ms || cancel_asked()) {
            reconnect_flag = 0;
            reconnectactive = 0;
            conn->status = ZQCONN_BAD;
            return 0;
        }
        // A failed attempt or the broken query may have left these states midway; each attempt
        // starts from idle with no partial result.
        conn->queryState = ZQASYNC_IDLE;
        conn->setenvState = ZQSETENV_IDLE;
        zqClearAsyncResult(conn);
        if (connectDBStart(conn) && connectDBComplete(conn)) {
            break;
        }
        // One attempt a second, the last one no later than the limit.
        Int64_t left = start + limit_ms - flq_now_ms();
        // With 400 ms left it sleeps 400 ms, and the check at the top of the loop then ends the
        // attempts. If the limit has already passed, left is negative and the sleep is 0.
        zqwait((Int32_t)(left < 1000 ? (left > 0 ? left : 0) : 1000));
    }
    netdown_flag = 0;
    // Set before replan, because the connection itself is already new; it is taken back below if
    // replan fails.
    reconnect_flag = 1;
    reconnectactive = 0;
    if (replan(conn) == 0) {
        return 1;
    }
    reconnect_flag = 0;
    reconnectactive = 0;
    return 0;
}

// Sends all remembered statements as one batch inside a transaction. Returns 0 on success, and
// also when there is nothing to prepare, in which case nothing is sent; otherwise it passes on the
// batch's -1.
Int32_t replan(ZQconn *conn)
{
    FLQExpBufferData sql;
    initFLQExpBuffer(&sql);
    if (sql.data == nullptr) {
        return -1;
    }
    appendFLQExpBufferStr(&sql, "BEGIN;");
    bool any = false;
    for (Uint32_t b = 0; b < conn->planMap.bucketCount; b++) {
        const FlqListNode_t *k = conn->planMap.keys[b].head;
        const FlqListNode_t *v = conn->planMap.values[b].head;
        // keys and values are parallel lists: the nth key of a bucket, the statement's text,
        // belongs to the nth value, its plan. Whoever adds or removes an entry must do it in both
        // lists at the same position.
        for (; k != nullptr && v != nullptr; k = k->next, v = v->next) {
            const FlqPlan_t *plan = (const FlqPlan_t *)v->payload;
            appendFLQExpBuffer(&sql, " PREPARE %s AS %s", plan->szName, (const char *)k->payload);
            appendFLQExpBufferChar(&sql, ';');
            any = true;
        }
    }
    Int32_t rc = 0;
    if (any) {
        appendFLQExpBufferStr(&sql, "COMMIT;");
        ZQresult *first = nullptr;
        rc = FLQexec_batch(conn, &sql, &first, nullptr, 0);
        FLQclear(first);
    }
    termFLQExpBuffer(&sql);
    return rc;
}

// Removes and frees the first entry with this name; a name not in the list changes nothing.
void del_pListPlanSql(ZQconn *conn, const char *name)
{
    FlqList_t *list = conn->pListPlanSql;
    FlqListNode_t *prev = nullptr;
    for (FlqListNode_t *node = list->head; node != nullptr; prev = node, node = node->next) {
        if (strcmp((const char *)node->payload, name) != 0) {
            continue;
        }
        if (prev == nullptr) {
            list->head = node->next;
        } else {
            prev->next = node->next;
        }
        // Without this, removing the last node would leave tail pointing at freed memory.
        if (list->tail == node) {
            list->tail = prev;
        }
        free(node->payload);
        free(node);
        list->size--;
        if (list->size == 0) {
            list->head = list->tail = nullptr;
        }
        return;
    }
}

// Takes node (whose predecessor is prev, or null) out of chain.
static void unlink_node(FlqList_t *chain, FlqListNode_t *node, FlqListNode_t *prev)
{
    if (prev == nullptr) {
        chain->head = node->next;
    } else {
        prev->next = node->next;
    }
    if (chain->tail == node) {
        chain->tail = prev;
    }
    chain->size--;
}

// Forgets every plan whose keep is 0, both here and in pListPlanSql, and gathers one DEALLOCATE
// for each. The server is asked once, after the walk, so the lists no longer hold these plans when
// the query runs.
Int32_t hmap_delete(ZQconn *conn)
{
    FLQExpBufferData sql;
    initFLQExpBuffer(&sql);
    if (sql.data == nullptr) {
        return -1;
    }
    FlqHashMap_t *map = &conn->planMap;
    for (Uint32_t b = 0; b < map->bucketCount; b++) {
        FlqListNode_t *kPrev = nullptr;
        FlqListNode_t *vPrev = nullptr;
        FlqListNode_t *k = map->keys[b].head;
        FlqListNode_t *v = map->values[b].head;
        while (k != nullptr && v != nullptr) {
            // Both successors are read first, because the nodes may be freed below.
            FlqListNode_t *kNext = k->next;
            FlqListNode_t *vNext = v->next;
            FlqPlan_t *plan = (FlqPlan_t *)v->payload;
            if (plan->keep != 0) {
                // The predecessors move on only past kept nodes; after a removal the previous kept
                // node is still the predecessor of the next one.
                kPrev = k;
                vPrev = v;
            } else {
                // The name is used here and in the next call, so the plan must not be freed before
                // both.
                appendFLQExpBuffer(&sql, "DEALLOCATE PREPARE %s;", plan->szName);
                del_pListPlanSql(conn, plan->szName);
                unlink_node(&map->keys[b], k, kPrev);
                unlink_node(&map->values[b], v, vPrev);
                free(k->payload);
                free(k);
                free(plan);
                free(v);
            }
            k = kNext;
            v = vNext;
        }
    }
    if (sql.len > 0) {
        FLQclear(FLQexec(conn, sql.data));
    }
    termFLQExpBuffer(&sql);
    return -1;
}

// ---- sending ------------------------------------------------------------------------

static bool send_checks(ZQconn *conn, const void *query)
{
    // Clears the previous error first, so a message found after a failed send belongs to this
    // call.
    resetFLQExpBuffer(&conn->errorMessage);
    if (query == nullptr) {
        printfFLQExpBuffer(&conn->errorMessage, "command string is a null pointer\n");
        return false;
    }
    if (conn->status != ZQCONN_OK) {
        printfFLQExpBuffer(&conn->errorMessage, "no connection to the server\n");
        return false;
    }
    if (conn->queryState != ZQASYNC_IDLE) {
        printfFLQExpBuffer(&conn->errorMessage, "another command is already in progress\n");
        return false;
    }
    return true;
}

// Returns 1 once the query is queued or sent, 0 on failure. The message is Q, a two-byte 0 and the
// text. A send is accepted only in the idle state, so earlier results must be taken to the end
// first.
Int32_t FLQsendQuery(ZQconn *conn, const char *query)
{
    if (conn == nullptr) {
        return 0;
    }
    return flq_entry(conn, (Int32_t)0, [&]() -> Int32_t {
        if (!send_checks(conn, query)) {
            return 0;
        }
        conn->pendingResult = nullptr;
        conn->pendingRow = nullptr;
        if (conn->nonBlocking) {
            // In non-blocking mode, bytes left from earlier calls must go out before the new
            // message is queued. The flush after queueing may leave a remainder, so its answer is
            // ignored; FLQflush can send the rest.
            if (flqFlush(conn) != 0) {
                return 0;
            }
            if (flqPutc('Q', conn) != 0 || flqPutInt(0, 2, conn) != 0 || flqPuts(query, conn) != 0) {
                handleSendFailure(conn);
                return 0;
            }
            (void)flqFlush(conn);
        } else if (flqPutc('Q', conn) != 0 || flqPutInt(0, 2, conn) != 0 || flqPuts(query, conn) != 0 ||
                   flqFlush(conn) != 0) {
            handleSendFailure(conn);
            return 0;
        }
        conn->queryState = ZQASYNC_BUSY;
        return 1;
    });
}

Int32_t FLQsendQuery2(ZQconn *conn, FLQExpBuffer query)
{
    if (conn == nullptr) {
        return 0;
    }
    return flq_entry(conn, (Int32_t)0, [&]() -> Int32_t {
        // A null buffer and a buffer without data are both refused here, so query can be
        // dereferenced below.
        if (!send_checks(conn, query != nullptr ? query->data : nullptr)) {
            return 0;
        }
        // The length goes out in four bytes, so it must fit a signed 32-bit number.
        if (query->len + 1 > (Uint64_t)INT32_MAX) {
            printfFLQExpBuffer(&conn->errorMessage, "command string is too long\n");
            return 0;
        }
        conn->pendingResult = nullptr;
        conn->pendingRow = nullptr;
        if (conn->nonBlocking && flqFlush(conn) != 0) {
            return 0;
        }
        // The length counts the text and the closing N: a text of 8 bytes is announced as 9.
        if (flqPutc('E', conn) != 0 || flqPutInt((Int64_t)query->len + 1, 4, conn) != 0 ||
            flqPutnchar(query->data, query->len, conn) != 0 || flqPutc('N', conn) != 0) {
            handleSendFailure(conn);
            return 0;
        }
        if (flqFlush(conn) != 0 && !conn->nonBlocking) {
            handleSendFailure(conn);
            return 0;
        }
        conn->queryState = ZQASYNC_BUSY;
        return 1;
    });
}

// ---- results ------------------------------------------------------------------------

// Waits for input while a query runs; false (error message set) when the
// wait failed, timed out or was cancelled.
static bool wait_for_input(ZQconn *conn)
{
    // -1 means no deadline. Otherwise the earlier of two applies: this wait's own limit and the
    // one for the whole FLQexec. With a 5000 ms limit, a wait begun 3000 ms into an FLQexec would
    // alone run to 8000, but ends at 5000.
    Int64_t deadline = -1;
    if (conn->queryTimeoutMs > 0) {
        deadline = flq_now_ms() + conn->queryTimeoutMs;
    }
    if (conn->execDeadlineMs >= 0 && (deadline < 0 || conn->execDeadlineMs < deadline)) {
        deadline = conn->execDeadlineMs;
    }
    if (flq_wait_ms(1, 0, conn, deadline) == 0) {
        return true;
    }
    if (conn->socketFd >= 0) {
        // Timed out or cancelled with the query still running on the server.
        FLQExpBufferData saved;
        // Cancelling and dropping the connection may change errorMessage, so the reason for giving
        // up is kept aside and put back afterwards.
        initFLQExpBuffer(&saved);
        if (saved.data != nullptr) {
            appendFLQExpBufferStr(&saved, conn->errorMessage.data);
        }
        (void)FLQrequestCancel(conn);
        flq_drop_socket(conn);
        if (saved.data != nullptr) {
            printfFLQExpBuffer(&conn->errorMessage, "%s", saved.data);
            termFLQExpBuffer(&saved);
        }
    }
    return false;
}

// Gives the next result, which the caller clears, or null when the query has no more. Callers must
// repeat the call until null before sending again, except when a copy begins.
ZQresult *FLQgetResult(ZQconn *conn)
{
    if (conn == nullptr) {
        return nullptr;
    }
    return flq_entry(conn, (ZQresult *)nullptr, [&]() -> ZQresult * {
        parseInput(conn);
        while (conn->queryState == ZQASYNC_BUSY) {
            if (!wait_for_input(conn) || flqReadData(conn) < 0) {
                if (conn->errorMessage.len == 0) {
                    // The read found the stream ended: say so, not nothing.
                    printfFLQExpBuffer(&conn->errorMessage, "server closed the connection unexpectedly\n");
                }
                // The failure is handed out as an error result; the idle state makes the following
                // call return null, so collecting loops end.
                saveErrorResult(conn);
                resetSQLSate(conn);
                conn->queryState = ZQASYNC_IDLE;
                return prepareAsyncResult(conn);
            }
            parseInput(conn);
        }
        ZQresult *res = nullptr;
        switch (conn->queryState) {
        case ZQASYNC_IDLE:
            break;
        case ZQASYNC_READY:
            res = prepareAsyncResult(conn);
            // Back to busy, because more results may follow; the next call parses on until another
            // is ready or the query has ended.
            conn->queryState = ZQASYNC_BUSY;
            break;
        case ZQASYNC_COPY_IN:
            // The state stays as it is, so every further call returns a copy result again. Loops
            // over results must stop on this status or they would never end.
            res = FLQmakeEmptyZQresult(conn, FENLO_COPY_IN);
            break;
        case ZQASYNC_COPY_OUT:
            res = FLQmakeEmptyZQresult(conn, FENLO_COPY_OUT);
            break;
        default:
            printfFLQExpBuffer(&conn->errorMessage, "unexpected asyncStatus: %d\n", conn->queryState);
            res = FLQmakeEmptyZQresult(conn, FENLO_FATAL_ERROR);
            resetSQLSate(conn);
            break;
        }
        return res;
    });
}

// Looks only at input already read, so a polling caller needs FLQconsumeInput first to bring in
// new bytes.
Int32_t FLQisBusy(ZQconn *conn)
{
    if (conn == nullptr) {
        return 0;
    }
    parseInput(conn);
    return conn->queryState == ZQASYNC_BUSY ? 1 : 0;
}

// An answer of 1 means the read did not fail, not that a result is ready.
Int32_t FLQconsumeInput(ZQconn *conn)
{
    if (conn == nullptr) {
        return 0;
    }
    return flq_entry(conn, (Int32_t)0, [&]() -> Int32_t {
        if (flqReadData(conn) < 0) {
            if (conn->nonBlocking && conn->socketFd >= 0) {
                (void)flqFlush(conn);
            }
            return 0;
        }
        return 1;
    });
}

// Takes and clears every result still waiting; false (mode restored) when
// a copy is in progress.
static bool exec_start(ZQconn *conn, Int32_t savedBlocking)
{
    ZQresult *res;
    while ((res = FLQgetResult(conn)) != nullptr) {
        // The status is copied because the result is gone after FLQclear.
        Int32_t status = res->status;
        FLQclear(res);
        if (status == FENLO_COPY_IN || status == FENLO_COPY_OUT) {
            printfFLQExpBuffer(&conn->errorMessage, "COPY state must be terminated first\n");
            (void)FLQsetnonblocking(conn, savedBlocking);
            return false;
        }
    }
    return true;
}

// Sets a whole-exec deadline for the life of one FLQexec.
struct ExecDeadline {
    // Kept so that the destructor can remove the deadline on every way out, including an exception
    // from a network failure.
    ZQconn *conn;
    explicit ExecDeadline(ZQconn *c) : conn(c)
    {
        c->execDeadlineMs = c->queryTimeoutMs > 0 ? flq_now_ms() + c->queryTimeoutMs : -1;
    }
    ~ExecDeadline() { conn->execDeadlineMs = -1; }
};

// Returns the last result only: for a text with two statements the first result is cleared and the
// second returned. The deadline starts before old results are drained, so that time counts too.
ZQresult *FLQexec(ZQconn *conn, const char *query)
{
    if (conn == nullptr) {
        return nullptr;
    }
    return flq_entry(conn, (ZQresult *)nullptr, [&]() -> ZQresult * {
        ExecDeadline deadline(conn);
        Int32_t savedBlocking = conn->nonBlocking;
        if (FLQsetnonblocking(conn, 0) != 0) {
            return nullptr;
        }
        if (!exec_start(conn, savedBlocking)) {
            return nullptr;
        }
        if (!FLQsendQuery(conn, query)) {
            (void)FLQsetnonblocking(conn, savedBlocking);
            return nullptr;
        }
        ZQresult *lastResult = nullptr;
        ZQresult *result;
        while ((result = FLQgetResult(conn)) != nullptr) {
            if (lastResult != nullptr) {
                // Consecutive errors are merged into the older result, so no message is lost.
                // result is then pointed at the merged one, because the steps below go on using
                // it.
                if (lastResult->status == FENLO_FATAL_ERROR && result->status == FENLO_FATAL_ERROR) {
                    flqCatenateResultError(lastResult, result->errorMessage);
                    FLQclear(result);
                    result = lastResult;
                    printfFLQExpBuffer(&conn->errorMessage, "%s",
                                       result->errorMessage != nullptr ? result->errorMessage : "");
                } else {
                    FLQclear(lastResult);
                }
            }
            lastResult = result;
            if (result->status == FENLO_MEMORY_ERROR) {
                (void)FLQrequestCancel(conn);
                (void)FLQresetStart(conn);
                break;
            }
            if (result->status == FENLO_COPY_IN || result->status == FENLO_COPY_OUT) {
                break;
            }
        }
        if (FLQsetnonblocking(conn, savedBlocking) != 0) {
            FLQclear(lastResult);
            return nullptr;
        }
        return lastResult;
    });
}

// Returns -1 if a result is a fatal error, else 0. All results are chained through next from
// *first, and the caller must clear them even after -1. *total is added to, not set, so it needs a
// starting value.
Int32_t FLQexec_batch(ZQconn *conn, FLQExpBuffer query, ZQresult **first, Int64_t *total, Int32_t mode)
{
    if (first != nullptr) {
        *first = nullptr;
    }
    if (conn == nullptr || first == nullptr || query == nullptr) {
        return -1;
    }
    return flq_entry(conn, (Int32_t)-1, [&]() -> Int32_t {
        ExecDeadline deadline(conn);
        Int32_t savedBlocking = conn->nonBlocking;
        if (FLQsetnonblocking(conn, 0) != 0) {
            return -1;
        }
        if (!exec_start(conn, savedBlocking)) {
            return -1;
        }
        zqClearAsyncResult(conn);
        Int32_t sent = mode == 1 ? FLQsendQuery2(conn, query) : FLQsendQuery(conn, query->data);
        if (!sent) {
            (void)FLQsetnonblocking(conn, savedBlocking);
            return -1;
        }
        Int32_t answer = 0;
        ZQresult *prev = nullptr;
        ZQresult *result;
        while ((result = FLQgetResult(conn)) != nullptr) {
            if (prev == nullptr) {
                *first = result;
            } else {
                prev->next = result;
            }
            // A result right after a fatal one counts as failed too, so its rows are not added to
            // the total.
            bool error =
                result->status == FENLO_FATAL_ERROR || (prev != nullptr && prev->status == FENLO_FATAL_ERROR);
            if (error) {
                answer = -1;
            } else if (strncmp(result->cmdStatus, "25", 2) == 0 || strncmp(result->cmdStatus, "21", 2) == 0) {
                // A cmdStatus of "25 3" is cut to "25", and 3 is added to the total. The cut is
                // made even when total is null.
                char *space = result->cmdStatus;
                while (*space != '\0' && *space != ' ' && *space != '\t' && *space != '\n') {
                    space++;
                }
                if (*space != '\0') {
                    *space = '\0';
                    if (total != nullptr) {
                        *total += strtoll(space + 1, nullptr, 10);
                    }
                }
            }
            prev = result;
            if (result->status == FENLO_COPY_IN || result->status == FENLO_COPY_OUT) {
                break;
            }
        }
        if (FLQsetnonblocking(conn, savedBlocking) != 0) {
            return -1;
        }
        return answer;
    });
}

// ---- notifications, modes ---------------------------------------------------------

ZQnotify *FLQnotifies(ZQconn *conn)
{
    if (conn == nullptr) {
        return nullptr;
    }
    parseInput(conn);
    FlqListNode_t *node = list_remove_head(conn->notifyQueue);
    if (node == nullptr) {
        return nullptr;
    }
    ZQnotify *notify = (ZQnotify *)node->payload;
    free(node);
    return notify;
}

void FLQfreeNotify(ZQnotify *notify)
{
    free(notify);
}

// Reading the flag clears it, so one reconnect is reported once, to whichever caller asks first.
Int32_t FLQisReconnected(void)
{
    if (reconnect_flag) {
        reconnect_flag = 0;
        return 1;
    }
    return 0;
}

Int32_t FLQsetnonblocking(ZQconn *conn, Int32_t arg)
{
    if (conn == nullptr) {
        return -1;
    }
    return flq_entry(conn, (Int32_t)-1, [&]() -> Int32_t {
        // Only 1 turns non-blocking mode on; any other value means blocking.
        Int32_t wanted = arg == 1 ? 1 : 0;
        if (wanted == conn->nonBlocking) {
            return 0;
        }
        // Bytes queued under the old mode are sent before the switch. If that fails, the mode is
        // left unchanged.
        if (conn->socketFd >= 0 && conn->sendCount > 0 && flqFlush(conn) != 0) {
            return -1;
        }
        conn->nonBlocking = wanted;
        return 0;
    });
}

Int32_t FLQisnonblocking(const ZQconn *conn)
{
    return conn != nullptr ? conn->nonBlocking : 0;
}

Int32_t FLQflush(ZQconn *conn)
{
    if (conn == nullptr) {
        return -1;
    }
    return flq_entry(conn, (Int32_t)-1, [&]() -> Int32_t { return flqFlush(conn); });
}

Int32_t FLQsendSome(ZQconn *conn)
{
    if (conn == nullptr) {
        return -1;
    }
    return flq_entry(conn, (Int32_t)-1, [&]() -> Int32_t { return flqSendSome(conn); });
}
