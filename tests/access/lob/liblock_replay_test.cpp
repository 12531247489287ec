// Large-object index page changes made on a real buffer pool frame, their
// redo captured and replayed through the log's redo dispatcher onto the
// page's before-image: the page ends byte for byte as the writer left it,
// and every record handed over a second time changes nothing.
#include "tests/storage/buffer/buf_test_pool.h"

#include <vector>

#include "access/lob_liblock.h"
#include "src/os/os_elog.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/tablespace/ts.h"
#include "tests/access/index/txn_standin.h"

using namespace buftest;

namespace {

constexpr Id16_t kFile = 1;
constexpr Id32_t kPage = 3;
constexpr Mode_t kX = (Mode_t)-1;
using Image = std::vector<Uint8_t>;

using standin::Captured;
// A reference to the function-local vector that the redo hook appends to, so it stays current
// without copying. SetUp empties it through InstallOverPool.
std::vector<Captured> &g_captured = standin::CapturedRedo();

class LobIndexReplay : public BufPool {
protected:
    standin::World w;
    // The data file's entry is filled in by hand, with 10 as the incarnation that page sequences
    // are held against. The hooks go in last, and that step also empties the captured redo.
    void SetUp() override
    {
        StartPool(16);
        MakeFile(kFile, 8);
        DataFileIndex_t &e = TS_m_adfiDataFileIndex[kFile];
        e.byIsValid = 1;
        e.lwFileSeq = 10;
        e.wFileId = kFile;
        LRRegisterAllRedoAppliers();
        standin::InstallOverPool(w);
    }
    void TearDown() override
    {
        // The index is global and outlives the fixture, so the entry is cleared for later tests.
        TS_m_adfiDataFileIndex[kFile] = DataFileIndex_t{};
        BufPool::TearDown();
    }
    // Takes and releases its own latch, so the test unlatches the page before each call. Bytes 32
    // to 43 come back zero, which lets images from different moments be compared whole.
    Image Read()
    {
        PageP_t pp = BUFLatch(kFile, kPage, kX, nullptr);
        EXPECT_NE(pp, nullptr);
        Image im((Uint8_t *)pp, (Uint8_t *)pp + PAGE_SIZE_DATA);
        BUFUnlatch(pp);
        // The frame pointer and the last changer are the pool's and replay's
        // business.
        memset(im.data() + 32, 0, 12);
        return im;
    }
    void Write(const Image &im)
    {
        PageP_t pp = BUFLatch(kFile, kPage, kX, nullptr);
        ASSERT_NE(pp, nullptr);
        // Images from Read() carry zeros where the frame pointer belongs, so the live pointer is
        // saved before the copy and put back after it.
        void *pFrame = pp->pBufFrame;
        memcpy(pp, im.data(), PAGE_SIZE_DATA);
        pp->pBufFrame = pFrame;
        BUFUnlatch(pp);
    }
    SnapshotDescP_t Snap(AcXid_t a) { return &w.txns[a.dwQuadPart].snap; }
};

TEST_F(LobIndexReplay, EveryRecordReplaysOnceThroughTheDispatcherAndASecondTimeChangesNothing)
{
    // The page's sequence above the data file's incarnation (10): replay
    // skips changes older than the file.
    PageP_t pp = BUFLatch(kFile, kPage, kX, nullptr);
    ASSERT_NE(pp, nullptr);
    pp->lwPageSequence = 100;
    BUFUnlatch(pp);
    // Taken after the sequence is set, so the restored image starts replay at 100 too.
    Image before = Read();
    pp = BUFLatch(kFile, kPage, kX, nullptr);
    ASSERT_NE(pp, nullptr);
    std::vector<Uint8_t> items(16 * 6);
    for (int i = 0; i < 6; i++) {
        kv_put_le64(items.data() + 16 * i, 0x20000 + i);
        kv_put_le64(items.data() + 16 * i + 8, 4096 * (i + 1));
    }
    AcXid_t t1 = w.begin(0x10001, 7001, w.sysScn);
    ASSERT_TRUE(liblock_format_fill(t1, Snap(t1), pp, scn_make(5, 0), (Caddr_t)items.data(), 96, 0, TRUE));
    // The change number goes from 1000 to 1002 before t1 commits with it, and t2's snapshot is
    // then taken at 1002.
    w.sysScn.dwScnBase += 2;
    w.commit(t1.dwQuadPart, w.sysScn);
    AcXid_t t2 = w.begin(0x20001, 7002, w.sysScn);
    Uint8_t one[16];
    kv_put_le64(one, 0x20100);
    kv_put_le64(one + 8, 77);
    // Inserts one item at offset 32, ahead of item 2, which makes seven.
    ASSERT_TRUE(LIBlockUpdate(t2, Snap(t2), pp, 16, 0, 32, (Caddr_t)one, TRUE));
    // Removes 32 bytes at offset 64, items 4 and 5 of the seven, which leaves five.
    ASSERT_TRUE(LIBlockUpdate(t2, Snap(t2), pp, 0, 32, 64, nullptr, TRUE));
    PageIdPart_t link;
    link.QuadPart = 0x0001000000000042ull;
    ASSERT_TRUE(LIBlockSetParentSibling(t2, Snap(t2), pp, link, TRUE));
    ASSERT_TRUE(LIBlockSetPrevSibling(t2, Snap(t2), pp, link, TRUE));
    w.sysScn.dwScnBase += 2;
    w.commit(t2.dwQuadPart, w.sysScn);
    AcXid_t t3 = w.begin(0x30001, 7003, w.sysScn);
    ASSERT_TRUE(LIBlockSetNextSibling(t3, Snap(t3), pp, link, TRUE));
    ASSERT_TRUE(LIBlockDelete(t3, Snap(t3), pp, TRUE));
    BUFUnlatch(pp);
    Image after = Read();
    // If the changes had left no trace, the replay comparison would prove nothing.
    ASSERT_NE(after, before);

    Write(before);
    Lsn_t lsn = 1000;
    for (const Captured &c : g_captured) {
        SCOPED_TRACE(testing::Message() << "type " << c.dwType);
        // A captured record holds just the active id; the physical id comes from the world, whose
        // entries stay after commit.
        PhyXid_t pXid = w.txns[c.aXid.dwQuadPart].snap.pXid;
        ASSERT_TRUE(LRRedoLogPage(c.aXid, pXid, c.pip, (LogType_t)c.dwType, (Size16_t)c.content.size(),
                                  c.content.data(), 1, lsn++))
            << std::hex << ELOGGetLastError();
        Image once = Read();
        // The repeat carries a new log number but the same content, and must still report success.
        ASSERT_TRUE(LRRedoLogPage(c.aXid, pXid, c.pip, (LogType_t)c.dwType, (Size16_t)c.content.size(),
                                  c.content.data(), 1, lsn++));
        EXPECT_EQ(Read(), once) << "a record the page holds already is left alone";
    }
    Image replayed = Read();
    // Finds the first differing byte, so a failure names an offset; at equals the image size when
    // the two match.
    size_t at = 0;
    while (at < replayed.size() && replayed[at] == after[at])
        at++;
    EXPECT_EQ(at, replayed.size()) << "the replayed page differs from the writer's first at byte " << at;
}

} // namespace
