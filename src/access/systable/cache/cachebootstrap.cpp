// The system tables of a new database and their starting rows.
#include "src/access/systable/cache/cachebootstrap.h"

#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/access/systable/cache/cacheinit.h"
#include "src/access/systable/cache/catrows.h"
#include "src/os/os_heap.h"

namespace {

// Builds the list of relations of a new database in memory and turns it into the rows that
// database starts with. catalog() joins the five built-in descriptions, the tables of table_defs()
// and the indexes named by cacheinfo and extra_indexes(), and hands out relation ids by position.
// The first caller triggers the build; later callers share the finished list, so pointers into it
// stay valid. CatBootRelations and CatBootTupleDesc read that list. CatBootstrapRows first asks
// the caller for the segment of each relation, then forms rows with RowBuilder and passes them
// through emit to the caller's callback.
struct Col {
    const char *name;
    Oid type;
};

// The position of a column in cols becomes its attribute number, counted from 1.
struct TableDef {
    const char *name;
    std::vector<Col> cols;
};

// Columns of the system tables other than the five bootstrap tables. The
// columns the caches key on and the relation descriptors read are placed
// where the cache table and the readers expect them.
const std::vector<TableDef> &table_defs()
{
    // Order matters twice. The position of a table gives its relation id, counted from
    // CAT_FIRST_TABLE_OID: SYS_AGGREGATE gets 2600, SYS_AM 2601, SYS_AMOP 2602, so a table
    // inserted in the middle shifts the ids of those after it. The position of a column is the
    // number by which index keys and CatBootstrapRows address it. Each column type used here needs
    // an entry in kTypes, from which make_att takes its length and alignment.
    static const std::vector<TableDef> defs = {
        {"SYS_AGGREGATE",
         {{"AGGFNOID", OIDOID},
          {"AGGTRANSFN", REGPROCOID},
          {"AGGFINALFN", REGPROCOID},
          {"AGGTRANSTYPE", OIDOID}}},
        {"SYS_AM", {{"OID", OIDOID}, {"AMNAME", NAMEOID}, {"AMOWNER", INT4OID}}},
        {"SYS_AMOP",
         {{"AMOPCLAID", OIDOID},
          {"AMOPOPR", OIDOID},
          {"AMOPSUBTYPE", OIDOID},
          {"AMOPSTRATEGY", INT2OID},
          {"AMOPREQCHECK", BOOLOID}}},
        {"SYS_AMPROC",
         {{"AMOPCLAID", OIDOID}, {"AMPROCSUBTYPE", OIDOID}, {"AMPROC", REGPROCOID}, {"AMPROCNUM", INT2OID}}},
        {"SYS_CAST",
         {{"OID", OIDOID},
          {"CASTSOURCE", OIDOID},
          {"CASTTARGET", OIDOID},
          {"CASTFUNC", OIDOID},
          {"CASTCONTEXT", CHAROID}}},
        {"SYS_OPCLASS",
         {{"OID", OIDOID},
          {"OPCNAME", NAMEOID},
          {"OPCAMID", OIDOID},
          {"OPCNAMESPACE", OIDOID},
          {"OPCOWNER", INT4OID},
          {"OPCINTYPE", OIDOID},
          {"OPCDEFAULT", BOOLOID},
          {"OPCKEYTYPE", OIDOID}}},
        {"SYS_CONVERSION",
         {{"OID", OIDOID},
          {"CONNAME", NAMEOID},
          {"CONNAMESPACE", OIDOID},
          {"CONOWNER", INT4OID},
          {"CONFORENCODING", INT4OID},
          {"CONTOENCODING", INT4OID},
          {"CONPROC", REGPROCOID},
          {"CONDEFAULT", BOOLOID}}},
        {"SYS_DATABASE", {{"OID", OIDOID}, {"DATNAME", NAMEOID}, {"DATDBA", INT4OID}, {"ENCODING", INT4OID}}},
        {"SYS_GROUP", {{"GRONAME", NAMEOID}, {"GROSYSID", INT4OID}, {"GROLIST", TEXTOID}}},
        {"SYS_INDEX",
         {{"INDCLASS", OIDVECTOROID},
          {"INDKEY", INT2VECTOROID},
          {"INDEXRELID", OIDOID},
          {"INDRELID", OIDOID},
          {"INDPROC", REGPROCOID},
          {"INDREFERENCE", OIDOID},
          {"INDISCLUSTERED", BOOLOID},
          {"INDISUNIQUE", BOOLOID},
          {"INDISPRIMARY", BOOLOID},
          {"INDUSABLE", BOOLOID},
          {"INDVISIBLE", BOOLOID},
          {"INDKEYNUM", INT1OID},
          {"INDTYPE", INT1OID},
          {"INDEXPRS", TEXTOID},
          {"INDPRED", TEXTOID}}},
        {"SYS_INHERITS", {{"INHRELID", OIDOID}, {"INHPARENT", OIDOID}, {"INHSEQNO", INT4OID}}},
        {"SYS_LANGUAGE", {{"OID", OIDOID}, {"LANNAME", NAMEOID}, {"LANISPL", BOOLOID}}},
        {"SYS_NAMESPACE",
         {{"OID", OIDOID}, {"NSPNAME", NAMEOID}, {"NSPOWNER", INT4OID}, {"NSPDBID", OIDOID}}},
        {"SYS_OPERATOR",
         {{"OID", OIDOID},
          {"OPRNAME", NAMEOID},
          {"OPRNAMESPACE", OIDOID},
          {"OPROWNER", INT4OID},
          {"OPRLEFT", OIDOID},
          {"OPRRIGHT", OIDOID},
          {"OPRRESULT", OIDOID},
          {"OPRCODE", REGPROCOID}}},
        {"SYS_REWRITE", {{"OID", OIDOID}, {"RULENAME", NAMEOID}, {"EV_CLASS", OIDOID}, {"EV_TYPE", CHAROID}}},
        {"SYS_SHADOW",
         {{"USENAME", NAMEOID}, {"USECREATEDB", BOOLOID}, {"USESYSID", INT4OID}, {"USESUPER", BOOLOID}}},
        {"SYS_STATISTICS",
         {{"STAOID", OIDOID},
          {"STANAME", NAMEOID},
          {"STANAMESPACE", OIDOID},
          {"STARELID", OIDOID},
          {"STANULLFRAC", FLOAT4OID},
          {"STAWIDTH", INT4OID},
          {"STADISTINCT", FLOAT4OID},
          {"STAKIND1", INT2OID},
          {"STAKIND2", INT2OID},
          {"STAOP1", OIDOID},
          {"STAOP2", OIDOID},
          {"STANUMBERS", TEXTOID},
          {"STAATTNUM", INT2OID}}},
        {"SYS_PROC_PARAMS",
         {{"PARAMNAME", NAMEOID},
          {"PROCOID", OIDOID},
          {"PARAMTYPE", OIDOID},
          {"PARAMMODE", CHAROID},
          {"PARAMNUM", INT4OID}}},
        {"SYS_LOB", {{"RELID", OIDOID}, {"ATTNUM", INT2OID}, {"LOBSID", INT8OID}}},
        {"SYS_TABPART", {{"OID", OIDOID}, {"OBJOID", OIDOID}, {"PARTNO", INT4OID}, {"PARTNAME", NAMEOID}}},
        {"SYS_TABCOMPART", {{"OID", OIDOID}, {"OBJOID", OIDOID}, {"PARTNO", INT4OID}, {"PARTNAME", NAMEOID}}},
        {"SYS_TABSUBPART", {{"OID", OIDOID}, {"OBJOID", OIDOID}, {"PARTNO", INT4OID}, {"PARTNAME", NAMEOID}}},
        {"SYS_INDPART", {{"OID", OIDOID}, {"OBJOID", OIDOID}, {"PARTNO", INT4OID}, {"PARTNAME", NAMEOID}}},
        {"SYS_INDCOMPART", {{"OID", OIDOID}, {"OBJOID", OIDOID}, {"PARTNO", INT4OID}, {"PARTNAME", NAMEOID}}},
        {"SYS_INDSUBPART", {{"OID", OIDOID}, {"OBJOID", OIDOID}, {"PARTNO", INT4OID}, {"PARTNAME", NAMEOID}}},
        {"SYS_PARTOBJ", {{"OID", OIDOID}, {"FLAG", INT4OID}, {"PARTTYPE", INT4OID}}},
        {"SYS_PACKAGE_SUBPROGRAM", {{"OID", OIDOID},
                                    {"SUBPNAME", NAMEOID},
                                    {"PKGOID", OIDOID},
                                    {"SUBPNO", INT4OID},
                                    {"RETTYPE", OIDOID},
                                    {"NARGS", INT2OID},
                                    {"ARGTYPES", OIDVECTOROID},
                                    {"ARGMODES", INT2VECTOROID},
                                    {"LANG", OIDOID},
                                    {"OWNER", INT4OID},
                                    {"ISFUNC", BOOLOID},
                                    {"ISSTRICT", BOOLOID},
                                    {"VOLATILE", CHAROID},
                                    {"SECDEF", BOOLOID},
                                    {"SRC", TEXTOID},
                                    {"BIN", BYTEAOID},
                                    {"ACL", ACLITEMARRAYOID},
                                    {"PROPERTIES", INT8OID},
                                    {"CREATED", INT8OID},
                                    {"RELID", OIDOID}}},
        {"SYS_POLICY", {{"OID", OIDOID}, {"POLNAME", NAMEOID}, {"OBJOID", OIDOID}}},
        {"SYS_SYSTEM_PRIVS", {{"GRANTEE", OIDOID}, {"GRANTOR", OIDOID}, {"PRIVILEGE", INT4OID}}},
        {"SYS_PL_OBJ", {{"OID", OIDOID}, {"KIND", CHAROID}, {"NAMESPACE", OIDOID}, {"NAME", NAMEOID}}},
        {"SYS_DEPEND_INVALID",
         {{"NAME", NAMEOID},
          {"NAMESPACE", OIDOID},
          {"KIND", CHAROID},
          {"STATUS", INT4OID},
          {"DEPNAME", NAMEOID},
          {"DEPNAMESPACE", OIDOID}}},
        {"SYS_ATTRDEF", {{"ADRELID", OIDOID}, {"ADNUM", INT2OID}, {"ADBIN", TEXTOID}, {"OID", OIDOID}}},
    };
    return defs;
}

// Indexes named by the start-up besides those of the cache table: table
// and key columns.
struct ExtraIndex {
    const char *name;
    const char *table;
    // Column numbers count from 1 and stand in key order: {1, 2} on SYS_ATTRDEF is ADRELID, then
    // ADNUM.
    std::vector<Int16_t> keys;
};
const std::vector<ExtraIndex> &extra_indexes()
{
    // These are added after the indexes of the cache table. A name that is already present there
    // is skipped, and the keys of the first entry stand.
    static const std::vector<ExtraIndex> extra = {
        {"SYS_ATTRDEF_ADRELID_ADNUM_INDEX", "SYS_ATTRDEF", {1, 2}},
        {"SYS_ATTRDEF_OID_INDEX", "SYS_ATTRDEF", {4}},
        {"SYS_CAST_OID_INDEX", "SYS_CAST", {1}},
        {"SYS_INDEX_INDRELID_INDEX", "SYS_INDEX", {4}},
    };
    return extra;
}

// Storage properties of a type: length, by value, alignment.
struct TypeInfo {
    Oid type;
    const char *name;
    // Bytes of a fixed-length value, -1 for a variable-length one.
    Int16_t len;
    bool byval;
    // Alignment code: 'c' for char, 's' for short, 'i' for int, 'd' for double.
    char align;
};
// Used in two ways: make_att looks up storage properties here, and CatBootstrapRows writes one
// SYS_TYPE row and one SYS_OPCLASS row per entry. A new entry therefore also adds two rows to a
// new database.
const TypeInfo kTypes[] = {
    {BOOLOID, "BOOL", 1, true, 'c'},
    {BYTEAOID, "BYTEA", -1, false, 'i'},
    {CHAROID, "CHAR", 1, true, 'c'},
    {NAMEOID, "NAME", 128, false, 'i'},
    {INT8OID, "INT8", 8, true, 'd'},
    {INT2OID, "INT2", 2, true, 's'},
    {INT2VECTOROID, "INT2VECTOR", 128, false, 'i'},
    {INT4OID, "INT4", 4, true, 'i'},
    {REGPROCOID, "REGPROC", 4, true, 'i'},
    {TEXTOID, "TEXT", -1, false, 'i'},
    {OIDOID, "OID", 4, true, 'i'},
    {OIDVECTOROID, "OIDVECTOR", 256, false, 'i'},
    {FLOAT4OID, "FLOAT4", 4, true, 'i'},
    {INT1OID, "INT1", 1, true, 'c'},
    {ACLITEMARRAYOID, "ACLITEM_ARRAY", -1, false, 'i'},
    {BLOBOID, "BLOB", -1, false, 'i'},
};

// Returns NULL for a type not listed in kTypes. make_att uses the result directly, so its callers
// must pass a listed type.
const TypeInfo *type_info(Oid type)
{
    for (const TypeInfo &t : kTypes) {
        if (t.type == type)
            return &t;
    }
    return nullptr;
}

// One relation with its attribute records (owned here for the life of the
// process) and a descriptor over them.
struct Relation {
    // relname is a borrowed pointer to the name in the defining table. For relations built from
    // table_defs() and for indexes, natts is 0 until finish_desc counts the attributes.
    CatBootRelation info;
    std::vector<FormData_pg_attribute> atts;
    // Addresses of the elements of atts, in attribute order. A change in the size of atts after
    // finish_desc could leave them dangling, and a copied Relation would still point into the
    // original.
    std::vector<Form_pg_attribute> ptrs;
    tupleDesc desc{};
    std::vector<Int16_t> indkey; // index: table columns
};

// Fields not set below stay zero from the initialisation, among them attstattarget, attndims,
// atthasdef and attisdropped.
FormData_pg_attribute make_att(Oid relid, AttrNumber num, const char *name, Oid type)
{
    FormData_pg_attribute a{};
    // snprintf cuts a long name to NAMEDATALEN - 1 bytes and still terminates it.
    std::snprintf(a.attname.data, NAMEDATALEN, "%s", name);
    const TypeInfo *t = type_info(type);
    a.attrelid = relid;
    a.atttypid = type;
    a.attcacheoff = -1;
    // The type modifier repeats the length, so a NAME column gets 128 and a TEXT column -1.
    a.atttypmod = t->len;
    a.attlen = t->len;
    a.attnum = num;
    a.attbyval = t->byval ? TRUE : FALSE;
    a.attalign = t->align;
    // Fixed-length columns are NOT NULL and variable-length ones may be NULL: INT4 gives TRUE,
    // TEXT with length -1 gives FALSE. Rows formed later must set the fixed-length columns to keep
    // to this.
    a.attnotnull = t->len > 0 ? TRUE : FALSE;
    a.attislocal = TRUE;
    return a;
}

struct Catalog {
    std::vector<Relation> rels; // stable once built
    // Maps a name to a position in rels, not to an address, because rels may move its elements
    // while it grows during the build.
    std::map<std::string, size_t> byName;
};

// Wires the descriptor to the attribute records and sets the final column count. It must run once
// atts is complete, since both ptrs and desc.attrs hold addresses into vector storage.
void finish_desc(Relation &r)
{
    r.ptrs.resize(r.atts.size());
    for (size_t i = 0; i < r.atts.size(); i++)
        r.ptrs[i] = &r.atts[i];
    r.desc.natts = static_cast<Int32_t>(r.atts.size());
    r.desc.attrs = r.ptrs.data();
    r.info.natts = static_cast<Int16_t>(r.atts.size());
}

const Catalog &catalog()
{
    // Function-local statics with call_once: concurrent first callers wait for one build, and no
    // caller sees a half-filled list.
    static Catalog cat;
    static std::once_flag once;
    std::call_once(once, [] {
        // These five take positions 0 to 4 and keep the ids of their built-in records. The lookups
        // do not return NULL here, as kBuiltins has an entry for each of the ids.
        const CatBuiltinRel *builtins[] = {
            CatFindBuiltinRel(RelOid_pg_class), CatFindBuiltinRel(RelOid_pg_attribute),
            CatFindBuiltinRel(RelOid_pg_proc), CatFindBuiltinRel(RelOid_pg_type),
            CatFindBuiltinRel(RelOid_pg_segment)};
        for (const CatBuiltinRel *b : builtins) {
            Relation r;
            r.info = {b->relid, b->relname, 'r', 0, b->natts};
            // The records are copied, so descriptors from this module and the Desc_ arrays do not
            // share attribute storage.
            r.atts.assign(b->desc, b->desc + b->natts);
            // The Desc_ arrays are writable, so a cached offset is reset in the copy and not taken
            // over from them.
            for (FormData_pg_attribute &a : r.atts)
                a.attcacheoff = -1;
            cat.rels.push_back(std::move(r));
        }
        // Ids run on without gaps. Table ids must stay below CAT_FIRST_INDEX_OID, which leaves
        // room for 100 tables, 2600 to 2699.
        Oid next = CAT_FIRST_TABLE_OID;
        for (const TableDef &t : table_defs()) {
            Relation r;
            r.info = {next++, t.name, 'r', 0, 0};
            for (size_t i = 0; i < t.cols.size(); i++)
                r.atts.push_back(
                    make_att(r.info.relid, static_cast<AttrNumber>(i + 1), t.cols[i].name, t.cols[i].type));
            cat.rels.push_back(std::move(r));
        }
        // The tables must be entered by name before the first add_index call, which finds its
        // table through this map.
        for (size_t i = 0; i < cat.rels.size(); i++)
            cat.byName[cat.rels[i].info.relname] = i;
        // Indexes: those of the cache table, then the extra ones.
        Oid nextIdx = CAT_FIRST_INDEX_OID;
        // Adds one index relation with its own attribute records. An index name seen before is
        // ignored without using up an id, so entries that share an index yield a single relation.
        auto add_index = [&](const char *name, const char *table, const std::vector<Int16_t> &keys) {
            if (cat.byName.count(name) != 0)
                return;
            // at() throws for a table name that is not in the list. The reference points into
            // cat.rels and holds only until the push_back at the end of this function, so nothing
            // may use it after that.
            const Relation &tab = cat.rels[cat.byName.at(table)];
            Relation r;
            r.info = {nextIdx++, name, 'i', tab.info.relid, 0};
            for (size_t i = 0; i < keys.size(); i++) {
                // Keys count from 1 and the vector from 0: key 4 of SYS_INDEX reads atts[3],
                // INDRELID. Keys must be positive numbers of existing columns.
                const FormData_pg_attribute &src = tab.atts[keys[i] - 1];
                // An index column takes name and type from the table column but is numbered by its
                // place in the index. SYS_ATTRDEF_OID_INDEX has one attribute, number 1, made from
                // table column 4.
                r.atts.push_back(
                    make_att(r.info.relid, static_cast<AttrNumber>(i + 1), src.attname.data, src.atttypid));
            }
            r.indkey = keys;
            // The size before push_back is the position the new relation is about to get.
            cat.byName[name] = cat.rels.size();
            cat.rels.push_back(std::move(r));
        };
        for (const cachedesc &d : cacheinfo) {
            std::vector<Int16_t> keys;
            // Only the first nkeys entries of key are read as columns.
            for (Int_t i = 0; i < d.nkeys; i++)
                keys.push_back(static_cast<Int16_t>(d.key[i]));
            add_index(d.indname, d.name, keys);
        }
        for (const ExtraIndex &x : extra_indexes())
            add_index(x.name, x.table, x.keys);
        // Comes last, when no relation is added or moved any more, so the addresses stored in the
        // descriptors are final.
        for (Relation &r : cat.rels)
            finish_desc(r);
    });
    return cat;
}

// Matches the exact upper-case name and returns NULL for an unknown one. The pointer stays valid
// because the list does not change after its build.
const Relation *find_rel(const char *name)
{
    const Catalog &cat = catalog();
    auto it = cat.byName.find(name);
    return it == cat.byName.end() ? nullptr : &cat.rels[it->second];
}

// Forms one row of a relation from (column, value) settings; every other
// column is NULL.
class RowBuilder {
public:
    // Starts with each column marked 'n' for NULL; set() turns the mark into ' ' for a column that
    // has a value.
    explicit RowBuilder(const Relation &r) : rel_(r), values_(r.atts.size(), 0), nulls_(r.atts.size(), 'n') {}
    // col counts from 1, like attribute numbers. Returning the builder lets calls be chained. For
    // a type passed by reference v is an address, and what it points to must live until form() has
    // run.
    RowBuilder &set(int col, Datum v)
    {
        values_[col - 1] = v;
        nulls_[col - 1] = ' ';
        return *this;
    }
    // Copies s into storage of the builder, so the caller's string may go away before form(). The
    // Datum is the address of that copy.
    RowBuilder &name(int col, const char *s)
    {
        names_.emplace_back();
        std::strncpy(names_.back().data, s, NAMEDATALEN - 1);
        return set(col, reinterpret_cast<Datum>(names_.back().data));
    }
    // The builder must still exist here, since name columns point into names_. The result is
    // NULL-checked and freed by emit.
    HeapTupleP_t form()
    {
        return heap_formtuple(const_cast<TupleDesc>(&rel_.desc), values_.data(), nulls_.data());
    }

private:
    const Relation &rel_;
    std::vector<Datum> values_;
    std::vector<Char_t> nulls_;
    // A list, because its elements stay in place as it grows. A vector could move them and break
    // the addresses already stored in values_.
    std::list<NameData> names_;
};

// Takes over the tuple and frees it whether or not the callback accepts it, so a callback that
// wants to keep the row must copy it. For a NULL tuple the callback is not called and the result
// is false.
bool emit(CatBootRowFn fnRow, void *pArg, Oid relid, HeapTupleP_t tuple)
{
    if (tuple == nullptr)
        return false;
    const bool bOk = fnRow(pArg, relid, tuple) != FALSE;
    heap_freetuple(tuple);
    return bOk;
}

} // namespace

