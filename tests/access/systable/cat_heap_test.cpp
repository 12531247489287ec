// The system tables laid down in a database the maker makes, read back by
// the catalog cache through heap scans: lookups equal direct scans of the
// tables, before and after the database is closed and opened again.
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "access/heap.h"
#include "os/bytes.h"
#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/cache/cacheinit.h"
#include "src/access/systable/cache/cat_heapsource.h"
#include "src/access/systable/cache/cachebootstrap.h"
#include "src/access/systable/cache/lsyscache.h"
#include "src/storage/sm_threadvar.h"
#include "src/storage/txn/txn.h"
#include "tests/access/table/heap_env.h"

namespace {

using heaptest::HeapEnv;

AcXid_t Begin()
{
    TranDesc_t td;
    td.txnPareId.dwQuadPart = INVALID_ACXID;
    return TMStartTransaction(&td);
}

// SYS_CLASS rows read straight from its heap segment, by name: relation id
// and column count (attributes 0, 1 and 12 in the table's own order).
std::map<std::string, std::pair<Oid, Int16_t>> ScanClass()
{
    std::map<std::string, std::pair<Oid, Int16_t>> rows;
    std::vector<AttrDesc_t> desc(26);
    for (int i = 0; i < 26; i++) {
        std::memset(&desc[i], 0, sizeof(desc[i]));
        desc[i].dwAttrType = Desc_pg_class[i].atttypid;
        desc[i].wAttrNo = static_cast<Count16_t>(i);
    }
    SegInfo_t seg;
    std::memset(static_cast<void *>(&seg), 0, sizeof(seg));
    seg.segId = CAT_CLASS_SEGMENT_ID;
    seg.subsId = SEG_ID_NONE;
    seg.TOASTSID = SEG_ID_NONE;
    seg.wAttrNum = 26;
    SnapshotDesc_t snap{};
    snap.snapScn = TMGetSysScn();
    snap.pXid.QuadPart = INVALID_PHYXID;
    AcXid_t none;
    none.dwQuadPart = INVALID_ACXID;
    Handle_t h = HeapBeginRangeScan(none, &snap, seg.segId, &seg, 26, desc.data(), FALSE);
    EXPECT_NE(h, nullptr) << ELOGGetLastErrorMsg();
    while (h != nullptr && HeapFetchNext(h, 1)) {
        const Caddr_t oid = HeapGetTupleAttr(h, 0);
        const Caddr_t name = HeapGetTupleAttr(h, 1);
        const Caddr_t natts = HeapGetTupleAttr(h, 12);
        rows[reinterpret_cast<const char *>(name)] = {kv_get_le32(oid),
                                                      static_cast<Int16_t>(kv_get_le16(natts))};
    }
    if (h != nullptr)
        HeapEndScan(h);
    return rows;
}

// The heap tests' database with room in the system tablespace for the
// catalog's segments.
class CatHeapTest : public HeapEnv {
protected:
    void SetUp() override
    {
        DbMakerSpec s = heaptest::Spec(home_.Path(), "CATDB");
        for (DbMakerDataFile &f : s.vDataFiles) {
            if (f.wTableSpaceId == 0)
                f.dwPages = 4096;
        }
        std::string e;
        ASSERT_TRUE(DbMakeDatabase(s, &db_, &e)) << e;
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(kvl::Open(db_.strCtrlFile, &e)) << e;
        open_ = true;
        if (GlobalTopMemoryContext == nullptr)
            GlobalMemoryContextInit();
        ASSERT_TRUE(MemoryContextInit());
    }
    void TearDown() override
    {
        CatSetRowSource(nullptr);
        SMVars()->pCatCacheRes = nullptr;
        MemoryContextFinal();
        HeapEnv::TearDown();
    }
};

TEST_F(CatHeapTest, LaidDownTablesAreFoundThroughTheCacheAndEqualDirectScans)
{
    AcXid_t a = Begin();
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    ASSERT_TRUE(CatLayDownSystemTables(a, 0))
        << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    Reopen();

    const auto direct = ScanClass();
    Count_t nRels = 0;
    CatBootRelations(&nRels);
    ASSERT_EQ(direct.size(), nRels);

    CatSetRowSource(CatHeapRowSource());
    initlockCatCache();
    CATCacheSingleModeInit(INVALID_ACXID);
    CatCacheResInit();
    for (const auto &[name, row] : direct) {
        HeapTupleP_t byName =
            CATGetClassHandleFromName(name.c_str(), PG_CATALOG_NAMESPACE, CAT_NO_LOCK, INVALID_ACXID);
        ASSERT_NE(byName, nullptr) << name;
        const auto *cls = reinterpret_cast<const FormData_pg_class *>(HeapTupleGetData(byName));
        EXPECT_EQ(cls->oid, row.first) << name;
        EXPECT_EQ(cls->relnatts, row.second) << name;
        HeapTupleP_t byId = CATGetClassHandleFromOid(row.first, CAT_NO_LOCK, INVALID_ACXID);
        EXPECT_EQ(byId, byName) << name;
        CATReleaseHandle(byId);
        CATReleaseHandle(byName);

        TinyRelationP_t rel = TinyRelationGetById(row.first, INVALID_ACXID);
        ASSERT_NE(rel, nullptr) << name;
        EXPECT_EQ(rel->dict_att->natts, row.second) << name;
        EXPECT_EQ(RelSidGetOid(static_cast<SegId_t>(rel->dict_class->relsid), INVALID_ACXID), row.first)
            << name;
    }
    // An index relation of the catalog with its layout.
    TinyRelationP_t idx = TinyRelationGetByName("SYS_ATTRIBUTE_RELID_ATTNUM_INDEX", INVALID_ACXID);
    ASSERT_NE(idx, nullptr);
    ASSERT_NE(idx->dict_indexinfo, nullptr);
    EXPECT_EQ(idx->dict_indexinfo->wAttrNum, 3);
    EXPECT_EQ(idx->dict_indexinfo->byUniqueKeyNum, 2);
    EXPECT_EQ(idx->dict_indexinfo->aAttrDesc[1].dwAttrType, static_cast<Id32_t>(INT2OID));
    CatCacheResRelease(INVALID_ACXID);
}

} // namespace
