// The hooks through which the lower layers reach the command and the engine
// above them.
//
// A lower layer never calls an upper one by name (the build's layer checks
// refuse such a call); where it must reach up, it keeps a hook that the
// upper layer fills once at start-up, before the first OSInitialize:
//   platform thread attach and detach  -> storage manager (SMAttach/SMDetatch)
//   utils per-thread scan lists        -> ends of table scans, index scans
//                                         and index builds (access layer)
//   engine message registry            -> whether the agent error log is open
//   log dump printers                  -> the agent's trace writer
//   archive-file check of the file lists -> the log's archive-head check
// Engine error texts are not pushed up: the command takes an engine error's
// text (ELOGGetLastErrorMsg) when it raises its own error for it, so the
// code and the text of a result always belong to one error.
#pragma once

// Registers every hook above; idempotent.
void KVInstallHooks(void);