const CatBootRelation *CatBootRelations(Count_t *pnRels)
{
    // Relation is larger than CatBootRelation, so the info parts are gathered once into an array
    // of their own. The caller gets a pointer to this static array and must not free it.
    static std::vector<CatBootRelation> infos;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const Relation &r : catalog().rels)
            infos.push_back(r.info);
    });
    *pnRels = infos.size();
    return infos.data();
}

// Covers tables and indexes alike by a linear search. Callers share one descriptor per relation,
// so a change made through the pointer is seen by the others.
TupleDesc CatBootTupleDesc(Oid relid)
{
    for (const Relation &r : catalog().rels) {
        if (r.info.relid == relid)
            return const_cast<TupleDesc>(&r.desc);
    }
    return nullptr;
}

Bool_t CatBootstrapRows(CatBootSegFn fnSeg, void *pSegArg, CatBootRowFn fnRow, void *pRowArg)
{
    const Catalog &cat = catalog();
    // The descriptors by which the rows below are formed. The names are fixed entries of the list,
    // so the lookups are dereferenced without a test.
    const Relation &pgClass = *find_rel("SYS_CLASS");
    const Relation &pgAttr = *find_rel("SYS_ATTRIBUTE");
    const Relation &pgSeg = *find_rel("SYS_SEGMENT");
    const Relation &pgIndex = *find_rel("SYS_INDEX");
    const Relation &pgType = *find_rel("SYS_TYPE");
    const Relation &pgNsp = *find_rel("SYS_NAMESPACE");
    const Relation &pgAm = *find_rel("SYS_AM");
    const Relation &pgOpc = *find_rel("SYS_OPCLASS");

    // segs runs parallel to cat.rels. fnSeg is called once per relation before the first row goes
    // out, and the stored id serves both SYS_CLASS and SYS_SEGMENT, so the two agree.
    std::vector<SegId_t> segs;
    for (const Relation &r : cat.rels)
        segs.push_back(fnSeg(pSegArg, &r.info));

    // SYS_CLASS.
    for (size_t i = 0; i < cat.rels.size(); i++) {
        const Relation &r = cat.rels[i];
        const bool bIndex = r.info.relkind == 'i';
        RowBuilder b(pgClass);
        b.set(1, r.info.relid).name(2, r.info.relname).set(4, PG_CATALOG_NAMESPACE);
        // Column 3, RELSID, is 8 bytes wide; a relation without a segment gets -1 there.
        b.set(3, segs[i] == SEG_ID_NONE ? static_cast<Datum>(-1) : segs[i]);
        b.set(5, 0).set(6, 10).set(7, bIndex ? CAT_BTREE_AM_OID : 0).set(8, 0);
        // RELTUPLES is a FLOAT4 passed by value, so the Datum must carry its bit pattern. A plain
        // cast would convert the number instead: 1.0f has the bits 0x3F800000, but a cast gives 1.
        float zero = 0.0f;
        Uint32_t bits = 0;
        std::memcpy(&bits, &zero, sizeof(bits));
        b.set(9, bits)
            .set(10, 0)
            .set(11, 0)
            .set(12, 0xFFFFFFFFu)
            .set(13, static_cast<Uint16_t>(r.info.natts));
        b.set(14, 0).set(15, 0).set(16, 0).set(17, 0xFFFF).set(18, 0xFFFF);
        b.set(19, bIndex ? FALSE : TRUE).set(20, 0).set(21, static_cast<Uint8_t>(r.info.relkind));
        // Column 26, RELACL, is not set and so stays NULL.
        b.set(22, FALSE).set(23, FALSE).set(24, FALSE).set(25, FALSE);
        // A refused row ends the walk at once. Rows handed out before it are not taken back.
        if (!emit(fnRow, pRowArg, RelOid_pg_class, b.form()))
            return FALSE;
    }
    // SYS_ATTRIBUTE: the fixed part of each record, access-control data NULL.
    for (const Relation &r : cat.rels) {
        for (const FormData_pg_attribute &a : r.atts) {
            RowBuilder b(pgAttr);
            // The unsigned casts keep a negative value within the width of its column: an attlen
            // of -1 becomes 0xFFFF and is not sign-extended over the whole Datum.
            b.name(1, a.attname.data)
                .set(2, a.attrelid)
                .set(3, a.atttypid)
                .set(4, static_cast<Uint32_t>(a.attstattarget));
            // Column 6, ATTCACHEOFF, is written as -1 whatever the record in memory holds, as an
            // offset cached by this process has no place in a stored row.
            b.set(5, static_cast<Uint32_t>(a.attndims)).set(6, static_cast<Uint32_t>(-1));
            b.set(7, static_cast<Uint32_t>(a.atttypmod)).set(8, static_cast<Uint32_t>(a.attinhcount));
            b.set(9, static_cast<Uint16_t>(a.attlen)).set(10, static_cast<Uint16_t>(a.attnum));
            b.set(11, a.attbyval).set(12, a.attisset).set(13, static_cast<Uint8_t>(a.attalign));
            b.set(14, a.attnotnull).set(15, a.atthasdef).set(16, a.attisdropped).set(17, a.attislocal);
            if (!emit(fnRow, pRowArg, RelOid_pg_attribute, b.form()))
                return FALSE;
        }
    }
    // SYS_SEGMENT: one valid segment per relation that has one.
    for (size_t i = 0; i < cat.rels.size(); i++) {
        const Relation &r = cat.rels[i];
        if (segs[i] == SEG_ID_NONE)
            continue;
        RowBuilder b(pgSeg);
        b.set(1, segs[i])
            .set(2, r.info.relid)
            .set(3, static_cast<Datum>(-1))
            .set(4, static_cast<Uint16_t>(r.info.natts));
        // The same storage settings as builtin_segment() gives the five bootstrap tables; a change
        // in one place needs the same change in the other.
        b.set(5, 65536).set(6, 65536).set(7, 0).set(8, 0).set(9, TRUE).set(10, 10).set(11, 40).set(12, 2);
        b.set(13, 0).set(14, 0).set(15, 0).set(16, static_cast<Datum>(-1)).set(17, FALSE);
        if (!emit(fnRow, pRowArg, RelOid_pg_segment, b.form()))
            return FALSE;
    }
    // SYS_INDEX: every index over its table's columns, by the default
    // operator class of each key type.
    for (const Relation &r : cat.rels) {
        if (r.info.relkind != 'i')
            continue;
        // Zeroed, so slots past the last key are 0. The builder below stores only the addresses of
        // both vectors, which must therefore live until b.form().
        oidvector indclass{};
        int2vector indkey{};
        for (size_t k = 0; k < r.indkey.size(); k++) {
            // The operator class id is the base plus the type id, so type 26 gives 10026. The
            // SYS_OPCLASS rows below use the same sum, and the two must stay equal for the
            // reference to resolve.
            indclass.values[k] = CAT_OPCLASS_OID_BASE + r.atts[k].atttypid;
            // Holds the column numbers of the table, not of the index: 4 for
            // SYS_ATTRDEF_OID_INDEX.
            indkey.values[k] = r.indkey[k];
        }
        RowBuilder b(pgIndex);
        b.set(1, reinterpret_cast<Datum>(&indclass)).set(2, reinterpret_cast<Datum>(&indkey));
        b.set(3, r.info.relid).set(4, r.info.indrelid).set(5, 0).set(6, 0).set(7, FALSE).set(8, TRUE);
        // Column 12 is the number of keys. INDEXPRS and INDPRED, columns 14 and 15, stay NULL, as
        // these indexes have plain column keys and no predicate.
        b.set(9, FALSE).set(10, TRUE).set(11, TRUE).set(12, static_cast<Uint8_t>(r.indkey.size())).set(13, 2);
        // The id of SYS_INDEX depends on its position in table_defs(), so it is read from the list
        // and not written as a constant.
        if (!emit(fnRow, pRowArg, pgIndex.info.relid, b.form()))
            return FALSE;
    }
    // SYS_TYPE: the types of the catalog's columns; SYS_OPCLASS: their
    // default B-tree operator classes.
    for (const TypeInfo &t : kTypes) {
        RowBuilder b(pgType);
        b.set(1, t.type).name(2, t.name).set(3, PG_CATALOG_NAMESPACE).set(4, 0).set(5, 0).set(6, 0);
        b.set(7, 0).set(8, 0).set(9, 10).set(10, static_cast<Uint32_t>(-1)).set(11, 0);
        b.set(12, static_cast<Uint16_t>(t.len)).set(13, t.byval ? TRUE : FALSE).set(14, 'b').set(15, TRUE);
        // Columns 20 to 30 of SYS_TYPE allow NULL and are left unset.
        b.set(16, ',').set(17, static_cast<Uint8_t>(t.align)).set(18, 'p').set(19, FALSE);
        if (!emit(fnRow, pRowArg, RelOid_pg_type, b.form()))
            return FALSE;
        RowBuilder o(pgOpc);
        // The class is named after its type, for example BOOL_OPS. name() copies the string into
        // the builder.
        std::string name = std::string(t.name) + "_OPS";
        o.set(1, CAT_OPCLASS_OID_BASE + t.type).name(2, name.c_str()).set(3, CAT_BTREE_AM_OID);
        o.set(4, PG_CATALOG_NAMESPACE).set(5, 10).set(6, t.type).set(7, TRUE).set(8, 0);
        if (!emit(fnRow, pRowArg, pgOpc.info.relid, o.form()))
            return FALSE;
    }
    RowBuilder n(pgNsp);
    // The one namespace row has the id that the SYS_CLASS, SYS_TYPE and SYS_OPCLASS rows refer to.
    n.set(1, PG_CATALOG_NAMESPACE).name(2, CAT_SYS_NAMESPACE_NAME).set(3, 10).set(4, 1);
    if (!emit(fnRow, pRowArg, pgNsp.info.relid, n.form()))
        return FALSE;
    RowBuilder am(pgAm);
    // The id matches RELAM of the index rows and OPCAMID of the operator classes.
    am.set(1, CAT_BTREE_AM_OID).name(2, "BTREE").set(3, 10);
    // TRUE is reached only when each row before this one was formed and accepted too.
    return emit(fnRow, pRowArg, pgAm.info.relid, am.form()) ? TRUE : FALSE;
}
