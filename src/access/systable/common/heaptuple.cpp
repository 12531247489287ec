// System tuples: forming, taking apart, column reads with the descriptor's
// offset cache, copies and modifications.
#include "src/access/systable/common/heaptuple.h"

#include <atomic>
#include <cstring>

#include "os/kv_assert.h"
#include "src/access/systable/common/cat_report.h"
#include "src/access/systable/common/tuple_layout.h"
#include "src/os/os_heap.h"

namespace {

// Without NULLs the header is 8 bytes. With them the bitmap starts after 5 bytes and takes one bit
// per column, rounded up to bytes, and the sum is aligned for the data: 25 columns need 5 + 4 = 9
// bytes before alignment.
Size_t header_size_for(Count_t natts, bool bHasNull)
{
    if (!bHasNull)
        return 8;
    return tl_align(5 + (natts + 7) / 8, 'd');
}

// Forming over either kind of null flags: isnull_at(i) answers whether
// column i (0-based) is NULL.
template <typename IsNullAt>
Size_t data_size(TupleDesc tupdesc, const Datum *values, IsNullAt isnull_at)
{
    // Aligns before each value and skips NULLs just as fill does. The two must stay in step, since
    // form allocates exactly this size and fill writes without a bound. A 1-byte value followed by
    // a 4-byte aligned one of 4 bytes gives 1, padded to 4, plus 4 = 8.
    Size_t dwLen = 0;
    for (Int32_t i = 0; i < tupdesc->natts; i++) {
        if (isnull_at(i))
            continue;
        const Form_pg_attribute att = tupdesc->attrs[i];
        dwLen = tl_align(dwLen, att->attalign);
        dwLen += tl_datum_size(att, values[i]);
    }
    return dwLen;
}

// Writes the values and works out the flags and the bitmap. Only the two flags decided here are
// cleared, so others the caller has set, such as HEAP_HASOID, survive.
template <typename IsNullAt>
void fill(TupleDesc tupdesc, const Datum *values, IsNullAt isnull_at, Caddr_t data, Mode16_t *infomask,
          Mode8_t *bits)
{
    *infomask &= static_cast<Mode16_t>(~(HEAP_HASNULL | HEAP_HASVARWIDTH));
    // The bitmap starts with all columns NULL, and a bit is set for each value present.
    if (bits != nullptr)
        std::memset(bits, 0, (static_cast<Size_t>(tupdesc->natts) + 7) / 8);
    Size_t off = 0;
    for (Int32_t i = 0; i < tupdesc->natts; i++) {
        // A NULL takes no room in the data, not even padding. Without a bitmap it cannot be
        // recorded, so a caller with NULLs has to pass one.
        if (isnull_at(i)) {
            if (bits != nullptr)
                *infomask |= HEAP_HASNULL;
            continue;
        }
        // A set bit means present. Column index 10 is bit 2 of byte 1: 10 >> 3 is 1 and 10 & 7 is
        // 2.
        if (bits != nullptr)
            bits[i >> 3] |= static_cast<Mode8_t>(1u << (i & 7));
        const Form_pg_attribute att = tupdesc->attrs[i];
        const Size_t aligned = tl_align(off, att->attalign);
        // The padding is cleared because heap_fill_tuple and DataFill may be given memory that
        // still holds old bytes.
        std::memset(data + off, 0, aligned - off);
        off = aligned;
        if (att->attbyval) {
            switch (att->attlen) {
            case 1:
            case 2:
            case 4:
            case 8:
                // Little-endian: the Datum's low bytes come first.
                std::memcpy(data + off, &values[i], static_cast<Size_t>(att->attlen));
                break;
            default:
                cat_report(CAT_ERR_GENERIC, "unsupported byval length: %d", static_cast<int>(att->attlen));
                break;
            }
            // The offset moves on by the declared length even after the report, so later columns
            // stay where their descriptor places them.
            if (att->attlen > 0)
                off += static_cast<Size_t>(att->attlen);
            continue;
        }
        const Size_t dwSize = tl_datum_size(att, values[i]);
        // A negative length marks a variable-width column. nocachegetattr uses this flag to decide
        // whether offsets can be the same in all tuples.
        if (att->attlen < 0)
            *infomask |= HEAP_HASVARWIDTH;
        std::memcpy(data + off, reinterpret_cast<const void *>(values[i]), dwSize);
        off += dwSize;
    }
}

template <typename IsNullAt>
HeapTuple form(TupleDesc tupdesc, const Datum *values, IsNullAt isnull_at)
{
    const Int32_t natts = tupdesc->natts;
    // The limit is checked before anything is computed, because the header keeps the column count
    // and its own size in small fields.
    if (natts > MaxTupleAttributeNumber) {
        cat_report(CAT_ERR_GENERIC, "number of columns (%d) exceeds limit (%d)", static_cast<int>(natts),
                   MaxTupleAttributeNumber);
        return nullptr;
    }
    // One NULL is enough to need the bitmap, so the search stops at the first.
    bool bHasNull = false;
    for (Int32_t i = 0; i < natts && !bHasNull; i++)
        bHasNull = isnull_at(i);
    const Size_t dwHoff = header_size_for(static_cast<Count_t>(natts), bHasNull);
    const Size_t dwData = data_size(tupdesc, values, isnull_at);
    // The tuple structure, header and data share one zeroed block, so heap_freetuple releases them
    // together and the flags start at 0.
    auto *tuple = static_cast<HeapTuple>(cat_alloc0(sizeof(HeapTupleData) + dwHoff + dwData));
    if (tuple == nullptr)
        return nullptr;
    // dwLen counts header and data but not the HeapTupleData in front; the copies and the bounds
    // checks below rely on this.
    tuple->dwLen = static_cast<Size32_t>(dwHoff + dwData);
    tuple->tpTid.QuadPart = 0;
    tuple->phthData =
        reinterpret_cast<HeapTupleHeader>(reinterpret_cast<Caddr_t>(tuple) + sizeof(HeapTupleData));
    tuple->phthData->t_natts = static_cast<Int16_t>(natts);
    tuple->phthData->t_hoff = static_cast<Off8_t>(dwHoff);
    fill(tupdesc, values, isnull_at, HeapTupleGetData(tuple), &tuple->phthData->t_infomask,
         bHasNull ? tuple->phthData->t_bits : nullptr);
    return tuple;
}

// Walks the columns of a tuple in order (taking apart): emit(i, address)
// for each column of the descriptor, the address NULL for a NULL column.
template <typename Emit>
void deform(HeapTuple tuple, TupleDesc tupdesc, Emit emit)
{
    const Int32_t natts = tupdesc->natts;
    Int32_t i = 0;
    if (tuple != nullptr && tuple->phthData != nullptr) {
        const HeapTupleHeader hdr = tuple->phthData;
        // A tuple can have fewer columns than the descriptor, or more. Only the common ones are
        // read, and those beyond the tuple come out as NULL.
        const Int32_t tupn = hdr->t_natts < natts ? hdr->t_natts : natts;
        const bool bHasNulls = (hdr->t_infomask & HEAP_HASNULL) != 0;
        const Caddr_t data = HeapTupleGetData(tuple);
        const Size_t dwDataLen = tuple->dwLen > hdr->t_hoff ? tuple->dwLen - hdr->t_hoff : 0;
        Size_t off = 0;
        // An offset may be kept in the shared descriptor only while it is the same for all tuples,
        // that is, while no NULL and no variable-width column came before. For int4, text, int4
        // the offsets 0 and 4 are recorded, but the third depends on the text's length.
        bool bRecord = true;
        for (; i < tupn; i++) {
            const Form_pg_attribute att = tupdesc->attrs[i];
            // A NULL has no bytes, so the offset stays, and from here on offsets hold for this
            // tuple alone.
            if (bHasNulls && tl_bit_is_null(hdr->t_bits, i)) {
                emit(i, nullptr);
                bRecord = false;
                continue;
            }
            const Int32_t cached = tl_cacheoff_get(att);
            // After a NULL or a variable-width value a cached offset is ignored, since it
            // describes tuples without that shift.
            if (bRecord && cached >= 0) {
                off = static_cast<Size_t>(cached);
            } else {
                off = tl_align(off, att->attalign);
                if (bRecord)
                    tl_cacheoff_set(att, static_cast<Int32_t>(off));
            }
            const Size_t dwSize = off < dwDataLen ? tl_stored_size(att, data + off, dwDataLen - off) : 0;
            if (dwSize == 0 || off + dwSize > dwDataLen)
                break; // a value past the data area: it and the rest read NULL
            emit(i, data + off);
            off += dwSize;
            // The variable-width column's own offset was still fixed and may have been recorded;
            // those after it are not.
            if (att->attlen <= 0)
                bRecord = false;
        }
    }
    // Takes up where the loop stopped, whether the tuple was NULL, shorter than the descriptor or
    // cut off, so emit runs once for each column.
    for (; i < natts; i++)
        emit(i, nullptr);
}

HeapTuple copy_in(HeapTuple tuple, MemoryContext context)
{
    if (tuple == nullptr || tuple->phthData == nullptr || context == nullptr)
        return nullptr;
    // One block for structure and contents, as form makes it, even if the source keeps its header
    // in a separate place.
    auto *copy = static_cast<HeapTuple>(MemoryContextAlloc(context, sizeof(HeapTupleData) + tuple->dwLen));
    if (copy == nullptr)
        return nullptr;
    copy->dwLen = tuple->dwLen;
    copy->tpTid = tuple->tpTid;
    copy->phthData =
        reinterpret_cast<HeapTupleHeader>(reinterpret_cast<Caddr_t>(copy) + sizeof(HeapTupleData));
    std::memcpy(copy->phthData, tuple->phthData, tuple->dwLen);
    return copy;
}

// Fills a structure the caller already has; only header and data are allocated, as a block of
// their own that the caller must free through dest->phthData. What dest pointed at before is not
// freed.
void copy_with_tuple_in(HeapTuple src, HeapTuple dest, MemoryContext context)
{
    if (src == nullptr || src->phthData == nullptr || context == nullptr) {
        // Only the data pointer is cleared; length and position keep their former values, so
        // callers have to test phthData. The same test shows a failed allocation below.
        dest->phthData = nullptr;
        return;
    }
    dest->dwLen = src->dwLen;
    dest->tpTid = src->tpTid;
    dest->phthData = static_cast<HeapTupleHeader>(MemoryContextAlloc(context, src->dwLen));
    if (dest->phthData != nullptr)
        std::memcpy(dest->phthData, src->phthData, src->dwLen);
}

} // namespace

