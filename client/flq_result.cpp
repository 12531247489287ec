// Result records: their block storage, error texts, release, and the
// accessors through which callers read status, fields and values.
//
// Storage: rows and texts are carved out of 2048-byte blocks that belong to
// the result (newest first, each starting with an 8-byte link); a request
// of 1024 bytes or more always gets a block of its own, linked behind the
// newest, so the small values that follow still share the current block.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "client/flq_int.h"

// The head of blockList is the one block that blockUsed and blockFree describe. A fresh block that
// serves 100 bytes has blockUsed 108 and blockFree 1940. As the link takes 8 bytes, the first
// piece in a block keeps the 8-byte alignment malloc gave.
#define FLQ_RESULT_BLOCK 2048
#define FLQ_RESULT_BIG 1024
#define FLQ_BLOCK_LINK 8

namespace {

const char *const fenloStatus[] = {
    "FENLO_EMPTY_QUERY",  "FENLO_COMMAND_OK",     "FENLO_TUPLES_OK",   "FENLO_COPY_OUT",     "FENLO_COPY_IN",
    "FENLO_BAD_RESPONSE", "FENLO_NONFATAL_ERROR", "FENLO_FATAL_ERROR", "FENLO_MEMORY_ERROR",
};

// One buffer shared by the whole process: each FLQoidStatus or FLQoidValue call overwrites the
// text an earlier call returned, whichever result or thread it came from.
char m_szOidStatus[24];

Uint8_t *block_next(Uint8_t *block)
{
    Uint8_t *next;
    memcpy(&next, block, sizeof(next));
    return next;
}

void block_set_next(Uint8_t *block, Uint8_t *next)
{
    memcpy(block, &next, sizeof(next));
}

} // namespace

// The record starts zeroed, so it has no blocks, rows, fields or error text. With a connection,
// the notice hook and encoding are copied in, and a status from FENLO_BAD_RESPONSE upwards also
// takes a copy of the connection's current error text. The caller releases the result with
// FLQclear.
ZQresult *FLQmakeEmptyZQresult(ZQconn *conn, Int32_t status)
{
    ZQresult *res = (ZQresult *)calloc(1, sizeof(ZQresult));
    if (res == nullptr) {
        return nullptr;
    }
    res->status = status;
    res->conn = conn;
    if (conn != nullptr) {
        res->noticeProc = conn->noticeProc;
        res->noticeArg = conn->noticeArg;
        res->clientEncoding = conn->clientEncoding;
        if (status >= FENLO_BAD_RESPONSE) {
            flqSetResultError(res, conn->errorMessage.data);
        }
    }
    return res;
}

// Returns storage that lives until the result is released and must not be freed on its own. Null
// means a null result, a request above FLQ_INPUT_CAP or no memory. Pass isBinary for anything that
// holds pointers; texts can start at any byte.
void *flqResultAlloc(ZQresult *res, size_t nBytes, int isBinary)
{
    if (res == nullptr) {
        return nullptr;
    }
    if (nBytes == 0) {
        // Zero bytes need no block: the address is a member of the result itself, so it is not
        // null and can't be mistaken for a failure.
        return &res->emptyText;
    }
    if (nBytes > (size_t)FLQ_INPUT_CAP) {
        return nullptr;
    }
    if (isBinary && res->blockList != nullptr) {
        // Descriptors and rows hold pointers: 8-aligned, not 4.
        Int32_t offset = res->blockUsed % 8;
        // With blockUsed at 13 the remainder is 5, so 3 bytes are skipped and the piece starts at
        // 16.
        if (offset != 0) {
            offset = 8 - offset;
            if (offset <= res->blockFree) {
                res->blockUsed += offset;
                res->blockFree -= offset;
            } else {
                // The padding doesn't fit, so the block is declared full. That sends a small
                // request on to a new block, where the first piece is aligned anyway.
                res->blockFree = 0;
            }
        }
    }
    if (nBytes < FLQ_RESULT_BIG && res->blockList != nullptr && (size_t)res->blockFree >= nBytes) {
        Uint8_t *space = res->blockList + res->blockUsed;
        res->blockUsed += (Int32_t)nBytes;
        res->blockFree -= (Int32_t)nBytes;
        return space;
    }
    if (nBytes < FLQ_RESULT_BIG) {
        Uint8_t *block = (Uint8_t *)malloc(FLQ_RESULT_BLOCK);
        if (block == nullptr) {
            return nullptr;
        }
        block_set_next(block, res->blockList);
        res->blockList = block;
        res->blockUsed = FLQ_BLOCK_LINK + (Int32_t)nBytes;
        res->blockFree = FLQ_RESULT_BLOCK - res->blockUsed;
        return block + FLQ_BLOCK_LINK;
    }
    Uint8_t *block = (Uint8_t *)malloc(nBytes + FLQ_BLOCK_LINK);
    if (block == nullptr) {
        return nullptr;
    }
    // The new block must take over the old successor before the head is pointed at it, or the rest
    // of the chain would be lost. The head and its two counters stay as they were.
    if (res->blockList != nullptr) {
        block_set_next(block, block_next(res->blockList));
        block_set_next(res->blockList, block);
    } else {
        block_set_next(block, nullptr);
        res->blockList = block;
        // As the only block it has to be the head, so it is marked full and the next small request
        // opens a fresh block in front of it.
        res->blockUsed = (Int32_t)(nBytes + FLQ_BLOCK_LINK);
        res->blockFree = 0;
    }
    return block + FLQ_BLOCK_LINK;
}

