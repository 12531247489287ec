// The storage service's compressor on several threads: objects made with
// any thread count are one zlib stream that plain inflate reads, byte for
// byte the same; a later stage continues them; a cancel or a failed write in
// the middle of a run leaves no worker behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "src/bkinfo/bk_stream.h"
#include "src/control/ctrl_cancel.h"
#include "src/control/ctrl_transfer.h"
#include "src/control/ss/ss_compress.h"
#include "src/control/ss/ss_service.h"
#include "tests/control/ss/ss_test_blocks.h"
#include "tests/support/raises.h"
#include "tests/support/temp_home.h"

namespace {

char g_ctx[SS_CONTEXT_SIZE];

class SSCompressTest : public testing::Test {
protected:
    void TearDown() override
    {
        SSCloseObject(g_ctx);
        SSEndTxn(g_ctx, SS_TXN_FAILURE);
        SSTerminate();
        SSSetCompressThreads(0);
        g_nBRIsCancle.store(0);
    }
    TempHome home{"ssz"};
};

// Threads of this process, as the system lists them.
int thread_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            n++;
    closedir(d);
    return n;
}

// Page-like data with a share of random pages, so that both long matches
// (across the pieces the compressor cuts) and stored stretches occur.
std::string pages(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i += 4) {
        size_t page = i / 8192;
        if (page % 5 == 1 || page % 5 == 3 || (i % 8192) < 48) {
            Uint32_t w = rng();
            memcpy(&s[i], &w, std::min<size_t>(4, n - i));
        } else {
            for (size_t k = i; k < i + 4 && k < n; k++)
                s[k] = (char)((k / 61 + page) & 0x7F);
        }
    }
    return s;
}

void send(const std::string &s, Bool32_t bCompress, size_t nChunk)
{
    for (size_t i = 0; i < s.size(); i += nChunk) {
        Uint32_t n = (Uint32_t)std::min(nChunk, s.size() - i), taken = 0;
        ASSERT_EQ(SSSendData(g_ctx, s.data() + i, n, &taken, bCompress), SS_OK);
        ASSERT_EQ(taken, n);
    }
}

void write_object(const std::string &path, const std::string &block1, const std::string &rest, size_t nChunk)
{
    ASSERT_EQ(SSInitialize(SS_TYPE_FILE, g_ctx, nullptr), SS_OK);
    ASSERT_EQ(SSBeginTxn(g_ctx), SS_OK);
    ASSERT_EQ(SSCreateObject(g_ctx, path.c_str(), 0, TRUE), SS_OK);
    send(block1, FALSE, nChunk);
    send(rest, TRUE, nChunk);
    ASSERT_EQ(SSCloseObject(g_ctx), SS_OK);
    ASSERT_EQ(SSEndTxn(g_ctx, SS_TXN_SUCCESS), SS_OK);
    ASSERT_EQ(SSTerminate(), SS_OK);
}

// zlib's own inflate over the compressed part: the data, and the part's
// layout checked on the way (4 MiB pieces, then zero padding to a multiple
// of 512 unless the last piece is whole).
std::string inflate_part(const std::string &part)
{
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    z.next_in = (Bytef *)part.data();
    z.avail_in = (uInt)part.size();
    std::string out(1 << 20, '\0');
    size_t n = 0;
    int rc;
    do {
        if (n == out.size())
            out.resize(out.size() * 2);
        z.next_out = (Bytef *)out.data() + n;
        z.avail_out = (uInt)(out.size() - n);
        rc = inflate(&z, Z_NO_FLUSH);
        n = out.size() - z.avail_out;
    } while (rc == Z_OK);
    EXPECT_EQ(rc, Z_STREAM_END);
    size_t nStream = z.total_in;
    inflateEnd(&z);
    out.resize(n);
    size_t r = part.size() % SS_IO_BUFFER_SIZE == 0 ? SS_IO_BUFFER_SIZE : part.size() % SS_IO_BUFFER_SIZE;
    EXPECT_EQ(r % 512, 0u);
    size_t nPad = part.size() - nStream;
    if (!(r == SS_IO_BUFFER_SIZE && nPad == 0)) {
        EXPECT_GE(nPad, 1u);
        EXPECT_LE(nPad, 512u);
    }
    EXPECT_EQ(part.find_first_not_of('\0', nStream), std::string::npos);
    return out;
}

} // namespace

