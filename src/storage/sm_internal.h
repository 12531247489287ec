// State the storage manager's files share.
#pragma once

#include "os/types.h"

// The online-backup lock exists from start-up to shut-down.
void sm_online_backup_lock_init(void);
void sm_online_backup_lock_destroy(void);
// Records a facade failure: SMERR_GENERIC with the formatted message.
void sm_fail(const char *szFormat, ...) __attribute__((format(printf, 1, 2)));
// Registers the services the modules take from each other (redo appliers,
// the transaction manager's services); before the modules start.
void sm_install_services(void);
