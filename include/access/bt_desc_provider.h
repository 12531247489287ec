// Index descriptions for the B-tree's undo.
//
// The undo of a leaf item change finds the item again by its key, so it
// needs the index's description (key counts, attribute descriptors). The
// catalog owns those descriptions; it registers a provider here once it can
// answer (BTSetDescProvider), and the undo asks it for each record. Without
// a provider, or when the provider does not know the segment, the undo fails
// with the provider's code or BT_ERR_REFUSED ("no index description").
#pragma once

#include "access/attr_desc.h"
#include "storage/seg_info.h"
#include "storage/xid.h"

#define BT_DESC_MAX_ATTRS 67

// What the B-tree needs of one index. A two-segment index is described as
// its B-tree part: the leading columns and the 8-byte tuple id as the last
// attribute.
typedef struct tagBTIndexDesc {
    SegInfo_t segInfo;  // the B-tree segment's descriptor
    Count16_t wSegNum;  // 1, or 2 when the index keeps a heap part
    Count16_t wAttrNum; // attributes of a leaf item
    Count16_t wKeyNum;
    Count16_t wUniqueKeyNum;
    AttrDesc_t aAttr[BT_DESC_MAX_ATTRS];
} BTIndexDesc_t, *BTIndexDescP_t;

// Fills *pDesc for the index whose B-tree segment is segIndex; FALSE with
// the thread's last error when it cannot.
typedef Bool_t (*BTDescProviderFn_t)(AcXid_t aXid, SegId_t segIndex, BTIndexDescP_t pDesc);

// Registers the provider (NULL removes it).
void BTSetDescProvider(BTDescProviderFn_t fnProvider);
// The description of an index through the provider.
Bool_t BTGetIndexDesc(AcXid_t aXid, SegId_t segIndex, BTIndexDescP_t pDesc);
