// Feeds server bytes to the client library's message reader: the input is
// cut into pieces by its first byte (so messages arrive split anywhere) and
// parsed after each piece as a query's answer would be, then the results
// are read through every accessor.  A crash, a hang, a read past the input
// or a leak is a finding; an error result is an expected answer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "client/flq_int.h"

namespace {

void Quiet(void *, const char *) {}

void ReadAll(ZQresult *res)
{
    for (Int32_t i = 0; i < FLQntuples(res); i++) {
        for (Int32_t j = 0; j < FLQnfields(res); j++) {
            const char *v = FLQgetvalue(res, i, j);
            Int32_t len = FLQgetlength(res, i, j);
            if (v != nullptr && len > 0) {
                volatile char last = v[len - 1];
                (void)last;
            }
            (void)FLQgetisnull(res, i, j);
        }
    }
    for (Int32_t j = 0; j < FLQnfields(res); j++) {
        (void)FLQfname(res, j);
        (void)FLQfsize(res, j);
    }
    (void)FLQcmdTuples(res);
    (void)FLQoidValue(res);
    (void)FLQresultErrorMessage(res);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    size_t piece = (size_t)data[0] % 64 + 1;
    data++;
    size--;
    ZQconn *conn = makeEmptyZQconn();
    if (conn == nullptr) {
        return 0;
    }
    FLQsetNoticeProcessor(conn, Quiet, nullptr);
    conn->status = ZQCONN_OK;
    conn->queryState = ZQASYNC_BUSY;
    size_t at = 0;
    while (at < size) {
        size_t n = size - at < piece ? size - at : piece;
        if (flq_feed_input(conn, data + at, n) != 0) {
            break;
        }
        at += n;
        // Take results as FLQgetResult would, without a socket to wait on.
        for (int guard = 0; guard < 1000; guard++) {
            parseInput(conn);
            if (conn->queryState != ZQASYNC_READY) {
                break;
            }
            ZQresult *res = prepareAsyncResult(conn);
            conn->queryState = ZQASYNC_BUSY;
            ReadAll(res);
            FLQclear(res);
        }
        if (conn->queryState == ZQASYNC_IDLE || conn->queryState == ZQASYNC_COPY_IN ||
            conn->queryState == ZQASYNC_COPY_OUT) {
            conn->queryState = ZQASYNC_BUSY;
        }
    }
    ZQnotify *n;
    while ((n = FLQnotifies(conn)) != nullptr) {
        FLQfreeNotify(n);
    }
    freeZQconn(conn);
    return 0;
}
