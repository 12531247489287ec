/*
 * Exercises memory contexts, which form a tree and allocate from heaps, both for one thread and
 * shared by the whole process. The fixture gives tests a fresh thread tree, and the helpers create
 * children in it and read heap statistics to tell whether a heap was really touched. Deleting a
 * thread's context hands its heap to a small per-thread cache, from which a later creation takes
 * it, so many tests record heap handles before a delete and look for them in the cache afterwards.
 * Others cover the text reports, the saving of transaction contexts and concurrent use of a shared
 * context.
 */
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "src/os/os_heap.h"
#include "src/os/os_thread.h"
#include "tests/utils/mmgr/mcxt_test_env.h"

namespace {

// Reads the heap's allocation counter. A heap reset sets it back to zero, so callers use it both
// to show that an allocation reached the heap and that a reset did.
Uint64_t TotalAllocs(Handle_t hHeap)
{
    HeapStat_t stat;
    EXPECT_TRUE(OSGetHeapStat(hHeap, &stat));
    return stat.lwTotalAllocs;
}

// Makes a thread context with zero for all three size arguments. The parent owns the result:
// deleting the parent deletes it too, so several tests ignore the returned pointer.
MemoryContext NewChild(MemoryContext parent, const char *name)
{
    MemoryContext c = AllocSetContextCreate(parent, name, 0, 0, 0);
    EXPECT_NE(c, nullptr);
    return c;
}

// Splits at newlines without keeping them. A final newline adds no empty entry, so "a\nb\n" gives
// two lines.
std::vector<std::string> Lines(const char *text)
{
    std::vector<std::string> out;
    std::string s(text);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t nl = s.find('\n', pos);
        out.push_back(s.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

} // namespace

using MemoryContextTest = ThreadTreeTest;

TEST_F(MemoryContextTest, InitBuildsTopErrorAndConversionContexts)
{
    MemoryContext top = Top();
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(top->name, "gt_pTopMemoryContext");
    // The top context has no heap of its own but works on the thread's top heap.
    EXPECT_EQ(top->ContextHandle, UTVars()->hThreadTopHeap);
    EXPECT_EQ(UTVars()->pCurrentMemoryContext, top);
    // Newest child first.
    EXPECT_EQ(top->firstchild, UTVars()->pConvEncodingMemoryContext);
    // Children are put at the front of the list, so the conversion context coming first means that
    // it was made after the error context.
    EXPECT_EQ(top->firstchild->nextchild, UTVars()->pErrorContext);
    EXPECT_STREQ(UTVars()->pErrorContext->name, "gt_pErrorContext");
    EXPECT_STREQ(UTVars()->pConvEncodingMemoryContext->name, "gt_pConvEncodingMemoryContext");
    EXPECT_STREQ(OSGetHeapName(UTVars()->pErrorContext->ContextHandle), "gt_pErrorContext");
    ASSERT_NE(UTVars()->pchContextCache, nullptr);
    EXPECT_EQ(UTVars()->pchContextCache->dwSize, 0u);
}

TEST_F(MemoryContextTest, HeapCacheHoldsSixteenThenDropsAndReusesLastCached)
{
    std::vector<MemoryContext> contexts;
    // Seventeen contexts for a cache of sixteen: c0 to c14 fill 15 places, c15 takes the last one,
    // and c16 finds no room.
    for (int i = 0; i < 17; i++)
        contexts.push_back(NewChild(Top(), ("c" + std::to_string(i)).c_str()));
    for (int i = 0; i < 15; i++)
        MemoryContextDelete(contexts[i]);
    MemoryContextHandleCache cache = UTVars()->pchContextCache;
    ASSERT_EQ(cache->dwSize, 15u);

    // The handle is copied before the delete because the context must not be read afterwards.
    Handle_t hSixteenth = contexts[15]->ContextHandle;
    // Gives the heap a nonzero allocation count, so that the zero found after its reuse proves a
    // reset.
    ASSERT_NE(MemoryContextAlloc(contexts[15], 100), nullptr);
    MemoryContextDelete(contexts[15]);
    EXPECT_EQ(cache->dwSize, 16u);
    EXPECT_EQ(cache->ahContext[15], hSixteenth);

    Handle_t hSeventeenth = contexts[16]->ContextHandle;
    MemoryContextDelete(contexts[16]);
    EXPECT_EQ(cache->dwSize, 16u);
    for (Size_t i = 0; i < cache->dwSize; i++)
        EXPECT_NE(cache->ahContext[i], hSeventeenth);

    MemoryContext reused = NewChild(Top(), "reused");
    // The cache works as a stack: the heap stored last, from c15, is handed out first and its
    // place is freed.
    EXPECT_EQ(reused->ContextHandle, hSixteenth);
    EXPECT_EQ(cache->dwSize, 15u);
    EXPECT_EQ(TotalAllocs(reused->ContextHandle), 0u); // reset: statistics cleared
    // A cached heap keeps the name it was made with.
    EXPECT_STREQ(OSGetHeapName(reused->ContextHandle), "c15");
    EXPECT_TRUE(reused->isReset);
}

TEST_F(MemoryContextTest, ZeroSizeOnProcessWideContextFailsWithoutTouchingHeap)
{
    MemoryContext global = GlobalAllocSetContextCreate(GlobalTopMemoryContext, "zero-size", 0, 0, 0);
    ASSERT_NE(global, nullptr);
    Uint64_t before = TotalAllocs(global->ContextHandle);
    EXPECT_EQ(MemoryContextAlloc(global, 0), nullptr);
    EXPECT_EQ(ELOGGetLastError(), MMGR_ERR_GLOBAL_BAD_SIZE);
    // The maximum is itself refused, so the largest request that can succeed is smaller than
    // MMGR_MAX_ALLOC_SIZE.
    EXPECT_EQ(MemoryContextAlloc(global, MMGR_MAX_ALLOC_SIZE), nullptr);
    EXPECT_EQ(TotalAllocs(global->ContextHandle), before);
    // A refused request must not mark the context as used, or the next reset would work on a heap
    // that was never touched.
    EXPECT_TRUE(global->isReset);
    EXPECT_EQ(MemoryContextAllocSafe(global, 0), nullptr);
    GlobalMemoryContextDelete(global);
}

TEST_F(MemoryContextTest, ZeroSizeOnThreadContextIsRecordedAndStillAllocated)
{
    MemoryContext c = NewChild(Top(), "zero");
    // For a thread's context the bad size is only recorded. The request still goes to the heap, so
    // a non-null result does not mean that no error was set.
    void *p = MemoryContextAlloc(c, 0);
    EXPECT_EQ(ELOGGetLastError(), MMGR_ERR_BAD_SIZE);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(TotalAllocs(c->ContextHandle), 1u);
    EXPECT_FALSE(c->isReset);
    // Only the process-wide branch refuses at once.
    ELOGClearLastError();
    // The Safe variant refuses size zero on a thread's context too, and records the code otherwise
    // used for process-wide contexts.
    EXPECT_EQ(MemoryContextAllocSafe(c, 0), nullptr);
    EXPECT_EQ(ELOGGetLastError(), MMGR_ERR_GLOBAL_BAD_SIZE);
    MemoryContextDelete(c);
}

TEST_F(MemoryContextTest, DeleteRemovesSubtreeInPostOrderAndUnlinks)
{
    MemoryContext p = NewChild(Top(), "p");
    MemoryContext older = NewChild(p, "older");
    MemoryContext newer = NewChild(p, "newer");
    MemoryContext grand = NewChild(newer, "grand");
    // Handles are taken while the contexts still exist. After the delete they are the only way to
    // recognise the heaps in the cache.
    Handle_t hP = p->ContextHandle, hOlder = older->ContextHandle;
    Handle_t hNewer = newer->ContextHandle, hGrand = grand->ContextHandle;
    MemoryContext sibling = NewChild(Top(), "sibling"); // p is now in the middle of the list

    MemoryContextDelete(p);
    // Deleted heaps enter the cache in deletion order.
    MemoryContextHandleCache cache = UTVars()->pchContextCache;
    // Children go before their parent and the newest child goes first: grand, then newer, then
    // older, and p last.
    ASSERT_EQ(cache->dwSize, 4u);
    EXPECT_EQ(cache->ahContext[0], hGrand);
    EXPECT_EQ(cache->ahContext[1], hNewer);
    EXPECT_EQ(cache->ahContext[2], hOlder);
    EXPECT_EQ(cache->ahContext[3], hP);
    // The pointer p is only compared here, never followed, since its context is gone.
    for (MemoryContext c = Top()->firstchild; c != nullptr; c = c->nextchild)
        EXPECT_NE(c, p);
    EXPECT_EQ(Top()->firstchild, sibling);
    // With p taken out of the middle, its newer neighbour must point to the one behind it, or the
    // rest of the list would be lost.
    EXPECT_EQ(sibling->nextchild, UTVars()->pConvEncodingMemoryContext);

    // Deleting the only child takes the other path through the unlinking: the parent's firstchild
    // has to become null.
    MemoryContext only = NewChild(sibling, "only");
    MemoryContextDelete(only);
    EXPECT_EQ(sibling->firstchild, nullptr);
    MemoryContextDelete(sibling);
}

TEST_F(MemoryContextTest, ResetOfUntouchedContextDoesNotCallHeap)
{
    MemoryContext c = NewChild(Top(), "untouched");
    // Allocated behind the context's back: the context still counts as reset.
    void *p = OSAllocHeap(c->ContextHandle, 32);
    ASSERT_NE(p, nullptr);
    // The context never saw the allocation, so isReset is still true and the reset returns without
    // calling the heap. The count stays 1, and memory taken directly from the heap is not released
    // this way.
    MemoryContextReset(c);
    EXPECT_EQ(TotalAllocs(c->ContextHandle), 1u);

    ASSERT_NE(MemoryContextAlloc(c, 32), nullptr);
    EXPECT_FALSE(c->isReset);
    MemoryContextReset(c);
    EXPECT_EQ(TotalAllocs(c->ContextHandle), 0u);
    EXPECT_TRUE(c->isReset);
    MemoryContextDelete(c);
}

TEST_F(MemoryContextTest, ResetEmptiesWholeSubtreeAndKeepsTree)
{
    MemoryContext p = NewChild(Top(), "p");
    MemoryContext a = NewChild(p, "a");
    MemoryContext b = NewChild(a, "b");
    // Each context needs an allocation of its own, because a reset skips the heap of a context
    // still marked as reset and the checks below would then prove nothing.
    for (MemoryContext c : {p, a, b})
        ASSERT_NE(MemoryContextAlloc(c, 64), nullptr);
    MemoryContextReset(p);
    for (MemoryContext c : {p, a, b}) {
        EXPECT_TRUE(c->isReset);
        EXPECT_EQ(TotalAllocs(c->ContextHandle), 0u);
    }
    // A reset empties the heaps but keeps the contexts, so pointers to children stay usable,
    // unlike after MemoryContextResetAndDeleteChildren below.
    EXPECT_EQ(p->firstchild, a);
    EXPECT_EQ(a->firstchild, b);

    // Clears isReset again so that the next call has a real heap reset to do.
    ASSERT_NE(MemoryContextAlloc(p, 64), nullptr);
    MemoryContextResetAndDeleteChildren(p);
    EXPECT_EQ(p->firstchild, nullptr);
    EXPECT_TRUE(p->isReset);
    EXPECT_EQ(TotalAllocs(p->ContextHandle), 0u);
    MemoryContextDelete(p);
}

TEST_F(MemoryContextTest, AllocationHelpersAndOwnership)
{
    MemoryContext a = NewChild(Top(), "a");
    MemoryContext b = NewChild(Top(), "b");

    unsigned char *z = (unsigned char *)MemoryContextAllocZero(a, 37);
    ASSERT_NE(z, nullptr);
    for (int i = 0; i < 37; i++)
        EXPECT_EQ(z[i], 0);
    // Thirteen bytes are rounded up to two 8-byte words and both are zeroed. The second word
    // covers bytes 8 to 15, which is beyond the size asked for.
    Uint64_t *w = (Uint64_t *)MemoryContextAllocZeroAligned(a, 13);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w[0], 0u);
    EXPECT_EQ(w[1], 0u);

    char *s = MemoryContextStrdup(a, "kuvat");
    EXPECT_STREQ(s, "kuvat");
    EXPECT_TRUE(MemoryContextContains(a, s));
    EXPECT_FALSE(MemoryContextContains(b, s));
    EXPECT_FALSE(MemoryContextContains(a, nullptr));
    // Only the address returned by the allocation is recognised. A pointer into the middle of the
    // same chunk counts as not contained.
    EXPECT_FALSE(MemoryContextContains(a, s + 1));
    // The 6 is "kuvat" with its terminator. The chunk's space includes at least 16 bytes on top of
    // that, so it is not the usable size.
    EXPECT_GE(GetMemoryChunkSpace(s), 16u + 6u);

    // No context is passed: the enlarged chunk stays in the context of the old one, not in the
    // current one. The old pointer must not be used afterwards.
    char *grown = (char *)repalloc(s, 5000);
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "kuvat");
    EXPECT_TRUE(MemoryContextContains(a, grown));

