// Relation descriptors over a stand-in catalog: the index layouts of
// ordinary, primary-key, partitioned, clustered and secondary indexes,
// key directions from operator classes, and segment information of one
// and two segments.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/bytes.h"
#include "access/bt_desc_provider.h"
#include "src/access/systable/cache/cat_heapsource.h"
#include "src/access/systable/cache/lsyscache.h"
#include "src/access/systable/cache/relcache.h"
#include "src/os/os_elog.h"
#include "src/utils/util/simp_cmp.h"
#include "tests/access/systable/catalog_standin.h"

namespace {

constexpr Xid_t kXid = INVALID_ACXID;
::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new CatalogEnv);

struct Column {
    const char *name;
    Oid type;
    Int16_t len;
    char align;
};
const Column kInt4{"", INT4OID, 4, 'i'};
const Column kInt8{"", INT8OID, 8, 'd'};
const Column kName{"", NAMEOID, 128, 'i'};

// Takes the column by value, so the shared kInt4, kInt8 and kName keep their empty names. Only the
// pointer is stored: the name must outlive the column, which string literals do.
Column Named(Column c, const char *name)
{
    c.name = name;
    return c;
}

// Finds a table's oid by scanning the raw class rows. Byte 4 of a row holds the offset of its
// data, where a little-endian 4-byte oid is followed directly by the name: with an offset of 24,
// the oid is at 24 to 27 and the name starts at 28. Returns 0 when no row has the name.
Oid CatalogTable(const char *name)
{
    for (const auto &r : CatalogStandin::Get().Rows(RelOid_pg_class)) {
        const auto *p = reinterpret_cast<const Uint8_t *>(r.bytes.data());
        if (std::strcmp(reinterpret_cast<const char *>(p + p[4] + 4), name) == 0)
            return kv_get_le32(p + p[4]);
    }
    return 0;
}

constexpr auto Form = &FormRow;

// Consumes the tuple: it is freed once inserted, so a caller must not use it afterwards.
void Put(Oid relid, HeapTupleP_t t)
{
    CatalogStandin::Get().Insert(relid, t);
    heap_freetuple(t);
}

// A subsid of -1 means that no further segment follows; otherwise it is the id of the second
// segment, which needs a row of its own. The 3, 10 and 40 in columns 8, 10 and 11 come back in the
// segment test as table space, percent free and percent used.
void AddSegment(SegId_t sid, Oid objid, Int64_t subsid, Int16_t natts, Int8_t stype = 0)
{
    Put(RelOid_pg_segment, Form(RelOid_pg_segment, {{1, sid},
                                                    {2, objid},
                                                    {3, static_cast<Datum>(subsid)},
                                                    {4, static_cast<Uint16_t>(natts)},
                                                    {5, 65536},
                                                    {6, 65536},
                                                    {7, 0},
                                                    {8, 3},
                                                    {9, 1},
                                                    {10, 10},
                                                    {11, 40},
                                                    {12, 2},
                                                    {13, 0},
                                                    {14, 0},
                                                    {15, static_cast<Uint8_t>(stype)},
                                                    {16, static_cast<Datum>(-1)},
                                                    {17, 0}}));
}

