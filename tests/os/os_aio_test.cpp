/*
 * Drives the asynchronous page I/O engine with its pread, pwrite and clock replaced, so that
 * merging, ordering, failure and shut-down can be checked without relying on timing. The usual
 * path is to hold one handler inside a transfer, queue requests behind it, let it go, and then
 * compare the recorded transfers with the callbacks that arrived. The hooks and the tests share
 * one mutex-guarded record, which SetUp clears before it starts the engine. Teardown has to let a
 * held transfer go before it stops the engine, because stopping joins the handlers.
 */
#include "src/os/os_aio.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"
#include "src/os/os_vmem.h"
#include "tests/support/temp_home.h"

namespace {

constexpr Size_t PAGE = 8192;

// What the handlers' transfer calls did, and a way to hold one transfer
// until the test has queued more work behind it.
struct Transfers {
    // Guards the fields below, which handler threads and the test thread both touch. A hook that
    // waits on cv gives the mutex up meanwhile, so the test can still queue work and read the
    // record.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::tuple<int, size_t, off_t>> writes;
    std::vector<std::tuple<int, size_t, off_t>> reads;
    int block_fd = -1;
    // Stays true after the hold ends. A test that blocks a second time must set it and released
    // back to false, or Block returns at once on the old value and nothing is held.
    bool blocked = false;
    // Sticky: once true, later transfers on block_fd pass straight through until a test resets it.
    bool released = false;
    int blocked_reads = 0; // reads held in the transfer now
    int corrupt_reads = 0; // the next reads return a damaged first page
    int fail_fd = -1;      // writes to it fail, reads from it come back short
} g_io;

// The transfer is recorded before it can be held or failed, so a failed write still shows in
// writes with the size that was asked for.
ssize_t RecordingPwrite(int fd, const void *buf, size_t n, off_t off)
{
    {
        std::unique_lock<std::mutex> lk(g_io.mu);
        g_io.writes.emplace_back(fd, n, off);
        if (fd == g_io.block_fd && !g_io.released) {
            g_io.blocked = true;
            g_io.cv.notify_all();
            g_io.cv.wait(lk, [] { return g_io.released; });
        }
        if (fd == g_io.fail_fd) {
            errno = EIO;
            return -1;
        }
    }
    // Runs after the lock is dropped, so writes of different handlers may overlap. The order in
    // writes is the order in which they reached the hook.
    return ::pwrite(fd, buf, n, off);
}

// Unlike the write hook, this keeps the mutex through the real pread and records afterwards, so a
// read that is still held is counted in blocked_reads but is not yet in reads. What is recorded is
// the size asked for, not the size returned, so a read cut short on fail_fd is still listed with
// its full length.
ssize_t RecordingPread(int fd, void *buf, size_t n, off_t off)
{
    std::unique_lock<std::mutex> lk(g_io.mu);
    if (fd == g_io.block_fd && !g_io.released) {
        g_io.blocked = true;
        g_io.blocked_reads++;
        g_io.cv.notify_all();
        g_io.cv.wait(lk, [] { return g_io.released; });
        g_io.blocked_reads--;
    }
    ssize_t r = ::pread(fd, buf, fd == g_io.fail_fd ? n / 2 : n, off);
    g_io.reads.emplace_back(fd, n, off);
    // Flips one byte inside the first page after the real read, so the file itself stays intact
    // and a second read can succeed. The counter drops with each damaged read: a value of 1 spoils
    // one read only.
    if (g_io.corrupt_reads > 0 && r > 100) {
        g_io.corrupt_reads--;
        ((unsigned char *)buf)[100] ^= 0xFF;
    }
    return r;
}

Time_t g_now = 1000000;
Time_t FakeClock(void)
{
    // Atomic because the test thread moves the clock while engine threads may be reading it.
    return __atomic_load_n(&g_now, __ATOMIC_SEQ_CST);
}
void SetClock(Time_t t)
{
    __atomic_store_n(&g_now, t, __ATOMIC_SEQ_CST);
}

struct Done {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::tuple<int, bool, bool>> calls; // tag, is-read, success
};

struct Tag {
    Done *done;
    int tag;
};

// Notifies while holding the lock: Done lives on the test's stack, and the waiter cannot return
// from its wait, and so destroy the condition variable, until the lock is released.
Bool_t RecordCallback(Handle_t h, Bool_t bIsRead, Bool_t bSuccess)
{
    Tag *t = static_cast<Tag *>(h);
    std::lock_guard<std::mutex> lk(t->done->mu);
    t->done->calls.emplace_back(t->tag, bIsRead != 0, bSuccess != 0);
    t->done->cv.notify_all();
    return TRUE;
}

// Waits until at least n callbacks have arrived since d was made. The count is cumulative, so a
// test that reuses one Done asks for 2 to see its second request end. Gives up and returns false
// after 20 seconds.
bool WaitCalls(Done &d, size_t n)
{
    std::unique_lock<std::mutex> lk(d.mu);
    return d.cv.wait_for(lk, std::chrono::seconds(20), [&] { return d.calls.size() >= n; });
}

class AsyncIO : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(OSInitialize()); }
    static void TearDownTestSuite() { OSDestroy(); }

    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lk(g_io.mu);
            g_io.writes.clear();
            g_io.reads.clear();
            g_io.block_fd = -1;
            g_io.blocked = g_io.released = false;
            g_io.blocked_reads = 0;
            g_io.corrupt_reads = 0;
            g_io.fail_fd = -1;
        }
        // The hooks go in before OSAIOInit starts the engine, so no handler runs a transfer with
        // the real calls or the real clock.
        os_aio_set_pwrite_fn(RecordingPwrite);
        os_aio_set_pread_fn(RecordingPread);
        os_aio_set_clock_fn(FakeClock);
        SetClock(1000000);
        ASSERT_TRUE(OSAIOInit());
    }
    void TearDown() override
    {
        // A test that stopped at a failed assertion may have left a handler held in a hook, and
        // OSAIODestroy would then wait for it without end. The hooks are taken out and the files
        // closed only once the engine is down.
        Release();
        OSAIODestroy();
        os_aio_set_pwrite_fn(nullptr);
        os_aio_set_pread_fn(nullptr);
        os_aio_set_clock_fn(nullptr);
        for (Handle_t h : files_)
            OSCloseFile(h);
    }

    FileHandleP_t MakeFile(const char *name, Count32_t pages)
    {
        Handle_t h = OSCreateFile(home_.Join(name).c_str(), PAGE, pages, FALSE);
        EXPECT_NE(h, nullptr) << ELOGGetLastErrorMsg();
        files_.push_back(h);
        return (FileHandleP_t)h;
    }
    // The buffer belongs to the fixture and is freed when the fixture is destroyed, after TearDown
    // has stopped the engine, so a request still in flight never loses its memory.
    Caddr_t Page(unsigned char fill)
    {
        Caddr_t p = OSVirtualAlloc(PAGE);
        memset(p, fill, PAGE);
        buffers_.emplace_back(p);
        return p;
    }
    // Starts a write to the blocker file and waits until its handler is
    // held inside the transfer; work queued now is chosen afterwards.
    // With bRead the blocking transfer is a read, which holds a read handler.
    void Block(FileHandleP_t blocker, Id32_t page, bool bRead = false)
    {
        if (bRead) {
            // Stores the page the held read will fetch. This synchronous write must not pass
            // through the recording hook: FailedMergedTransferFailsEveryRequestOfTheRun gets here
            // with block_fd already naming the blocker and released false, where the hook would
            // wait for ever.
            ASSERT_TRUE(OSWriteFile(blocker, Page(0xBB), page, 1, FALSE));
        }
        {
            std::lock_guard<std::mutex> lk(g_io.mu);
            g_io.block_fd = blocker->hFile;
        }
        ASSERT_NE(bRead ? OSReadFileAsync(blocker, Page(0), page, 1, nullptr, nullptr)
                        : OSWriteFileAsync(blocker, Page(0xBB), page, 1, nullptr, nullptr),
                  nullptr);
        std::unique_lock<std::mutex> lk(g_io.mu);
        // Returns only when the handler is inside the hook. Queuing earlier would let the handler
        // pick up the new requests one by one. The hold covers that one handler, so tests queue
        // pages near the start of the file, which fall to the same segment as the blocker's page.
        ASSERT_TRUE(g_io.cv.wait_for(lk, std::chrono::seconds(20), [] { return g_io.blocked; }));
    }
    void Release()
    {
        std::lock_guard<std::mutex> lk(g_io.mu);
        g_io.released = true;
        g_io.cv.notify_all();
    }
    std::vector<std::tuple<int, size_t, off_t>> WritesTo(int fd)
    {
        // Copies under the lock, since other handlers may still be appending.
        std::lock_guard<std::mutex> lk(g_io.mu);
        std::vector<std::tuple<int, size_t, off_t>> out;
        for (auto &w : g_io.writes)
            if (std::get<0>(w) == fd)
                out.push_back(w);
        return out;
    }

    struct Buf {
        Caddr_t p;
        explicit Buf(Caddr_t q) : p(q) {}
        // Growing the vector moves its elements. Clearing the source pointer keeps the moved-from
        // element's destructor from freeing a page that the new element owns.
        Buf(Buf &&o) noexcept : p(o.p) { o.p = nullptr; }
        ~Buf()
        {
            if (p != nullptr)
                OSVirtualFree(p);
        }
    };
    TempHome home_{"aio"};
    std::vector<Handle_t> files_;
    std::vector<Buf> buffers_;
};

