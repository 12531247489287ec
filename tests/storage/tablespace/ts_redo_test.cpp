// Redo of the tablespace records: each page record, applied through the
// registered applier to the page as it was when the record was written,
// gives the page as the next record (or the end) found it, byte for byte;
// applied a second time it changes nothing. The database-level records
// recreate and drop a file as the live operations did.
#include <gtest/gtest.h>

#include <map>

#include "src/storage/logrec/lr_redo_apply.h"
#include "tests/storage/tablespace/ts_test_env.h"

using namespace tstest;

namespace {

// The page bytes a record describes: the header's sequence, segment and
// index ids, page type, free-space level and corruption flag, and the body;
// the check word and the memory-only fields are left out.
bool SamePage(const std::vector<Uint8_t> &a, const std::vector<Uint8_t> &b, std::string *pWhere)
{
    for (size_t i = 8; i < PAGE_SIZE_DATA; i++) {
        if ((i >= 32 && i < 44) || i == 47)
            continue;
        if (a[i] != b[i]) {
            *pWhere = "byte " + std::to_string(i);
            return false;
        }
    }
    return true;
}

// Through the engine's page dispatcher (sequence tests, decoding, the
// registered applier, the sequence step) on a page image.
bool ApplyPage(const Rec &r, std::vector<Uint8_t> &img, bool *pbApplied)
{
    PhyXid_t px;
    px.QuadPart = ~0ull;
    const LRApply_t a = LRRedoApplyToPage(Xid(), px, r.pip, r.byType, (Size16_t)r.content.size(),
                                          r.content.data(), (PageP_t)img.data());
    *pbApplied = a == LR_APPLY_DONE;
    return a != LR_APPLY_FAIL;
}

class TsRedo : public TsFixture {
protected:
    TsRedo() : TsFixture("tsr") {}
};

TEST_F(TsRedo, PageRecordsTurnEachBeforeImageIntoTheNext)
{
    const AcXid_t x = Xid();
    DataFileDesc_t d = NewDesc(home_.Join("r.dbf"), 6 * kExt, 2 * kExt);
    ASSERT_TRUE(TSCreateTableSpace(x, &d));
    const Id16_t f = d.wFileId;

    // Every record type this module writes on a page.
    Handle_t h = TSBeginUpdate(x, f, TRUE, 1);
    ASSERT_NE(h, nullptr);
    Uint64_t lwSeq = 0;
    std::vector<PageId_t> got;
    for (int i = 0; i < 7; i++) // the last one grows the file (35)
        got.push_back(TSAllocExtent(h, &lwSeq, TRUE, i % 2 == 0));
    ASSERT_EQ(TSGetFilePageNum(f), 8u * 8);
    ASSERT_TRUE(TSFreeExtent(h, got[1], lwSeq + 5000));
    TSEndUpdate(h);
    ASSERT_TRUE(TSSetDataFileNext(x, f, 3 * kExt));
    ASSERT_TRUE(TSSetDataFileMaxSize(x, f, 40 * kExt));
    // A rollback of an allocation (logged as a free).
    ASSERT_FALSE(Undo().empty());
    PhyXid_t px;
    px.QuadPart = ~0ull;
    RowIdPart_t ula;
    ula.QuadPart = 1;
    ASSERT_TRUE(LRUndo(x, px, ula, nullptr, (Size32_t)Undo()[0].size(), Undo()[0].data()));
    ASSERT_TRUE(TSResetTablespace(x, f));

    std::set<LogType_t> types;
    std::map<Uint64_t, std::vector<const Rec *>> byPage;
    for (auto &r : Redo())
        if (!r.before.empty()) {
            byPage[r.pip.QuadPart].push_back(&r);
            types.insert(r.byType);
        }
    EXPECT_EQ(types,
              (std::set<LogType_t>{LR_GAM_INIT, LR_FHDR_SET_DATAFILE_SIZE, LR_FHDR_SET_DATAFILE_NEXT_SIZE,
                                   LR_FHDR_SET_DATAFILE_MAX_SIZE, LR_GAM_ALLOC_EXTENT, LR_GAM_FREE_EXTENT}));

    for (auto &[lwPage, recs] : byPage) {
        PageIdPart_t pip;
        pip.QuadPart = lwPage;
        PageP_t p = BUFLatch(pip.wFileId, pip.dwPageId, 1, nullptr);
        ASSERT_NE(p, nullptr);
        std::vector<Uint8_t> end((Uint8_t *)p, (Uint8_t *)p + PAGE_SIZE_DATA);
        BUFUnlatch(p);
        for (size_t i = 0; i < recs.size(); i++) {
            const Rec &r = *recs[i];
            const std::vector<Uint8_t> &after = i + 1 < recs.size() ? recs[i + 1]->before : end;
            std::vector<Uint8_t> img = r.before;
            bool bApplied = false;
            ASSERT_TRUE(ApplyPage(r, img, &bApplied)) << "type " << (int)r.byType;
            EXPECT_TRUE(bApplied);
            std::string strWhere;
            EXPECT_TRUE(SamePage(img, after, &strWhere))
                << "type " << (int)r.byType << " page " << pip.dwPageId << ": " << strWhere;
            const std::vector<Uint8_t> once = img;
            ASSERT_TRUE(ApplyPage(r, img, &bApplied));
            EXPECT_FALSE(bApplied);
            EXPECT_EQ(img, once) << "applied twice";
            if (r.byType == LR_GAM_ALLOC_EXTENT || r.byType == LR_GAM_FREE_EXTENT) {
                // The applier itself, on a page that already shows the change.
                LRDecoded_t dec;
                ASSERT_TRUE(LRDecodeRedo(r.byType, (Size16_t)r.content.size(), r.content.data(), &dec));
                ASSERT_TRUE(LRGetRedoApplier(r.byType)(x, px, (PageP_t)img.data(), &dec));
                EXPECT_TRUE(SamePage(img, once, &strWhere))
                    << "applier twice, type " << (int)r.byType << strWhere;
            }
        }
    }
}

TEST_F(TsRedo, CreationAndDropReplayedOverTheFiles)
{
    const AcXid_t x = Xid();
    const std::string a = home_.Join("c1.dbf"), b = home_.Join("c2.dbf");
    DataFileDesc_t d1 = NewDesc(a, 3 * kExt, kExt);
    ASSERT_TRUE(TSCreateTableSpace(x, &d1));
    DataFileDesc_t d2 = NewDesc(b, 2 * kExt);
    d2.wTableSpaceId = d1.wFileId;
    ASSERT_TRUE(TSAddDataFile(x, &d2));
    ASSERT_TRUE(Checkpoint());
    std::vector<Rec> creates;
    for (auto &r : Redo())
        if (r.byType == LR_CREATE_TABLESPACE)
            creates.push_back(r);
    ASSERT_EQ(creates.size(), 2u);
    const std::vector<Uint8_t> live1 = ReadAll(a), live2 = ReadAll(b);

    Redo().clear();
    ASSERT_TRUE(TSDropTableSpace(x, d1.wFileId));
    ASSERT_EQ(Redo().size(), 2u);
    EXPECT_EQ(kv_get_le16(Redo()[0].content.data()), d2.wFileId) << "the further file first";
    const std::vector<Rec> drops = Redo();

    auto replay = [&](const Rec &r) {
        LRDecoded_t dec;
        PhyXid_t px;
        px.QuadPart = ~0ull;
        return LRDecodeRedo(r.byType, (Size16_t)r.content.size(), r.content.data(), &dec) &&
               LRGetRedoApplier(r.byType)(x, px, nullptr, &dec);
    };
    for (int round = 0; round < 2; round++) {
        for (auto &r : creates)
            ASSERT_TRUE(replay(r)) << round;
        ASSERT_TRUE(Checkpoint());
        // The files as the live creation left them (the creation time and
        // all: the record carries the whole descriptor).
        for (auto [strPath, live] : {std::pair{a, &live1}, std::pair{b, &live2}}) {
            const std::vector<Uint8_t> now = ReadAll(strPath);
            ASSERT_EQ(now.size(), live->size());
            for (size_t n = 0; n < now.size() / PAGE_SIZE_DATA; n++) {
                auto page = [n](const std::vector<Uint8_t> &v) {
                    return std::vector<Uint8_t>(v.begin() + n * PAGE_SIZE_DATA,
                                                v.begin() + (n + 1) * PAGE_SIZE_DATA);
                };
                std::string strWhere;
                EXPECT_TRUE(PageCheckOk(now.data() + n * PAGE_SIZE_DATA)) << strPath << " page " << n;
                EXPECT_TRUE(SamePage(page(now), page(*live), &strWhere))
                    << strPath << " page " << n << strWhere;
            }
        }
        EXPECT_EQ(TSGetTableSpaceIdByFileId(d2.wFileId), d1.wFileId);
        DataFileDesc_t c;
        EXPECT_TRUE(CRFGetDataFileDesc(d2.wFileId, &c));
    }
    for (int round = 0; round < 2; round++) {
        for (auto &r : drops)
            ASSERT_TRUE(replay(r));
        EXPECT_FALSE(TSDataFileIsValid(d1.wFileId));
        EXPECT_FALSE(TSDataFileIsValid(d2.wFileId));
        EXPECT_TRUE(ReadAll(a).empty() && ReadAll(b).empty());
    }

    // A later file under the same id is left alone by the old records.
    DataFileDesc_t d3 = NewDesc(home_.Join("c3.dbf"), 2 * kExt);
    ASSERT_TRUE(TSCreateTableSpace(x, &d3));
    ASSERT_EQ(d3.wFileId, d1.wFileId);
    ASSERT_TRUE(Checkpoint());
    FileLayout L3, M3;
    ASSERT_EQ(CheckFile(home_.Join("c3.dbf"), &L3), "");
    ASSERT_TRUE(replay(creates[0]));
    ASSERT_TRUE(replay(drops[1]));
    EXPECT_TRUE(TSDataFileIsValid(d3.wFileId));
    ASSERT_TRUE(Checkpoint());
    ASSERT_EQ(CheckFile(home_.Join("c3.dbf"), &M3), "");
    EXPECT_EQ(M3.lwFileSeq, L3.lwFileSeq);
    EXPECT_EQ(M3.strPath, home_.Join("c3.dbf"));
    EXPECT_TRUE(ReadAll(a).empty());
}

} // namespace