TEST_F(SSCompressTest, OneTwoAndEightThreadsMakeTheSameStreamThatPlainInflateReads)
{
    const std::string block1 = first_block(1024);
    // Not a whole number of the compressor's pieces, sent in odd chunks.
    const std::string rest = pages((11 << 20) + 12345, 1);
    std::string first;
    for (Count32_t n : {1u, 2u, 8u}) {
        SSSetCompressThreads(n);
        EXPECT_EQ(SSGetCompressThreads(), n);
        const std::string name = "t" + std::to_string(n) + ".bk";
        write_object(home.Join(name), block1, rest, 300001);
        const std::string file = home.Read(name);
        ASSERT_GT(file.size(), block1.size());
        EXPECT_EQ(file.substr(0, block1.size()), block1);
        const std::string part = file.substr(block1.size());
        EXPECT_GT(part.size(), (size_t)SS_IO_BUFFER_SIZE); // more than one 4 MiB piece
        EXPECT_TRUE(inflate_part(part) == rest) << n << " threads";
        if (first.empty())
            first = part;
        else
            EXPECT_TRUE(part == first) << n << " threads";
    }
    // Within 2% of one plain level-1 deflate of the same bytes.
    uLongf nPlain = compressBound((uLong)rest.size());
    std::string plain(nPlain, '\0');
    ASSERT_EQ(compress2((Bytef *)plain.data(), &nPlain, (const Bytef *)rest.data(), (uLong)rest.size(), 1),
              Z_OK);
    EXPECT_LE((double)first.size(), (double)nPlain * 1.02 + 512);
}

TEST_F(SSCompressTest, ALaterStageContinuesAnObjectWithEitherThreadCount)
{
    for (Count32_t n : {1u, 8u}) {
        SSSetCompressThreads(n);
        const std::string name = "stage" + std::to_string(n) + ".bk";
        const std::string path = home.Join(name);
        const std::string earlier = pages(3 << 20, 2), later = pages(5 << 20, 3);
        write_object(path, first_block(512), earlier, 1 << 20);
        ASSERT_LT(home.Read(name).size() - 512, (size_t)SS_IO_BUFFER_SIZE);

        ASSERT_EQ(SSInitialize(SS_TYPE_FILE, g_ctx, nullptr), SS_OK);
        ASSERT_EQ(SSBeginTxn(g_ctx), SS_OK);
        ASSERT_EQ(SSOpenStageObject(g_ctx, path.c_str(), TRUE), SS_OK);
        send(later, TRUE, 1 << 20);
        ASSERT_EQ(SSCloseObject(g_ctx), SS_OK);
        ASSERT_EQ(SSEndTxn(g_ctx, SS_TXN_SUCCESS), SS_OK);
        ASSERT_EQ(SSTerminate(), SS_OK);
        const std::string file = home.Read(name);
        EXPECT_EQ(file.substr(0, 512), first_block(512));
        EXPECT_TRUE(inflate_part(file.substr(512)) == earlier + later) << n << " threads";
    }
}

