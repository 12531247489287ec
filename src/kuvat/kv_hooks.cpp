// Start-up registration of the upward hooks. See kv_hooks.h.
#include "src/kuvat/kv_hooks.h"

#include "agent/ag_elog.h"
#include "src/access/index/hsi_facade.h"
#include "src/access/table/hot_scan.h"
#include "src/os/os_elog.h"
#include "src/storage/sm_attach.h"

namespace {

Bool_t kv_agent_log_open(void)
{
    return g_hElogFile != nullptr ? TRUE : FALSE;
}

} // namespace

void KVInstallHooks(void)
{
    SMInstallThreadHooks();
    HOTInstallScanEnd();
    HSIInstallScanEnds();
    ELOGSetHostLogCheck(kv_agent_log_open);
}