TEST_F(AsyncIO, ThreeContiguousWritesBecomeOneTransfer)
{
    FileHandleP_t a = MakeFile("a.dbf", 16);
    FileHandleP_t blocker = MakeFile("blocker.dbf", 4);
    Block(blocker, 0);

    Done done;
    Tag tags[3] = {{&done, 1}, {&done, 2}, {&done, 3}};
    // Queued out of order: the run starts at the lowest offset and grows.
    ASSERT_NE(OSWriteFileAsync(a, Page(0x22), 2, 1, RecordCallback, &tags[1]), nullptr);
    ASSERT_NE(OSWriteFileAsync(a, Page(0x33), 3, 1, RecordCallback, &tags[2]), nullptr);
    ASSERT_NE(OSWriteFileAsync(a, Page(0x11), 1, 1, RecordCallback, &tags[0]), nullptr);
    Release();
    ASSERT_TRUE(WaitCalls(done, 3));

    auto writes = WritesTo(a->hFile);
    ASSERT_EQ(writes.size(), 1u);
    // Three pages of 8192 bytes make 24576, starting at page 1, offset 8192, although page 2 was
    // queued first.
    EXPECT_EQ(std::get<1>(writes[0]), 24576u);
    EXPECT_EQ(std::get<2>(writes[0]), (off_t)8192);
    for (auto &c : done.calls) {
        EXPECT_FALSE(std::get<1>(c)) << "told it was a write";
        EXPECT_TRUE(std::get<2>(c)) << "told the run succeeded";
    }
    // The pages landed with their check words.
    Caddr_t back = Page(0);
    for (Id32_t pg = 1; pg <= 3; pg++) {
        ASSERT_TRUE(OSReadFile(a, back, pg, 1)) << ELOGGetLastErrorMsg();
        EXPECT_EQ(back[8], 0x11 * pg);
        EXPECT_EQ(back[PAGE - 1], 0x11 * pg);
    }
}

