// Red-black tree with a per-thread sentinel and resumable walks.
#include "src/utils/support/rbtree.h"

#include <cstring>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_elog.h"
#include "src/utils/mmgr/mcxt.h"

namespace {

// Stores caller-defined nodes in a balanced binary search tree ordered by a callback. Insertion
// and deletion change the links first and then call a fixup that recolours and rotates until no
// red node has a red parent and every path holds the same number of black nodes. One sentinel per
// thread stands for every missing child, so the code can read a child's colour without a null
// test. Walks keep their position in the tree and their progress in the nodes, so a tree supports
// one walk at a time, started by UTILRBTreeBeginIterate and advanced by UTILRBTreeIterate.
inline RBNode_t *rb_nil(void)
{
    return &UTVars()->hRBNIL;
}

// Copies only the bytes after the header, so links and colour stay with the node's place in the
// tree. A node type with nothing after the header is skipped.
inline void rb_copy_data(const RBTree_t *tree, RBNode_t *dest, const RBNode_t *src)
{
    if (tree->dwNodeSize > sizeof(RBNode_t))
        memcpy((char *)dest + sizeof(RBNode_t), (const char *)src + sizeof(RBNode_t),
               tree->dwNodeSize - sizeof(RBNode_t));
}

void rb_report_bad_iterate(void)
{
    ELOGSetLastError_(RBT_ERR_BAD_ITERATE);
}

// x's right child takes x's place.  The sentinel's parent is never written.
void rb_rotate_left(RBTree_t *tree, RBNode_t *x)
{
    RBNode_t *nil = rb_nil();
    RBNode_t *y = x->pRightNode;
    x->pRightNode = y->pLeftNode;
    // During a deletion the sentinel's parent holds the place where the repair climbs from, so a
    // rotation must not overwrite it.
    if (y->pLeftNode != nil)
        y->pLeftNode->pParentNode = x;
    y->pParentNode = x->pParentNode;
    // A NULL parent marks the root, so the tree's own pointer has to follow the rotation.
    if (x->pParentNode == NULL)
        tree->pRootNode = y;
    else if (x == x->pParentNode->pLeftNode)
        x->pParentNode->pLeftNode = y;
    else
        x->pParentNode->pRightNode = y;
    y->pLeftNode = x;
    x->pParentNode = y;
}

// Mirror of the left rotation: x's left child takes its place, and must be a real node. The order
// of the keys is unchanged.
void rb_rotate_right(RBTree_t *tree, RBNode_t *x)
{
    RBNode_t *nil = rb_nil();
    RBNode_t *y = x->pLeftNode;
    x->pLeftNode = y->pRightNode;
    if (y->pRightNode != nil)
        y->pRightNode->pParentNode = x;
    y->pParentNode = x->pParentNode;
    if (x->pParentNode == NULL)
        tree->pRootNode = y;
    else if (x == x->pParentNode->pRightNode)
        x->pParentNode->pRightNode = y;
    else
        x->pParentNode->pLeftNode = y;
    y->pRightNode = x;
    x->pParentNode = y;
}

void rb_insert_fixup(RBTree_t *tree, RBNode_t *x)
{
    // On entry the only possible faults are a red x below a red parent and a red root. Each round
    // either ends the first or moves it two levels up.
    while (x != tree->pRootNode && x->pParentNode->cNodeColor == RBNODE_RED) {
        RBNode_t *parent = x->pParentNode;
        // The grandparent exists, because a red parent cannot be the root, which is kept black.
        RBNode_t *grand = parent->pParentNode;
        if (parent == grand->pLeftNode) {
            RBNode_t *uncle = grand->pRightNode;
            // With a red uncle, pushing the grandparent's black down to both of its children keeps
            // the counts equal, but the grandparent may now clash with its own parent.
            if (uncle->cNodeColor == RBNODE_RED) {
                parent->cNodeColor = RBNODE_BLACK;
                uncle->cNodeColor = RBNODE_BLACK;
                grand->cNodeColor = RBNODE_RED;
                x = grand;
            } else {
                // x is an inner child. Rotating its parent makes the two red nodes lie on one
                // side, which the final rotation needs; x then names the lower of them.
                if (x == parent->pRightNode) {
                    x = parent;
                    rb_rotate_left(tree, x);
                }
                // The parent becomes the black top of this subtree, with the old grandparent red
                // beneath it, so the loop ends.
                x->pParentNode->cNodeColor = RBNODE_BLACK;
                x->pParentNode->pParentNode->cNodeColor = RBNODE_RED;
                rb_rotate_right(tree, x->pParentNode->pParentNode);
            }
        } else {
            RBNode_t *uncle = grand->pLeftNode;
            if (uncle->cNodeColor == RBNODE_RED) {
                parent->cNodeColor = RBNODE_BLACK;
                uncle->cNodeColor = RBNODE_BLACK;
                grand->cNodeColor = RBNODE_RED;
                x = grand;
            } else {
                // With 10 as root and 20 on its right, inserting 15 comes here. The right rotation
                // gives the chain 10, 15, 20, and the left rotation below makes 15 the black root
                // with 10 and 20 red.
                if (x == parent->pLeftNode) {
                    x = parent;
                    rb_rotate_right(tree, x);
                }
                x->pParentNode->cNodeColor = RBNODE_BLACK;
                x->pParentNode->pParentNode->cNodeColor = RBNODE_RED;
                rb_rotate_left(tree, x->pParentNode->pParentNode);
            }
        }
    }
    // Covers both a first node and a red colour that was pushed up to the root; blackening the
    // root adds one to every path alike.
    tree->pRootNode->cNodeColor = RBNODE_BLACK;
}

void rb_delete_fixup(RBTree_t *tree, RBNode_t *x)
{
    // Paths through x are one black node short. A red x or the root ends the loop, since painting
    // x black settles the shortage. x may be the sentinel, so its parent must have been set
    // before.
    while (x != tree->pRootNode && x->cNodeColor == RBNODE_BLACK) {
        RBNode_t *parent = x->pParentNode;
        if (x == parent->pLeftNode) {
            RBNode_t *w = parent->pRightNode;
            // A red sibling is rotated above the parent, which gives x a black sibling and leaves
            // the remaining cases to handle.
            if (w->cNodeColor == RBNODE_RED) {
                w->cNodeColor = RBNODE_BLACK;
                parent->cNodeColor = RBNODE_RED;
                rb_rotate_left(tree, parent);
                w = parent->pRightNode;
            }
            // Making the sibling red shortens its side as well, so the shortage now belongs to the
            // parent and is handled one level up.
            if (w->pLeftNode->cNodeColor == RBNODE_BLACK && w->pRightNode->cNodeColor == RBNODE_BLACK) {
                w->cNodeColor = RBNODE_RED;
                x = parent;
            } else {
                // Only the sibling's near child is red. This rotation turns it into a black
                // sibling with a red far child, the shape the last step needs.
                if (w->pRightNode->cNodeColor == RBNODE_BLACK) {
                    w->pLeftNode->cNodeColor = RBNODE_BLACK;
                    w->cNodeColor = RBNODE_RED;
                    rb_rotate_right(tree, w);
                    w = parent->pRightNode;
                }
                // The sibling takes over the parent's colour and place, and the black parent makes
                // up the shortage on x's side. Nothing is left to repair, so x is set to the root
                // to stop the loop.
                w->cNodeColor = parent->cNodeColor;
                parent->cNodeColor = RBNODE_BLACK;
                w->pRightNode->cNodeColor = RBNODE_BLACK;
                rb_rotate_left(tree, parent);
                x = tree->pRootNode;
            }
        } else {
            // The same cases with left and right exchanged.
            RBNode_t *w = parent->pLeftNode;
            if (w->cNodeColor == RBNODE_RED) {
                w->cNodeColor = RBNODE_BLACK;
                parent->cNodeColor = RBNODE_RED;
                rb_rotate_right(tree, parent);
                w = parent->pLeftNode;
            }
            if (w->pRightNode->cNodeColor == RBNODE_BLACK && w->pLeftNode->cNodeColor == RBNODE_BLACK) {
                w->cNodeColor = RBNODE_RED;
                x = parent;
            } else {
                if (w->pLeftNode->cNodeColor == RBNODE_BLACK) {
                    w->pRightNode->cNodeColor = RBNODE_BLACK;
                    w->cNodeColor = RBNODE_RED;
                    rb_rotate_left(tree, w);
                    w = parent->pLeftNode;
                }
                w->cNodeColor = parent->cNodeColor;
                parent->cNodeColor = RBNODE_BLACK;
                w->pLeftNode->cNodeColor = RBNODE_BLACK;
                rb_rotate_right(tree, parent);
                x = tree->pRootNode;
            }
        }
    }
    // Absorbs the missing black when the loop stopped at a red node.
    x->cNodeColor = RBNODE_BLACK;
}

// Resumable walks.  Each node's cIteratorState records how far the walk has
// got at that node; a child's state is reset to 0 before the walk descends
// into it.  Climbing above the root ends the walk for good.
enum { RB_STEP_CONTINUE, RB_STEP_RETURN, RB_STEP_END };

inline int rb_descend(RBTree_t *tree, RBNode_t *child)
{
    child->cIteratorState = 0;
    tree->pCurNode = child;
    return RB_STEP_CONTINUE;
}

inline int rb_climb(RBTree_t *tree)
{
    RBNode_t *parent = tree->pCurNode->pParentNode;
    if (parent == NULL) {
        // Parking the position on the sentinel makes later UTILRBTreeIterate calls return NULL.
        tree->pCurNode = rb_nil();
        return RB_STEP_END;
    }
    tree->pCurNode = parent;
    return RB_STEP_CONTINUE;
}

// In order when bReverse is false; the mirror walk otherwise.
int rb_step_inorder(RBTree_t *tree, bool bReverse)
{
    RBNode_t *nil = rb_nil();
    RBNode_t *node = tree->pCurNode;
    // Swapping the two children is all that separates the ascending from the descending walk.
    RBNode_t *first = bReverse ? node->pRightNode : node->pLeftNode;
    RBNode_t *second = bReverse ? node->pLeftNode : node->pRightNode;
    // For root 2 with children 1 and 3, the root goes to state 1 and 1 is returned. Climbing back
    // finds state 1 and returns 2, leaving state 2, from which the walk descends to 3 with the
    // root in state 3. After 3 is returned, both climbs reach the end.
    switch (node->cIteratorState) {
    case 0:
        if (first != nil) {
            node->cIteratorState = 1;
            return rb_descend(tree, first);
        }
        // With no first subtree the node itself is due at once, so state 1 is skipped.
        node->cIteratorState = 2;
        return RB_STEP_RETURN;
    case 1:
        node->cIteratorState = 2;
        return RB_STEP_RETURN;
    case 2:
        if (second != nil) {
            node->cIteratorState = 3;
            return rb_descend(tree, second);
        }
        return rb_climb(tree);
    case 3:
        return rb_climb(tree);
    default:
        rb_report_bad_iterate();
        return RB_STEP_END;
    }
}

int rb_step_preorder(RBTree_t *tree)
{
    RBNode_t *nil = rb_nil();
    RBNode_t *node = tree->pCurNode;
    // The node is returned before its subtrees. State 1 means it has been returned, 2 that the
    // walk is in its left subtree and 3 that it is in the right one.
    switch (node->cIteratorState) {
    case 0:
        node->cIteratorState = 1;
        return RB_STEP_RETURN;
    case 1:
        if (node->pLeftNode != nil) {
            node->cIteratorState = 2;
            return rb_descend(tree, node->pLeftNode);
        }
        if (node->pRightNode != nil) {
            node->cIteratorState = 3;
            return rb_descend(tree, node->pRightNode);
        }
        return rb_climb(tree);
    case 2:
        if (node->pRightNode != nil) {
            node->cIteratorState = 3;
            return rb_descend(tree, node->pRightNode);
        }
        return rb_climb(tree);
    case 3:
        return rb_climb(tree);
    default:
        rb_report_bad_iterate();
        return RB_STEP_END;
    }
}

int rb_step_postorder(RBTree_t *tree)
{
    RBNode_t *nil = rb_nil();
    RBNode_t *node = tree->pCurNode;
    // The node is returned after both subtrees. States 1 and 2 mean the walk is in the left or the
    // right subtree, and 3 that the node has been returned.
    switch (node->cIteratorState) {
    case 0:
        if (node->pLeftNode != nil) {
            node->cIteratorState = 1;
            return rb_descend(tree, node->pLeftNode);
        }
        [[fallthrough]];
    // Reached both on the way back from the left subtree and directly when there is none.
    case 1:
        if (node->pRightNode != nil) {
            node->cIteratorState = 2;
            return rb_descend(tree, node->pRightNode);
        }
        node->cIteratorState = 3;
        return RB_STEP_RETURN;
    case 2:
        node->cIteratorState = 3;
        return RB_STEP_RETURN;
    case 3:
        return rb_climb(tree);
    default:
        rb_report_bad_iterate();
        return RB_STEP_END;
    }
}

template <typename Step>
RBNode_t *rb_walk(RBTree_t *tree, Step step)
{
    for (;;) {
        int nStep = step(tree);
        // Steps that only move are repeated until one yields a node. The next call resumes from
        // that node and reads its links, so it must still exist then.
        if (nStep == RB_STEP_RETURN)
            return tree->pCurNode;
        if (nStep == RB_STEP_END)
            return NULL;
    }
}

RBNode_t *rb_iterate_inorder(RBTree_t *tree)
{
    return rb_walk(tree, [](RBTree_t *t) { return rb_step_inorder(t, false); });
}

RBNode_t *rb_iterate_reverse(RBTree_t *tree)
{
    return rb_walk(tree, [](RBTree_t *t) { return rb_step_inorder(t, true); });
}

RBNode_t *rb_iterate_preorder(RBTree_t *tree)
{
    return rb_walk(tree, rb_step_preorder);
}

RBNode_t *rb_iterate_postorder(RBTree_t *tree)
{
    return rb_walk(tree, rb_step_postorder);
}

// Climbs from node to the first ancestor of which it lies in the left
// subtree (bFromLeft) or in the right subtree (!bFromLeft); NULL at the root.
RBNode_t *rb_first_ancestor(RBNode_t *node, bool bFromLeft)
{
    RBNode_t *parent = node->pParentNode;
    // Goes on while node hangs on the side that cannot give an answer.
    while (parent != NULL && (bFromLeft ? node == parent->pRightNode : node == parent->pLeftNode)) {
        node = parent;
        parent = node->pParentNode;
    }
    return parent;
}

// Smallest node greater than the data (or not smaller, with bEqualWins).
RBNode_t *rb_next(RBTree_t *tree, const RBNode_t *data, bool bEqualWins)
{
    RBNode_t *nil = rb_nil();
    RBNode_t *node = tree->pRootNode;
    if (node == nil)
        return NULL;
    for (;;) {
        Int_t cmp = tree->pFnComparator(data, node, tree->pFnArg);
        // Without bEqualWins an equal node counts as too small, and the search goes on to its
        // right.
        if (cmp == 0 && bEqualWins)
            return node;
        if (cmp < 0) {
            // The data would belong directly to the left of this node, so this is the nearest
            // greater one.
            if (node->pLeftNode == nil)
                return node;
            node = node->pLeftNode;
        } else {
            // Nothing below is greater, so the answer is an ancestor passed on a left turn. With
            // root 20 over 10 and 30, data 10 ends at node 10 and climbs to 20, while data 30
            // climbs past the root and gives NULL.
            if (node->pRightNode == nil)
                return rb_first_ancestor(node, true);
            node = node->pRightNode;
        }
    }
}

// Largest node smaller than the data (or not greater, with bEqualWins).
RBNode_t *rb_prev(RBTree_t *tree, const RBNode_t *data, bool bEqualWins)
{
    RBNode_t *nil = rb_nil();
    RBNode_t *node = tree->pRootNode;
    if (node == nil)
        return NULL;
    for (;;) {
        Int_t cmp = tree->pFnComparator(data, node, tree->pFnArg);
        if (cmp == 0 && bEqualWins)
            return node;
        // Equality goes left here, towards strictly smaller nodes. In the same tree, data 20 turns
        // left at the root and ends at 10.
        if (cmp <= 0) {
            if (node->pLeftNode == nil)
                return rb_first_ancestor(node, false);
            node = node->pLeftNode;
        } else {
            if (node->pRightNode == nil)
                return node;
            node = node->pRightNode;
        }
    }
}

} // namespace

