// Site image: a stopped database copied file by file into a folder, and
// such a folder taken back by a restore.
//
// Folder layout (the folder is the object name given with -f):
//
//   <control file's name>   byte copy of the control file
//   backup.enc              the encoding line "DATABASE_ENC=<name>", no line end
//   <data file's name>      byte copy of each data file (temporary ones too)
//   <log file's name>       byte copy of each online log file
//   backup_ha.arch          an archive log file of 512-byte blocks covering
//                           [B, E): B the restart LSN rounded down to its
//                           block, E the archive LSN; block 0 the archive
//                           head of the first archive file of the range with
//                           start B, end E and block count ((E - B) >> 9) + 1;
//                           block k >= 1 the log from B + (k - 1) * 512.
//                           Missing when E <= B.
//
// Every file is copied by the command itself (never through a shell); a
// copy that fails fails the run, and two files of the database with the
// same last path component are refused before anything is copied, since one
// would replace the other in the folder.
#pragma once

#include "src/control/fzr_state.h"

// Name of the encoding file and of the archive file in the folder.
#define FZR_SITE_ENC_FILE "backup.enc"
#define FZR_SITE_ARCH_FILE "backup_ha.arch"

// Makes the site image of the stopped database of pState in szDest (the
// database lock held by the caller). A failure of the archive-log step other
// than a missing range (ERR_BR_NO_ARCH_TO_COPY, logged) or a control file
// that cannot be mounted fails the run like any other failure.
void site_image(BkStateP_t pState, const char *szDest);

// Takes the site image in szImage back into the database of pState: the
// control file at pState->szCtrlFilePath, relocated with -s, -l, -a or the
// parameter record, then the data files, the online logs and the archive
// file; fills pState->szDatabaseEnc from the image's encoding file.
void fzr_site_image_restore(RsStateP_t pState, const char *szImage);

// Copies the bytes of szSrc into szDest, creating or replacing it (mode
// 0600). Raises ERR_OS_FILE_FAILURE (ERR_OS_NO_SPACE for a full disk).
void fzr_copy_file(const char *szSrc, const char *szDest);
