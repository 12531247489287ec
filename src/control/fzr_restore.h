// The restore state machine: begin (checks, database lock, state), one
// stream block per call through the steps below, and the end (the database
// recorded in the path configuration and, when asked, registered as a
// service).
//
// Steps (RsState_t::dwStep; the block is the one just handed over):
//   1  state made
//   2  backup-information block: checked and read; any other block consumed
//   3  control file: laid down (types 1, 2 and, without an archived control
//      file, 5 to 8) or checked against the backup's log version; relocated
//   4  the data-file list built; goes on at 5 with the same block
//   5  data pages; another block closes the last file and goes on at 6
//   6  engine started and mounted; new log version (type 2, stopped
//      database); log groups rebuilt; online logs of a standby backup
//  10  online logs (type 8); another block goes on at 7
//   7  the media recovery prepared and begun, or none (11)
//   8  the recovery over the backup's archive logs
//  11  on the end block: the engine shut down; later blocks consumed
#pragma once

#include "src/control/fzr_state.h"
#include "src/parse/par_para.h"

// The operation "restore": the transfer loop over this state machine.
void fzr_restore_database(const RsPara_t *pRsPara);

Handle_t fzr_begin_restore(const RsPara_t *pRsPara);
void fzr_imp_bkdata(Handle_t hState, Uint8_t *sBlock, Bool32_t *pbCompress);
// Does nothing without a state.
void fzr_end_restore(Handle_t hState);

RsStateP_t new_rsstate(const RsPara_t *pRsPara);
void free_rsstate(RsStateP_t pState);
// Rebuilds the log groups for the types 2, 6 and 8 (6 and 8 only when a
// group's file is missing).
void fzr_build_ollog(RsStateP_t pState);