// A merged run that fails tells every request of the run, not just the first;
// nothing of a failed read is reported as read.
TEST_F(AsyncIO, FailedMergedTransferFailsEveryRequestOfTheRun)
{
    FileHandleP_t blocker = MakeFile("blocker.dbf", 4);
    for (bool bRead : {false, true}) {
        SCOPED_TRACE(bRead ? "read" : "write");
        FileHandleP_t a = MakeFile(bRead ? "r.dbf" : "w.dbf", 8);
        {
            // The write pass leaves blocked and released true. Without this reset the read pass
            // would hold nothing, and its three requests could go out separately instead of as one
            // run.
            std::lock_guard<std::mutex> lk(g_io.mu);
            g_io.blocked = g_io.released = false;
            g_io.fail_fd = a->hFile;
        }
        Block(blocker, 0, bRead);
        Done done;
        Tag tags[3] = {{&done, 1}, {&done, 2}, {&done, 3}};
        for (Id32_t pg = 1; pg <= 3; pg++) {
            Caddr_t p = Page((unsigned char)pg);
            ASSERT_NE(bRead ? OSReadFileAsync(a, p, pg, 1, RecordCallback, &tags[pg - 1])
                            : OSWriteFileAsync(a, p, pg, 1, RecordCallback, &tags[pg - 1]),
                      nullptr);
        }
        Release();
        ASSERT_TRUE(WaitCalls(done, 3));
        {
            std::lock_guard<std::mutex> lk(g_io.mu);
            const auto &v = bRead ? g_io.reads : g_io.writes;
            size_t dwToA = 0;
            for (auto &t : v)
                if (std::get<0>(t) == a->hFile) {
                    dwToA++;
                    // On the read pass the hook returns half of 24576 bytes, 12288, which covers
                    // page 1 completely. The request for page 1 must still fail, because a run
                    // succeeds or fails as a whole.
                    EXPECT_EQ(std::get<1>(t), 3 * PAGE) << "one merged transfer";
                }
            // Exactly one transfer also means that the engine does not send a failed run through
            // the hook a second time.
            EXPECT_EQ(dwToA, 1u);
        }
        ASSERT_EQ(done.calls.size(), 3u);
        for (auto &c : done.calls) {
            EXPECT_EQ(std::get<1>(c), bRead);
            EXPECT_FALSE(std::get<2>(c)) << "request " << std::get<0>(c) << " told it succeeded";
        }
    }
}