// A relation: class row, one attribute row per column, its segment.
void AddRelation(Oid oid, const char *name, char kind, Oid relam, const std::vector<Column> &cols,
                 Int64_t subsid = -1)
{
    // The row is formed from the address of this buffer, so the buffer has to live until Form has
    // run. Zero filling plus a copy of at most NAMEDATALEN - 1 bytes keeps the name terminated.
    NameData n{};
    std::strncpy(n.data, name, NAMEDATALEN - 1);
    // The first segment's id follows from the oid, so tests can compute it without a lookup: oid
    // 43000 gets segment 688000.
    const SegId_t sid = static_cast<SegId_t>(oid) * 16;
    std::vector<std::pair<int, Datum>> c = {
        {1, oid}, {2, reinterpret_cast<Datum>(n.data)}, {3, sid}, {4, 11}};
    for (int i = 5; i <= 25; i++)
        c.push_back({i, 0});
    // The vector counts from 0 and the catalog columns from 1, so c[6] is column 7, c[12] column
    // 13 and c[20] column 21. This holds only while the pairs stay in column order without gaps.
    c[6].second = relam;
    c[12].second = static_cast<Uint16_t>(cols.size());
    c[20].second = static_cast<Uint8_t>(kind);
    Put(RelOid_pg_class, Form(RelOid_pg_class, c));
    // Attribute numbers start at 1. Column 11 is true for lengths 1 to 8, so int4 and int8 are
    // marked there and the 128-byte name is not.
    for (size_t i = 0; i < cols.size(); i++) {
        NameData an{};
        std::strncpy(an.data, cols[i].name, NAMEDATALEN - 1);
        Put(RelOid_pg_attribute, Form(RelOid_pg_attribute, {{1, reinterpret_cast<Datum>(an.data)},
                                                            {2, oid},
                                                            {3, cols[i].type},
                                                            {4, 0},
                                                            {5, 0},
                                                            {6, static_cast<Uint32_t>(-1)},
                                                            {7, static_cast<Uint32_t>(cols[i].len)},
                                                            {8, 0},
                                                            {9, static_cast<Uint16_t>(cols[i].len)},
                                                            {10, static_cast<Uint16_t>(i + 1)},
                                                            {11, cols[i].len > 0 && cols[i].len <= 8},
                                                            {12, 0},
                                                            {13, static_cast<Uint8_t>(cols[i].align)},
                                                            {14, 1},
                                                            {15, 0},
                                                            {16, 0},
                                                            {17, 1}}));
    }
    AddSegment(sid, oid, subsid, static_cast<Int16_t>(cols.size()));
}

// Keys are column numbers of the indexed table counting from 1, and classes[i] belongs to keys[i].
// Positions past the given ones stay 0. keynum may be smaller than the number of keys; the columns
// after the first keynum are then carried without being keys.
void AddIndexRow(Oid indexrelid, Oid indrelid, const std::vector<Int16_t> &keys,
                 const std::vector<Oid> &classes, bool unique, bool primary, int keynum, int type)
{
    oidvector cls{};
    int2vector key{};
    for (size_t i = 0; i < keys.size(); i++)
        key.values[i] = keys[i];
    for (size_t i = 0; i < classes.size(); i++)
        cls.values[i] = classes[i];
    const Oid pgIndex = CatalogTable("SYS_INDEX");
    Put(pgIndex, Form(pgIndex, {{1, reinterpret_cast<Datum>(&cls)},
                                {2, reinterpret_cast<Datum>(&key)},
                                {3, indexrelid},
                                {4, indrelid},
                                {5, 0},
                                {6, 0},
                                {7, 0},
                                {8, unique},
                                {9, primary},
                                {10, 1},
                                {11, 1},
                                {12, static_cast<Uint8_t>(keynum)},
                                {13, static_cast<Uint8_t>(type)}}));
}

// Operator classes made this way are expected to sort ascending; the descending one is the
// separate row 19999 that the suite's setup inserts.
Oid DefaultClass(Oid type)
{
    return CAT_OPCLASS_OID_BASE + type;
}

class RelCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A table T (C1 int4, C2 name, C3 int8) and a clustered table CT
        // (K1 int4, K2 int8, V name) whose first two columns are its keys.
        AddRelation(41000, "T", 'r', 0, {Named(kInt4, "C1"), Named(kName, "C2"), Named(kInt8, "C3")});
        AddRelation(42000, "CT", 'r', CAT_BTREE_AM_OID,
                    {Named(kInt4, "K1"), Named(kInt8, "K2"), Named(kName, "V")});
        // The clustered table is its own index: both oids are 42000, and the row has type 4 with
        // K1 and K2 as its two keys.
        AddIndexRow(42000, 42000, {1, 2}, {DefaultClass(INT4OID), DefaultClass(INT8OID)}, true, true, 2, 4);
        // A descending operator class for int4.
        NameData n{};
        std::strncpy(n.data, "INT4_DESC_OPS", NAMEDATALEN - 1);
        const Oid opc = CatalogTable("SYS_OPCLASS");
        Put(opc, Form(opc, {{1, 19999},
                            {2, reinterpret_cast<Datum>(n.data)},
                            {3, CAT_BTREE_AM_OID},
                            {4, 11},
                            {5, 10},
                            {6, INT4OID},
                            {7, FALSE},
                            {8, 0}}));
    }
    // Several tests compare the last error code, so an error left by an earlier test must not be
    // visible here.
    void SetUp() override { ELOGClearLastError(); }
};

