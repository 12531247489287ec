// Text comparison outside the "C" collation: strcoll on zero-terminated
// copies, with long values copied into the thread's memory context.  Its
// own program, since the collation answer is kept once per process.
#include "src/utils/util/simp_cmp.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_init.h"
#include "src/utils/mmgr/mcxt.h"

namespace {

std::vector<unsigned char> varlena_of(const std::string &data)
{
    std::vector<unsigned char> v(4 + data.size());
    Uint32_t hdr = (Uint32_t)(4 + data.size());
    memcpy(v.data(), &hdr, 4);
    memcpy(v.data() + 4, data.data(), data.size());
    return v;
}

Int_t text_cmp(const std::string &a, const std::string &b)
{
    auto va = varlena_of(a), vb = varlena_of(b);
    return text_simp_cmp(va.data(), vb.data());
}

class CollatedText : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (setlocale(LC_COLLATE, "C.UTF-8") == nullptr && setlocale(LC_COLLATE, "C.utf8") == nullptr)
            s_bNoLocale = true;
    }
    void SetUp() override
    {
        if (s_bNoLocale)
            GTEST_SKIP() << "no C.UTF-8 locale on this machine";
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(MemoryContextInit());
    }
    void TearDown() override
    {
        if (s_bNoLocale)
            return;
        MemoryContextFinal();
        OSDestroy();
    }
    static inline bool s_bNoLocale = false;
};

} // namespace

TEST_F(CollatedText, StrcollDecidesAndLengthsDoNot)
{
    EXPECT_FALSE(lc_collate_is_c());
    EXPECT_LT(text_cmp("abc", "abd"), 0);
    EXPECT_GT(text_cmp("abc", "ab"), 0);
    EXPECT_EQ(text_cmp("abc", "abc"), 0);
    // A zero byte ends the comparison, and the lengths do not decide.
    EXPECT_EQ(text_cmp(std::string("ab", 2), std::string("ab\0x", 4)), 0);
    // bpchar leaves out trailing blanks here as well.
    auto a = varlena_of("ab  "), b = varlena_of("ab");
    EXPECT_EQ(bpchar_simp_cmp(a.data(), b.data()), 0);
}

TEST_F(CollatedText, LongValuesAreCopiedIntoTheMemoryContext)
{
    std::string x(5000, 'm'), y = x;
    y[4999] = 'n';
    EXPECT_LT(text_cmp(x, y), 0);
    EXPECT_GT(text_cmp(y, x), 0);
    EXPECT_EQ(text_cmp(x, x), 0);
    // One long and one short value.
    EXPECT_GT(text_cmp(x, "m"), 0);
    EXPECT_LT(text_cmp("a", x), 0);
    // Values just below and at the stack copy's size.
    EXPECT_LT(text_cmp(std::string(1023, 'a'), std::string(1024, 'a')), 0);
}

TEST_F(CollatedText, WithoutAMemoryContextLongValuesCompareByBytes)
{
    MemoryContext saved = UTVars()->pCurrentMemoryContext;
    UTVars()->pCurrentMemoryContext = nullptr;
    std::string x(2000, 'm'), y = x;
    y[1999] = 'n';
    EXPECT_LT(text_cmp(x, y), 0);
    EXPECT_EQ(text_cmp(x + std::string("\0a", 2), x + std::string("\0b", 2)), 0);
    EXPECT_GT(text_cmp(x + "q", x), 0); // byte order: the lengths decide
    UTVars()->pCurrentMemoryContext = saved;
}
