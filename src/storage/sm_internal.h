// State the storage manager's files share.
#pragma once

#include "os/types.h"
#include "src/storage/sm.h"

// The online-backup lock exists from start-up to shut-down.
void sm_online_backup_lock_init(void);
void sm_online_backup_lock_destroy(void);
// Records a facade failure: SMERR_GENERIC with the formatted message.
void sm_fail(const char *szFormat, ...) __attribute__((format(printf, 1, 2)));
// Registers the services the modules take from each other (redo appliers,
// the transaction manager's services); before the modules start.
void sm_install_services(void);

// The states a forward runs in, as a mask of SM_STATE_BIT(state).
#define SM_STATE_BIT(s) (1u << (s))
// TRUE when the engine state is one of dwStates; else records
// SMERR_GENERIC with the state and answers FALSE.
bool sm_state_allows(Uint32_t dwStates);
constexpr Uint32_t kSmNoDatabase = SM_STATE_BIT(SM_STATE_NOT_STARTED) | SM_STATE_BIT(SM_STATE_STARTED);
constexpr Uint32_t kSmMountedOrOpen = SM_STATE_BIT(SM_STATE_MOUNTED) | SM_STATE_BIT(SM_STATE_OPEN);
constexpr Uint32_t kSmOpen = SM_STATE_BIT(SM_STATE_OPEN);
// The test-only fault hook of the lifecycle (sm.h's SMInjectStepFault):
// TRUE, with SMERR_GENERIC recorded, when step nStep of the lifecycle
// call that leads to dwTarget is to fail; the hook then disarms.
bool sm_step_faulted(Mode_t dwTarget, int nStep);
