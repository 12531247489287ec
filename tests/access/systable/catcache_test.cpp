// The catalog cache over a stand-in catalog holding a new database's own
// system tables: single-mode start-up and lazy set-up, every cache finding
// every row of its table, negative entries, reference counts, invalidation,
// lists, read-only caches, standalone rows during recovery undo, index use
// by processing mode, lookups by name that re-validate, and threads
// looking up and invalidating at once.
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "os/bytes.h"
#include "os/threadvar.h"
#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/cache/cacheinit.h"
#include "src/access/systable/cache/lsyscache.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"
#include "src/storage/sm.h"
#include "src/storage/sm_threadvar.h"
#include "src/storage/txn/txn.h"
#include "src/utils/hash/hashfn.h"
#include "src/utils/mmgr/mcxt.h"
#include "tests/access/systable/catalog_standin.h"

namespace {

// No transaction: the lookups in these tests run outside one, which the type-lock test relies on
// to make its lock request fail.
constexpr Xid_t kXid = INVALID_ACXID;

::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new CatalogEnv);

// Fields of a SYS_CLASS row read from the layout alone.
struct ClassRow {
    Oid oid;
    std::string name;
    Int16_t natts;
    RowId_t tid;
};
// Decodes the row by hand so that expected values do not come from the tuple functions under test.
// Byte 4 of the header gives the offset of the data area; within it the id is at 0, the name at 4
// and the two-byte column count at 180.
ClassRow ReadClass(const CatalogStandin::Row &r)
{
    const auto *p = reinterpret_cast<const Uint8_t *>(r.bytes.data());
    const Uint8_t *data = p + p[4];
    return ClassRow{kv_get_le32(data), std::string(reinterpret_cast<const char *>(data + 4)),
                    static_cast<Int16_t>(kv_get_le16(data + 180)), r.tid};
}

ClassRow FindClass(const std::string &name)
{
    for (const auto &r : CatalogStandin::Get().Rows(RelOid_pg_class)) {
        ClassRow c = ReadClass(r);
        if (c.name == name)
            return c;
    }
    return ClassRow{0, "", 0, {}};
}

Oid TableOid(const char *name)
{
    return FindClass(name).oid;
}

Int32_t RefCount(HeapTupleP_t h)
{
    // The handle is the tuple inside a cache entry, and the count sits on the entry around it. It
    // covers references from all threads, unlike HeldRefs, which counts those of the calling
    // thread.
    return cc_ref_read(&CatCTupFromHandle(h)->refcount);
}

Int32_t HeldRefs()
{
    CatCacheResP_t res = CatCacheResGet();
    // Tuple and list references are counted apart, so both are added; a thread without a record
    // holds none.
    return res == nullptr ? 0 : res->ncatrefs + res->ncatlistrefs;
}

// The result is a pointer into buf, so buf must stay alive and unchanged until the row is formed
// or the search has returned. Clearing it first and copying at most NAMEDATALEN - 1 characters
// leaves the name zero-terminated.
Datum Name(NameData &buf, const char *s)
{
    std::memset(&buf, 0, sizeof(buf));
    std::strncpy(buf.data, s, NAMEDATALEN - 1);
    return reinterpret_cast<Datum>(buf.data);
}

class CatCacheTest : public ::testing::Test {
protected:
    // Several tests read the last error and must not see one left by an earlier test.
    void SetUp() override { ELOGClearLastError(); }
    // Runs after each test, so a handle or list that was not released fails the test that took it.
    void TearDown() override { EXPECT_EQ(HeldRefs(), 0) << "every reference is given back"; }

    // Drops every cache and relation descriptor the earlier tests of this
    // process set up and starts the caches again as the process did, none
    // of them set up yet.
    static void RestartCaches()
    {
        CATCacheShutdown();
        CATCacheSingleModeInit(kXid);
    }
};

