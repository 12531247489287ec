// The start of the workload tools (kv_load, kv_dump, the heap benchmark):
// the platform starts as kuvat starts it, so a thread the engine starts
// inside a tool (an undo worker, a redo worker, a direct-path flusher)
// attaches to the storage manager and holds a lock pool, as the main thread
// does.
#include <gtest/gtest.h>

#include <string>

#include "access/hot.h"
#include "src/os/os_thread.h"
#include "src/storage/lock/lm.h"
#include "src/storage/sm_threadvar.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"
#include "tools/kv_load/kvl_db.h"

namespace {

struct Probe {
    bool bPool = false;
    bool bBegun = false;
    bool bLocked = false;
};

// What an engine thread of the tool can do: begin a transaction and lock
// a table in it.
void *probe_thread(void *pArg)
{
    Probe *p = static_cast<Probe *>(pArg);
    SMThreadVarP_t v = SMVars();
    p->bPool = v != nullptr && v->pLockFreePool != nullptr;
    const AcXid_t a = kvl::Begin();
    p->bBegun = a.dwQuadPart != INVALID_ACXID;
    if (p->bBegun) {
        p->bLocked = TMLockSegment(a, 0x4242, HOT_LOCK_ROW_CHANGE) != FALSE;
        (void)TMCommitTransactionFunc(a);
    }
    return nullptr;
}

TEST(KvlStart, ThreadsTheEngineStartsInAToolTakeLocks)
{
    TempHome home{"kvlstart"};
    DbMakerSpec s;
    s.strHome = home.Path();
    s.strName = "KVS";
    s.bEngine = true;
    DbMakerResult db;
    std::string e;
    ASSERT_TRUE(DbMakeDatabase(s, &db, &e)) << e;

    ASSERT_TRUE(kvl::Start());
    ASSERT_TRUE(kvl::Open(db.strCtrlFile, &e)) << e;
    Probe p;
    const Thread_t t = OSCreateThread(probe_thread, &p, 0, "kvl_start_probe");
    ASSERT_NE(t, (Thread_t)0);
    OSWaitThreadToFinish(t);
    kvl::Stop();
    EXPECT_TRUE(p.bPool) << "the thread has no lock pool";
    EXPECT_TRUE(p.bBegun);
    EXPECT_TRUE(p.bLocked);
}

} // namespace
