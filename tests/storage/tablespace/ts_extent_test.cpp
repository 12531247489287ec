// Tablespaces made, filled, grown, reopened and dropped through the public
// operations, with the files read back from their layout after each step:
// extent allocation and release through the allocation maps, the choice of
// file, growth by the extension step up to the largest size, and the codes
// of the refusals.
#include <gtest/gtest.h>

#include <map>

#include "tests/storage/tablespace/ts_test_env.h"

using namespace tstest;

namespace {

// The model used below maps a file path to the numbers of its allocated extents. Extent 0, which
// holds the allocation map itself, is left out, so a new file is an empty set.
class TsExtent : public TsFixture {
protected:
    TsExtent() : TsFixture("tsx") {}

    std::string Path(const std::string &strName) { return home_.Join(strName); }

    // The files of the model: what the disk must show after a checkpoint.
    void ExpectOnDisk(const std::map<std::string, std::set<Uint64_t>> &model)
    {
        // CheckFile reads the files and not the buffer pool, so changed pages have to be written
        // out first. A failing ASSERT here ends only this helper; the calling test runs on.
        ASSERT_TRUE(Checkpoint());
        for (auto &[strPath, extents] : model) {
            FileLayout L;
            ASSERT_EQ(CheckFile(strPath, &L), "");
            EXPECT_EQ(L.allocated, extents) << strPath;
            // One extent goes to a map for every 64000 extents begun, hence the division rounded
            // up. With 8 extents and nothing handed out, that is 7 free + 0 allocated + 1 map = 8.
            EXPECT_EQ(L.lwFreeExtents + L.allocated.size() + (L.lwSize / kExt + 63999) / 64000,
                      L.lwSize / kExt)
                << strPath;
            DataFileDesc_t d;
            ASSERT_TRUE(TSGetDataFileDesc(L.wFileId, &d));
            // The engine's own answer is held against the file: free bytes in the descriptor must
            // equal the free extents counted from the layout.
            EXPECT_EQ(d.lwFreeSize, L.lwFreeExtents * kExt) << strPath;
        }
    }
};

TEST_F(TsExtent, TablespaceLifeFromCreationToDrop)
{
    const AcXid_t x = Xid();
    const std::string a = Path("a1.dbf"), b = Path("a2.dbf");
    DataFileDesc_t d1 = NewDesc(a, 8 * kExt + 1000, 4 * kExt, 16 * kExt);
    ASSERT_TRUE(TSCreateTableSpace(x, &d1));
    EXPECT_EQ(d1.wFileId, 4) << "the lowest free file id";
    // A tablespace takes the id of its first file, which is why d1's file id serves as the
    // tablespace id further down.
    EXPECT_EQ(d1.wTableSpaceId, d1.wFileId);
    EXPECT_EQ(d1.lwSize, 8 * kExt) << "creation sizes are rounded down";
    EXPECT_EQ(d1.lwVerifyCode, db_.dbDesc.lwVerifyCode);
    EXPECT_GE(d1.lwFileCreateSeq, 4096u);
    std::map<std::string, std::set<Uint64_t>> model{{a, {}}};
    ExpectOnDisk(model);

    // A new file's first extent is the one after the map's own.
    Handle_t h = TSBeginUpdate(x, d1.wTableSpaceId, TRUE, 1);
    ASSERT_NE(h, nullptr);
    Uint64_t lwSeq = 0;
    PageId_t pi = TSAllocExtent(h, &lwSeq, FALSE, FALSE);
    // A page id carries the file id above bit 32 and the page number below. An extent is 8 pages,
    // so page 8 of file 4 begins extent 1.
    EXPECT_EQ(pi, (Uint64_t)d1.wFileId << 32 | 8);
    EXPECT_GT(lwSeq, d1.lwFileCreateSeq);
    model[a].insert(1);

    DataFileDesc_t d2 = NewDesc(b, 4 * kExt);
    // Naming an existing tablespace makes the new file join it; its own id still comes out as the
    // next free one, 5.
    d2.wTableSpaceId = d1.wTableSpaceId;
    ASSERT_TRUE(TSAddDataFile(x, &d2));
    EXPECT_EQ(d2.wFileId, 5);
    model[b] = {};
    ExpectOnDisk(model);

    // Everything left without growth: 6 more in a1 and 3 in a2.
    for (int i = 0; i < 9; i++) {
        pi = TSAllocExtent(h, &lwSeq, FALSE, FALSE);
        ASSERT_NE(pi, TS_INVALID_PAGE_ID) << i;
        EXPECT_TRUE(model[FileOf(pi) == d1.wFileId ? a : b].insert(ExtentOf(pi)).second)
            << "handed out twice";
    }
    ExpectOnDisk(model);
    // Taken just after a checkpoint, so the bytes are current. The ExpectOnDisk after the refusal
    // checkpoints again, which would bring any page changed by the refused call into the
    // comparison.
    const std::vector<Uint8_t> before = ReadAll(a);
    ELOGClearLastError();
    EXPECT_EQ(TSAllocExtent(h, &lwSeq, FALSE, FALSE), TS_INVALID_PAGE_ID);
    EXPECT_EQ(ELOGGetLastError(), TSERR_NO_FREE_EXTENT);
    ExpectOnDisk(model);
    EXPECT_EQ(ReadAll(a), before) << "a refused allocation changes nothing";

    // Growth: only a1 has a step; it grows by 4 extents twice, to its
    // largest size, and then the tablespace is full.
    for (int i = 0; i < 8; i++) {
        // TRUE as the third argument lets the call grow a file once no extent is free. The 8
        // rounds use up 8 to 12 and then 12 to 16 extents; below 64000 extents no further map
        // takes a share.
        pi = TSAllocExtent(h, &lwSeq, TRUE, FALSE);
        ASSERT_NE(pi, TS_INVALID_PAGE_ID) << i;
        EXPECT_EQ(FileOf(pi), d1.wFileId);
        EXPECT_TRUE(model[a].insert(ExtentOf(pi)).second);
    }
    ELOGClearLastError();
    EXPECT_EQ(TSAllocExtent(h, &lwSeq, TRUE, FALSE), TS_INVALID_PAGE_ID);
    EXPECT_EQ(ELOGGetLastError(), TSERR_NO_NEXT_SIZE) << "a2 has no step; a1 is at its largest size";
    EXPECT_EQ(TSGetFilePageNum(d1.wFileId), 16u * 8);
    ExpectOnDisk(model);

    // Release: a clear bit is no error and writes nothing.
    const PageId_t piA = (Uint64_t)d1.wFileId << 32 | 24, piB = (Uint64_t)d2.wFileId << 32 | 8;
    ASSERT_TRUE(TSFreeExtent(h, piA, lwSeq + 4096));
    // Any page of the extent will do: piB + 3 is page 11, and 11 / 8 gives extent 1. piA is page
    // 24, the start of extent 3.
    ASSERT_TRUE(TSFreeExtent(h, piB + 3, 1));
    model[a].erase(3);
    model[b].erase(1);
    // The count is taken after the first release, so an equal count shows that the repeated one
    // added no redo.
    const size_t n = Redo().size();
    EXPECT_TRUE(TSFreeExtent(h, piA, lwSeq + 4096));
    EXPECT_EQ(Redo().size(), n);
    ExpectOnDisk(model);
    TSEndUpdate(h);

    // Reopened: the same, and the freed extents are handed out again.
    eng_.Stop();
    ASSERT_TRUE(eng_.Start(db_.strCtrlFile));
    ExpectOnDisk(model);
    EXPECT_EQ(TSGetTableSpaceIdByFileId(d2.wFileId), d1.wFileId);
    h = TSBeginUpdate(x, d1.wTableSpaceId, TRUE, 1);
    // Both files are full but for the two freed extents, and growth is off, so these two must come
    // back. A set leaves their order open, yet still fails if one is handed out twice.
    std::set<PageId_t> again;
    for (int i = 0; i < 2; i++)
        again.insert(TSAllocExtent(h, &lwSeq, FALSE, FALSE));
    EXPECT_EQ(again, (std::set<PageId_t>{piA, piB}));
    TSEndUpdate(h);

    // Dropped: files and control-file blocks gone; the ids are reused with
    // sequences above every page the dropped files had.
    FileLayout L;
    // The highest map sequence has to be read before the drop removes the file; the new file's
    // creation sequence is compared with it at the end.
    ASSERT_EQ(CheckFile(a, &L), "");
    ASSERT_TRUE(TSDropTableSpace(x, d1.wTableSpaceId));
    EXPECT_EQ(TSGetFileHandle(d1.wFileId), nullptr);
    EXPECT_EQ(TSGetFileHandle(d2.wFileId), nullptr);
    EXPECT_FALSE(TSDataFileIsValid(d2.wFileId));
    EXPECT_TRUE(ReadAll(a).empty() && ReadAll(b).empty());
    DataFileDesc_t c;
    EXPECT_FALSE(CRFGetDataFileDesc(d1.wFileId, &c));
    ELOGClearLastError();
    EXPECT_FALSE(TSDropTableSpace(x, d1.wTableSpaceId));
    EXPECT_EQ(ELOGGetLastError(), TSERR_TS_NOT_IN_USE);
    DataFileDesc_t d3 = NewDesc(Path("a3.dbf"), 2 * kExt);
    ASSERT_TRUE(TSCreateTableSpace(x, &d3));
    EXPECT_EQ(d3.wFileId, d1.wFileId);
    EXPECT_GT(d3.lwFileCreateSeq, L.lwMaxMapSeq);
    ExpectOnDisk({{Path("a3.dbf"), {}}});
}

TEST_F(TsExtent, SizeChangesAndTheirRefusals)
{
    const AcXid_t x = Xid();
    DataFileDesc_t d = NewDesc(Path("s.dbf"), 4 * kExt, 4 * kExt, 9 * kExt);
    ASSERT_TRUE(TSCreateTableSpace(x, &d));
    const Id16_t f = d.wFileId;
    auto size = [&] {
        DataFileDesc_t q;
        EXPECT_TRUE(TSGetDataFileDesc(f, &q));
        return q.lwSize;
    };
    // The rows run in order on one file, each starting from the size and limits the last one left,
    // so they can't be reordered. For example, 6 extents plus a step of 4 passes the maximum of 9
    // and stops there; later, kExt + 5 becomes a step of 2 extents and 9 grows to 11. An argument
    // of 0 means one step for the size, no limit for the maximum and no growth for the step.
    struct {
        const char *szWhat;
        Bool_t (*fn)(AcXid_t, Id16_t, Size64_t);
        Uint64_t lwArg;
        bool bOk;
        Uint32_t dwCode;
        Uint64_t lwSizeAfter;
    } cases[] = {
        {"below the current size: nothing", TSSetDataFileSize, 2 * kExt, true, 0, 4 * kExt},
        {"rounded up to whole extents", TSSetDataFileSize, 5 * kExt + 1, true, 0, 6 * kExt},
        {"step passing the maximum: to the maximum", TSSetDataFileSize, 0, true, 0, 9 * kExt},
        {"at the maximum", TSSetDataFileSize, 0, false, TSERR_AT_MAX_SIZE, 9 * kExt},
        {"above the maximum", TSSetDataFileSize, 10 * kExt, false, TSERR_AT_MAX_SIZE, 9 * kExt},
        {"maximum below the size", TSSetDataFileMaxSize, 8 * kExt, false, TSERR_MAX_BELOW_SIZE, 9 * kExt},
        {"2^45 bytes", TSSetDataFileMaxSize, 1ull << 45, false, TSERR_SIZE_RANGE, 9 * kExt},
        {"just below 2^45, rounded up to it", TSSetDataFileSize, (1ull << 45) - 1, false, TSERR_SIZE_RANGE,
         9 * kExt},
        {"no maximum", TSSetDataFileMaxSize, 0, true, 0, 9 * kExt},
        {"no step", TSSetDataFileNext, 0, true, 0, 9 * kExt},
        {"growth without a step", TSSetDataFileSize, 0, false, TSERR_NO_NEXT_SIZE, 9 * kExt},
        {"a step again", TSSetDataFileNext, kExt + 5, true, 0, 9 * kExt},
        {"grows by the rounded step", TSSetDataFileSize, 0, true, 0, 11 * kExt},
    };
    for (auto &c : cases) {
        ELOGClearLastError();
        EXPECT_EQ(c.fn(x, f, c.lwArg) != FALSE, c.bOk) << c.szWhat;
        // The code is compared for refusals only; the 0 in the successful rows is not checked.
        if (!c.bOk) {
            EXPECT_EQ(ELOGGetLastError(), c.dwCode) << c.szWhat;
        }
        EXPECT_EQ(size(), c.lwSizeAfter) << c.szWhat;
        // The page count kept in the index must follow the descriptor, also after a refusal: 11
        // extents are 88 pages.
        EXPECT_EQ(TSGetFilePageNum(f), c.lwSizeAfter / 8192) << c.szWhat;
    }
    ELOGClearLastError();
    EXPECT_FALSE(TSSetDataFileSize(x, 77, 0));
    EXPECT_EQ(ELOGGetLastError(), TSERR_FILE_NOT_IN_USE);
    ExpectOnDisk({{Path("s.dbf"), {}}});

    // Creation refusals.
    struct {
        const char *szWhat;
        DataFileDesc_t d;
        Uint32_t dwCode;
    } bad[] = {
        {"less than one extent", NewDesc(Path("b1.dbf"), kExt - 1), TSERR_SIZE_RANGE},
        {"maximum below the size", NewDesc(Path("b2.dbf"), 4 * kExt, 0, 3 * kExt), TSERR_MAX_BELOW_SIZE},
        {"too large", NewDesc(Path("b3.dbf"), 0x20000000ull * kExt), TSERR_SIZE_RANGE},
        {"file exists", NewDesc(Path("s.dbf"), kExt), 0x2BF00009},
    };
    // The "too large" row is 0x20000000 extents of 65536 bytes, exactly 2^45, the same bound that
    // the size changes above run into.
    for (auto &c : bad) {
        ELOGClearLastError();
        EXPECT_FALSE(TSCreateTableSpace(x, &c.d)) << c.szWhat;
        EXPECT_EQ(ELOGGetLastError(), c.dwCode) << c.szWhat;
        // The next id would have gone to the new file, so it must still be unused after each
        // refusal.
        EXPECT_FALSE(TSDataFileIsValid(d.wFileId + 1)) << c.szWhat;
    }
    DataFileDesc_t e = NewDesc(Path("b4.dbf"), kExt);
    // No tablespace has the id 103, so there is nothing for the file to join.
    e.wTableSpaceId = 3 + 100;
    ELOGClearLastError();
    EXPECT_FALSE(TSAddDataFile(x, &e));
    EXPECT_EQ(ELOGGetLastError(), TSERR_TS_NOT_IN_USE);
}

TEST_F(TsExtent, SegmentsBeingDroppedAreCounted)
{
    EXPECT_FALSE(TSContainDeletingSeg(0));
    TSSegDeletingInc(0);
    TSSegDeletingInc(0);
    // Two increments and one decrement must still answer TRUE: this is a count and not a flag, so
    // one finished drop can't hide another.
    TSSegDeletingDec(0);
    EXPECT_TRUE(TSContainDeletingSeg(0));
    TSSegDeletingDec(0);
    EXPECT_FALSE(TSContainDeletingSeg(0));
}

} // namespace