// A missing flag array means that no column is NULL. The result leaves out the header.
Size_t heap_compute_data_size(TupleDesc tupdesc, const Datum *values, const Bool_t *isnull)
{
    return data_size(tupdesc, values, [isnull](Int32_t i) { return isnull != nullptr && isnull[i]; });
}

// The same size for the character form of the flags, where 'n' means NULL and any other character
// counts as present.
Size_t ComputeDataSize(TupleDesc tupdesc, const Datum *values, const Char_t *nulls)
{
    return data_size(tupdesc, values, [nulls](Int32_t i) { return nulls != nullptr && nulls[i] == 'n'; });
}

// data must have the room heap_compute_data_size gives for the same values and flags, and bits one
// bit for each column.
void heap_fill_tuple(TupleDesc tupdesc, const Datum *values, const Bool_t *isnull, Caddr_t data,
                     Mode16_t *infomask, Mode8_t *bits)
{
    fill(
        tupdesc, values, [isnull](Int32_t i) { return isnull != nullptr && isnull[i]; }, data, infomask,
        bits);
}

void DataFill(TupleDesc tupdesc, const Datum *values, const Char_t *nulls, Caddr_t data, Mode16_t *infomask,
              Mode8_t *bits)
{
    fill(
        tupdesc, values, [nulls](Int32_t i) { return nulls != nullptr && nulls[i] == 'n'; }, data, infomask,
        bits);
}