TEST_F(RelCacheTest, IndexLayoutsOfOrdinaryIndexes)
{
    struct Case {
        const char *what;
        Oid oid;
        char kind;
        bool unique, primary;
        Oid opclass;
        int partFlag; // -1: no SYS_PARTOBJ row
        Mode8_t type;
        // With a unique index C1 alone decides uniqueness, giving 1. Without it the tuple id has
        // to take part as well, giving 2.
        Count8_t uniq;
        Count16_t nattrs;
        Mode8_t keyProp;
    } cases[] = {
        {"unique", 41001, 'i', true, false, DefaultClass(INT4OID), -1, 2, 1, 2, ATTR_KEY_ASC},
        {"not unique", 41002, 'i', false, false, DefaultClass(INT4OID), -1, 2, 2, 2, ATTR_KEY_ASC},
        {"primary key", 41003, 'i', true, true, DefaultClass(INT4OID), -1, 3, 1, 2, ATTR_KEY_ASC},
        {"descending class", 41004, 'i', true, false, 19999, -1, 2, 1, 2, ATTR_KEY_DESC},
        {"partitioned, one partition column kept", 41005, 'g', true, false, DefaultClass(INT4OID), 0x2, 2, 1,
         2, ATTR_KEY_ASC},
        {"partitioned without its row", 41006, 'g', true, false, DefaultClass(INT4OID), -1, 2, 1, 3,
         ATTR_KEY_ASC},
        {"partitioned, flag without bit 0x2", 41007, 'g', true, false, DefaultClass(INT4OID), 0x1, 2, 1, 3,
         ATTR_KEY_ASC},
    };
    for (const Case &c : cases) {
        const std::string name = std::string("IX_") + std::to_string(c.oid);
        AddRelation(c.oid, name.c_str(), c.kind, CAT_BTREE_AM_OID, {Named(kInt4, "C1")});
        AddIndexRow(c.oid, 41000, {1}, {c.opclass}, c.unique, c.primary, 1, c.primary ? 3 : 2);
        // A missing row and a row whose flag lacks bit 0x2 are separate cases with the same
        // outcome, a third column for the partition. Only flag 0x2 brings the layout back to two
        // columns.
        if (c.partFlag >= 0) {
            const Oid po = CatalogTable("SYS_PARTOBJ");
            Put(po, Form(po, {{1, c.oid}, {2, static_cast<Uint32_t>(c.partFlag)}, {3, 0}}));
        }
        TinyRelationP_t rel = TinyRelationGetByName(name.c_str(), kXid);
        ASSERT_NE(rel, nullptr) << c.what;
        ASSERT_NE(rel->dict_index, nullptr) << c.what;
        IndexInfoP_t info = rel->dict_indexinfo;
        ASSERT_NE(info, nullptr) << c.what;
        EXPECT_EQ(info->byIndexType, c.type) << c.what;
        EXPECT_EQ(info->wAttrNum, c.nattrs) << c.what;
        // The keys are C1 and the tuple id, in unique indexes too. The partition column is not
        // counted, so the number stays 2 when the index has three columns.
        EXPECT_EQ(info->byKeyNum, 2) << c.what;
        EXPECT_EQ(info->byUniqueKeyNum, c.uniq) << c.what;
        // Everything after the index's single own column is a system column: the tuple id, and the
        // partition where there is one.
        EXPECT_EQ(info->bySysAttrNum, c.nattrs - 1) << c.what;
        EXPECT_EQ(info->awAttrMap[0], 1) << c.what;
        EXPECT_EQ(info->awAttrMap[1], ATTRMAP_TUPLE_ID) << c.what;
        EXPECT_EQ(info->aAttrDesc[0].dwAttrType, static_cast<Id32_t>(INT4OID)) << c.what;
        EXPECT_EQ(info->aAttrDesc[0].byKeyProp, c.keyProp) << c.what;
        EXPECT_EQ(info->aAttrDesc[0].fnKeyCmp, get_simp_cmp_func(INT4OID, 0)) << c.what;
        EXPECT_EQ(info->aAttrDesc[1].dwAttrType, static_cast<Id32_t>(ROWIDOID)) << c.what;
        // The tuple id stays ascending even when the index's own column uses the descending class.
        EXPECT_EQ(info->aAttrDesc[1].byKeyProp, ATTR_KEY_ASC) << c.what;
        EXPECT_EQ(info->aAttrDesc[1].fnKeyCmp, rowid_simp_cmp) << c.what;
        if (c.nattrs == 3) {
            EXPECT_EQ(info->awAttrMap[2], ATTRMAP_PARTITION) << c.what;
            EXPECT_EQ(info->aAttrDesc[2].dwAttrType, static_cast<Id32_t>(ROWIDOID)) << c.what;
            EXPECT_EQ(info->aAttrDesc[2].byKeyProp, ATTR_KEY_NONE) << c.what;
        }
        // wAttrNo is the position within the index, counting from 0, while awAttrMap holds the
        // table's column number, counting from 1.
        for (Count16_t i = 0; i < info->wAttrNum; i++)
            EXPECT_EQ(info->aAttrDesc[i].wAttrNo, i) << c.what;
    }
}