char *flqResultStrdup(ZQresult *res, const char *str)
{
    size_t n = strlen(str) + 1;
    char *space = (char *)flqResultAlloc(res, n, 0);
    if (space != nullptr) {
        memcpy(space, str, n);
    }
    return space;
}

// Replaces the error text with a copy held by the result; a null or empty message clears it. The
// former text stays in its block until release, so repeated calls make the result grow.
void flqSetResultError(ZQresult *res, const char *msg)
{
    if (res == nullptr) {
        return;
    }
    if (msg != nullptr && *msg != '\0') {
        res->errorMessage = flqResultStrdup(res, msg);
    } else {
        res->errorMessage = nullptr;
    }
}

void flqCatenateResultError(ZQresult *res, const char *msg)
{
    if (res == nullptr || msg == nullptr) {
        return;
    }
    // The joined text is built in a temporary buffer, because a text inside a block can't be
    // extended in place. If that buffer can't be had, the old message stays.
    FLQExpBufferData buf;
    initFLQExpBuffer(&buf);
    if (buf.data == nullptr) {
        return;
    }
    if (res->errorMessage != nullptr) {
        appendFLQExpBufferStr(&buf, res->errorMessage);
    }
    appendFLQExpBufferStr(&buf, msg);
    flqSetResultError(res, buf.data);
    termFLQExpBuffer(&buf);
}

// Stores the row pointer without copying the row, so the row has to live as long as the result. On
// 0 nothing was added and the existing rows are still valid.
int addTuple(ZQresult *res, ZQvalue *tup)
{
    if (res->ntuples >= res->rowsAllocated) {
        // Room grows 128, 256, 512 and so on. The limit below refuses 1073741824, so 536870912
        // pointers is the largest array.
        Int64_t newSize = res->rowsAllocated > 0 ? (Int64_t)res->rowsAllocated * 2 : 128;
        if (newSize > INT32_MAX / 2) {
            return 0;
        }
        ZQvalue **grown = (ZQvalue **)realloc(res->rows, (size_t)newSize * sizeof(ZQvalue *));
        if (grown == nullptr) {
            return 0;
        }
        res->rows = grown;
        res->rowsAllocated = (Int32_t)newSize;
    }
    res->rows[res->ntuples++] = tup;
    return 1;
}

// Frees this one record, which must not be null, and doesn't follow its next pointer. The row
// pointer array comes from realloc, not from the blocks, so it is freed separately.
void FLQclear_node(ZQresult *res)
{
    Uint8_t *block = res->blockList;
    while (block != nullptr) {
        // The link lies inside the block, so it has to be read before the block is freed.
        Uint8_t *next = block_next(block);
        free(block);
        block = next;
    }
    free(res->rows);
    free(res);
}

// Releases the result and all those chained after it, so pointers got from any of them are invalid
// afterwards. A result that still names a connection needs that connection to be alive, as it is
// read here.
void FLQclear(ZQresult *res)
{
    if (res == nullptr) {
        return;
    }
    if (res->conn != nullptr && res->conn->pendingResult == res) {
        // Never leave the connection pointing at freed storage.
        res->conn->pendingResult = nullptr;
        res->conn->pendingRow = nullptr;
    }
    while (res != nullptr) {
        // A result linked to itself counts as the end of the chain; following that link would free
        // it twice.
        ZQresult *next = res->next == res ? nullptr : res->next;
        FLQclear_node(res);
        res = next;
    }
}

