// Column descriptor as the row codec and the B-tree read it: the type id,
// which selects the storage kind (access/ur_attr.h), the column's position,
// its part, and for a key column its direction and comparison. The catalog
// layer builds these from its rows; a descriptor given with only a type id
// (the row codec's own callers) is a non-key column.
#pragma once

#include "os/types.h"

// Compares two in-memory values by address: the sign of the first minus the
// second (the same type as the utilities' simple comparisons).
typedef Int_t (*fnSimpCmpByAddr)(Caddr_t a, Caddr_t b);

// byKeyProp values.
#define ATTR_KEY_NONE 0
#define ATTR_KEY_ASC 1
#define ATTR_KEY_DESC 2

typedef struct tagAttrDesc {
    Id32_t dwAttrType;
    Count16_t wAttrNo = 0;
    Off8_t byPartNo = 0;
    Mode8_t byKeyProp = 0;
    fnSimpCmpByAddr fnKeyCmp = nullptr;
} AttrDesc_t, *AttrDescP_t;
