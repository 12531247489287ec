// Server messages parsed into results: null bitmaps, value lengths, merged
// errors, empty queries, command-status texts, result storage, integer
// framing, and the printing formats for a table of results.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "client/flq_int.h"
#include "os/bytes.h"
#include "tests/support/zq_server.h"

namespace {

using Msg = zqtest::ZqMsg;

// Builds server messages byte by byte and feeds them to the parser with no socket, then checks the
// results, notices and printed text. Describe and Row produce the messages, Feed holds the
// connection record and its input, and Printed collects what a printing function writes. A test
// pushes bytes, takes the finished result and clears it. The parser stops while a result is
// pending, so input left over is parsed only after Take and another parseInput. The connection's
// query state decides whether a message is an answer, a notice or copy data.
Msg Describe(const std::vector<std::string> &names)
{
    Msg m;
    m.c('T').i16((uint16_t)names.size());
    for (const std::string &n : names) {
        // The name fills the first two texts. The 16-bit 0xFFFF is the field size, which FLQfsize
        // gives back as -1.
        m.c(0).s(n).s(n).s("").s("").i32(25).i16(0xFFFF).i32(0xFFFFFFFF);
    }
    return m;
}

// A text row; a null entry is absent from the bitmap.
Msg Row(const std::vector<const char *> &values)
{
    Msg m;
    m.c('D');
    // One bit for each field, rounded up to whole bytes: 8 fields need 1 byte, 9 need 2.
    std::string bitmap((values.size() + 7) / 8, '\0');
    for (size_t i = 0; i < values.size(); i++) {
        if (values[i] != nullptr) {
            // Bits run from the highest down: field 0 is 0x80 of the first byte and field 8 is
            // 0x80 of the second.
            bitmap[i / 8] = (char)(bitmap[i / 8] | (0x80 >> (i % 8)));
        }
    }
    m.raw(bitmap);
    for (const char *v : values) {
        if (v != nullptr) {
            // The length counts its own four bytes, so "12345" is sent as 9. Null fields send
            // nothing, which is why the bitmap has to be right.
            m.i32((uint32_t)strlen(v) + 4).raw(v);
        }
    }
    return m;
}

// A connection without a socket whose input the test supplies.
struct Feed {
    ZQconn *conn;
    std::string notices;
    Feed()
    {
        conn = makeEmptyZQconn();
        // While busy, the parser treats messages as the answer to a statement; when idle it would
        // turn them into notices.
        conn->queryState = ZQASYNC_BUSY;
        // The processor keeps the address of this object's notices member, so a Feed must stay
        // where it was built and not be copied.
        FLQsetNoticeProcessor(
            conn, [](void *arg, const char *text) { *(std::string *)arg += text; }, &notices);
    }
    ~Feed() { freeZQconn(conn); }
    // Parses as far as the input allows; an incomplete message stays buffered for the next Push.
    // The assertion ends only this function, not the calling test.
    void Push(const std::string &bytes)
    {
        ASSERT_EQ(flq_feed_input(conn, bytes.data(), bytes.size()), 0);
        parseInput(conn);
    }
    // Hands the result to the caller, who must clear it. The state goes back to busy so that a
    // following parseInput can continue, but nothing is parsed here.
    ZQresult *Take()
    {
        ZQresult *res = prepareAsyncResult(conn);
        conn->queryState = ZQASYNC_BUSY;
        return res;
    }
};

std::string Printed(const std::function<void(FILE *)> &fn)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    fn(f);
    // The stream sets buf and len for good only when closed, so they are read after this. The
    // buffer then has to be freed by hand.
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

} // namespace

TEST(FlqResult, NineFieldsHaveATwoByteBitmap)
{
    Feed f;
    std::vector<std::string> names;
    std::vector<const char *> values;
    for (int i = 0; i < 9; i++) {
        names.push_back("c" + std::to_string(i));
        // The ninth value is the null one, so its bit lies alone in the second bitmap byte; a
        // one-byte bitmap would shift everything after it.
        values.push_back(i < 8 ? "v" : nullptr);
    }
    f.Push(Describe(names).b + Row(values).b + Msg().c('C').s("20 1").b);
    ZQresult *res = f.Take();
    ASSERT_EQ(FLQntuples(res), 1);
    EXPECT_STREQ(FLQgetvalue(res, 0, 7), "v");
    // A null reads as an empty text, so only FLQgetisnull tells the two apart.
    EXPECT_STREQ(FLQgetvalue(res, 0, 8), "");
    EXPECT_EQ(FLQgetisnull(res, 0, 8), 1);
    EXPECT_EQ(FLQgetlength(res, 0, 8), 0);
    EXPECT_EQ(FLQgetisnull(res, 0, 7), 0);
    // Field 9 does not exist, and a field out of range is reported as null.
    EXPECT_EQ(FLQgetisnull(res, 0, 9), 1);
    FLQclear(res);
}

