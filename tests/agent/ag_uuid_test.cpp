// Identifier generator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/ag_error.h"
#include "agent/ag_uuid.h"
#include "tests/support/raises.h"

namespace {

// Checks the identifier generator from one thread and from four at once, then calls three helper
// functions directly with good and bad buffers. Each identifier arrives as a heap string owned by
// the caller, so the tests copy it into a std::string before freeing it and compare the copies in
// a set. The predicate here accepts only a non-null string of exactly UUID_TEXT_LEN digits or
// letters a to f, which rules out uppercase and separators.
bool is_identifier(const char *sz)
{
    if (sz == nullptr || strlen(sz) != UUID_TEXT_LEN)
        return false;
    for (const char *p = sz; *p; p++)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')))
            return false;
    return true;
}

} // namespace

TEST(UUIDGen, GivesDistinct32DigitLowercaseIdentifiers)
{
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        char *sz = UUIDGen();
        ASSERT_TRUE(is_identifier(sz)) << (sz ? sz : "(null)");
        EXPECT_TRUE(seen.insert(sz).second) << "repeated identifier " << sz;
        free(sz);
    }
}

TEST(UUIDGen, ConcurrentCallsNeverRepeat)
{
    // The outer vector has its four slots before a thread starts and thread t appends only to
    // results[t], so no lock is needed; the merge waits for the joins.
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 100; i++) {
                char *sz = UUIDGen();
                results[t].push_back(sz);
                free(sz);
            }
        });
    for (auto &th : threads)
        th.join();
    std::set<std::string> all;
    for (auto &v : results)
        for (auto &s : v)
            all.insert(s);
    EXPECT_EQ(all.size(), 400u);
}

TEST(UUIDGen, HelperBlocks)
{
    // Starting full of 'x', the buffer would show stray letters if the number were written without
    // its terminator.
    char szPid[12] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    get_process_id(szPid, sizeof(szPid));
    EXPECT_EQ(std::string(szPid), std::to_string(getpid()));

    char szSmall[4];
    get_process_id(szSmall, sizeof(szSmall)); // at most size - 2 characters
    EXPECT_LE(strlen(szSmall), 2u);

    Uint8_t abyHost[UUID_HOST_BLOCK_SIZE] = {0};
    get_mac_list(abyHost);
    for (Uint8_t b : abyHost)
        EXPECT_EQ(b, 0);

    Uint8_t abyTime[16];
    get_time_info(abyTime, sizeof(abyTime));
    // The first 8 bytes hold the seconds in host byte order; a difference of two allows the clock
    // to tick between the calls.
    Int64_t lwTime;
    memcpy(&lwTime, abyTime, 8);
    EXPECT_LE(std::llabs(lwTime - (Int64_t)time(nullptr)), 2);
}

TEST(UUIDGen, HelpersRefuseMissingOrShortBuffers)
{
    Uint8_t aby15[15];
    EXPECT_RAISES(ERR_INT_INVALID_PARA, get_time_info(aby15, sizeof(aby15)));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, get_time_info(nullptr, 16));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, get_mac_list(nullptr));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, get_process_id(nullptr, 12));
}
