// The per-thread variable block: defaults and switching. See
// include/os/threadvar.h.
#include "os/threadvar.h"

#include <cstdlib>
#include <cstring>

__thread ThreadVarP_t gt_Vars = NULL;

// The registered layer blocks; written only before the first block is made.
static const OSThreadVarLayer_t *os_m_apLayers[OS_TV_LAYERS] = {};

Bool_t OSRegisterThreadVarLayer(OSThreadVarLayerId_t eLayer, const OSThreadVarLayer_t *pLayer)
{
    if ((int)eLayer < 0 || eLayer >= OS_TV_LAYERS || pLayer == NULL)
        return FALSE;
    if (os_m_apLayers[eLayer] != NULL && os_m_apLayers[eLayer] != pLayer)
        return FALSE;
    os_m_apLayers[eLayer] = pLayer;
    return TRUE;
}

static const char TV_EMPTY_TEXT[] = "";

// Zero-fills a block (its layer blocks stay attached) and sets the defaults,
// then does the same to each layer block.
static void os_thread_vars_defaults(ThreadVarP_t v)
{
    void *apLayerVars[OS_TV_LAYERS];
    memcpy(apLayerVars, v->apLayerVars, sizeof(apLayerVars));
    memset(v, 0, sizeof(*v));
    memcpy(v->apLayerVars, apLayerVars, sizeof(apLayerVars));
    for (int i = 0; i < OS_TV_LAYERS; i++) {
        if (v->apLayerVars[i] != NULL) {
            memset(v->apLayerVars[i], 0, os_m_apLayers[i]->dwSize);
            os_m_apLayers[i]->fnDefaults(v->apLayerVars[i]);
        }
    }

    v->CfgDbBufmentCacheSize = 524288;
    v->CfgDbBufmentCompLevel = 5;

    v->bNamespaceSearchPathValid = 1;
    v->bSendFloatingNumByStr = 1;
    v->bEnableExpandAexprIn = 1;
    v->isStmtRollback = 1;
    v->dwCurrentTransId = 0xFFFFFFFFu;
    v->nDefaultXactIsoLevel = 1;
    v->MinInElement = 10;
    v->lwSPILastoid = ~(Uint64_t)0;
    v->ExtraRealDigits = 2;
    v->wCurSessionID = 0xFFFF;
    v->strNlsSortType = "BINARY";
    v->strDateFormat = TV_EMPTY_TEXT;

    v->bEnableEmptyStringAsZero = 1;

    v->strTimestampFormat = TV_EMPTY_TEXT;
    v->strTimestamptzFormat = TV_EMPTY_TEXT;
    v->bEnableCharacterLength = 1;
    v->XMLBinary = 1;
    v->XMLOption = 1;
    v->bFirstTimeForXml = 1;

    v->MaxMlogSize = 10;
    v->PartitionTablespaceNum = 256;

    v->errorDataStackDepth = -1;

    v->nDcCfgKsCacheTupleCount = 10000;
    v->lwHashMaxMemSize = -1;
    v->partHandleMax = 8192;
    v->dwScConstArraySize = 32;
    v->bCfgDbEnableOzsort = 1;
    v->CfgDbOzsortManykeyn = 1;
    v->nCfgDbMergeFanin = 15;
    v->CfgDbOzsortKeyMaxlen = 36;
    v->bCfgDbEnableQsortMerge = 1;
    v->iCurrentXID = 0xFFFFFFFFu;

    v->nSPIMaxNestLevel = 20;
    v->SPIConnected = -1;
    v->SPICurid = -1;
    v->nEOFType = -1;
    v->nMyseed = 1;
    v->LobTransferSize = 600000;

    Bool_t *apbOn[] = {
        &v->bEnableExpandor,
        &v->bEnablePartitionExclude,
        &v->bEnableSeqscan,
        &v->bEnableIndexscan,
        &v->bEnableFastindexscan,
        &v->bEnableMutihash,
        &v->bEnableFunchash,
        &v->bEnableFuncmerge,
        &v->bEnableHashedSubplan,
        &v->bEnableTidscan,
        &v->bEnableSort,
        &v->bEnableNestloop,
        &v->bEnableMergejoin,
        &v->bEnableHashjoin,
        &v->bEnableBitmapindex,
        &v->bEnableGeqo,
        &v->bEnableMaterial,
        &v->bEnableMergeappend,
        &v->bEnableDistinctSort,
        &v->bEnableLimitnSort,
        &v->bEnableRowcountMaterial,
        &v->bEnableExpressionIndex,
        &v->bEnableSubplanResultHash,
        &v->bEnableResultCache,
        &v->bEnableCharsetLike,
        &v->bEnableReuse,
        &v->bEnableBrokenJoin,
        &v->bEnableMultiForceParallel,
        &v->bEnablePullupSubplans,
        &v->bEnableRemoveAgg,
        &v->bEnableHashUnique,
        &v->bEnableMviewRewrite,
        &v->bEnableSemanticRewrite,
        &v->bQueryRewriteIntegrity,
        &v->bEnableRuletrans,
        &v->bEnablePullupsubWithGroup,
        &v->bEnablePullupSubWithAgg,
        &v->bEnableEliminateSemi,
        &v->bEnablePathDebug,
        &v->bEnableOptoffline,
        &v->bEnableOptofflineRead,
        &v->bEnableOptofflineWrite,
        &v->bEnableOptofflineMaterialJoinnode,
        &v->bOptofflinePullupSubquery,
        &v->bOptofflineIs2PlanSame,
        &v->bEnableDeleteScanTarget,
    };
    for (Bool_t *pb : apbOn)
        *pb = 1;
    v->maxDnfNodes = 50;
    v->MaxBufferedDocs = 1000;
    v->MergeFactor = 100;
    v->IndexWriterThreadNum = 3;
    v->resultCacheRowsLimit = 10000;
    v->maxSampleRelationNum = 64;
    v->offlineOptMode = 1;

    v->spinsPerDelay = 100;
    v->rwlocksPerDelay = 100;
    v->rwlocksUpgradePerDelay = 100;
    v->nThreadPoolId = 0;
    v->dwXResLine = 0xFFFFFFFFu;

    v->bNeedThrowError = 1;
    v->raiseNumRange = 30000;
    v->nSpcMaxSqlLength = 1024;
    v->bEnableStatProfile = 1;
    v->statProfileRows = 1000;

    v->bTmEnableFlushlogAtCommit = 1;
    v->lwLsnLastEndTransOfCurSession = 0;

    v->bEnableParallel = 1;
    v->whereToSendOutput = 1;
    v->whoConnect = 2;
    v->bNeedStartXIfNotAutoCommit = 1;
    v->bEnablePagemode = 1;
    v->parallelDegree = -1;
    v->ATStackMaxDepth = 4;
    v->ATStackTop = -1;
}

