// The lock-manager tests' world: the platform started with the storage
// manager's attach (so every engine thread has its holder pool), the lock
// manager started, and a small stand-in for the transaction slots that
// lends lock lists and counts holders per tag type in place of the
// transaction manager's slots (lm_set_txn_hooks).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"
#include "src/storage/lock/lm_internal.h"
#include "src/storage/sm_attach.h"
#include "src/storage/sm_threadvar.h"
#include "src/storage/txn/txn_services.h"

namespace lmtest {

constexpr int kSlots = 256;

struct Slot {
    std::atomic<LockListP_t> pList{nullptr};
    std::atomic<Uint16_t> wWrap{0};
    std::atomic<Int64_t> aCount[3];
};

inline Slot *Slots()
{
    static Slot s[kSlots];
    return s;
}

inline LockListP_t LockListOf(AcXid_t aXid)
{
    if (aXid.wBaseValue >= kSlots)
        return nullptr;
    Slot &s = Slots()[aXid.wBaseValue];
    if (s.wWrap.load() != aXid.wWrapValue)
        return nullptr;
    return s.pList.load();
}

inline void CountUp(AcXid_t aXid, Mode32_t dwType)
{
    if (dwType < 3)
        Slots()[aXid.wBaseValue].aCount[dwType]++;
}

inline void CountDown(AcXid_t aXid, Mode32_t dwType)
{
    if (dwType < 3)
        Slots()[aXid.wBaseValue].aCount[dwType]--;
}

// A transaction of the calling thread in a given slot: starts with a lock
// list, ends by taking the list off its slot and releasing it.
class Txn {
public:
    explicit Txn(Uint16_t wSlot)
    {
        Slot &s = Slots()[wSlot];
        aXid_.wBaseValue = wSlot;
        aXid_.wWrapValue = (Uint16_t)(s.wWrap.load() + 1);
        LockListP_t p = lm_txn_init_locklist(aXid_);
        EXPECT_NE(p, nullptr);
        for (auto &c : s.aCount)
            c = 0;
        s.pList.store(p);
        s.wWrap.store(aXid_.wWrapValue);
    }
    ~Txn() { End(); }
    void End()
    {
        if (ended_)
            return;
        ended_ = true;
        Slot &s = Slots()[aXid_.wBaseValue];
        LockListP_t p = s.pList.exchange(nullptr);
        EXPECT_TRUE(lm_release_locklist(p));
    }
    AcXid_t Id() const { return aXid_; }
    LockListP_t List() const { return Slots()[aXid_.wBaseValue].pList.load(); }
    Int64_t Count(Mode32_t t) const { return Slots()[aXid_.wBaseValue].aCount[t].load(); }
    Bool_t Lock(const LockTag_t &tag, Mode_t mode, Bool_t bWait = TRUE)
    {
        return lm_lock_acquire(aXid_, &tag, mode, bWait);
    }
    Bool_t Unlock(const LockTag_t &tag) { return lm_release_lock_holder(aXid_, &tag); }

private:
    AcXid_t aXid_{};
    bool ended_ = false;
};

// A tag in a bucket of choice: relation tags land in bucket field1 & 1023.
inline LockTag_t Rel(Id32_t oid)
{
    return lm_relation_tag(oid);
}

// The lock of a tag in the hash, or NULL.
inline LockP_t FindLock(const LockTag_t &tag)
{
    LockHashEntryP_t e = &Lock_g_pHashTable[lm_tag_bucket(&tag)];
    OSMutexHolder hold(&e->spinLock, TRUE, "test");
    for (LockP_t p = e->pLock; p != nullptr; p = p->pNext) {
        if (lm_tag_equal(&p->lockTag, &tag))
            return p;
    }
    return nullptr;
}

// The holders of a lock, counted.
inline int HolderCount(LockP_t pLock)
{
    LockHashEntryP_t e = &Lock_g_pHashTable[pLock->dwHashIndex];
    OSMutexHolder hold(&e->spinLock, TRUE, "test");
    int n = 0;
    for (LockListHolderP_t h = pLock->pHolder; h != nullptr; h = h->pLockHolderNext)
        n++;
    return n;
}

inline LockHolderFreePoolP_t MyPool()
{
    return (LockHolderFreePoolP_t)SMVars()->pLockFreePool;
}

// An engine thread running a function; Join waits for its end (and so for
// its detach).
class EngineThread {
public:
    explicit EngineThread(std::function<void()> fn, const char *szName = "lm_test") : fn_(std::move(fn))
    {
        id_ = OSCreateThread(&EngineThread::Body, this, 0, szName);
        EXPECT_NE(id_, 0);
    }
    ~EngineThread() { Join(); }
    void Join()
    {
        if (id_ != 0) {
            OSWaitThreadToFinish(id_);
            id_ = 0;
        }
    }
    Thread_t Id() const { return id_; }
    bool Done() const { return done_.load(); }

private:
    static void *Body(void *p)
    {
        EngineThread *self = static_cast<EngineThread *>(p);
        self->fn_();
        self->done_.store(true);
        return nullptr;
    }
    std::function<void()> fn_;
    Thread_t id_ = 0;
    std::atomic<bool> done_{false};
};

// Waits up to about 5 s for a condition.
inline bool WaitFor(const std::function<bool()> &cond)
{
    for (int i = 0; i < 5000; i++) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}

// The thread of an engine thread id is asleep in a lock wait.
inline bool IsWaiting(Thread_t id)
{
    ThreadInfoP_t p = os_thread_info(id);
    return p != nullptr && os_thread_status(p) == TS_WAITING_SEMA;
}

// The platform with every engine thread's pool made by its attach.
class LockPlatform : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The lock manager behind the transaction manager's services, so
        // that TMAttach gives every engine thread its pool.
        TMServices_t svc{};
        lm_fill_tm_services(&svc);
        // No data files here: a checkpoint has nothing to write.
        svc.pfnFlushAll = [](void) -> Bool_t { return TRUE; };
        TMSetServices(&svc);
        SMResetAttachTable();
        SMInstallThreadHooks();
        ASSERT_TRUE(OSInitialize());
    }
    static void TearDownTestSuite()
    {
        OSDestroy();
        TMSetServices(nullptr);
    }
};

// The lock manager started, with the slot stand-in behind its hooks.
class LockWorld : public LockPlatform {
protected:
    void SetUp() override
    {
        LMTxnHooks_t h{LockListOf, CountUp, CountDown};
        lm_set_txn_hooks(&h);
        ASSERT_TRUE(lm_lock_startup());
        ASSERT_NE(lm_my_pool(), nullptr) << "the main thread's attach made its pool";
        // The pool's holders of the previous start-up are dropped by then.
        holders_before_ = lm_live_holders();
        ELOGClearLastError();
    }
    void TearDown() override
    {
        lm_set_wait_slice(0, nullptr);
        lm_lock_shutdown();
        lm_set_txn_hooks(nullptr);
    }
    Count64_t holders_before_ = 0;
};

} // namespace lmtest