void zqClearAsyncResult(ZQconn *conn)
{
    ZQresult *res = conn->pendingResult;
    conn->pendingResult = nullptr;
    conn->pendingRow = nullptr;
    if (res != nullptr) {
        // The connection has already let go of the result, so FLQclear has nothing left to detach.
        res->conn = nullptr;
        FLQclear(res);
    }
}

// ---- accessors --------------------------------------------------------------------

int check_field_number(const ZQresult *res, Int32_t field_num)
{
    if (res == nullptr) {
        return 0;
    }
    if (field_num < 0 || field_num >= res->nfields) {
        flq_result_notice(res, "column number %d is out of range 0..%d\n", field_num, res->nfields - 1);
        return 0;
    }
    return 1;
}

// The row is tested first, so when both numbers are bad only the row is reported.
int check_tuple_field_number(const ZQresult *res, Int32_t tup_num, Int32_t field_num)
{
    if (res == nullptr) {
        return 0;
    }
    if (tup_num < 0 || tup_num >= res->ntuples) {
        flq_result_notice(res, "row number %d is out of range 0..%d\n", tup_num, res->ntuples - 1);
        return 0;
    }
    return check_field_number(res, field_num);
}

Int32_t FLQresultStatus(const ZQresult *res)
{
    return res != nullptr ? res->status : FENLO_NONFATAL_ERROR;
}

const char *FLQresStatus(Int32_t status)
{
    if (status < 0 || status >= (Int32_t)(sizeof(fenloStatus) / sizeof(fenloStatus[0]))) {
        return "invalid ExecStatusType code";
    }
    return fenloStatus[status];
}

// The text belongs to the connection, not to a result; null means no state is recorded.
const char *FLQSQLState(const ZQconn *conn)
{
    if (conn == nullptr || conn->sqlState.data == nullptr || conn->sqlState.len == 0) {
        return nullptr;
    }
    return conn->sqlState.data;
}

const char *FLQresultErrorMessage(const ZQresult *res)
{
    return (res != nullptr && res->errorMessage != nullptr) ? res->errorMessage : "";
}

ZQresult *FLQNextResult(const ZQresult *res)
{
    return res != nullptr ? res->next : nullptr;
}

Int32_t FLQntuples(const ZQresult *res)
{
    return res != nullptr ? res->ntuples : 0;
}

Int32_t FLQnfields(const ZQresult *res)
{
    return res != nullptr ? res->nfields : 0;
}

Int32_t FLQbinaryTuples(const ZQresult *res)
{
    return res != nullptr ? res->binaryTuples : 0;
}

const char *FLQfname(const ZQresult *res, Int32_t field_num)
{
    if (!check_field_number(res, field_num) || res->fieldDescs == nullptr) {
        return nullptr;
    }
    return res->fieldDescs[field_num].dispName;
}

// Matches the converted name exactly against colName, while FLQfname returns dispName. When
// several columns share a name the lowest number wins; -1 means no match or no memory.
Int32_t FLQfnumber(const ZQresult *res, const char *field_name)
{
    if (res == nullptr || field_name == nullptr || *field_name == '\0' || res->fieldDescs == nullptr) {
        return -1;
    }
    // The conversion writes into its buffer, so it works on a copy and leaves the caller's name
    // alone.
    char *copy = strdup(field_name);
    if (copy == nullptr) {
        return -1;
    }
    lowerToUpperConvert(copy, copy);
    Int32_t found = -1;
    for (Int32_t i = 0; i < res->nfields; i++) {
        if (res->fieldDescs[i].colName != nullptr && strcmp(copy, res->fieldDescs[i].colName) == 0) {
            found = i;
            break;
        }
    }
    free(copy);
    return found;
}

Int32_t FLQftype(const ZQresult *res, Int32_t field_num)
{
    if (!check_field_number(res, field_num) || res->fieldDescs == nullptr) {
        return 0;
    }
    return res->fieldDescs[field_num].typeId;
}

Int32_t FLQfmod(const ZQresult *res, Int32_t field_num)
{
    if (!check_field_number(res, field_num) || res->fieldDescs == nullptr) {
        return 0;
    }
    return res->fieldDescs[field_num].typeMod;
}

