// Backup and restore transfer loops, driven by a producer and a consumer of
// the test's own through the interface the state machines use.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "os/bytes.h"
#include "agent/ag_error.h"
#include "agent/ag_protocol.h"
#include "src/bkinfo/bk_stream.h"
#include "src/control/ctrl_cancel.h"
#include "src/control/ctrl_transfer.h"
#include "src/control/ss/ss_service.h"
#include "tests/support/temp_home.h"
#include "tests/support/raises.h"

namespace {

// Runs the backup and restore loops with a scripted producer and consumer in place of the state
// machines. The producer hands out prepared blocks and then a zeroed one to end the stream; the
// loop sends them to a file or a named pipe, and the restore cuts that stream back into blocks by
// the length in each header, which the consumer keeps for comparison. The callbacks find their
// script through g_prod and g_cons, which the fixture sets for each test, as it does the cancel
// flag.
std::string block(Uint16_t wType, Uint32_t dwLen, unsigned seed, Uint16_t wFileId = 0)
{
    // A fixed seed gives the same bytes for the same arguments, so a test can build a block again
    // to compare it instead of keeping it.
    std::mt19937 rng(seed);
    std::string b(dwLen, '\0');
    // The first 8 bytes are left for the header. Of each 4096 bytes, 300 are random and the rest
    // change once in 13 bytes, so the block shrinks when compressed but not to nothing.
    for (size_t i = 8; i < dwLen; i++)
        b[i] = (char)((i % 4096) < 300 ? rng() & 0xFF : (i / 13) & 0x1F);
    BKWriteBlockHeader((Uint8_t *)b.data(), dwLen, wType, wFileId);
    return b;
}

// A stream as a backup of the stage "all" makes it.
std::vector<std::string> sample_stream()
{
    // The 8388608-byte block is twice the fixture's buffer of 4 MiB, so it has to go out in more
    // than one piece.
    return {block(BK_BLOCK_BKINFO, 1024, 1),
            block(BK_BLOCK_CRFDATA, 512 * 20, 2),
            block(BK_BLOCK_DFDATA, 16384 + 8192 * 50, 3, 1),
            block(BK_BLOCK_DFDATA, 8388608, 4, 2),
            block(BK_BLOCK_ALDATA, 512 * 7, 5),
            block(BK_BLOCK_END, 512, 0, 0xFFFF)};
}

// from skips leading blocks: 1 gives the part behind the raw first block, which is what a
// compressed backup must inflate to.
std::string concat(const std::vector<std::string> &v, size_t from = 0)
{
    std::string s;
    for (size_t i = from; i < v.size(); i++)
        s += v[i];
    return s;
}

// ---- the test's producer ----
struct Producer {
    std::vector<std::string> blocks;
    // The index of the block to hand out next, and so also the number made so far.
    size_t next = 0;
    // The index is never negative, so -1 means no cancel.
    int nCancelAt = -1; // set the cancel flag while making this block
    bool bFailBegin = false;
    bool bBegan = false, bInit = false, bEnded = false, bFailed = false;
    // Starts as a value that is neither null nor a real handle, so a null found later must have
    // been passed to prod_end.
    Handle_t hEndedWith = (Handle_t)1;
    std::function<void(size_t)> fnOnMake; // called before each request
};
// prod_begin receives the backup parameters alone, so the script has to reach it through a global.
Producer *g_prod = nullptr;

Handle_t prod_begin(const BkPara_t *)
{
    // Raising leaves the function before a handle is returned, which the end callback then sees as
    // null.
    if (g_prod->bFailBegin)
        AG_RAISE(ERR_FZR_BEGIN_BACKUP_FAILURE, "test");
    g_prod->bBegan = true;
    return g_prod;
}
void prod_init(Handle_t h)
{
    ((Producer *)h)->bInit = true;
}
void prod_exp(Handle_t h, Uint8_t *sBuf, Uint32_t dwSize)
{
    Producer *p = (Producer *)h;
    if (p->fnOnMake)
        p->fnOnMake(p->next);
    // The flag goes up while the block is being made and the block is still handed over; it is for
    // the loop to look at the flag before sending.
    if ((int)p->next == p->nCancelAt)
        g_nBRIsCancle.store(1);
    if (p->next >= p->blocks.size()) {
        // A zeroed header carries length 0, which tells the loop that the stream is over.
        memset(sBuf, 0, 512);
        return;
    }
    const std::string &b = p->blocks[p->next++];
    // A failed check returns from this callback without filling the buffer.
    ASSERT_LE(b.size(), dwSize);
    memcpy(sBuf, b.data(), b.size());
}
void prod_end(Handle_t h)
{
    // Goes through the global, because h is null after a failed begin.
    g_prod->bEnded = true;
    g_prod->hEndedWith = h;
}
void prod_failed(Handle_t h)
{
    ((Producer *)h)->bFailed = true;
}
// The order follows the fields of the interface: begin, init, make a block, end, failed.
const CtrlBackupProducer_t kProducer = {prod_begin, prod_init, prod_exp, prod_end, prod_failed};

// ---- the test's consumer ----
struct Consumer {
    std::vector<std::string> blocks;
    bool bCompressAfterFirst = false;
    bool bEnded = false;
    // The number of blocks is never negative, so -1 means no cancel.
    int nCancelAfter = -1;
};
Consumer *g_cons = nullptr;

Handle_t cons_begin(const RsPara_t *)
{
    return g_cons;
}
void cons_imp(Handle_t h, Uint8_t *sBlock, Bool32_t *pbCompress)
{
    Consumer *c = (Consumer *)h;
    // The length is the big-endian number in the first 4 bytes, and the bytes are copied, so the
    // list does not depend on the loop's buffer.
    c->blocks.emplace_back((const char *)sBlock, kv_get_be32(sBlock));
    // The answer is given with the information block, because it decides how the rest of the
    // stream has to be read.
    if (kv_get_be16(sBlock + 4) == BK_BLOCK_BKINFO)
        *pbCompress = c->bCompressAfterFirst;
    if ((int)c->blocks.size() == c->nCancelAfter)
        g_nBRIsCancle.store(1);
}
void cons_end(Handle_t h)
{
    // A null handle is accepted and leaves bEnded as it was.
    if (h)
        ((Consumer *)h)->bEnded = true;
}
const CtrlRestoreConsumer_t kConsumer = {cons_begin, cons_imp, cons_end};

class TransferTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The flag is shared by the process; a value left over would cancel the run at once.
        g_nBRIsCancle.store(0);
        g_prod = &prod;
        g_cons = &cons;
        bk.szDatabaseName = "DB1";
        // The record keeps a bare pointer into strFile, which is a member so that it lives as long
        // as the record. Changing strFile during a test could leave the pointer dangling.
        bk.szBackupFile = (strFile = home.Join("db1.fzrbk")).c_str();
        bk.nTransType = AG_SSTYPE_FILE;
        bk.nStage = AG_BKSTAGE_ALL;
        bk.nBufferBytes = 4 << 20;
        rs.szDatabaseName = "DB1";
        rs.szBackupFile = strFile.c_str();
        rs.nTransType = AG_SSTYPE_FILE;
        rs.nBufferBytes = 4 << 20;
    }
    void TearDown() override
    {
        // Tests that cancel leave the flag set, so it is cleared here as well.
        g_nBRIsCancle.store(0);
        EXPECT_EQ(SSGetStoreType(), 0); // every run gave the service back
    }
    TempHome home{"xfer"};
    std::string strFile;
    BkPara_t bk{};
    RsPara_t rs{};
    Producer prod;
    Consumer cons;
};

