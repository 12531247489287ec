// The dispatch table of kuvat.
//
// WIRING AN OPERATION IN: include the header that declares its ctrl_
// function below, then replace nullptr in the operation's row by
// kv_run<ctrl_...>, for example
//
//     {AG_OP_QUERY_BKINFO, "query_bkinfo", kv_run<ctrl_query_bkinfo>, FALSE, ...},
//
// kv_run hands the function the part of the record its parameter type names
// (BkPara_t, RsPara_t, DelPara_t or QuePara_t, const or not).  Nothing else
// changes: the cancel listener around backup and restore and the answer of
// an operation that is not there are handled here.
//
// An operation that is not available answers with its usual failure code (an
// ERROR-level agent code, so the run's result is a failure, never a success
// or a made-up query answer) and the text "<name>操作在本版本中不可用".
#include "src/kuvat/kv_dispatch.h"

#include <string>

#include "agent/ag_elog.h"
#include "agent/ag_error.h"
#include "src/control/ctrl_cancel.h"
#include "src/control/ctrl_ops.h"
#include "src/control/ctrl_query_db.h"
#include "src/control/fzr_backup.h"
#include "src/control/fzr_restore.h"

namespace {

const KvOperation_t g_aKvOperations[] = {
    {AG_OP_BACKUP, "backup", kv_run<fzr_backup_database>, TRUE, ERR_BR_BACKUP_FAILURE},
    {AG_OP_RESTORE, "restore", kv_run<fzr_restore_database>, TRUE, ERR_BR_RESTORE_FAILURE},
    {AG_OP_DELETE_BACKUP, "delete_backup", kv_run<ctrl_delete_backup>, FALSE, ERR_BR_DELETE_BACKUP_FAIL},
    {AG_OP_QUERY_DB_ARCH, "query_db_arch", kv_run<ctrl_query_db_arch>, FALSE, ERR_FZR_CRF_FAILURE},
    {AG_OP_QUERY_BKINFO, "query_bkinfo", kv_run<ctrl_query_bkinfo>, FALSE, ERR_FZR_BKINFO_FAILURE},
    {AG_OP_QUERY_DB_VERIFY_CODE, "query_db_verify_code", kv_run<ctrl_query_db_verify_code>, FALSE,
     ERR_FZR_GET_VERIFY_CODE_FAILED},
};

} // namespace

const KvOperation_t *KVGetOperation(Int32_t nOperation)
{
    for (const KvOperation_t &op : g_aKvOperations) {
        if (op.nOperation == nOperation)
            return &op;
    }
    return nullptr;
}

void kv_unavailable(const KvOperation_t *pOp)
{
    if (pOp == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    const std::string strText = std::string(pOp->szName) + "操作在本版本中不可用";
    AGWriteAuditInfo(strText.c_str());
    // The code's own message is logged by the raise; the result text the
    // agent gets says why.
    AGTryFrame([&] { AG_RAISE(pOp->dwUnavailableCode, pOp->szName, strText.c_str()); },
               [&] {
                   AGSetLastErrorInfo(strText.c_str());
                   AG_RERAISE();
               },
               nullptr);
}

void KVDispatch(OpPara_t *pPara, Bool_t bResultPipeOpen)
{
    if (pPara == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    const KvOperation_t *pOp = KVGetOperation(pPara->nOperation);
    if (pOp == nullptr)
        AG_RAISE(ERR_PAR_INVALID_OPERATION, pPara->szOperation);
    if (pOp->fnRun == nullptr) {
        kv_unavailable(pOp);
        return;
    }
    if (pOp->bCancelListener && bResultPipeOpen) {
        BRThreadId_t tid = BR_THREAD_NONE;
        ctrl_brcancel_thread_begin(&tid, pPara->szDatabaseName);
        pOp->fnRun(pPara);
        ctrl_brcancel_thread_end(tid, pPara->szDatabaseName);
    } else {
        pOp->fnRun(pPara);
    }
}