TEST(FlqResult, ValueLengthsBelowFourAreEmptyNotNull)
{
    Feed f;
    Msg row;
    // 0xC0 marks both fields as present. Length 4 covers only itself, leaving no data; length 1 is
    // less than its own size and must be taken as empty, not as a negative count.
    row.c('D').c((char)0xC0).i32(4).i32(1);
    f.Push(Describe({"a", "b"}).b + row.b + Msg().c('C').s("20 1").b);
    ZQresult *res = f.Take();
    ASSERT_EQ(FLQntuples(res), 1);
    for (int j = 0; j < 2; j++) {
        EXPECT_STREQ(FLQgetvalue(res, 0, j), "");
        EXPECT_EQ(FLQgetisnull(res, 0, j), 0);
    }
    FLQclear(res);
}

TEST(FlqResult, MessagesSplitAnywhereParseTheSame)
{
    std::string all = Describe({"n"}).b + Row({"12345"}).b + Row({"6"}).b + Msg().c('C').s("20 2").c('Z').b;
    // Tries every cut that leaves bytes on both sides, with a new connection each time so that no
    // state carries over.
    for (size_t cut = 1; cut < all.size(); cut++) {
        Feed f;
        f.Push(all.substr(0, cut));
        f.Push(all.substr(cut));
        ASSERT_EQ(f.conn->queryState, ZQASYNC_READY) << cut;
        ZQresult *res = f.Take();
        ASSERT_EQ(FLQntuples(res), 2) << cut;
        EXPECT_STREQ(FLQgetvalue(res, 0, 0), "12345");
        EXPECT_STREQ(FLQgetvalue(res, 1, 0), "6");
        FLQclear(res);
    }
}

TEST(FlqResult, PendingErrorCollectsLaterErrors)
{
    Feed f;
    f.Push(Msg().c('E').s("42000").s("first\n").b);
    EXPECT_EQ(f.conn->queryState, ZQASYNC_READY);
    // A read that fails while the error is pending adds its text to it.
    printfFLQExpBuffer(&f.conn->errorMessage, "second\n");
    saveErrorResult(f.conn);
    ZQresult *res = f.Take();
    EXPECT_EQ(FLQresultStatus(res), FENLO_FATAL_ERROR);
    EXPECT_STREQ(FLQresultErrorMessage(res), "first\nsecond\n");
    EXPECT_STREQ(FLQerrorMessage(f.conn), "first\nsecond\n");
    EXPECT_STREQ(FLQSQLState(f.conn), "42000");
    FLQclear(res);
    // An empty-query message after the error makes no result of its own.
    f.Push(Msg().c('I').c(0).b);
    // The state still becomes ready although no result exists, so reaching ready does not
    // guarantee a pending result.
    EXPECT_EQ(f.conn->queryState, ZQASYNC_READY);
    EXPECT_EQ(f.conn->pendingResult, nullptr);
}

TEST(FlqResult, EmptyQueryAloneMakesAnEmptyQueryResult)
{
    Feed f;
    f.Push(Msg().c('I').c(0).b);
    ZQresult *res = f.Take();
    EXPECT_EQ(FLQresultStatus(res), FENLO_EMPTY_QUERY);
    FLQclear(res);
}

