// Heap rows over the real engine: random transactions of inserts, updates
// (growing and shrinking rows, rows that move and rows that become chains)
// and deletes, committed or rolled back, agree with a model after every
// transaction, through range scans both ways and fetches by row id; a
// snapshot held across later commits still reads its rows; the rows come
// back after a close and an open with recovery.
#include <map>
#include <set>
#include <random>

#include "src/utils/util/ut_threadvar.h"
#include "src/storage/buffer/buf.h"
#include "src/utils/mmgr/mcxt.h"
#include "tests/access/table/heap_env.h"

using namespace heaptest;

namespace {

using Model = std::map<Uint64_t, Row>;

// The fixture holds one table and the checks the tests share. A test keeps a Model, row id to
// column values, in step with what it writes; Check then reads the table through every path and
// compares. Insert, Scan and Check all take the table from seg_ and the columns from desc_, so
// whatever these two members describe is what gets tested.
class HeapRows : public HeapEnv {
protected:
    void SetUp() override
    {
        HeapEnv::SetUp();
        desc_ = {{kTypeInt8}, {kTypeText}, {kTypeText}, {kTypeText}};
        // The column count comes from desc_, so desc_ is filled first. Create comes last, and
        // later calls take the segment id from the same seg_.
        seg_ = HeapDesc((Count16_t)desc_.size());
        Create(&seg_);
    }

    // Column 0 is the id and is never null; columns 1 to 3 are drawn independently. Three texts of
    // the longest class come to between 7500 and 11697 characters in one row.
    Row RandomRow(std::mt19937 &rng, Int64_t id)
    {
        Row r{Int8(id)};
        for (int c = 1; c < 4; c++)
            r.push_back(RandomText(rng));
        return r;
    }
    Value RandomText(std::mt19937 &rng)
    {
        const int k = (int)(rng() % 10);
        if (k == 0)
            return std::nullopt;
        // With k = 0 already gone as null, k 1 to 4 gives 0 to 39 characters, 5 to 7 gives 200 to
        // 1499, and 8 or 9 gives 2500 to 3899. An update can therefore swap a tiny text for a huge
        // one, or the reverse.
        const size_t n = k < 5 ? rng() % 40 : k < 8 ? 200 + rng() % 1300 : 2500 + rng() % 1400;
        std::string s(n, ' ');
        for (char &c : s)
            c = (char)('a' + rng() % 26);
        return Text(s);
    }

    // A refused row comes back as an id whose QuadPart is HEAP_ROWID_NONE; the caller has to test
    // for it before using the id as a model key.
    RowId_t Insert(AcXid_t a, const Row &r)
    {
        Values v(r);
        return HeapInsertTuple(a, seg_.segId, (Count16_t)desc_.size(), desc_.data(), v.ptrs.data(), &seg_);
    }

    // Every row a range scan with the snapshot sees, in the given direction.
    Model Scan(AcXid_t a, SnapshotDescP_t pss, Int_t dir, ScanStatus_t *pst = nullptr)
    {
        Model m;
        Handle_t h =
            HeapBeginRangeScan(a, pss, seg_.segId, &seg_, (Count16_t)desc_.size(), desc_.data(), FALSE);
        // EXPECT with an explicit return, because gtest's ASSERT macros work only in functions
        // returning void.
        EXPECT_NE(h, nullptr);
        if (h == nullptr)
            return m;
        while (HeapFetchNext(h, dir)) {
            const Uint64_t id = HeapGetTupleId(h);
            // Checked before the assignment, which would overwrite the first copy and hide a
            // duplicate.
            EXPECT_EQ(m.count(id), 0u) << "row returned twice";
            m[id] = ReadRow(h, desc_);
        }
        // HeapFetchNext returns false at the end as well as on failure, so the error code tells a
        // full scan from one cut short.
        EXPECT_EQ(ELOGGetLastError(), HEAP_ERR_SCAN_END) << ELOGGetLastErrorMsg();
        if (pst != nullptr)
            *pst = HeapGetScanStatus(h);
        HeapEndScan(h);
        return m;
    }