TEST_F(SSCompressTest, AFailedWriteInTheMiddleFailsTheRunAndLeavesNoWorker)
{
    SSSetCompressThreads(8);
    const std::string path = home.Join("broken.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The reader takes a little, then goes away: the next write fails.
    std::thread reader([&] {
        int fd = open(path.c_str(), O_RDONLY);
        char buf[65536];
        (void)!read(fd, buf, sizeof(buf));
        close(fd);
    });
    struct sigaction saOld, saIgnore{};
    saIgnore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &saIgnore, &saOld);
    ASSERT_EQ(SSInitialize(SS_TYPE_PIPE, g_ctx, nullptr), SS_OK);
    ASSERT_EQ(SSBeginTxn(g_ctx), SS_OK);
    ASSERT_EQ(SSCreateObject(g_ctx, path.c_str(), 0, TRUE), SS_OK);
    Uint32_t taken = 0;
    const std::string block1 = first_block(512);
    ASSERT_EQ(SSSendData(g_ctx, block1.data(), 512, &taken, FALSE), SS_OK);
    reader.join();
    // The threads before any worker: the compressor starts its workers with
    // the first full piece. Counted after the reader, not before it: a
    // runtime may start a helper thread of its own with the first thread a
    // process makes (ThreadSanitizer does), which must not pass for a worker
    // left behind.
    const int nThreads0 = thread_count();
    // Random bytes: the output soon fills a 4 MiB piece.
    const std::string rest = pages(24 << 20, 4);
    Uint32_t dwRc = SS_OK;
    for (size_t i = 0; i < rest.size() && dwRc == SS_OK; i += 1 << 20)
        dwRc = SSSendData(g_ctx, rest.data() + i, 1 << 20, &taken, TRUE);
    EXPECT_EQ(dwRc, SS_ERR_SHORT_WRITE);
    EXPECT_EQ(taken, 0u);
    EXPECT_NE(SSCloseObject(g_ctx), SS_OK);
    EXPECT_FALSE(SSObjectIsOpen());
    EXPECT_EQ(thread_count(), nThreads0);
    sigaction(SIGPIPE, &saOld, nullptr);
}

namespace {

// A producer of 8 MiB blocks that cancels the run at block 4, after the
// compressor's workers have started, and counts the threads then.
struct CancelProducer {
    int nNext = 0;
    int nThreadsAtCancel = 0;
};
CancelProducer *g_prod = nullptr;

Handle_t cp_begin(const BkPara_t *)
{
    return g_prod;
}
void cp_init(Handle_t) {}
void cp_exp(Handle_t h, Uint8_t *sBuf, Uint32_t dwSize)
{
    CancelProducer *p = (CancelProducer *)h;
    int i = p->nNext++;
    if (i == 4) {
        p->nThreadsAtCancel = thread_count();
        g_nBRIsCancle.store(1);
    }
    static const std::string body = pages(CTRL_TRANSFER_BUFFER_SIZE, 10);
    Uint32_t dwLen = i == 0 ? 1024 : dwSize;
    memcpy(sBuf, body.data(), dwLen);
    sBuf[600] = (Uint8_t)i;
    BKWriteBlockHeader(sBuf, dwLen, i == 0 ? BK_BLOCK_BKINFO : BK_BLOCK_DFDATA, 1);
}
void cp_end(Handle_t) {}
const CtrlBackupProducer_t kCancelProducer = {cp_begin, cp_init, cp_exp, cp_end, nullptr};

} // namespace

TEST_F(SSCompressTest, ACancelInTheMiddleStopsEveryWorkerAndRemovesTheObject)
{
    SSSetCompressThreads(8);
    const std::string path = home.Join("cancel.fzrbk");
    BkPara_t bk{};
    bk.szDatabaseName = "DB1";
    bk.szBackupFile = path.c_str();
    bk.nTransType = AG_SSTYPE_FILE;
    bk.nStage = AG_BKSTAGE_ALL;
    bk.nBufferBytes = 4 << 20;
    bk.bCompress = TRUE;
    CancelProducer prod;
    g_prod = &prod;
    const int nThreads0 = thread_count();
    EXPECT_RAISES(ERR_FZR_KUVAT_CANCEL, ctrl_backup_transfer(&bk, &kCancelProducer));
    EXPECT_EQ(prod.nNext, 5);
    EXPECT_GE(prod.nThreadsAtCancel, nThreads0 + 8); // the workers ran
    EXPECT_EQ(thread_count(), nThreads0);            // and are gone
    EXPECT_FALSE(home.Exists("cancel.fzrbk"));
    EXPECT_EQ(SSGetStoreType(), 0);
}