TEST(FlqResult, RowDescriptionWhilePendingIsParsedForTheNextResult)
{
    Feed f;
    // The first result has no completion message; the second description ends it. The parser
    // leaves that description unread so its fields cannot overwrite the first result's.
    f.Push(Describe({"a"}).b + Row({"1"}).b + Describe({"b"}).b + Row({"2"}).b + Msg().c('C').s("20 1").b);
    EXPECT_EQ(f.conn->queryState, ZQASYNC_READY);
    ZQresult *first = f.Take();
    EXPECT_STREQ(FLQfname(first, 0), "a");
    // Must come after Take: with the first result still pending, the second description would stay
    // unread.
    parseInput(f.conn);
    ZQresult *second = f.Take();
    EXPECT_STREQ(FLQfname(second, 0), "b");
    EXPECT_STREQ(FLQgetvalue(second, 0, 0), "2");
    EXPECT_STREQ(FLQcmdStatus(second), "20 1");
    FLQclear(first);
    FLQclear(second);
}

TEST(FlqResult, ProtocolViolationsBecomeErrorResults)
{
    // The huge value is declared as 0x7FFFFFF0 = 2147483632 bytes; less the four of the length
    // itself, that gives the 2147483628 in the message. The field count 0xFFFF is read as
    // unsigned, so it appears as 65535, not -1.
    struct {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"unknown type", "Yxyz", "unexpected response from server; first received character was \"Y\"\n"},
        {"row before description", Row({"1"}).b, "server sent data without prior row description\n"},
        {"huge value", Describe({"a"}).b + Msg().c('D').c((char)0x80).i32(0x7FFFFFF0).b,
         "server sent a value of 2147483628 bytes, above the limit of 67108864\n"},
        {"huge field count", Msg().c('T').i16(0xFFFF).b, "server sent a row description of 65535 fields\n"},
    };
    for (const auto &c : cases) {
        Feed f;
        f.Push(c.bytes);
        ASSERT_EQ(f.conn->queryState, ZQASYNC_READY) << c.name;
        ZQresult *res = f.Take();
        EXPECT_EQ(FLQresultStatus(res), FENLO_FATAL_ERROR) << c.name;
        EXPECT_STREQ(FLQresultErrorMessage(res), c.message) << c.name;
        // The remaining input is thrown away. After a violation the message boundaries are
        // unknown, so bytes such as "xyz" must not be read as further messages.
        EXPECT_EQ(f.conn->recvStart, f.conn->recvEnd) << c.name;
        EXPECT_EQ(FLQstatus(f.conn), ZQCONN_BAD) << c.name;
        FLQclear(res);
    }
}

TEST(FlqResult, IdleMessagesAreNotices)
{
    Feed f;
    f.conn->queryState = ZQASYNC_IDLE;
    f.Push(Msg().c('E').s("01000").s("late error\n").b);
    EXPECT_EQ(f.notices, "late error\n");
    f.Push(Msg().c('C').s("x").b);
    // 0x43 is the letter C. With no statement running, a completion message has no result to join,
    // so it is reported and consumed.
    EXPECT_NE(f.notices.find("message type 0x43 arrived from server while idle"), std::string::npos);
    EXPECT_EQ(f.conn->recvStart, f.conn->recvEnd);
}

TEST(FlqResult, CommandStatusTexts)
{
    ZQresult *res = FLQmakeEmptyZQresult(nullptr, FENLO_COMMAND_OK);
    struct {
        const char *status;
        const char *tuples;
        const char *after;
    } cases[] = {
        {"25 7", "7", "25 7"},
        {"21 5 1", "5", "21 5"},
        {"20", "", "20"},
        {"ALTER", "", "ALTER"},
    };
    for (const auto &c : cases) {
        snprintf(res->cmdStatus, sizeof(res->cmdStatus), "%s", c.status);
        // FLQcmdTuples edits the status in place: "21 5 1" gives "5" and leaves "21 5". It
        // therefore runs before the status is checked, and the text is written again for each
        // case.
        EXPECT_STREQ(FLQcmdTuples(res), c.tuples) << c.status;
        EXPECT_STREQ(FLQcmdStatus(res), c.after) << c.status;
    }
    snprintf(res->cmdStatus, sizeof(res->cmdStatus), "21 1 123456 x");
    // Takes the third word up to the next space, so the trailing "x" is left out.
    EXPECT_STREQ(FLQoidStatus(res), "123456");
    EXPECT_EQ(FLQoidValue(res), 123456u);
    snprintf(res->cmdStatus, sizeof(res->cmdStatus), "21 ");
    EXPECT_STREQ(FLQoidStatus(res), "");
    EXPECT_STREQ(FLQresStatus(9), "invalid ExecStatusType code");
    EXPECT_STREQ(FLQresStatus(2), "FENLO_TUPLES_OK");
    EXPECT_EQ(FLQresultStatus(nullptr), 6);
    FLQclear(res);
}

