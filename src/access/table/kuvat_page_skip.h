// The page-skip test of incremental and differential backups.
//
// A backup with a base leaves out a data-file page that has not changed
// since the base backup. On heap data pages and leaf index pages every
// change goes through one of the page's transaction slots; once every slot
// is settled their change numbers bound the newest committed change, so the
// test reads only the page image: no latch, no undo, no error recorded.
#pragma once

#include "os/types.h"
#include "storage/page.h"
#include "storage/scn.h"

// Entry point for the backup: pPage is the start of one page image of
// PAGE_SIZE_DATA bytes. For a heap data page or a leaf index page the
// answer of KUVATIsITSCommit; FALSE for every other page kind, with
// *plwMaxScn not written.
Bool_t KUVAT_IS_PAGE_SKIP_BACKUP(Caddr_t pPage, ScnP_t plwMaxScn);

// TRUE with the largest settled change number of the page's slots in
// *plwMaxScn (each settled slot counts with the wrap of the page's cleanout
// change number; 0 for a page without slots) when no slot is in use (state
// UPPERBOUND, ACTIVE or unknown); FALSE at the first such slot, with
// *plwMaxScn not written.
Bool_t KUVATIsITSCommit(PageP_t ppPage, ScnP_t plwMaxScn);
