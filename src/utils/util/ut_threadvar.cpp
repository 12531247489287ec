// The utils layer's per-thread block. See ut_threadvar.h.
#include "src/utils/util/ut_threadvar.h"

#include "os/threadvar.h"
#include "src/utils/mb/pg_wchar.h"

namespace {

void ut_thread_vars_defaults(void *pBlock)
{
    UtilsThreadVarP_t v = (UtilsThreadVarP_t)pBlock;
    v->pClientEncoding = &pg_enc2name_tbl[PG_SQL_ASCII];
    v->pDatabaseEncoding = &pg_enc2name_tbl[PG_SQL_ASCII];
    v->hRBNIL.cIteratorState = 0;
    v->hRBNIL.cNodeColor = 0;
    v->hRBNIL.pLeftNode = &v->hRBNIL;
    v->hRBNIL.pRightNode = &v->hRBNIL;
    v->hRBNIL.pParentNode = NULL;
}

const OSThreadVarLayer_t UT_m_tvLayer = {sizeof(UtilsThreadVar_t), ut_thread_vars_defaults};

// Registered when the program starts, before any block is made: every
// program that reaches this state through UTVars links this file.
[[maybe_unused]] const bool UT_m_bRegistered = OSRegisterThreadVarLayer(OS_TV_UTILS, &UT_m_tvLayer) != FALSE;

} // namespace

UtilsThreadVarP_t UTVars(void)
{
    return gt_Vars != NULL ? (UtilsThreadVarP_t)gt_Vars->apLayerVars[OS_TV_UTILS] : NULL;
}