TEST(FlqResult, FieldNumberByNameFollowsQuoting)
{
    Feed f;
    f.Push(Describe({"COL", "col"}).b + Msg().c('C').s("20 0").b);
    ZQresult *res = f.Take();
    // Unquoted names are folded to upper case, so col finds COL at 0. Quotes keep the case as
    // written and find the second field.
    EXPECT_EQ(FLQfnumber(res, "col"), 0);
    EXPECT_EQ(FLQfnumber(res, "\"col\""), 1);
    EXPECT_EQ(FLQfnumber(res, "nope"), -1);
    EXPECT_EQ(FLQfnumber(res, ""), -1);
    EXPECT_EQ(FLQfsize(res, 0), -1);
    FLQclear(res);
}

TEST(FlqResult, BigValuesGetTheirOwnBlock)
{
    ZQresult *res = FLQmakeEmptyZQresult(nullptr, FENLO_TUPLES_OK);
    void *small1 = flqResultAlloc(res, 10, 0);
    Uint8_t *current = res->blockList;
    // Too large to share a block. Its own block is linked behind the newest, so the free space
    // there stays in use and small2 lands directly after small1's 10 bytes.
    void *big = flqResultAlloc(res, 1500, 0);
    EXPECT_EQ(res->blockList, current); // the newest block stays the newest
    void *small2 = flqResultAlloc(res, 10, 0);
    EXPECT_EQ((char *)small2, (char *)small1 + 10);
    EXPECT_NE(big, nullptr);
    // A request for no bytes gives the result's shared empty text, so the pointer must never be
    // freed on its own.
    EXPECT_EQ(flqResultAlloc(res, 0, 0), &res->emptyText);
    FLQclear(res);
}

TEST(FlqFraming, IntegersAndTexts)
{
    Feed f;
    f.conn->queryState = ZQASYNC_COPY_OUT; // keep the parser away
    const char bytes[] = {'\x80', '\x01', 0, 0, 0, 1, 0, 0, 0, 2, 'a', 'b'};
    ASSERT_EQ(flq_feed_input(f.conn, bytes, sizeof(bytes)), 0);
    Int32_t v;
    ASSERT_EQ(flqGetInt(&v, 2, f.conn), 0);
    // 0x8001 read as two bytes is 32769: the value is unsigned and must not come out negative.
    EXPECT_EQ(v, 32769);
    ASSERT_EQ(flqGetInt(&v, 8, f.conn), 0);
    // The eight bytes hold 1 in the high half and 2 in the low half; only the low half is
    // returned.
    EXPECT_EQ(v, 2);
    EXPECT_EQ(flqGetInt(&v, 3, f.conn), -1);
    EXPECT_NE(f.notices.find("integer of size 3 not supported by flqGetInt"), std::string::npos);
    Int32_t cursor = f.conn->recvCursor;
    // Two bytes without a terminator remain. A failed read puts the cursor back, so the same data
    // can be read again once more has arrived.
    EXPECT_EQ(flqGets(&f.conn->scratch, f.conn), -1);
    EXPECT_EQ(f.conn->recvCursor, cursor);
    EXPECT_EQ(flqGetInt(&v, 4, f.conn), -1);
    EXPECT_EQ(f.conn->recvCursor, cursor);
    EXPECT_EQ(fnet_ntohl64(fnet_htonl64(0x0102030405060708ull)), 0x0102030405060708ull);
    EXPECT_EQ(flqReadData(f.conn), -1);
    EXPECT_STREQ(FLQerrorMessage(f.conn), "connection not open\n");
}

