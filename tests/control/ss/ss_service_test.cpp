// Storage service: states and codes, the three stores, the compressed
// object format (checked with a zlib reader of the test's own) and the
// continuation of an object by a later stage.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <random>
#include <string>
#include <thread>

#include "src/control/ss/ss_service.h"
#include "tests/control/ss/ss_test_blocks.h"
#include "tests/support/temp_home.h"

namespace {

// Runs the storage service through whole sessions: initialize, begin a transaction, create or open
// an object, send or get data, close, end the transaction, terminate. The helpers begin, send,
// write_object and end wrap that order, and most tests then compare the bytes on disk, so the
// writer is judged apart from the service's own reader. Compressed parts go through inflate_all
// and check_compressed_layout, which use zlib directly. The tests share g_ctx and the service's
// own state, so each has to end terminated; TearDown sees to that when a test stops halfway.
constexpr Uint32_t kPiece = SS_IO_BUFFER_SIZE;

char g_ctx[SS_CONTEXT_SIZE];

// Leaves the service clean whatever a test did.
class SSTest : public testing::Test {
protected:
    void TearDown() override
    {
        // A failed ASSERT leaves a test with its object still open, so the teardown goes from the
        // inside out: object, transaction, service. The codes are ignored because a test that ran
        // to its end has already done all three.
        SSCloseObject(g_ctx);
        SSEndTxn(g_ctx, SS_TXN_FAILURE);
        SSTerminate();
    }
    TempHome home{"ss"};
};

std::string random_bytes(size_t n, unsigned seed)
{
    // The C++ standard fixes the output of mt19937 for a given seed, so the bytes are the same on
    // every run and a failure can be repeated.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto &c : s)
        c = (char)(rng() & 0xFF);
    return s;
}

// Page-like data: repetitive structure with some variation, compressible.
std::string page_like(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    // In each 8192 bytes the first 64 are random and the others hold i / 97 cut to 0..63, which
    // gives runs of up to 97 equal bytes. The seed changes only the random 64.
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i % 8192) < 64 ? rng() & 0xFF : (i / 97) & 0x3F);
    return s;
}

// ASSERT macros need a function that returns void, and a failure here leaves only this helper: the
// calling test goes on with its next line.
void begin(Int32_t nType)
{
    ASSERT_EQ(SSInitialize(nType, g_ctx, nullptr), SS_OK);
    ASSERT_EQ(SSBeginTxn(g_ctx), SS_OK);
}

void end()
{
    // EXPECT, not ASSERT, so that the service is terminated even when ending the transaction
    // fails.
    EXPECT_EQ(SSEndTxn(g_ctx, SS_TXN_SUCCESS), SS_OK);
    EXPECT_EQ(SSTerminate(), SS_OK);
}

void send(const std::string &s, Bool32_t bCompress, size_t nChunk = 1 << 20)
{
    // Sends at most nChunk bytes a call: 5 MiB go in five calls of 1 MiB, 300000 bytes in one. An
    // empty string makes no call at all.
    for (size_t i = 0; i < s.size(); i += nChunk) {
        Uint32_t n = (Uint32_t)std::min(nChunk, s.size() - i), taken = 0;
        ASSERT_EQ(SSSendData(g_ctx, s.data() + i, n, &taken, bCompress), SS_OK);
        // Nothing is sent again after a short count, so a call has to take all of its n bytes.
        ASSERT_EQ(taken, n);
    }
}

// Writes an object: the first block raw, then the rest with bCompress.
void write_object(const std::string &path, const std::string &block1, const std::string &rest,
                  Bool32_t bCompress)
{
    // A complete session of its own: call it only while the service is terminated, since a second
    // SSInitialize gives SS_ERR_INITIALIZED.
    begin(SS_TYPE_FILE);
    ASSERT_EQ(SSCreateObject(g_ctx, path.c_str(), 0, bCompress), SS_OK);
    send(block1, FALSE);
    if (!rest.empty())
        send(rest, bCompress);
    ASSERT_EQ(SSCloseObject(g_ctx), SS_OK);
    end();
}

