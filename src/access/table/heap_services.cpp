// The engine's modules as the access layer's services (access/acc_services.h):
// the buffer pool's latches, page ids and consistent-read copies, the
// transaction manager's snapshots and states, the undo segments' records and
// the segments' free-space reports.
#include "access/acc_services.h"
#include "access/heap.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/segment/seg.h"
#include "src/storage/txn/txn.h"
#include "src/storage/undoseg/useg.h"

namespace {

Bool_t undo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t p, Size32_t dwSize, Caddr_t sRecord)
{
    return LRUndo(aXid, pXid, ripUla, p, dwSize, sRecord);
}

} // namespace

void HeapInstallAccServices(void)
{
    AccServices_t s = {};
    BUFFillAccServices(&s);
    s.pfnGetSnapshotDesc = TMGetSnapshotDesc;
    s.pfnGetIsoLevel = TMGetIsoLevel;
    s.pfnGetTxnState = TMGetTxnState;
    s.pfnGetSysScn = TMGetSysScn;
    s.pfnReadUndoLog = USReadUndoLog;
    s.pfnCompareUla = USCompareUla;
    s.pfnUndo = undo;
    s.pfnUpdatePageInfo = SEGUpdatePageInfo;
    AccSetServices(&s);
}
