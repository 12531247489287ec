// Singly linked list: see flq_list.h.
#include "client/flq_list.h"

#include <cstdlib>

#include "os/kv_assert.h"

// The zeroed header, with size 0 and both ends null, is the empty list.
FlqList_t *list_create(void)
{
    return (FlqList_t *)calloc(1, sizeof(FlqList_t));
}

void list_destroy(FlqList_t *list, FlqListFreeFn fn)
{
    // A null list is accepted here, but not by list_remove_all.
    if (list == nullptr) {
        return;
    }
    list_remove_all(list, fn);
    free(list);
}

FlqListNode_t *list_node_create(void *payload)
{
    FlqListNode_t *node = (FlqListNode_t *)calloc(1, sizeof(FlqListNode_t));
    if (node != nullptr) {
        node->payload = payload;
    }
    return node;
}

FlqListNode_t *list_key_create(void *payload)
{
    return list_node_create(payload);
}

// The node's next pointer is overwritten, so it must not still be linked into another list. The
// list takes the node over.
FlqList_t *list_append_node(FlqList_t *list, FlqListNode_t *node)
{
    node->next = nullptr;
    if (list->tail == nullptr) {
        list->head = node;
    } else {
        list->tail->next = node;
    }
    list->tail = node;
    list->size++;
    return list;
}

FlqListNode_t *list_remove_head(FlqList_t *list)
{
    FlqListNode_t *node = list->head;
    if (node == nullptr) {
        return nullptr;
    }
    list->head = node->next;
    // When the last node leaves, tail has to be cleared as well; otherwise list_append_node would
    // link new nodes behind one that was already handed out.
    if (list->head == nullptr) {
        list->tail = nullptr;
    }
    node->next = nullptr;
    list->size--;
    return node;
}

void list_remove_all(FlqList_t *list, FlqListFreeFn fn)
{
    FlqListNode_t *node;
    // Each node is unlinked before fn sees it. fn may release the payload but not the node, which
    // is freed right after.
    while ((node = list_remove_head(list)) != nullptr) {
        if (fn != nullptr) {
            fn(node);
        }
        free(node);
    }
    KV_ASSERT(list->size == 0);
}

Uint32_t list_size(const FlqList_t *list)
{
    return list->size;
}

FlqListNode_t *list_node_at(const FlqList_t *list, Int32_t index)
{
    if (index < 0 || (Uint32_t)index >= list->size) {
        return nullptr;
    }
    // Walks from the head, so the cost grows with the index.
    FlqListNode_t *node = list->head;
    for (Int32_t i = 0; i < index; i++) {
        node = node->next;
    }
    return node;
}

// The nodes are shared, not duplicated. If the source header stays in use, only one of the two may
// free them.
FlqList_t *list_copy(Uint32_t size, FlqListNode_t *head, FlqListNode_t *tail)
{
    FlqList_t *list = list_create();
    if (list != nullptr) {
        list->size = size;
        list->head = head;
        list->tail = tail;
    }
    return list;
}

FlqList_t *list_concat(FlqList_t *first, FlqList_t *second)
{
    // An empty first list has no tail to link from, so it takes over both ends of the second.
    if (first->head == nullptr) {
        first->head = second->head;
        first->tail = second->tail;
    } else if (second->head != nullptr) {
        first->tail->next = second->head;
        first->tail = second->tail;
    }
    // Sizes 2 and 3 become 5 and 0. The emptied second header is not freed here.
    first->size += second->size;
    second->head = nullptr;
    second->tail = nullptr;
    second->size = 0;
    return first;
}