// The test's own reader of the compressed part: one zlib stream; returns
// the data and the stream's length in bytes.
std::string inflate_all(const std::string &part, size_t *pStreamLen)
{
    // The zeroed struct leaves zalloc, zfree and opaque null, which makes zlib use its default
    // allocators.
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = (Bytef *)part.data();
    z.avail_in = (uInt)part.size();
    std::string out;
    char buf[65536];
    int rc;
    // Each pass offers an empty 64 KiB buffer and keeps what was filled. Any code but Z_OK ends
    // the loop, so a cut-off stream fails the check instead of looping for ever. total_in stops at
    // the stream's last byte and so leaves the padding out.
    do {
        z.next_out = (Bytef *)buf;
        z.avail_out = sizeof(buf);
        rc = inflate(&z, Z_NO_FLUSH);
        EXPECT_TRUE(rc == Z_OK || rc == Z_STREAM_END) << rc;
        out.append(buf, sizeof(buf) - z.avail_out);
    } while (rc == Z_OK);
    *pStreamLen = z.total_in;
    inflateEnd(&z);
    return out;
}

// Checks the layout of a compressed object and returns its later blocks.
std::string check_compressed_layout(const std::string &file, Uint32_t dwFirst)
{
    std::string part = file.substr(dwFirst);
    size_t nStream = 0;
    std::string data = inflate_all(part, &nStream);
    // k full pieces, then r bytes, 0 < r <= 4 MiB, r a multiple of 512.
    EXPECT_GT(part.size(), 0u);
    // A part of exactly 4 MiB gives r = 4 MiB rather than 0; one of 9 MiB + 512 gives r = 1 MiB +
    // 512.
    size_t r = part.size() % kPiece == 0 ? kPiece : part.size() % kPiece;
    EXPECT_EQ(r % 512, 0u);
    // The padding: 1 to 512 zero bytes after the stream, unless the last
    // piece is a whole 4 MiB.
    size_t nPad = part.size() - nStream;
    if (r == kPiece && nPad == 0)
        return data;
    // A stream of 1000 bytes takes 24 bytes of padding to reach 1024; one of 1024 takes 512 and
    // the part is 1536 long.
    EXPECT_GE(nPad, 1u);
    EXPECT_LE(nPad, 512u);
    EXPECT_EQ(part.find_first_not_of('\0', nStream), std::string::npos);
    return data;
}

} // namespace

// One walk through the states, where each line relies on the state the lines before it left;
// moving a call changes the code it gets.
TEST_F(SSTest, StatesAndCodes)
{
    Uint32_t taken = 0;
    char buf[16];
    EXPECT_EQ(SSBeginTxn(g_ctx), SS_ERR_NOT_INITIALIZED);
    EXPECT_EQ(SSCreateObject(g_ctx, "x", 0, FALSE), SS_ERR_NOT_INITIALIZED);
    EXPECT_EQ(SSSendData(g_ctx, buf, 1, &taken, FALSE), SS_ERR_NOT_INITIALIZED);
    // A refused type leaves the service uninitialized, as the successful SSInitialize two lines on
    // shows.
    EXPECT_EQ(SSInitialize(4), SS_ERR_BAD_TYPE);
    EXPECT_EQ(SSInitialize(0), SS_ERR_BAD_TYPE);
    EXPECT_EQ(SSInitialize(SS_TYPE_FILE), SS_OK);
    EXPECT_EQ(SSInitialize(SS_TYPE_FILE), SS_ERR_INITIALIZED);
    EXPECT_EQ(SSCreateObject(g_ctx, "x", 0, FALSE), SS_ERR_NO_TXN);
    EXPECT_EQ(SSGetData(g_ctx, buf, 1, &taken, FALSE), SS_ERR_NO_TXN);
    EXPECT_EQ(SSEndTxn(g_ctx, SS_TXN_SUCCESS), SS_OK); // no transaction: nothing to do
    EXPECT_EQ(SSBeginTxn(g_ctx), SS_OK);
    EXPECT_EQ(SSGetSessionMode(), SS_MODE_BEGUN);
    EXPECT_EQ(SSBeginTxn(g_ctx), SS_ERR_IN_TXN);
    EXPECT_EQ(SSCreateObject(g_ctx, nullptr, 0, FALSE), SS_ERR_NULL_ARG);
    // No object is open here, yet the answer is the null argument: that check comes before the one
    // for an object, which the same call with good pointers meets below.
    EXPECT_EQ(SSSendData(g_ctx, nullptr, 1, &taken, FALSE), SS_ERR_NULL_ARG);
    EXPECT_EQ(SSSendData(g_ctx, buf, 1, nullptr, FALSE), SS_ERR_NULL_ARG);
    EXPECT_EQ(SSSendData(g_ctx, buf, 1, &taken, FALSE), SS_ERR_NO_OBJECT);
    EXPECT_EQ(SSGetData(g_ctx, buf, 1, &taken, FALSE), SS_ERR_NO_OBJECT);
    EXPECT_EQ(SSOpenObject(g_ctx, home.Join("missing").c_str(), FALSE), SS_ERR_OPEN_READ);
    EXPECT_FALSE(SSObjectIsOpen());
    // After a failed read open the mode forbids a write open.
    EXPECT_EQ(SSCreateObject(g_ctx, home.Join("new").c_str(), 0, FALSE), SS_ERR_CANNOT_OPEN);
    EXPECT_EQ(SSEndTxn(g_ctx, SS_TXN_FAILURE), SS_OK);
    EXPECT_EQ(SSGetSessionMode(), SS_MODE_NO_TXN);
    EXPECT_EQ(SSDeleteObject(), SS_OK);
    EXPECT_EQ(SSTerminate(), SS_OK);
    // Terminating twice is no error, and TearDown depends on it after every test that has called
    // end().
    EXPECT_EQ(SSTerminate(), SS_OK);
    EXPECT_EQ(SSGetStoreType(), 0);
}

