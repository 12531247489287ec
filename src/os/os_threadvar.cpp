// The per-thread variable block: defaults and switching. See
// include/os/threadvar.h.
#include "os/threadvar.h"

#include <cstdlib>
#include <cstring>

#include "src/utils/mb/pg_wchar.h"

__thread ThreadVarP_t gt_Vars = NULL;

static const char TV_EMPTY_TEXT[] = "";

// The defaults of a block that has just been zero-filled.
static void os_thread_vars_defaults(ThreadVarP_t v)
{
    memset(v, 0, sizeof(*v));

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
    // The red-black tree sentinel: black, iterator state 0, both links to
    // itself, no parent.
    v->hRBNIL.cIteratorState = 0;
    v->hRBNIL.cNodeColor = 0;
    v->hRBNIL.pLeftNode = &v->hRBNIL;
    v->hRBNIL.pRightNode = &v->hRBNIL;
    v->hRBNIL.pParentNode = NULL;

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

    // Both encodings start at SQL_ASCII, entry 0 of the encoding table.
    v->pClientEncoding = &pg_enc2name_tbl[PG_SQL_ASCII];
    v->pDatabaseEncoding = &pg_enc2name_tbl[PG_SQL_ASCII];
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
    if (v != NULL)
        os_thread_vars_defaults(v);
    return v;
}

void os_free_thread_vars(ThreadVarP_t pVars)
{
    free(pVars);
}
