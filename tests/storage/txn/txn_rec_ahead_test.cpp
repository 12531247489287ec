// The read-ahead along the log, over an open database: of one record that
// names a page inside its file, a page past its file's end (a growth later
// in the log makes it) and a page of a file not in use (a creation later in
// the log makes it), only the first is read ahead. The others get no frame,
// so no failed read waits in the pool for the replay that makes them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "src/os/os_file.h"
#include "tests/storage/txn/txn_rec_env.h"
#include "src/storage/txn/txn_rec_ahead.h"

using namespace recenv;

namespace {

struct Change {
    Id16_t wFileId;
    Id32_t dwPageId;
};

// One record of page vectors of kRedoType (page sequence lwSeq, u64
// value), as the transaction manager writes them, without a transaction.
std::vector<Uint8_t> make_record(const std::vector<Change> &vChanges, Uint64_t lwSeq)
{
    std::vector<Uint8_t> v(LR_RECORD_HEADER_SIZE, 0);
    v[0] = 1;
    kv_put_le32(v.data() + 8, 1);
    kv_put_le32(v.data() + 12, 0xFFFFFFFFu);
    kv_put_le64(v.data() + 16, ~0ull);
    for (const Change &c : vChanges) {
        Uint8_t h[LR_VECTOR_HEAD_SIZE + 16];
        kv_put_le32(h, c.dwPageId);
        kv_put_le16(h + 4, c.wFileId);
        kv_put_le16(h + 6, 16);
        h[8] = (Uint8_t)kRedoType;
        kv_put_le64(h + LR_VECTOR_HEAD_SIZE, lwSeq);
        kv_put_le64(h + LR_VECTOR_HEAD_SIZE + 8, 7);
        v.insert(v.end(), h, h + sizeof h);
    }
    kv_put_le32(v.data() + 4, (Uint32_t)(v.size() - LR_RECORD_HEADER_SIZE));
    return v;
}

} // namespace

TEST(TxnRecAhead, PagesPastTheirFileAndOfFilesNotInUseAreNotReadAhead)
{
    TempHome home{"recahead"};
    DbMakerResult db;
    ASSERT_EQ(MakeDatabase(home.Path(), false, &db), "");
    const Count_t dwPool = DB_CFG_BUF_DATA_BUFFER_PAGES;
    DB_CFG_BUF_DATA_BUFFER_PAGES = 256;
    std::string s;
    ASSERT_TRUE(Open(db.strCtrlFile, FALSE, &s)) << s;
    ASSERT_TRUE(LOGReset(LOGGetRestartLsn(), FALSE)) << ELOGGetLastErrorMsg();
    const Id32_t dwEnd = OSGetFileSize(TSGetFileHandle(kDataFile));
    ASSERT_GT(dwEnd, kFirstPage + 1);
    const Uint64_t lwSeq = TSGetDataFileSeq(kDataFile) + 1;
    const Id16_t wNoFile = 200;
    ASSERT_EQ(TSGetFileHandle(wNoFile), nullptr);
    const std::vector<Uint8_t> rec =
        make_record({{kDataFile, dwEnd + 3}, {wNoFile, 5}, {kDataFile, kFirstPage + 1}}, lwSeq);
    const Lsn_t lsn = LOGWrite(rec.data(), (Size32_t)rec.size());
    ASSERT_NE(lsn, 0u);
    ASSERT_NE(LOGFlush(0), 0u);

    const Uint64_t lwBefore = TM_g_lwRedoReadAheadPages.load();
    {
        TMReadAhead ahead;
        ASSERT_TRUE(ahead.Start(lsn, 1));
        // The applier stays at the record: everything read ahead is held.
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (TM_g_lwRedoReadAheadPages.load() == lwBefore && std::chrono::steady_clock::now() < tEnd)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(TM_g_lwRedoReadAheadPages.load() - lwBefore, 1u);
        EXPECT_TRUE(BUFPrefetchDone(kDataFile, kFirstPage + 1));
        EXPECT_FALSE(BUFPrefetchDone(kDataFile, dwEnd + 3));
        EXPECT_FALSE(BUFPrefetchDone(wNoFile, 5));
    }
    // The page read ahead is a healthy page of the pool.
    PageP_t pg = BUFLatch(kDataFile, kFirstPage + 1, 0, nullptr);
    EXPECT_NE(pg, nullptr) << ELOGGetLastErrorMsg();
    BUFUnlatch(pg);
    Close();
    DB_CFG_BUF_DATA_BUFFER_PAGES = dwPool;
}