TEST_F(AsyncIO, WritesToDifferentFilesAreNotMerged)
{
    FileHandleP_t a = MakeFile("a.dbf", 4);
    FileHandleP_t b = MakeFile("b.dbf", 4);
    FileHandleP_t blocker = MakeFile("blocker.dbf", 4);
    Block(blocker, 0);
    Done done;
    Tag t1{&done, 1}, t2{&done, 2};
    // Page 0 of one file and page 1 of the other are adjacent by offset, so only the difference in
    // file keeps the two from being joined.
    ASSERT_NE(OSWriteFileAsync(a, Page(1), 0, 1, RecordCallback, &t1), nullptr);
    ASSERT_NE(OSWriteFileAsync(b, Page(2), 1, 1, RecordCallback, &t2), nullptr);
    Release();
    ASSERT_TRUE(WaitCalls(done, 2));
    ASSERT_EQ(WritesTo(a->hFile).size(), 1u);
    ASSERT_EQ(WritesTo(b->hFile).size(), 1u);
    EXPECT_EQ(std::get<1>(WritesTo(a->hFile)[0]), PAGE);
    EXPECT_EQ(std::get<1>(WritesTo(b->hFile)[0]), PAGE);
}

TEST_F(AsyncIO, LowestOffsetFirstUnlessARequestHasWaitedTwoSeconds)
{
    // With ages 1 and 3 only the request at 8192 is overdue, so it goes first. With 0 and 0
    // neither is, and the lowest offset wins. With 5 and 3 both are overdue, and the older one at
    // 81920 goes ahead of the lower offset.
    struct Case {
        Time_t far_age;  // age of the request at 81920
        Time_t near_age; // age of the request at 8192
        off_t first;
    } cases[] = {
        {1, 3, 8192},
        {0, 0, 8192},
        {5, 3, 81920},
    };
    FileHandleP_t a = MakeFile("a.dbf", 16);
    FileHandleP_t blocker = MakeFile("blocker.dbf", 4);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "ages " << c.far_age << "/" << c.near_age);
        {
            std::lock_guard<std::mutex> lk(g_io.mu);
            // The record is emptied for each case, because the check below expects exactly two
            // writes to this file.
            g_io.writes.clear();
            g_io.blocked = g_io.released = false;
        }
        const Time_t now = 2000000;
        Block(blocker, 0);
        Done done;
        Tag t1{&done, 1}, t2{&done, 2};
        // The clock is set before each request so that the request is stamped with its intended
        // age. For ages 1 and 3 it reads 1999999, then 1999997, and is set to 2000000 before the
        // handler chooses.
        SetClock(now - c.far_age);
        ASSERT_NE(OSWriteFileAsync(a, Page(1), 10, 1, RecordCallback, &t1), nullptr);
        SetClock(now - c.near_age);
        ASSERT_NE(OSWriteFileAsync(a, Page(2), 1, 1, RecordCallback, &t2), nullptr);
        SetClock(now);
        Release();
        ASSERT_TRUE(WaitCalls(done, 2));
        auto writes = WritesTo(a->hFile);
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(std::get<2>(writes[0]), c.first);
    }
}

