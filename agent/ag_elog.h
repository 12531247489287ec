// The agent error log.
//
// Time-stamped lines "YYYY-MM-DD, HH:MM:SS, message" go to standard output
// and, once AGElogInit has opened the log, to the log file, both under the
// spin lock g_spinWriteElog so that lines of different threads never
// interleave.  The log stays open for the rest of the process.  The caller
// chooses the log's path.
#pragma once

#include <cstdio>

#include "os/types.h"

// The open log file (append mode), or null while no log is open.  The engine
// error registry writes its own messages through the same handle.
extern FILE *g_hElogFile;
// Serialises the time-stamped lines.
extern Uint32_t g_spinWriteElog;

// Opens (creating with mode 0600, and its missing folders with 0700) the log
// at szPath for appending, writes the banner of 64 asterisks and the line
// "Agent elog init succeed!".  FALSE (errno set) when the file cannot be
// opened: the last component is never followed as a symbolic link, and only
// a regular file is taken (a pipe or device at the path is refused without
// blocking).
Bool_t AGElogInit(const char *szPath);

// Appends szText and a line end to the log file alone (no time stamp, no
// lock); nothing when the log is closed or the text null or empty.
void AGWriteElogFile(const char *szText);

// A time-stamped line holding szText, followed by an empty line.
void AGWriteAuditInfo(const char *szText);

// One time-stamped line; only szFormat is interpreted, so a '%' inside an
// argument is printed unchanged.  Nothing for a null format.
void write_elog_file(const char *szFormat, ...) __attribute__((format(printf, 1, 2)));
