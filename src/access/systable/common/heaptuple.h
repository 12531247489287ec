// System tuples: the self-contained in-memory row format in which the
// catalog cache and the relation descriptors keep rows of system tables,
// and the operations that form, take apart, read, copy and modify them.
//
// A tuple is one block of the calling thread's current memory context: the
// HeapTupleData record immediately followed by the tuple header, so that
// freeing the record (heap_freetuple) frees everything.
//
// Tuple header (HeapTupleHeaderData), memory only:
// | Offset | Width | Field      | Meaning                                        |
// |--------|-------|------------|------------------------------------------------|
// | 0      | i16   | t_natts    | columns the tuple holds; later ones read NULL  |
// | 2      | u16   | t_infomask | 0x0001 has null bitmap, 0x0002 has a variable-  |
// |        |       |            | width value, 0x0010 built with room for an oid |
// | 4      | u8    | t_hoff     | offset of the data area from the header        |
// | 5      | ...   | t_bits     | null bitmap (when 0x0001): bit i%8 of byte i/8  |
// |        |       |            | set when column i+1 holds a value              |
//
// t_hoff is 8 without a bitmap, 5 + ceil(natts / 8) rounded up to 8 with
// one, and 16 for a fixed structure with room for an object id. The data
// area therefore starts on an 8-byte boundary; each present column is
// aligned relative to it ('c' 1, 'i' 4, 'd' 8, anything else 2 bytes) and
// then stored: a by-value column as its attlen low bytes of the Datum, a
// positive attlen by reference as that many bytes, attlen -1 as a
// length-prefixed value whose first 4 bytes give its whole length in their
// low 30 bits, attlen -2 as a string with its NUL. NULL columns take no room.
#pragma once

#include <cstddef>

#include "os/types.h"
#include "storage/page.h"
#include "src/access/systable/common/tupdesc.h"
#include "src/utils/mmgr/mcxt.h"

typedef RowIdPart_t RowId_t;

// t_infomask bits.
#define HEAP_HASNULL 0x0001
#define HEAP_HASVARWIDTH 0x0002
#define HEAP_HASOID 0x0010

// Most columns a tuple or descriptor may have; the one-byte t_hoff could
// describe at most 1944.
#define MaxTupleAttributeNumber 1664

// The catalog's report code for the failures of this module (ERROR, CAT, 8).
constexpr Uint32_t CAT_ERR_GENERIC = 0x32200008;
// By-value length other than 1, 2, 4 or 8 in AttrToDatum_inline (ERROR, QRY, 5).
constexpr Uint32_t CAT_ERR_BYVAL_LEN = 0x32000005;
// A fetch by row id of the table layer failed (ERROR, CAT, 143).
constexpr Uint32_t CAT_ERR_FETCH_BY_ROWID = 0x3220008f;

typedef struct HeapTupleHeaderData {
    Int16_t t_natts;
    Mode16_t t_infomask;
    Off8_t t_hoff;
    Uint8_t t_bits[1];
} HeapTupleHeaderData, *HeapTupleHeader;

static_assert(offsetof(HeapTupleHeaderData, t_infomask) == 2 && offsetof(HeapTupleHeaderData, t_hoff) == 4 &&
                  offsetof(HeapTupleHeaderData, t_bits) == 5,
              "system tuple header layout");

typedef struct HeapTupleData {
    Size32_t dwLen;           // header plus data area
    HeapTupleHeader phthData; // NULL for an empty tuple
    RowId_t tpTid;            // row the tuple was read from, 0 for a formed one
} HeapTupleData, *HeapTuple, *HeapTupleP_t;

// The data area of a tuple.
inline Caddr_t HeapTupleGetData(HeapTuple tuple)
{
    return reinterpret_cast<Caddr_t>(tuple->phthData) + tuple->phthData->t_hoff;
}

// Forming and sizes. The flag twins take 'n' for NULL and ' ' for a value.
HeapTuple heap_form_tuple(TupleDesc tupdesc, const Datum *values, const Bool_t *isnull);
HeapTuple heap_formtuple(TupleDesc tupdesc, const Datum *values, const Char_t *nulls);
Size_t heap_compute_data_size(TupleDesc tupdesc, const Datum *values, const Bool_t *isnull);
Size_t ComputeDataSize(TupleDesc tupdesc, const Datum *values, const Char_t *nulls);
void heap_fill_tuple(TupleDesc tupdesc, const Datum *values, const Bool_t *isnull, Caddr_t data,
                     Mode16_t *infomask, Mode8_t *bits);
void DataFill(TupleDesc tupdesc, const Datum *values, const Char_t *nulls, Caddr_t data, Mode16_t *infomask,
              Mode8_t *bits);
HeapTuple heap_addheader(AttrNumber natts, Bool_t withoid, Size_t structlen, const void *structure);

// Taking apart: a value (or address) and a null flag for every column
// 1..natts of the descriptor.
void heap_deform_tuple(HeapTuple tuple, TupleDesc tupdesc, Datum *values, Bool_t *isnull);
void heap_deformtuple(HeapTuple tuple, TupleDesc tupdesc, Datum *values, Char_t *nulls);
void heap_deform_tuple_pval(HeapTuple tuple, TupleDesc tupdesc, Caddr_t *pval, Bool_t *isnull);

// Reading one column.
Datum SYSGetTupleAttr(HeapTupleP_t tuple, AttrNumber attnum, TupleDescP_t tupdesc, Bool_t *pbNull);
Datum nocachegetattr(HeapTuple tuple, AttrNumber attnum, TupleDesc tupdesc, Bool_t *isnull);
Datum heap_getsysattr(HeapTuple tuple, AttrNumber attnum, TupleDesc tupdesc, Bool_t *isnull);
Bool_t heap_attisnull(HeapTuple tuple, AttrNumber attnum);

// Copying and freeing.
HeapTuple heap_copytuple(HeapTuple tuple);
void heap_copytuple_with_tuple(HeapTuple src, HeapTuple dest);
HeapTuple heap_copytuple_memcontext(HeapTuple tuple, MemoryContext context);
void heap_copytuple_with_tuple_memcontext(HeapTuple src, HeapTuple dest, MemoryContext context);
void heap_freetuple(HeapTuple tuple);

// Modifying: a new tuple with the old row id; the old one is untouched.
HeapTuple heap_modify_tuple(HeapTuple tuple, TupleDesc tupdesc, const Datum *replValues,
                            const Bool_t *replIsnull, const Bool_t *doReplace);
HeapTuple heap_modifytuple(HeapTuple tuple, TupleDesc tupdesc, const Datum *replValues,
                           const Char_t *replNulls, const Char_t *replActions);