HeapTuple heap_form_tuple(TupleDesc tupdesc, const Datum *values, const Bool_t *isnull)
{
    return form(tupdesc, values, [isnull](Int32_t i) { return isnull != nullptr && isnull[i]; });
}

// Unlike ComputeDataSize and DataFill, this accepts only 'n' and a blank, and checks all flags
// before it allocates.
HeapTuple heap_formtuple(TupleDesc tupdesc, const Datum *values, const Char_t *nulls)
{
    for (Int32_t i = 0; nulls != nullptr && i < tupdesc->natts; i++) {
        if (nulls[i] != 'n' && nulls[i] != ' ') {
            cat_report(CAT_ERR_GENERIC, "unrecognized null flag: %d", static_cast<int>(nulls[i]));
            return nullptr;
        }
    }
    return form(tupdesc, values, [nulls](Int32_t i) { return nulls != nullptr && nulls[i] == 'n'; });
}

// Puts a header before data that already has tuple layout, such as a catalog row structure. No
// bitmap and no variable-width flag are written, so the structure must consist of present,
// fixed-width columns.
HeapTuple heap_addheader(AttrNumber natts, Bool_t withoid, Size_t structlen, const void *structure)
{
    // With an object id the header is 8 bytes longer, and HEAP_HASOID marks that.
    const Size_t dwHoff = withoid ? 16 : 8;
    auto *tuple = static_cast<HeapTuple>(cat_alloc0(sizeof(HeapTupleData) + dwHoff + structlen));
    if (tuple == nullptr)
        return nullptr;
    tuple->dwLen = static_cast<Size32_t>(dwHoff + structlen);
    tuple->phthData =
        reinterpret_cast<HeapTupleHeader>(reinterpret_cast<Caddr_t>(tuple) + sizeof(HeapTupleData));
    tuple->phthData->t_natts = natts;
    tuple->phthData->t_hoff = static_cast<Off8_t>(dwHoff);
    if (withoid)
        tuple->phthData->t_infomask = HEAP_HASOID;
    if (structlen > 0)
        std::memcpy(HeapTupleGetData(tuple), structure, structlen);
    return tuple;
}

