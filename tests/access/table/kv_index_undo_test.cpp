// A transaction that made a table with its index and filled both, killed
// with SIGKILL after a checkpoint wrote its pages, is undone by the undo
// step after instance recovery: the index's changes are undone with the
// index's description found through the catalog, which the same
// transaction wrote. The table, its index and their catalog rows are gone;
// a table committed before keeps exactly its committed rows and its index
// agrees with it (kv_dump reads it both ways); the name can be used again.
#include <unistd.h>

#include "os/bytes.h"
#include "tests/access/table/kv_tools_env.h"
#include "tools/kv_load/kvl_table.h"

using namespace kvtest;

namespace {

class KvIndexUndo : public KvToolsEnv {};

// Inserts row id with value v into table t (and its index) in transaction
// a; "" or what failed.
std::string InsertRow(AcXid_t a, kvl::Table *t, Int64_t id, const std::string &v)
{
    std::string strText(4, '\0');
    kv_put_le32((Uint8_t *)strText.data(), (Uint32_t)(v.size() + 4));
    strText += v;
    Uint8_t aId[8];
    kv_put_le64(aId, (Uint64_t)id);
    Caddr_t as[2] = {(Caddr_t)aId, (Caddr_t)strText.data()};
    const TupId_t r = HOTInsertTuple(a.dwQuadPart, t->ptb, t->segs.get(), as);
    if (r == HEAP_ROWID_NONE)
        return kvl::EngineFailure("insert");
    Uint8_t aTid[8];
    kv_put_le64(aTid, r);
    Caddr_t ai[2] = {(Caddr_t)aId, (Caddr_t)aTid};
    if (HSIInsertTuple(a, t->pidx, t->idxSegs.get(), ai).QuadPart == BT_NO_ROOT)
        return kvl::EngineFailure("index insert");
    return "";
}

// The child: table "kept" with its index and 300 rows committed; then one
// transaction adds 300 rows to it and makes table "undone" with its index
// and 600 rows (leaf splits included), a checkpoint writes the pages of
// both, and the child waits to be killed.
int Child(const std::string &strCtrl)
{
    std::string e;
    if (!OSInitialize() || !kvl::Open(strCtrl, &e))
        return 2;
    const Id16_t wTs = kvl::UserTablespace();
    AcXid_t a = kvl::Begin();
    kvl::Table kept;
    if (!kvl::CreateTable(a, "kept", true, false, wTs, &e) || !kvl::FindTable(a, "kept", &kept, &e))
        return 3;
    for (Int64_t id = 1; id <= 300; id++)
        if (!InsertRow(a, &kept, id, Gen(200, id)).empty())
            return 4;
    if (!TMCommitTransactionFunc(a))
        return 5;
    a = kvl::Begin();
    kvl::Table undone;
    if (!kvl::FindTable(a, "kept", &kept, &e))
        return 6;
    for (Int64_t id = 301; id <= 600; id++)
        if (!InsertRow(a, &kept, id, Gen(200, id)).empty())
            return 7;
    if (!kvl::CreateTable(a, "undone", true, false, wTs, &e) || !kvl::FindTable(a, "undone", &undone, &e))
        return 8;
    for (Int64_t id = 1; id <= 600; id++)
        if (!InsertRow(a, &undone, id, Gen(300, -id)).empty())
            return 9;
    if (!SMForceCheckpoint())
        return 10;
    CrashChildStarted();
    for (;;)
        pause();
}

} // namespace

TEST_F(KvIndexUndo, AnUnfinishedTransactionThatMadeAnIndexIsUndoneAfterACrash)
{
    CrashRunOptions o;
    o.nRounds = 1;
    o.bWaitStarted = true;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = 0;
    Tables kept;
    for (Int64_t id = 1; id <= 300; id++)
        kept["kept"][id] = Gen(200, id);
    const std::string strFail = CrashRun([&](const CrashRound &) { return Child(db_.strCtrlFile); },
                                         [&](const CrashRound &r) -> std::string {
                                             if (!r.bKilled)
                                                 return "child ended with " + std::to_string(r.nExitStatus);
                                             ToolRun d = Dump();
                                             if (d.nStatus != 0)
                                                 return "kv_dump after the crash: " + d.strErr;
                                             if (d.strOut != DumpOf(kept))
                                                 return "after the undo the tables are\n" + d.strOut;
                                             return "";
                                         },
                                         o);
    ASSERT_EQ(strFail, "");
    // The name is free again and the committed table takes new rows.
    ToolRun r = Load("create undone index\nbegin\ninsert undone 7 x\ninsert kept 301 y\ncommit\n");
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    kept["kept"][301] = "y";
    kept["undone"][7] = "x";
    r = Dump();
    ASSERT_EQ(r.nStatus, 0) << r.strErr;
    EXPECT_EQ(r.strOut, DumpOf(kept));
}
