// Large-object index page: a new node through a direct-path load (the
// class z direct-path append). The page comes from the load's segment,
// latched in the pool; it is formatted with change number 0 and filled, and
// every step is logged whatever the load's logging flag.
#include "access/lob.h"
#include "src/access/lob/liblock_internal.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/segment/seg.h"

using namespace lib;

PageIdPart_t LIBlockDPInsert(Handle_t hLobDPHandle, SnapshotDescP_t pssDes, Caddr_t sBuffer, Size16_t wSize,
                             Count16_t wFloor)
{
    LOBDPHandleP_t h = (LOBDPHandleP_t)hLobDPHandle;
    if (h == NULL || h->hSEGDPHandle == NULL || pssDes == NULL)
        return pid_none();
    PageP_t pp = SEGDPGetPage((SEGDPHandleP_t)h->hSEGDPHandle, FALSE);
    if (pp == NULL)
        return pid_none();
    const Bool_t bOk =
        liblock_format_fill_ex(h->aXid, pssDes, pp, scn_make(0, 0), sBuffer, wSize, wFloor, TRUE, FALSE);
    PageIdPart_t pip = acc_page_id(pp);
    pip.wReserved = 0xFFFF;
    BUFUnlatch(pp);
    return bOk ? pip : pid_none();
}
