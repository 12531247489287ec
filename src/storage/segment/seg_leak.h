// Leak search over the tablespaces' extent-bitmap copies (TSInitExtentBM):
// which allocated extents no segment lists, and which extents hold segment
// headers.
//
// A checker loads a copy of a tablespace's allocation maps (hLeakExtentBM,
// every allocated extent set) and an empty copy (hLeakSegmentBM).
// SEGGenLeakSegmentBM walks the set extents; an extent whose first page is a
// live segment header (type 5, size at least one extent, a segment id) is
// set in hLeakSegmentBM and every extent of that segment is cleared from
// hLeakExtentBM. What stays set in hLeakExtentBM afterwards is allocated
// and listed by no segment: leaked, or owned by another kind of space (undo
// segments, paged byte streams), which the caller tells apart.
//
// Both take only shared page latches, header before tree pages, a tree
// page before its children; the bitmap copies belong to the caller.
#pragma once

#include "os/types.h"
#include "storage/seg_info.h"

// FALSE with SEGERR_LEAK_LATCH (page number) when a first page cannot be
// latched, SEGERR_LEAK_MARK when an extent cannot be marked or cleared.
Bool_t SEGGenLeakSegmentBM(Handle_t hLeakExtentBM, Handle_t hLeakSegmentBM);
// Clears every extent of the segment from the copy: the header's extent for
// a segment of one extent, else the used extent items of every PFS page
// below the tree root. FALSE when a page cannot be latched, or, below a PI
// root, when an extent's bit was already clear (listed twice or not
// allocated); a PFS root answers TRUE whatever the clears report.
Bool_t SEGSetExtentsZero(SegId_t segId, Handle_t hLeakExtentBM);
