// The restore operation end to end: an online full backup made by kuvat
// (through the agent stand-in and the test server) is restored by kuvat
// into new folders after the database's files were lost; the restored
// files are compared with the originals and the restored control file is
// read through the control-file module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "agent/ag_errcodes.h"
#include "src/fenlo/fl_dbfiles.h"
#include "src/os/os_init.h"
#include "src/storage/ctrlfile/crf.h"
#include "tests/control/fzr_e2e_fixture.h"
#include "tests/support/agent_standin.h"

using namespace fzrtest;

namespace {

class RestoreE2E : public BackupE2E {
protected:
    // An online full backup of the database, then the server stopped.
    void backed_up()
    {
        serve_online();
        StandinResult_t r = backup({"-t", "full"});
        ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
        ASSERT_EQ(unlink(m_home.Join(std::string("admin/") + DB + ".db").c_str()), 0);
        for (const DbMakerDataFile &f : m_db.vDataFiles)
            m_mapOriginal[f.wFileId] = readfile(f.strPath);
    }

    StandinResult_t restore(const std::vector<std::string> &vExtra,
                            const std::string &strFile = "bk/full.fzrbk")
    {
        std::vector<std::string> v = {"-O", "restore", "-d", DB, "-f", m_home.Join(strFile)};
        v.insert(v.end(), vExtra.begin(), vExtra.end());
        StandinOptions_t o;
        o.strDatabase = DB;
        return StandinRun(m_home, v, o);
    }

    std::map<uint16_t, std::string> m_mapOriginal;
};

} // namespace

TEST_F(RestoreE2E, BackupPointRestoreLaysTheFilesDownInNewFolders)
{
    backed_up();
    // The database's files are lost.
    for (const DbMakerDataFile &f : m_db.vDataFiles)
        unlink(f.strPath.c_str());
    unlink(m_db.strCtrlFile.c_str());
    const std::string strData = m_home.Join("restored/data"), strLogs = m_home.Join("restored/logs"),
                      strArch = m_home.Join("restored/arch");
    StandinResult_t r = restore({"-t", "backup_point", "-s", strData, "-l", strLogs, "-a", strArch});
    ASSERT_TRUE(r.bGotResult) << r.strStderr;
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << "\n" << StandinGbToUtf8(r.strStderr);

    // The control file is back where the path configuration names it, with
    // every path moved to the new folders.
    ASSERT_TRUE(OSInitialize());
    ASSERT_TRUE(CRFStartup());
    ASSERT_TRUE(CRFMountReadOnly(m_db.strCtrlFile.c_str()));
    std::map<uint16_t, std::string> mapPaths;
    Handle_t h = CRFFindDataFileBegin();
    ASSERT_NE(h, nullptr);
    DataFileDesc_t df;
    while (CRFFindDataFileNext(h, &df))
        mapPaths[df.wFileId] = df.szPath;
    CRFFindDataFileClose(h);
    DatabaseDesc_t db;
    ASSERT_TRUE(CRFGetDatabaseDesc(&db));
    CRFDismount();
    CRFShutdown();
    OSDestroy();
    EXPECT_EQ(std::string(db.szArchivePath).rfind(strArch, 0), 0u) << db.szArchivePath;
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        ASSERT_EQ(mapPaths.count(f.wFileId), 1u);
        if (f.byType == 1)
            continue; // a temporary file is neither backed up nor moved
        EXPECT_EQ(mapPaths[f.wFileId].rfind(strData + "/", 0), 0u) << mapPaths[f.wFileId];
        EXPECT_TRUE(readfile(mapPaths[f.wFileId]) == m_mapOriginal[f.wFileId]) << f.strPath;
    }
    // The database is recorded in the path configuration, and a full
    // restore forgets the base of later incremental backups.
    EXPECT_NE(m_home.Read("admin/system.conf").find(DB), std::string::npos);
    StandinResult_t q = backup({"-t", "incr"});
    EXPECT_EQ(q.dwCode, ERR_BR_BASE_BACKUP_NOEXIST);
}

TEST_F(RestoreE2E, RefusedOrIncompleteRestores)
{
    backed_up();
    // "full" needs the existing control file.
    unlink(m_db.strCtrlFile.c_str());
    StandinResult_t r = restore({"-t", "full"});
    EXPECT_EQ(r.dwCode, ERR_FZR_CRF_FAILURE);
    // A stream cut after its data pages ends without the restore's end.
    const std::string strFull = m_home.Read("bk/full.fzrbk");
    std::vector<StreamBlock> v = read_stream(strFull);
    size_t nCut = 0;
    for (const StreamBlock &b : v) {
        if (b.wType == 4)
            break;
        nCut += b.dwLength;
    }
    {
        std::ofstream f(m_home.Join("bk/cut.fzrbk"), std::ios::binary);
        f << strFull.substr(0, nCut);
    }
    r = restore({"-t", "backup_point"}, "bk/cut.fzrbk");
    EXPECT_EQ(r.dwCode, ERR_BR_WRONG_END_CONDITION) << StandinGbToUtf8(r.strText);
    // The backup is of another database than -d names; a backup whose
    // name could not name a database is refused before any path is made.
    StandinOptions_t o;
    o.strDatabase = "OTHERDB";
    r = StandinRun(
        m_home, {"-O", "restore", "-d", "OTHERDB", "-t", "backup_point", "-f", m_home.Join("bk/full.fzrbk")},
        o);
    EXPECT_EQ(r.dwCode, ERR_BR_DBNAME_NOMATH) << StandinGbToUtf8(r.strText);
    std::string strBad = strFull;
    const size_t nName = strBad.find(std::string("DatabaseName=") + DB);
    ASSERT_NE(nName, std::string::npos);
    strBad.replace(nName + 13, 2, "./");
    strBad.replace(16, 8, std::string(8, '\0')); // no stored CRC: nothing to recompute
    {
        std::ofstream f(m_home.Join("bk/badname.fzrbk"), std::ios::binary);
        f << strBad;
    }
    r = restore({"-t", "backup_point"}, "bk/badname.fzrbk");
    EXPECT_EQ(r.dwCode, ERR_FZR_BKINFO_FAILURE) << StandinGbToUtf8(r.strText);
    EXPECT_FALSE(m_home.Exists("admin/..ctrl"));
    // A restore while the database runs is refused.
    mark_running();
    r = restore({"-t", "backup_point"});
    EXPECT_EQ(r.dwCode, ERR_FZR_DATABASE_RUNNING);
}
