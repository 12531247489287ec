// A power cut while kv_load runs its script: every write of the log and
// data files not yet synced is lost at the kill, and instance recovery
// still leaves the tables as of the last acknowledged commit or the one
// after it.
#include "tests/access/table/kv_crash_rounds.h"

using namespace kvtest;

namespace {
class KvPowerLoss : public KvCrash {};
} // namespace

TEST_F(KvPowerLoss, PowerLossRecoversToTheLastAcknowledgedCommit)
{
    KillRounds({{"a", {}}, {"b", {}}}, GrownTablesScript(), 10, 9500, {}, true);
}
