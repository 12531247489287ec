// The agent error log on a real file.
#include "agent/ag_elog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "agent/ag_dir.h"
#include "agent/ag_error.h"
#include "tests/agent/ag_test_home.h"

namespace {

// Sends one line through each way of writing and then compares the whole file, so extra or missing
// output fails the test.
TEST(AgElog, OpeningCreatesFoldersAndFileAndWritesTheBanner)
{
    char tmpl[] = "/tmp/ag_elog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string path = dir + "/log/FZRDB/agent_log.txt";

    testing::internal::CaptureStdout();
    ASSERT_TRUE(AGElogInit(path.c_str()));
    // An empty text leaves no trace: in the expected file the raw line directly follows the init
    // line.
    AGWriteElogFile("");
    // The "%d" must reach the file unchanged, as must the "%s" in the raised error below; neither
    // text may be used as a format.
    AGWriteElogFile("raw line 100%d");
    AGWriteAuditInfo("x");
    Uint32_t code = AGTryFrame([] { AG_RAISE(ERR_XML_FAILURE, "a%sb"); }, [] {}, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, ERR_XML_FAILURE);

    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir + "/log/FZRDB").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    std::string text = ReadAll(path);
    const std::string stamp = R"(\d{4}-\d{2}-\d{2}, \d{2}:\d{2}:\d{2}, )";
    std::regex expected("\n\n\\*{64}\n\n" + stamp + "Agent elog init succeed!\n" + "raw line 100%d\n" +
                        stamp + "x\n\n" + stamp +
                        "Code: ERR_XML_FAILURE, Info: XML操作失败, a%sb, File: .*, Line: \\d+\n");
    // regex_match has to cover the text from start to end, unlike a search.
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    // Standard output gets the time-stamped lines but not the raw one.
    EXPECT_NE(out.find("Agent elog init succeed!\n"), std::string::npos);
    EXPECT_EQ(out.find("raw line"), std::string::npos);

    MyOSRemoveDirectory(dir.c_str(), TRUE, TRUE);
}

TEST(AgElog, AnUnopenablePathFails)
{
    // No folder can be created under /proc, not even by root, so this path fails for every user.
    EXPECT_FALSE(AGElogInit("/proc/no/such/agent_log.txt"));
    EXPECT_FALSE(AGElogInit(nullptr));
}

} // namespace
