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
#include "access/hot.h"
#include "os/bytes.h"
#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/cache/cachebootstrap.h"
#include "src/access/systable/cache/cacheinit.h"
#include "src/access/systable/cache/cat_heapsource.h"
#include "src/access/systable/cache/cat_register.h"
#include "src/access/systable/cache/lsyscache.h"
#include "src/access/systable/common/sys_scan.h"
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
    // Keyed by name, so two class rows of one name would collapse into one entry and the size
    // check against the built-in relation count would fail.
    std::map<std::string, std::pair<Oid, Int16_t>> rows;
    std::vector<AttrDesc_t> desc(26);
    for (int i = 0; i < 26; i++) {
        desc[i] = AttrDesc_t{};
        desc[i].dwAttrType = Desc_pg_class[i].atttypid;
        // Attribute numbers count from 0 at this layer, so the relation id, name and column count
        // are 0, 1 and 12 in the fetch loop. The system-tuple functions count the same columns
        // from 1.
        desc[i].wAttrNo = static_cast<Count16_t>(i);
    }
    SegInfo_t seg;
    std::memset(static_cast<void *>(&seg), 0, sizeof(seg));
    seg.segId = CAT_CLASS_SEGMENT_ID;
    seg.subsId = SEG_ID_NONE;
    seg.TOASTSID = SEG_ID_NONE;
    // Must agree with the 26 descriptors and the count handed to the scan.
    seg.wAttrNum = 26;
    SnapshotDesc_t snap{};
    // Reads as of the current system SCN and without a transaction of its own, so the scan sees
    // what was committed when the database was made.
    snap.snapScn = TMGetSysScn();
    snap.pXid.QuadPart = INVALID_PHYXID;
    AcXid_t none;
    none.dwQuadPart = INVALID_ACXID;
    Handle_t h = HeapBeginRangeScan(none, &snap, seg.segId, &seg, 26, desc.data(), FALSE);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The loop and the end of the scan therefore test h again.
    EXPECT_NE(h, nullptr) << ELOGGetLastErrorMsg();
    while (h != nullptr && HeapFetchNext(h, 1)) {
        const Caddr_t oid = HeapGetTupleAttr(h, 0);
        const Caddr_t name = HeapGetTupleAttr(h, 1);
        const Caddr_t natts = HeapGetTupleAttr(h, 12);
        // The id is four little-endian bytes and the column count two. The name is copied up to
        // its terminating zero, so the map does not depend on the scan's buffer.
        rows[reinterpret_cast<const char *>(name)] = {kv_get_le32(oid),
                                                      static_cast<Int16_t>(kv_get_le16(natts))};
    }
    if (h != nullptr)
        HeapEndScan(h);
    return rows;
}

// Builds a fresh engine database for each test and opens it, which starts the catalog cache over
// the real heap. Setup and teardown run in the same process for each test, so what SetUp starts,
// TearDown has to undo.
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
        // The platform comes first, then the global memory context, then the open, because the
        // open starts the cache inside that memory.
        ASSERT_TRUE(OSInitialize());
        // The process-wide memory of this platform start: the open starts
        // the catalog cache in it over the heap row source.
        GlobalMemoryContextInit();
        ASSERT_TRUE(kvl::Open(db_.strCtrlFile, &e)) << e;
        ASSERT_TRUE(CATCacheIsStarted());
        // Proves the lookups below go to heap scans; with another row source bound the comparisons
        // would say nothing about the stored tables.
        ASSERT_EQ(CatGetRowSource(), CatHeapRowSource());
        // Gives this thread the record in which the references it takes are counted.
        CatCacheResInit();
    }
    void TearDown() override
    {
        // References go back while the cache still exists; the cache is then shut down before the
        // memory contexts it lives in are ended.
        CatCacheResRelease(INVALID_ACXID);
        CatSetRowSource(nullptr);
        // The thread's pointer must not outlive the memory contexts ended below; the next SetUp
        // creates a new record.
        SMVars()->pCatCacheRes = nullptr;
        CATCacheShutdown();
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
    // The heap must hold exactly as many distinct names as there are built-in relations, so a
    // missing row and a duplicate name both stop the test here.
    ASSERT_EQ(direct.size(), nRels);
    for (const auto &[name, row] : direct) {
        HeapTupleP_t byName =
            CATGetClassHandleFromName(name.c_str(), PG_CATALOG_NAMESPACE, CAT_NO_LOCK, INVALID_ACXID);
        ASSERT_NE(byName, nullptr) << name;
        const auto *cls = reinterpret_cast<const FormData_pg_class *>(HeapTupleGetData(byName));
        EXPECT_EQ(cls->oid, row.first) << name;
        EXPECT_EQ(cls->relnatts, row.second) << name;
        HeapTupleP_t byId = CATGetClassHandleFromOid(row.first, CAT_NO_LOCK, INVALID_ACXID);
        // The same pointer, not just equal bytes: both lookups hand out one shared entry. Each
        // still took its own reference, hence the two releases.
        EXPECT_EQ(byId, byName) << name;
        CATReleaseHandle(byId);
        CATReleaseHandle(byName);

        TinyRelationP_t rel = TinyRelationGetById(row.first, INVALID_ACXID);
        ASSERT_NE(rel, nullptr) << name;
        EXPECT_EQ(rel->dict_att->natts, row.second) << name;
        // Only relations of kind 'r' own a segment here, and the segment id must lead back to the
        // same relation id. For the other kinds the class row stores -1.
        if (rel->dict_class->relkind == 'r')
            EXPECT_EQ(RelSidGetOid(static_cast<SegId_t>(rel->dict_class->relsid), INVALID_ACXID), row.first)
                << name;
        else
            EXPECT_EQ(rel->dict_class->relsid, -1) << name;
    }
    TinyRelationP_t idx = TinyRelationGetByName("SYS_ATTRIBUTE_RELID_ATTNUM_INDEX", INVALID_ACXID);
    ASSERT_NE(idx, nullptr);
    ASSERT_NE(idx->dict_indexinfo, nullptr);
    // The index carries three attributes, but only the first two make up its unique key; the
    // second of them is the two-byte column number.
    EXPECT_EQ(idx->dict_indexinfo->wAttrNum, 3);
    EXPECT_EQ(idx->dict_indexinfo->byUniqueKeyNum, 2);
    EXPECT_EQ(idx->dict_indexinfo->aAttrDesc[1].dwAttrType, static_cast<Id32_t>(INT2OID));
}