RBNode_t *UTILRBTreeNil(void)
{
    return rb_nil();
}

// Allocates the zeroed tree from the thread's current memory context and returns NULL if that
// fails. An empty tree is one whose root is the sentinel.
RBTree_t *UTILRBTreeCreate(Count_t dwNodeSize, fnRBTreeComparator pFnComparator, fnRBTreeCombiner pFnCombiner,
                           fnRBTreeAllocfunc pFnAllocfunc, fnRBTreeFreefunc pFnFreefunc, void *pFnArg)
{
    RBTree_t *tree = (RBTree_t *)MemoryContextAllocZero(UTVars()->pCurrentMemoryContext, sizeof(RBTree_t));
    if (tree == NULL)
        return NULL;
    tree->pRootNode = rb_nil();
    tree->pCurNode = rb_nil();
    tree->pFnIterate = NULL;
    tree->pFnComparator = pFnComparator;
    tree->pFnCombiner = pFnCombiner;
    tree->pFnAllocfunc = pFnAllocfunc;
    tree->pFnFreefunc = pFnFreefunc;
    tree->dwNodeSize = dwNodeSize;
    tree->dwNodeCount = 0;
    tree->pFnArg = pFnArg;
    return tree;
}

// Searches for the place first and asks for a node only when the key is new. pDataNode is just a
// source of data and is never linked in.
RBNode_t *UTILRBTreeInsert(RBTree_t *pRBTree, const RBNode_t *pDataNode, Bool_t *bIsNew)
{
    RBNode_t *nil = rb_nil();
    RBNode_t *current = pRBTree->pRootNode;
    RBNode_t *parent = NULL;
    Int_t cmp = 0;

    while (current != nil) {
        cmp = pRBTree->pFnComparator(pDataNode, current, pRBTree->pFnArg);
        if (cmp == 0) {
            // An equal key adds no node. The combiner may merge the new data into the existing
            // node, but must not change how that node compares, because it is not moved.
            if (pRBTree->pFnCombiner != NULL)
                pRBTree->pFnCombiner(current, pDataNode, pRBTree->pFnArg);
            *bIsNew = FALSE;
            return current;
        }
        parent = current;
        current = cmp < 0 ? current->pLeftNode : current->pRightNode;
    }

    // The allocation comes before any link is changed, so a failure leaves the tree as it was.
    RBNode_t *x = pRBTree->pFnAllocfunc(pRBTree->pFnArg);
    if (x == NULL) {
        *bIsNew = FALSE;
        return NULL;
    }
    *bIsNew = TRUE;
    x->cIteratorState = 0;
    // A red node leaves the number of black nodes on every path unchanged, so only a red parent
    // needs repair.
    x->cNodeColor = RBNODE_RED;
    x->pLeftNode = nil;
    x->pRightNode = nil;
    x->pParentNode = parent;
    rb_copy_data(pRBTree, x, pDataNode);

    if (parent == NULL)
        pRBTree->pRootNode = x;
    else if (cmp < 0)
        parent->pLeftNode = x;
    else
        parent->pRightNode = x;
    pRBTree->dwNodeCount++;

    rb_insert_fixup(pRBTree, x);
    return x;
}