std::string inflate_all(const std::string &part)
{
    z_stream z{};
    inflateInit(&z);
    z.next_in = (Bytef *)part.data();
    z.avail_in = (uInt)part.size();
    std::string out;
    std::vector<char> buf(1 << 20);
    int rc;
    // Each turn makes up to 1 MiB of output. Input that is cut short ends the loop with another
    // code than Z_STREAM_END, which the check below reports.
    do {
        z.next_out = (Bytef *)buf.data();
        z.avail_out = (uInt)buf.size();
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf.data(), buf.size() - z.avail_out);
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    inflateEnd(&z);
    return out;
}

} // namespace

TEST_F(TransferTest, BackupThroughTheFileStoreThenRestoreGivesTheSameBlocks)
{
    prod.blocks = sample_stream();
    ASSERT_RAISES(0, ctrl_backup_transfer(&bk, &kProducer));
    EXPECT_TRUE(prod.bBegan && prod.bInit && prod.bEnded);
    EXPECT_FALSE(prod.bFailed);
    // The handle from the begin must come back unchanged at the end.
    EXPECT_EQ(prod.hEndedWith, (Handle_t)&prod);
    // Uncompressed, the object is just the blocks one after another, with nothing between them.
    EXPECT_EQ(home.Read("db1.fzrbk"), concat(prod.blocks));

    ASSERT_RAISES(0, ctrl_restore_transfer(&rs, &kConsumer));
    EXPECT_EQ(cons.blocks, prod.blocks);
    EXPECT_TRUE(cons.bEnded);
}

