// Restore types end to end, through the agent stand-in, on an offline
// backup of a database the engine made: "backup_point_last" of a stopped
// database's backup starts a new log version over rebuilt log groups and
// registers the database as a service; "full_last" of a database that does
// not archive replays nothing; a time point before the backup is refused; a
// registration program whose path passes the limit is not started.
// The restored control file is read through the control-file module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "agent/ag_errcodes.h"
#include "src/os/os_init.h"
#include "src/storage/ctrlfile/crf.h"
#include "tests/control/fzr_e2e_fixture.h"
#include "tests/support/agent_standin.h"

using namespace fzrtest;

namespace {

class RestoreTypesE2E : public BackupE2E {
protected:
    StandinResult_t restore(const std::vector<std::string> &vArgs, const std::string &strFile)
    {
        std::vector<std::string> v = {"-O", "restore", "-d", DB, "-f", m_home.Join(strFile)};
        v.insert(v.end(), vArgs.begin(), vArgs.end());
        StandinOptions_t o;
        o.strDatabase = DB;
        return StandinRun(m_home, v, o);
    }

    // The registration program of the home: the build's own.
    void install_fenlo()
    {
        ASSERT_EQ(mkdir(m_home.Join("bin").c_str(), 0755), 0);
        m_home.Write("bin/fenlo", readfile(KV_BINARY_DIR "/bin/fenlo"), 0755);
    }

    // The registration the program writes, waited for (the restore does not
    // wait for its child, whose start under the sanitizers on a loaded
    // machine can take seconds): up to a minute.
    std::string registration()
    {
        const std::string strRel = std::string("admin/service/") + DB;
        for (int i = 0; i < 3000 && !m_home.Exists(strRel); ++i)
            usleep(20000);
        return m_home.Read(strRel);
    }
};

} // namespace

TEST_F(RestoreTypesE2E, StoppedDatabaseRestoredToItsBackupStartsANewLogVersion)
{
    StandinResult_t r = backup({"-t", "full", "-n", "FALSE"}, "bk/off.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    const DatabaseDesc_t dbBefore = read_desc();
    std::map<uint16_t, std::string> mapData;
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        if (f.byType != 1)
            mapData[f.wFileId] = readfile(f.strPath);
        unlink(f.strPath.c_str());
    }
    for (const DbMakerLogGroup &g : m_db.vLogGroups)
        unlink(g.strPath.c_str());
    unlink(m_db.strCtrlFile.c_str());
    install_fenlo();

    r = restore({"-t", "backup_point_last"}, "bk/off.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    const DatabaseDesc_t dbAfter = read_desc();
    EXPECT_NE(dbAfter.lwCurrentLVN, dbBefore.lwCurrentLVN);
    EXPECT_EQ(dbAfter.lwParentLVN, dbBefore.lwCurrentLVN);
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        if (f.byType != 1) {
            EXPECT_TRUE(readfile(f.strPath) == mapData[f.wFileId]) << f.strPath;
        }
    }
    // The log groups are made again, whole.
    for (const DbMakerLogGroup &g : m_db.vLogGroups) {
        struct stat st;
        ASSERT_EQ(stat(g.strPath.c_str(), &st), 0) << g.strPath;
        EXPECT_GE((uint64_t)st.st_size, g.lwBlocks * 512) << g.strPath;
    }
    // A "_last" restore registers the database as a service.
    EXPECT_NE(registration().find(std::string("DATABASE=") + DB), std::string::npos);
}

TEST_F(RestoreTypesE2E, ARegistrationProgramPathOverTheLimitIsRefusedNotCut)
{
    StandinResult_t r = backup({"-t", "full", "-n", "FALSE"}, "bk/off.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    install_fenlo();
    // The home named through a long folder and "..", 70 characters in all:
    // the program path "<home>/<long>/../bin/fenlo" passes the limit (the
    // lock file's path still fits its own), and its first 62 characters
    // name a program of their own that must never run.
    ASSERT_LT(m_home.Path().size(), 60u) << "the home's own path is too long for this test";
    const std::string strLong(66 - m_home.Path().size(), 'r');
    ASSERT_EQ(mkdir(m_home.Join(strLong).c_str(), 0700), 0);
    const std::string strHome = m_home.Path() + "/" + strLong + "/..";
    const std::string strCut = (strHome + "/bin/fenlo").substr(0, 62);
    m_home.Write(strCut.substr(m_home.Path().size() + 1), "#!/bin/sh\ntouch " + m_home.Join("cut_ran") + "\n",
                 0755);
    for (const DbMakerDataFile &f : m_db.vDataFiles)
        unlink(f.strPath.c_str());
    unlink(m_db.strCtrlFile.c_str());
    StandinOptions_t o;
    o.strDatabase = DB;
    o.optFenloHome = strHome;
    r = StandinRun(
        m_home, {"-O", "restore", "-d", DB, "-f", m_home.Join("bk/off.fzrbk"), "-t", "backup_point_last"}, o);
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    usleep(300000); // a program started would have run by now
    EXPECT_FALSE(m_home.Exists("cut_ran"));
    EXPECT_FALSE(m_home.Exists(std::string("admin/service/") + DB));
    EXPECT_NE(m_home.Read(std::string("log/") + DB + "/agent_log.txt").find("创建子进程失败"),
              std::string::npos);
}

TEST_F(RestoreTypesE2E, TypesThatReplayNothingAndATimePointBeforeTheBackup)
{
    // The database stops archiving: a "full_last" restore of its offline
    // backup has no log to replay and ends with the files down.
    {
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(CRFStartup());
        ASSERT_TRUE(CRFMount(m_db.strCtrlFile.c_str()));
        ASSERT_TRUE(CRFSetDatabaseArchiveStatus(0, nullptr));
        CRFDismount();
        CRFShutdown();
        OSDestroy();
    }
    StandinResult_t r = backup({"-t", "full", "-n", "FALSE"}, "bk/off.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    std::map<uint16_t, std::string> mapData;
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        if (f.byType != 1)
            mapData[f.wFileId] = readfile(f.strPath);
        unlink(f.strPath.c_str());
    }
    r = restore({"-t", "full_last"}, "bk/off.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        if (f.byType != 1) {
            EXPECT_TRUE(readfile(f.strPath) == mapData[f.wFileId]) << f.strPath;
        }
    }

    // A time point a day before the backup was made.
    const time_t t = time(nullptr) - 86400;
    struct tm tmThen;
    localtime_r(&t, &tmThen);
    char szWhen[32];
    strftime(szWhen, sizeof szWhen, "%Y%m%d_%H%M%S", &tmThen);
    for (const char *szType : {"time_point", "time_point_last"}) {
        r = restore({"-t", szType, "-T", szWhen}, "bk/off.fzrbk");
        EXPECT_EQ(r.dwCode, ERR_PAR_INVALID_TIME_PARSE) << szType << ": " << StandinGbToUtf8(r.strText);
    }
}
