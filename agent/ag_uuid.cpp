// Identifier generator over the MD5 digest.
#include "agent/ag_uuid.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent/ag_error.h"
#include "agent/ag_md5.h"
#include "agent/ag_spinlock.h"

// Process-wide call counter; starts at 1.
static Int32_t m_dwUUIDCounter = 1;

void get_mac_list(Uint8_t *pBlock)
{
    if (pBlock == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    // The block stays all zero: host addresses are not part of the input.
}

void get_process_id(char *szBuffer, Uint32_t dwSize)
{
    if (szBuffer == nullptr)
        AG_RAISE(ERR_INT_INVALID_PARA);
    // Sizes 0 and 1 are handled first because dwSize - 2 is unsigned and would wrap to a huge
    // limit.
    if (dwSize < 2) {
        if (dwSize == 1)
            szBuffer[0] = '\0';
        return;
    }
    // At most dwSize - 2 characters, then the terminator.
    char szPid[32];
    snprintf(szPid, sizeof(szPid), "%d", (int)getpid());
    size_t nLen = strlen(szPid);
    // For the 12-byte block used by UUIDGen the limit is 10 characters, just enough for
    // 2147483647.
    if (nLen > dwSize - 2)
        nLen = dwSize - 2;
    memcpy(szBuffer, szPid, nLen);
    szBuffer[nLen] = '\0';
}

void get_time_info(Uint8_t *pBuffer, Uint32_t dwSize)
{
    if (pBuffer == nullptr || dwSize < UUID_TIME_BLOCK_SIZE)
        AG_RAISE(ERR_INT_INVALID_PARA);
    Int64_t lwTime = (Int64_t)time(nullptr);
    Int64_t lwClock = (Int64_t)clock();
    // Copying bytes puts no alignment demand on the caller's buffer.
    memcpy(pBuffer, &lwTime, 8);
    memcpy(pBuffer + 8, &lwClock, 8);
}

char *UUIDGen(void)
{
    char *szId = nullptr;
    AGTryFrame(
        [&] {
            Uint8_t abyHost[UUID_HOST_BLOCK_SIZE] = {0};
            // The zero fill matters: all 12 bytes are hashed, but get_process_id writes only the
            // digits and one terminator.
            char szPid[UUID_PID_BLOCK_SIZE] = {0};
            Uint8_t abyTime[UUID_TIME_BLOCK_SIZE] = {0};
            Int32_t dwCount = MyOSAtomicInc(&m_dwUUIDCounter);

            get_mac_list(abyHost);
            get_process_id(szPid, sizeof(szPid));
            get_time_info(abyTime, sizeof(abyTime));

            MD5_CTX ctx;
            Uint8_t abyDigest[MD5_DIGEST_LEN];
            MD5Init(&ctx);
            // The four updates feed 128 + 12 + 16 + 4 = 160 bytes in a fixed order. Changing a
            // size or the order changes the layout described in the header.
            MD5Update(&ctx, abyHost, sizeof(abyHost));
            MD5Update(&ctx, (const Uint8_t *)szPid, sizeof(szPid));
            MD5Update(&ctx, abyTime, sizeof(abyTime));
            // The counter separates calls for which both time() and clock() return the same
            // values.
            MD5Update(&ctx, (const Uint8_t *)&dwCount, sizeof(dwCount));
            MD5Final(abyDigest, &ctx);

            szId = (char *)malloc(UUID_TEXT_LEN + 1);
            if (szId == nullptr)
                AG_RAISE(ERR_OS_MEMORY_FAILURE);
            // Every step writes two digits and a terminator that the next step overwrites. The
            // last one starts at offset 30 and leaves its terminator at 32, the final byte of the
            // 33 allocated.
            for (int i = 0; i < MD5_DIGEST_LEN; i++)
                snprintf(szId + 2 * i, 3, "%02x", abyDigest[i]);
        },
        nullptr, nullptr);
    return szId;
}
