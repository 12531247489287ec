// Media recovery driving, the parts that stand without a recovery running:
// the method and restrict LSN per restore type, the archive-log blocks
// collected into temporary files (read back here as plain 512-byte blocks)
// and a damaged one refused, the refusals at the end of a stream without
// archive logs, and the clean-up that removes the temporary files.
#include "src/control/fzr_recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/ag_errcodes.h"
#include "agent/ag_protocol.h"
#include "os/bytes.h"
#include "src/bkinfo/bk_stream.h"
#include "src/os/os_xor.h"
#include "src/os/os_init.h"
#include "tests/support/raises.h"
#include "tests/support/temp_home.h"

namespace {

class Recovery : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        m_buf.reset(static_cast<uint8_t *>(aligned_alloc(4096, 1 << 20)));
        m_rs.dwLastRecovery = RECOVERY_FAILED;
        m_rs.bAlToOlFirst = TRUE;
        m_rs.dwAlToOlAnswer = RECOVERY_FAILED;
        snprintf(m_rs.szTempPath, sizeof m_rs.szTempPath, "%s", m_home.Path().c_str());
    }
    void TearDown() override
    {
        fzr_end_media_recovery(&m_rs);
        OSDestroy();
    }

    // An archive-log block of file wId with n log blocks; block k's bytes
    // after its check word are derived from (wId, first + k).
    const uint8_t *al_block(uint16_t wId, uint32_t dwFirst, uint32_t n)
    {
        BKWriteBlockHeader(m_buf.get(), 512 + 512 * n, BK_BLOCK_ALDATA, wId);
        for (uint32_t k = 0; k < n; ++k) {
            uint8_t *pLog = m_buf.get() + 512 + 512 * k;
            memset(pLog, 0, 8);
            memset(pLog + 8, (int)(wId * 16 + dwFirst + k), 504);
        }
        return m_buf.get();
    }

    const uint8_t *other_block(Uint16_t wType)
    {
        memset(m_buf.get(), 0, 512);
        BKWriteBlockHeader(m_buf.get(), 512, wType, 0);
        return m_buf.get();
    }

    TempHome m_home{"recovery"};
    std::unique_ptr<uint8_t, decltype(&free)> m_buf{nullptr, &free};
    RsState_t m_rs{};
};

} // namespace

TEST_F(Recovery, MethodAndRestrictLsnPerRestoreType)
{
    m_rs.lsnBackupEnd = 4096;
    m_rs.tmTimePoint = 1700000000;
    struct Case {
        Uint32_t dwType;
        RecoveryMode_t eMode;
        Bool_t bIncomplete;
        Uint64_t lwEnd; // end LSN or end time
        Lsn_t lsnRestrict;
    };
    for (const Case &c : {Case{AG_RSMODE_BACKUP_POINT_LAST, RECOVERY_LSN, FALSE, 4096, 4096},
                          Case{AG_RSMODE_FULL_LAST, RECOVERY_LSN, FALSE, 0, 0},
                          Case{AG_RSMODE_FULL_LAST_IGNORE_ERROR, RECOVERY_LSN, TRUE, 0, 0},
                          Case{AG_RSMODE_TIME_POINT_LAST, RECOVERY_TIME, FALSE, 1700000000, 4096}}) {
        m_rs.dwRestoreType = c.dwType;
        RecoveryMethod m;
        memset(&m, 0xEE, sizeof m);
        Lsn_t lsn = 1;
        ASSERT_RAISES(0, lsn = get_recovery_end_lsn(&m_rs, &m));
        EXPECT_EQ(lsn, c.lsnRestrict) << c.dwType;
        EXPECT_EQ(m.recMode, c.eMode) << c.dwType;
        EXPECT_EQ(m.bisIncomplete, c.bIncomplete) << c.dwType;
        EXPECT_EQ(c.eMode == RECOVERY_LSN ? (Uint64_t)m.lsnEnd : (Uint64_t)m.tmEnd, c.lwEnd) << c.dwType;
    }
    for (Uint32_t dwType :
         {AG_RSMODE_BACKUP_POINT, AG_RSMODE_FULL, AG_RSMODE_TIME_POINT, AG_RSMODE_SITE_IMAGE}) {
        m_rs.dwRestoreType = dwType;
        RecoveryMethod m;
        EXPECT_RAISES(ERR_PAR_INVALID_RESTORE_MODE, get_recovery_end_lsn(&m_rs, &m));
    }
}

TEST_F(Recovery, ArchiveBlocksGatherIntoTemporaryFilesByTheirNumber)
{
    m_rs.dwRestoreType = AG_RSMODE_FULL_LAST;
    // File 3 in two blocks: one temporary file, written on.
    ASSERT_RAISES(0, imp_aldata(&m_rs, al_block(3, 0, 3)));
    ASSERT_RAISES(0, imp_aldata(&m_rs, al_block(3, 3, 2)));
    const std::string strTmp = m_home.Join("tmp03.arch");
    ASSERT_NE(m_rs.pFileList, nullptr);
    EXPECT_EQ(std::string(m_rs.pFileList->alDesc.szPath), strTmp);
    EXPECT_EQ(m_rs.pFileList->alDesc.wNumber, 3);
    const std::string s = m_home.Read("tmp03.arch");
    ASSERT_EQ(s.size(), 5u * 512);
    for (uint32_t k = 0; k < 5; ++k)
        EXPECT_EQ(s.substr(k * 512 + 8, 504), std::string(504, (char)(3 * 16 + k))) << "block " << k;

    // A block whose check word no longer matches its bytes is refused.
    uint8_t *pBlock = const_cast<uint8_t *>(al_block(3, 5, 2));
    kv_put_le64(pBlock + 512 + 512, os_generate_xor(pBlock + 512 + 512 + 8, 504));
    pBlock[512 + 512 + 200] ^= 0x20;
    EXPECT_RAISES(ERR_FZR_INVALID_METADATA, imp_aldata(&m_rs, pBlock));

    // Only archive-log and end blocks are taken.
    EXPECT_RAISES(ERR_FZR_INVALID_METADATA, imp_aldata(&m_rs, other_block(BK_BLOCK_LSN)));
    EXPECT_RAISES(ERR_FZR_INVALID_METADATA, imp_aldata_to_ol(&m_rs, other_block(BK_BLOCK_DFDATA)));

    // The clean-up removes the temporary files and forgets them.
    fzr_end_media_recovery(&m_rs);
    EXPECT_FALSE(m_home.Exists("tmp03.arch"));
    EXPECT_EQ(m_rs.pFileList, nullptr);
    EXPECT_EQ(m_rs.hFile, nullptr);
}

TEST_F(Recovery, StreamsWithoutArchiveLogsAreRefusedAtTheirEnd)
{
    // "backup_point_last" of an online backup whose stream carries no
    // archive log, replayed or written into the online log.
    m_rs.dwRestoreType = AG_RSMODE_BACKUP_POINT_LAST;
    EXPECT_RAISES(ERR_BR_AL_NOEXIST_INBACKUP, imp_aldata(&m_rs, other_block(BK_BLOCK_END)));
    m_rs.bForHa = TRUE;
    EXPECT_RAISES(ERR_BR_AL_NOEXIST_INBACKUP, imp_aldata_to_ol(&m_rs, other_block(BK_BLOCK_END)));
    // No folder for the temporary files: refused, never the root folder.
    m_rs.szTempPath[0] = '\0';
    EXPECT_RAISES(ERR_FZR_INVALID_METADATA, imp_aldata(&m_rs, al_block(0, 0, 1)));
    EXPECT_EQ(access("/tmp00.arch", F_OK), -1);
}
