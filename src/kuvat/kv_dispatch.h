// Which operation runs what: the one table that maps -O to the code of the
// operation (see kv_dispatch.cpp for how an operation is wired in).
#pragma once

#include "os/types.h"
#include "src/parse/par_para.h"

typedef void (*KvRunFn_t)(OpPara_t *pPara);

typedef struct tagKvOperation {
    Int32_t nOperation;         // g_epOPType value
    const char *szName;         // -O name
    KvRunFn_t fnRun;            // null: the operation is not available in this build
    Bool_t bCancelListener;     // runs under the cancel listener when the result pipe is open
    Uint32_t dwUnavailableCode; // ERROR-level code answered while fnRun is null
} KvOperation_t, *KvOperationP_t;

// The row of an operation number, or null.
const KvOperation_t *KVGetOperation(Int32_t nOperation);

// Runs the record's operation.  Backup and restore run between the start and
// the end of the cancel listener when bResultPipeOpen; an error raised by the
// operation passes on without ending the listener (it ends with the
// process).  An operation that is not available raises its row's code with
// the text "<name>操作在本版本中不可用".
void KVDispatch(OpPara_t *pPara, Bool_t bResultPipeOpen);

// Raises the "not available in this build" answer of a row.
void kv_unavailable(const KvOperation_t *pOp);

// The part of the record an operation takes, chosen by the operation's
// parameter type.
inline BkPara_t *kv_part(OpPara_t *p, void (*)(BkPara_t *))
{
    return &p->bkpara;
}
inline const BkPara_t *kv_part(OpPara_t *p, void (*)(const BkPara_t *))
{
    return &p->bkpara;
}
inline RsPara_t *kv_part(OpPara_t *p, void (*)(RsPara_t *))
{
    return &p->rspara;
}
inline const RsPara_t *kv_part(OpPara_t *p, void (*)(const RsPara_t *))
{
    return &p->rspara;
}
inline DelPara_t *kv_part(OpPara_t *p, void (*)(DelPara_t *))
{
    return &p->delpara;
}
inline const DelPara_t *kv_part(OpPara_t *p, void (*)(const DelPara_t *))
{
    return &p->delpara;
}
inline QuePara_t *kv_part(OpPara_t *p, void (*)(QuePara_t *))
{
    return &p->quepara;
}
inline const QuePara_t *kv_part(OpPara_t *p, void (*)(const QuePara_t *))
{
    return &p->quepara;
}

// kv_run<ctrl_backup_database> is the KvRunFn_t that hands an operation its
// part of the record.
template <auto Fn>
void kv_run(OpPara_t *pPara)
{
    Fn(kv_part(pPara, Fn));
}