TEST_F(CatCacheTest, FirstSearchOfTheClassCacheSetsUpThatCacheAloneFromTheBuiltInRows)
{
    RestartCaches();
    // A null tuple descriptor marks a cache that is not set up yet. Cache 27 finds classes by id
    // and cache 26 by name.
    ASSERT_EQ(SysCache[27]->cc_tupdesc, nullptr);
    ASSERT_EQ(SysCache[26]->cc_tupdesc, nullptr);
    const int scansBefore = CatalogStandin::Get().Scans(RelOid_pg_class);
    HeapTupleP_t h = CATGetClassHandleFromOid(RelOid_pg_attribute, CAT_NO_LOCK, kXid);
    ASSERT_NE(h, nullptr);
    // Exactly one scan: the search for the row itself. Setting up the cache takes its description
    // from the built-in rows and must not add a second scan of SYS_CLASS.
    EXPECT_EQ(CatalogStandin::Get().Scans(RelOid_pg_class), scansBefore + 1) << "SYS_CLASS itself is scanned";
    EXPECT_NE(SysCache[27]->cc_tupdesc, nullptr);
    EXPECT_EQ(SysCache[26]->cc_tupdesc, nullptr) << "cache 26 waits for its own first search";
    EXPECT_EQ(SysCache[27]->cc_reloid, static_cast<Oid>(RelOid_pg_class));
    const auto *cls = reinterpret_cast<const FormData_pg_class *>(HeapTupleGetData(h));
    EXPECT_STREQ(cls->relname.data, "SYS_ATTRIBUTE");
    EXPECT_EQ(cls->relnatts, 18);
    CATReleaseHandle(h);

    TinyRelationP_t rel = TinyRelationGetByName("SYS_CLASS", kXid);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(TinyRelationGetById(RelOid_pg_class, kXid)->dict_class->relsid, 8);
    EXPECT_EQ(rel->dict_att->natts, 26);
    EXPECT_EQ(rel->dict_att->attrs[0], &Desc_pg_class[0]) << "points into the built-in description";
    // The attribute is shared static data, so the descriptor must not be marked as owning it, or
    // freeing the descriptor would try to free the built-in table.
    EXPECT_FALSE(rel->dict_att->pbFrees[0]);
    ASSERT_NE(rel->dict_tableinfo, nullptr);
    EXPECT_EQ(rel->dict_tableinfo->wAttrNum, 26);
    EXPECT_EQ(rel->dict_tableinfo->aAttrDesc[2].dwAttrType, static_cast<Id32_t>(INT8OID));
}

// Every cache, searched by the key values of every row of its table, gives
// back that row: the hash and equality of every key type agree with the
// rows' own values.
TEST_F(CatCacheTest, EveryCacheFindsEveryRowOfItsTableByItsKey)
{
    int checked = 0;
    for (Int_t id = 0; id < SysCacheSize; id++) {
        CatCache *cache = SysCache[id];
        // Setup comes first because the loop reads the cache's relation id, key columns and tuple
        // descriptor directly, and these are filled in lazily.
        ASSERT_TRUE(InitSingleCatCacheInfo(cache, kXid)) << cache->cc_relname;
        if (id == 35 || id == 36)
            continue; // the pair of 32 and 33 over types outside the system namespace
        for (const auto &row : CatalogStandin::Get().Rows(cache->cc_reloid)) {
            HeapTupleP_t t = CatalogStandin::ToTuple(row);
            // A cache has at most four keys; positions beyond cc_nkeys stay 0.
            Datum k[4] = {0, 0, 0, 0};
            // cc_key holds column numbers, so each key value is taken from the row at the column
            // the cache searches by.
            for (int i = 0; i < cache->cc_nkeys; i++)
                k[i] =
                    SYSGetTupleAttr(t, static_cast<AttrNumber>(cache->cc_key[i]), cache->cc_tupdesc, nullptr);
            HeapTupleP_t h = CATSearchSysCache(id, k[0], k[1], k[2], k[3], kXid, CAT_NO_LOCK);
            ASSERT_NE(h, nullptr) << "cache " << id;
            EXPECT_EQ(h->dwLen, t->dwLen);
            EXPECT_EQ(std::memcmp(h->phthData, t->phthData, t->dwLen), 0) << "cache " << id;
            CATReleaseHandle(h);
            heap_freetuple(t);
            checked++;
        }
    }
    // Keeps the test from passing on empty tables, where the inner loop would compare nothing.
    EXPECT_GT(checked, 500);

    // The typed lookups agree with direct reads of the class rows.
    for (const auto &row : CatalogStandin::Get().Rows(RelOid_pg_class)) {
        const ClassRow c = ReadClass(row);
        HeapTupleP_t byName =
            CATGetClassHandleFromName(c.name.c_str(), PG_CATALOG_NAMESPACE, CAT_NO_LOCK, kXid);
        HeapTupleP_t byId = CATGetClassHandleFromOid(c.oid, CAT_NO_LOCK, kXid);
        ASSERT_NE(byName, nullptr) << c.name;
        ASSERT_NE(byId, nullptr) << c.name;
        // By-name lookups end at the entry of the by-id cache, so both handles are the same
        // pointer and carry two references.
        EXPECT_EQ(byName, byId) << "the by-name lookup hands out the by-id entry";
        EXPECT_EQ(byId->tpTid.QuadPart, c.tid.QuadPart);
        CATReleaseHandle(byName);
        CATReleaseHandle(byId);
    }
}

