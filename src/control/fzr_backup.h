// The backup state machine: begin (stopped database brought to a consistent
// state, or a running server's online backup marked begun), one stream
// block per call in a fixed order of steps, and the end (backup recorded,
// archive mode put back, everything released).
//
// Steps (BkState_t::nStep):
//   1 state made, begin not finished     7 build the online-log list
//   2 next: backup-information block     8 next online-log block (standby)
//   3 next: control-file block           9 build the archive-log list
//   4 build the data-file list          10 next archive-log block
//   5 next data-page block              11 stream complete (empty answers)
//   6 LSN range (online) or the decision   12 the last block handed out; the
//     for the online logs (offline)           next call answers empty and
//                                             moves to 11
//
// Only step 11 counts as a complete stream at the end (the backup recorded
// as a base, the end LSN written into a staged object): a transfer that
// stopped at the last block (cancel, a failed send) records nothing. The
// loop sends each block while the next is made and writes a compressed
// object's last piece at the close, so a transfer that fails after step 11
// was reached is told so (the producer's fnTransferFailed) and puts the
// step back to 12.
//
// Streams per stage: "all" running: information, control file, data pages,
// LSN range, archive logs, end; "all" stopped: information, control file,
// data pages, online logs for a standby, end; "df": information, control
// file, data pages; "lsn" running: the LSN range; "lsn" stopped: the online
// logs for a standby, end; "al" running (not for a standby): archive logs,
// end.
#pragma once

#include "src/control/fzr_state.h"
#include "src/parse/par_para.h"

// The operation "backup": the transfer loop over this state machine.
void fzr_backup_database(const BkPara_t *pBkPara);

Handle_t fzr_begin_backup(const BkPara_t *pBkPara);
void fzr_init_bkstep(Handle_t hState);
void fzr_exp_bkdata(Handle_t hState, Uint8_t *sBuffer, Uint32_t dwBufferSize);
// Does nothing without a state (the loop passes none when the begin failed).
void fzr_end_backup(Handle_t hState);

BkStateP_t new_bkstate(const BkPara_t *pBkPara);
void free_bkstate(BkStateP_t pState);
// The product home; ERR_FZR_FENLO_HOME_FAILURE without one.
const char *fzr_get_fzr_home(void);
// Brings a stopped database to a consistent state: start, mount, open with
// recovery (which replays the log and takes a checkpoint), close, shut down.
void instance_recovery(const char *szCtrlFile);

// The backup-information block from the state and the control file.
void exp_bkinfo(BkStateP_t pState, Uint8_t *sBuffer, Uint32_t dwBufferSize);
void exp_end(BkStateP_t pState, Uint8_t *sBuffer, Uint32_t dwBufferSize);
// For a stage "lsn" backup kept in a file: writes the end LSN into the
// object's first block; nothing otherwise.
void fzr_update_end_lsn(BkStateP_t pState);
