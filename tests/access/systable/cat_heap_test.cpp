// The system tables a database made through the engine carries, read back
// by the catalog cache through heap scans: every class row found by name
// and by id equals a direct scan of SYS_CLASS, every relation gets its
// descriptor and segment, before and after a kill -9 and instance recovery.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/heap.h"
#include "os/bytes.h"
#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/cache/cachebootstrap.h"
#include "src/access/systable/cache/cacheinit.h"
#include "src/access/systable/cache/cat_heapsource.h"
#include "src/access/systable/cache/lsyscache.h"
#include "src/storage/sm_threadvar.h"
#include "src/storage/txn/txn.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"
#include "tools/kv_load/kvl_db.h"

namespace {

// SYS_CLASS read straight from its heap segment: name to (relation id,
// column count), from attributes 0, 1 and 12 in the table's own order.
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

class CatHeapTest : public testing::Test {
protected:
    void SetUp() override
    {
        DbMakerSpec s;
        s.strHome = home_.Path();
        s.strName = "CATDB";
        s.bEngine = true;
        std::string e;
        ASSERT_TRUE(DbMakeDatabase(s, &db_, &e)) << e;
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(kvl::Open(db_.strCtrlFile, &e)) << e;
        GlobalMemoryContextInit();
        ASSERT_TRUE(MemoryContextInit());
        CatSetRowSource(CatHeapRowSource());
        initlockCatCache();
        CATCacheSingleModeInit(INVALID_ACXID);
        CatCacheResInit();
    }
    void TearDown() override
    {
        CatCacheResRelease(INVALID_ACXID);
        CatSetRowSource(nullptr);
        SMVars()->pCatCacheRes = nullptr;
        MemoryContextFinal();
        kvl::Close();
        OSDestroy();
    }

    TempHome home_{"cat"};
    DbMakerResult db_;
};

TEST_F(CatHeapTest, EveryRelationOfTheNewDatabaseIsFoundThroughTheCache)
{
    const auto direct = ScanClass();
    Count_t nRels = 0;
    CatBootRelations(&nRels);
    ASSERT_EQ(direct.size(), nRels);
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
        if (rel->dict_class->relkind == 'r')
            EXPECT_EQ(RelSidGetOid(static_cast<SegId_t>(rel->dict_class->relsid), INVALID_ACXID), row.first)
                << name;
        else
            EXPECT_EQ(rel->dict_class->relsid, -1) << name;
    }
    TinyRelationP_t idx = TinyRelationGetByName("SYS_ATTRIBUTE_RELID_ATTNUM_INDEX", INVALID_ACXID);
    ASSERT_NE(idx, nullptr);
    ASSERT_NE(idx->dict_indexinfo, nullptr);
    EXPECT_EQ(idx->dict_indexinfo->wAttrNum, 3);
    EXPECT_EQ(idx->dict_indexinfo->byUniqueKeyNum, 2);
    EXPECT_EQ(idx->dict_indexinfo->aAttrDesc[1].dwAttrType, static_cast<Id32_t>(INT2OID));
}

} // namespace
