// The table layer's scan and loader handles, shared by its sources.
#pragma once

#include "access/acc_services.h"
#include "access/hot.h"
#include "os/bytes.h"

namespace hoti {

// A table scan; lives in its own scan heap buffer.
typedef struct tagHOTScanHandle {
    RelId_t relId;
    URScanHandleP_t hSHB;
    AcXid_t aXid;
    Handle_t hCallback;
    RelMatchCallbackFN_t fnTableMatch;
    ScanResultMode_t dwScanResult;
    Caddr_t sScanPop;
    TableInfoP_t pTableInfo; // own layout: part-0 then part-1 descriptors
    SegmentInfoP_t pSegInfo; // own copy
    Count16_t wMainAttrNum;
    Handle_t hHeapScanHandle[2];
    Id8_t *abyPartNo; // the part of each descriptor of the own layout
} HOTScanHandle_t, *HOTScanHandleP_t;

inline HOTScanHandleP_t S(Handle_t h)
{
    return (HOTScanHandleP_t)h;
}

inline bool two(const SegmentInfo_t *p)
{
    return p->wSegNum == 2;
}

// m: the main segment's table columns.
inline Count16_t main_cols(const SegmentInfo_t *p)
{
    return p->aSegInfo[0].wAttrNum;
}

// The own copies of a table's segment information and layout, in a scan
// heap buffer: wAttrNum = the table's + 1 with two segments, part-0
// descriptors then part-1 descriptors; the part of each in *ppbyPart.
bool own_layout(URScanHandleP_t hSHB, TableInfoP_t pTb, SegmentInfoP_t pSeg, SegmentInfoP_t *ppSegOut,
                TableInfoP_t *ppTbOut, Count16_t *pwMain, Id8_t **ppbyPart);

} // namespace hoti