    // The switch returns the previous context, which the caller keeps in order to switch back.
    MemoryContext old = MemoryContextSwitchTo(b);
    EXPECT_EQ(old, Top());
    EXPECT_EQ(MemoryContextSwitchTo(old), b);

    MemoryContextDelete(a);
    MemoryContextDelete(b);
}

TEST_F(MemoryContextTest, ContextSizeSumsSubtreeHeaps)
{
    MemoryContext p = NewChild(Top(), "p");
    MemoryContext c = NewChild(p, "c");
    ASSERT_NE(MemoryContextAlloc(p, 100), nullptr);
    ASSERT_NE(MemoryContextAlloc(c, 20000), nullptr); // a big block of 3 pages
    // Sizes count whole 8192-byte pages: 20000 bytes need three of them, 24576 bytes. The parent
    // adds one page for its 100 bytes, which makes 4 for the subtree.
    EXPECT_EQ(GetMemoryContextSize(c), 3 * 8192);
    EXPECT_EQ(GetMemoryContextSize(p), 4 * 8192);
    MemoryContextDelete(p);
}

TEST_F(MemoryContextTest, ReportOfChildlessTopContextHasEightLines)
{
    // Without a parent the context gets no heap of its own and shares the thread's top heap, whose
    // size is therefore what the report shows for it.
    MemoryContext lonely = AllocSetContextCreate(NULL, "lonely", 0, 0, 0);
    ASSERT_NE(lonely, nullptr);
    EXPECT_EQ(lonely->ContextHandle, UTVars()->hThreadTopHeap);
    // The report allocates in the current context: keep it off the top heap
    // so that the size reported is the size read afterwards.
    MemoryContext report = NewChild(Top(), "report");
    MemoryContext old = MemoryContextSwitchTo(report);
    // TRUE selects the form with fields separated by '#', which begins with seven fixed heaps
    // before the context asked for. FALSE, used in the next test, gives the readable form.
    String_t text = GetMemoryContextInfo(lonely, TRUE);
    MemoryContextSwitchTo(old);
    ASSERT_NE(text, nullptr);
    std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 8u);
    const char *names[] = {"GlobalChunkMap", "SEGDPSearchCacheHeap", "SEGSearchCacheHeap", "BUFUpdateHeap",
                           "AIOGlobalHeap",  "GlobalMallocHeap",     "GlobalLockHeap"};
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The two sizes that follow are left open because they may vary.
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(lines[i].rfind(std::string(names[i]) + "#Null#Null#Null#", 0), 0u) << lines[i];
    EXPECT_EQ(lines[1], "SEGDPSearchCacheHeap#Null#Null#Null#0#0"); // not linked in this program
    HeapStat_t stat;
    ASSERT_TRUE(OSGetHeapStat(UTVars()->hThreadTopHeap, &stat));
    // The report gives sizes in units of 1024 bytes. Both fields are equal because a context
    // without children has the same own and total size.
    std::string size = std::to_string(stat.lwTotalSize / 1024);
    EXPECT_EQ(lines[7], "lonely#Null#Null#Null#" + size + "#" + size);
}

