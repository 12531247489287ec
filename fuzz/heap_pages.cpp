// Fuzz target: the readers of heap data pages, and the redo appliers, on
// arbitrary page bytes.
//
// Input: byte 0 picks a heap record type (130 to 149) and whether the page
// type byte is forced to a heap page's; the next bytes, up to 8144, overwrite
// a formatted page holding a few items from byte 48 on; what is left is the
// record's content (its page sequence first). Every reader runs on the page
// (item selection, visibility, the match tests, the consistent-read rollback
// of a copy, compaction of a copy), then the record, when it decodes, is
// applied. A refused page or record is a fine answer; a read or write
// outside the page or the record is not.
#include <cstdint>
#include <cstring>

#include "access/heap_page.h"
#include "os/bytes.h"
#include "src/storage/logrec/lr.h"

namespace {

struct alignas(8) PageBuf {
    Uint8_t b[PAGE_SIZE_DATA];
    PageP_t p() { return (PageP_t)b; }
};

void heap_page(PageBuf &pg)
{
    memset(pg.b, 0, sizeof(pg.b));
    phblock_init_block(pg.p(), 2, scn_make(5, 0));
    for (Count16_t i = 0; i < 6; i++) {
        Uint8_t item[20];
        memset(item, 'a' + i, sizeof(item));
        const Size16_t w = (Size16_t)(4 * i);
        phblock_insert_item(pg.p(), (Id8_t)(i % 3 == 2 ? ITS_NONE : i % 2), i, w, item, (Mode8_t)(i % 4));
        // The counters the caller keeps: one entry and one item more.
        Uint8_t *h = pg.b + phblock_get_header_size(pg.p()) - PHBLOCK_HEADER_SIZE;
        const Uint16_t need = (Uint16_t)((w + 2 < 10 ? 10 : w + 2) + 4);
        kv_put_le16(h, (Uint16_t)(kv_get_le16(h) - need));
        kv_put_le16(h + 2, (Uint16_t)(kv_get_le16(h + 2) - need));
        kv_put_le16(h + 6, (Uint16_t)(i + 1));
    }
    phblock_delete_item(pg.p(), 3);
}

void read_all(PageBuf &pg)
{
    PageP_t p = pg.p();
    SnapshotDesc_t ss = {};
    ss.snapScn = scn_make(10, 0);
    ss.pXid.QuadPart = INVALID_ID64;
    phblock_header_ok(p);
    Count16_t n = PHBlockGetItemCount(p);
    for (Count16_t i = 0; i < n && i < 2100; i++) {
        Size16_t w = 0;
        Mode8_t st = 0;
        Caddr_t s = PHBlockSelectItem(p, i, &w, &st);
        if (s != nullptr) {
            volatile Uint8_t sink = 0;
            for (Size16_t k = 0; k < w; k++) {
                sink = sink ^ (Uint8_t)s[k];
            }
        }
        Bool_t bDone = TRUE;
        AcXid_t waiting;
        PHBlockGetItemVisibility(acxid_none(), &ss, p, i, 0, &bDone, TRUE, &waiting);
        Uint16_t id = i;
        PHBlockIsItemConsistent(p, &id, &ss);
    }
    PHBlockIsBlkConsistent(p, nullptr, &ss);
    PageBuf copy = pg;
    CRStat_t cr = {};
    cr.CRScn = scn_make(20, 0);
    PHBlockRollback(acxid_none(), copy.p(), &ss, &cr);
    copy = pg;
    if (phblock_header_ok(copy.p())) {
        phblock_compress(copy.p());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    static const bool s_bRegistered = [] {
        PHBlockRegisterLogOps();
        return true;
    }();
    (void)s_bRegistered;
    if (nSize < 3 || nSize > 20000) {
        return 0;
    }
    const Uint32_t dwType = LR_PHBLOCK_INIT + pData[0] % 20;
    const bool bForceType = (pData[0] & 0x80) != 0;
    size_t nPatch = (size_t)pData[1] * 32 + pData[2] % 32;
    const Uint8_t *s = pData + 3;
    size_t n = nSize - 3;
    if (nPatch > n) {
        nPatch = n;
    }
    if (nPatch > PAGE_SIZE_DATA - 48) {
        nPatch = PAGE_SIZE_DATA - 48;
    }
    PageBuf pg;
    heap_page(pg);
    memcpy(pg.b + 48, s, nPatch);
    if (bForceType) {
        pg.p()->byPageType = PAGE_TYPE_PHBLOCK;
    }
    s += nPatch;
    n -= nPatch;
    read_all(pg);

    LRDecoded_t dec;
    if (n <= 0xFFFF && LRDecodeRedo(dwType, (Size16_t)n, s, &dec)) {
        LRRedoApplierFn_t fn = LRGetRedoApplier(dwType);
        if (fn != nullptr) {
            PhyXid_t x;
            x.QuadPart = 77;
            fn(acxid_of(0x10001), x, pg.p(), &dec);
            read_all(pg);
        }
    }
    return 0;
}
