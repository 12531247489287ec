// The storage engine's per-thread block. See sm_threadvar.h.
#include "src/storage/sm_threadvar.h"

#include "os/threadvar.h"

namespace {

void sm_thread_vars_defaults(void *pBlock)
{
    SMThreadVarP_t v = (SMThreadVarP_t)pBlock;
    v->CfgDbBufmentCacheSize = 524288;
    v->CfgDbBufmentCompLevel = 5;
    v->bTmEnableFlushlogAtCommit = 1;
    v->lwLsnLastEndTransOfCurSession = 0;
}

const OSThreadVarLayer_t SM_m_tvLayer = {sizeof(SMThreadVar_t), sm_thread_vars_defaults};

// Registered when the program starts, before any block is made: every
// program that reaches this state through SMVars links this file.
[[maybe_unused]] const bool SM_m_bRegistered = OSRegisterThreadVarLayer(OS_TV_ENGINE, &SM_m_tvLayer) != FALSE;

} // namespace

SMThreadVarP_t SMVars(void)
{
    return gt_Vars != NULL ? (SMThreadVarP_t)gt_Vars->apLayerVars[OS_TV_ENGINE] : NULL;
}