void InitThreadVars(void)
{
    if (gt_Vars != NULL)
        os_thread_vars_defaults(gt_Vars);
}

ThreadVarP_t ThreadVarsSwitchTo(ThreadVarP_t pVars)
{
    ThreadVarP_t pOld = gt_Vars;
    gt_Vars = pVars;
    return pOld;
}

void InitThreadVarsForSession(ThreadVarP_t pVars)
{
    ThreadVarP_t pOld = ThreadVarsSwitchTo(pVars);
    InitThreadVars();
    ThreadVarsSwitchTo(pOld);
}

ThreadVarP_t os_new_thread_vars(void)
{
    ThreadVarP_t v = (ThreadVarP_t)calloc(1, sizeof(tagThreadVar_t));
    if (v == NULL)
        return NULL;
    for (int i = 0; i < OS_TV_LAYERS; i++) {
        if (os_m_apLayers[i] == NULL)
            continue;
        v->apLayerVars[i] = calloc(1, os_m_apLayers[i]->dwSize);
        if (v->apLayerVars[i] == NULL) {
            os_free_thread_vars(v);
            return NULL;
        }
    }
    os_thread_vars_defaults(v);
    return v;
}

void os_free_thread_vars(ThreadVarP_t pVars)
{
    if (pVars == NULL)
        return;
    for (int i = 0; i < OS_TV_LAYERS; i++)
        free(pVars->apLayerVars[i]);
    free(pVars);
}