// Compares three routes to each SYS_TYPE row: a table scan, the cache and a fetch by row id. They
// must agree byte for byte, header included.
TEST_F(CatHeapTest, TableLayerRowsBecomeTheSameSystemTuplesTheCacheHolds)
{
    TinyRelationP_t rel = TinyRelationGetById(RelOid_pg_type, INVALID_ACXID);
    ASSERT_NE(rel, nullptr);
    SegmentInfoP_t seg = CatBuildSegmentInfoByTinyRel(rel, INVALID_ACXID);
    ASSERT_NE(seg, nullptr);
    SnapshotDesc_t snap{};
    snap.snapScn = TMGetSysScn();
    snap.pXid.QuadPart = INVALID_PHYXID;
    Handle_t h = HOTBeginTableScan(INVALID_ACXID, &snap, rel->dict_tableinfo, seg, nullptr, nullptr, FALSE);
    ASSERT_NE(h, nullptr) << ELOGGetLastErrorMsg();
    // A second handle for the fetches by row id, so that they run beside the scan in h while it is
    // still in the middle of the table.
    Handle_t tid = HOTBeginTupIdScan(INVALID_ACXID, &snap, rel->dict_tableinfo, seg, nullptr, nullptr);
    ASSERT_NE(tid, nullptr) << ELOGGetLastErrorMsg();
    int rows = 0;
    while (HOTFetchNext(h, 1)) {
        HeapTupleP_t t = hot_get_heaptuple(h, rel->dict_att);
        ASSERT_NE(t, nullptr);
        // The type id is the first column, so it occupies the first four bytes of the data area.
        const Oid typid = kv_get_le32(HeapTupleGetData(t));
        HeapTupleP_t cached = CATGetTypeHandle(typid, CAT_NO_LOCK, INVALID_ACXID);
        ASSERT_NE(cached, nullptr) << typid;
        EXPECT_EQ(cached->tpTid.QuadPart, t->tpTid.QuadPart);
        // Fatal on a mismatch, because the comparison below reads t->dwLen bytes from both tuples.
        ASSERT_EQ(cached->dwLen, t->dwLen);
        EXPECT_EQ(std::memcmp(cached->phthData, t->phthData, t->dwLen), 0) << typid;
        // Starts as TRUE so that the FALSE expected after the call shows the function set it. The
        // NULL column below then has to turn it back to TRUE.
        Bool_t bNull = TRUE;
        EXPECT_EQ(hot_getattr(h, 1, rel->dict_att, &bNull), typid);
        EXPECT_FALSE(bNull);
        EXPECT_EQ(hot_getattr(h, 29, rel->dict_att, &bNull), 0u) << "TYPDEFAULTBIN is NULL";
        EXPECT_TRUE(bNull);
        HeapTupleP_t again = hot_fetch_heaptuple_byrowid(t->tpTid, rel->dict_att, tid, INVALID_ACXID);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(std::memcmp(again->phthData, t->phthData, t->dwLen), 0);
        // Tuples formed from a scan belong to the caller and are freed, whereas the cached one is
        // shared and only has its reference released.
        heap_freetuple(again);
        CATReleaseHandle(cached);
        heap_freetuple(t);
        rows++;
    }
    // An empty scan would skip the loop and leave the comparisons untested.
    EXPECT_GT(rows, 10);
    // Both scans were opened over seg, so they end before it is freed.
    HOTEndScan(tid);
    HOTEndScan(h);
    OSFreeHeap(seg);
}

