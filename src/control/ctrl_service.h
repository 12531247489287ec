// Service control: install and remove the agent's service, start, stop and
// query a database's service, and find the installation's default database.
//
// The service scripts are separate programs of the installation.  They are
// started as programs with an argument vector, never through a shell, and
// their exit status (0 for success) decides the result:
//   "<script dir>/fenlodb_<database>d"  start | stop | status
//   "<script dir>/fenloagentd"          stop | status
//   "<home>/bin/service.sh"             "for Linux", home (a backslash before
//                                       every slash), "agent", "fenloagentd"
//   "<home>/bin/killservice"            "for Linux", "agent", "fenloagentd"
// The script folder is "/etc/init.d" unless CtrlSetServiceScriptDir names
// another (tests use their own).  A database name that contains a slash, or
// a script path longer than 99 characters, is refused.
//
// Service states:
//   1 starting  2 running  3 stopping  4 stopped  9 undetermined
//   10 the server's lock file says 180 and its process is gone
//      (queryFenloService reports it as 4)
// Status numbers of the server's lock file ("<pid>:<status>") map to states:
//   10, 170 -> 2;  20, 30, 40, 60, 70, 150, 160 -> 1;
//   50, 80, 100, 110, 120, 130, 140 -> 3;  90 -> 4;  180 -> 10;  other -> 9.
#pragma once

#include "os/types.h"

#define FENLO_STATE_STARTING 1
#define FENLO_STATE_RUNNING 2
#define FENLO_STATE_STOPPING 3
#define FENLO_STATE_STOPPED 4
#define FENLO_STATE_UNDEFINED 9
#define FENLO_STATE_DEAD_180 10

// Sets the folder of the service scripts; null restores "/etc/init.d".
void CtrlSetServiceScriptDir(const char *szDir);
const char *CtrlGetServiceScriptDir(void);
// The script path the last start, stop or query used (m_sDBServiceName).
const char *CtrlGetServiceName(void);

Bool_t InstallService(void);
Bool_t RemoveService(void);
Bool_t startFenloService(const char *szDatabaseName);
Bool_t stopFenloService(const char *szDatabaseName);
Bool_t queryFenloService(Int32_t *pnState, const char *szDatabaseName);
Bool_t queryFenloDetailService(Int32_t *pnStatus, Bool_t bFlag);
Bool_t queryFenloStatus(Int32_t *pnState, const char *szDatabaseName);
Bool_t setFenloServiceStartType(void);
Bool_t askFenloServiceStartType(Int32_t *pnType);
Bool_t queryFenloDatabaseAndPort(char *szName, Uint32_t dwNameSize, Int32_t *pnPort);
Bool_t isDefaultDB(const char *szDatabaseName, Int32_t nReserved);

// The state of a lock-file status number (table above).
Int32_t CtrlStatusToState(Int32_t nStatus);
// Runs szProgram with the arguments (argv[0] is the program's path), waits
// for it and returns its exit status, or -1 when it could not be started or
// did not exit normally.
Int32_t CtrlRunProgram(const char *szProgram, const char *const *aszArgs, Int32_t nArgs);
