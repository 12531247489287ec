// Where the agent error log may be written.
//
// The log is appended to whatever file the operator names with -e, so a
// careless or hostile -e must not make kuvat write into a file that is not
// its own.  A log target is refused when:
//   - something other than a regular file is at the path (a folder, a named
//     pipe such as a result pipe, a device, a socket, a symbolic link);
//   - its folder is the product home's admin/ or agent/ folder (the message
//     file, system.conf, lock files, agent.conf, lastlsn.dat, the pipes);
//   - it is the control file, a data file or a log file of a database that
//     the path configuration names (compared by device and inode, so another
//     path to the same file is caught too).
// The log itself is then opened without following a symbolic link
// (AGElogInit).
#pragma once

#include <string>

#include "os/types.h"

// TRUE when szLogPath may receive the log; otherwise FALSE with the reason
// (English) in *pstrReason.
Bool_t kv_log_target_allowed(const char *szHome, const char *szLogPath, std::string *pstrReason);

// The text of one argument as the log records it: control characters (a
// line feed could forge a log line) are written as \xNN.
std::string kv_log_escape(const char *szArg);
