// Column descriptor as the row codec reads it: only the type id, which
// selects the storage kind (access/ur_attr.h). The catalog layer's column
// descriptor starts with the same member.
#pragma once

#include "os/types.h"

typedef struct tagAttrDesc {
    Id32_t dwAttrType;
} AttrDesc_t, *AttrDescP_t;
