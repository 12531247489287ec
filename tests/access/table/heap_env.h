// The heap tests' engine: a database the maker lays out with room for the
// undo segments and a user tablespace, opened through the storage manager
// as the tools open it, and a heap segment made in a committed transaction.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "access/heap.h"
#include "access/hot.h"
#include "os/bytes.h"
#include "src/storage/txn/txn.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"
#include "tools/kv_load/kvl_db.h"

namespace heaptest {

constexpr Id16_t kUserTs = 3;
constexpr Id32_t kTypeInt8 = 20, kTypeText = 25;

using Value = std::optional<std::string>;
using Row = std::vector<Value>;

inline DbMakerSpec Spec(const std::string &strHome, const std::string &strName)
{
    DbMakerSpec s;
    s.strHome = strHome;
    s.strName = strName;
    s.vDataFiles = DbMakerDefaultDataFiles();
    for (DbMakerDataFile &f : s.vDataFiles) {
        if (f.wTableSpaceId == 1)
            f.dwPages = 1536;
        if (f.wTableSpaceId == kUserTs)
            f.dwPages = 2048;
    }
    s.vLogGroups.resize(2);
    for (int i = 0; i < 2; ++i) {
        s.vLogGroups[i].wGroupId = (uint16_t)i;
        s.vLogGroups[i].lwBlocks = 16385;
    }
    return s;
}

using kvl::Begin;

inline SegInfo_t HeapDesc(Count16_t wAttrNum)
{
    return kvl::HeapSeg(wAttrNum, SEG_ID_NONE, kUserTs);
}

// A value in the caller's form (length word and bytes) kept alive by the
// holder.
struct Values {
    std::vector<std::string> keep;
    std::vector<Caddr_t> ptrs;
    explicit Values(const Row &r)
    {
        keep.reserve(r.size());
        for (const Value &v : r) {
            if (!v) {
                ptrs.push_back(nullptr);
                continue;
            }
            keep.push_back(*v);
            ptrs.push_back((Caddr_t)keep.back().data());
        }
    }
};

inline std::string Text(const std::string &s)
{
    std::string t(4, '\0');
    kv_put_le32((Uint8_t *)t.data(), (Uint32_t)(s.size() + 4));
    return t + s;
}

inline std::string Int8(Int64_t v)
{
    std::string t(8, '\0');
    kv_put_le64((Uint8_t *)t.data(), (Uint64_t)v);
    return t;
}

// n letters, a pattern that differs with the seed.
inline std::string Letters(size_t n, int seed)
{
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)('a' + (i * 7 + (size_t)seed) % 26);
    return s;
}

// Reads the current row of a scan: every attribute in the caller's form.
inline Row ReadRow(Handle_t h, const std::vector<AttrDesc_t> &desc)
{
    Row r;
    for (Count16_t a = 0; a < desc.size(); a++) {
        Caddr_t s = HeapGetTupleAttr(h, a);
        if (s == nullptr) {
            EXPECT_EQ(ELOGGetLastError(), HEAP_ERR_ATTR_NULL) << "attribute " << a;
            EXPECT_TRUE(HeapIsTupleAttrNull(h, a)) << "attribute " << a;
            r.push_back(std::nullopt);
            continue;
        }
        EXPECT_FALSE(HeapIsTupleAttrNull(h, a)) << "attribute " << a;
        const size_t n = desc[a].dwAttrType == kTypeText ? (kv_get_le32((Uint8_t *)s) & 0x3FFFFFFF) : 8;
        r.push_back(std::string(s, s + n));
    }
    return r;
}

// A table layout of n columns (the catalog's record keeps them inline).
struct Layout {
    std::vector<Uint8_t> buf;
    TableInfoP_t p = nullptr;
    explicit Layout(const std::vector<Id32_t> &types)
        : buf(offsetof(TableInfo_t, aAttrDesc) + sizeof(AttrDesc_t) * (types.size() + 1))
    {
        p = (TableInfoP_t)buf.data();
        p->wAttrNum = (Count16_t)types.size();
        for (size_t i = 0; i < types.size(); i++)
            p->aAttrDesc[i].dwAttrType = types[i];
    }
};

