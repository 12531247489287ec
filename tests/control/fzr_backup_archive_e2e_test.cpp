// The online backup's archive-mode switch and its marks end to end: kuvat
// started by the agent stand-in against the wire-protocol test server, with
// a database whose control file says it does not archive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent/ag_errcodes.h"
#include "src/os/os_init.h"
#include "src/storage/ctrlfile/crf.h"
#include "tests/control/fzr_e2e_fixture.h"

using namespace fzrtest;

namespace {

const char *const kArchOn = "alter database archivelog";
const char *const kArchOff = "alter database noarchivelog";
const char *const kBegin = "select online_backup_begin()";
const char *const kScn = "select online_backup_current_scn()";
const char *const kEnd = "select online_backup_end()";

class ArchiveSwitchE2E : public BackupE2E {
protected:
    // The archive files stay, but the control file says the database does
    // not archive (as a database that ran without archiving would).
    void stop_archiving()
    {
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(CRFStartup() && CRFMount(m_db.strCtrlFile.c_str()));
        EXPECT_TRUE(CRFSetDatabaseArchiveStatus(0, m_db.strArchivePath.c_str()));
        CRFDismount();
        CRFShutdown();
        OSDestroy();
    }

    void SetUp() override
    {
        BackupE2E::SetUp();
        write_and_archive(200);
        stop_archiving();
        mark_running();
        m_server.SetAuth(ZqAuth::Md5, "pw");
        m_server.SetValue(kBegin, "512");
        m_server.SetValue(kScn, "77");
        m_server.SetValue(kEnd, std::to_string(m_lsnEnd));
    }

    bool copy_left() { return access(m_home.Join("bk/full.fzrbk.ctrl").c_str(), F_OK) == 0; }
};

} // namespace

TEST_F(ArchiveSwitchE2E, AutoArchiveSwitchesTheDatabaseOnForTheBackupAndOffAfter)
{
    StandinResult_t r = backup({"-t", "full", "-A", "TRUE"});
    ASSERT_TRUE(r.bGotResult) << r.strStderr;
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    EXPECT_EQ(m_server.Statements(), (std::vector<std::string>{kArchOn, kBegin, kScn, kEnd, kArchOff}));
    EXPECT_FALSE(m_server.ArchiveMode());
    EXPECT_FALSE(copy_left()) << "the control-file copy taken before the switch is removed";
    // The control file that travels is the copy: the database as it was
    // when the backup began, not archiving.
    std::vector<StreamBlock> v = read_stream(m_home.Read("bk/full.fzrbk"));
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(v[1].wType, 2);
}

TEST_F(ArchiveSwitchE2E, WithoutAutoArchiveANonArchivingDatabaseIsRefusedUntouched)
{
    StandinResult_t r = backup({"-t", "full", "-A", "FALSE"});
    EXPECT_EQ(r.dwCode, ERR_FZR_DATABASE_NOARCHING);
    for (const std::string &s : m_server.Statements())
        EXPECT_TRUE(s != kArchOn && s != kBegin) << s;
    EXPECT_FALSE(copy_left());
}

// Failures after the switch: the archive mode goes back and the copy goes;
// after the begin mark the end mark is still sent, so the server does not
// stay in backup mode.
TEST_F(ArchiveSwitchE2E, AFailedBackupPutsTheArchiveModeBackAndEndsWhatItBegan)
{
    struct Case {
        const char *szFailing;
        std::vector<std::string> vExpected;
    };
    const Case aCases[] = {
        {kBegin, {kArchOn, kBegin, kArchOff}},
        {kScn, {kArchOn, kBegin, kScn, kEnd, kArchOff}},
    };
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szFailing);
        m_server.ClearStatements();
        m_server.SetMisbehave(zqtest::ZqMisbehave::ErrorAnswer, c.szFailing, 1);
        StandinResult_t r = backup({"-t", "full", "-A", "TRUE"});
        ASSERT_TRUE(r.bGotResult) << r.strStderr;
        EXPECT_NE(r.dwCode, 0u);
        EXPECT_EQ(m_server.Statements(), c.vExpected);
        EXPECT_FALSE(m_server.ArchiveMode());
        EXPECT_FALSE(copy_left());
    }
}

TEST_F(ArchiveSwitchE2E, ATransferThatFailsAfterTheBeginMarkStillEndsIt)
{
    // A data file lost while the database runs: the data stage fails.
    const DbMakerDataFile &f = m_db.vDataFiles.back();
    ASSERT_EQ(unlink(f.strPath.c_str()), 0) << f.strPath;
    StandinResult_t r = backup({"-t", "full", "-A", "TRUE"});
    ASSERT_TRUE(r.bGotResult) << r.strStderr;
    EXPECT_NE(r.dwCode, 0u);
    EXPECT_EQ(m_server.Statements(), (std::vector<std::string>{kArchOn, kBegin, kScn, kEnd, kArchOff}));
    EXPECT_FALSE(m_server.ArchiveMode());
    EXPECT_FALSE(copy_left());
}
