// The tables of kv_load and kv_dump as the catalog keeps them: a table of
// columns ID (64-bit integer) and VAL (a text, or a large object), with
// its out-of-line value segment, optionally a unique B-tree index on ID.
// Tables are registered in the catalog when they are made and found by
// name through the catalog cache; their values are written and read here.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/heap.h"
#include "access/hot.h"
#include "access/lob.h"
#include "os/bytes.h"
#include "src/access/index/hsi_facade.h"
#include "src/access/systable/cache/cat_register.h"
#include "src/access/systable/cache/catrows.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/storage/txn/txn.h"
#include "src/utils/util/simp_cmp.h"
#include "tools/kv_load/kvl_db.h"

namespace kvl {

// The column types: ID, then VAL as a text or a large object.
constexpr Id32_t kTypeId = INT8OID, kTypeVal = TEXTOID, kTypeLob = BLOBOID;
// The index of table T is named T followed by this: '#' starts a comment
// in a script, so no table a script names can take the index's name.
constexpr const char *kIndexSuffix = "#ID";

struct HeapFree {
    void operator()(void *p) const
    {
        if (p != nullptr)
            OSFreeHeap(p);
    }
};
using SegsPtr = std::unique_ptr<SegmentInfo_t, HeapFree>;

// A table found through the catalog. The layouts belong to the catalog's
// relation descriptors, valid until the table is dropped.
struct Table {
    Oid relid = 0;
    TableInfoP_t ptb = nullptr;
    SegsPtr segs;
    bool bLob = false;
    SegId_t lobIndexSeg = SEG_ID_NONE; // the large objects' index pages
    Oid idxRelid = 0;
    IndexInfoP_t pidx = nullptr;
    SegsPtr idxSegs;