TEST_F(CatCacheTest, AMissIsRememberedUntilItsHashIsInvalidated)
{
    const Oid nsp = TableOid("SYS_NAMESPACE");
    const int before = CatalogStandin::Get().Scans(nsp);
    EXPECT_EQ(CATGetNamespaceHandle(777, CAT_NO_LOCK, kXid), nullptr);
    EXPECT_EQ(CATGetNamespaceHandle(777, CAT_NO_LOCK, kXid), nullptr);
    // The first lookup scans and leaves a negative entry, and the second is answered by it, so two
    // misses cost one scan.
    EXPECT_EQ(CatalogStandin::Get().Scans(nsp), before + 1)
        << "the second miss comes from the negative entry";

    NameData n;
    HeapTupleP_t row = FormRow(nsp, {{1, 777}, {2, Name(n, "LATE")}, {3, 10}, {4, 1}});
    row->tpTid = CatalogStandin::Get().Insert(nsp, row);
    // The invalidation works from the tuple's key values, so it reaches the negative entry for 777
    // although no cached row exists. Without it the inserted row would stay hidden behind the
    // remembered miss.
    InvalidateCatCacheByTuple(nsp, row, kXid);
    HeapTupleP_t h = CATGetNamespaceHandle(777, CAT_NO_LOCK, kXid);
    ASSERT_NE(h, nullptr);
    // One scan for the first miss and one after the invalidation make before + 2.
    EXPECT_EQ(CatalogStandin::Get().Scans(nsp), before + 2);
    CATReleaseHandle(h);
    heap_freetuple(row);
}

TEST_F(CatCacheTest, ReferencesCountEachHitAndAnInvalidatedEntryLivesUntilItsLastRelease)
{
    const Oid relid = TableOid("SYS_OPCLASS");
    HeapTupleP_t a = CATGetClassHandleFromOid(relid, CAT_NO_LOCK, kXid);
    HeapTupleP_t b = CATGetClassHandleFromOid(relid, CAT_NO_LOCK, kXid);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a, b);
    // Two hits on one entry raise its count to 2, and this thread's own record shows the same two
    // references.
    EXPECT_EQ(RefCount(a), 2);
    EXPECT_EQ(HeldRefs(), 2);
    CATReleaseHandle(b);
    EXPECT_EQ(RefCount(a), 1);

    const Int32_t ntup = SysCache[27]->cc_ntup;
    CatCTup *ct = CatCTupFromHandle(a);
    InvalidateCatCacheByTuple(RelOid_pg_class, a, kXid);
    // Reading ct is valid only because a still holds a reference; the entry is marked dead but not
    // removed.
    EXPECT_TRUE(ct->dead);
    EXPECT_EQ(SysCache[27]->cc_ntup, ntup) << "a referenced entry stays";
    HeapTupleP_t c = CATGetClassHandleFromOid(relid, CAT_NO_LOCK, kXid);
    ASSERT_NE(c, nullptr);
    // The dead entry and its replacement now exist side by side, so the cache holds ntup + 1
    // entries until a is released, which brings it back to ntup.
    EXPECT_NE(c, a) << "searches pass over the dead entry";
    CATReleaseHandle(a);
    EXPECT_EQ(SysCache[27]->cc_ntup, ntup) << "the dead entry went, the new one came";
    CATReleaseHandle(c);
}