Int32_t FLQfsize(const ZQresult *res, Int32_t field_num)
{
    if (!check_field_number(res, field_num) || res->fieldDescs == nullptr) {
        return 0;
    }
    // Three type ids have a fixed answer that overrides the descriptor: type 1114 gives 26
    // whatever its typeSize says.
    switch (res->fieldDescs[field_num].typeId) {
    case 1082:
        return 10;
    case 1114:
        return 26;
    case 1186:
        return 18;
    default:
        return res->fieldDescs[field_num].typeSize;
    }
}

const char *FLQcmdStatus(ZQresult *res)
{
    return res != nullptr ? res->cmdStatus : nullptr;
}

const char *FLQoidStatus(const ZQresult *res)
{
    m_szOidStatus[0] = '\0';
    if (res == nullptr || strncmp(res->cmdStatus, "21 ", 3) != 0) {
        return m_szOidStatus;
    }
    // The status may end before its sixth character.
    if (strnlen(res->cmdStatus, sizeof(res->cmdStatus)) < 5) {
        return m_szOidStatus;
    }
    // For "21 3 16385" the digits from offset 5 give "16385". For "21 3", only 4 characters long,
    // the length test above has already returned the empty text.
    size_t len = strspn(res->cmdStatus + 5, "0123456789");
    if (len > sizeof(m_szOidStatus) - 1) {
        len = sizeof(m_szOidStatus) - 1;
    }
    memcpy(m_szOidStatus, res->cmdStatus + 5, len);
    m_szOidStatus[len] = '\0';
    return m_szOidStatus;
}

Uint64_t FLQoidValue(const ZQresult *res)
{
    if (res == nullptr || strncmp(res->cmdStatus, "21 ", 3) != 0) {
        return 0;
    }
    // Up to 23 digits can reach strtoull, more than 64 bits hold. Clearing errno first lets the
    // caller tell an overflow, which sets ERANGE, from a real value. An empty text converts to 0.
    errno = 0;
    return strtoull(FLQoidStatus(res), nullptr, 10);
}

// Returns a pointer into the result's own cmdStatus, valid until release, or "" for other tags.
const char *FLQcmdTuples(ZQresult *res)
{
    if (res == nullptr) {
        return "";
    }
    if (strncmp(res->cmdStatus, "21", 2) != 0 && strncmp(res->cmdStatus, "20", 2) != 0 &&
        strncmp(res->cmdStatus, "25", 2) != 0) {
        return "";
    }
    // A bare two-character tag ends here, and reading from offset 3 would start past its
    // terminator.
    if (res->cmdStatus[2] == '\0') {
        flq_result_notice(res, "could not interpret result from server: %s\n", res->cmdStatus);
        return "";
    }
    char *p = res->cmdStatus + 3;
    // Only this tag has another number after the count: "21 3 16385" is cut in place to "21 3" and
    // returns "3". The rest is then hidden from later readers of cmdStatus, FLQoidStatus among
    // them, so fetch that first.
    if (strncmp(res->cmdStatus, "21", 2) == 0) {
        char *blank = strchr(p, ' ');
        if (blank != nullptr) {
            *blank = '\0';
        }
    }
    return p;
}

const char *FLQgetvalue(const ZQresult *res, Int32_t tup_num, Int32_t field_num)
{
    if (!check_tuple_field_number(res, tup_num, field_num)) {
        return nullptr;
    }
    return res->rows[tup_num][field_num].value;
}

// A length of -1 marks a null value and is reported as 0, the same as an empty text; FLQgetisnull
// tells the two apart.
Int32_t FLQgetlength(const ZQresult *res, Int32_t tup_num, Int32_t field_num)
{
    if (!check_tuple_field_number(res, tup_num, field_num)) {
        return 0;
    }
    Int32_t len = res->rows[tup_num][field_num].len;
    return len == -1 ? 0 : len;
}

// A row or column out of range also counts as null, so 1 doesn't prove that the cell exists.
Int32_t FLQgetisnull(const ZQresult *res, Int32_t tup_num, Int32_t field_num)
{
    if (!check_tuple_field_number(res, tup_num, field_num)) {
        return 1;
    }
    return res->rows[tup_num][field_num].len == -1 ? 1 : 0;
}