TEST_F(MemoryContextTest, ReportListsContextBeforeDescendantsAndGrows)
{
    MemoryContext p = NewChild(Top(), "parent");
    NewChild(p, "first");
    NewChild(p, "second");
    // The fillers make the report long enough to outgrow its first buffer. Being added last,
    // filler29 is also the parent's first child in the text below.
    for (int i = 0; i < 30; i++)
        NewChild(p, ("filler" + std::to_string(i)).c_str());
    String_t text = GetMemoryContextInfo(p, FALSE);
    ASSERT_NE(text, nullptr);
    std::string s(text);
    EXPECT_GT(s.size(), 1024u); // grew past the first 1024 bytes
    size_t parent = s.find("parent:\n\t(parent):gt_pTopMemoryContext  (firstchild):filler29");
    // "first" is the oldest child and so the end of the list, hence its null nextchild; "second"
    // was added in front of it and points to it.
    size_t first = s.find("first:\n\t(parent):parent  (firstchild):Null  (nextchild):Null\n");
    size_t second = s.find("second:\n\t(parent):parent  (firstchild):Null  (nextchild):first\n");
    ASSERT_NE(parent, std::string::npos);
    ASSERT_NE(first, std::string::npos);
    ASSERT_NE(second, std::string::npos);
    // Siblings come in the reverse of child-list order.
    EXPECT_LT(parent, first);
    EXPECT_LT(first, second);
    MemoryContextDelete(p);
}

