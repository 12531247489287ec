// Table scans of the table layer.
#pragma once

#include "os/types.h"

// Ends a table scan and releases its handle; FALSE when an underlying heap
// scan cannot be ended.
Bool_t HOTEndScan(Handle_t hTableScan);
