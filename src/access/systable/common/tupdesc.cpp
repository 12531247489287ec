// Tuple descriptors: creation, copies with and without constraints,
// comparison and release.
#include "src/access/systable/common/tupdesc.h"

#include <cstring>

#include "src/access/systable/common/cat_report.h"
#include "src/access/systable/common/heaptuple.h"
#include "src/os/os_heap.h"

namespace {

// The part of an attribute record the descriptor operations copy: every
// field before the access-control data.
constexpr Size_t kAttrCopySize = offsetof(FormData_pg_attribute, attacl);

// The limit itself is allowed: 1664 columns pass, 1665 are reported and refused.
bool too_many_columns(Count_t n)
{
    if (n <= MaxTupleAttributeNumber)
        return false;
    cat_report(CAT_ERR_GENERIC, "number of columns (%d) exceeds limit (%d)", static_cast<int>(n),
               MaxTupleAttributeNumber);
    return true;
}

void free_if(void *p)
{
    if (p != nullptr)
        OSFreeHeap(p);
}

char *dup_text(const char *s)
{
    if (s == nullptr)
        return nullptr;
    return MemoryContextStrdup(cat_current_context(), s);
}

// Two NULLs are equal, but NULL differs from an empty string; strcmp is reached only with both
// texts present.
bool text_equal(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    return std::strcmp(a, b) == 0;
}

// Deep copy: the arrays and every text are duplicated, so source and copy can be freed
// independently. A count of 0 leaves its array NULL.
TupleConstr *copy_constr(const TupleConstr *src)
{
    auto *dst = static_cast<TupleConstr *>(cat_alloc0(sizeof(TupleConstr)));
    if (dst == nullptr)
        return nullptr;
    dst->has_not_null = src->has_not_null;
    if (src->num_defval > 0) {
        dst->defval = static_cast<AttrDefault *>(cat_alloc0(sizeof(AttrDefault) * src->num_defval));
        if (dst->defval != nullptr) {
            // The count is set only once the array exists, so that loops bounded by num_defval, as
            // in constr_equal, never index a NULL array.
            dst->num_defval = src->num_defval;
            for (Uint16_t i = 0; i < src->num_defval; i++) {
                dst->defval[i].adnum = src->defval[i].adnum;
                dst->defval[i].adbin = dup_text(src->defval[i].adbin);
            }
        }
    }
    if (src->num_check > 0) {
        dst->check = static_cast<ConstrCheck *>(cat_alloc0(sizeof(ConstrCheck) * src->num_check));
        if (dst->check != nullptr) {
            dst->num_check = src->num_check;
            for (Uint16_t i = 0; i < src->num_check; i++) {
                dst->check[i].ccname = dup_text(src->check[i].ccname);
                dst->check[i].ccbin = dup_text(src->check[i].ccbin);
                dst->check[i].bEnable = src->check[i].bEnable;
                dst->check[i].bValidate = src->check[i].bValidate;
            }
        }
    }
    return dst;
}

// Compares constraints as sets, since their order carries no meaning: defaults for columns 1 and 3
// match a list holding 3 and then 1. Equal counts are required first, because the search runs only
// from c1 to c2. Two missing records are equal; one missing record is not equal to an existing
// one, even an empty one.
bool constr_equal(const TupleConstr *c1, const TupleConstr *c2)
{
    if (c1 == nullptr || c2 == nullptr)
        return c1 == c2;
    if (c1->has_not_null != c2->has_not_null || c1->num_defval != c2->num_defval)
        return false;
    for (Uint16_t i = 0; i < c1->num_defval; i++) {
        bool bFound = false;
        for (Uint16_t j = 0; j < c2->num_defval && !bFound; j++)
            bFound = c1->defval[i].adnum == c2->defval[j].adnum &&
                     text_equal(c1->defval[i].adbin, c2->defval[j].adbin);
        if (!bFound)
            return false;
    }
    if (c1->num_check != c2->num_check)
        return false;
    for (Uint16_t i = 0; i < c1->num_check; i++) {
        const ConstrCheck &a = c1->check[i];
        bool bFound = false;
        for (Uint16_t j = 0; j < c2->num_check && !bFound; j++) {
            const ConstrCheck &b = c2->check[j];
            bFound = text_equal(a.ccname, b.ccname) && text_equal(a.ccbin, b.ccbin) &&
                     a.bEnable == b.bEnable && a.bValidate == b.bValidate;
        }
        if (!bFound)
            return false;
    }
    return true;
}

// A zeroed descriptor of n columns (no arrays yet); NULL when n is refused.
TupleDescP_t new_desc(Count_t n)
{
    if (too_many_columns(n))
        return nullptr;
    auto *desc = static_cast<TupleDescP_t>(cat_alloc0(sizeof(struct tupleDesc)));
    if (desc != nullptr)
        desc->natts = static_cast<Int32_t>(n);
    return desc;
}

} // namespace

// Gives a descriptor whose column slots are all NULL for the caller to fill. With n equal to 0 no
// arrays are allocated at all.
TupleDescP_t CreateTemplateTupleDesc(Count_t n, Bool_t)
{
    TupleDescP_t desc = new_desc(n);
    if (desc != nullptr && n > 0) {
        desc->attrs = static_cast<Form_pg_attribute *>(cat_alloc0(sizeof(Form_pg_attribute) * n));
        desc->pbFrees = static_cast<Bool8_t *>(cat_alloc(sizeof(Bool8_t) * n));
        desc->baseTypeIds = static_cast<Oid *>(cat_alloc0(sizeof(Oid) * n));
        // FreeTupleDesc copes with this half-built state: the record is zeroed, so absent arrays
        // read NULL, and the still empty slots in attrs are skipped by free_if whatever pbFrees
        // holds.
        if (desc->attrs == nullptr || desc->pbFrees == nullptr || desc->baseTypeIds == nullptr) {
            FreeTupleDesc(desc);
            return nullptr;
        }
        // Marks every column record as owned by the descriptor. Whoever puts a shared record into
        // a slot has to clear its flag, or FreeTupleDesc will free it.
        std::memset(desc->pbFrees, TRUE, n);
    }
    return desc;
}