TEST_F(CatCacheTest, ADroppedTableAndAnAddedColumnAreSeenByTheNextLookup)
{
    // A table of its own for this test.
    const Oid relid = 40001;
    NameData n;
    HeapTupleP_t cls = FormRow(RelOid_pg_class, {{1, relid},  {2, Name(n, "T_DROP")},
                                                 {3, 640016}, {4, 11},
                                                 {5, 0},      {6, 0},
                                                 {7, 0},      {8, 0},
                                                 {9, 0},      {10, 0},
                                                 {11, 0},     {12, 0},
                                                 {13, 1},     {14, 0},
                                                 {15, 0},     {16, 0},
                                                 {17, 0},     {18, 0},
                                                 {19, 0},     {20, 0},
                                                 {21, 'r'},   {22, 0},
                                                 {23, 0},     {24, 0},
                                                 {25, 0}});
    // The row id is kept because the later replace and delete find the row by it.
    cls->tpTid = CatalogStandin::Get().Insert(RelOid_pg_class, cls);
    // Column 3 is the type and column 10 the position in the table. The second attribute row below
    // differs in name, type, position, width and alignment.
    HeapTupleP_t att1 = FormRow(RelOid_pg_attribute, {{1, Name(n, "A")},
                                                      {2, relid},
                                                      {3, INT4OID},
                                                      {4, 0},
                                                      {5, 0},
                                                      {6, static_cast<Uint32_t>(-1)},
                                                      {7, 4},
                                                      {8, 0},
                                                      {9, 4},
                                                      {10, 1},
                                                      {11, 1},
                                                      {12, 0},
                                                      {13, 'i'},
                                                      {14, 1},
                                                      {15, 0},
                                                      {16, 0},
                                                      {17, 1}});
    att1->tpTid = CatalogStandin::Get().Insert(RelOid_pg_attribute, att1);
    HeapTupleP_t seg = FormRow(RelOid_pg_segment, {{1, 640016},
                                                   {2, relid},
                                                   {3, static_cast<Datum>(-1)},
                                                   {4, 1},
                                                   {5, 65536},
                                                   {6, 65536},
                                                   {7, 0},
                                                   {8, 0},
                                                   {9, 1},
                                                   {10, 10},
                                                   {11, 40},
                                                   {12, 2},
                                                   {13, 0},
                                                   {14, 0},
                                                   {15, 0},
                                                   {16, static_cast<Datum>(-1)},
                                                   {17, 0}});
    CatalogStandin::Get().Insert(RelOid_pg_segment, seg);

    TinyRelationP_t rel = TinyRelationGetById(relid, kXid);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->dict_att->natts, 1);
    // Goes from the segment id back to the table, the reverse of the class row's link.
    EXPECT_EQ(RelSidGetOid(640016, kXid), relid);

    // Add a column: the class row changes in place, a new attribute row.
    HeapTupleP_t h = CATGetClassHandleFromOid(relid, CAT_NO_LOCK, kXid);
    ASSERT_NE(h, nullptr);
    HeapTupleP_t cls2 = ClassRowWithAttrCount(h, 2);
    // The stored row changes first and the caches are told afterwards; in the other order a lookup
    // in between could load the old row again.
    CatalogStandin::Get().Replace(RelOid_pg_class, cls->tpTid, cls2);
    HeapTupleP_t att2 = FormRow(RelOid_pg_attribute, {{1, Name(n, "B")},
                                                      {2, relid},
                                                      {3, INT8OID},
                                                      {4, 0},
                                                      {5, 0},
                                                      {6, static_cast<Uint32_t>(-1)},
                                                      {7, 8},
                                                      {8, 0},
                                                      {9, 8},
                                                      {10, 2},
                                                      {11, 1},
                                                      {12, 0},
                                                      {13, 'd'},
                                                      {14, 1},
                                                      {15, 0},
                                                      {16, 0},
                                                      {17, 1}});
    CatalogStandin::Get().Insert(RelOid_pg_attribute, att2);
    // h is still referenced here, so its entry only becomes dead and the tuple can be passed to
    // the call and released afterwards.
    InvalidateCatCacheByTuple(RelOid_pg_class, h, kXid);
    CATReleaseHandle(h);
    // The relation descriptor is a separate cached object built from the class and attribute rows,
    // so it is dropped too; the next request then builds it with two columns.
    TinyRelationInvalid(relid, kXid);
    h = CATGetClassHandleFromOid(relid, CAT_NO_LOCK, kXid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(reinterpret_cast<const FormData_pg_class *>(HeapTupleGetData(h))->relnatts, 2);
    CATReleaseHandle(h);
    rel = TinyRelationGetById(relid, kXid);
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->dict_att->natts, 2);
    EXPECT_STREQ(rel->dict_att->attrs[1]->attname.data, "B");
    EXPECT_EQ(rel->dict_tableinfo->aAttrDesc[1].dwAttrType, static_cast<Id32_t>(INT8OID));

    // Drop it: the class row goes; the next lookups, by id and by name, miss.
    h = CATGetClassHandleFromName("T_DROP", PG_CATALOG_NAMESPACE, CAT_NO_LOCK, kXid);
    ASSERT_NE(h, nullptr);
    CatalogStandin::Get().Delete(RelOid_pg_class, cls->tpTid);
    InvalidateCatCacheByTuple(RelOid_pg_class, h, kXid);
    CATReleaseHandle(h);
    // Both routes have to miss: the by-name cache must not go on answering for a table whose class
    // row is gone.
    EXPECT_EQ(CATGetClassHandleFromOid(relid, CAT_NO_LOCK, kXid), nullptr);
    EXPECT_EQ(CATGetClassHandleFromName("T_DROP", PG_CATALOG_NAMESPACE, CAT_NO_LOCK, kXid), nullptr);
    TinyRelationInvalid(relid, kXid);
    EXPECT_EQ(TinyRelationGetById(relid, kXid), nullptr) << "a missing class row gives no descriptor";
    for (HeapTupleP_t t : {cls, cls2, att1, att2, seg})
        heap_freetuple(t);
}

