// Start-up registration of the upward hooks. See kv_hooks.h.
#include "src/kuvat/kv_hooks.h"

#include "agent/ag_elog.h"
#include "agent/ag_trace.h"
#include "src/access/index/hsi_facade.h"
#include "src/access/table/hot_scan.h"
#include "src/fenlo/fl_dbfiles.h"
#include "src/os/os_elog.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_print.h"
#include "src/storage/sm.h"
#include "src/storage/sm_attach.h"

namespace {

Bool_t kv_agent_log_open(void)
{
    return g_hElogFile != nullptr ? TRUE : FALSE;
}

// The log's dump printers write through the agent's trace writer (level 0).
void kv_trace_write(const char *szText)
{
    RDTraceWrite(0, "%s", szText);
}

void kv_trace_print(const char *szLabel, const void *pValue, Int_t lwKind)
{
    RDTracePrint(0, szLabel, pValue, lwKind);
}

} // namespace

void KVInstallHooks(void)
{
    SMInstallThreadHooks();
    HOTInstallScanEnd();
    HSIInstallScanEnds();
    ELOGSetHostLogCheck(kv_agent_log_open);
    LOGSetTraceWriters(kv_trace_write, kv_trace_print);
    FlSetArchiveCheck(SMIsArchiveFileInRange);
}
