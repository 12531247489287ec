// String, path-check and home-directory rules.
#include "agent/ag_string.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent/ag_dir.h"
#include "agent/ag_file.h"
#include "agent/ag_home.h"
#include "agent/ag_sysinfo.h"

namespace {

// Tests number and text conversion, quoting, name and path checks, the search for the home
// directory, the build tag and system figures. Many of the library functions return allocated
// text, and Take copies it into a std::string and frees it, turning null into "<null>" so that a
// failed conversion can be compared like a result. The home tests use a fixture because the
// working directory, the environment variable and the cached home are shared by the whole process.
std::string Take(char *p)
{
    std::string s = p != nullptr ? p : "<null>";
    free(p);
    return s;
}

TEST(AgString, NumbersAndByteOrder)
{
    // Outside base 10, negative numbers are written as unsigned: -1 gives eight f digits from 32
    // bits, and 22 octal digits from 64 bits further down.
    EXPECT_EQ(Take(OSitoa(-1, 16)), "ffffffff");
    EXPECT_EQ(Take(OSitoa(-1, 2)), "<null>");
    EXPECT_EQ(Take(OSitoa(42, 8)), "52");
    EXPECT_EQ(Take(OSi64toa(-1, 10)), "-1");
    EXPECT_EQ(Take(OSi64toa(-1, 8)), "1777777777777777777777");
    EXPECT_EQ(OSatoi(nullptr), 0);
    // Leading blanks are skipped and reading stops at the first character that is not a digit.
    EXPECT_EQ(OSatoi("  -12abc"), -12);
    EXPECT_EQ(OSatoi64("9000000000"), 9000000000LL);
    // This byte reversal is what a little-endian machine gives. The round trip below holds on
    // either kind.
    EXPECT_EQ(htonl64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(ntohl64(htonl64(0x1122334455667788ull)), 0x1122334455667788ull);
}

TEST(AgString, SlashesSuffixesQuotesAndCase)
{
    EXPECT_TRUE(OSEndSlash("/opt/db/"));
    EXPECT_TRUE(OSEndSlash("c:\\db\\"));
    EXPECT_FALSE(OSEndSlash(""));
    EXPECT_FALSE(OSEndSlash(nullptr));
    EXPECT_TRUE(OSEndSuffix("a.tmp", ".tmp"));
    EXPECT_TRUE(OSEndSuffix("a", ""));
    EXPECT_FALSE(OSEndSuffix("mp", ".tmp"));
    EXPECT_FALSE(OSEndSuffix("a", nullptr));
    char text[] = "a\\b\\c";
    OSReplaceSlash(text, '\\', '/');
    EXPECT_STREQ(text, "a/b/c");

    // The last argument chooses between plain quotes and quotes with a backslash in front. With
    // the second argument 1, the upper-case name comes back bare, and an empty name is never
    // wrapped.
    EXPECT_EQ(Take(GetQuoteString("abc", 0, 1)), "\\\"abc\\\"");
    EXPECT_EQ(Take(GetQuoteString("abc", 0, 0)), "\"abc\"");
    EXPECT_EQ(Take(GetQuoteString("ABC", 1, 1)), "ABC");
    EXPECT_EQ(Take(GetQuoteString("", 0, 1)), "");
    EXPECT_EQ(Take(GetNoQuoteString("\"x\"")), "x");
    // Quotes are removed only as a pair around the text; a single one stays.
    EXPECT_EQ(Take(GetNoQuoteString("\"x")), "\"x");
    EXPECT_EQ(Take(GetNoQuoteString("a\"b")), "a\"b");
    // A quoted name keeps its case and loses the quotes, while an unquoted one is folded to upper
    // case. A pair of quotes with nothing inside is returned unchanged.
    EXPECT_EQ(Take(GetCurrentDbname("\"MixedCase\"")), "MixedCase");
    EXPECT_EQ(Take(GetCurrentDbname("mixed")), "MIXED");
    EXPECT_EQ(Take(GetCurrentDbname("\"\"")), "\"\"");
    // Only the ASCII letters change, so multi-byte characters stay intact.
    EXPECT_EQ(Take(GetUpperString("aZ9é")), "AZ9é");
}

TEST(AgString, ForbiddenCharactersAndDatabaseNames)
{
    // TRUE means that the name is to be rejected. An empty name and a missing character set give
    // TRUE as well.
    EXPECT_FALSE(CheckForbiddenCharacter("db1", AG_DBNAME_FORBIDDEN_CHARS));
    EXPECT_TRUE(CheckForbiddenCharacter("a/b", AG_DBNAME_FORBIDDEN_CHARS));
    EXPECT_TRUE(CheckForbiddenCharacter("", AG_DBNAME_FORBIDDEN_CHARS));
    EXPECT_TRUE(CheckForbiddenCharacter("db1", nullptr));

    struct {
        const char *name;
        bool ok;
    } names[] = {{"FZRDB", true}, {"db.1", true},  {"...", true},  {".", false},   {"..", false},
                 {"", false},     {"a\\b", false}, {"a:b", false}, {"a|b", false}, {"a\"b", false}};
    for (auto &n : names) {
        EXPECT_EQ(AGCheckDatabaseName(n.name) == TRUE, n.ok) << n.name;
    }
    EXPECT_FALSE(AGCheckDatabaseName(nullptr));
}

TEST(AgString, AbsolutePathCheck)
{
    // 259 characters are the longest path accepted. Both strings must outlive the table, which
    // keeps pointers into them.
    std::string long260 = "/" + std::string(259, 'a');
    std::string long259 = "/" + std::string(258, 'a');
    // A flag of 1 accepts the trailing slash or backslash that 0 refuses. A component that is just
    // ".." passes, while "abc.." in the middle of a path does not.
    struct {
        const char *path;
        int flag;
        bool ok;
    } cases[] = {
        {"relative/path", 0, false},
        {"/a/b/", 0, false},
        {"/a/b/", 1, true},
        {"/", 0, false},
        {"/", 1, true},
        {"/data/x", 0, true},
        {"/a/../b", 0, true},
        {"/data/abc../x", 0, false},
        {"/data/x/abc..", 1, false},
        {"/data/a..", 0, true},
        {"\\/a", 0, true},
        {"\\a", 0, false},
        {"//a//b", 0, true},
        {"/a/b\\", 1, true},
        {"/a/b\\", 0, false},
        {long260.c_str(), 0, false},
        {long259.c_str(), 0, true},
        {nullptr, 1, false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(CheckAbsolutePathValidity(c.path, c.flag) == TRUE, c.ok)
            << (c.path ? std::string(c.path).substr(0, 40) : "null") << " flag " << c.flag;
    }
}

// Gives each test a directory tree of its own and restores the working directory, the environment
// variable and the cached home, so that later tests in the process are not affected.
class AgHome : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/ag_home_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        m_cwd = cwd;
    }
    void TearDown() override
    {
        // Leaves the temporary tree before it is removed; otherwise the process would stay in a
        // deleted directory.
        ASSERT_EQ(chdir(m_cwd.c_str()), 0);
        unsetenv("VJ_FENLO_HOME");
        SetFenloHome(nullptr);
        MyOSRemoveDirectory(m_root.c_str(), TRUE, TRUE);
    }
    // The home found with the working directory at m_root + sub.
    std::string HomeFrom(const std::string &sub)
    {
        std::string dir = m_root + sub;
        EXPECT_TRUE(os_create_parent_dirs(dir.c_str(), TRUE));
        EXPECT_EQ(chdir(dir.c_str()), 0);
        // Drops the cached home, so the next call searches again.
        SetFenloHome(nullptr);
        const char *h = GetFenloHome();
        return h != nullptr ? h : "<null>";
    }
    std::string m_root;
    std::string m_cwd;
};

TEST_F(AgHome, WorkingDirectoryRules)
{
    unsetenv("VJ_FENLO_HOME");
    // A last component that starts with lower-case "bin" is dropped, whatever follows: "binaries"
    // and "bin64" count, "Bin" does not.
    EXPECT_EQ(HomeFrom("/opt/db/bin"), m_root + "/opt/db");
    EXPECT_EQ(HomeFrom("/opt/db/binaries"), m_root + "/opt/db");
    EXPECT_EQ(HomeFrom("/opt/db/bin64"), m_root + "/opt/db");
    EXPECT_EQ(HomeFrom("/opt/db/Bin"), m_root + "/opt/db/Bin");
    EXPECT_EQ(HomeFrom("/opt/db"), m_root + "/opt/db");
    ASSERT_EQ(chdir("/"), 0);
    SetFenloHome(nullptr);
    EXPECT_STREQ(GetFenloHome(), "/");
}

TEST_F(AgHome, EnvironmentWinsUnlessEmptyAndIsCached)
{
    setenv("VJ_FENLO_HOME", "/opt/db/", 1);
    SetFenloHome(nullptr);
    // The variable's value is used as it stands, with its trailing slash.
    EXPECT_STREQ(GetFenloHome(), "/opt/db/");
    setenv("VJ_FENLO_HOME", "/elsewhere", 1);
    EXPECT_STREQ(GetFenloHome(), "/opt/db/"); // cached
    EXPECT_STREQ(DBAGetFenloHome(), "/opt/db/");

    // An empty variable counts as unset, so the working directory decides again.
    setenv("VJ_FENLO_HOME", "", 1);
    EXPECT_EQ(HomeFrom("/h/bin"), m_root + "/h");

    EXPECT_STREQ(SetFenloHome("/x"), "/x");
    EXPECT_STREQ(GetFenloHome(), "/x");
}

TEST_F(AgHome, TooLongWorkingDirectoryFails)
{
    unsetenv("VJ_FENLO_HOME");
    std::string deep = m_root;
    // Each component stays far below the usual 255-byte name limit, so only the length of the
    // whole path can make the lookup fail.
    while (deep.size() < 300) {
        deep += "/dddddddddddddddddddddddddddddd";
        ASSERT_TRUE(MyOSCreateDirectory(deep.c_str()));
    }
    ASSERT_EQ(chdir(deep.c_str()), 0);
    SetFenloHome(nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetFenloHome(), nullptr);
    // The message goes to standard output without a line end, and the home is null.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "getcwd failure when get fenlo home");
}

TEST(AgVersion, BuildTagFromTheBuildDate)
{
    char out[20];
    // The input has the form of the compiler's __DATE__, where a one-digit day is padded with a
    // second blank.
    ASSERT_TRUE(ag_build_version_from_date("Mar  5 2021", out, sizeof(out)));
    EXPECT_STREQ(out, "hba151331");
    ASSERT_TRUE(ag_build_version_from_date("Dec 31 1999", out, sizeof(out)));
    EXPECT_STREQ(out, "hba4122109");
    EXPECT_FALSE(ag_build_version_from_date("Foo  5 2021", out, sizeof(out)));
    EXPECT_FALSE(ag_build_version_from_date("Mar 5", out, sizeof(out)));
    const char *tag = GetAgentBuildVersion();
    EXPECT_LE(strlen(tag), 12u);
    EXPECT_EQ(std::string(tag).substr(0, 3), "hba");
    EXPECT_NE(std::string(GetFenloVersion()).find("1.2.0"), std::string::npos);
}

TEST(AgSysinfo, LocalCharacterAndFigures)
{
    // The name must end in "UTF-8", in either case and with the hyphen. "UTF8", or a modifier
    // after the charset, falls back to GB18030.
    EXPECT_STREQ(ag_local_character_of("zh_CN.utf-8"), "UTF-8");
    EXPECT_STREQ(ag_local_character_of("zh_CN.UTF-8"), "UTF-8");
    EXPECT_STREQ(ag_local_character_of("en_US"), "GB18030");
    EXPECT_STREQ(ag_local_character_of("en_US.UTF8"), "GB18030");
    EXPECT_STREQ(ag_local_character_of("de_DE.UTF-8@euro"), "GB18030");
    EXPECT_STREQ(ag_local_character_of(nullptr), "GB18030");
    EXPECT_GE(GetProcessorNumber(), 1);
    EXPECT_EQ(GetCpuUsage(), -1);
    EXPECT_GT(GetPhymemTotal(), 0);
    void *p = MyOSVirtualAlloc(100);
    ASSERT_NE(p, nullptr);
    // The block starts on an 8192-byte boundary and is zeroed up to the last byte requested.
    EXPECT_EQ((uintptr_t)p % 8192, 0u);
    EXPECT_EQ(((unsigned char *)p)[99], 0);
    MyOSVirtualFree(p);
}

} // namespace