TEST_F(CatCacheTest, ListsHoldTheirMembersInScanOrderAndGiveTheirReferencesBack)
{
    const Oid opr = TableOid("SYS_OPERATOR");
    NameData n;
    std::vector<RowId_t> tids;
    for (Oid id : {901u, 902u, 903u}) {
        // The three rows share a name but differ in column 5, so a search on the name alone covers
        // several distinct full keys.
        HeapTupleP_t r =
            FormRow(opr, {{1, id}, {2, Name(n, "<=>")}, {3, 11}, {4, 10}, {5, id}, {6, 23}, {7, 16}});
        tids.push_back(CatalogStandin::Get().Insert(opr, r));
        heap_freetuple(r);
    }
    // A different name, which the list must leave out although it comes from the same table.
    HeapTupleP_t other =
        FormRow(opr, {{1, 904}, {2, Name(n, "<>")}, {3, 11}, {4, 10}, {5, 23}, {6, 23}, {7, 16}});
    CatalogStandin::Get().Insert(opr, other);
    heap_freetuple(other);

    NameData key;
    // Only the first key of cache 22 is given, so the list gathers the operators of that name
    // whatever their remaining keys are.
    CatCList *l1 = CATSearchSysCacheList(22, 1, Name(key, "<=>"), 0, 0, 0, kXid, CAT_NO_LOCK);
    ASSERT_NE(l1, nullptr);
    ASSERT_EQ(l1->n_members, 3);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(l1->members[i]->tuple.tpTid.QuadPart, tids[i].QuadPart);
    CatCList *l2 = CATSearchSysCacheList(22, 1, Name(key, "<=>"), 0, 0, 0, kXid, CAT_NO_LOCK);
    EXPECT_EQ(l2, l1);
    EXPECT_EQ(l1->refcount, 2);
    // Each reference to the list also holds one on each member, so the member count rises with the
    // list's.
    EXPECT_EQ(l1->members[0]->refcount, 2);

    Int_t seen = 0;
    Handle_t hList = nullptr;
    const Int_t rc = CATScanCallback(
        22, 1, Name(key, "<=>"), 0, 0, 0, kXid, CAT_NO_LOCK,
        [](Handle_t, Datum p) -> Int_t { return ++*reinterpret_cast<Int_t *>(p) < 2 ? 1 : 0; },
        reinterpret_cast<Datum>(&seen), &hList);
    EXPECT_EQ(rc, 0) << "the walk stops at the first 0";
    EXPECT_EQ(seen, 2);
    // The walk hands its list back through hList still referenced, even though it stopped early,
    // and the caller must release it.
    CATReleaseSysCacheList(static_cast<CatCList *>(hList), kXid, CAT_NO_LOCK);

    CATReleaseSysCacheList(l2, kXid, CAT_NO_LOCK);
    CATReleaseSysCacheList(l1, kXid, CAT_NO_LOCK);
    // An unreferenced list that is not dead stays cached, which is why l1 can still be read here.
    EXPECT_EQ(l1->refcount, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(l1->members[i]->refcount, 0) << "member references go back with the list";

    // A member made dead kills the list; the dead list goes once unreferenced.
    HeapTupleP_t member = CATGetOperHandle(902, CAT_NO_LOCK, kXid);
    ASSERT_NE(member, nullptr);
    InvalidateCatCacheByTuple(opr, member, kXid);
    CATReleaseHandle(member);
    CatCList *l3 = CATSearchSysCacheList(22, 1, Name(key, "<=>"), 0, 0, 0, kXid, CAT_NO_LOCK);
    ASSERT_NE(l3, nullptr);
    EXPECT_FALSE(l3->dead);
    // The row itself was not deleted, so the rebuilt list has all three members again.
    EXPECT_EQ(l3->n_members, 3);
    int kept = 0;
    // Counts cached lists by hash value, which shows whether the dead list is still there; a
    // pointer comparison would not, since memory can be reused.
    for (Dlelem *e = DLGetHead(&SysCache[22]->cc_lists); e != nullptr; e = DLGetSucc(e))
        kept += static_cast<CatCList *>(DLE_VAL(e))->hash_value == l3->hash_value ? 1 : 0;
    EXPECT_EQ(kept, 1) << "the dead list went when its last reference did";
    CATReleaseSysCacheList(l3, kXid, CAT_NO_LOCK);
}

TEST_F(CatCacheTest, AReadOnlyCacheAnswersFromMemoryOnly)
{
    CatCache *cache = SysCache[19]; // SYS_LANGUAGE by id
    // Sets the cache up while it is still writable, so the scan counts below cover the searches
    // alone.
    ASSERT_TRUE(InitSingleCatCacheInfo(cache, kXid));
    const Oid lang = cache->cc_reloid;
    cache->cc_isreadonly = TRUE;
    const int before = CatalogStandin::Get().Scans(lang);
    EXPECT_EQ(CATGetLangHandleFromOID(12345, CAT_NO_LOCK, kXid), nullptr);
    CatCList *l = CATSearchSysCacheList(19, 1, 12345, 0, 0, 0, kXid, CAT_NO_LOCK);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->n_members, 0);
    // The empty list belongs to no cache, yet the caller gets a reference and must release it like
    // an ordinary one.
    EXPECT_EQ(l->my_cache, nullptr);
    CATReleaseSysCacheList(l, kXid, CAT_NO_LOCK);
    EXPECT_EQ(CatalogStandin::Get().Scans(lang), before) << "nothing scanned";
    cache->cc_isreadonly = FALSE;
}