    // Reads in a transaction of its own, begun after the writer has ended, so it sees committed
    // rows only. A failed ASSERT here leaves Check but not the test that called it.
    void Check(const Model &model, const char *szWhen)
    {
        AcXid_t r = Begin();
        SnapshotDescP_t pss = TMGetSnapshotDesc(r);
        ASSERT_EQ(Scan(r, pss, 1), model) << szWhen;
        ASSERT_EQ(Scan(r, pss, -1), model) << szWhen << " (backward)";
        Handle_t h = HeapBeginTupleIdScan(r, pss, seg_.segId, &seg_, (Count16_t)desc_.size(), desc_.data());
        ASSERT_NE(h, nullptr);
        // Updates leave the model's keys alone, so this also proves that a row is still found
        // under its first id after it has moved or become a chain.
        for (const auto &[id, row] : model) {
            ASSERT_TRUE(HeapFetchByTupleId(h, id)) << szWhen;
            EXPECT_EQ(ReadRow(h, desc_), row) << szWhen;
        }
        HeapEndScan(h);
        ASSERT_TRUE(TMCommitTransactionFunc(r));
    }

    std::vector<AttrDesc_t> desc_;
    SegInfo_t seg_;
};

} // namespace

TEST_F(HeapRows, RandomTransactionsAgreeWithTheModel)
{
    // The fixed seed makes each run repeat the same operations. The final checks that commits,
    // rollbacks and chains all occurred depend on this sequence, so an added or reordered rng call
    // can change them.
    std::mt19937 rng(20261217);
    Model model, held;
    AcXid_t reader;
    reader.dwQuadPart = INVALID_ACXID;
    Int64_t nextId = 1;
    int commits = 0, rollbacks = 0, chains = 0;
    for (int t = 0; t < 40; t++) {
        AcXid_t a = Begin();
        ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
        // Operations touch only this copy. Commit assigns it back to model; rollback just lets it
        // go.
        Model pending = model;
        const int nOps = 1 + (int)(rng() % 8);
        for (int k = 0; k < nOps; k++) {
            const int op = (int)(rng() % 10);
            // Half the operations insert, three in ten update and two in ten delete. The empty
            // test also keeps the modulo by pending.size() below from dividing by zero.
            if (op < 5 || pending.empty()) {
                Row r = RandomRow(rng, nextId++);
                RowId_t id = Insert(a, r);
                ASSERT_NE(id.QuadPart, HEAP_ROWID_NONE) << ELOGGetLastErrorMsg();
                pending[id.QuadPart] = r;
                continue;
            }
            auto it = pending.begin();
            std::advance(it, rng() % pending.size());
            Handle_t h = HeapBeginTupleIdScan(a, TMGetSnapshotDesc(a), seg_.segId, &seg_,
                                              (Count16_t)desc_.size(), desc_.data());
            ASSERT_NE(h, nullptr);
            ASSERT_TRUE(HeapFetchByTupleId(h, it->first)) << "row " << std::hex << it->first;
            // The row may have been written earlier in this same transaction, so the snapshot must
            // show the transaction its own changes.
            ASSERT_EQ(ReadRow(h, desc_), it->second);
            if (op < 8) {
                std::vector<Off16_t> cols;
                for (Off16_t c = 1; c < 4; c++)
                    if (rng() % 2 == 0)
                        cols.push_back(c);
                // One time in eight no column is picked; column 2 is then used so that the update
                // always has something to change. Column 0 is never updated.
                if (cols.empty())
                    cols.push_back(2);
                Row nv;
                for (size_t i = 0; i < cols.size(); i++)
                    nv.push_back(RandomText(rng));
                Values v(nv);
                ASSERT_TRUE(HeapUpdateTuple(h, (Count16_t)cols.size(), cols.data(), v.ptrs.data(), FALSE))
                    << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
                for (size_t i = 0; i < cols.size(); i++)
                    it->second[cols[i]] = nv[i];
                // The scan reads the changed row.
                ASSERT_TRUE(HeapFetchByTupleId(h, it->first));
                ASSERT_EQ(ReadRow(h, desc_), it->second);
                // Read after the refetch, so the flag describes the row as updated. A row that was
                // a chain already counts again.
                chains += HeapScanHandleP_t(h)->bChain ? 1 : 0;
            } else {
                ASSERT_TRUE(HeapDeleteTuple(h))
                    << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
                pending.erase(it);
            }
            HeapEndScan(h);
        }
        if (rng() % 5 == 0) {
            RowIdPart_t none;
            none.QuadPart = 0;
            ASSERT_TRUE(TMRollbackTransactionFunc(a, none, TRUE, FALSE)) << ELOGGetLastErrorMsg();
            rollbacks++;
        } else {
            ASSERT_TRUE(TMCommitTransactionFunc(a));
            model = pending;
            commits++;
        }
        Check(model, ("after transaction " + std::to_string(t)).c_str());
        // The reader starts after Check, when the table equals model, whether transaction 15
        // committed or rolled back. It stays open across the 24 transactions that follow, whose
        // changes must not show in its scan.
        if (t == 15) {
            reader = Begin();
            ASSERT_NE(TMGetSnapshotDesc(reader), nullptr);
            held = model;
        }
    }
    // The snapshot taken at transaction 15 still reads the rows it saw.
    EXPECT_EQ(Scan(reader, TMGetSnapshotDesc(reader), 1), held);
    // The reader ends before Reopen, so no transaction of this test is open across the close.
    ASSERT_TRUE(TMCommitTransactionFunc(reader));
    EXPECT_GT(commits, 0);
    EXPECT_GT(rollbacks, 0);
    EXPECT_GT(chains, 0) << "no update made a chain";
    Reopen();
    Check(model, "after reopening");
}

