// A kv_load killed with SIGKILL in the middle of its script leaves, after
// instance recovery, the tables as of its last acknowledged commit or the
// one after it, as kv_dump reads them.
#include "tests/access/table/kv_crash_rounds.h"

using namespace kvtest;

TEST_F(KvCrash, KilledLoadRecoversToTheLastAcknowledgedCommit)
{
    // The rounds' inserts grow the tables' segments from their first extent.
    KillRounds({{"a", {}}, {"b", {}}}, "create a\ncreate b\n", 30, 9000);
}

namespace {

// Room for the large objects of the rounds.
class KvLobCrash : public KvCrash {
protected:
    void SetUp() override
    {
        dwUserPages_ = 4096;
        KvToolsEnv::SetUp();
    }
};

} // namespace

TEST_F(KvLobCrash, KilledLoadOfLargeObjectsRecoversToTheLastAcknowledgedCommit)
{
    // Large objects of every class, in a table with the index on id and one
    // without; their segments grown first (values of classes y2 and z
    // loaded, then deleted).
    std::string strSetup =
        "create l lob\ncreate m index lob\nload l 1 60 @70000:1\nload m 1 60 @70000:2\nbegin\n";
    for (int i = 1; i <= 60; i++)
        strSetup += "delete l " + std::to_string(i) + "\ndelete m " + std::to_string(i) + "\n";
    KillRounds({{"l", {}}, {"m", {}}}, strSetup + "commit\n", 10, 7100, {"l", "m"});
}
