/*
 * Translates both ways between an attribute's address and its Datum, picking the form from the
 * attribute number and, for real columns, from the descriptor. Both functions settle the special
 * negative numbers first, because column_of refuses anything below 1, and then look up attbyval.
 * Neither allocates, so a by-reference result stays tied to the memory it points into.
 */
#include "src/access/systable/common/sys_attr.h"

#include "os/bytes.h"
#include "src/access/systable/common/cat_report.h"
#include "src/access/systable/common/heaptuple.h"

namespace {

Form_pg_attribute column_of(TupleDescP_t tupdesc, AttrNumber attnum)
{
    if (tupdesc == nullptr || attnum < 1 || attnum > tupdesc->natts || tupdesc->attrs == nullptr)
        return nullptr;
    return tupdesc->attrs[attnum - 1];
}

} // namespace

Datum AttrToDatum_inline(Attribute_t attr, TupleDescP_t tupdesc, AttrNumber attnum)
{
    if (attr == nullptr)
        return 0;
    switch (attnum) {
    case ATTR_NUM_SMALL:
        return kv_get_le16(attr);
    case ATTR_NUM_WORD:
        return kv_get_le32(attr);
    case ATTR_NUM_ADDRESS:
    case ATTR_NUM_ROWID_LOW:
        return reinterpret_cast<Datum>(attr);
    default:
        break;
    }
    const Form_pg_attribute att = column_of(tupdesc, attnum);
    if (att == nullptr)
        return 0;
    if (!att->attbyval)
        return reinterpret_cast<Datum>(attr);
    // Sign extension makes equal values equal Datums: two bytes FF FF become -1 here, whereas
    // ATTR_NUM_SMALL above yields 65535.
    switch (att->attlen) {
    case 1:
        return static_cast<Datum>(static_cast<Int64_t>(static_cast<Int8_t>(attr[0])));
    case 2:
        return static_cast<Datum>(static_cast<Int64_t>(static_cast<Int16_t>(kv_get_le16(attr))));
    case 4:
        return static_cast<Datum>(static_cast<Int64_t>(static_cast<Int32_t>(kv_get_le32(attr))));
    case 8:
        return kv_get_le64(attr);
    default:
        cat_report(CAT_ERR_BYVAL_LEN, "按值传递时属性长度只能为1,2,4,8，现为%d",
                   static_cast<int>(att->attlen));
        return 0;
    }
}

Attribute_t DatumToAttr_inline(Datum *pDatum, Bool_t bNull, TupleDescP_t tupdesc, AttrNumber attnum)
{
    if (bNull)
        return nullptr;
    switch (attnum) {
    case ATTR_NUM_SMALL:
    case ATTR_NUM_WORD:
        return reinterpret_cast<Attribute_t>(pDatum);
    case ATTR_NUM_ADDRESS:
    case ATTR_NUM_ROWID_LOW:
        return reinterpret_cast<Attribute_t>(*pDatum);
    default:
        break;
    }
    const Form_pg_attribute att = column_of(tupdesc, attnum);
    if (att == nullptr)
        return nullptr;
    // The by-value address points into the caller's own variable, so it holds only while that
    // variable lives and follows later changes to it.
    return att->attbyval ? reinterpret_cast<Attribute_t>(pDatum) : reinterpret_cast<Attribute_t>(*pDatum);
}
