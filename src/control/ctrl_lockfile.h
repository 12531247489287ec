// Database lock file: one file per database that gives a backup of a stopped
// database, a restore, or the running server the database to itself.
//
// Path: "%s/admin/%s.db" (home, database), or "%sadmin/%s.db" when the home
// ends with a slash; at most 99 characters (a longer path is refused, never
// cut).
//
// Content:
//   written by this command  the owner's process id in decimal, no line end,
//                            file mode 0600
//   written by the server    the process id, ":" and a status number
//                            (for example "4242:10" while it runs)
// Both begin with the owner's process id.
//
// Taking the lock creates the file exclusively.  A file whose owner is gone
// (the liveness probe answers "no such process") is stale: it is removed
// and the creation retried, at most 102 creations in all.  A live owner, an
// owner the probe may not signal (EPERM: another user's live process), this
// very process, or a file that does not begin with a number above 0 holds
// the lock.  Removing a stale file happens under an exclusive flock on the
// admin folder and only when the path still names the very file judged
// stale (same device and inode, kept alive by the open descriptor), so a
// lock created in its place meanwhile by another run is never removed.
//
// The lock functions never raise: they return FALSE and leave errno for the
// caller (ENOSPC when the process id could not be written; the file is then
// removed).
#pragma once

#include "os/types.h"

// Longest lock path formatted (characters, terminator not counted).
#define TCOP_LOCKPATH_MAXLEN 99

// TRUE when this thread now holds the lock of the database.
Bool_t TCOPLockDB(const char *szDatabaseName);
// TRUE when the file at szPath was created and holds this process's id.
Bool_t tcop_create_lockfile(const char *szPath);
// Removes the file at szPath; nothing for a null path.
void tcop_unlink_lockfile(const char *szPath);
// Removes the lock file this thread holds (when it still names this
// process) and forgets it.
void TCOPUnlockDB(void);
void ReleaseDBLock(void);
// TRUE when the database counts as running: its lock cannot be taken.  With
// bRelease a lock taken for the test is given back at once; without it the
// caller keeps holding it until ReleaseDBLock.
Bool_t GetDBRunState(const char *szDatabaseName, Bool_t bRelease);

// The lock path this thread holds, "" when none (for tests and messages).
const char *TCOPGetLockPath(void);
// Formats the lock path of a database under szHome into szOut (at least
// TCOP_LOCKPATH_MAXLEN + 2 bytes); FALSE when it would be longer than
// TCOP_LOCKPATH_MAXLEN characters or an argument is missing.
Bool_t TCOPFormatLockPath(const char *szHome, const char *szDatabaseName, char *szOut, Uint32_t dwOutSize);
