// Media recovery driving: what a restore of the types "backup_point_last"
// (2), "full_last" (4), "full_last_ignore_error" (6) and "time_point_last"
// (8) replays after its files are down, from where, to what end, and which
// log files it hands the engine's recovery in which order.
//
//   type  mode           incomplete  end             restrict LSN
//   2     RECOVERY_LSN   no          backup end LSN  backup end LSN
//   4     RECOVERY_LSN   no          0 (all logs)    0
//   6     RECOVERY_LSN   yes         0 (all logs)    0
//   8     RECOVERY_TIME  no          -T              backup end LSN
//
// Order of the files: the backup's own archive logs, each collected from
// the stream into a temporary file "<folder of the last data
// file>/tmpNN.arch" (NN the file's number in the stream) and replayed when
// it is complete; then, for 4, 6 and 8, the database's own archive files
// from the backup's end LSN on (the chain up to its first gap) and the
// online log groups; when the undo asks for older log, archive files going
// backwards. A backup made for a standby restored as type 2 writes its
// archive logs into the online log instead of replaying them.
//
// Handle: one live recovery handle per run (RsState_t::hRecovery), from
// SMBeginRecovery to the first step that ends it (finished, failed or a
// wrong end condition: the engine has freed it then and it is forgotten
// here) or to SMEndRecovery, called once.
#pragma once

#include "src/control/fzr_state.h"
#include "src/storage/txn/txn_media.h"

// 8 when a media recovery is to run, 11 when none; prepares the begin and
// end LSN, the archive folder and the temporary folder.
Uint32_t get_redo_al_step(RsStateP_t pState, const Uint8_t *sBlock);
// Fills the method from the table above; the restrict LSN.
Lsn_t get_recovery_end_lsn(RsStateP_t pState, RecoveryMethodP_t pMethod);
// One recovery step on the archive file under the state's cursor, moving
// the cursor (and *ppPrev) by the answer. Raises on a failed step.
RecoveryState_t fzr_recovery_next(RsStateP_t pState, FileListEntryP_t *ppPrev);
// The recovery beyond the backup (types 4, 6, 8): the database's archive
// files after the backup's end, the online logs, older archive files for
// the undo. Raises unless it finishes.
RecoveryState_t fzr_redo_log(RsStateP_t pState, RecoveryState_t eLast);

// Archive-log blocks (type 5) collected into temporary files, each
// complete file replayed; the end block (type 7) ends the recovery over the
// backup (see above). The last recovery answer.
RecoveryState_t imp_aldata(RsStateP_t pState, const Uint8_t *sBlock);
// A standby backup's archive-log blocks appended to the online log (the
// log reset to the first archive file's begin LSN with a new log version);
// RECOVERY_FINISHED once the end block came, RECOVERY_FAILED before.
RecoveryState_t imp_aldata_to_ol(RsStateP_t pState, const Uint8_t *sBlock);

// Removes the temporary archive files from the disk, frees the list, and
// ends the recovery when its handle still lives.
void fzr_end_media_recovery(RsStateP_t pState);
