// The table of record types: the names the printer and the trace show, the
// flags the dispatch reads, and the sequence a record carries.
#include <gtest/gtest.h>

#include <set>

#include "tests/storage/logrec/lr_test_util.h"

namespace {

// Checks both ends of the named ranges and the gaps between them. Type 7 shows the difference: the
// printer treats it as unknown while the trace has its name. The strings are compared character by
// character, so the spellings UNKOWN and UPADTE belong to the expected output.
TEST(LRTypeTable, PrinterAndTraceNamesFollowTheirOwnRules)
{
    struct Row {
        Uint32_t type;
        const char *print;
        const char *trace;
    };
    const Row rows[] = {
        {0, "LR_AP_START", "LR_AP_START"},
        {1, "LR_CREATE_TABLESPACE", "LR_CREATE_TABLESPACE"},
        {7, "UNKOWN LR TYPE", "LR_SQL"},
        {10, "UNKOWN LR TYPE", "LR_UNKNOWN"},
        {11, "UNKOWN LR TYPE", "LR_UNKNOWN"},
        {20, "UNKOWN LR TYPE", "LR_UNKNOWN"},
        {31, "LR_AP_END", "LR_AP_END"},
        {32, "LR_SMO_START", "LR_SMO_START"},
        {34, "LR_GAM_INIT", "LR_GAM_INIT"},
        {40, "UNKOWN LR TYPE", "LR_UNKNOWN"},
        {64, "LR_PAGE_START", "LR_PAGE_START"},
        {91, "LR_SET_SEG_ID_SEQ", "LR_SET_SEG_ID_SEQ"},
        {108, "LR_PI_SET_PIPNEXTPI", "LR_PI_SET_PIPNEXTPI"},
        {120, "UNKOWN LR TYPE", "LR_UNKNOWN"},
        {128, "LR_DATA_START", "LR_DATA_START"},
        {165, "LR_US_UCTRL_BLOCK_UPADTE_AFTER_DELETE", "LR_US_UCTRL_BLOCK_UPADTE_AFTER_DELETE"},
        {188, "LR_US_NTA", "LR_US_NTA"},
        {203, "LR_LIBLOCK_DELETE", "LR_LIBLOCK_DELETE"},
        {204, "LR_LAST", "LR_LAST"},
        {205, "UNKOWN LR TYPE", "LR_UNKNOWN"},
        {250, "UNKOWN LR TYPE", "LR_UNKNOWN"},
    };
    for (const Row &r : rows) {
        EXPECT_STREQ(LRGetPrintName(r.type), r.print) << r.type;
        EXPECT_STREQ(LRGetTraceName(r.type), r.trace) << r.type;
        // The function takes an 8-bit type, so a row above 255 would wrap, 256 to 0 for instance,
        // and be compared with the wrong name.
        if (r.type <= 255) {
            EXPECT_STREQ(lr_get_type_string((Mode8_t)r.type), r.print) << r.type;
        }
    }
}

TEST(LRTypeTable, EveryNamedValueHasItsEnumeratorName)
{
    // 0-11, 31-36, 64-108 and 128-204 have names; nothing else does.
    Count_t dwNamed = 0;
    // The bound is inclusive because LR_LAST, 204, has an entry of its own; the first number
    // without one is 205.
    for (Uint32_t t = 0; t <= LR_LAST; t++) {
        const LRTypeInfo_t *p = LRGetTypeInfo(t);
        // Stops the test here, since the next lines dereference the entry.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->dwType, t);
        // A name in the table is not yet a printed name: 7, 10 and 11 have one here, though the
        // printer answers its unknown text for them.
        const bool bNamed = t <= 11 || (t >= 31 && t <= 36) || (t >= 64 && t <= 108) || t >= 128;
        EXPECT_EQ(p->szName != nullptr, bNamed) << t;
        dwNamed += p->szName != nullptr;
    }
    // 12 for 0 to 11, 6 for 31 to 36, 45 for 64 to 108 and 77 for 128 to 204.
    EXPECT_EQ(dwNamed, 140u);
    EXPECT_EQ(LRGetTypeInfo(205), nullptr);
    struct Pair {
        Uint32_t type;
        const char *name;
    };
    for (const Pair &p : {Pair{LR_SQL, "LR_SQL"}, Pair{LR_HA_CONFIG, "LR_HA_CONFIG"},
                          Pair{LR_SHDR_SET_SEGID_SEQ, "LR_SHDR_SET_SEGID_SEQ"},
                          Pair{LR_PHBLOCK_SET_CSC, "LR_PHBLOCK_SET_CSC"}, Pair{LR_US_INIT, "LR_US_INIT"},
                          Pair{LR_LIBLOCK_SET_CSC, "LR_LIBLOCK_SET_CSC"}}) {
        EXPECT_STREQ(LRGetTypeInfo(p.type)->szName, p.name);
    }
}

TEST(LRTypeTable, RedoDispatchFlags)
{
    // This flag and the next are independent: 33 and 34 are only in seqFirst, while 69, 84, 91 and
    // 130 are only in formats.
    const std::set<Uint32_t> formats = {69, 84, 90, 91, 96, 97, 102, 129, 130, 151, 153, 162, 180, 187};
    const std::set<Uint32_t> seqFirst = {33, 34, 90, 96, 97, 102, 129, 151, 153, 162, 180, 187};
    // Types inside the redo ranges below that must still be without LR_TF_REDO. A new type in
    // those ranges is expected to have the flag unless it is listed here.
    const std::set<Uint32_t> noCase = {143, 155, 158, 166, 188};
    for (Uint32_t t = 0; t <= LR_LAST; t++) {
        const Uint32_t f = LRGetTypeInfo(t)->dwFlags;
        EXPECT_EQ((f & LR_TF_FORMATS) != 0, formats.count(t) == 1) << t;
        EXPECT_EQ((f & LR_TF_SEQ_FIRST) != 0, seqFirst.count(t) == 1) << t;
        // The ranges begin one after 32, 64 and 128, because those numbers are the start markers
        // of their groups and have no redo; 204 closes the last group and is left out as well.
        const bool bCase =
            ((t >= 33 && t <= 36) || (t >= 65 && t <= 108) || (t >= 129 && t <= 203)) && noCase.count(t) == 0;
        EXPECT_EQ((f & LR_TF_REDO) != 0, bCase) << t;
    }
    for (Uint32_t t : {1, 3}) {
        EXPECT_TRUE(LRGetTypeInfo(t)->dwFlags & LR_TF_STRUC_APPLY);
    }
    for (Uint32_t t : {4, 5, 6, 7, 8, 9, 10}) {
        EXPECT_TRUE(LRGetTypeInfo(t)->dwFlags & LR_TF_STRUC_TRUE) << t;
    }
    for (Uint32_t t : {0, 2, 11, 31}) {
        // Both flags are in the mask, so either one being set fails the check.
        EXPECT_FALSE(LRGetTypeInfo(t)->dwFlags & (LR_TF_STRUC_TRUE | LR_TF_STRUC_APPLY)) << t;
    }
}

TEST(LRTypeTable, UndoRecordsExistForTheirTypesOnly)
{
    // The undo application tests register operations for these same 21 types, with 138
    // deliberately left empty, so a type added here needs an entry in that fixture too.
    const std::set<Uint32_t> undo = {67,  73,  75,  77,  79,  82,  90,  132, 134, 136, 138,
                                     140, 144, 145, 148, 198, 199, 200, 201, 202, 203};
    for (Uint32_t t = 0; t <= LR_LAST; t++) {
        EXPECT_EQ((LRGetTypeInfo(t)->dwFlags & LR_TF_UNDO) != 0, undo.count(t) == 1) << t;
    }
}

TEST(LRReadLogSeq, TakesTheGreaterOfPageAndCarriedSequence)
{
    struct Case {
        const char *what;
        LogType_t type;
        std::vector<uint8_t> content;
        uint64_t want;
    };
    // In the first two rows the page sequence is at 0, a 4-byte field at 8 and the extent sequence
    // at 12; the result is the greater one, 4196 over 100 and then 5000 over 4196. All bits set
    // means the record carries no sequence, which differs from the 0 of an empty page-bound
    // content. In the cut-off row the extent sequence would need bytes 28 to 35 but the content
    // ends at 32, so the page's 3 remains.
    const std::vector<Case> cases = {
        {"free extent, extent sequence higher", LR_GAM_FREE_EXTENT, LRBytes().u64(100).u32(8).u64(4196).v,
         4196},
        {"free extent, page sequence higher", LR_GAM_FREE_EXTENT, LRBytes().u64(5000).u32(8).u64(4196).v,
         5000},
        {"set page sequence", LR_SET_PAGE_SEQ, LRBytes().u64(3).u64(9).v, 9},
        {"pfs add extent at 26", LR_PFS_ADD_EXTENT, LRBytes().u64(3).u16(1).u64(0).u64(0).u64(8192).v, 8192},
        {"undo control add extent at 20", LR_US_INFOCTRL_ADD_EXTENT,
         LRBytes().u64(3).u64(0).u32(8).u64(700).v, 700},
        {"undo add extent at 28", LR_US_ADD_EXTENT, LRBytes().u64(3).u64(0).u64(0).u32(8).u64(600).v, 600},
        {"undo init sequence", LR_US_UPDATE_INIT_SEQUENCE, LRBytes().u64(3).u64(40).v, 40},
        {"control init sequence", LR_US_UCTRL_BLOCK_UPDATE_INIT_SEQUENCE, LRBytes().u64(3).u64(41).v, 41},
        {"other page type", LR_PFS_INIT, LRBytes().u64(77).u64(999999).v, 77},
        {"sql record", LR_SQL, LRBytes().u32(2).u8('x').u8(0).v, ~0ull},
        {"flush dirty pages", LR_FLUSH_DIRTY_PAGES, LRBytes().u64(55).v, 55},
        {"flush dirty pages, short", LR_FLUSH_DIRTY_PAGES, LRBytes().u32(55).v, ~0ull},
        {"extent sequence cut off", LR_US_ADD_EXTENT, LRBytes().u64(3).u64(0).u64(0).u32(8).u32(600).v, 3},
        {"empty page record", LR_EMPTY_LOG, {}, ~0ull},
        {"empty page-bound content", LR_GAM_INIT, {}, 0},
    };
    for (const Case &c : cases) {
        // A copy of exactly the content's length, so that a read past it is
        // seen by the sanitizer.
        std::vector<uint8_t> v(c.content);
        EXPECT_EQ(LRReadLogSeq(c.type, (Size16_t)v.size(), v.data()), c.want) << c.what;
    }
}

} // namespace