// Both arrays need one entry for each column of the descriptor, not of the tuple. NULL columns get
// the value 0, so only isnull tells them from a real 0.
void heap_deform_tuple(HeapTuple tuple, TupleDesc tupdesc, Datum *values, Bool_t *isnull)
{
    deform(tuple, tupdesc, [&](Int32_t i, Caddr_t p) {
        values[i] = p != nullptr ? tl_fetch(tupdesc->attrs[i], p) : 0;
        isnull[i] = p == nullptr ? TRUE : FALSE;
    });
}

void heap_deformtuple(HeapTuple tuple, TupleDesc tupdesc, Datum *values, Char_t *nulls)
{
    deform(tuple, tupdesc, [&](Int32_t i, Caddr_t p) {
        values[i] = p != nullptr ? tl_fetch(tupdesc->attrs[i], p) : 0;
        nulls[i] = p == nullptr ? 'n' : ' ';
    });
}

// Gives addresses and not values. They point into the tuple and are good only as long as its data
// stays in place.
void heap_deform_tuple_pval(HeapTuple tuple, TupleDesc tupdesc, Caddr_t *pval, Bool_t *isnull)
{
    deform(tuple, tupdesc, [&](Int32_t i, Caddr_t p) {
        pval[i] = p;
        isnull[i] = p == nullptr ? TRUE : FALSE;
    });
}

// System columns have negative numbers. The position, -1, is returned as an address inside the
// tuple structure, so it must not outlive the tuple.
Datum heap_getsysattr(HeapTuple tuple, AttrNumber attnum, TupleDesc, Bool_t *isnull)
{
    if (isnull != nullptr)
        *isnull = FALSE;
    switch (attnum) {
    case -1:
        return reinterpret_cast<Datum>(&tuple->tpTid);
    case -2:
        return 0;
    default:
        cat_report(CAT_ERR_GENERIC, "invalid attnum: %d", static_cast<int>(attnum));
        return 0;
    }
}

