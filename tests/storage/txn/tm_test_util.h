// Shared fixture of the transaction-manager tests: the manager started with
// a stand-in lock list (row-waiter queue only) behind its services, engine
// threads run through the platform, and a reader of transaction redo
// records written from the record layout alone.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"
#include "src/storage/txn/txn.h"

namespace tmtest {

// ---- the lock-list stand-in: a transaction's thread and its row waiters

struct StandinList {
    Thread_t dwThread = 0;
    AcXid_t aXid{};
    // The waiters' queue: a waiter links itself while the master may be
    // ending, so both sides take the list's lock.
    std::mutex mtx;
    LockListWaiterP_t pFirst = nullptr;
    LockListWaiterP_t pRear = nullptr;
};

inline std::atomic<int> &LiveLists()
{
    static std::atomic<int> n{0};
    return n;
}

inline LockListP_t InitList(AcXid_t aXid)
{
    StandinList *p = new StandinList;
    p->dwThread = OSGetCurrentThreadId();
    p->aXid = aXid;
    LiveLists()++;
    return reinterpret_cast<LockListP_t>(p);
}

inline Bool_t ReleaseList(LockListP_t pList)
{
    StandinList *p = reinterpret_cast<StandinList *>(pList);
    // Read each waiter's fields before waking it: its record lives on its
    // stack and ends with its wait.
    std::unique_lock<std::mutex> lk(p->mtx);
    for (LockListWaiterP_t w = p->pFirst; w != nullptr;) {
        LockListWaiterP_t pNext = w->pNext;
        Thread_t t = w->dwThreadId;
        SemaP_t s = w->pSema;
        OSWaitOffThread(t);
        OSSignalSema(s, FALSE);
        w = pNext;
    }
    lk.unlock();
    delete p;
    LiveLists()--;
    return TRUE;
}

inline Bool_t RowWaiting(LockListP_t pList, LockListWaiterP_t pWaiter)
{
    StandinList *p = reinterpret_cast<StandinList *>(pList);
    ThreadInfoP_t self = OSGetCurrentThreadInfo();
    pWaiter->pSema = &self->sSema;
    pWaiter->dwThreadId = self->dwThreadId;
    pWaiter->pNext = nullptr;
    // Linked in the same hold as the wait-for entry, so a master that sees
    // the wait also finds the waiter to wake.
    std::lock_guard<std::mutex> lk(p->mtx);
    if (!OSWaitOnThread(self->dwThreadId, p->dwThread, 0))
        return FALSE;
    if (p->pRear == nullptr)
        p->pFirst = pWaiter;
    else
        p->pRear->pNext = pWaiter;
    p->pRear = pWaiter;
    return TRUE;
}

inline void RemoveWaiter(LockListP_t pList, LockListWaiterP_t pWaiter)
{
    StandinList *p = reinterpret_cast<StandinList *>(pList);
    std::lock_guard<std::mutex> lk(p->mtx);
    LockListWaiterP_t prev = nullptr;
    for (LockListWaiterP_t w = p->pFirst; w != nullptr; prev = w, w = w->pNext) {
        if (w->dwThreadId == pWaiter->dwThreadId) {
            OSWaitOffThread(w->dwThreadId);
            (prev == nullptr ? p->pFirst : prev->pNext) = w->pNext;
            if (p->pRear == w)
                p->pRear = prev;
            return;
        }
    }
}

inline Bool_t WaitSema(SemaP_t pSema, Thread_t dwFor, Count64_t lwCount)
{
    while (!OSTimedWaitSemaEx(pSema, SEMA_LM_SUSPEND_ON_LOCK, 5000, dwFor, lwCount)) {
    }
    return TRUE;
}

inline TMServices_t StandinServices()
{
    TMServices_t s = {};
    s.pfnInitLockList = InitList;
    s.pfnReleaseLockList = ReleaseList;
    s.pfnRowLockWaiting = RowWaiting;
    s.pfnRemoveRowWaiter = RemoveWaiter;
    s.pfnLockWaitSema = WaitSema;
    // No buffer pool runs under these tests: a checkpoint has nothing to
    // write.
    s.pfnFlushAll = [](void) -> Bool_t { return TRUE; };
    return s;
}

// ---- engine threads

// Runs fn(i) on n engine threads and waits for them all.
inline void RunThreads(int n, const std::function<void(int)> &fn)
{
    struct Arg {
        const std::function<void(int)> *pFn;
        int i;
    };
    std::vector<Arg> args(n);
    std::vector<Thread_t> ids(n);
    for (int i = 0; i < n; ++i) {
        args[i] = Arg{&fn, i};
        ids[i] = OSCreateThread(
            [](void *p) -> void * {
                Arg *a = static_cast<Arg *>(p);
                (*a->pFn)(a->i);
                return nullptr;
            },
            &args[i], 0, "tm_test_worker");
        ASSERT_NE(ids[i], 0);
    }
    for (int i = 0; i < n; ++i)
        OSWaitThreadToFinish(ids[i]);
}

// ---- the record reader (from the layout alone)

struct Vector {
    uint32_t dwPage = 0;
    uint16_t wFile = 0;
    uint8_t byType = 0;
    std::vector<uint8_t> content;
};

struct Record {
    uint64_t lsn = 0;
    uint8_t byStatus = 0;
    uint32_t dwSeq = 0;
    uint32_t dwXid = 0;
    uint64_t lwPXid = 0;
    std::vector<Vector> vectors;
};

// Decodes one transaction redo record; false when its lengths do not tile.
inline bool ParseRecord(uint64_t lsn, const std::vector<uint8_t> &d, Record *pr, std::string *pWhy)
{
    if (d.size() < 24) {
        *pWhy = "record shorter than its header";
        return false;
    }
    pr->lsn = lsn;
    pr->byStatus = d[0];
    uint32_t dwTotal = kv_get_le32(d.data() + 4);
    pr->dwSeq = kv_get_le32(d.data() + 8);
    pr->dwXid = kv_get_le32(d.data() + 12);
    pr->lwPXid = kv_get_le64(d.data() + 16);
    if (dwTotal != d.size() - 24) {
        *pWhy = "total " + std::to_string(dwTotal) + " for " + std::to_string(d.size() - 24) + " bytes";
        return false;
    }
    size_t off = 24;
    while (off < d.size()) {
        if (d.size() - off < 9) {
            *pWhy = "vector head past the end";
            return false;
        }
        Vector v;
        v.dwPage = kv_get_le32(d.data() + off);
        v.wFile = kv_get_le16(d.data() + off + 4);
        uint16_t w = kv_get_le16(d.data() + off + 6);
        v.byType = d[off + 8];
        if (d.size() - off - 9 < w) {
            *pWhy = "vector content past the end";
            return false;
        }
        v.content.assign(d.begin() + off + 9, d.begin() + off + 9 + w);
        pr->vectors.push_back(v);
        off += 9 + w;
    }
    return true;
}

} // namespace tmtest