TEST_F(TransferTest, CompressedBackupKeepsBlockOneRawAndRestoresWhole)
{
    prod.blocks = sample_stream();
    bk.bCompress = TRUE;
    ASSERT_RAISES(0, ctrl_backup_transfer(&bk, &kProducer));
    const std::string file = home.Read("db1.fzrbk");
    // The first block is 1024 bytes and stays raw, because a restore learns from it whether the
    // rest is compressed.
    EXPECT_EQ(file.substr(0, 1024), prod.blocks[0]);
    // The remaining five blocks form one compressed stream, not one each.
    EXPECT_EQ(inflate_all(file.substr(1024)), concat(prod.blocks, 1));
    EXPECT_LT(file.size(), concat(prod.blocks).size());

    cons.bCompressAfterFirst = true; // as block 1's Compress would say
    ASSERT_RAISES(0, ctrl_restore_transfer(&rs, &kConsumer));
    EXPECT_EQ(cons.blocks, prod.blocks);
}

TEST_F(TransferTest, BlocksGoOutInChunksOfTheBufferSize)
{
    prod.blocks = {block(BK_BLOCK_BKINFO, 512, 1), block(BK_BLOCK_DFDATA, 8388608, 2)};
    bk.nBufferBytes = 1024;
    // The counter goes on through the whole process, so the difference is taken.
    Uint64_t lwBefore = SSGetSendCalls();
    ASSERT_RAISES(0, ctrl_backup_transfer(&bk, &kProducer));
    // The 512-byte block takes 1 send, the large one 8388608 / 1024 = 8192.
    EXPECT_EQ(SSGetSendCalls() - lwBefore, 1u + 8192u);
    EXPECT_EQ(home.Read("db1.fzrbk"), concat(prod.blocks));

    // 1000 fits neither 512 nor 8388608 evenly, so headers and block ends fall in the middle of a
    // chunk.
    rs.nBufferBytes = 1000; // a chunk that divides nothing evenly
    ASSERT_RAISES(0, ctrl_restore_transfer(&rs, &kConsumer));
    EXPECT_EQ(cons.blocks, prod.blocks);
}