// The quick way to one column: it answers NULLs and cached offsets itself and leaves the rest to
// nocachegetattr, which fills the cache for later calls.
Datum SYSGetTupleAttr(HeapTupleP_t tuple, AttrNumber attnum, TupleDescP_t tupdesc, Bool_t *pbNull)
{
    if (attnum <= 0)
        return heap_getsysattr(tuple, attnum, tupdesc, pbNull);
    const HeapTupleHeader hdr = tuple->phthData;
    // A column beyond the tuple's own count reads as NULL: with 5 stored columns and 7 in the
    // descriptor, columns 6 and 7 are NULL.
    if (hdr == nullptr || attnum > hdr->t_natts || attnum > tupdesc->natts) {
        if (pbNull != nullptr)
            *pbNull = TRUE;
        return 0;
    }
    if (pbNull != nullptr)
        *pbNull = FALSE;
    const Form_pg_attribute att = tupdesc->attrs[attnum - 1];
    // With no NULL in the tuple a cached offset holds as it is. If there are some, one may come
    // before the column, so that case goes to nocachegetattr unless the column itself is NULL.
    if ((hdr->t_infomask & HEAP_HASNULL) == 0) {
        const Int32_t cached = tl_cacheoff_get(att);
        // The value must start within the tuple; otherwise the slower path decides and returns 0
        // for it.
        if (cached >= 0 && static_cast<Size_t>(cached) + hdr->t_hoff < tuple->dwLen)
            return tl_fetch(att, HeapTupleGetData(tuple) + cached);
    } else if (tl_bit_is_null(hdr->t_bits, attnum - 1)) {
        if (pbNull != nullptr)
            *pbNull = TRUE;
        return 0;
    }
    return nocachegetattr(tuple, attnum, tupdesc, pbNull);
}