TEST_F(RelCacheTest, ClusteredTableAndItsSecondaryIndexes)
{
    TinyRelationP_t ct = TinyRelationGetById(42000, kXid);
    ASSERT_NE(ct, nullptr);
    ASSERT_NE(ct->dict_index, nullptr) << "a clustered table keeps its B-tree row";
    EXPECT_EQ(ct->dict_index->indkeynum, 2);

    // (V, K2): K2 is carried, K1 is appended after the index's own columns.
    AddRelation(42001, "S_V_K2", 'i', CAT_BTREE_AM_OID, {Named(kName, "V"), Named(kInt8, "K2")});
    AddIndexRow(42001, 42000, {3, 2}, {DefaultClass(NAMEOID), DefaultClass(INT8OID)}, true, false, 2, 5);
    // (V): both keys appended in key order.
    AddRelation(42002, "S_V", 'i', CAT_BTREE_AM_OID, {Named(kName, "V")});
    AddIndexRow(42002, 42000, {3}, {DefaultClass(NAMEOID)}, false, false, 1, 5);

    struct Case {
        const char *name;
        Count16_t nIdx;
        std::vector<Id32_t> types; // every column, the tuple id last
        std::vector<Off16_t> map;
        // Positions within the index, counting from 0, at which K1 and K2 are found. In S_V_K2 the
        // columns are V, K2, K1, so K1 is at 2 and K2 at 1.
        Off8_t clusK1, clusK2;
        // The unique S_V_K2 needs only its own two columns. S_V is not unique, so the appended K1
        // and K2 count too: 1 + 2 = 3.
        Count8_t uniq;
    } cases[] = {
        {"S_V_K2", 2, {NAMEOID, INT8OID, INT4OID, ROWIDOID}, {3, 2, 1, ATTRMAP_TUPLE_ID}, 2, 1, 2},
        {"S_V", 1, {NAMEOID, INT4OID, INT8OID, ROWIDOID}, {3, 1, 2, ATTRMAP_TUPLE_ID}, 1, 2, 3},
    };
    for (const Case &c : cases) {
        TinyRelationP_t rel = TinyRelationGetByName(c.name, kXid);
        ASSERT_NE(rel, nullptr) << c.name;
        IndexInfoP_t info = rel->dict_indexinfo;
        ASSERT_NE(info, nullptr) << c.name;
        EXPECT_EQ(info->byIndexType, 5) << c.name;
        EXPECT_EQ(info->wAttrNum, c.types.size()) << c.name;
        // Unlike in an index on an ordinary table, the tuple id is carried last and is no key: 4
        // columns, 3 keys.
        EXPECT_EQ(info->byKeyNum, c.types.size() - 1) << c.name;
        EXPECT_EQ(info->byUniqueKeyNum, c.uniq) << c.name;
        EXPECT_EQ(info->bySysAttrNum, 1) << c.name;
        EXPECT_EQ(info->abyClusKeyItems[0], c.clusK1) << c.name;
        EXPECT_EQ(info->abyClusKeyItems[1], c.clusK2) << c.name;
        for (size_t i = 0; i < c.types.size(); i++) {
            EXPECT_EQ(info->aAttrDesc[i].dwAttrType, c.types[i]) << c.name << " column " << i;
            EXPECT_EQ(info->awAttrMap[i], c.map[i]) << c.name << " column " << i;
            EXPECT_EQ(info->aAttrDesc[i].byKeyProp, i + 1 < c.types.size() ? ATTR_KEY_ASC : ATTR_KEY_NONE);
        }
    }
}

