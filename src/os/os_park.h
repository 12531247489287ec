// Parking: where a thread that waits for a lock word sleeps until the
// word's holder releases it.
//
// A process-wide table of slots, chosen by the waited word's address,
// carries a waiter count and a wake sequence (the word a futex waits on).
// A waiter counts itself in (os_park_enter, which answers the sequence as
// it reads it and then arms the slot), checks the lock word once more,
// sleeps on the sequence (os_park_sleep: until a wake after that reading,
// or the timeout) and counts itself out (os_park_leave). A releaser stores
// the lock word first and then calls os_park_wake, which only reads the
// count when nobody waits, and only reads the flag while the slot is
// disarmed: the wake that disarmed it bumps the sequence after every
// reading made before the arming, so the futex call is made once for a
// run of releases, not once each. Both sides use sequentially consistent
// accesses, so either the waiter's check sees the release or the releaser
// sees the waiter armed and bumps the sequence (or one that disarmed it
// does): a wake-up is never lost, and a sleep that began before the bump
// returns at once. Words that share a slot wake each other's waiters,
// which then check their own word and sleep again: a spurious wake-up, never
// a missed one. The table lives for the process, so a lock word may go away
// while a thread still sleeps on its slot.
#pragma once

#include "os/types.h"

struct OSParkSlot;

// The slot of a lock word.
OSParkSlot *os_park_slot(const volatile void *pWord);
// Counts the caller in as a waiter; answers the wake sequence to sleep on.
Uint32_t os_park_enter(OSParkSlot *pSlot);
// Sleeps while the slot's wake sequence still reads dwSeq, at most
// dwTimeoutMs milliseconds.
void os_park_sleep(OSParkSlot *pSlot, Uint32_t dwSeq, Count_t dwTimeoutMs);
// Counts the caller out.
void os_park_leave(OSParkSlot *pSlot);
// Wakes every sleeper of the word's slot, when some are counted in and the
// slot is armed; called after the store that released the word.
void os_park_wake(const volatile void *pWord);
// Waiters counted in on the word's slot (for tests and reports).
Count32_t os_park_waiters(const volatile void *pWord);
