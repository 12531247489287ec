// The undo-segment layer's public queries that need no running undo manager.
#include "src/storage/undoseg/useg.h"

#include <cstring>

Scn_t USGetOfflineSysScn(PageP_t ppPage)
{
    Scn_t scn;
    scn.QuadPart = 0;
    if (ppPage == nullptr)
        return scn;
    // The page buffer is only byte-addressable here: copy instead of casting
    // to the record.
    memcpy(&scn,
           reinterpret_cast<const Uint8_t *>(ppPage) + PAGE_HEADER_SIZE + offsetof(USegInfoCtrl_t, lwHighScn),
           sizeof scn);
    return scn;
}