TEST_F(RelCacheTest, SegmentInformationOfOneAndTwoSegments)
{
    AddRelation(43000, "ONE_SEG", 'r', 0, {Named(kInt4, "A")});
    TinyRelationP_t one = TinyRelationGetById(43000, kXid);
    ASSERT_NE(one, nullptr);
    SegmentInfoP_t si = CatBuildSegmentInfoByTinyRel(one, kXid);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->wSegNum, 1);
    EXPECT_EQ(si->aSegInfo[0].segId, 43000u * 16);
    EXPECT_EQ(si->aSegInfo[0].objId, 43000u);
    EXPECT_EQ(si->aSegInfo[0].wTableSpaceId, 3);
    EXPECT_EQ(si->aSegInfo[0].byPctUsed, 40);
    EXPECT_FALSE(si->aSegInfo[0].bNeedTOAST);
    // The caller owns the segment information it was given and frees it before the pointer is used
    // for the next one.
    OSFreeHeap(si);

    AddRelation(43001, "TWO_SEG", 'r', 0, {Named(kInt4, "A")}, 777001);
    // The second segment's own subsid of -1 ends the chain, so the result holds exactly two
    // segments.
    AddSegment(777001, 43001, -1, 1);
    si = CatBuildSegmentInfo(43001u * 16, UTVars()->pTopMemoryContext, kXid);
    ASSERT_NE(si, nullptr);
    EXPECT_EQ(si->wSegNum, 2);
    EXPECT_EQ(si->aSegInfo[0].subsId, 777001u);
    EXPECT_EQ(si->aSegInfo[1].segId, 777001u);
    OSFreeHeap(si);

    AddRelation(43002, "BAD_SECOND", 'r', 0, {Named(kInt4, "A")}, 777002);
    AddSegment(777002, 43002, -1, 1, SEG_STYPE_INVALID);
    // The first segment's row is valid, yet the result is null as a whole; a relation is not
    // described by only some of its segments.
    EXPECT_EQ(CatBuildSegmentInfo(43002u * 16, UTVars()->pTopMemoryContext, kXid), nullptr);
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_LOOKUP) << "a second segment of storage type 10 counts as missing";
    EXPECT_EQ(RelSidGetOid(777002, kXid), 0u);
    EXPECT_EQ(RelSidGetOid(43000u * 16, kXid), 43000u);
    EXPECT_EQ(RelSidGetOid(999999, kXid), 0u);

    // The bootstrap tables take their built-in segment row under their own
    // segment id.
    SegmentInfoP_t sc = CatBuildSegmentInfoByTinyRel(TinyRelationGetById(RelOid_pg_class, kXid), kXid);
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->aSegInfo[0].segId, 8u);
    EXPECT_EQ(sc->aSegInfo[0].lwInitSize, 65536u);
    EXPECT_EQ(sc->aSegInfo[0].byPctFree, 10);
    OSFreeHeap(sc);
}