TEST(FlqEscape, StringsAndBytes)
{
    char out[16];
    // The quote and the backslash are both doubled, so three bytes become five. The output needs
    // room for twice the input plus a terminator.
    EXPECT_EQ(FLQescapeString(out, "a'\\", 3), 5u);
    EXPECT_STREQ(out, "a''\\\\");
    // A zero byte inside the text is refused, and the output is emptied so that no partial text
    // can be used.
    EXPECT_EQ(FLQescapeString(out, "a\0b", 3), (size_t)-1);
    EXPECT_STREQ(out, "");

    size_t size = 0;
    const Uint8_t ff = 0xFF;
    char *esc = FLQescapeBytea(&ff, 1, &size);
    // 0xFF is 377 in octal, written after two backslashes. That makes five characters, and the
    // size of 6 includes the terminator.
    EXPECT_STREQ(esc, "\\\\377");
    EXPECT_EQ(size, 6u);
    free(esc);

    size_t len = 0;
    Uint8_t *raw = FLQunescapeBytea((const Uint8_t *)"\\101x\\'", &len);
    ASSERT_NE(raw, nullptr);
    // Octal 101 is 65, the letter A, and the escaped quote loses its backslash, leaving three
    // bytes.
    EXPECT_EQ(std::string((char *)raw, len), "Ax'");
    free(raw);
}

namespace {

ZQresult *PrintFixture(Feed &f)
{
    f.Push(Describe({"id", "name"}).b + Row({"1", "ann"}).b + Row({"22", nullptr}).b +
           Msg().c('C').s("20 2").b);
    return f.Take();
}

} // namespace

TEST(FlqPrint, FormatsOfTheTableOfOptions)
{
    Feed f;
    ZQresult *res = PrintFixture(f);
    // The options are set by position. Across the cases the second number turns on alignment, the
    // third the frame, the fourth HTML and the fifth the expanded form.
    struct {
        const char *name;
        FLQprintOpt opt;
        const char *expected;
    } cases[] = {
        {"aligned",
         {1, 1, 0, 0, 0, 0, "|", nullptr, nullptr, nullptr},
         "id|name\n--+----\n 1|ann \n22|    \n(2 rows)\n\n"},
        {"aligned framed",
         {1, 1, 1, 0, 0, 0, "|", nullptr, nullptr, nullptr},
         "+----+------+\n"
         "| id | name |\n"
         "+----+------+\n"
         "|  1 | ann  |\n"
         "+----+------+\n"
         "| 22 |      |\n"
         "+----+------+\n"
         "(2 rows)\n\n"},
        {"unaligned",
         {1, 0, 0, 0, 0, 0, ",", nullptr, nullptr, nullptr},
         "id,name\n-------\n1,ann\n22,\n(2 rows)\n\n"},
        {"expanded",
         {1, 1, 0, 0, 1, 0, "|", nullptr, nullptr, nullptr},
         "Field| Value\n-- RECORD 0 --\nid  | 1\nname| ann\n-- RECORD 1 --\nid  | 22\n(2 rows)\n\n"},
        {"html",
         {1, 0, 0, 1, 0, 0, "", "border=1", "T", nullptr},
         "<table border=1><caption align=high>T</caption>\n"
         "<tr><th align=right>id</th><th align=right>name</th></tr>\n"
         "<tr><td align=right>1</td><td align=right>ann</td></tr>\n"
         "<tr><td align=right>22</td><td align=right></td></tr>\n"
         "</table>\n"},
    };
    for (const auto &c : cases) {
        // A null prints as blank space or an empty cell, but the expanded form drops its line, so
        // record 1 shows only its id.
        EXPECT_EQ(Printed([&](FILE *out) { FLQprint(out, res, &c.opt); }), c.expected) << c.name;
    }
    // Headers replaced by the caller's names; an empty one keeps the field's.
    const char *names[] = {"", "who", nullptr};
    FLQprintOpt renamed = {1, 0, 0, 0, 0, 0, ";", nullptr, nullptr, names};
    EXPECT_EQ(Printed([&](FILE *out) { FLQprint(out, res, &renamed); }),
              "id;who\n------\n1;ann\n22;\n(2 rows)\n\n");
    FLQclear(res);
}

TEST(FlqPrint, DisplayAndPrintTuples)
{
    Feed f;
    ZQresult *res = PrintFixture(f);
    // Two separate functions with layouts of their own: here the columns are padded to the widest
    // value, while FLQprintTuples below pads to the width it is given and, with 0, not at all.
    EXPECT_EQ(Printed([&](FILE *out) { FLQdisplayTuples(res, out, 1, "|", 1, 0); }),
              "id|name|\n--|----|\n1 |ann |\n22|    |\n\nQuery returned 2 rows.\n");
    EXPECT_EQ(Printed([&](FILE *out) { FLQprintTuples(res, out, 1, 1, 4); }),
              " id   name\n 1    ann \n 22       \n");
    std::string dashes(29, '-');
    EXPECT_EQ(Printed([&](FILE *out) { FLQprintTuples(res, out, 1, 0, 0); }),
              dashes + "\n| id| name|\n" + dashes + "\n| 1| ann|\n" + dashes + "\n| 22| |\n" + dashes + "\n");
    FLQclear(res);
}

