#include "src/utils/support/attribute.h"

#include <cstring>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/utils/mmgr/mcxt.h"

namespace {

// A copy of the low dwLen bytes of the Datum (all of it for lengths 1, 2, 4
// and 8; other lengths get room but no value) in the current memory context.
Attribute_t attr_copy(Datum dtVal, Size_t dwLen, Bool_t bFill, Bool_t *pbFree)
{
    MemoryContext ctx = UTVars() != nullptr ? UTVars()->pCurrentMemoryContext : nullptr;
    if (ctx == nullptr)
        return nullptr;
    Attribute_t p = static_cast<Attribute_t>(MemoryContextAlloc(ctx, dwLen));
    if (p == nullptr)
        return nullptr;
    if (bFill)
        std::memcpy(p, &dtVal, dwLen); // little-endian: the low bytes come first
    *pbFree = TRUE;
    return p;
}

} // namespace

Attribute_t DatumToAttr(Datum dtVal, Bool_t bNull, TupleDescP_t ptdType, Int16_t attNum, Bool_t *pbFree)
{
    *pbFree = FALSE;
    if (bNull)
        return nullptr;
    switch (attNum) {
    case ATTR_NUM_ROWID_LOW:
    case ATTR_NUM_ADDRESS:
        return reinterpret_cast<Attribute_t>(dtVal);
    case ATTR_NUM_SMALL:
        return attr_copy(dtVal, 2, TRUE, pbFree);
    case ATTR_NUM_WORD:
    case 1:
        return attr_copy(dtVal, 4, TRUE, pbFree);
    default:
        break;
    }
    if (attNum < 1 || ptdType == nullptr || attNum > ptdType->natts || ptdType->attrs == nullptr)
        return nullptr;
    const Form_pg_attribute att = ptdType->attrs[attNum - 1];
    if (att == nullptr)
        return nullptr;
    if (!att->attbyval)
        return reinterpret_cast<Attribute_t>(dtVal);
    if (att->attlen <= 0)
        return nullptr;
    const Size_t dwLen = static_cast<Size_t>(att->attlen);
    const Bool_t bFill = (dwLen == 1 || dwLen == 2 || dwLen == 4 || dwLen == 8) ? TRUE : FALSE;
    return attr_copy(dtVal, dwLen, bFill, pbFree);
}
