// Memory quota: pages taken from the system by the chunk maps.
//
// Below the soft limit every request is granted.  Between the soft and the
// hard limit only one thread at a time (the holder of the right to grow) is
// granted; others sleep 1 s and retry up to DB_CFG_MEMQUOTA_TIMEOUT times.
// A request that would reach the hard limit fails and marks the requesting
// thread's group as failed; later requests of that group fail at once until
// the group is assigned again.  Amounts are in 8192-byte pages.
#pragma once

#include "os/types.h"

#define MQU_MAX_GROUPS 1024

extern Size64_t DB_CFG_MEMQUOTA_SOFTLIMIT; // 0xFFFFFFFF
extern Size64_t DB_CFG_MEMQUOTA_HARDLIMIT; // 0x2FFFFFFFF
extern Count_t DB_CFG_MEMQUOTA_TIMEOUT;    // 3

typedef struct tagThreadGroup_t {
    Bool8_t byInUse;
    Bool8_t byAllocFailed;
} ThreadGroup_t;

void mqu_init(void);
void mqu_destroy(void);
Bool_t mqu_acquire_memquota(Size_t dwSize);
void mqu_release_memquota(Size_t dwSize);
Id_t mqu_assign_group(void);
void mqu_deassign_group(Id_t dwGroupId);
void mqu_register_group(Id_t dwGroupId);

// Read-only views for reports and tests.
Size64_t mqu_current_quota(void);
Id_t mqu_current_holder(void);
Bool_t mqu_group_failed(Id_t dwGroupId);