TEST_F(HeapRows, BulkLoadFillsWholePagesEachLoggedFull)
{
    AcXid_t a = Begin();
    // No rows: nothing written.
    Handle_t h =
        HeapBeginBulkLoad(a, TMGetSysScn(), seg_.segId, (Count16_t)desc_.size(), desc_.data(), &seg_, TRUE);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(HeapEndBulkLoad(h));
    Model model;
    h = HeapBeginBulkLoad(a, TMGetSysScn(), seg_.segId, (Count16_t)desc_.size(), desc_.data(), &seg_, TRUE);
    ASSERT_NE(h, nullptr);
    std::set<Uint64_t> pages;
    for (int i = 0; i < 30; i++) {
        Row r{Int8(i), Text(std::string(600, 'b')), Value(), Text(std::to_string(i))};
        Values v(r);
        RowId_t id = HeapBulkLoadNext(h, v.ptrs.data());
        ASSERT_NE(id.QuadPart, HEAP_ROWID_NONE) << ELOGGetLastErrorMsg();
        model[id.QuadPart] = r;
        // The top 16 bits tell apart rows of one page; the low 48 name the page. For example,
        // 0x0005000100000007 becomes 0x000100000007, which the loop below splits into 1 (bits 32
        // to 47) and 7 (the low 32 bits) for BUFLatch.
        pages.insert(id.QuadPart & 0x0000FFFFFFFFFFFFull);
    }
    ASSERT_TRUE(HeapEndBulkLoad(h));
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    // 30 rows of about 640 bytes, 10 percent of each page left free: three
    // pages, every one marked full.
    EXPECT_EQ(pages.size(), 3u);
    for (Uint64_t pip : pages) {
        PageP_t p = BUFLatch((Id16_t)(pip >> 32), (Id32_t)pip, 1, nullptr);
        ASSERT_NE(p, nullptr);
        // EXPECT rather than ASSERT, so that a wrong mark still reaches BUFUnlatch and the page is
        // not left latched.
        EXPECT_EQ(p->byPagePfs, PHBLOCK_PFS_FULL);
        BUFUnlatch(p);
    }
    Check(model, "after the bulk load");
}