TEST_F(AsyncIO, BadRangesAndEmptyRequestsAreRefused)
{
    // A sparse file of 2100 pages, opened rather than written.
    std::string path = home_.Join("big.dbf");
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // 2100 pages are enough for a request of 2049 to lie inside the file. 16 MiB is 2048 pages of
    // 8192 bytes, so that case can be refused for its size alone.
    ASSERT_EQ(ftruncate(fd, 2100 * PAGE), 0);
    close(fd);
    Handle_t big = OSOpenFile(path.c_str(), PAGE, FALSE);
    ASSERT_NE(big, nullptr);
    files_.push_back(big);
    Caddr_t buf = Page(0);

    struct Case {
        Id32_t start;
        Count32_t count;
        const char *what;
    } cases[] = {
        {0, 0, "no pages"},
        {0, 2049, "more than 16 MiB"},
        {2100, 1, "start past the end"},
        {2099, 2, "runs past the end"},
    };
    for (const auto &c : cases) {
        ELOGClearLastError();
        EXPECT_EQ(OSReadFileAsync(big, buf, c.start, c.count, nullptr, nullptr), nullptr) << c.what;
        EXPECT_EQ(ELOGGetLastError(), OSERR_FILE_PAGE_RANGE) << c.what;
    }
    Caddr_t none[4] = {nullptr, nullptr, nullptr, nullptr};
    ELOGClearLastError();
    // Starts as a non-null value so that the check below proves a refusal clears the ticket rather
    // than leaving it untouched.
    Handle_t ticket = (Handle_t)0x1;
    EXPECT_EQ(OSRegisterReadFileScatterAsync(big, none, 0, 4, nullptr, nullptr, &ticket), nullptr);
    EXPECT_EQ(ELOGGetLastError(), OSERR_FILE_PAGE_RANGE);
    EXPECT_EQ(ticket, nullptr);
    Caddr_t gaps[3] = {buf, nullptr, buf};
    ELOGClearLastError();
    EXPECT_EQ(OSWriteFileGatherAsync(big, gaps, 0, 3, nullptr, nullptr), nullptr)
        << "a write cannot skip pages";
    EXPECT_EQ(ELOGGetLastError(), OSERR_FILE_PAGE_RANGE);
    // A refused request must not keep a slot, or repeated bad calls would fill the array.
    EXPECT_EQ(m_AIOReadArray->dwReservedSlots, 0u);
    EXPECT_EQ(m_AIOWriteArray->dwReservedSlots, 0u);
}

TEST_F(AsyncIO, ScatteredReadTrimsEmptyEndsAndDiscardsInteriorGaps)
{
    FileHandleP_t a = MakeFile("a.dbf", 8);
    for (Id32_t pg = 0; pg < 8; pg++)
        ASSERT_TRUE(OSWriteFile(a, Page((unsigned char)(0x40 + pg)), pg, 1, FALSE));
    Caddr_t b2 = Page(0), b3 = Page(0), b5 = Page(0), b6 = Page(0);
    // Trimming the empty ends leaves pages 2 to 6. That is one read of 5 pages, 40960 bytes, at
    // offset 16384, in which page 4 is read and thrown away because no buffer wants it.
    Caddr_t bufs[8] = {nullptr, nullptr, b2, b3, nullptr, b5, b6, nullptr};
    Done done;
    Tag t{&done, 7};
    Handle_t ticket = nullptr;
    Handle_t handler = OSRegisterReadFileScatterAsync(a, bufs, 0, 8, RecordCallback, &t, &ticket);
    ASSERT_NE(handler, nullptr);
    ASSERT_NE(ticket, nullptr);
    bufs[2] = nullptr; // the request keeps its own copy of the array
    EXPECT_EQ(OSSubmitAsyncIO(ticket), handler);
    ASSERT_TRUE(WaitCalls(done, 1));
    EXPECT_TRUE(std::get<1>(done.calls[0]));
    EXPECT_TRUE(std::get<2>(done.calls[0]));
    {
        std::lock_guard<std::mutex> lk(g_io.mu);
        ASSERT_EQ(g_io.reads.size(), 1u);
        EXPECT_EQ(std::get<1>(g_io.reads[0]), 5 * PAGE);
        EXPECT_EQ(std::get<2>(g_io.reads[0]), (off_t)(2 * PAGE));
    }
    EXPECT_EQ(b2[100], 0x42);
    EXPECT_EQ(b3[100], 0x43);
    EXPECT_EQ(b5[100], 0x45);
    EXPECT_EQ(b6[PAGE - 1], 0x46);
}