// Finds the column's offset in one of three ways: from the cache, by adding up fixed lengths, or
// by walking the stored values. The caller must have ruled out that the column is NULL, as
// SYSGetTupleAttr does.
Datum nocachegetattr(HeapTuple tuple, AttrNumber attnum, TupleDesc tupdesc, Bool_t *)
{
    const HeapTupleHeader hdr = tuple->phthData;
    const Int32_t col = attnum - 1;
    KV_ASSERT(col >= 0 && col < hdr->t_natts && col < tupdesc->natts);
    Form_pg_attribute *att = tupdesc->attrs;
    const Caddr_t data = HeapTupleGetData(tuple);
    const Size_t dwDataLen = tuple->dwLen > hdr->t_hoff ? tuple->dwLen - hdr->t_hoff : 0;
    const bool bHasNulls = (hdr->t_infomask & HEAP_HASNULL) != 0;
    const bool bVarWidth = (hdr->t_infomask & HEAP_HASVARWIDTH) != 0;
    // An offset past the data gives 0 and reads no memory there.
    auto fetch_at = [&](Size_t off) -> Datum { return off < dwDataLen ? tl_fetch(att[col], data + off) : 0; };

    // A NULL before the column: its offset depends on this tuple.
    bool bSlow = false;
    if (bHasNulls) {
        // Whole bytes of the bitmap before the column are compared at once; a byte other than 0xFF
        // has a NULL in it.
        const Int32_t fullBytes = col >> 3;
        for (Int32_t b = 0; b < fullBytes && !bSlow; b++)
            bSlow = hdr->t_bits[b] != 0xFF;
        // The mask covers the columns before this one in its own byte. For column index 10 it is
        // (1 << 2) - 1 = 3, which tests columns 8 and 9. At a multiple of 8 it is 0 and the byte
        // is not read.
        const Mode8_t mask = static_cast<Mode8_t>((1u << (col & 7)) - 1);
        if (!bSlow && mask != 0)
            bSlow = (hdr->t_bits[fullBytes] & mask) != mask;
    }

    if (!bSlow) {
        const Int32_t cached = tl_cacheoff_get(att[col]);
        if (cached >= 0)
            return fetch_at(static_cast<Size_t>(cached));
        // The variable-width flag is about the whole tuple, so when it is set, the columns before
        // this one are checked by themselves.
        bool bAllFixed = true;
        for (Int32_t j = 0; j < col && bAllFixed; j++)
            bAllFixed = att[j]->attlen > 0;
        if (!bVarWidth || bAllFixed) {
            // Every column before this one is present and of fixed length:
            // record their offsets, and those of the fixed columns after it.
            tl_cacheoff_set(att[0], 0);
            // Skips the offsets recorded already. The first column is at 0, so from the second on
            // a recorded offset is above 0 and the test can use that.
            Int32_t j = 1;
            while (j < col && tl_cacheoff_get(att[j]) > 0)
                j++;
            // Continues from the end of the last recorded column: offset 4 and length 4 give 8,
            // which is then aligned for the next one.
            Size_t off = static_cast<Size_t>(tl_cacheoff_get(att[j - 1])) +
                         static_cast<Size_t>(att[j - 1]->attlen > 0 ? att[j - 1]->attlen : 0);
            for (; j <= col; j++) {
                off = tl_align(off, att[j]->attalign);
                tl_cacheoff_set(att[j], static_cast<Int32_t>(off));
                off += static_cast<Size_t>(att[j]->attlen > 0 ? att[j]->attlen : 0);
            }
            // Going further pays only after a fixed-width column, as the end of a variable one
            // differs from tuple to tuple.
            if (att[col]->attlen > 0) {
                const Int32_t tupn = hdr->t_natts < tupdesc->natts ? hdr->t_natts : tupdesc->natts;
                for (j = col + 1; j < tupn; j++) {
                    // A NULL in this tuple ends the recording, because offsets after it would be
                    // too small for tuples that have the value.
                    if (bHasNulls && tl_bit_is_null(hdr->t_bits, j))
                        break;
                    if (tl_cacheoff_get(att[j]) >= 0)
                        break;
                    if (bVarWidth && att[j]->attlen <= 0)
                        break;
                    off = tl_align(off, att[j]->attalign);
                    tl_cacheoff_set(att[j], static_cast<Int32_t>(off));
                    if (att[j]->attlen <= 0)
                        break;
                    off += static_cast<Size_t>(att[j]->attlen);
                }
            }
            return fetch_at(static_cast<Size_t>(tl_cacheoff_get(att[col])));
        }
    }

    // Walk from the first column, recording while the offsets cannot vary.
    Size_t off = 0;
    // With a NULL before the column the walk neither uses nor records cached offsets; otherwise it
    // does both up to the first variable-width column.
    bool bRecord = !bSlow;
    for (Int32_t j = 0; j < col; j++) {
        if (bHasNulls && tl_bit_is_null(hdr->t_bits, j)) {
            bRecord = false;
            continue;
        }
        const Int32_t cached = tl_cacheoff_get(att[j]);
        if (bRecord && cached >= 0) {
            off = static_cast<Size_t>(cached);
        } else {
            off = tl_align(off, att[j]->attalign);
            if (bRecord)
                tl_cacheoff_set(att[j], static_cast<Int32_t>(off));
        }
        // The walk has left the data, so there is no length to read and the column gives 0.
        if (off >= dwDataLen)
            return 0;
        // The length is taken from the stored value, since a variable-width column tells its size
        // only there.
        off += tl_stored_size(att[j], data + off, dwDataLen - off);
        if (att[j]->attlen <= 0)
            bRecord = false;
    }
    // The target's own alignment is still to be applied, because the loop stops at the end of the
    // column before it.
    return fetch_at(tl_align(off, att[col]->attalign));
}

// Needs no descriptor: a number beyond the stored columns is NULL, one from 1 up is looked up in
// the bitmap, and -1 to -7 are system columns that are not NULL. 0 and numbers below -7 are
// reported and give FALSE.
Bool_t heap_attisnull(HeapTuple tuple, AttrNumber attnum)
{
    const HeapTupleHeader hdr = tuple->phthData;
    if (attnum > hdr->t_natts)
        return TRUE;
    if (attnum >= 1)
        return (hdr->t_infomask & HEAP_HASNULL) != 0 && tl_bit_is_null(hdr->t_bits, attnum - 1) ? TRUE
                                                                                                : FALSE;
    if (attnum != 0 && attnum >= -7)
        return FALSE;
    cat_report(CAT_ERR_GENERIC, "invalid attnum: %d", static_cast<int>(attnum));
    return FALSE;
}

