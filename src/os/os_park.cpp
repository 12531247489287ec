// Parking of lock waiters on futex words. See os_park.h.
#include "src/os/os_park.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

struct alignas(64) OSParkSlot {
    std::atomic<Int32_t> nWaiters{0};
    // The futex word: bumped by every wake that found a waiter armed.
    std::atomic<Uint32_t> dwSeq{0};
    // 1 once a waiter has read dwSeq and may sleep on it; the wake that
    // takes it back to 0 bumps dwSeq. While it is 0, every waiter that armed
    // it read dwSeq before a bump that is done or under way, so its sleep
    // ends without another futex call: releases in a row make one call, not
    // one each.
    std::atomic<Uint32_t> dwArmed{0};
};

static_assert(sizeof(std::atomic<Uint32_t>) == sizeof(Uint32_t), "a futex word is a plain 32-bit word");

namespace {

constexpr size_t kParkSlots = 512;
OSParkSlot g_aParkSlots[kParkSlots];

long park_futex(std::atomic<Uint32_t> *pWord, int op, Uint32_t dwVal, const struct timespec *pTimeout)
{
    return syscall(SYS_futex, reinterpret_cast<Uint32_t *>(pWord), op, dwVal, pTimeout, nullptr, 0);
}

} // namespace

OSParkSlot *os_park_slot(const volatile void *pWord)
{
    // Lock words are at least 4-byte aligned and often 16 bytes apart.
    const uintptr_t a = reinterpret_cast<uintptr_t>(pWord);
    return &g_aParkSlots[((a >> 4) ^ (a >> 13)) % kParkSlots];
}

Uint32_t os_park_enter(OSParkSlot *pSlot)
{
    pSlot->nWaiters.fetch_add(1, std::memory_order_seq_cst);
    const Uint32_t dwSeq = pSlot->dwSeq.load(std::memory_order_seq_cst);
    // Armed after the reading: the wake that takes this arming back bumps
    // the sequence afterwards, past what this waiter read, so its sleep
    // ends.
    pSlot->dwArmed.store(1, std::memory_order_seq_cst);
    return dwSeq;
}

void os_park_sleep(OSParkSlot *pSlot, Uint32_t dwSeq, Count_t dwTimeoutMs)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(dwTimeoutMs / 1000);
    ts.tv_nsec = (long)(dwTimeoutMs % 1000) * 1000000L;
    // EAGAIN (the sequence moved), EINTR and ETIMEDOUT all mean: look at
    // the lock word again.
    (void)park_futex(&pSlot->dwSeq, FUTEX_WAIT_PRIVATE, dwSeq, &ts);
}

void os_park_leave(OSParkSlot *pSlot)
{
    pSlot->nWaiters.fetch_sub(1, std::memory_order_seq_cst);
}

void os_park_wake(const volatile void *pWord)
{
    OSParkSlot *pSlot = os_park_slot(pWord);
    if (pSlot->nWaiters.load(std::memory_order_seq_cst) == 0)
        return;
    // Disarmed already: the wake that disarmed it bumps (or has bumped) the
    // sequence after the reading of every waiter that had armed it.
    if (pSlot->dwArmed.load(std::memory_order_seq_cst) == 0 ||
        pSlot->dwArmed.exchange(0, std::memory_order_seq_cst) == 0)
        return;
    pSlot->dwSeq.fetch_add(1, std::memory_order_seq_cst);
    (void)park_futex(&pSlot->dwSeq, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

Count32_t os_park_waiters(const volatile void *pWord)
{
    return (Count32_t)os_park_slot(pWord)->nWaiters.load(std::memory_order_seq_cst);
}
