// String-keyed hash map with chained buckets: the prepared-statement cache
// (`planMap` of a connection: SQL text -> statement record).
//
// Each bucket keeps two chains in step: the i-th key node belongs to the
// i-th value node; new pairs go to the front of both.  A key node's payload
// is the map's own copy of the key text.  A search matches whole keys only:
// a stored key equals the sought one in length and bytes.
#pragma once

#include <cstddef>

#include "os/types.h"
#include "client/flq_list.h"

typedef struct tagFlqHashMap {
    Uint32_t bucketCount;
    FlqList_t *keys;   // bucketCount key chains
    FlqList_t *values; // bucketCount value chains
} FlqHashMap_t, *FlqHashMapP_t;

// A statement record of the prepared-statement cache: the statement's name
// (NUL-terminated, in a field of fixed width), then the keep flag.
#define FLQ_PLAN_NAME_SIZE 64
typedef struct tagFlqPlan {
    char szName[FLQ_PLAN_NAME_SIZE];
    Int32_t keep;
} FlqPlan_t, *FlqPlanP_t;

typedef void (*FlqMapValueFreeFn)(void *value);

// h = h * 17 + c for each byte taken as signed 8 bits, 64-bit unsigned.
Uint64_t hash_string(const char *key, Int64_t length);
// 0, or -1 when the buckets cannot be allocated (the map is then empty).
int hmap_create(FlqHashMap_t *map, Uint32_t bucketCount);
void hmap_destroy(FlqHashMap_t *map, FlqMapValueFreeFn fn);
// 0, or -1 for a null key or when memory runs out (the map is unchanged).
int hmap_insert(FlqHashMap_t *map, const char *key, Int64_t length, void *value);
void *hmap_search(const FlqHashMap_t *map, const char *key, Int64_t length);
void _free_map_key(FlqList_t *chain);
void _free_map_value(FlqList_t *chain, FlqMapValueFreeFn fn);
