// Singly linked list of the client library: the names of the statements
// prepared on the server (`pListPlanSql` of a connection) and the queue of
// notifications.  The list owns its nodes; what a payload points to belongs
// to the caller.
#pragma once

#include "os/types.h"

typedef struct tagFlqListNode {
    struct tagFlqListNode *next;
    void *payload;
} FlqListNode_t, *FlqListNodeP_t;

typedef struct tagFlqList {
    Uint32_t size;
    FlqListNode_t *head;
    FlqListNode_t *tail;
} FlqList_t, *FlqListP_t;

typedef void (*FlqListFreeFn)(FlqListNode_t *node);

// New empty list, or null when memory runs out.
FlqList_t *list_create(void);
void list_destroy(FlqList_t *list, FlqListFreeFn fn);
// New node carrying the payload, or null when memory runs out.
FlqListNode_t *list_node_create(void *payload);
FlqListNode_t *list_key_create(void *payload);
FlqList_t *list_append_node(FlqList_t *list, FlqListNode_t *node);
FlqListNode_t *list_remove_head(FlqList_t *list);
// Removes every node, handing each to fn (when given) before freeing it.
void list_remove_all(FlqList_t *list, FlqListFreeFn fn);
Uint32_t list_size(const FlqList_t *list);
// The node at the index, null for an index outside 0..size-1.
FlqListNode_t *list_node_at(const FlqList_t *list, Int32_t index);
// New header holding the three words, or null.
FlqList_t *list_copy(Uint32_t size, FlqListNode_t *head, FlqListNode_t *tail);
// Moves the second list's nodes behind the first's; the second is left empty.
FlqList_t *list_concat(FlqList_t *first, FlqList_t *second);
