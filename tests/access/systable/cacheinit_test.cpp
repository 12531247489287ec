// The normal start-up of the catalog cache over a stand-in catalog: the
// system types answered from memory, the read-only set answering misses
// without a scan while the other cache of the pair scans, the index rows of
// user tables left out of the preload, and no read-only cache in single
// processing mode.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "os/bytes.h"
#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/cache/cacheinit.h"
#include "src/access/systable/cache/lsyscache.h"
#include "src/storage/sm.h"
#include "tests/access/systable/catalog_standin.h"

namespace {

constexpr Xid_t kXid = INVALID_ACXID;

Oid IndexTable()
{
    for (const auto &r : CatalogStandin::Get().Rows(RelOid_pg_class)) {
        // Byte 4 of a row holds the offset of its data. The data starts with a four-byte
        // little-endian oid and the name follows: if p[4] were 32, the oid would be at 32 and the
        // name at 36.
        const auto *p = reinterpret_cast<const Uint8_t *>(r.bytes.data());
        if (std::strcmp(reinterpret_cast<const char *>(p + p[4] + 4), "SYS_INDEX") == 0)
            return kv_get_le32(p + p[4]);
    }
    return 0;
}

// Two SYS_INDEX rows of indexes over tables 30000 and 30001.
void AddUserIndexRows()
{
    const Oid pgIndex = IndexTable();
    TupleDesc d = CatBootTupleDesc(pgIndex);
    for (Oid indrelid : {30000u, 30001u}) {
        oidvector cls{};
        int2vector key{};
        std::vector<Datum> v(d->natts, 0);
        // Each column starts as null ('n'); the loop below marks the ones it fills as present with
        // a blank.
        std::vector<Char_t> n(d->natts, 'n');
        // Column numbers count from 1, hence the c.first - 1 below. Table 30000 gets index oid
        // 30100, table 30001 gets 30101.
        const std::pair<int, Datum> cols[] = {{1, reinterpret_cast<Datum>(&cls)},
                                              {2, reinterpret_cast<Datum>(&key)},
                                              {3, indrelid + 100},
                                              {4, indrelid}};
        for (const auto &c : cols) {
            v[c.first - 1] = c.second;
            n[c.first - 1] = ' ';
        }
        HeapTupleP_t t = heap_formtuple(d, v.data(), n.data());
        CatalogStandin::Get().Insert(pgIndex, t);
        heap_freetuple(t);
    }
}

// Set-up order matters: AddUserIndexRows looks up SYS_INDEX among the rows LayDown made, and both
// must run before CATCacheNormalInit reads the catalog through the row source.
class NormalStartEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        GlobalMemoryContextInit();
        ASSERT_TRUE(MemoryContextInit());
        CatalogStandin::Get().LayDown();
        AddUserIndexRows();
        CatSetRowSource(CatalogStandin::Get().Ops());
        initlockCatCache();
        CatCacheResInit();
        CATCacheNormalInit(kXid, FALSE);
    }
    void TearDown() override
    {
        CatCacheResRelease(kXid);
        CatSetRowSource(nullptr);
        CATCacheShutdown();
        MemoryContextFinal();
        OSDestroy();
    }
};

::testing::Environment *const kEnv = ::testing::AddGlobalTestEnvironment(new NormalStartEnv);

TEST(CacheNormalStart, SystemTypesAnswerFromMemoryAndTheReadOnlyPairScansNot)
{
    EXPECT_TRUE(bSysTableIndexBuild);
    EXPECT_TRUE(SysCache[33]->cc_isreadonly);
    EXPECT_FALSE(SysCache[36]->cc_isreadonly);
    // Start-up may already have scanned pg_type, so the checks below compare against this
    // baseline, not zero.
    const int before = CatalogStandin::Get().Scans(RelOid_pg_type);
    HeapTupleP_t h = CATGetTypeHandle(INT4OID, CAT_NO_LOCK, kXid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kv_get_le32(HeapTupleGetData(h)), static_cast<Uint32_t>(INT4OID));
    CATReleaseHandle(h);
    EXPECT_EQ(CATGetTypeHandle(29000, CAT_NO_LOCK, kXid), nullptr) << "not loaded, read-only";
    EXPECT_EQ(CatalogStandin::Get().Scans(RelOid_pg_type), before) << "answered from memory";
    // Oid 30500 goes to the writable cache of the pair, so its miss costs exactly one scan, while
    // 29000 above cost none.
    EXPECT_EQ(CATGetTypeHandle(30500, CAT_NO_LOCK, kXid), nullptr);
    EXPECT_EQ(CatalogStandin::Get().Scans(RelOid_pg_type), before + 1) << "cache 36 scans";
}

TEST(CacheNormalStart, FillingTheIndexCacheLeavesOutIndexesOfUserTables)
{
    CatCache *cache = SysCache[16];
    load_one_catcache(cache, kXid);
    int kept30000 = 0;
    int kept30001 = 0;
    // Walks the bucket lists directly, since a lookup could scan for a missing row and hide that
    // the preload left it out.
    for (int b = 0; b < cache->cc_nbuckets; b++) {
        for (Dlelem *e = DLGetHead(&cache->cc_bucket[b]); e != nullptr; e = DLGetSucc(e)) {
            auto *ct = static_cast<CatCTup *>(DLE_VAL(e));
            const auto *idx = reinterpret_cast<const FormData_pg_index *>(HeapTupleGetData(&ct->tuple));
            kept30000 += idx->indrelid == 30000 ? 1 : 0;
            kept30001 += idx->indrelid == 30001 ? 1 : 0;
            EXPECT_EQ(ct->refcount, 0) << "preloaded entries hold no reference";
        }
    }
    // The cutoff lies between the two tables: an index over 30000 is kept, once, and one over
    // 30001 is dropped.
    EXPECT_EQ(kept30000, 1);
    EXPECT_EQ(kept30001, 0);
}

TEST(CacheNormalStart, SingleProcessingHasNoReadOnlyCache)
{
    // Mode is global and is put back at the end; the EXPECT checks don't return early, so the
    // restore is reached even when one fails.
    const ProcessingMode saved = Mode;
    for (Int_t id = 0; id < SysCacheSize; id++)
        EXPECT_EQ(checkCacheReadonly(id) != FALSE,
                  id <= 5 || (id >= 8 && id <= 13) || id == 18 || id == 19 || id == 32 || id == 33)
            << id;
    Mode = SingleProcessing;
    for (Int_t id = 0; id < SysCacheSize; id++)
        EXPECT_FALSE(checkCacheReadonly(id)) << id;
    Mode = saved;
}

} // namespace
