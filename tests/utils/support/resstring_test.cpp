/*
 * Checks string tables keyed by numeric id, the slot that holds the current table, and a string
 * copy on the global heap. A put returns the string it replaced, or null, and a get returns the
 * latest one; null tables and values are tolerated without effect. Setting the current table
 * leaves the former one alive, so each table is freed by its owner.
 */
#include <cstring>

#include "src/os/os_heap.h"
#include "src/utils/support/resstring.h"
#include "tests/utils/mmgr/mcxt_test_env.h"

using ResStringTest = ThreadTreeTest;

TEST_F(ResStringTest, PutReturnsPreviousStringAndGetSeesLatest)
{
    ResTable_t table = UTILResNewTable("GB18030");
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(((ResTableData_t *)table)->cCharset, "GB18030");
    EXPECT_EQ(UTILResPutString(table, 5, "first"), nullptr);
    String_t previous = UTILResPutString(table, 5, "second");
    ASSERT_NE(previous, nullptr);
    EXPECT_STREQ(previous, "first");
    // The replaced string now belongs to the caller, who frees it; the table keeps the new one.
    OSFreeHeap(previous);
    EXPECT_STREQ(UTILResGetString(table, 5), "second");
    EXPECT_EQ(UTILResGetString(table, 6), nullptr);
    UTILResFreeTable(table);
}

TEST_F(ResStringTest, NullValueOrTableChangesNothing)
{
    ResTable_t table = UTILResNewTable(NULL);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(((ResTableData_t *)table)->cCharset, nullptr);
    EXPECT_EQ(UTILResPutString(table, 1, NULL), nullptr);
    EXPECT_EQ(UTILResPutString(NULL, 1, "x"), nullptr);
    EXPECT_EQ(UTILResGetString(table, 1), nullptr);
    EXPECT_EQ(UTILResGetString(NULL, 1), nullptr);
    UTILResFreeTable(table);
    UTILResFreeTable(NULL);
}

TEST_F(ResStringTest, IdsDifferingAboveBit30AreKeptApart)
{
    ResTable_t table = UTILResNewTable("UTF8");
    // high shares its low 31 bits with low, and higher shares all 32 low bits, so an id cut to 32
    // bits would make higher collide with low.
    Id_t low = 17, high = 17 | ((Id_t)1 << 31), higher = 17 | ((Id_t)1 << 40);
    UTILResPutString(table, low, "low");
    UTILResPutString(table, high, "high");
    UTILResPutString(table, higher, "higher");
    EXPECT_STREQ(UTILResGetString(table, low), "low");
    EXPECT_STREQ(UTILResGetString(table, high), "high");
    EXPECT_STREQ(UTILResGetString(table, higher), "higher");
    UTILResFreeTable(table);
}

TEST_F(ResStringTest, CurrentTableIsReplacedWithoutFreeing)
{
    ResTable_t a = UTILResNewTable("A");
    ResTable_t b = UTILResNewTable("B");
    EXPECT_EQ(UTILResGetCurTable(), nullptr);
    UTILResSetCurTable(a);
    EXPECT_EQ(UTILResGetCurTable(), a);
    UTILResSetCurTable(b);
    EXPECT_EQ(UTILResGetCurTable(), b);
    EXPECT_STREQ(((ResTableData_t *)a)->cCharset, "A"); // still alive
    // Cleared before the tables are freed, so the slot does not keep a pointer to a dead table.
    UTILResSetCurTable(NULL);
    UTILResFreeTable(a);
    UTILResFreeTable(b);
}

TEST_F(ResStringTest, StrDupCopiesToGlobalHeap)
{
    EXPECT_EQ(UTILStrDup(NULL), nullptr);
    String_t copy = UTILStrDup("kuvat");
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy, "kuvat");
    EXPECT_TRUE(OSContainHeap(OS_g_hGlobalHeap, copy));
    OSFreeHeap(copy);
}
