// The data-file queries beyond one file: the descriptor scan, the copies of
// the extent bitmaps the segment leak check walks, the page printers, and
// the online-backup lock the storage manager lends to tablespace changes.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "tests/storage/tablespace/ts_test_env.h"

using namespace tstest;

namespace {

// Fixture for queries over a tablespace of two files. Their ids follow the database maker's files
// 0 to 3, so the first new file is 4 and the second 5.
class TsQuery : public TsFixture {
protected:
    TsQuery() : TsFixture("tsq") {}

    // A tablespace of two files with some extents taken: file ids a and b.
    void MakeTablespace(std::set<PageId_t> *pTaken)
    {
        // Of the six extents one holds the header and map pages, which leaves 5 to hand out; the
        // second file likewise offers 4 of its 5. The seven taken below fit in these 9 without
        // growth: 5 from the first file, 2 from the second.
        DataFileDesc_t d1 = NewDesc(home_.Join("q1.dbf"), 6 * kExt);
        ASSERT_TRUE(TSCreateTableSpace(Xid(), &d1));
        DataFileDesc_t d2 = NewDesc(home_.Join("q2.dbf"), 5 * kExt);
        d2.wTableSpaceId = d1.wFileId;
        ASSERT_TRUE(TSAddDataFile(Xid(), &d2));
        ts_ = d1.wFileId;
        Handle_t h = TSBeginUpdate(Xid(), ts_, TRUE, 1);
        Uint64_t lwSeq;
        for (int i = 0; i < 7; i++)
            pTaken->insert(TSAllocExtent(h, &lwSeq, FALSE, FALSE));
        // A failed allocation returns TS_INVALID_PAGE_ID, so one look in the set after the loop
        // covers all seven calls.
        ASSERT_EQ(pTaken->count(TS_INVALID_PAGE_ID), 0u);
        TSEndUpdate(h);
    }
    Id16_t ts_ = 0;
};

TEST_F(TsQuery, ScanDescribesEveryFileInIdOrder)
{
    std::set<PageId_t> taken;
    MakeTablespace(&taken);
    Handle_t h = TSFindDataFileBegin();
    ASSERT_NE(h, nullptr);
    std::vector<Id16_t> ids;
    DataFileDesc_t d, one;
    // The descriptors are compared with memcmp, path tail and padding included, so both start from
    // the same bytes.
    memset(&d, 0, sizeof d);
    memset(&one, 0, sizeof one);
    while (TSFindDataFileNext(h, &d)) {
        ids.push_back(d.wFileId);
        ASSERT_TRUE(TSGetDataFileDesc(d.wFileId, &one));
        EXPECT_EQ(memcmp(&one, &d, sizeof d), 0) << d.wFileId;
    }
    EXPECT_EQ(ELOGGetLastError(), TSERR_FILE_NOT_IN_USE);
    EXPECT_TRUE(TSFindDataFileClose(h));
    EXPECT_EQ(ids, (std::vector<Id16_t>{0, 1, 2, 3, 4, 5}));
    ASSERT_TRUE(TSGetDataFileDesc(5, &d));
    EXPECT_EQ(d.lwFreeSize, 2 * kExt) << "q2 gave 2 of its 4 extents";
    EXPECT_TRUE(TSFindDataFileClose(nullptr));
}

TEST_F(TsQuery, ExtentBitmapCopyFindsTheTakenExtents)
{
    std::set<PageId_t> taken;
    MakeTablespace(&taken);
    Handle_t bm = TSInitExtentBM(ts_, TRUE);
    ASSERT_NE(bm, nullptr);
    std::set<PageId_t> found;
    // Each hit is passed back as the next start, so the search has to return a taken extent
    // strictly after the given page and cross from the first file to the second. Returning the
    // start itself would never end the loop.
    for (PageId_t pi = (Uint64_t)ts_ << 32; (pi = TSSearchExtentBM(bm, pi)) != TS_INVALID_PAGE_ID;)
        found.insert(pi);
    // Equality also means that the extent with the header and map pages is not reported, though
    // its bit is set in the map.
    EXPECT_EQ(found, taken);

    const PageId_t one = *taken.begin();
    // The rows run in order on one copy, and the first four rely on the bit the row before left:
    // the first clears the extent, so the second finds nothing to clear, and the setters repeat
    // the pattern. The lowest taken page is 8, so one + 3 is page 11, still extent 11 / 8 = 1.
    struct {
        Bool_t (*fn)(Handle_t, PageId_t);
        PageId_t pi;
        bool bOk;
    } cases[] = {
        {TSSetExtentZero, one + 3, true}, // any page of the extent
        {TSSetExtentZero, one, false},    // already clear
        {TSSetExtentOne, one, true},
        {TSSetExtentOne, one, false},
        {TSSetExtentOne, 2ull << 32 | 8, false},                   // a file of another tablespace: no copy
        {TSSetExtentOne, (Uint64_t)ts_ << 32 | 512000 * 8, false}, // past the file's maps
    };
    for (auto &c : cases)
        EXPECT_EQ(c.fn(bm, c.pi) != FALSE, c.bOk) << std::hex << c.pi;
    EXPECT_TRUE(TSSetExtentZero(bm, one));
    EXPECT_EQ(TSSearchExtentBM(bm, (Uint64_t)ts_ << 32), *std::next(taken.begin()));
    EXPECT_EQ(TSSearchExtentBM(bm, 1023ull << 32), TS_INVALID_PAGE_ID);
    TSDestroyExtentBM(bm);

    bm = TSInitExtentBM(ts_, FALSE);
    ASSERT_NE(bm, nullptr);
    EXPECT_EQ(TSSearchExtentBM(bm, 0), TS_INVALID_PAGE_ID) << "a copy made zeroed";
    TSDestroyExtentBM(bm);
    ELOGClearLastError();
    EXPECT_EQ(TSInitExtentBM(ts_ + 1, TRUE), nullptr) << "not a first file";
    EXPECT_EQ(ELOGGetLastError(), TSERR_TS_NOT_IN_USE);
}

// Runs a printer into a temporary file and returns its lines, newlines kept. C requires the rewind
// between writing and reading one stream. A line over 511 characters would come back as two
// entries.
std::vector<std::string> Printed(void (*fn)(PageP_t, FILE *), PageP_t p)
{
    FILE *fp = tmpfile();
    fn(p, fp);
    rewind(fp);
    std::vector<std::string> v;
    char sz[512];
    while (fgets(sz, sizeof sz, fp) != nullptr)
        v.push_back(sz);
    fclose(fp);
    return v;
}

TEST_F(TsQuery, PrintersShowTheHeaderAndTheMap)
{
    std::set<PageId_t> taken;
    MakeTablespace(&taken);
    PageP_t p = BUFLatch(ts_, 0, 1, nullptr);
    ASSERT_NE(p, nullptr);
    std::vector<std::string> v = Printed(show_fhdr_page_info, p);
    // Released before the checks, since a failing ASSERT leaves the test at once and would keep
    // the latch.
    BUFUnlatch(p);
    ASSERT_EQ(v.size(), 10u);
    EXPECT_EQ(v[2], "Size64_t\t\tlwSize = 393216\n");
    EXPECT_EQ(v[7], "Id16_t\t\t\twFileId = 4\n");
    EXPECT_EQ(v[9], "Char_t\t\t\tszPath = " + home_.Join("q1.dbf") + "\n");

    p = BUFLatch(ts_, 1, 1, nullptr);
    ASSERT_NE(p, nullptr);
    v = Printed(show_gam_page_info, p);
    BUFUnlatch(p);
    ASSERT_EQ(v.size(), 3u + 500);
    // 64000 bits less the 6 set: the file's first extent and the 5 taken. They are the low six
    // bits, 0x3f in the first byte. The map's 8000 bytes print as 500 rows of 16, the last at 499
    // * 16 = 0x1f30.
    EXPECT_EQ(v[1], "Count32_t\t\tdwFreeExtents = 63994\n");
    EXPECT_EQ(v[3], "0x0000:  3f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 \n");
    EXPECT_EQ(v[502].substr(0, 9), "0x1f30:  ");
}

// The storage manager's online-backup lock: tried once, shared, around
// creation, file addition, drop and reset; size changes go without it.
int g_nTries = 0, g_nReleases = 0;
// A global, like the counters, because the hooks are plain function pointers and their lambdas
// cannot capture.
bool g_bBackupRunning = false;

TEST_F(TsQuery, TablespaceChangesTryTheOnlineBackupLock)
{
    TSHooks_t hk{};
    hk.fnTryBackupShared = []() -> Bool_t {
        g_nTries++;
        return g_bBackupRunning ? FALSE : TRUE;
    };
    hk.fnReleaseBackupShared = [] { g_nReleases++; };
    TSSetHooks(&hk);
    DataFileDesc_t d = NewDesc(home_.Join("b1.dbf"), 2 * kExt, kExt);
    ASSERT_TRUE(TSCreateTableSpace(Xid(), &d));
    g_bBackupRunning = true;
    struct {
        const char *szWhat;
        std::function<Bool_t()> fn;
    } refused[] = {
        {"create",
         [&] {
             DataFileDesc_t e = NewDesc(home_.Join("b2.dbf"), kExt);
             return TSCreateTableSpace(Xid(), &e);
         }},
        {"add",
         [&] {
             DataFileDesc_t e = NewDesc(home_.Join("b3.dbf"), kExt);
             e.wTableSpaceId = d.wFileId;
             return TSAddDataFile(Xid(), &e);
         }},
        {"drop", [&] { return TSDropTableSpace(Xid(), d.wFileId); }},
        {"reset", [&] { return TSResetTablespace(Xid(), d.wFileId); }},
    };
    for (auto &c : refused) {
        ELOGClearLastError();
        EXPECT_FALSE(c.fn()) << c.szWhat;
        EXPECT_EQ(ELOGGetLastError(), TSERR_BACKUP_RUNNING) << c.szWhat;
    }
    EXPECT_TRUE(TSSetDataFileSize(Xid(), d.wFileId, 0)) << "size changes do not take the lock";
    // One try for the creation and one for each of the four refusals; the size change adds none.
    // Only the creation got the lock, so only it gives it back.
    EXPECT_EQ(g_nTries, 5);
    EXPECT_EQ(g_nReleases, 1);
    g_bBackupRunning = false;
    EXPECT_TRUE(TSDropTableSpace(Xid(), d.wFileId));
    EXPECT_EQ(g_nReleases, 2);
    TSSetHooks(nullptr);
}

} // namespace
