// The entry point of kuvat: start-up order, the outermost try frame, the
// agent error log, the result pipe and the exit status.
#pragma once

#include <string>

#include "os/types.h"

// The whole run (main only calls it).  Returns the result code; the exit
// status the agent sees is its low 8 bits.
int kuvat_main(int argc, char **argv);

// SIGINT handler: stores 1 into the cancel flag, nothing else.
void fast_shutdown(int nSignal);

// Installs fast_shutdown for SIGINT (with SA_RESTART, so a system call that
// the signal interrupts goes on) and ignores SIGPIPE (a write to a pipe whose
// reader is gone fails with EPIPE instead of killing the run).
void kv_install_signals();

// Opens the agent error log: the -e path when given, else
// "%s/log/%s/agent_log.txt" (home, database; "%s/log/agent_log.txt" without
// a database name; "%slog/..." when the home ends with a slash).  A path over
// 1023 characters is refused with ERR_PAR_INVALID_PATH_PARSE; a missing home
// raises ERR_FZR_FENLO_HOME_FAILURE.  When the log cannot be opened,
// "Agent elog init failed!" is printed and the run goes on without it.
void agelog_init(const char *szLogPath, const char *szDatabaseName);

// The default log path; FALSE when it would be longer than 1023 characters.
Bool_t kv_default_log_path(const char *szHome, const char *szDatabaseName, std::string *pOut);

// The result pipe's path "%s/agent/%s"; FALSE when longer than 254
// characters.
Bool_t kv_result_pipe_path(const char *szHome, const char *szDatabaseName, std::string *pOut);

// The command line as written to the log: each argument and one blank, then
// a line feed; arguments carrying the password are left out.
std::string kv_logged_command_line(int argc, char **argv);