TEST_F(AsyncIO, CheckWordFailureIsReadAgainSynchronously)
{
    FileHandleP_t a = MakeFile("a.dbf", 4);
    ASSERT_TRUE(OSWriteFile(a, Page(0x5A), 2, 1, FALSE));
    ASSERT_TRUE(OSWriteFile(a, Page(0x5B), 3, 1, FALSE));
    {
        std::lock_guard<std::mutex> lk(g_io.mu);
        // One damaged read: the asynchronous transfer delivers page 2 with a wrong byte, and the
        // repeat finds the counter at 0 and the file intact.
        g_io.corrupt_reads = 1;
    }
    Caddr_t buf = OSVirtualAlloc(2 * PAGE);
    buffers_.emplace_back(buf);
    Done done;
    Tag t{&done, 1};
    testing::internal::CaptureStderr();
    ASSERT_NE(OSReadFileAsync(a, buf, 2, 2, RecordCallback, &t), nullptr);
    ASSERT_TRUE(WaitCalls(done, 1));
    // Taken after the callback has arrived, so the check holds only if the engine prints its
    // message before it calls back.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::get<2>(done.calls[0])) << "a clean second read saves the request";
    EXPECT_EQ(buf[100], 0x5A);
    EXPECT_EQ(buf[PAGE + 100], 0x5B);
    EXPECT_NE(err.find("Error: async io error. File: " + std::string(a->szPath) +
                       ", PageId: 2. success to repeat read.\n"),
              std::string::npos)
        << err;

    // Damaged on disk: the synchronous read fails too, and so does the request.
    int fd = open(a->szPath, O_WRONLY);
    ASSERT_GE(fd, 0);
    // Written through a separate descriptor with the plain system call, so the check word of page
    // 3 is not brought up to date and every later read of that page finds the mismatch.
    ASSERT_EQ(pwrite(fd, "garbage!", 8, 3 * PAGE + 200), 8);
    close(fd);
    testing::internal::CaptureStderr();
    ASSERT_NE(OSReadFileAsync(a, buf, 2, 2, RecordCallback, &t), nullptr);
    ASSERT_TRUE(WaitCalls(done, 2));
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(std::get<2>(done.calls[1]));
}

TEST_F(AsyncIO, TicketOfAnEndedRequestNeverReachesTheRequestInItsSlot)
{
    FileHandleP_t a = MakeFile("a.dbf", 4);
    Caddr_t p0 = Page(0x10), p1 = Page(0x11);
    Done done;
    Tag t{&done, 1};
    Handle_t first = nullptr, second = nullptr;
    // Registers without submitting: the slot is reserved and a ticket handed out, but no transfer
    // starts until OSSubmitAsyncIO.
    ASSERT_NE(file_async_io_register(a, &p0, 0, 1, FALSE, FALSE, RecordCallback, &t, &first), nullptr);
    ASSERT_NE(OSSubmitAsyncIO(first), nullptr);
    // Both refusals hold whether the write is still in flight or has already ended, so the test
    // needs no hold here.
    EXPECT_EQ(OSSubmitAsyncIO(first), nullptr) << "a ticket is good for one submit";
    EXPECT_FALSE(OSUnsubmitAsyncIO(first)) << "a submitted request is not withdrawn";
    ASSERT_TRUE(WaitCalls(done, 1));
    EXPECT_TRUE(std::get<2>(done.calls[0]));

    // The same offset prefers the same segment: the new request takes the
    // slot the first one left.
    ASSERT_NE(file_async_io_register(a, &p1, 0, 1, FALSE, FALSE, RecordCallback, &t, &second), nullptr);
    ASSERT_NE(second, nullptr);
    // The slot is the same but the ticket must differ. Otherwise the holder of the old ticket
    // could submit or withdraw a request that is not its own.
    EXPECT_NE(second, first);
    EXPECT_FALSE(OSUnsubmitAsyncIO(first));
    EXPECT_EQ(OSSubmitAsyncIO(first), nullptr);
    EXPECT_EQ(m_AIOWriteArray->dwReservedSlots, 1u) << "the second request is still reserved";
    // Still the one write of the first request: submitting the stale ticket started nothing.
    EXPECT_EQ(WritesTo(a->hFile).size(), 1u);
    EXPECT_TRUE(OSUnsubmitAsyncIO(second));
    EXPECT_FALSE(OSUnsubmitAsyncIO(second));
    EXPECT_EQ(m_AIOWriteArray->dwReservedSlots, 0u);
    EXPECT_EQ(OSSubmitAsyncIO((Handle_t)0x1234), nullptr) << "not a ticket";
}

struct WaitProbe {
    std::atomic<bool> done{false};
};

