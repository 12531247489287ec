// Script executor: a real shell command writes the result pipe under a
// temporary home.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "agent/ag_home.h"
#include "agent/ag_script.h"
#include "tests/support/temp_home.h"

namespace {

// Runs real shell commands through the script executor and checks the code and text it reads back
// from a pipe. ScriptHome sets a temporary directory as the library's home, so the executor and
// the command built by writer meet at the same path under agent/. An answer is a four-byte code,
// most significant byte first, with text after it. Failures are reported as false with errno set,
// and the pipe must be gone after success and failure alike.
struct ScriptHome {
    TempHome home{"script"};
    ScriptHome() { SetFenloHome(home.Path().c_str()); }
    // A command that writes the bytes given as printf escapes into the pipe.
    std::string writer(const std::string &strPipe, const std::string &strPrintf) const
    {
        // The single quotes keep the shell from touching the backslashes, so printf itself turns
        // \001 into a byte.
        return "printf '" + strPrintf + "' > '" + home.Join("agent/" + strPipe) + "'";
    }
};

} // namespace

TEST(MyOSScriptExecutor, ReadsCodeAndTextOrCodeAlone)
{
    ScriptHome h;
    struct Case {
        const char *szWhat;
        const char *szPrintf;
        Uint32_t dwCode;
        const char *szText; // what the buffer holds afterwards
    } cases[] = {
        {"code and text", "\\000\\000\\001\\002disk full", 0x102, "disk full"},
        {"code 0 and no text read", "\\000\\000\\000\\000ignored", 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.szWhat);
        // A start value other than 0 shows that a code of 0 was really stored.
        Uint32_t dwCode = 77;
        char buf[64] = {0};
        ASSERT_TRUE(MyOSScriptExecutorTimed(h.writer("p1", c.szPrintf).c_str(), "p1", &dwCode, buf,
                                            sizeof(buf), 20000));
        EXPECT_EQ(dwCode, c.dwCode);
        // Code 0 means success and ends the reading: the buffer must begin with zeros although the
        // command sent "ignored" after the code.
        if (c.dwCode == 0)
            EXPECT_EQ(std::string(buf, 4), std::string(4, '\0'));
        else
            EXPECT_STREQ(buf, c.szText);
        EXPECT_FALSE(h.home.Exists("agent/p1")) << "pipe left behind";
    }
}

TEST(MyOSScriptExecutor, ShortCodeFails)
{
    ScriptHome h;
    Uint32_t dwCode = 0;
    char buf[16] = {0};
    // The command closes the pipe after two of the four code bytes, which counts as an I/O error
    // and not as a small code.
    EXPECT_FALSE(MyOSScriptExecutorTimed(h.writer("p2", "\\000\\001").c_str(), "p2", &dwCode, buf,
                                         sizeof(buf), 20000));
    EXPECT_EQ(errno, EIO);
    EXPECT_FALSE(h.home.Exists("agent/p2"));
}

// A command that never opens the pipe no longer leaves the caller waiting.
TEST(MyOSScriptExecutor, CommandThatNeverAnswersTimesOut)
{
    ScriptHome h;
    Uint32_t dwCode = 0;
    char buf[16] = {0};
    EXPECT_FALSE(MyOSScriptExecutorTimed("true", "p3", &dwCode, buf, sizeof(buf), 1200));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_FALSE(h.home.Exists("agent/p3"));
}

TEST(MyOSScriptExecutor, RefusesPipeNamesOutsideTheAgentFolderAndBadArguments)
{
    ScriptHome h;
    // This is the file that "../keep.txt" reaches from the agent folder. Finding it afterwards
    // shows that a refused name is not deleted as if it were a leftover pipe.
    h.home.Write("keep.txt", "x");
    Uint32_t dwCode = 0;
    char buf[16] = {0};
    for (const char *szName : {"../keep.txt", "", ".", "..", "a/b"}) {
        SCOPED_TRACE(szName);
        EXPECT_FALSE(MyOSScriptExecutor("true", szName, &dwCode, buf, sizeof(buf)));
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_TRUE(h.home.Exists("keep.txt"));
    // Three bytes are fewer than the code itself takes.
    EXPECT_FALSE(MyOSScriptExecutor("true", "p4", &dwCode, buf, 3));
    EXPECT_FALSE(MyOSScriptExecutor(nullptr, "p4", &dwCode, buf, sizeof(buf)));
    EXPECT_FALSE(MyOSScriptExecutor("true", "p4", nullptr, buf, sizeof(buf)));
}