// The current row of a table scan: every column in the caller's form.
inline Row ReadTableRow(Handle_t h, TableInfoP_t pTb)
{
    Row r;
    for (Id16_t c = 0; c < pTb->wAttrNum; c++) {
        Caddr_t s = HOTGetTupleAttr(h, c);
        EXPECT_EQ(s == nullptr, HOTIsTupleAttrNull(h, c) != FALSE) << "column " << c;
        if (s == nullptr) {
            r.push_back(std::nullopt);
            continue;
        }
        const Mode8_t k = ur_attr_kind(pTb->aAttrDesc[c].dwAttrType);
        const size_t n = k >= UR_KIND_FIX_1 && k <= UR_KIND_FIX_8 ? ur_attr_fixed_size(k)
                                                                  : kv_get_le32((Uint8_t *)s) & 0x3FFFFFFF;
        r.push_back(std::string(s, s + n));
    }
    return r;
}

// Every row of a table through a table scan: column values by row id.
inline std::map<TupId_t, Row> ScanTable(AcXid_t a, TableInfoP_t pTb, SegmentInfoP_t pSeg)
{
    std::map<TupId_t, Row> m;
    Handle_t h = HOTBeginTableScan(a.dwQuadPart, TMGetSnapshotDesc(a), pTb, pSeg, nullptr, nullptr, FALSE);
    EXPECT_NE(h, nullptr);
    while (h != nullptr && HOTFetchNext(h, 1)) {
        m[HOTGetTupId(h)] = ReadTableRow(h, pTb);
    }
    EXPECT_EQ(ELOGGetLastError(), HEAP_ERR_SCAN_END) << ELOGGetLastErrorMsg();
    HOTEndScan(h);
    return m;
}

class HeapEnv : public testing::Test {
protected:
    void SetUp() override
    {
        DbMakerSpec s = Spec(home_.Path(), "HEAPDB");
        std::string e;
        ASSERT_TRUE(DbMakeDatabase(s, &db_, &e)) << e;
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(kvl::Open(db_.strCtrlFile, &e)) << e;
        open_ = true;
    }
    void TearDown() override
    {
        if (open_)
            kvl::Close();
        OSDestroy();
    }
    void Reopen()
    {
        kvl::Close();
        std::string e;
        ASSERT_TRUE(kvl::Open(db_.strCtrlFile, &e)) << e;
    }
    SegId_t Create(SegInfo_t *ps)
    {
        AcXid_t a = Begin();
        EXPECT_NE(a.dwQuadPart, INVALID_ACXID);
        SegId_t id = HeapCreateHeap(a, ps);
        EXPECT_NE(id, SEG_ID_NONE) << ELOGGetLastErrorMsg();
        ps->segId = id;
        EXPECT_TRUE(TMCommitTransactionFunc(a));
        return id;
    }

    TempHome home_{"heap"};
    DbMakerResult db_;
    bool open_ = false;
};

// The same engine made once for a whole suite: its tests make tables of
// their own in it.
class HeapSuiteEnv : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        home_ = new TempHome("heapsuite");
        DbMakerSpec s = Spec(home_->Path(), "HEAPDB");
        std::string e;
        ASSERT_TRUE(DbMakeDatabase(s, &db_, &e)) << e;
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(kvl::Open(db_.strCtrlFile, &e)) << e;
    }
    static void TearDownTestSuite()
    {
        kvl::Close();
        OSDestroy();
        delete home_;
        home_ = nullptr;
    }
    static void Reopen()
    {
        kvl::Close();
        std::string e;
        ASSERT_TRUE(kvl::Open(db_.strCtrlFile, &e)) << e;
    }

    static inline TempHome *home_ = nullptr;
    static inline DbMakerResult db_;
};

} // namespace heaptest
