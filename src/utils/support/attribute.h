// Attribute addresses: the byte address of one column value in the stored
// form that scans hand out, made from a Datum.
#pragma once

#include "os/types.h"
#include "src/access/systable/common/tupdesc.h"

typedef Caddr_t Attribute_t;

// System attribute numbers that carry a value without a column descriptor.
#define ATTR_NUM_ROWID_LOW (-5) // value is an address
#define ATTR_NUM_SMALL (-4)     // 2-byte copy
#define ATTR_NUM_WORD (-3)      // 4-byte copy
#define ATTR_NUM_ADDRESS (-1)   // value is an address

// The address of a column value for descriptor ptdType and attribute number
// attNum: NULL for a NULL value; the Datum itself taken as an address for
// -5, -1 and by-reference columns (*pbFree FALSE); otherwise a copy of the
// value's low bytes in the current memory context (*pbFree TRUE): 2 bytes
// for -4, 4 bytes for -3 and for attribute 1 (whatever the descriptor says),
// attlen bytes for a by-value column.  Attribute numbers with neither a
// system meaning nor a column (-2, 0, below -5, above natts) give NULL with
// *pbFree FALSE, as does a failed allocation.
Attribute_t DatumToAttr(Datum dtVal, Bool_t bNull, TupleDescP_t ptdType, Int16_t attNum, Bool_t *pbFree);
