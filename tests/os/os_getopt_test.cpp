// The BSD option parser: answers, optind movement and its two messages.
#include "src/os/os_getopt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Step {
    int nAnswer;
    const char *szArg; // expected optarg, nullptr for none
};

// Parses a vector from the start, collecting (answer, optarg) until -1.
class GetoptTest : public ::testing::Test {
protected:
    // getopt keeps its place in globals, so every case must start from these values. Tests that
    // parse twice call this by hand in between, because Parse itself resets nothing.
    void SetUp() override
    {
        optind = 1;
        optreset = 1;
        opterr = 1;
        optarg = nullptr;
    }

    // Feeds the arguments to getopt until it answers -1. The szArg pointers in the result point
    // into m_args, so they hold only until the next Parse or other change of m_args.
    std::vector<Step> Parse(std::vector<std::string> args, const char *szOpts, std::string *pErr = nullptr)
    {
        m_args = std::move(args);
        m_argv.clear();
        // Pointers are taken only once the strings sit in their final place in the member.
        for (std::string &a : m_args)
            m_argv.push_back(a.data());
        m_argv.push_back(nullptr);
        std::vector<Step> out;
        testing::internal::CaptureStderr();
        // The cap of 32 turns a parser that never answers -1 into a failed size check instead of a
        // hang.
        for (int i = 0; i < 32; ++i) {
            int c = getopt((int)m_args.size(), m_argv.data(), szOpts);
            if (c == -1)
                break;
            // optarg is noted after flags too, so a value left over from an earlier option would
            // show up here.
            out.push_back({c, optarg});
        }
        std::string err = testing::internal::GetCapturedStderr();
        if (pErr != nullptr)
            *pErr = err;
        return out;
    }

    std::vector<std::string> m_args;
    std::vector<char *> m_argv;
};

TEST_F(GetoptTest, AttachedArgumentThenFlagThenEnd)
{
    std::vector<Step> s = Parse({"prog", "-dfoo", "-v"}, "d:v");
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].nAnswer, 'd');
    EXPECT_STREQ(s[0].szArg, "foo");
    EXPECT_EQ(s[1].nAnswer, 'v');
    EXPECT_EQ(s[1].szArg, nullptr);
    EXPECT_EQ(optind, 3);
}

TEST_F(GetoptTest, SeparateArgumentAndGroupedFlags)
{
    // "-vd" answers v, then d, which ends its word and so takes the whole next element, "x y".
    // "-vv" gives two more answers, and "rest" is element 4.
    std::vector<Step> s = Parse({"prog", "-vd", "x y", "-vv", "rest", "-v"}, "d:v");
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].nAnswer, 'v');
    EXPECT_EQ(s[1].nAnswer, 'd');
    EXPECT_STREQ(s[1].szArg, "x y");
    EXPECT_EQ(s[2].nAnswer, 'v');
    EXPECT_EQ(s[3].nAnswer, 'v');
    // Parsing stops at the first argument that is not an option.
    EXPECT_EQ(optind, 4);
}

TEST_F(GetoptTest, MissingArgumentReportsOrStaysQuiet)
{
    std::string err;
    std::vector<Step> s = Parse({"prog", "-d"}, "d:v", &err);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].nAnswer, '?');
    EXPECT_EQ(err, " option requires an argument -- d\n");
    EXPECT_EQ(optind, 2);

    SetUp();
    // The leading ':' changes the answer for a missing argument from '?' to ':' and silences the
    // message, although opterr is still 1.
    s = Parse({"prog", "-d"}, ":d:v", &err);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].nAnswer, ':');
    EXPECT_EQ(err, "");
}

TEST_F(GetoptTest, UnknownOptionReportsUnlessSilenced)
{
    std::string err;
    std::vector<Step> s = Parse({"prog", "-x", "-v"}, "d:v", &err);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].nAnswer, '?');
    EXPECT_EQ(s[1].nAnswer, 'v');
    EXPECT_EQ(err, "illegal option -- x\n");

    SetUp();
    opterr = 0;
    testing::internal::CaptureStderr();
    m_args = {"prog", "-x"};
    char *argv[] = {m_args[0].data(), m_args[1].data(), nullptr};
    // One direct call instead of Parse: Parse captures stderr itself, and gtest allows only one
    // such capture at a time.
    EXPECT_EQ(getopt(2, argv, "d:v"), '?');
    EXPECT_EQ(optopt, 'x');
    EXPECT_EQ(optind, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // ":" is never an option, even when the string holds one.
    SetUp();
    s = Parse({"prog", "-:"}, "d:v", &err);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].nAnswer, '?');
}

TEST_F(GetoptTest, DoubleDashAndLoneDashEndTheOptions)
{
    std::vector<Step> s = Parse({"prog", "-v", "--", "-v"}, "d:v");
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(optind, 3); // past "--"

    SetUp();
    s = Parse({"prog", "-v", "-", "-v"}, "d:v");
    EXPECT_EQ(s.size(), 1u);
    EXPECT_EQ(optind, 2); // stays on "-"

    SetUp();
    // Unlike a bare "--", a longer word starting with two dashes is not stepped over, so optind
    // stays at 1.
    s = Parse({"prog", "--v"}, "d:v");
    EXPECT_EQ(s.size(), 0u);
    EXPECT_EQ(optind, 1);
}

TEST_F(GetoptTest, OptresetRestartsOnANewVector)
{
    std::vector<Step> s = Parse({"prog", "-vvd"}, "d:v");
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2].nAnswer, '?'); // -d without its argument
    optind = 1;
    optreset = 1;
    s = Parse({"prog", "-dz"}, "d:v");
    ASSERT_EQ(s.size(), 1u);
    EXPECT_STREQ(s[0].szArg, "z");
}

} // namespace
