// kv_load and kv_dump as programs: random scripts of inserts, updates
// (growing, shrinking and moving rows), deletes, rollbacks, truncates,
// loads and drops leave exactly the tables the model says, read back by
// kv_dump; a failing line stops the run with its number.
#include "tests/access/table/kv_tools_env.h"

using namespace kvtest;

namespace {

class KvTools : public KvToolsEnv {};

} // namespace

TEST_F(KvTools, ScriptsAgreeWithTheModel)
{
    Tables t0{{"alpha", {}}, {"beta", {}}, {"gamma", {}}};
    Workload w = MakeWorkload(4242, t0, 50, true);
    ToolRun r = Load("create beta\ncreate alpha\ncreate gamma # a comment\n\n" + w.strScript);
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    r = Dump();
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(r.strOut, DumpOf(w.final));
    // A second run on the same tables; a dropped table is gone from the dump.
    Workload w2 = MakeWorkload(77, w.final, 15, false, "", 100000);
    r = Load(w2.strScript + "drop beta\n");
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    Tables expect = w2.final;
    expect.erase("beta");
    r = Dump();
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(r.strOut, DumpOf(expect));
}

TEST_F(KvTools, AFailingLineStopsTheRunWithItsNumber)
{
    ASSERT_EQ(Load("create t\n").nStatus, 0);
    const struct {
        const char *szScript;
        const char *szLine;
    } aCases[] = {
        {"insert t 1 x\n", "line 1: insert t 1 x"},
        {"begin\ncreate u\n", "line 2: create u"},
        {"begin\ninsert t 1 x\ncommit\nbegin\nupdate t 2 y\n", "line 5: update t 2 y"},
        {"create t\n", "line 1: create t"},
        {"create v index\n", "line 1: create v index"},
        {"begin\ninsert t 5 @12\n", "line 2: insert t 5 @12"},
    };
    for (const auto &c : aCases) {
        ToolRun r = Load(c.szScript);
        EXPECT_EQ(r.nStatus, 1) << c.szScript;
        EXPECT_NE(r.strErr.find(c.szLine), std::string::npos) << c.szScript << " gave " << r.strErr;
    }
    // What the failing runs committed before their failure stays; the open
    // transaction of a failed run is rolled back.
    ToolRun r = Dump();
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(r.strOut, DumpOf({{"t", {{1, "x"}}}}));
}