TEST_F(MemoryContextTest, ReportStackKeepsOrderAcrossChunks)
{
    ContextInfo_Stack *stack = (ContextInfo_Stack *)MemoryContextAlloc(Top(), sizeof(ContextInfo_Stack));
    ContextInfo_Stack_Init(stack);
    EXPECT_TRUE(ContextInfo_Stack_Empty(stack));
    MemoryContextInfo info;
    // Reading an empty stack returns false and records an error instead of leaving the caller with
    // an unset record.
    EXPECT_FALSE(ContextInfo_Stack_Top(stack, &info));
    EXPECT_EQ(ELOGGetLastError(), MMGR_ERR_GLOBAL_NO_HEAP);

    // Enough records to need more than one chunk. Push and Pop take the address of the stack
    // pointer because the current chunk can change, so the caller must always go on with the
    // updated pointer.
    for (int i = 0; i < 45; i++) {
        MemoryContextInfo rec{};
        rec.totalsize = (Size64_t)i;
        ContextInfo_Stack_Push(&stack, &rec);
    }
    // Records come back in reverse order, 44 down to 0. A slip at a chunk boundary would show as a
    // wrong number in totalsize.
    for (int i = 44; i >= 0; i--) {
        ASSERT_TRUE(ContextInfo_Stack_Top(stack, &info));
        EXPECT_EQ(info.totalsize, (Size64_t)i);
        ContextInfo_Stack_Pop(&stack);
    }
    EXPECT_TRUE(ContextInfo_Stack_Empty(stack));
    ContextInfo_Stack_Pop(&stack); // changes nothing
    EXPECT_TRUE(ContextInfo_Stack_Empty(stack));
}