Bool_t UTILRBTreeDelete(RBTree_t *pRBTree, RBNode_t *pDataNode)
{
    RBNode_t *nil = rb_nil();
    // No search is made: pDataNode must be a node of this tree, not a key built for a lookup.
    if (pDataNode == NULL || pDataNode == nil || pRBTree->pRootNode == nil)
        return FALSE;

    RBNode_t *y;
    // y is the node that is really taken out, and it must have at most one child. With two
    // children, the smallest node of the right subtree is used, which has no left child.
    if (pDataNode->pLeftNode == nil || pDataNode->pRightNode == nil) {
        y = pDataNode;
    } else {
        y = pDataNode->pRightNode;
        while (y->pLeftNode != nil)
            y = y->pLeftNode;
    }

    RBNode_t *x = y->pLeftNode != nil ? y->pLeftNode : y->pRightNode;
    // Also for the sentinel: the repair below climbs from x.
    x->pParentNode = y->pParentNode;
    if (y->pParentNode == NULL)
        pRBTree->pRootNode = x;
    else if (y == y->pParentNode->pLeftNode)
        y->pParentNode->pLeftNode = x;
    else
        y->pParentNode->pRightNode = x;

    // Deleting 20 with children 10 and 30 removes the node that held 30 and copies its data into
    // the node that held 20.
    if (y != pDataNode)
        rb_copy_data(pRBTree, pDataNode, y);

    // Taking out a red node changes no black count, so only a black one calls for repair.
    if (y->cNodeColor == RBNODE_BLACK)
        rb_delete_fixup(pRBTree, x);

    // Comes last because y's links and colour are read up to this point.
    if (pRBTree->pFnFreefunc != NULL)
        pRBTree->pFnFreefunc(y, pRBTree->pFnArg);
    pRBTree->dwNodeCount--;
    return TRUE;
}