TEST_F(RelCacheTest, TheBTreeUndoFindsIndexDescriptionsThroughTheCatalog)
{
    AddRelation(45000, "T_UNDO", 'r', 0, {Named(kInt8, "A"), Named(kName, "B")});
    AddRelation(45001, "IX_UNDO", 'i', CAT_BTREE_AM_OID, {Named(kName, "B"), Named(kInt8, "A")});
    AddIndexRow(45001, 45000, {2, 1}, {DefaultClass(NAMEOID), 19999}, true, false, 2, 2);
    // The B-tree reaches the catalog only through this registered function, so it has to be set
    // before the first BTGetIndexDesc. It is taken out again at the end of the test.
    BTSetDescProvider(CatIndexDescProvider);
    AcXid_t none;
    none.dwQuadPart = INVALID_ACXID;
    BTIndexDesc_t d;
    ASSERT_TRUE(BTGetIndexDesc(none, 45001u * 16, &d)) << std::hex << ELOGGetLastError();
    EXPECT_EQ(d.segInfo.segId, 45001u * 16);
    EXPECT_EQ(d.segInfo.objId, 45001u);
    EXPECT_EQ(d.wSegNum, 1);
    EXPECT_EQ(d.wAttrNum, 3);
    // Both own columns and the tuple id are keys, but the index is unique, so the first two alone
    // decide uniqueness.
    EXPECT_EQ(d.wKeyNum, 3);
    EXPECT_EQ(d.wUniqueKeyNum, 2);
    EXPECT_EQ(d.aAttr[0].dwAttrType, static_cast<Id32_t>(NAMEOID));
    EXPECT_EQ(d.aAttr[0].byKeyProp, ATTR_KEY_ASC);
    EXPECT_EQ(d.aAttr[1].dwAttrType, static_cast<Id32_t>(INT8OID));
    // The direction comes from the operator class given in the index row: 19999 is declared for
    // int4 and still makes this int8 column descending.
    EXPECT_EQ(d.aAttr[1].byKeyProp, ATTR_KEY_DESC);
    EXPECT_EQ(d.aAttr[2].dwAttrType, static_cast<Id32_t>(ROWIDOID));
    EXPECT_EQ(d.aAttr[2].fnKeyCmp, rowid_simp_cmp);
    // A two-segment index is described as its B-tree part: the columns
    // its first segment stores, then the tuple id.
    AddRelation(45002, "IX_TWO", 'i', CAT_BTREE_AM_OID,
                {Named(kInt8, "A"), Named(kName, "B"), Named(kInt4, "C")}, 778001);
    AddSegment(778001, 45002, -1, 2);
    AddIndexRow(45002, 45000, {1, 2, 3},
                {DefaultClass(INT8OID), DefaultClass(NAMEOID), DefaultClass(INT4OID)}, false, false, 1, 2);
    ASSERT_TRUE(BTGetIndexDesc(none, 45002u * 16, &d)) << std::hex << ELOGGetLastError();
    EXPECT_EQ(d.wSegNum, 2);
    EXPECT_EQ(d.wAttrNum, 4) << "the first segment of this test's rows holds 3 columns";
    EXPECT_EQ(d.aAttr[3].dwAttrType, static_cast<Id32_t>(ROWIDOID));
    // keynum is 1, so the keys are A and the tuple id; B and C are carried. The 2 columns of the
    // second segment's row do not enter the count of 4, which is 3 stored columns plus the tuple
    // id.
    EXPECT_EQ(d.wKeyNum, 2);

    // A table's segment and an unknown segment are not indexes.
    EXPECT_FALSE(BTGetIndexDesc(none, 45000u * 16, &d));
    EXPECT_FALSE(BTGetIndexDesc(none, 123456789, &d));
    BTSetDescProvider(nullptr);
}

TEST_F(RelCacheTest, MissingRowsGiveNoDescriptor)
{
    EXPECT_EQ(TinyRelationGetById(49999, kXid), nullptr);
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_LOOKUP);
    // A class row whose columns are not all in SYS_ATTRIBUTE.
    AddRelation(44000, "HALF", 'r', 0, {Named(kInt4, "A")});
    HeapTupleP_t h = CATGetClassHandleFromOid(44000, CAT_NO_LOCK, kXid);
    ASSERT_NE(h, nullptr);
    // The class row now claims three columns while SYS_ATTRIBUTE still has one, which is the
    // mismatch the lookup must report.
    HeapTupleP_t wider = ClassRowWithAttrCount(h, 3);
    CatalogStandin::Get().Replace(RelOid_pg_class, h->tpTid, wider);
    // The lookup by oid above may have left the old class row in the cache; without this the next
    // lookup could still see a count of one. The handle supplies both the row's position and the
    // tuple to invalidate, so it is released only afterwards.
    InvalidateCatCacheByTuple(RelOid_pg_class, h, kXid);
    CATReleaseHandle(h);
    heap_freetuple(wider);
    ELOGClearLastError();
    EXPECT_EQ(TinyRelationGetByName("HALF", kXid), nullptr);
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_NO_ATTRIBUTE);
}

TEST_F(RelCacheTest, InvalidatingAllDescriptorsRebuildsThemFromTheCatalog)
{
    TinyRelationP_t a = TinyRelationGetById(41000, kXid);
    ASSERT_NE(a, nullptr);
    // The descriptor is fetched by id and by name before the invalidation, and both ways are tried
    // again after it. The old pointer is not used again; b is fetched anew.
    ASSERT_NE(TinyRelationGetByName("T", kXid), nullptr);
    TinyRelationCacheInvalidAll();
    TinyRelationP_t b = TinyRelationGetByName("T", kXid);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->dict_att->natts, 3);
    EXPECT_STREQ(b->dict_att->attrs[2]->attname.data, "C3");
    EXPECT_EQ(TinyRelationGetById(41000, kXid)->dict_class->oid, 41000u);
}

} // namespace
