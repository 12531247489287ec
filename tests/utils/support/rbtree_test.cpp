/*
 * Checks a red-black tree whose ordering, merging, allocation and release of nodes are supplied by
 * callbacks. The fixture hands the tree a shared record that those callbacks update, so a test can
 * see which nodes live, which keys were freed and how often duplicates were merged, and can make
 * allocation fail. After changes, a recursive check verifies links, key order, colours and black
 * heights, while walks and neighbour searches are compared with known results.
 */
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "src/utils/support/rbtree.h"
#include "tests/utils/mmgr/mcxt_test_env.h"

namespace {

struct IntNode {
    // Must stay the first member: the callbacks cast between RBNode_t pointers and IntNode
    // pointers.
    RBNode_t hdr;
    int key;
    int payload;
};

struct Callbacks {
    // Nodes handed out by Alloc and not yet given to Free; TearDown deletes what is left.
    std::set<RBNode_t *> live;
    std::vector<int> freedKeys;
    int combines = 0;
    bool failAlloc = false;
};

Int_t CompareInt(const RBNode_t *a, const RBNode_t *b, void *)
{
    int ka = ((const IntNode *)a)->key, kb = ((const IntNode *)b)->key;
    return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

void Combine(RBNode_t *existing, const RBNode_t *data, void *arg)
{
    ((Callbacks *)arg)->combines++;
    ((IntNode *)existing)->payload += ((const IntNode *)data)->payload;
}

RBNode_t *Alloc(void *arg)
{
    Callbacks *cb = (Callbacks *)arg;
    if (cb->failAlloc)
        return NULL;
    IntNode *n = new IntNode();
    cb->live.insert(&n->hdr);
    return &n->hdr;
}

void Free(RBNode_t *node, void *arg)
{
    Callbacks *cb = (Callbacks *)arg;
    cb->freedKeys.push_back(((IntNode *)node)->key);
    cb->live.erase(node);
    delete (IntNode *)node;
}

// Gives -1 for no node, so the keys stored by the tests stay at 0 or above.
int KeyOf(const RBNode_t *n)
{
    return n == nullptr ? -1 : ((const IntNode *)n)->key;
}

// Black height of the subtree; fails the test on a broken property.
int CheckSubtree(const RBNode_t *n, const RBNode_t *nil, const RBNode_t *parent, int lo, int hi)
{
    if (n == nil)
        return 1;
    EXPECT_EQ(n->pParentNode, parent);
    int key = KeyOf(n);
    // The bounds are exclusive and narrow on the way down: below key 4 the left side must lie
    // under 4 and the right side above it, which also rules out duplicates.
    EXPECT_GT(key, lo);
    EXPECT_LT(key, hi);
    // A red node must not have a red child; the sentinel is black, so this holds for missing
    // children too.
    if (n->cNodeColor == RBNODE_RED) {
        EXPECT_EQ(n->pLeftNode->cNodeColor, RBNODE_BLACK);
        EXPECT_EQ(n->pRightNode->cNodeColor, RBNODE_BLACK);
    }
    int left = CheckSubtree(n->pLeftNode, nil, n, lo, key);
    int right = CheckSubtree(n->pRightNode, nil, n, key, hi);
    EXPECT_EQ(left, right) << "black heights differ below " << key;
    return left + (n->cNodeColor == RBNODE_BLACK ? 1 : 0);
}

void CheckTree(RBTree_t *tree)
{
    RBNode_t *nil = UTILRBTreeNil();
    EXPECT_EQ(nil->cNodeColor, RBNODE_BLACK);
    EXPECT_EQ(nil->pLeftNode, nil);
    EXPECT_EQ(nil->pRightNode, nil);
    if (tree->pRootNode != nil) {
        EXPECT_EQ(tree->pRootNode->cNodeColor, RBNODE_BLACK);
    }
    CheckSubtree(tree->pRootNode, nil, nullptr, INT32_MIN, INT32_MAX);
}

class RBTreeTest : public ThreadTreeTest {
protected:
    void SetUp() override
    {
        ThreadTreeTest::SetUp();
        tree = UTILRBTreeCreate(sizeof(IntNode), CompareInt, Combine, Alloc, Free, &cb);
        ASSERT_NE(tree, nullptr);
    }
    void TearDown() override
    {
        // Free is not used for this because it erases from the set being walked.
        for (RBNode_t *n : cb.live)
            delete (IntNode *)n;
        ThreadTreeTest::TearDown();
    }

    RBNode_t *Insert(int key, Bool_t *isNew = nullptr, int payload = 0)
    {
        IntNode data{};
        data.key = key;
        data.payload = payload;
        Bool_t flag = FALSE;
        RBNode_t *n = UTILRBTreeInsert(tree, &data.hdr, &flag);
        if (isNew != nullptr)
            *isNew = flag;
        return n;
    }
    RBNode_t *Find(int key)
    {
        IntNode data{};
        data.key = key;
        return UTILRBTreeFind(tree, &data.hdr);
    }
    int Near(RBNode_t *(*fn)(RBTree_t *, const RBNode_t *), int key)
    {
        IntNode data{};
        data.key = key;
        return KeyOf(fn(tree, &data.hdr));
    }
    // The walk's position is kept with the tree, not in the caller, so two walks over one tree
    // cannot overlap.
    std::vector<int> Walk(RBOrderControl order)
    {
        std::vector<int> keys;
        UTILRBTreeBeginIterate(tree, order);
        for (RBNode_t *n = UTILRBTreeIterate(tree); n != nullptr; n = UTILRBTreeIterate(tree))
            keys.push_back(KeyOf(n));
        return keys;
    }

    Callbacks cb;
    RBTree_t *tree = nullptr;
};

} // namespace

TEST_F(RBTreeTest, DuplicateKeyIsCombinedIntoFirstNode)
{
    Bool_t isNew = FALSE;
    RBNode_t *first = Insert(7, &isNew, 1);
    EXPECT_TRUE(isNew);
    RBNode_t *second = Insert(7, &isNew, 10);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(first, second);
    EXPECT_EQ(cb.combines, 1);
    EXPECT_EQ(((IntNode *)first)->payload, 11);
    EXPECT_EQ(tree->dwNodeCount, 1u);
}

TEST_F(RBTreeTest, AscendingInsertsThenDeletesInAnyOrderKeepInvariants)
{
    // Ascending keys would turn an unbalanced tree into a chain 1000 nodes deep.
    for (int k = 1; k <= 1000; k++)
        ASSERT_NE(Insert(k), nullptr);
    EXPECT_EQ(tree->dwNodeCount, 1000u);
    CheckTree(tree);

    std::vector<int> order(1000);
    for (int i = 0; i < 1000; i++)
        order[i] = i + 1;
    std::shuffle(order.begin(), order.end(), std::mt19937(12345));
    for (size_t i = 0; i < order.size(); i++) {
        // Looked up afresh before each delete: a delete can move a key into another node, so
        // pointers saved from the inserts may no longer match their keys.
        RBNode_t *n = Find(order[i]);
        ASSERT_NE(n, nullptr) << order[i];
        ASSERT_TRUE(UTILRBTreeDelete(tree, n));
        if (i % 50 == 0)
            CheckTree(tree);
    }
    EXPECT_EQ(tree->dwNodeCount, 0u);
    EXPECT_EQ(tree->pRootNode, UTILRBTreeNil());
    EXPECT_TRUE(cb.live.empty());
}

TEST_F(RBTreeTest, RandomInsertsAndDeletesMatchAReferenceSet)
{
    std::mt19937 rng(2024);
    std::set<int> reference;
    for (int step = 0; step < 4000; step++) {
        int key = (int)(rng() % 500);
        // About two steps in three insert; with 500 possible keys over 4000 steps, both repeated
        // inserts and successful deletes are common.
        if (rng() % 3 != 0) {
            Bool_t isNew = FALSE;
            ASSERT_NE(Insert(key, &isNew), nullptr);
            // The set's insert returns true in second just when the key was absent, which is when
            // the tree must report a new node.
            EXPECT_EQ(isNew != FALSE, reference.insert(key).second);
        } else {
            RBNode_t *n = Find(key);
            EXPECT_EQ(n != nullptr, reference.count(key) == 1);
            if (n != nullptr) {
                ASSERT_TRUE(UTILRBTreeDelete(tree, n));
                reference.erase(key);
            }
        }
        if (step % 200 == 0)
            CheckTree(tree);
    }
    CheckTree(tree);
    EXPECT_EQ(tree->dwNodeCount, reference.size());
    EXPECT_EQ(Walk(InorderWalk), std::vector<int>(reference.begin(), reference.end()));
    EXPECT_EQ(KeyOf(UTILRBTreeFirstNode(tree)), *reference.begin());
    EXPECT_EQ(KeyOf(UTILRBTreeLastNode(tree)), *reference.rbegin());
}

TEST_F(RBTreeTest, DeletingNodeWithTwoChildrenFreesSuccessorNode)
{
    Insert(1);
    RBNode_t *root = Insert(2);
    Insert(3);
    // Inserting 1, 2, 3 rotates 2 to the top, giving the root two children.
    ASSERT_EQ(tree->pRootNode, root);
    ASSERT_TRUE(UTILRBTreeDelete(tree, root));
    // Key 3 moves into the root's node and the node that held 3 is freed, so a pointer to the
    // deleted entry stays valid while one to its successor does not.
    EXPECT_EQ(cb.freedKeys, std::vector<int>{3});
    EXPECT_EQ(tree->pRootNode, root);
    EXPECT_EQ(KeyOf(root), 3);
    EXPECT_EQ(tree->dwNodeCount, 2u);
    CheckTree(tree);
}

TEST_F(RBTreeTest, NearestNeighbourLookups)
{
    Insert(10);
    Insert(20);
    Insert(30);
    // Next and Prev are strict, while Ceil and Floor accept an equal key: for 20, Next gives 30
    // and Ceil gives 20. The probe key need not be in the tree.
    EXPECT_EQ(Near(UTILRBTreeNextNode, 20), 30);
    EXPECT_EQ(Near(UTILRBTreeNextNode, 25), 30);
    EXPECT_EQ(Near(UTILRBTreeNextNode, 30), -1);
    EXPECT_EQ(Near(UTILRBTreeNextNode, 5), 10);
    EXPECT_EQ(Near(UTILRBTreePrevNode, 20), 10);
    EXPECT_EQ(Near(UTILRBTreePrevNode, 10), -1);
    EXPECT_EQ(Near(UTILRBTreePrevNode, 35), 30);
    EXPECT_EQ(Near(UTILRBTreeCeilNode, 20), 20);
    EXPECT_EQ(Near(UTILRBTreeCeilNode, 25), 30);
    EXPECT_EQ(Near(UTILRBTreeCeilNode, 31), -1);
    EXPECT_EQ(Near(UTILRBTreeFloorNode, 25), 20);
    EXPECT_EQ(Near(UTILRBTreeFloorNode, 5), -1);
    EXPECT_EQ(Near(UTILRBTreeFloorNode, 30), 30);
    EXPECT_EQ(Find(25), nullptr);
}

TEST_F(RBTreeTest, FourWalkOrders)
{
    // This order fills the tree level by level without rotations: 4 on top, 2 and 6 below, then
    // the rest. Preorder and postorder depend on that shape.
    for (int k : {4, 2, 6, 1, 3, 5, 7})
        Insert(k);
    EXPECT_EQ(Walk(InorderWalk), (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(Walk(ReverseInorderWalk), (std::vector<int>{7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Walk(PreorderWalk), (std::vector<int>{4, 2, 1, 3, 6, 5, 7}));
    EXPECT_EQ(Walk(PostorderWalk), (std::vector<int>{1, 3, 2, 5, 7, 6, 4}));
    // A finished walk keeps answering NULL; a new one starts over.
    EXPECT_EQ(UTILRBTreeIterate(tree), nullptr);
    EXPECT_EQ(UTILRBTreeIterate(tree), nullptr);
    EXPECT_EQ(Walk(InorderWalk).size(), 7u);
}

TEST_F(RBTreeTest, IterationWithoutBeginOrOnEmptyTreeGivesNothing)
{
    EXPECT_EQ(UTILRBTreeIterate(tree), nullptr);
    UTILRBTreeBeginIterate(tree, InorderWalk);
    EXPECT_EQ(UTILRBTreeIterate(tree), nullptr);
    Insert(1);
    EXPECT_EQ(UTILRBTreeIterate(tree), nullptr); // no walk begun since the insert

    // 4 is not a valid order: the error is set and no walk begins.
    UTILRBTreeBeginIterate(tree, (RBOrderControl)4);
    EXPECT_EQ(ELOGGetLastError(), RBT_ERR_BAD_ITERATE);
    EXPECT_EQ(UTILRBTreeIterate(tree), nullptr);

    tree->pRootNode->cIteratorState = 0;
    UTILRBTreeBeginIterate(tree, PreorderWalk);
    tree->pRootNode->cIteratorState = 9; // a corrupt node state
    // The refused order above set this same code, so it is cleared to prove that the step below
    // sets it again.
    ELOGClearLastError();
    EXPECT_EQ(UTILRBTreeIterate(tree), nullptr);
    EXPECT_EQ(ELOGGetLastError(), RBT_ERR_BAD_ITERATE);
}

TEST_F(RBTreeTest, DeleteRefusesNullSentinelAndEmptyTree)
{
    EXPECT_FALSE(UTILRBTreeDelete(tree, nullptr));
    EXPECT_FALSE(UTILRBTreeDelete(tree, UTILRBTreeNil()));
    IntNode stray{};
    EXPECT_FALSE(UTILRBTreeDelete(tree, &stray.hdr));
    EXPECT_TRUE(cb.freedKeys.empty());
}

TEST_F(RBTreeTest, FailedAllocationLeavesTreeUnchanged)
{
    Insert(1);
    cb.failAlloc = true;
    Bool_t isNew = TRUE;
    EXPECT_EQ(Insert(2, &isNew), nullptr);
    EXPECT_FALSE(isNew);
    EXPECT_EQ(tree->dwNodeCount, 1u);
    EXPECT_EQ(Find(2), nullptr);
    CheckTree(tree);
}
