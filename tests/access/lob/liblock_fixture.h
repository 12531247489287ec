// The world of the large-object index page tests: one page image in
// memory that the transaction stand-in (tests/access/index/txn_standin.h)
// names, the page kind's redo appliers and undo operations registered, and
// transactions the test begins and commits.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "access/lob_liblock.h"
#include "os/bytes.h"
#include "tests/access/index/txn_standin.h"

struct alignas(16) Page {
    Uint8_t b[PAGE_SIZE_DATA];
    PageP_t p() { return (PageP_t)b; }
};

inline PageIdPart_t Pid(Uint64_t v)
{
    PageIdPart_t p;
    p.QuadPart = v;
    return p;
}

class LobIndexPageEnv : public testing::Test {
protected:
    // The stand-in installed naming the page lwPageId, the appliers and
    // undo operations registered, every byte of the image byFill and its
    // page sequence lwSeq.
    void StartPage(Uint64_t lwPageId, Uint8_t byFill, Uint64_t lwSeq)
    {
        w.install();
        w.pageId = Pid(lwPageId);
        LIBlockRegisterRedoAppliers();
        LIBlockRegisterUndoOps();
        memset(pg.b, byFill, sizeof(pg.b));
        kv_put_le64(pg.b + 8, lwSeq);
    }

    // A transaction at the current change number.
    AcXid_t Begin()
    {
        AcXid_t a = w.begin(nextXid, nextPhy, w.sysScn);
        nextXid += 0x10000;
        nextPhy += 1;
        return a;
    }
    void Commit(AcXid_t a)
    {
        w.sysScn.dwScnBase += 3;
        w.commit(a.dwQuadPart, w.sysScn);
        w.sysScn.dwScnBase += 1;
    }
    SnapshotDescP_t Snap(AcXid_t a) { return &w.txns[a.dwQuadPart].snap; }

    standin::World w;
    Page pg;
    Uint32_t nextXid = 0x00010001;
    Uint64_t nextPhy = 0x100000001ull;
};
