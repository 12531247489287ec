// Running-server notifications of an online backup: the connection to the
// database server on the local host, the four statements that mark the
// backup's begin and end and read the change number and log position, and
// the switch of archive mode.
//
// Each function raises an agent error on failure (agent/ag_error.h); the
// statement's result is cleared on every path.  A connection made here waits
// for the server at most CTRL_NOTIFY_CONNECT_TIMEOUT_S at start-up and
// CTRL_NOTIFY_QUERY_TIMEOUT_MS per statement, and gives up at once when the
// backup is cancelled (the cancel flag is the client library's cancel hook).
#pragma once

#include "os/types.h"
#include "client/flq.h"

#define CTRL_NOTIFY_CONNECT_TIMEOUT_S 60
#define CTRL_NOTIFY_QUERY_TIMEOUT_MS 600000
// Longest connection string, as the command has always built it.
#define CTRL_NOTIFY_CONNINFO_MAXLEN 1022

// The connection string "hostaddr=127.0.0.1 port=... user=... password=...
// dbname=... connect_timeout=...": every value single-quoted with quotes and
// backslashes escaped, the database name in double quotes inside (its case
// kept), an unset password empty.  False when it would be longer than
// CTRL_NOTIFY_CONNINFO_MAXLEN characters; szOut is then empty.
Bool_t ctrl_notify_conninfo(const char *szPort, const char *szUser, const char *szPassword,
                            const char *szDatabase, char *szOut, Uint32_t dwOutSize);

// Connects to the running server; raises ERR_FZR_DATABASE_CONN_FAILURE when
// the string cannot be built or the connection is not ready (the library's
// text goes to the agent log).  The caller finishes the connection.
ZQconn *ctrl_notify_connect(const char *szPort, const char *szUser, const char *szPassword,
                            const char *szDatabase);

// "select online_backup_begin()": the begin LSN.  ERR_FZR_BEGIN_BACKUP_FAILURE
// with the connection's error text when the answer is not rows or its value
// is not a decimal number; a missing row or field reads as 0.
Lsn_t notify_begin_backup(ZQconn *pConn);
// "select online_backup_current_scn()": the change number (as above).
Uint64_t notify_begin_backup_scn(ZQconn *pConn);
// "select online_backup_end()", or with bCurrent "select
// online_backup_current_lsn()": the LSN; ERR_FZR_END_BACKUP_FAILURE.
Lsn_t notify_end_backup(ZQconn *pConn, Bool_t bCurrent);

// "alter database archivelog": ERR_FZR_AUTO_ARCHIVE_FAILURE unless the
// answer is command ok.
void ctrl_notify_archivelog(ZQconn *pConn);
// "alter database noarchivelog": ERR_FZR_AUTO_NOARCHIVE_FAILURE likewise.
void ctrl_notify_noarchivelog(ZQconn *pConn);

// Makes the backup's cancel flag the client library's cancel hook.
void ctrl_notify_install_cancel_hook(void);