TEST_F(CatCacheTest, DuringRecoveryUndoAMissGivesAStandaloneCopy)
{
    const Oid nsp = TableOid("SYS_NAMESPACE");
    NameData n;
    HeapTupleP_t row = FormRow(nsp, {{1, 600}, {2, Name(n, "UNDO")}, {3, 10}, {4, 1}});
    CatalogStandin::Get().Insert(nsp, row);
    heap_freetuple(row);
    // Sets the cache up before the flag is raised, so that the entry count is a fair baseline and
    // only the search runs in undo mode.
    ASSERT_TRUE(InitSingleCatCacheInfo(SysCache[21], kXid));
    const Int32_t ntup = SysCache[21]->cc_ntup;
    // The flag is global to the process, so it is raised for this one lookup and lowered before
    // anything is checked.
    TM_g_bUndo = TRUE;
    HeapTupleP_t h = CATGetNamespaceHandle(600, CAT_NO_LOCK, kXid);
    TM_g_bUndo = FALSE;
    ASSERT_NE(h, nullptr);
    // A null owner marks a standalone entry that was never linked into a cache.
    EXPECT_EQ(CatCTupFromHandle(h)->my_cache, nullptr);
    EXPECT_EQ(kv_get_le32(HeapTupleGetData(h)), 600u);
    EXPECT_EQ(SysCache[21]->cc_ntup, ntup) << "the cache is not changed";
    // The copy is still recorded for this thread and must be released like a cached entry, or
    // TearDown reports it.
    EXPECT_EQ(HeldRefs(), 1);
    CATReleaseHandle(h);
    EXPECT_EQ(HeldRefs(), 0);
}

TEST_F(CatCacheTest, OnlyNormalProcessingSearchesThroughAnIndex)
{
    const ProcessingMode saved = Mode;
    const int before = CatalogStandin::Get().IndexScans();
    Mode = InitProcessing;
    // An id that is not in the table, so memory cannot answer and the search has to open a scan.
    EXPECT_EQ(CATGetOperHandle(5551, CAT_NO_LOCK, kXid), nullptr);
    EXPECT_EQ(CatalogStandin::Get().IndexScans(), before) << "a table scan with the row filter";
    Mode = NormalProcessing;
    TinyRelationP_t idx = TinyRelationGetByName("SYS_AMOP_OPC_OPR_INDEX", kXid);
    // Confirms first that the index and the table's index flag are in the catalog, so a missing
    // indexed scan cannot be blamed on the setup.
    ASSERT_NE(idx, nullptr) << ELOGGetLastErrorMsg();
    EXPECT_TRUE(TinyRelationGetByName("SYS_AMOP", kXid)->dict_class->relhasindex);
    EXPECT_EQ(CATGetAmopHandleFromOpr(5552, 1, CAT_NO_LOCK, kXid), nullptr);
    // Just one indexed scan is allowed for since the start, so the descriptor lookups above must
    // not add one of their own.
    EXPECT_EQ(CatalogStandin::Get().IndexScans(), before + 1) << "the cache's index is used";
    Mode = saved;
}

TEST_F(CatCacheTest, TypeLookupsPickTheirCacheAndLockOnlyUserTypes)
{
    ELOGClearLastError();
    // The boundary is 30000: 29999 is still a system type and goes to cache 33, while 30000 goes
    // to cache 36. Lock mode 4 is requested here but must be ignored.
    EXPECT_EQ(CATGetTypeHandle(29999, 4, kXid), nullptr);
    EXPECT_EQ(ELOGGetLastError(), 0u) << "system types take no lock";
    EXPECT_NE(SysCache[33]->cc_tupdesc, nullptr);
    // The same user type without a lock gives no error, so the error after the next call comes
    // from the lock request alone.
    EXPECT_EQ(CATGetTypeHandle(30000, CAT_NO_LOCK, kXid), nullptr);
    EXPECT_EQ(ELOGGetLastError(), 0u);
    EXPECT_NE(SysCache[36]->cc_tupdesc, nullptr);
    EXPECT_EQ(CATGetTypeHandle(30000, 4, kXid), nullptr);
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_GENERIC)
        << "the object lock is asked for, and fails without a transaction";
    HeapTupleP_t h = CATGetTypeHandleFromName("INT4", PG_CATALOG_NAMESPACE, CAT_NO_LOCK, kXid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kv_get_le32(HeapTupleGetData(h)), static_cast<Uint32_t>(INT4OID));
    CATReleaseHandle(h);
}

