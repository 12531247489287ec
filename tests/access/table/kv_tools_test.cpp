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
    ASSERT_EQ(Load("create t\ncreate u index\n").nStatus, 0);
    const struct {
        const char *szScript;
        const char *szLine;
    } aCases[] = {
        {"insert t 1 x\n", "line 1: insert t 1 x"},
        {"begin\ncreate u\n", "line 2: create u"},
        {"begin\ninsert t 1 x\ncommit\nbegin\nupdate t 2 y\n", "line 5: update t 2 y"},
        {"create t\n", "line 1: create t"},
        {"create v bogus\n", "line 1: create v bogus"},
        {"begin\ninsert u 7 a\ninsert u 7 b\n", "line 3: insert u 7 b: id 7 is there: refused by the index"},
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
    EXPECT_EQ(r.strOut, DumpOf({{"t", {{1, "x"}}}, {"u", {}}}));
}

namespace {

// Room for values of MiBs and their replacements.
class KvLobTools : public KvToolsEnv {
protected:
    void SetUp() override
    {
        dwUserPages_ = 8192;
        KvToolsEnv::SetUp();
    }
};

} // namespace

TEST_F(KvLobTools, IndexAndLargeObjectTablesAgreeWithTheModel)
{
    // Values of every large-object class and size limit, up to MiBs, in
    // tables with and without the index; loads, truncates and rollbacks
    // between. kv_dump reads each indexed table through its index as well
    // and fails when the two reads differ.
    Tables t0{{"both", {}}, {"ix", {}}, {"lb", {}}};
    Workload w = MakeWorkload(515, t0, 40, true, "", -50, {"both", "lb"});
    ToolRun r = Load("create lb lob\ncreate ix index\ncreate both index lob\n" + w.strScript);
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    r = Dump();
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(r.strOut, DumpOf(w.final));
    // Dropped and made again under the same name, a table starts empty and
    // keeps its kind.
    r = Load("drop both\ncreate both lob index\nbegin\ninsert both 5 @70000:5\ncommit\ndrop ix\n");
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    Tables expect = w.final;
    expect.erase("ix");
    expect["both"] = {{5, Gen(70000, 5)}};
    r = Dump();
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(r.strOut, DumpOf(expect));
}