// Adopts the caller's array instead of copying it. As pbFrees stays NULL, FreeTupleDesc later
// frees the array itself but leaves the column records to their owner; baseTypeIds is absent too.
TupleDescP_t CreateTupleDesc(Count_t n, Bool_t, Form_pg_attribute *attrs)
{
    TupleDescP_t desc = new_desc(n);
    if (desc != nullptr)
        desc->attrs = attrs;
    return desc;
}

// Copies the columns without constraints; constr and tdhasoid keep the zero of a new descriptor.
TupleDescP_t CreateTupleDescCopy(TupleDescP_t tupdesc)
{
    const Count_t n = static_cast<Count_t>(tupdesc->natts);
    TupleDescP_t desc = CreateTemplateTupleDesc(n, FALSE);
    if (desc == nullptr)
        return nullptr;
    for (Count_t i = 0; i < n; i++) {
        auto *att = static_cast<Form_pg_attribute>(cat_alloc0(sizeof(FormData_pg_attribute)));
        if (att == nullptr) {
            FreeTupleDesc(desc);
            return nullptr;
        }
        // Fields from attacl onward are not copied and stay zero from the allocation.
        std::memcpy(att, tupdesc->attrs[i], kAttrCopySize);
        // Stored at once, so that a failure on a later column lets FreeTupleDesc release the
        // records made so far.
        desc->attrs[i] = att;
        // A source built by CreateTupleDesc has no baseTypeIds; each column's own type then serves
        // as its base type.
        desc->baseTypeIds[i] = tupdesc->baseTypeIds != nullptr ? tupdesc->baseTypeIds[i] : att->atttypid;
    }
    return desc;
}

// Builds on the plain copy and is all or nothing: if the constraint record cannot be allocated,
// the finished columns are released as well.
TupleDescP_t CreateTupleDescCopyConstr(TupleDescP_t tupdesc)
{
    TupleDescP_t desc = CreateTupleDescCopy(tupdesc);
    if (desc != nullptr && tupdesc->constr != nullptr) {
        desc->constr = copy_constr(tupdesc->constr);
        if (desc->constr == nullptr) {
            FreeTupleDesc(desc);
            return nullptr;
        }
    }
    return desc;
}

// Column order matters here, unlike for constraints. Only the listed fields count, so a difference
// in attlen or baseTypeIds, for example, goes unnoticed. Both descriptors need filled attrs slots
// up to natts.
Bool_t equalTupleDescs(TupleDescP_t tupdesc1, TupleDescP_t tupdesc2)
{
    if (tupdesc1->natts != tupdesc2->natts || tupdesc1->tdhasoid != tupdesc2->tdhasoid)
        return FALSE;
    for (Int32_t i = 0; i < tupdesc1->natts; i++) {
        const Form_pg_attribute a = tupdesc1->attrs[i];
        const Form_pg_attribute b = tupdesc2->attrs[i];
        if (strncmp(a->attname.data, b->attname.data, NAMEDATALEN) != 0 || a->atttypid != b->atttypid ||
            a->attstattarget != b->attstattarget || a->atttypmod != b->atttypmod ||
            a->attnotnull != b->attnotnull || a->atthasdef != b->atthasdef ||
            a->attisdropped != b->attisdropped || a->attislocal != b->attislocal ||
            a->attinhcount != b->attinhcount)
            return FALSE;
    }
    return constr_equal(tupdesc1->constr, tupdesc2->constr) ? TRUE : FALSE;
}

// Works from the inside out, since the counts, flags and pointers that lead to the inner blocks
// live in the outer ones. It accepts NULL and partly built descriptors, which the creation
// functions rely on when they fail.
void FreeTupleDesc(TupleDescP_t tupdesc)
{
    if (tupdesc == nullptr)
        return;
    // Without pbFrees there is no record of ownership, so the column records are left alone.
    if (tupdesc->pbFrees != nullptr && tupdesc->attrs != nullptr) {
        for (Int32_t i = 0; i < tupdesc->natts; i++) {
            if (tupdesc->pbFrees[i])
                free_if(tupdesc->attrs[i]);
        }
    }
    free_if(tupdesc->attrs);
    free_if(tupdesc->pbFrees);
    free_if(tupdesc->baseTypeIds);
    // The texts go before the arrays that point to them, and the constraint record after both.
    if (TupleConstr *c = tupdesc->constr; c != nullptr) {
        if (c->num_defval > 0 && c->defval != nullptr) {
            for (Uint16_t i = 0; i < c->num_defval; i++)
                free_if(c->defval[i].adbin);
            free_if(c->defval);
        }
        if (c->num_check > 0 && c->check != nullptr) {
            for (Uint16_t i = 0; i < c->num_check; i++) {
                free_if(c->check[i].ccname);
                free_if(c->check[i].ccbin);
            }
            free_if(c->check);
        }
        free_if(c);
    }
    OSFreeHeap(tupdesc);
}