void *WaitWritesBody(void *arg)
{
    OSWaitAsyncWritesFinished();
    static_cast<WaitProbe *>(arg)->done = true;
    return nullptr;
}

TEST_F(AsyncIO, WaitingForWritesIgnoresWritesReservedLater)
{
    FileHandleP_t a = MakeFile("a.dbf", 4);
    Caddr_t p1 = Page(1), p2 = Page(2);
    Handle_t t1 = nullptr, t2 = nullptr;
    ASSERT_NE(file_async_io_register(a, &p1, 0, 1, FALSE, FALSE, nullptr, nullptr, &t1), nullptr);
    WaitProbe probe;
    Thread_t waiter = OSCreateThread(WaitWritesBody, &probe, 0, "aio_wait_probe");
    ASSERT_NE(waiter, 0);
    // Gives the waiter time to enter its wait before the second write is reserved. The order
    // matters, since only a write reserved after the wait began may be ignored.
    OSSleepEx(SLEEP_UNKNOWN, 50, 0);
    EXPECT_FALSE(probe.done) << "the earlier write is still reserved";
    ASSERT_NE(file_async_io_register(a, &p2, 1, 1, FALSE, FALSE, nullptr, nullptr, &t2), nullptr);
    // A withdrawn write counts as finished for the waiter. The join that follows would never
    // return if the wait also covered the second reservation, which is still held.
    EXPECT_TRUE(OSUnsubmitAsyncIO(t1));
    OSWaitThreadToFinish(waiter);
    EXPECT_TRUE(probe.done);
    EXPECT_EQ(m_AIOWriteArray->dwReservedSlots, 1u) << "the later write is still there";
    EXPECT_TRUE(OSUnsubmitAsyncIO(t2));
    EXPECT_FALSE(OSUnsubmitAsyncIO(nullptr));
}

} // namespace

namespace {

struct FullArrayWaiter {
    FileHandleP_t file;
    Caddr_t page;
    std::atomic<bool> done{false};
    Handle_t result = nullptr;
    Uint32_t code = 0;
};

void *WriteIntoAFullArray(void *pArg)
{
    auto *w = static_cast<FullArrayWaiter *>(pArg);
    w->result = OSWriteFileAsync(w->file, w->page, 299, 1, nullptr, nullptr);
    w->code = ELOGGetLastError();
    // Stored last, so a thread that sees done true also sees result and code, which are plain
    // fields.
    w->done.store(true);
    return nullptr;
}

} // namespace

// A requester waiting for a slot of a full array when the engine shuts down
// is woken and told so, rather than left waiting on an event that goes away.
TEST_F(AsyncIO, ShutDownTellsARequesterWaitingForAFullArray)
{
    // The engine is restarted because the handler count has to be in place when OSAIOInit runs.
    OSAIODestroy();
    const Count_t dwSavedWriters = DB_CFG_OS_AIO_WRITE_THREAD_COUNT;
    DB_CFG_OS_AIO_WRITE_THREAD_COUNT = 1; // one handler, one segment of slots
    ASSERT_TRUE(OSAIOInit());

    FileHandleP_t a = MakeFile("a.dbf", 300);
    FileHandleP_t blocker = MakeFile("blocker.dbf", 4);
    Block(blocker, 0); // the only write handler is held with one slot taken
    // Starts at 1 because the blocker already holds a slot. The remaining requests fill the only
    // segment, and the next one has to wait.
    for (Id32_t i = 1; i < OS_AIO_SLOTS_PER_SEGMENT; i++)
        ASSERT_NE(OSWriteFileAsync(a, Page(0x44), i, 1, nullptr, nullptr), nullptr) << i;

    FullArrayWaiter w;
    w.file = a;
    w.page = Page(0x55);
    Thread_t t = OSCreateThread(WriteIntoAFullArray, &w, 0, "full_array_waiter");
    ASSERT_NE(t, 0);
    // Polls for up to about two seconds until the requester is counted as waiting. Shutting down
    // earlier would not exercise the wake-up.
    for (int i = 0; i < 2000 && os_aio_slot_waiters() == 0; i++)
        usleep(1000);
    ASSERT_EQ(os_aio_slot_waiters(), 1u);

    // The shut-down wakes the waiter first; the held handler is let go once
    // the waiter has its answer, so that the handlers can be joined.
    std::thread releaser([&] {
        // Needs a thread of its own, because OSAIODestroy below blocks this one until the held
        // handler ends. The loop gives up after about 20 seconds and releases anyway, so a waiter
        // that is never woken shows as a failed check rather than a hang in the join.
        for (int i = 0; i < 20000 && !w.done.load(); i++)
            usleep(1000);
        Release();
    });
    OSAIODestroy();
    releaser.join();
    OSWaitThreadToFinish(t);

    EXPECT_TRUE(w.done.load());
    EXPECT_EQ(w.result, nullptr);
    EXPECT_EQ(w.code, OSERR_AIO_SHUTDOWN);

    // Puts the setting back and starts the engine again, so that TearDown finds one to stop and
    // later tests run with the usual handlers.
    DB_CFG_OS_AIO_WRITE_THREAD_COUNT = dwSavedWriters;
    ASSERT_TRUE(OSAIOInit());
}

