// The service registration program "fenlo": install and remove a database's
// registration in the home, and refuse names that could reach outside its
// folder.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/agent_standin.h"

namespace {

StandinResult_t run_fenlo(const TempHome &home, const std::vector<std::string> &vArgs)
{
    StandinOptions_t o;
    o.strProgram = KV_BINARY_DIR "/bin/fenlo";
    o.bCreateResultFifo = false;
    return StandinRun(home, vArgs, o);
}

} // namespace

TEST(FenloRegistration, InstallAndRemove)
{
    TempHome home("fenlo");
    StandinResult_t r = run_fenlo(home, {"-o", "install", "-d", "SALES_1"});
    ASSERT_EQ(r.nExitStatus, 0) << r.strStderr;
    const std::string strText = home.Read("admin/service/SALES_1");
    EXPECT_EQ(strText.rfind("DATABASE=SALES_1\nINSTALLED=", 0), 0u) << strText;
    EXPECT_FALSE(home.Exists("admin/service/SALES_1.tmp"));
    r = run_fenlo(home, {"-o", "remove", "-d", "SALES_1"});
    EXPECT_EQ(r.nExitStatus, 0);
    EXPECT_FALSE(home.Exists("admin/service/SALES_1"));
    // Removing what is not registered is not an error.
    EXPECT_EQ(run_fenlo(home, {"-o", "remove", "-d", "SALES_1"}).nExitStatus, 0);
}

TEST(FenloRegistration, RefusesBadArgumentsAndNames)
{
    TempHome home("fenlo");
    const std::vector<std::vector<std::string>> aBad = {
        {},
        {"-o", "install"},
        {"-o", "start", "-d", "DB"},
        {"-o", "install", "-d", "../DB"},
        {"-o", "install", "-d", "a/b"},
        {"-o", "install", "-d", ""},
        {"-o", "install", "-d", std::string(128, 'A')},
        {"-o", "install", "-d", "DB", "-x"},
    };
    for (const auto &v : aBad) {
        StandinResult_t r = run_fenlo(home, v);
        EXPECT_EQ(r.nExitStatus, 1) << (v.empty() ? "(none)" : v.back());
    }
    EXPECT_FALSE(home.Exists("admin/service"));
}