TEST_F(CatCacheTest, ALookupByNameWhoseRowChangedSearchesAgainAndFindsTheNewRow)
{
    const Oid nsp = TableOid("SYS_NAMESPACE");
    NameData n;
    HeapTupleP_t old = FormRow(nsp, {{1, 500}, {2, Name(n, "MOVING")}, {3, 10}, {4, 7}});
    old->tpTid = CatalogStandin::Get().Insert(nsp, old);
    HeapTupleP_t h = CATGetNamespaceHandleFromName("MOVING", 7, CAT_NO_LOCK, kXid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kv_get_le32(HeapTupleGetData(h)), 500u);
    CATReleaseHandle(h);

    // The row is replaced by one with a new id; only the by-id cache hears.
    HeapTupleP_t moved = FormRow(nsp, {{1, 501}, {2, Name(n, "MOVING")}, {3, 10}, {4, 7}});
    CatalogStandin::Get().Delete(nsp, old->tpTid);
    CatalogStandin::Get().Insert(nsp, moved);
    // Invalidates cache 21, the by-id cache, and nothing else, so the by-name cache still holds
    // its old entry leading to id 500.
    CatalogCacheIdInvalidate(21, CatalogCacheComputeTupleHashValue(SysCache[21], old), old->tpTid);

    const int before = CatalogStandin::Get().Scans(nsp);
    h = CATGetNamespaceHandleFromName("MOVING", 7, CAT_NO_LOCK, kXid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kv_get_le32(HeapTupleGetData(h)), 501u);
    // The stale name entry leads to id 500, whose search misses (one scan); the name is then
    // searched again and finds 501 (a second scan). Loading 501 by id may cost another, hence at
    // least two.
    EXPECT_GE(CatalogStandin::Get().Scans(nsp), before + 2) << "the by-id miss and the new name search";
    CATReleaseHandle(h);
    heap_freetuple(old);
    heap_freetuple(moved);
}

TEST_F(CatCacheTest, FlushingARelationDropsTheRowsThatBelongToIt)
{
    const Oid relid = TableOid("SYS_CAST");
    HeapTupleP_t att = CATGetAttributeHandleFromNum(relid, 2, CAT_NO_LOCK, kXid);
    ASSERT_NE(att, nullptr);
    // The reference held through att keeps the entry readable after the flush, so its dead mark
    // can be checked.
    CatCTup *ct = CatCTupFromHandle(att);
    CatalogCacheFlushRelation(relid);
    EXPECT_TRUE(ct->dead);
    CATReleaseHandle(att);
    // Flushing drops cached copies only; the stored row is unchanged and loads again.
    HeapTupleP_t again = CATGetAttributeHandleFromNum(relid, 2, CAT_NO_LOCK, kXid);
    ASSERT_NE(again, nullptr);
    CATReleaseHandle(again);
}

TEST_F(CatCacheTest, KeyFunctionsRefuseUnknownTypesAndHashCountsAreChecked)
{
    EXPECT_EQ(GetCCHashFunc(1700), nullptr);
    // An unsupported type must yield no function and set an error, so a cache cannot be set up
    // with a key it is unable to hash.
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_HASH_TYPE);
    EXPECT_EQ(GetCCEqualFunc(1700), nullptr);
    EXPECT_EQ(GetCCHashFunc(2203), hashoid_simp);
    CCScanKey_t keys[5] = {};
    // Five keys are one more than a cache can have; the result is 0, and the error code tells this
    // failure from a real hash of 0.
    EXPECT_EQ(CatalogCacheComputeHashValue(SysCache[27], 5, keys), 0u);
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_HASH_NKEYS);
    // Cache ids are checked at both ends: 99 is past the last cache and -1 lies before the first.
    EXPECT_EQ(CATSearchSysCacheList(99, 1, 0, 0, 0, 0, kXid, CAT_NO_LOCK), nullptr);
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_UNKNOWN_CACHE);
    EXPECT_EQ(CATSearchSysCache(-1, 0, 0, 0, 0, kXid, CAT_NO_LOCK), nullptr);
}