TEST_F(TransferTest, BackupThroughANamedPipe)
{
    const std::string path = home.Join("bk.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    bk.szBackupFile = path.c_str();
    bk.nTransType = AG_SSTYPE_PIPE;
    bk.bCompress = TRUE;
    prod.blocks = sample_stream();
    std::string received;
    // Opening a named pipe waits for the other side, so the reader needs a thread of its own or
    // both would wait for each other.
    std::thread reader([&] {
        int fd = open(path.c_str(), O_RDONLY);
        char buf[65536];
        ssize_t n;
        // The read returns 0 once the backup has closed its end, which ends the loop.
        while ((n = read(fd, buf, sizeof(buf))) > 0)
            received.append(buf, (size_t)n);
        close(fd);
    });
    ASSERT_RAISES(0, ctrl_backup_transfer(&bk, &kProducer));
    // The thread fills received, so it has to be finished before the text is looked at.
    reader.join();
    EXPECT_EQ(received.substr(0, 1024), prod.blocks[0]);
    EXPECT_EQ(inflate_all(received.substr(1024)), concat(prod.blocks, 1));
}

TEST_F(TransferTest, RestoreFromAPipeWhoseHeaderArrivesInPieces)
{
    const std::string path = home.Join("rs.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    rs.szBackupFile = path.c_str();
    rs.nTransType = AG_SSTYPE_PIPE;
    const std::vector<std::string> blocks = {block(BK_BLOCK_BKINFO, 1024, 1),
                                             block(BK_BLOCK_CRFDATA, 2048, 2),
                                             block(BK_BLOCK_END, 512, 0, 0xFFFF)};
    const std::string all = concat(blocks);
    std::thread writer([&] {
        int fd = open(path.c_str(), O_WRONLY);
        // Pieces that cut every header in two or three.
        for (size_t off = 0; off < all.size();) {
            // The pieces end at 100, 311, 522, 733, 944, 1155 and so on, so the second block,
            // which starts at 1024, begins in the middle of a piece.
            size_t n = std::min<size_t>(off % 512 == 0 ? 100 : 211, all.size() - off);
            ASSERT_EQ(write(fd, all.data() + off, n), (ssize_t)n);
            off += n;
            // The pause gives the reader time to take each piece before the next joins it in the
            // pipe.
            usleep(500);
        }
        close(fd);
    });
    ASSERT_RAISES(0, ctrl_restore_transfer(&rs, &kConsumer));
    writer.join();
    EXPECT_EQ(cons.blocks, blocks);
}

TEST_F(TransferTest, CancelStopsTheBackupBeforeTheBlockAndRemovesItsFile)
{
    prod.blocks = sample_stream();
    prod.nCancelAt = 2;
    EXPECT_RAISES(ERR_FZR_KUVAT_CANCEL, ctrl_backup_transfer(&bk, &kProducer));
    EXPECT_EQ(prod.next, 3u); // the third block was made, never sent
    // A cancelled run must still call the end, or the producer could not give back what it holds.
    EXPECT_TRUE(prod.bEnded);
    EXPECT_FALSE(home.Exists("db1.fzrbk"));
}

TEST_F(TransferTest, CancelStopsTheRestore)
{
    prod.blocks = sample_stream();
    ASSERT_RAISES(0, ctrl_backup_transfer(&bk, &kProducer));
    // The flag goes up while the second of six blocks is taken in; the loop must stop before the
    // third.
    cons.nCancelAfter = 2;
    EXPECT_RAISES(ERR_FZR_KUVAT_CANCEL, ctrl_restore_transfer(&rs, &kConsumer));
    EXPECT_EQ(cons.blocks.size(), 2u);
    EXPECT_TRUE(cons.bEnded);
    EXPECT_TRUE(home.Exists("db1.fzrbk")); // a restore removes nothing
}

TEST_F(TransferTest, AFailedStageRunLeavesTheObjectItContinued)
{
    home.Write("db1.fzrbk", block(BK_BLOCK_BKINFO, 512, 1));
    // This stage continues an existing object instead of making a new one, so the file written
    // above is its starting point.
    bk.nStage = AG_BKSTAGE_LSN;
    prod.blocks = {block(BK_BLOCK_LSN, 512, 2), block(BK_BLOCK_END, 512, 0, 0xFFFF)};
    // Index 1 is the second block: the first has been sent by then and stays in the file.
    prod.nCancelAt = 1;
    EXPECT_RAISES(ERR_FZR_KUVAT_CANCEL, ctrl_backup_transfer(&bk, &kProducer));
    // Kept, with what the run had appended before the cancel.
    EXPECT_EQ(home.Read("db1.fzrbk"), block(BK_BLOCK_BKINFO, 512, 1) + prod.blocks[0]);
}

TEST_F(TransferTest, AnEmptyStageStreamLeavesTheObjectUnchanged)
{
    // The tail is not a valid block on purpose: the run has to leave it alone without reading it
    // as one.
    home.Write("db1.fzrbk", block(BK_BLOCK_BKINFO, 512, 1) + "compressed-part");
    bk.nStage = AG_BKSTAGE_AL;
    // The producer has no blocks, so its first request already ends the stream, and that counts as
    // success.
    ASSERT_RAISES(0, ctrl_backup_transfer(&bk, &kProducer));
    EXPECT_EQ(home.Read("db1.fzrbk"), block(BK_BLOCK_BKINFO, 512, 1) + "compressed-part");
    EXPECT_TRUE(prod.bInit && prod.bEnded);
}

TEST_F(TransferTest, ExistingFileIsNeitherOverwrittenNorRemoved)
{
    home.Write("db1.fzrbk", "someone else's");
    prod.blocks = sample_stream();
    // The file was not made by this run, so the cleanup after the failure must not delete it.
    EXPECT_RAISES(ERR_SS_CREATE_OBJECT_FAILURE, ctrl_backup_transfer(&bk, &kProducer));
    EXPECT_EQ(home.Read("db1.fzrbk"), "someone else's");
}

TEST_F(TransferTest, AFailedBeginEndsWithNoState)
{
    prod.bFailBegin = true;
    EXPECT_RAISES(ERR_FZR_BEGIN_BACKUP_FAILURE, ctrl_backup_transfer(&bk, &kProducer));
    EXPECT_TRUE(prod.bEnded);
    // The end runs although the begin failed, and null tells the producer that there is no state
    // to close.
    EXPECT_EQ(prod.hEndedWith, nullptr);
    EXPECT_FALSE(home.Exists("db1.fzrbk"));
}

TEST_F(TransferTest, AFullDeviceIsReportedAsNoSpace)
{
    // Linux answers each write to /dev/full with ENOSPC. The file store refuses a path that exists
    // already, hence the pipe type.
    bk.szBackupFile = "/dev/full";
    bk.nTransType = AG_SSTYPE_PIPE; // opened like a pipe, written like one
    prod.blocks = sample_stream();
    EXPECT_RAISES(ERR_OS_NO_SPACE, ctrl_backup_transfer(&bk, &kProducer));
}

TEST_F(TransferTest, ASendThatFailedWhileTheNextBlockWasMadeIsTheRunsError)
{
    // Block 1 is written while block 2 is made; its write fails for want of
    // space and the making of block 2 fails too.  The write failed first,
    // so its error is the run's, as when each block was sent before the
    // next was made.
    bk.szBackupFile = "/dev/full";
    bk.nTransType = AG_SSTYPE_PIPE;
    prod.blocks = sample_stream();
    prod.fnOnMake = [&](size_t n) {
        // n is the index of the block about to be made, so 1 raises in the second request, after
        // block 1 was handed over.
        if (n == 1)
            AG_RAISE(ERR_OS_FILE_FAILURE, "test", "df1.dbf", EIO);
    };
    EXPECT_RAISES(ERR_OS_NO_SPACE, ctrl_backup_transfer(&bk, &kProducer));
    EXPECT_TRUE(prod.bEnded && prod.bFailed);
    // A making failure alone stays the run's error.
    bk.szBackupFile = strFile.c_str();
    bk.nTransType = AG_SSTYPE_FILE;
    // Starts the stream again from block 1. fnOnMake is still set and raises at index 1 as before,
    // but this time block 1 can be written.
    prod.next = 0;
    EXPECT_RAISES(ERR_OS_FILE_FAILURE, ctrl_backup_transfer(&bk, &kProducer));
    EXPECT_FALSE(home.Exists("db1.fzrbk"));
}

TEST_F(TransferTest, AFailedLastPieceAtTheCloseFailsTheBackup)
{
    // The reader takes block 1 and goes away: the compressed rest, written
    // only at the close, cannot arrive.  That is a failure, not a backup.
    const std::string path = home.Join("gone.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    bk.szBackupFile = path.c_str();
    bk.nTransType = AG_SSTYPE_PIPE;
    bk.bCompress = TRUE;
    // Block 1 is 512 bytes, just what the reader takes before it closes.
    prod.blocks = {block(BK_BLOCK_BKINFO, 512, 1), block(BK_BLOCK_CRFDATA, 1024, 2)};
    std::atomic<bool> bGone{false};
    std::thread reader([&] {
        int fd = open(path.c_str(), O_RDONLY);
        char buf[512];
        size_t got = 0;
        // A read from a pipe may return fewer bytes than asked for, so it is repeated until the
        // block is complete.
        while (got < sizeof(buf)) {
            ssize_t n = read(fd, buf + got, sizeof(buf) - got);
            if (n <= 0)
                break;
            got += (size_t)n;
        }
        close(fd);
        bGone.store(true);
    });
    // The request after the last block waits until the reader has gone.
    prod.fnOnMake = [&](size_t n) {
        // Index 2 lies behind both blocks, so this is the request that ends the stream. Waiting
        // here puts the close of the backup after the close of the reader.
        while (n == 2 && !bGone.load())
            usleep(1000);
    };
    struct sigaction saOld, saIgn{};
    saIgn.sa_handler = SIG_IGN;
    // Writing to a pipe without a reader raises SIGPIPE, which by default would end the test
    // program; ignored, the write fails with an error the loop can report.
    sigaction(SIGPIPE, &saIgn, &saOld);
    // The code is kept first and checked later, so the thread is joined and the old signal action
    // is back before a check can fail.
    Uint32_t dwCode = KvRaisedCode([&] { ctrl_backup_transfer(&bk, &kProducer); });
    reader.join();
    sigaction(SIGPIPE, &saOld, nullptr);
    EXPECT_EQ(dwCode, ERR_SS_SEND_DATA_FAILURE);
    // The producer had made its whole stream; it is told that the stream
    // did not arrive, so its end records no backup.
    EXPECT_TRUE(prod.bFailed);
}

TEST_F(TransferTest, RestoreRefusesBadLengthsAndTruncatedBlocks)
{
    // Each case gives the object, the expected code and the number of blocks delivered before it.
    // The two raw headers at the end carry lengths just outside the range: 0x00800001 is 8388609,
    // one more than 8388608, and 0x1FF is 511, one less than 512. The raw headers are built with
    // an explicit size, since they contain zero bytes.
    struct {
        std::string strObject;
        Uint32_t dwCode;
        size_t nBlocks;
    } cases[] = {
        {"", 0, 0}, // an empty object: the stream just ends
        {block(BK_BLOCK_BKINFO, 1024, 1).substr(0, 700), ERR_SS_GET_DATA_FAILURE, 0},
        {block(BK_BLOCK_BKINFO, 1024, 1).substr(0, 300), ERR_SS_GET_DATA_FAILURE, 0},
        {block(BK_BLOCK_DFDATA, 16384, 1).substr(0, 512), ERR_SS_GET_DATA_FAILURE, 0},
        {block(BK_BLOCK_BKINFO, 1024, 1) + std::string("\x00\x00\x20\x00\x00\x03\x00\x01", 8) +
             std::string(8192, 'p'),
         ERR_SS_GET_DATA_FAILURE, 1}, // a data-page block shorter than its header area
        {std::string("\x00\x80\x00\x01\x00\x02\x00\x00", 8) + std::string(600, 'p'), ERR_SS_GET_DATA_FAILURE,
         0},
        {std::string("\x00\x00\x01\xFF\x00\x02\x00\x00", 8) + std::string(600, 'p'), ERR_SS_GET_DATA_FAILURE,
         0},
    };
    int i = 0;
    for (auto &c : cases) {
        home.Write("db1.fzrbk", c.strObject);
        // One consumer serves all the cases, so its list is emptied before each run.
        cons.blocks.clear();
        EXPECT_RAISES(c.dwCode, ctrl_restore_transfer(&rs, &kConsumer)) << "case " << i;
        EXPECT_EQ(cons.blocks.size(), c.nBlocks) << "case " << i;
        i++;
    }
}

TEST_F(TransferTest, OperationsRefuseMissingRecords)
{
    EXPECT_RAISES(ERR_INT_INVALID_PARA, ctrl_backup_database(nullptr));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, ctrl_restore_database(nullptr));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, ctrl_backup_transfer(&bk, nullptr));
    // The registered state machine is the one the operation runs.
    CtrlSetBackupProducer(&kProducer);
    // The stream has no closing block; the zeroed request after this one ends it, and the run
    // still succeeds.
    prod.blocks = {block(BK_BLOCK_BKINFO, 512, 1)};
    EXPECT_RAISES(0, ctrl_backup_database(&bk));
    // The registration outlasts the test, so it is taken back before another test can run with it.
    CtrlSetBackupProducer(nullptr);
    EXPECT_EQ(home.Read("db1.fzrbk"), prod.blocks[0]);
}
