// Spin locks, read-write spin locks and atomic counters of the agent
// library, each on one 32-bit word and free of any per-thread state.
//
//   spin lock        0 free, 1 held; no owner: any thread may release it
//   read-write lock  0 free, 1..0xFFFFFFFE shared holders, 0xFFFFFFFF one
//                    exclusive holder; no preference for writers
//
// An acquire tries 4000 times, then sleeps 10 ms between further tries; it
// never gives up.  Neither lock is fair or re-entrant.  Every
// compare-and-swap and atomic add is sequentially consistent; releases are
// stores with release ordering.
#pragma once

#include "os/types.h"

typedef Uint32_t MyOSSpinLock_t;
typedef Uint32_t MyOSRWLock_t;

#define MYOS_SPIN_TRIES 4000
#define MYOS_SPIN_SLEEP_MS 10
#define MYOS_RWLOCK_EXCLUSIVE 0xFFFFFFFFu
#define MYOS_RWLOCK_SHARED_AMOUNT 1
#define MYOS_RWLOCK_EXCLUSIVE_AMOUNT (-1)

void MyOSInitializeSpinLock(MyOSSpinLock_t *pLock);
void MyOSDestroySpinLock(MyOSSpinLock_t *pLock);
void MyOSAcquireSpinLock(MyOSSpinLock_t *pLock);
Bool_t MyOSTryAcquireSpinLock(MyOSSpinLock_t *pLock);
void MyOSReleaseSpinLock(MyOSSpinLock_t *pLock);

void MyOSInitializeRWLock(MyOSRWLock_t *pLock);
void MyOSDestroyRWLock(MyOSRWLock_t *pLock);
// dwAmount 1 takes a shared hold, -1 an exclusive one.
void MyOSAcquireRWLock(MyOSRWLock_t *pLock, Int32_t dwAmount);
Bool_t MyOSTryAcquireRWLock(MyOSRWLock_t *pLock, Int32_t dwAmount);
void MyOSReleaseRWLock(MyOSRWLock_t *pLock);

// Atomically add 1 / subtract 1; return the new value.
Int32_t MyOSAtomicInc(Int32_t *pCounter);
Int32_t MyOSAtomicDec(Int32_t *pCounter);

// Building blocks: compare-and-swap returning the value found, and atomic
// add returning the new value.
Uint32_t os_cas(Uint32_t *pWord, Uint32_t dwOld, Uint32_t dwNew);
void os_add(Int32_t *pWord, Int32_t dwAmount);
Int32_t atomic_add_return(Int32_t dwAmount, Int32_t *pWord);

// A holder that releases the spin lock when it goes out of scope, so an
// unwinding raise cannot leave the lock held.
class MyOSSpinLockHolder {
public:
    explicit MyOSSpinLockHolder(MyOSSpinLock_t *pLock) : m_pLock(pLock) { MyOSAcquireSpinLock(m_pLock); }
    ~MyOSSpinLockHolder() { MyOSReleaseSpinLock(m_pLock); }
    MyOSSpinLockHolder(const MyOSSpinLockHolder &) = delete;
    MyOSSpinLockHolder &operator=(const MyOSSpinLockHolder &) = delete;

private:
    MyOSSpinLock_t *m_pLock;
};