TEST_F(MemoryContextTest, PopXResDeletesOnlyTransactionContextMadeSincePush)
{
    MemoryContext txn = NewChild(Top(), "txn");
    MemoryContext query = NewChild(Top(), "query");
    UTVars()->pTopTransactionContext = txn;
    UTVars()->pQueryContext = query;

    UtilsRes save = UtilsPrePushXRes(Top());
    // Stores the transaction and query contexts in save and clears both pointers. UtilsPopXRes
    // puts them back.
    UtilsPushXRes(save);
    EXPECT_EQ(UTVars()->pTopTransactionContext, nullptr);
    EXPECT_EQ(UTVars()->pQueryContext, nullptr);
    UtilsPopXRes(save);
    EXPECT_EQ(UTVars()->pTopTransactionContext, txn);
    EXPECT_EQ(UTVars()->pQueryContext, query);
    // Nothing was set between push and pop, so nothing may be deleted. An empty cache shows that
    // no heap was given up.
    EXPECT_EQ(UTVars()->pchContextCache->dwSize, 0u);

    UtilsPushXRes(save);
    MemoryContext nested = NewChild(Top(), "nested");
    Handle_t hNested = nested->ContextHandle;
    // Stands for a transaction context made after the push. The pop has to delete it before
    // restoring txn, and its heap then turns up in the cache.
    UTVars()->pTopTransactionContext = nested;
    UtilsPopXRes(save);
    EXPECT_EQ(UTVars()->pTopTransactionContext, txn);
    ASSERT_EQ(UTVars()->pchContextCache->dwSize, 1u);
    EXPECT_EQ(UTVars()->pchContextCache->ahContext[0], hNested);

    // The thread's variables still point to both contexts, so they are cleared before the contexts
    // are deleted.
    UTVars()->pTopTransactionContext = nullptr;
    UTVars()->pQueryContext = nullptr;
    MemoryContextDelete(txn);
    MemoryContextDelete(query);
}