// Read handlers raised for a recovery: each new handler takes a segment of
// its own, so reads of different 512 KiB stretches are in their transfers
// side by side; the raise stops at the array's room and never lowers.
TEST_F(AsyncIO, RaisedReadHandlersReadSideBySide)
{
    OSAIODestroy();
    const Count_t dwSavedReaders = DB_CFG_OS_AIO_READ_THREAD_COUNT;
    const Count_t dwSavedRoom = DB_CFG_OS_AIO_RECOVERY_READ_THREAD_COUNT;
    DB_CFG_OS_AIO_READ_THREAD_COUNT = 1;
    DB_CFG_OS_AIO_RECOVERY_READ_THREAD_COUNT = 3;
    ASSERT_TRUE(OSAIOInit());
    EXPECT_EQ(OSAIOReadHandlers(), 1u);
    // Asking for 100 gives 3, the room set above, and asking for 2 afterwards leaves it at 3.
    EXPECT_EQ(OSAIORaiseReadHandlers(100), 3u);
    EXPECT_EQ(OSAIORaiseReadHandlers(2), 3u);

    // A stretch of 512 KiB is 64 pages of 8192 bytes, so the reads go to pages 0, 64 and 128, one
    // in each of three segments.
    const Id32_t dwStretch = (Id32_t)(OS_AIO_SEGMENT_STRETCH / PAGE);
    FileHandleP_t a = MakeFile("a.dbf", 3 * dwStretch);
    for (Id32_t k = 0; k < 3; k++)
        ASSERT_TRUE(OSWriteFile(a, Page((unsigned char)(0x10 + k)), k * dwStretch, 1, FALSE));
    {
        std::lock_guard<std::mutex> lk(g_io.mu);
        g_io.block_fd = a->hFile;
    }
    Done done;
    Tag tags[3] = {{&done, 0}, {&done, 1}, {&done, 2}};
    Caddr_t bufs[3];
    std::vector<Handle_t> handlers;
    for (Id32_t k = 0; k < 3; k++) {
        bufs[k] = Page(0);
        handlers.push_back(OSReadFileAsync(a, bufs[k], k * dwStretch, 1, RecordCallback, &tags[k]));
        ASSERT_NE(handlers.back(), nullptr);
    }
    EXPECT_NE(handlers[0], handlers[1]);
    EXPECT_NE(handlers[1], handlers[2]);
    EXPECT_NE(handlers[0], handlers[2]);
    {
        std::unique_lock<std::mutex> lk(g_io.mu);
        // Needs all three reads inside the hook at the same moment. With a single handler the
        // count would stay at 1 and the wait would run out after 20 seconds.
        EXPECT_TRUE(g_io.cv.wait_for(lk, std::chrono::seconds(20), [] { return g_io.blocked_reads == 3; }))
            << g_io.blocked_reads << " reads in their transfers at once";
    }
    Release();
    ASSERT_TRUE(WaitCalls(done, 3));
    for (auto &c : done.calls)
        EXPECT_TRUE(std::get<2>(c));
    for (Id32_t k = 0; k < 3; k++)
        EXPECT_EQ((unsigned char)bufs[k][8], 0x10 + k);

    // The engine is stopped before the settings are put back, and the new start picks up the saved
    // counts.
    OSAIODestroy();
    DB_CFG_OS_AIO_READ_THREAD_COUNT = dwSavedReaders;
    DB_CFG_OS_AIO_RECOVERY_READ_THREAD_COUNT = dwSavedRoom;
    ASSERT_TRUE(OSAIOInit());
}
