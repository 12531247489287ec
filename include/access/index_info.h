// The index layout the catalog builds for an index and hands to the index
// facade: the index kind, its key counts and one attribute descriptor per
// column stored in the index.
#pragma once

#include "access/attr_desc.h"

#define INDEX_MAX_COLUMNS 66
// awAttrMap marks of the columns an index adds.
#define ATTRMAP_TUPLE_ID 0xFFFF
#define ATTRMAP_PARTITION 0xFFFB

// byIndexType values.
#define INDEX_TYPE_ORDINARY 2
#define INDEX_TYPE_PRIMARY 3
#define INDEX_TYPE_CLUSTERED 4
#define INDEX_TYPE_SECONDARY 5

typedef struct IndexInfo_t {
    Mode8_t byIndexType;
    Count8_t byKeyNum;
    Count8_t byUniqueKeyNum;
    Count8_t bySysAttrNum;
    Off8_t abyClusKeyItems[INDEX_MAX_COLUMNS];
    Off16_t awAttrMap[INDEX_MAX_COLUMNS];
    Count16_t wAttrNum;
    AttrDesc_t aAttrDesc[1]; // wAttrNum of them
} IndexInfo_t, *IndexInfoP_t;