TEST_F(MemoryContextTest, FinalDropsEverythingAndInitStartsAgain)
{
    MemoryContext p = NewChild(Top(), "p");
    NewChild(p, "q");
    // Puts a heap into the cache, so that the shutdown has to deal with a cached heap as well as
    // with live contexts.
    MemoryContextDelete(NewChild(Top(), "cached"));
    MemoryContextFinal();
    EXPECT_EQ(UTVars()->hThreadTopHeap, nullptr);
    EXPECT_EQ(UTVars()->pTopMemoryContext, nullptr);
    EXPECT_EQ(UTVars()->pchContextCache, nullptr);
    ASSERT_TRUE(MemoryContextInit()); // the fixture's TearDown finalises it
    // Exactly two children, the error and conversion contexts, exist after the restart: nothing of
    // the old tree came back.
    EXPECT_EQ(Top()->firstchild->nextchild->nextchild, nullptr);
}

TEST_F(MemoryContextTest, ProcessWideTreeResetAndDeleteChildren)
{
    // This call takes its kind from the parent: below a process-wide context it makes another
    // process-wide one.
    MemoryContext g = MemoryContextCreateFromParent(GlobalTopMemoryContext, "g", 0, 0, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_TRUE(g->globalcontext);
    MemoryContext child = MemoryContextCreateFromParent(g, "g-child", 0, 0, 0);
    ASSERT_NE(child, nullptr);
    EXPECT_TRUE(child->globalcontext);
    EXPECT_EQ(g->firstchild, child);
    ASSERT_NE(MemoryContextAlloc(g, 100), nullptr);
    GlobalMemoryContextResetAndDeleteChildren(g);
    EXPECT_EQ(g->firstchild, nullptr);
    EXPECT_EQ(TotalAllocs(g->ContextHandle), 0u);
    // Process-wide heaps are never cached by a thread.
    GlobalMemoryContextDelete(g);
    EXPECT_EQ(UTVars()->pchContextCache->dwSize, 0u);
}

namespace {

// One worker's input. The test owns the array holding these, which must stay alive until the
// threads have finished.
struct GlobalWorkerArg {
    MemoryContext parent;
    int index;
    std::atomic<int> *pOk;
};

// Each round makes a private child of the shared parent, allocates 20 times from both and deletes
// the child, so list changes and allocations of several threads overlap. A failure returns before
// the counter is raised, which is how the test notices it.
void *global_worker(void *sArg)
{
    GlobalWorkerArg *arg = (GlobalWorkerArg *)sArg;
    std::string name = "worker" + std::to_string(arg->index);
    for (int round = 0; round < 50; round++) {
        MemoryContext c = GlobalAllocSetContextCreate(arg->parent, name.c_str(), 0, 0, 0);
        if (c == NULL)
            return NULL;
        for (int i = 0; i < 20; i++) {
            if (MemoryContextAlloc(arg->parent, 48) == NULL || MemoryContextAlloc(c, 48) == NULL)
                return NULL;
        }
        GlobalMemoryContextDelete(c);
    }
    arg->pOk->fetch_add(1);
    return NULL;
}

} // namespace

TEST_F(MemoryContextTest, ProcessWideContextServesSeveralThreads)
{
    MemoryContext shared = GlobalAllocSetContextCreate(GlobalTopMemoryContext, "shared", 0, 0, 0);
    ASSERT_NE(shared, nullptr);
    std::atomic<int> ok{0};
    GlobalWorkerArg args[4];
    Thread_t ids[4];
    for (int i = 0; i < 4; i++) {
        args[i] = {shared, i, &ok};
        ids[i] = OSCreateThread(global_worker, &args[i], 0, "mcxt_worker");
        ASSERT_NE(ids[i], 0);
    }
    // All threads must have ended before the counter and the child list are read and before the
    // shared context is deleted.
    for (Thread_t id : ids)
        OSWaitThreadToFinish(id);
    EXPECT_EQ(ok.load(), 4);
    // After 4 workers with 50 rounds each, 200 children were linked and unlinked. An empty list
    // shows that none was lost on the way.
    EXPECT_EQ(shared->firstchild, nullptr);
    GlobalMemoryContextDelete(shared);
}
