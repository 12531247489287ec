// Shared fixture of the control-file tests: a started platform layer with the
// engine messages loaded, a started control-file module, a temporary folder
// and a reader of the file's raw bytes written from the format, not from the
// module's structs.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_vmem.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/ctrlfile/crf_internal.h"
#include "tests/support/temp_home.h"

inline std::vector<uint8_t> crf_raw_file(const std::string &strPath)
{
    std::vector<uint8_t> v;
    int fd = open(strPath.c_str(), O_RDONLY);
    if (fd < 0)
        return v;
    uint8_t buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        v.insert(v.end(), buf, buf + n);
    close(fd);
    return v;
}

template <typename T>
inline T crf_get(const std::vector<uint8_t> &v, size_t off)
{
    T t{};
    if (off + sizeof(T) <= v.size())
        memcpy(&t, v.data() + off, sizeof(T));
    return t;
}

// The check word of one block as the format defines it: the XOR of every
// following 64-bit word, top bit set.
inline uint64_t crf_expected_check_word(const std::vector<uint8_t> &v, size_t dwBlockOff, size_t dwSize)
{
    uint64_t x = 0;
    for (size_t off = dwBlockOff + 8; off < dwBlockOff + dwSize; off += 8)
        x ^= crf_get<uint64_t>(v, off);
    return x | 0x8000000000000000ull;
}

class CrfTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        elog_registry_reset();
        ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(CRFStartup());
        m_strCtrl = m_home.Join("ctl/db.ctrl");
    }
    void TearDown() override
    {
        CRFDismount();
        CRFShutdown();
        OSDestroy();
    }

    // A new control file for the database name, mounted.
    DatabaseDesc_t create_and_mount(const char *szName = "TESTDB")
    {
        DatabaseDesc_t db;
        memset(&db, 0, sizeof db);
        strcpy(db.szName, szName);
        EXPECT_TRUE(CRFCreateCtrlFile(m_strCtrl.c_str(), &db));
        EXPECT_TRUE(CRFMount(m_strCtrl.c_str()));
        return db;
    }

    DataFileDesc_t data_file(Id16_t wId, Id16_t wTs, const std::string &strPath)
    {
        DataFileDesc_t d;
        memset(&d, 0, sizeof d);
        d.wFileId = wId;
        d.wTableSpaceId = wTs;
        d.lwSize = 65536;
        strcpy(d.szPath, strPath.c_str());
        return d;
    }

    LogFileDesc_t log_group(Id16_t wId, const std::string &strPath)
    {
        LogFileDesc_t l;
        memset(&l, 0, sizeof l);
        l.wFileId = wId;
        l.lwInitBlocks = 2048;
        strcpy(l.szPath, strPath.c_str());
        return l;
    }

    // Rewrites one block through the page I/O (which stamps its check word).
    void patch_block(Id32_t dwBlock, void (*fnPatch)(CRFBlockP_t))
    {
        Handle_t h = OSOpenFile(m_strCtrl.c_str(), CRF_BLOCK_SIZE, FALSE);
        ASSERT_NE(h, nullptr);
        CRFBlockP_t pcb = reinterpret_cast<CRFBlockP_t>(OSVirtualAlloc(CRF_BLOCK_SIZE));
        ASSERT_TRUE(OSReadFile(h, reinterpret_cast<Caddr_t>(pcb), dwBlock, 1));
        fnPatch(pcb);
        ASSERT_TRUE(OSWriteFile(h, reinterpret_cast<Caddr_t>(pcb), dwBlock, 1, FALSE));
        OSVirtualFree(pcb);
        OSCloseFile(h);
    }

    void set_blocks(Count32_t dwBlocks)
    {
        Handle_t h = OSOpenFile(m_strCtrl.c_str(), CRF_BLOCK_SIZE, FALSE);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(OSSetFileSize(h, dwBlocks));
        OSCloseFile(h);
    }

    TempHome m_home{"crf"};
    std::string m_strCtrl;
};