// Compares the same way as insertion, so pDataNode needs only the fields the comparator reads.
RBNode_t *UTILRBTreeFind(RBTree_t *pRBTree, const RBNode_t *pDataNode)
{
    RBNode_t *nil = rb_nil();
    RBNode_t *node = pRBTree->pRootNode;
    while (node != nil) {
        Int_t cmp = pRBTree->pFnComparator(pDataNode, node, pRBTree->pFnArg);
        if (cmp == 0)
            return node;
        node = cmp < 0 ? node->pLeftNode : node->pRightNode;
    }
    return NULL;
}

RBNode_t *UTILRBTreeFirstNode(RBTree_t *pRBTree)
{
    RBNode_t *nil = rb_nil();
    RBNode_t *node = pRBTree->pRootNode;
    if (node == nil)
        return NULL;
    // The smallest key is at the end of the left links; the largest is found likewise on the
    // right.
    while (node->pLeftNode != nil)
        node = node->pLeftNode;
    return node;
}

RBNode_t *UTILRBTreeLastNode(RBTree_t *pRBTree)
{
    RBNode_t *nil = rb_nil();
    RBNode_t *node = pRBTree->pRootNode;
    if (node == nil)
        return NULL;
    while (node->pRightNode != nil)
        node = node->pRightNode;
    return node;
}