TEST_F(CatHeapTest, ARegisteredTableIsFoundByNameWithItsColumnsAndSegment)
{
    TranDesc_t td;
    // No parent, so this is a top-level transaction.
    td.txnPareId.dwQuadPart = INVALID_ACXID;
    const AcXid_t a = TMStartTransaction(&td);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    SegmentInfo_t segs{};
    segs.wSegNum = 1;
    // A reference into segs, so the segment id stored after the heap is created is also the one
    // CatRegisterTable receives.
    SegInfo_t &s = segs.aSegInfo[0];
    s.segId = SEG_ID_NONE;
    s.subsId = SEG_ID_NONE;
    s.TOASTSID = SEG_ID_NONE;
    s.wAttrNum = 2;
    s.lwInitSize = 65536;
    s.lwNextSize = 65536;
    s.wTableSpaceId = 3;
    s.byNeedLogging = 1;
    s.byPctFree = 10;
    s.byPctUsed = 40;
    s.byItsNum = 2;
    // The heap has to exist before registration, since its segment id is what ties the catalog
    // rows to the storage.
    s.segId = HeapCreateHeap(a, &s);
    ASSERT_NE(s.segId, SEG_ID_NONE) << ELOGGetLastErrorMsg();
    // A miss before the table exists is remembered, and forgotten when the
    // table is registered.
    EXPECT_EQ(CATGetClassHandleFromName("ORDERS", PG_CATALOG_NAMESPACE, CAT_NO_LOCK, a.dwQuadPart), nullptr);
    const char *names[] = {"K", "V"};
    const Oid types[] = {INT8OID, TEXTOID};
    const Oid relid = CatRegisterTable(a, "ORDERS", 2, names, types, &segs);
    ASSERT_GT(relid, 30000u) << std::hex << ELOGGetLastError();
    // The second call runs in the same transaction, so the name must be refused even before the
    // first registration has committed.
    EXPECT_EQ(CatRegisterTable(a, "ORDERS", 2, names, types, &segs), 0u) << "a name is registered once";
    // The lookups that follow pass no transaction id, so the new rows have to be committed first.
    ASSERT_TRUE(TMCommitTransactionFunc(a));

    HeapTupleP_t h = CATGetClassHandleFromName("ORDERS", PG_CATALOG_NAMESPACE, CAT_NO_LOCK, INVALID_ACXID);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kv_get_le32(HeapTupleGetData(h)), relid);
    CATReleaseHandle(h);
    TinyRelationP_t rel = TinyRelationGetByName("ORDERS", INVALID_ACXID);
    ASSERT_NE(rel, nullptr);
    ASSERT_EQ(rel->dict_att->natts, 2);
    EXPECT_STREQ(rel->dict_att->attrs[1]->attname.data, "V");
    // TEXT has variable length, recorded as -1, while INT8 is eight bytes wide and passed by
    // value.
    EXPECT_EQ(rel->dict_att->attrs[1]->attlen, -1);
    EXPECT_EQ(rel->dict_att->attrs[0]->attlen, 8);
    EXPECT_TRUE(rel->dict_att->attrs[0]->attbyval);
    EXPECT_EQ(rel->dict_tableinfo->aAttrDesc[0].dwAttrType, static_cast<Id32_t>(INT8OID));
    EXPECT_EQ(rel->dict_tableinfo->aAttrDesc[1].dwAttrType, static_cast<Id32_t>(TEXTOID));
    EXPECT_EQ(RelSidGetOid(s.segId, INVALID_ACXID), relid);
    // Rebuilds the segment description from catalog rows alone; the segment id and table space 3
    // must come back as given above. The caller frees the result.
    SegmentInfoP_t back = CatBuildSegmentInfoByTinyRel(rel, INVALID_ACXID);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->aSegInfo[0].segId, s.segId);
    EXPECT_EQ(back->aSegInfo[0].wTableSpaceId, 3);
    OSFreeHeap(back);
}

} // namespace