HeapTuple heap_copytuple(HeapTuple tuple)
{
    return copy_in(tuple, cat_current_context());
}

// dest itself stays the caller's; see copy_with_tuple_in for what it holds on failure.
void heap_copytuple_with_tuple(HeapTuple src, HeapTuple dest)
{
    copy_with_tuple_in(src, dest, cat_current_context());
}

HeapTuple heap_copytuple_memcontext(HeapTuple tuple, MemoryContext context)
{
    // Allocating straight from the given context leaves the caller's current
    // context untouched on every path.
    return copy_in(tuple, context);
}

void heap_copytuple_with_tuple_memcontext(HeapTuple src, HeapTuple dest, MemoryContext context)
{
    copy_with_tuple_in(src, dest, context);
}

// Frees a single block, which suits tuples from form, heap_addheader and heap_copytuple. A header
// filled in by heap_copytuple_with_tuple is a separate block and is not freed with it.
void heap_freetuple(HeapTuple tuple)
{
    if (tuple != nullptr)
        OSFreeHeap(tuple);
}

namespace {

// Takes the tuple apart, lets replace change single columns, and forms a new tuple; the old one is
// left as it is. Both public forms share it and differ in how they mark the columns.
template <typename Deform, typename Replace>
HeapTuple modify(HeapTuple tuple, TupleDesc tupdesc, Deform deform_into, Replace replace)
{
    const Int32_t natts = tupdesc->natts;
    // cat_alloc turns a size of 0 into 1, so a descriptor without columns still gets its arrays
    // and NULL means a shortage.
    auto *values = static_cast<Datum *>(cat_alloc(sizeof(Datum) * static_cast<Size_t>(natts)));
    auto *isnull = static_cast<Bool_t *>(cat_alloc(sizeof(Bool_t) * static_cast<Size_t>(natts)));
    HeapTuple result = nullptr;
    if (values != nullptr && isnull != nullptr) {
        deform_into(values, isnull);
        for (Int32_t i = 0; i < natts; i++)
            replace(i, values, isnull);
        result = heap_form_tuple(tupdesc, values, isnull);
        // Forming sets the position to 0, so it is copied over for the new version to name the
        // same place as the old one.
        if (result != nullptr)
            result->tpTid = tuple->tpTid;
    }
    // Both arrays are freed on each path, also when just one of them could be allocated. The new
    // tuple has its own copy of the values by now.
    if (values != nullptr)
        OSFreeHeap(values);
    if (isnull != nullptr)
        OSFreeHeap(isnull);
    return result;
}

} // namespace

// replValues and replIsnull are read only where doReplace is set, so the other entries may be left
// unset.
HeapTuple heap_modify_tuple(HeapTuple tuple, TupleDesc tupdesc, const Datum *replValues,
                            const Bool_t *replIsnull, const Bool_t *doReplace)
{
    return modify(
        tuple, tupdesc, [&](Datum *v, Bool_t *n) { heap_deform_tuple(tuple, tupdesc, v, n); },
        [&](Int32_t i, Datum *v, Bool_t *n) {
            if (doReplace[i]) {
                v[i] = replValues[i];
                n[i] = replIsnull[i];
            }
        });
}

HeapTuple heap_modifytuple(HeapTuple tuple, TupleDesc tupdesc, const Datum *replValues,
                           const Char_t *replNulls, const Char_t *replActions)
{
    return modify(
        tuple, tupdesc, [&](Datum *v, Bool_t *n) { heap_deform_tuple(tuple, tupdesc, v, n); },
        [&](Int32_t i, Datum *v, Bool_t *n) {
            // 'r' takes the new value and a blank keeps the old one. Any other flag is reported,
            // but the column is kept and the tuple is still formed, while heap_formtuple refuses a
            // bad flag.
            if (replActions[i] == 'r') {
                v[i] = replValues[i];
                n[i] = replNulls[i] == 'n' ? TRUE : FALSE;
            } else if (replActions[i] != ' ') {
                cat_report(CAT_ERR_GENERIC, "unrecognized replace flag: %d",
                           static_cast<int>(replActions[i]));
            }
        });
}