    // The segment of the large-object values (the table's out-of-line
    // value segment) and its descriptor, which names the segment of their
    // index pages.
    SegId_t LobSeg() const { return segs->aSegInfo[0].TOASTSID; }
    SegInfo_t LobDesc() const
    {
        SegInfo_t t = HeapOutOfLineLobDesc(&segs->aSegInfo[0]);
        t.bNeedTOAST = TRUE;
        t.TOASTSID = lobIndexSeg;
        return t;
    }
    // The segment of the index pages as its own heap segment.
    SegInfo_t LobIndexDesc() const
    {
        SegInfo_t t = HeapSeg(1, lobIndexSeg, segs->aSegInfo[0].wTableSpaceId);
        return t;
    }
};

// Finds table strName through the catalog cache, with its index.
inline bool FindTable(AcXid_t a, const std::string &strName, Table *pt, std::string *pstrError)
{
    const Xid_t x = a.dwQuadPart;
    TinyRelationP_t rel = TinyRelationGetByName(strName.c_str(), x);
    if (rel == nullptr || rel->dict_class->oid <= CAT_FIRST_USER_OID ||
        !CatIsTableKind(rel->dict_class->relkind) || rel->dict_tableinfo == nullptr) {
        *pstrError = "no table " + strName;
        return false;
    }
    const TableInfoP_t ptb = rel->dict_tableinfo;
    if (ptb->wAttrNum != 2 || ptb->aAttrDesc[0].dwAttrType != kTypeId ||
        (ptb->aAttrDesc[1].dwAttrType != kTypeVal && ptb->aAttrDesc[1].dwAttrType != kTypeLob)) {
        *pstrError = "table " + strName + " is not of the tool's shape";
        return false;
    }
    pt->relid = rel->dict_class->oid;
    pt->ptb = ptb;
    pt->bLob = ptb->aAttrDesc[1].dwAttrType == kTypeLob;
    pt->segs.reset(CatBuildSegmentInfoByTinyRel(rel, x));
    if (pt->segs == nullptr) {
        *pstrError = EngineFailure("segments of " + strName);
        return false;
    }
    if (pt->bLob &&
        (!CatGetLobSegment(x, pt->relid, 2, &pt->lobIndexSeg) || pt->lobIndexSeg == SEG_ID_NONE)) {
        *pstrError = EngineFailure("large-object segment of " + strName);
        return false;
    }
    pt->idxRelid = 0;
    pt->pidx = nullptr;
    pt->idxSegs.reset();
    Oid idx = 0;
    if (!CatFindIndexOf(x, pt->relid, &idx)) {
        *pstrError = EngineFailure("index of " + strName);
        return false;
    }
    if (idx == 0)
        return true;
    TinyRelationP_t ir = TinyRelationGetById(idx, x);
    if (ir == nullptr || ir->dict_indexinfo == nullptr) {
        *pstrError = EngineFailure("index of " + strName);
        return false;
    }
    pt->idxRelid = idx;
    pt->pidx = ir->dict_indexinfo;
    pt->idxSegs.reset(CatBuildSegmentInfoByTinyRel(ir, x));
    if (pt->idxSegs == nullptr) {
        *pstrError = EngineFailure("index segment of " + strName);
        return false;
    }
    return true;
}

// The names of the tables the tool made, in byte order.
inline bool ListTables(Xid_t x, std::vector<std::string> *pv, std::string *pstrError)
{
    pv->clear();
    auto fn = [](void *pArg, Oid, const char *szName, Char_t kind) -> Bool_t {
        if (CatIsTableKind(kind))
            static_cast<std::vector<std::string> *>(pArg)->push_back(szName);
        return TRUE;
    };
    if (!CatScanUserRelations(x, fn, pv)) {
        *pstrError = EngineFailure("catalog scan");
        return false;
    }
    std::sort(pv->begin(), pv->end());
    return true;
}

// The layout of the index on ID as it is built: the key, then the tuple id.
struct IndexShape {
    alignas(IndexInfo_t) Uint8_t aby[offsetof(IndexInfo_t, aAttrDesc) + 2 * sizeof(AttrDesc_t)];
    IndexInfoP_t p;
    IndexShape()
    {
        memset((void *)aby, 0, sizeof aby);
        p = (IndexInfoP_t)aby;
        p->byIndexType = INDEX_TYPE_ORDINARY;
        p->byKeyNum = 2;
        p->byUniqueKeyNum = 1;
        p->bySysAttrNum = 1;
        p->awAttrMap[0] = 1;
        p->awAttrMap[1] = ATTRMAP_TUPLE_ID;
        p->wAttrNum = 2;
        p->aAttrDesc[0].dwAttrType = kTypeId;
        p->aAttrDesc[0].wAttrNo = 0;
        p->aAttrDesc[0].byKeyProp = ATTR_KEY_ASC;
        p->aAttrDesc[0].fnKeyCmp = get_simp_cmp_func(kTypeId, 0);
        p->aAttrDesc[1].dwAttrType = ROWIDOID;
        p->aAttrDesc[1].wAttrNo = 1;
        p->aAttrDesc[1].byKeyProp = ATTR_KEY_ASC;
        p->aAttrDesc[1].fnKeyCmp = rowid_simp_cmp;
    }
    IndexShape(const IndexShape &) = delete;
    IndexShape &operator=(const IndexShape &) = delete;
};

// Makes table strName in transaction a (its segments, its index, its
// catalog rows) in the user tablespace wTs.
inline bool CreateTable(AcXid_t a, const std::string &strName, bool bIndex, bool bLob, Id16_t wTs,
                        std::string *pstrError)
{
    if (strName.size() + strlen(kIndexSuffix) >= NAMEDATALEN) {
        *pstrError = "table name longer than " + std::to_string(NAMEDATALEN - 1 - strlen(kIndexSuffix));
        return false;
    }
    SegmentInfo_t seg;
    memset((void *)&seg, 0, sizeof seg);
    seg.wSegNum = 1;
    seg.aSegInfo[0] = HeapSeg(2, SEG_ID_NONE, wTs);
    // Long texts and large-object values go to the out-of-line segment.
    seg.aSegInfo[0].bNeedTOAST = TRUE;
    const RelId_t segId = HOTCreateTable(a.dwQuadPart, &seg);
    if (segId == SEG_ID_NONE) {
        *pstrError = EngineFailure("create");
        return false;
    }
    seg.aSegInfo[0].segId = segId;
    const char *aszCols[] = {"ID", "VAL"};
    const Oid aTypes[] = {kTypeId, bLob ? kTypeLob : kTypeVal};
    const Oid relid = CatRegisterTable(a, strName.c_str(), 2, aszCols, aTypes, &seg);
    if (relid == 0) {
        *pstrError = EngineFailure("catalog registration of " + strName);
        return false;
    }
    if (bLob) {
        SegInfo_t ls = HeapSeg(1, SEG_ID_NONE, wTs);
        const SegId_t lobIndexSeg = HeapCreateHeap(a, &ls);
        if (lobIndexSeg == SEG_ID_NONE || !CatRegisterLob(a, relid, 2, lobIndexSeg)) {
            *pstrError = EngineFailure("large-object segment of " + strName);
            return false;
        }
    }
    if (!bIndex)
        return true;
    SegmentInfo_t iseg;
    memset((void *)&iseg, 0, sizeof iseg);
    iseg.wSegNum = 1;
    iseg.aSegInfo[0] = HeapSeg(2, SEG_ID_NONE, wTs);
    IndexShape shape;
    RelId_t idxSeg = SEG_ID_NONE;
    Handle_t h = HSICreateIndexBegin(a, shape.p, &iseg, &idxSeg, INDEX_TYPE_ORDINARY);
    if (h == nullptr || !HSICreateIndexEnd(h)) {
        *pstrError = EngineFailure("index of " + strName);
        return false;
    }
    iseg.aSegInfo[0].segId = idxSeg;
    const Int16_t aKey[] = {1};
    if (CatRegisterIndex(a, (strName + kIndexSuffix).c_str(), relid, 1, aKey, TRUE, &iseg) == 0) {
        *pstrError = EngineFailure("catalog registration of the index of " + strName);
        return false;
    }
    return true;
}

// Drops the table (its index first) and its catalog rows. The table's
// layouts are gone afterwards.
inline bool DropTable(AcXid_t a, Table *pt, std::string *pstrError)
{
    if (pt->pidx != nullptr &&
        (!HSIDropIndex(a, pt->idxSegs.get()) || !CatUnregisterRelation(a, pt->idxRelid))) {
        *pstrError = EngineFailure("drop of the index");
        return false;
    }
    SegInfo_t ls = pt->LobIndexDesc();
    if ((pt->bLob && !HeapDrop(a, &ls)) || !HOTDropTable(a.dwQuadPart, pt->segs.get()) ||
        !CatUnregisterRelation(a, pt->relid)) {
        *pstrError = EngineFailure("drop");
        return false;
    }
    pt->ptb = nullptr;
    pt->pidx = nullptr;
    return true;
}

inline bool TruncateTable(AcXid_t a, Table *pt, std::string *pstrError)
{
    SegInfo_t ls = pt->LobIndexDesc();
    if (!HOTTruncateTable(a.dwQuadPart, pt->segs.get()) || (pt->bLob && !HeapTruncate(a, &ls)) ||
        (pt->pidx != nullptr && !HSITruncateIndex(a, pt->idxSegs.get()))) {
        *pstrError = EngineFailure("truncate");
        return false;
    }
    return true;
}

// ---- large-object values

// A descriptor of table t's values bound to transaction a and snapshot
// pSnap (NULL: the transaction's).
inline void BindLob(const Table &t, AcXid_t a, SnapshotDescP_t pSnap, LobInP_t pLob)
{
    SegId_t seg = t.LobSeg();
    SegInfo_t desc = t.LobDesc();
    AcXid_t x = a;
    LOBSetLocatorInfo(pLob, &x, pSnap, &seg, &desc, nullptr, nullptr);
}

// The empty value every new large object starts from (in-row storage on:
// a short value stays in the row).
inline const LobIn_t &EmptyLob()
{
    static const LobIn_t empty = [] {
        LobIn_t v;
        memset((void *)&v, 0, sizeof v);
        Lob_t l = LOBInit(TRUE);
        if (l != nullptr)
            v = *l;
        return v;
    }();
    return empty;
}

// Stores the bytes as a new large object of table t in *pLob (the row's
// value is the descriptor).
inline bool WriteLob(const Table &t, AcXid_t a, const std::string &strBytes, LobInP_t pLob,
                     std::string *pstrError)
{
    *pLob = EmptyLob();
    if (pLob->lhHeader.dwTotalSize != LOB_DESC_SIZE) {
        *pstrError = "no large-object descriptor";
        return false;
    }
    BindLob(t, a, nullptr, pLob);
    if (!LOBAppend(pLob, (Caddr_t)strBytes.data(), strBytes.size()) || !LOBSync(pLob)) {
        *pstrError = EngineFailure("large-object write");
        return false;
    }
    return true;
}

// Loads the descriptor image a row holds into *pLob, bound for a.
inline bool LoadLob(const Table &t, AcXid_t a, SnapshotDescP_t pSnap, const Caddr_t sImage, LobInP_t pLob,
                    std::string *pstrError)
{
    memset((void *)pLob, 0, sizeof *pLob);
    if (!LOBLoadImage(pLob, (const Uint8_t *)sImage, LOB_DESC_SIZE)) {
        *pstrError = EngineFailure("large-object descriptor");
        return false;
    }
    BindLob(t, a, pSnap, pLob);
    return true;
}

// Reads a whole large object in pieces of at most 1 MiB.
inline bool ReadLob(LobInP_t pLob, const std::function<void(const Uint8_t *, size_t)> &fnPiece,
                    std::string *pstrError)
{
    const Size64_t n = LOBGetSize(pLob);
    if (n == 0)
        return true;
    if (!LOBSeek(pLob, 0, FALSE)) {
        *pstrError = EngineFailure("large-object seek");
        return false;
    }
    std::vector<Uint8_t> buf((size_t)std::min<Size64_t>(n, 1u << 20));
    for (Size64_t done = 0; done < n;) {
        Size_t got = 0;
        const Size_t want = (Size_t)std::min<Size64_t>(n - done, buf.size());
        if (!LOBRead(pLob, (Caddr_t)buf.data(), want, &got) || got != want) {
            *pstrError = EngineFailure("large-object read at " + std::to_string(done));
            return false;
        }
        fnPiece(buf.data(), got);
        done += got;
    }
    return true;
}

} // namespace kvl