TEST_F(SSTest, NbuStoreAcceptsAnObjectButRefusesItsData)
{
    begin(SS_TYPE_NBU);
    EXPECT_EQ(SSCreateObject(g_ctx, "anything", 0, TRUE), SS_OK);
    // Starts at 9 so that the zero checked below proves the refused sends wrote the count.
    Uint32_t taken = 9;
    EXPECT_EQ(SSSendData(g_ctx, "abc", 3, &taken, FALSE), SS_ERR_NO_OBJECT);
    EXPECT_EQ(SSSendData(g_ctx, "abc", 3, &taken, TRUE), SS_ERR_NO_OBJECT);
    EXPECT_EQ(taken, 0u);
    EXPECT_EQ(SSCloseObject(g_ctx), SS_OK);
    end();
}

TEST_F(SSTest, UncompressedFileIsTheStreamAsSentAndReadsBackWhole)
{
    const std::string path = home.Join("a/b/plain.bk"); // folders are made
    const std::string data = random_bytes(300000, 1);
    write_object(path, first_block(1024), data, FALSE);
    EXPECT_EQ(home.Read("a/b/plain.bk"), first_block(1024) + data);
    EXPECT_EQ(home.Mode("a/b/plain.bk") & 0777, 0600);

    begin(SS_TYPE_FILE);
    ASSERT_EQ(SSOpenObject(g_ctx, path.c_str(), TRUE), SS_OK);
    // Room for 100 bytes more than the object holds: 301124 are asked for and 301024 come back, so
    // the short count marks the end.
    std::string back(1024 + data.size() + 100, '\0');
    Uint32_t got = 0;
    ASSERT_EQ(SSGetData(g_ctx, back.data(), (Uint32_t)back.size(), &got, FALSE), SS_OK);
    EXPECT_EQ(got, 1024 + data.size()); // a short count only at the end
    back.resize(got);
    EXPECT_EQ(back, first_block(1024) + data);
    // Reading at the end is SS_OK with a count of 0, not an error; the read loops below stop on
    // that.
    ASSERT_EQ(SSGetData(g_ctx, back.data(), 10, &got, FALSE), SS_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(SSCloseObject(g_ctx), SS_OK);
    end();
}

TEST_F(SSTest, CreatingOverAnExistingFileFailsAndKeepsIt)
{
    home.Write("exists.bk", "keep me");
    begin(SS_TYPE_FILE);
    EXPECT_EQ(SSCreateObject(g_ctx, home.Join("exists.bk").c_str(), 0, TRUE), SS_ERR_OPEN_WRITE);
    EXPECT_FALSE(SSObjectIsOpen());
    // The refused create does not spoil the transaction: end() still expects both of its calls to
    // succeed.
    end();
    EXPECT_EQ(home.Read("exists.bk"), "keep me");
}

TEST_F(SSTest, CompressedObjectHasRawFirstBlockThenOnePaddedZlibStream)
{
    const std::string path = home.Join("c.bk");
    const std::string block1 = first_block(1536);
    const std::string rest = page_like(3 << 20, 2);
    write_object(path, block1, rest, TRUE);
    const std::string file = home.Read("c.bk");
    ASSERT_GT(file.size(), block1.size());
    EXPECT_EQ(file.substr(0, block1.size()), block1);
    EXPECT_EQ(check_compressed_layout(file, 1536), rest);
    // zlib header of level 1: 78 01.
    EXPECT_EQ((unsigned char)file[1536], 0x78);
    EXPECT_EQ((unsigned char)file[1537], 0x01);
}

TEST_F(SSTest, CompressedPartIsWrittenInFullFourMiBPieces)
{
    const std::string rest = random_bytes(9 << 20, 3); // barely compressible
    write_object(home.Join("big.bk"), first_block(512), rest, TRUE);
    const std::string file = home.Read("big.bk");
    // 9 MiB of random bytes hardly shrink, so the part holds two whole 4 MiB pieces and a shorter
    // last one.
    size_t nPart = file.size() - 512;
    EXPECT_GE(nPart / kPiece, 2u);
    EXPECT_EQ(check_compressed_layout(file, 512), rest);
}

TEST_F(SSTest, StreamLengthOnA512BoundaryGetsAWhole512BytesOfPadding)
{
    // Incompressible data makes the stream's length grow byte by byte with the
    // input, so some length in 512 consecutive sizes ends on a boundary.
    const std::string base = random_bytes(5000 + 512, 4);
    bool bFound = false;
    for (size_t n = 5000; n < 5000 + 512 && !bFound; n++) {
        // A new name for each size, because creating over an existing file is refused.
        const std::string path = home.Join("p" + std::to_string(n));
        write_object(path, first_block(512), base.substr(0, n), TRUE);
        const std::string file = TempReadFile(path);
        size_t nStream = 0;
        EXPECT_EQ(inflate_all(file.substr(512), &nStream), base.substr(0, n));
        if (nStream % 512 == 0) {
            bFound = true;
            // The padding is never left out on a boundary: a stream of 5120 bytes makes a part of
            // 5632.
            EXPECT_EQ(file.size() - 512 - nStream, 512u);
        }
        unlink(path.c_str());
    }
    EXPECT_TRUE(bFound);
}

TEST_F(SSTest, OnlyTheFirstBlockSentGivesNoCompressedPart)
{
    write_object(home.Join("only.bk"), first_block(1024), "", TRUE);
    // Although the object was created for compression, not even an empty stream or padding follows
    // the raw block.
    EXPECT_EQ(home.Read("only.bk"), first_block(1024));
}

TEST_F(SSTest, CompressedReadGivesTheStreamAndStopsAtItsEnd)
{
    const std::string path = home.Join("r.bk");
    const std::string rest = page_like(5 << 20, 5);
    write_object(path, first_block(512), rest, TRUE);

    begin(SS_TYPE_FILE);
    ASSERT_EQ(SSOpenObject(g_ctx, path.c_str(), TRUE), SS_OK);
    std::string head(512, '\0');
    Uint32_t got = 0;
    // The raw block has to be read first, uncompressed and at its exact length, so that the next
    // read starts on the first byte of the zlib stream.
    ASSERT_EQ(SSGetData(g_ctx, head.data(), 512, &got, FALSE), SS_OK);
    EXPECT_EQ(head, first_block(512));
    std::string back;
    std::string buf(1 << 20, '\0');
    do {
        ASSERT_EQ(SSGetData(g_ctx, buf.data(), (Uint32_t)buf.size(), &got, TRUE), SS_OK);
        back.append(buf.data(), got);
    } while (got > 0);
    EXPECT_EQ(back, rest);
    // Past the end: nothing, at once, again and again.
    ASSERT_EQ(SSGetData(g_ctx, buf.data(), 10, &got, TRUE), SS_OK);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(SSCloseObject(g_ctx), SS_OK);
    end();
}

TEST_F(SSTest, CorruptCompressedPartFailsWithCode13)
{
    const std::string path = home.Join("bad.bk");
    write_object(path, first_block(512), page_like(100000, 6), TRUE);
    std::string file = home.Read("bad.bk");
    // File offsets 600 to 699 are bytes 88 to 187 of the compressed part, well past the two header
    // bytes, so the damage lies in the deflate data.
    for (size_t i = 600; i < 700; i++)
        file[i] = (char)~file[i];
    home.Write("bad.bk", file);
    begin(SS_TYPE_FILE);
    ASSERT_EQ(SSOpenObject(g_ctx, path.c_str(), TRUE), SS_OK);
    std::string buf(512, '\0');
    Uint32_t got = 0;
    ASSERT_EQ(SSGetData(g_ctx, buf.data(), 512, &got, FALSE), SS_OK);
    // More than the 100000 bytes of the original, so one call has to go through the whole stream
    // and cannot stop short of the damage.
    buf.resize(200000);
    EXPECT_EQ(SSGetData(g_ctx, buf.data(), (Uint32_t)buf.size(), &got, TRUE), SS_ERR_COMPRESS);
    EXPECT_EQ(SSCloseObject(g_ctx), SS_OK);
    end();
}

TEST_F(SSTest, StageContinuationOfAnUncompressedObjectAppends)
{
    const std::string path = home.Join("stage.bk");
    write_object(path, first_block(512), "earlier", FALSE);
    begin(SS_TYPE_FILE);
    ASSERT_EQ(SSOpenStageObject(g_ctx, path.c_str(), FALSE), SS_OK);
    send("later", FALSE);
    ASSERT_EQ(SSCloseObject(g_ctx), SS_OK);
    end();
    EXPECT_EQ(home.Read("stage.bk"), first_block(512) + "earlier" + "later");
}

TEST_F(SSTest, StageContinuationOfACompressedObjectGivesOneStream)
{
    const std::string path = home.Join("cstage.bk");
    const std::string earlier = page_like(2 << 20, 7), later = page_like(1 << 20, 8);
    write_object(path, first_block(1024), earlier, TRUE);
    // Guards the precondition of the continuation: a compressed part of one whole piece or more is
    // refused.
    ASSERT_LT(home.Read("cstage.bk").size() - 1024, (size_t)kPiece);

    begin(SS_TYPE_FILE);
    ASSERT_EQ(SSOpenStageObject(g_ctx, path.c_str(), TRUE), SS_OK);
    send(later, TRUE);
    ASSERT_EQ(SSCloseObject(g_ctx), SS_OK);
    end();
    const std::string file = home.Read("cstage.bk");
    EXPECT_EQ(file.substr(0, 1024), first_block(1024));
    // inflate_all stops at the end of the first stream, so two streams laid one after the other
    // would give only the earlier data and fail here.
    EXPECT_EQ(check_compressed_layout(file, 1024), earlier + later);
}

TEST_F(SSTest, StageContinuationThatSendsNothingLeavesTheObjectAsItWas)
{
    const std::string path = home.Join("empty-stage.bk");
    write_object(path, first_block(512), page_like(100000, 9), TRUE);
    const std::string before = home.Read("empty-stage.bk");
    begin(SS_TYPE_FILE);
    ASSERT_EQ(SSOpenStageObject(g_ctx, path.c_str(), TRUE), SS_OK);
    ASSERT_EQ(SSCloseObject(g_ctx), SS_OK);
    end();
    // Equal bytes, not just equal data: the old stream's padding has to be unchanged as well.
    EXPECT_EQ(home.Read("empty-stage.bk"), before);
}

TEST_F(SSTest, StageContinuationOfAFourMiBCompressedPartIsRefused)
{
    const std::string path = home.Join("toolong.bk");
    write_object(path, first_block(512), random_bytes(5 << 20, 10), TRUE);
    const std::string before = home.Read("toolong.bk");
    ASSERT_GE(before.size() - 512, (size_t)kPiece);
    begin(SS_TYPE_FILE);
    EXPECT_EQ(SSOpenStageObject(g_ctx, path.c_str(), TRUE), SS_ERR_COMPRESS);
    EXPECT_FALSE(SSObjectIsOpen());
    end();
    EXPECT_EQ(home.Read("toolong.bk"), before);
}

TEST_F(SSTest, StageOpenOnAPipeOpensNothing)
{
    begin(SS_TYPE_PIPE);
    // SS_OK does not mean that an object is open here; the send below still gets SS_ERR_NO_OBJECT.
    EXPECT_EQ(SSOpenStageObject(g_ctx, home.Join("nopipe").c_str(), FALSE), SS_OK);
    Uint32_t taken;
    EXPECT_EQ(SSSendData(g_ctx, "x", 1, &taken, FALSE), SS_ERR_NO_OBJECT);
    EXPECT_EQ(SSCloseObject(g_ctx), SS_OK);
    end();
}

TEST_F(SSTest, PipeStoreCarriesACompressedObject)
{
    const std::string path = home.Join("stream.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    const std::string block1 = first_block(512), rest = page_like(6 << 20, 11);
    std::string received;
    // Opening a FIFO blocks until the other end is opened too, and a pipe holds far less than this
    // object, so the reader needs its own thread. The FIFO is made before the thread starts so
    // that its open finds it.
    std::thread reader([&] {
        int fd = open(path.c_str(), O_RDONLY);
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            received.append(buf, (size_t)n);
        close(fd);
    });
    begin(SS_TYPE_PIPE);
    ASSERT_EQ(SSCreateObject(g_ctx, path.c_str(), 0, TRUE), SS_OK);
    send(block1, FALSE);
    send(rest, TRUE);
    ASSERT_EQ(SSCloseObject(g_ctx), SS_OK);
    end();
    // The read loop ends once the service has closed the writing end. Only after the join may this
    // thread look at received.
    reader.join();
    EXPECT_EQ(received.substr(0, 512), block1);
    EXPECT_EQ(check_compressed_layout(received, 512), rest);
}

// The head of a file object read by a head-only open, and an object read to
// its end on a thread that then gives its reader up before the close on
// another thread (as the restore loop's read-ahead does): the bytes are
// whole both ways and the close succeeds.
TEST_F(SSTest, HeadOnlyOpenAndReadsEndedBeforeTheCloseKeepTheBytes)
{
    const std::string path = home.Join("ended.bk");
    const std::string data = random_bytes(9 << 20, 7); // more than two of the reader's pieces
    write_object(path, first_block(1024), data, FALSE);

    begin(SS_TYPE_FILE);
    ASSERT_EQ(SSOpenObjectHead(g_ctx, path.c_str()), SS_OK);
    std::string head(1024, '\0');
    Uint32_t got = 0;
    ASSERT_EQ(SSGetData(g_ctx, head.data(), 1024, &got, FALSE), SS_OK);
    EXPECT_EQ(got, 1024u);
    EXPECT_EQ(head, first_block(1024));
    // Closed with nearly all of the object unread; the same transaction then opens it again for a
    // full read.
    EXPECT_EQ(SSCloseObject(g_ctx), SS_OK);

    ASSERT_EQ(SSOpenObject(g_ctx, path.c_str(), TRUE), SS_OK);
    std::string back;
    std::thread reader([&] {
        std::string buf(3 << 20, '\0');
        Uint32_t n = 0;
        // With 3 MiB asked for each time, 9 MiB + 1024 bytes come as three full counts, one of
        // 1024 and a 0.
        do {
            ASSERT_EQ(SSGetData(g_ctx, buf.data(), (Uint32_t)buf.size(), &n, FALSE), SS_OK);
            back.append(buf.data(), n);
        } while (n > 0);
        // Called on the thread that did the reads, as its last use of the service.
        EXPECT_EQ(SSReadEnded(g_ctx), SS_OK);
    });
    // The join comes before the close, so the two threads never use the service at the same time.
    reader.join();
    EXPECT_EQ(back, first_block(1024) + data);
    EXPECT_EQ(SSCloseObject(g_ctx), SS_OK);
    end();
}