// Eight engine threads look rows up by id and by name, take lists and
// invalidate rows at random; at the end every count is back to zero.
TEST_F(CatCacheTest, ThreadsLookingUpAndInvalidatingEndWithBalancedCounts)
{
    // A fixed list shared by the threads, which only read it. Their invalidations drop cached
    // entries and never stored rows, so each lookup must succeed.
    std::vector<ClassRow> classes;
    for (const auto &r : CatalogStandin::Get().Rows(RelOid_pg_class))
        classes.push_back(ReadClass(r));
    std::atomic<int> found{0};
    std::atomic<int> leftover{0};
    struct Arg {
        std::vector<ClassRow> *classes;
        std::atomic<int> *found;
        std::atomic<int> *leftover;
        unsigned seed;
    };
    auto body = [](void *p) -> void * {
        Arg *a = static_cast<Arg *>(p);
        // Memory contexts and the reference record belong to a thread, so each one creates its own
        // before its first lookup.
        MemoryContextInit();
        CatCacheResInit();
        // A fixed seed per thread, 1000 to 1007, repeats the same choices on each run, though not
        // the way the threads interleave.
        std::mt19937 rng(a->seed);
        for (int i = 0; i < 400; i++) {
            const ClassRow &c = (*a->classes)[rng() % a->classes->size()];
            HeapTupleP_t h =
                (rng() & 1) != 0
                    ? CATGetClassHandleFromOid(c.oid, CAT_NO_LOCK, kXid)
                    : CATGetClassHandleFromName(c.name.c_str(), PG_CATALOG_NAMESPACE, CAT_NO_LOCK, kXid);
            if (h != nullptr) {
                a->found->fetch_add(1);
                // One hit in four is invalidated while its reference is still held, so other
                // threads may meet the entry dead, being reloaded or about to be removed.
                if (rng() % 4 == 0)
                    InvalidateCatCacheByTuple(RelOid_pg_class, h, kXid);
                CATReleaseHandle(h);
            }
            if (rng() % 8 == 0) {
                HeapTupleP_t att = CATGetAttributeHandleFromNum(c.oid, 1, CAT_NO_LOCK, kXid);
                // Cache 7 searched by relation id alone gives a list of that table's attributes,
                // so entries are shared between single lookups and lists while others invalidate
                // them.
                CatCList *l = CATSearchSysCacheList(7, 1, c.oid, 0, 0, 0, kXid, CAT_NO_LOCK);
                if (att != nullptr && rng() % 2 == 0)
                    InvalidateCatCacheByTuple(RelOid_pg_attribute, att, kXid);
                CATReleaseHandle(att);
                CATReleaseSysCacheList(l, kXid, CAT_NO_LOCK);
            }
        }
        CatCacheResP_t res = CatCacheResGet();
        // Read before the record is released, since the release would give back leaked references
        // and hide them.
        a->leftover->fetch_add(res->ncatrefs + res->ncatlistrefs);
        CatCacheResRelease(kXid);
        // Cleared before the thread's memory contexts end, so no pointer to the released record
        // remains.
        SMVars()->pCatCacheRes = nullptr;
        MemoryContextFinal();
        return nullptr;
    };
    // Filled completely before a thread starts, because the threads get pointers to its elements
    // and a later push_back could move them.
    std::vector<Arg> args;
    for (unsigned t = 0; t < 8; t++)
        args.push_back(Arg{&classes, &found, &leftover, 1000 + t});
    std::vector<Thread_t> ids;
    for (unsigned t = 0; t < 8; t++)
        ids.push_back(OSCreateThread(body, &args[t], 0, "cat_test"));
    for (Thread_t id : ids) {
        ASSERT_NE(id, 0);
        OSWaitThreadToFinish(id);
    }
    // 8 threads with 400 lookups each make 3200 hits, so not even an entry that was being
    // invalidated may turn into a miss.
    EXPECT_EQ(found.load(), 8 * 400) << "every class row is always found";
    EXPECT_EQ(leftover.load(), 0);
    // The attribute caches 6 and 7 and the class caches 26 and 27 are the ones these threads used.
    // The walk takes no lock, which works because the threads have been joined.
    for (Int_t id : {6, 7, 26, 27}) {
        CatCache *cache = SysCache[id];
        for (int b = 0; b < cache->cc_nbuckets; b++) {
            for (Dlelem *e = DLGetHead(&cache->cc_bucket[b]); e != nullptr; e = DLGetSucc(e)) {
                auto *ct = static_cast<CatCTup *>(DLE_VAL(e));
                EXPECT_EQ(ct->refcount, 0) << "cache " << id;
                // A dead entry outside a list must go with its last reference. One that still
                // belongs to a list may remain until the list itself goes.
                EXPECT_FALSE(ct->dead && ct->c_list == nullptr) << "no dead entry is stranded, cache " << id;
            }
        }
        for (Dlelem *e = DLGetHead(&cache->cc_lists); e != nullptr; e = DLGetSucc(e))
            EXPECT_EQ(static_cast<CatCList *>(DLE_VAL(e))->refcount, 0);
    }
}

} // namespace
