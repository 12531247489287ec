// Page transaction slots: the transaction header and the interested-
// transaction slots of heap data pages, leaf index pages and large-object
// index pages.
//
// Transaction header, at page byte 48:
// | Page bytes | Field           | Meaning                                     |
// |------------|-----------------|---------------------------------------------|
// | 48-55      | lwCleanSCN      | cleanout change number (base, wrap, -)      |
// | 56-63      | lwLastReusedSCN | set by the page kind's formatter            |
// | 64         | byItsNum        | number of slots, 0 to 255                   |
// | 65-71      | reserved        |                                             |
// | 72 on      | slots           | slot i at 72 + 24 i                         |
//
// Slot (24 bytes, storage/its_slot.h): upXid (8), lwScn base (4), wrap (2),
// state (2), ripUla (8). By state:
// | State | Name           | base                    | wrap               |
// |-------|----------------|-------------------------|--------------------|
// | 0     | COMMITTED      | commit number base      | commit number wrap |
// | 1     | UPPERBOUND     | bound base              | bound wrap         |
// | 2     | FASTCLEANOUT   | commit number base      | reservation        |
// | 3     | ACTIVE         | the owner's AcXid_t     | reservation        |
// | 4     | FASTUPPERBOUND | bound base              | reservation        |
// In states 2 and 4 the number is the base with the wrap of lwCleanSCN.
// The reservation counts bytes the slot's transaction freed and keeps for
// its rollback. Slot id 255 means no slot.
//
// The functions work on the page's bytes (PageTxnHeaderP_t points at page
// byte 48) through the byte coder; they write no log. They run on a page the
// caller holds latched: exclusively for every change, shared or exclusively
// for visibility tests and searches.
#pragma once

#include "access/acc_services.h"
#include "storage/its_slot.h"

#define TXN_HEADER_OFF 48
#define TXN_HEADER_SIZE 24
#define ITS_SIZE 24
#define ITS_NONE 255
#define ITS_MAX 255

// Answers of block_get_its_visibility.
#define ITS_VISIBLE 1
#define ITS_INVISIBLE 2
#define ITS_UNDECIDED 3
#define ITS_OTHER_ACTIVE 4

typedef Uint8_t *PageTxnHeaderP_t;
// A slot's 24 bytes inside a page.
typedef Uint8_t *ItsBytesP_t;

inline PageTxnHeaderP_t page_txn_header(PageP_t ppPage)
{
    return (Uint8_t *)ppPage + TXN_HEADER_OFF;
}
Count8_t txn_its_num(const Uint8_t *ptHeader);
ItsBytesP_t txn_its(PageTxnHeaderP_t ptHeader, Id8_t byItsId);
Scn_t txn_clean_scn(const Uint8_t *ptHeader);
void txn_set_clean_scn(PageTxnHeaderP_t ptHeader, Scn_t scn);

// Field access of one slot.
Mode16_t its_state(const Uint8_t *pIts);
void its_set_state(ItsBytesP_t pIts, Mode16_t wState);
Uint32_t its_base(const Uint8_t *pIts);
void its_set_base(ItsBytesP_t pIts, Uint32_t dwBase);
Uint16_t its_wrap(const Uint8_t *pIts);
void its_set_wrap(ItsBytesP_t pIts, Uint16_t wWrap);
PhyXid_t its_xid(const Uint8_t *pIts);
RowIdPart_t its_ula(const Uint8_t *pIts);
void its_load(const Uint8_t *pIts, IntTxnSlot_t *pOut);
void its_store(ItsBytesP_t pIts, const IntTxnSlot_t *pIn);
// The change number a slot stands for (states 2 and 4 take the wrap of the
// header's lwCleanSCN).
Scn_t its_scn(const Uint8_t *ptHeader, const Uint8_t *pIts);
// The reservation of a slot in state 2, 3 or 4; 0 otherwise.
Size16_t its_reservation(const Uint8_t *pIts);

void block_init_txn_header(PageTxnHeaderP_t ptHeader, Count8_t byItsNum);
Size16_t block_update_its(PageTxnHeaderP_t ptHeader, ItsBytesP_t pIts, AcXid_t aXid, RowIdPart_t ripUla,
                          Size16_t wSize, Bool_t bConsume, Bool_t bUseResveration);
Size16_t block_update_its_redo(PageTxnHeaderP_t ptHeader, ItsBytesP_t pIts, AcXid_t aXid, PhyXid_t pXid,
                               RowIdPart_t ripUla, Size16_t wSize, Bool_t bConsume, Bool_t bUseResveration);
Size16_t PageComputeFscSize(const Uint8_t *pIts, Size16_t wSize, Bool_t bConsume, Bool_t bUseResveration);
Mode_t block_get_its_visibility(PageTxnHeaderP_t ptHeader, Id8_t byItsId, AcXid_t aXid,
                                SnapshotDescP_t pssDesc);
Id8_t block_find_avail_its(AcXid_t aXid, PageTxnHeaderP_t ptHeader, Scn_t snapScn);
Bool_t block_clean_out_find_its(PageTxnHeaderP_t ptHeader, SnapshotDescP_t pssDesc, Id8_t *aItsId,
                                Mode8_t *aItsState, Scn_t *aScnCommit, Count_t *pnItsCnt, Bool8_t *pCscSet);
Bool_t block_clean_out_find_uppperbound_its(PageTxnHeaderP_t ptHeader, SnapshotDescP_t pssDesc, Id8_t *aItsId,
                                            Mode8_t *aItsState, Scn_t *aScnCommit, Count_t *pnItsCnt);
void plblock_fastcleanout(PageTxnHeaderP_t ptHeader, ItsBytesP_t pIts, Scn_t lwSCN, Mode8_t byTxnStatus);

// The state names of the page dumps ("FASTUPPERBOUND" for state 4).
const char *its_state_name(Mode16_t wState);