TEST_F(HeapRows, LongTextsGoOutOfLineAndComeBack)
{
    UtilsThreadVarP_t v = UTVars();
    // A context that the thread already has is kept; one is made only when there is none.
    if (v != nullptr && v->pCurrentMemoryContext == nullptr) {
        ASSERT_TRUE(MemoryContextInit());
    }
    SegInfo_t toast = HeapDesc((Count16_t)desc_.size());
    // Set before Create, which then has to supply the out-of-line segment checked below.
    toast.bNeedTOAST = TRUE;
    Create(&toast);
    ASSERT_NE(toast.TOASTSID, SEG_ID_NONE);
    AcXid_t a = Begin();
    Model model;
    // Zero gives an empty text, which is not a null. 64000 is the longest accepted, since 64001 is
    // refused further down.
    for (size_t n : {0u, 8000u, 8001u, 20000u, 64000u}) {
        std::string s(n, ' ');
        // Letters step by 7 and start at a point set by the length: 8000 starts with S, 8001 with
        // T, 20000 with G. Bytes out of place or taken from another value therefore tend to show
        // in the comparison.
        for (size_t i = 0; i < n; i++)
            s[i] = (char)('A' + (i * 7 + n) % 26);
        Row r{Int8((Int64_t)n), Text(s), Value(), Text("x")};
        Values vals(r);
        RowId_t id =
            HeapInsertTuple(a, toast.segId, (Count16_t)desc_.size(), desc_.data(), vals.ptrs.data(), &toast);
        ASSERT_NE(id.QuadPart, HEAP_ROWID_NONE) << n << " " << ELOGGetLastErrorMsg();
        model[id.QuadPart] = r;
    }
    // Too long anywhere; too long for a table without an out-of-line segment.
    const struct {
        size_t n;
        SegInfo_t *pSeg;
        Uint32_t dwCode;
    } aRefused[] = {{64001, &toast, HEAP_ERR_TEXT_TOO_LONG}, {9000, &seg_, HEAP_ERR_TEXT_NO_TOAST}};
    // Each refusal must return no id and its own error code. The rows stay out of the model, and
    // the transaction goes on to further work and a commit, so a refusal must leave nothing
    // visible behind.
    for (const auto &c : aRefused) {
        Row r{Int8(1), Text(std::string(c.n, 'r')), Value(), Value()};
        Values vals(r);
        EXPECT_EQ(HeapInsertTuple(a, c.pSeg->segId, 4, desc_.data(), vals.ptrs.data(), c.pSeg).QuadPart,
                  HEAP_ROWID_NONE);
        EXPECT_EQ(ELOGGetLastError(), c.dwCode) << c.n;
    }
    // An out-of-line value made short again; a row with one deleted.
    Handle_t h = HeapBeginTupleIdScan(a, TMGetSnapshotDesc(a), toast.segId, &toast, 4, desc_.data());
    auto it = model.begin();
    // The model is ordered by row id, so the sizes noted here and below rely on ids rising in the
    // order of insertion.
    std::advance(it, 3); // 20000 bytes
    ASSERT_TRUE(HeapFetchByTupleId(h, it->first));
    ASSERT_EQ(ReadRow(h, desc_), it->second);
    Off16_t col = 1;
    Row nv{Text("short now")};
    Values vals(nv);
    ASSERT_TRUE(HeapUpdateTuple(h, 1, &col, vals.ptrs.data(), FALSE)) << ELOGGetLastErrorMsg();
    it->second[1] = nv[0];
    ++it; // 64000 bytes
    ASSERT_TRUE(HeapFetchByTupleId(h, it->first));
    ASSERT_TRUE(HeapDeleteTuple(h)) << ELOGGetLastErrorMsg();
    model.erase(it);
    HeapEndScan(h);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    // Check reads through seg_, so the out-of-line table has to take its place first; otherwise
    // the table from SetUp would be scanned.
    std::swap(seg_, toast);
    Check(model, "after the out-of-line values");
    Reopen();
    Check(model, "after reopening");
}
