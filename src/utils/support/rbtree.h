// Red-black tree of caller-defined nodes.
//
// The caller's node type begins with RBNode_t and carries its data after it;
// the tree copies that data (dwNodeSize - sizeof(RBNode_t) bytes) when it
// inserts and when a deletion moves a successor into place, so after
// deleting a node with two children the node passed in stays in the tree
// holding its successor's data and the successor's node is the one freed.
// Missing children point at the sentinel hRBNIL of the calling thread's
// per-thread block, so a tree is created and used by one thread only.
// Lookups call the comparator as (data node, tree node, pFnArg).
#pragma once

#include "os/types.h"

// Iteration order or node iteration state out of range (module EXE).
constexpr Uint32_t RBT_ERR_BAD_ITERATE = 0x32100012;

#define RBNODE_BLACK 0
#define RBNODE_RED 1

typedef struct tagRBNode {
    Uint8_t cIteratorState; // 0 to 3, see UTILRBTreeIterate
    Uint8_t cNodeColor;     // RBNODE_RED or RBNODE_BLACK
    struct tagRBNode *pLeftNode;
    struct tagRBNode *pRightNode;
    struct tagRBNode *pParentNode; // NULL for the root
} RBNode_t, *RBNodeP_t;

typedef enum RBOrderControl {
    InorderWalk = 0,
    ReverseInorderWalk = 1,
    PreorderWalk = 2,
    PostorderWalk = 3,
} RBOrderControl;

struct tagRBTree;
typedef RBNode_t *(*fnRBTreeIterate)(struct tagRBTree *pRBTree);
typedef Int_t (*fnRBTreeComparator)(const RBNode_t *a, const RBNode_t *b, void *arg);
typedef void (*fnRBTreeCombiner)(RBNode_t *existing, const RBNode_t *newdata, void *arg);
typedef RBNode_t *(*fnRBTreeAllocfunc)(void *arg);
typedef void (*fnRBTreeFreefunc)(RBNode_t *node, void *arg);

typedef struct tagRBTree {
    RBNode_t *pRootNode; // the sentinel when empty
    RBNode_t *pCurNode;  // iteration position
    fnRBTreeIterate pFnIterate;
    fnRBTreeComparator pFnComparator;
    fnRBTreeCombiner pFnCombiner;
    fnRBTreeAllocfunc pFnAllocfunc;
    fnRBTreeFreefunc pFnFreefunc; // may be NULL
    Count_t dwNodeSize;           // the caller's whole node, header included
    Count_t dwNodeCount;
    void *pFnArg;
} RBTree_t, *RBTreeP_t;

// The calling thread's sentinel.
RBNode_t *UTILRBTreeNil(void);

RBTree_t *UTILRBTreeCreate(Count_t dwNodeSize, fnRBTreeComparator pFnComparator, fnRBTreeCombiner pFnCombiner,
                           fnRBTreeAllocfunc pFnAllocfunc, fnRBTreeFreefunc pFnFreefunc, void *pFnArg);
// The node holding the key, or NULL when the allocation callback gave none
// (the tree is then unchanged and *bIsNew FALSE).
RBNode_t *UTILRBTreeInsert(RBTree_t *pRBTree, const RBNode_t *pDataNode, Bool_t *bIsNew);
Bool_t UTILRBTreeDelete(RBTree_t *pRBTree, RBNode_t *pDataNode);
RBNode_t *UTILRBTreeFind(RBTree_t *pRBTree, const RBNode_t *pDataNode);
RBNode_t *UTILRBTreeFirstNode(RBTree_t *pRBTree);
RBNode_t *UTILRBTreeLastNode(RBTree_t *pRBTree);
RBNode_t *UTILRBTreeNextNode(RBTree_t *pRBTree, const RBNode_t *pDataNode);
RBNode_t *UTILRBTreePrevNode(RBTree_t *pRBTree, const RBNode_t *pDataNode);
RBNode_t *UTILRBTreeCeilNode(RBTree_t *pRBTree, const RBNode_t *pDataNode);
RBNode_t *UTILRBTreeFloorNode(RBTree_t *pRBTree, const RBNode_t *pDataNode);
void UTILRBTreeBeginIterate(RBTree_t *pRBTree, RBOrderControl ctrl);
RBNode_t *UTILRBTreeIterate(RBTree_t *pRBTree);