TEST(FlqCopy, LinesOutOfTheInputBuffer)
{
    Feed f;
    char buf[16];
    EXPECT_EQ(FLQgetlineAsync(f.conn, buf, sizeof(buf)), -1); // not in copy-out
    f.conn->queryState = ZQASYNC_COPY_OUT;
    // 17 bytes: 3 for the first line, 11 for the second and 3 for the end marker.
    ASSERT_EQ(flq_feed_input(f.conn, "ab\n0123456789\n\\.\n", 17), 0);
    EXPECT_EQ(FLQgetlineAsync(f.conn, buf, sizeof(buf)), 3);
    EXPECT_EQ(std::string(buf, 3), "ab\n");
    // A line longer than the buffer comes in pieces that keep 3 bytes back.
    EXPECT_EQ(FLQgetlineAsync(f.conn, buf, 3), 0);
    // Of 8 bytes, 3 are held back, so 5 characters come out. The next call continues in mid-line,
    // and only a newline at the end tells the caller that the line is complete.
    EXPECT_EQ(FLQgetlineAsync(f.conn, buf, 8), 5);
    EXPECT_EQ(std::string(buf, 5), "01234");
    EXPECT_EQ(FLQgetlineAsync(f.conn, buf, sizeof(buf)), 6);
    EXPECT_EQ(std::string(buf, 6), "56789\n");
    // The three bytes left are the end marker, which the next call consumes and answers with -1
    // instead of returning as data. The same -1 is given outside copy-out, as at the start.
    EXPECT_EQ(f.conn->recvEnd - f.conn->recvStart, 3);
    EXPECT_EQ(FLQgetlineAsync(f.conn, buf, sizeof(buf)), -1); // the end marker
    EXPECT_EQ(f.conn->recvEnd - f.conn->recvStart, 0);
    EXPECT_EQ(FLQendcopy(nullptr), 0);
    EXPECT_EQ(FNETEndImport(nullptr), 1);
    f.conn->queryState = ZQASYNC_IDLE;
    EXPECT_EQ(FLQendcopy(f.conn), 1);
    EXPECT_STREQ(FLQerrorMessage(f.conn), "no COPY in progress\n");
}

TEST(FlqResult, ParameterDescriptionWhilePendingWaitsForTheNextResult)
{
    Feed f;
    Msg param;
    // Here the type, size and modifier are 1, 2 and 3, each sent in four bytes, unlike the
    // two-byte size in a row description. Distinct values reveal any mix-up.
    param.c('p').i16(1).s("x").i32(1).i32(2).i32(3).c('y').c('n').i32(4).i16(5);
    f.Push(Describe({"a"}).b + Row({"1"}).b + param.b);
    ASSERT_EQ(f.conn->queryState, ZQASYNC_READY);
    ZQresult *first = f.Take();
    EXPECT_STREQ(FLQgetvalue(first, 0, 0), "1");
    // The parameter description stayed in the input while the first result was pending; only now
    // does it become a result of its own.
    parseInput(f.conn);
    ZQresult *second = f.Take();
    EXPECT_EQ(FLQnfields(second), 1);
    EXPECT_EQ(FLQftype(second, 0), 1);
    EXPECT_EQ(FLQfsize(second, 0), 2);
    EXPECT_EQ(FLQfmod(second, 0), 3);
    EXPECT_EQ(FLQfnumber(second, "\"x\""), 0);
    FLQclear(first);
    FLQclear(second);
}

TEST(FlqResult, SlowRowDescriptionIsNotSizedBeforeItsBytesArrive)
{
    Feed f;
    // Announces 1000 fields and sends none. Building the result at once would let a short message
    // claim memory for fields that may never come.
    f.Push(Msg().c('T').i16(1000).b);
    EXPECT_EQ(f.conn->pendingResult, nullptr);
    EXPECT_EQ(f.conn->queryState, ZQASYNC_BUSY);
    EXPECT_EQ(f.conn->recvStart, 0); // nothing consumed: parsed again later
}