// This and the next three functions search by key, so pDataNode need not be in the tree. With keys
// 10, 20 and 30, the node after 20 is 30, while the ceiling of 20 is 20 itself.
RBNode_t *UTILRBTreeNextNode(RBTree_t *pRBTree, const RBNode_t *pDataNode)
{
    return rb_next(pRBTree, pDataNode, false);
}

RBNode_t *UTILRBTreePrevNode(RBTree_t *pRBTree, const RBNode_t *pDataNode)
{
    return rb_prev(pRBTree, pDataNode, false);
}

RBNode_t *UTILRBTreeCeilNode(RBTree_t *pRBTree, const RBNode_t *pDataNode)
{
    return rb_next(pRBTree, pDataNode, true);
}

RBNode_t *UTILRBTreeFloorNode(RBTree_t *pRBTree, const RBNode_t *pDataNode)
{
    return rb_prev(pRBTree, pDataNode, true);
}

void UTILRBTreeBeginIterate(RBTree_t *pRBTree, RBOrderControl ctrl)
{
    pRBTree->pCurNode = pRBTree->pRootNode;
    // Only the root needs resetting, since other nodes are reset on descent. A walk can therefore
    // be given up halfway and begun again.
    if (pRBTree->pRootNode != rb_nil())
        pRBTree->pRootNode->cIteratorState = 0;
    switch (ctrl) {
    case InorderWalk:
        pRBTree->pFnIterate = rb_iterate_inorder;
        break;
    case ReverseInorderWalk:
        pRBTree->pFnIterate = rb_iterate_reverse;
        break;
    case PreorderWalk:
        pRBTree->pFnIterate = rb_iterate_preorder;
        break;
    case PostorderWalk:
        pRBTree->pFnIterate = rb_iterate_postorder;
        break;
    default:
        // With no step function set, UTILRBTreeIterate returns NULL rather than running an earlier
        // order.
        pRBTree->pFnIterate = NULL;
        rb_report_bad_iterate();
        break;
    }
}

// Returns the next node of the walk, or NULL at its end, on an empty tree or before a walk has
// been begun.
RBNode_t *UTILRBTreeIterate(RBTree_t *pRBTree)
{
    if (pRBTree->pCurNode == rb_nil() || pRBTree->pFnIterate == NULL)
        return NULL;
    return pRBTree->pFnIterate(pRBTree);
}
