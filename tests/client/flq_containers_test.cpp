// The client library's containers: expandable buffer growth and formatting,
// the list, the hash map's whole-key matching, the prepared-name list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "client/flq_expbuffer.h"
#include "client/flq_hashmap.h"
#include "client/flq_int.h"
#include "client/flq_list.h"

// Drives each container directly and checks its fields as well as its return values. The buffer is
// taken through growth, reformatting and loss of its storage, the list through joining and removal
// at the head, and the map through keys that are prefixes of one another. The last test uses the
// list inside a connection record. Records and detached nodes are heap objects that each test
// releases itself, while list and map payloads are partly addresses of local variables that
// nothing may free.
TEST(FlqExpBuffer, GrowsByDoublingAndFormatsCompletely)
{
    FLQExpBuffer buf = createFLQExpBuffer();
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf->maxlen, 256u);
    std::string chunk(300, 'x');
    appendFLQExpBufferStr(buf, chunk.c_str());
    // 300 characters and the terminator need 301 bytes, so one doubling from 256 is enough.
    EXPECT_EQ(buf->maxlen, 512u);
    EXPECT_EQ(buf->len, 300u);

    // Longer than the buffer: enlarged and formatted again, nothing lost.
    std::string big(5000, 'y');
    printfFLQExpBuffer(buf, "<%s|%d>", big.c_str(), 7);
    EXPECT_EQ(std::string(buf->data), "<" + big + "|7>");
    EXPECT_EQ(buf->len, big.size() + 4);

    appendFLQExpBufferChar(buf, 'z');
    // The length is passed explicitly because the data holds a zero byte; with the 'z' before it,
    // four bytes are added.
    appendBinaryFLQExpBuffer(buf, "a\0b", 3);
    EXPECT_EQ(buf->len, big.size() + 8);
    EXPECT_EQ(std::string(buf->data, buf->len).substr(big.size() + 4), std::string("za\0b", 4));
    resetFLQExpBuffer(buf);
    EXPECT_STREQ(buf->data, "");
    destroyFLQExpBuffer(buf);
}

TEST(FlqExpBuffer, BufferWithoutStorageIgnoresAppends)
{
    FLQExpBufferData buf;
    initFLQExpBuffer(&buf);
    termFLQExpBuffer(&buf);
    appendFLQExpBuffer(&buf, "%d", 5);
    appendFLQExpBufferStr(&buf, "abc");
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.len, 0u);
    // Enlarging from nothing starts at 64 bytes.
    ASSERT_EQ(enlargeFLQExpBuffer(&buf, 10), 1);
    EXPECT_EQ(buf.maxlen, 64u);
    termFLQExpBuffer(&buf);
}

TEST(FlqList, ConcatRemoveAndIndex)
{
    FlqList_t *a = list_create();
    FlqList_t *b = list_create();
    int v[3] = {1, 2, 3};
    for (int &x : v) {
        list_append_node(b, list_node_create(&x));
    }
    // The nodes move rather than being copied: b must end empty, or destroying both lists would
    // free the same nodes twice.
    list_concat(a, b);
    EXPECT_EQ(list_size(a), 3u);
    EXPECT_EQ(list_size(b), 0u);
    EXPECT_EQ(b->head, nullptr);
    EXPECT_EQ(list_node_at(a, 2)->payload, &v[2]);
    EXPECT_EQ(list_node_at(a, 3), nullptr);
    EXPECT_EQ(list_node_at(a, -1), nullptr);
    FlqListNode_t *head = list_remove_head(a);
    EXPECT_EQ(head->payload, &v[0]);
    EXPECT_EQ(head->next, nullptr);
    // A removed node belongs to the caller, so list_destroy no longer reaches it.
    free(head);
    list_destroy(a, nullptr);
    list_destroy(b, nullptr);
}

TEST(FlqHashMap, HashOfAbAndWholeKeyMatches)
{
    // Each step multiplies by 17 and adds the next byte: 97 * 17 + 98 = 1747.
    EXPECT_EQ(hash_string("ab", -1), 97u * 17 + 98);
    // Bytes above 0x7F count as negative.
    EXPECT_EQ(hash_string("\xff", 1), (Uint64_t)-1);

    FlqHashMap_t map;
    ASSERT_EQ(hmap_create(&map, 10), 0);
    int one = 1, ten = 10;
    // The longer key goes in first, so a match on the first bytes alone would wrongly find it for
    // "select 1".
    ASSERT_EQ(hmap_insert(&map, "select 10", -1, &ten), 0);
    EXPECT_EQ(hmap_search(&map, "select 1", -1), nullptr);
    ASSERT_EQ(hmap_insert(&map, "select 1", -1, &one), 0);
    EXPECT_EQ(hmap_search(&map, "select 1", -1), &one);
    EXPECT_EQ(hmap_search(&map, "select 10", -1), &ten);
    // A length picks the first bytes of the sought key.
    EXPECT_EQ(hmap_search(&map, "select 1000", 9), &ten);
    EXPECT_EQ(hmap_search(&map, "select", 3), nullptr);
    EXPECT_EQ(hmap_insert(&map, nullptr, -1, &one), -1);
    hmap_destroy(&map, nullptr);
}

TEST(FlqHashMap, PlanNamesAreRemovedByName)
{
    ZQconn *conn = makeEmptyZQconn();
    ASSERT_NE(conn, nullptr);
    for (const char *name : {"s1", "s2", "s3"}) {
        list_append_node(conn->pListPlanSql, list_node_create(strdup(name)));
    }
    // Removing the last node must move the tail back to "s2" and cut that node's next pointer.
    del_pListPlanSql(conn, "s3");
    EXPECT_EQ(list_size(conn->pListPlanSql), 2u);
    EXPECT_STREQ((const char *)conn->pListPlanSql->tail->payload, "s2");
    EXPECT_EQ(conn->pListPlanSql->tail->next, nullptr);
    del_pListPlanSql(conn, "missing");
    EXPECT_EQ(list_size(conn->pListPlanSql), 2u);
    del_pListPlanSql(conn, "s1");
    del_pListPlanSql(conn, "s2");
    EXPECT_EQ(conn->pListPlanSql->head, nullptr);
    EXPECT_EQ(conn->pListPlanSql->tail, nullptr);
    freeZQconn(conn);
}
