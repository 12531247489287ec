// Conversions between Datums and the attribute addresses that the index
// facade and the table layer hand out for the current row of a scan.
#pragma once

#include "os/types.h"
#include "src/access/systable/common/tupdesc.h"
#include "src/utils/support/attribute.h"

// An attribute address as a Datum: 0 for NULL; -4 reads 16 bits and -3 32
// bits unsigned; -1 and -5 give the address itself; a column (1..natts) not
// by value gives the address, by value reads attlen 1, 2 or 4 bytes
// sign-extended or 8 bytes (another attlen is reported, 0x32000005, and
// gives 0). Other numbers give 0.
Datum AttrToDatum_inline(Attribute_t attr, TupleDescP_t tupdesc, AttrNumber attnum);
// A Datum as an attribute address: NULL for bNull; -4 and -3 the address of
// the Datum variable; -1 and -5 the Datum taken as an address; a by-value
// column the address of the Datum variable (its low bytes hold the value), a
// by-reference column the Datum's value. Other numbers give NULL.
Attribute_t DatumToAttr_inline(Datum *pDatum, Bool_t bNull, TupleDescP_t tupdesc, AttrNumber attnum);
