// String-keyed hash map: see flq_hashmap.h.
#include "client/flq_hashmap.h"

#include <cstdlib>
#include <cstring>

// A negative length means that the key is NUL-terminated. Overflow wraps modulo 2^64. For "ab" the
// value is 97 * 17 + 98 = 1747; a byte 0xFF counts as -1.
Uint64_t hash_string(const char *key, Int64_t length)
{
    Uint64_t h = 0;
    size_t n = length < 0 ? strlen(key) : (size_t)length;
    for (size_t i = 0; i < n; i++) {
        h = h * 17 + (Uint64_t)(Int64_t)(Int8_t)key[i];
    }
    return h;
}

int hmap_create(FlqHashMap_t *map, Uint32_t bucketCount)
{
    // The empty state is set first, so that after a failure hmap_insert and hmap_search see zero
    // buckets and hmap_destroy has no chain to walk.
    map->bucketCount = 0;
    map->keys = nullptr;
    map->values = nullptr;
    if (bucketCount == 0) {
        return -1;
    }
    // Zeroed headers are valid empty chains, so the buckets need no further set-up.
    FlqList_t *keys = (FlqList_t *)calloc(bucketCount, sizeof(FlqList_t));
    FlqList_t *values = (FlqList_t *)calloc(bucketCount, sizeof(FlqList_t));
    if (keys == nullptr || values == nullptr) {
        free(keys);
        free(values);
        return -1;
    }
    map->bucketCount = bucketCount;
    map->keys = keys;
    map->values = values;
    return 0;
}

// Frees the key text alone; list_remove_all frees the node afterwards.
static void free_key_node(FlqListNode_t *node)
{
    free(node->payload);
}

void _free_map_key(FlqList_t *chain)
{
    list_remove_all(chain, free_key_node);
}

void _free_map_value(FlqList_t *chain, FlqMapValueFreeFn fn)
{
    FlqListNode_t *node;
    // fn gets the payload here, not the node as in list_remove_all, hence the separate loop. With
    // a null fn the payloads are left to the caller.
    while ((node = list_remove_head(chain)) != nullptr) {
        if (fn != nullptr) {
            fn(node->payload);
        }
        free(node);
    }
}

void hmap_destroy(FlqHashMap_t *map, FlqMapValueFreeFn fn)
{
    for (Uint32_t i = 0; i < map->bucketCount; i++) {
        _free_map_key(&map->keys[i]);
        _free_map_value(&map->values[i], fn);
    }
    free(map->keys);
    free(map->values);
    map->keys = nullptr;
    map->values = nullptr;
    map->bucketCount = 0;
}

static void push_front(FlqList_t *chain, FlqListNode_t *node)
{
    node->next = chain->head;
    chain->head = node;
    // The first node is also the last one, which keeps head and tail either both null or both set.
    if (chain->tail == nullptr) {
        chain->tail = node;
    }
    chain->size++;
}

int hmap_insert(FlqHashMap_t *map, const char *key, Int64_t length, void *value)
{
    if (key == nullptr || map->bucketCount == 0) {
        return -1;
    }
    size_t n = length < 0 ? strlen(key) : (size_t)length;
    char *copy = (char *)malloc(n + 1);
    FlqListNode_t *nodeKey = list_key_create(copy);
    FlqListNode_t *nodeVal = list_node_create(value);
    // All three allocations are checked before either chain is touched, since a key without its
    // value would shift the pairing of the whole bucket.
    if (copy == nullptr || nodeKey == nullptr || nodeVal == nullptr) {
        free(copy);
        free(nodeKey);
        free(nodeVal);
        return -1;
    }
    memcpy(copy, key, n);
    copy[n] = '\0';
    // With 16 buckets, "ab" hashes to 1747 and lands in bucket 3.
    Uint32_t bucket = (Uint32_t)(hash_string(copy, (Int64_t)n) % map->bucketCount);
    // An equal key already stored is not replaced; the new pair stands in front of it and is the
    // one hmap_search finds.
    push_front(&map->keys[bucket], nodeKey);
    push_front(&map->values[bucket], nodeVal);
    return 0;
}

void *hmap_search(const FlqHashMap_t *map, const char *key, Int64_t length)
{
    if (key == nullptr || map->bucketCount == 0) {
        return nullptr;
    }
    size_t n = length < 0 ? strlen(key) : (size_t)length;
    Uint32_t bucket = (Uint32_t)(hash_string(key, (Int64_t)n) % map->bucketCount);
    const FlqListNode_t *k = map->keys[bucket].head;
    const FlqListNode_t *v = map->values[bucket].head;
    for (; k != nullptr && v != nullptr; k = k->next, v = v->next) {
        const char *stored = (const char *)k->payload;
        // Comparing the lengths first keeps memcmp inside the stored text.
        if (strlen(stored) == n && memcmp(stored, key, n) == 0) {
            return v->payload;
        }
    }
    return nullptr;
}
