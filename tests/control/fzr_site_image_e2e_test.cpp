// Site images end to end: kuvat, started by the agent stand-in, copies a
// stopped database the engine made into a folder and takes such a folder
// back into new folders. The archive file of the image is checked with a
// reader written here from the archive layout alone (512-byte blocks, block
// 0 the head: block count at 32, start LSN at 48, end LSN at 56, all
// little-endian; block k >= 1 the log from start + (k - 1) * 512).
#include <dirent.h>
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
#include "tests/support/db_maker.h"

using namespace fzrtest;

namespace {

std::string base_name(const std::string &s)
{
    return s.substr(s.rfind('/') + 1);
}

std::vector<std::string> folder_files(const std::string &strFolder)
{
    std::vector<std::string> v;
    DIR *d = opendir(strFolder.c_str());
    if (d == nullptr)
        return v;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            v.push_back(strFolder + "/" + e->d_name);
    closedir(d);
    return v;
}

class SiteImageE2E : public BackupE2E {
protected:
    StandinResult_t run(const std::vector<std::string> &v)
    {
        StandinOptions_t o;
        o.strDatabase = DB;
        return StandinRun(m_home, v, o);
    }

    StandinResult_t image(const std::string &strRel)
    {
        return run({"-O", "backup", "-d", DB, "-t", "site_image", "-f", m_home.Join(strRel)});
    }

    // The 504 bytes after the check word of the archived log block at LSN l,
    // or empty when no archive file of the database holds it.
    std::string archived_block(uint64_t l)
    {
        if (m_vArchives.empty())
            for (const std::string &f : folder_files(m_db.strArchivePath))
                m_vArchives.push_back(readfile(f));
        for (const std::string &a : m_vArchives) {
            const uint64_t lwBegin = le64s(a, 48), lwEnd = le64s(a, 56);
            const uint64_t o = 512 + (l - lwBegin);
            if (l >= lwBegin && l < lwEnd && o + 512 <= a.size())
                return a.substr(o + 8, 504);
        }
        return {};
    }

    std::vector<std::string> m_vArchives;

    std::string agent_log() { return m_home.Read(std::string("log/") + DB + "/agent_log.txt"); }
};

} // namespace

TEST_F(SiteImageE2E, ImageOfAStoppedDatabaseAndItsRestoreIntoNewFolders)
{
    write_and_archive(600);
    // A destination that does not exist yet is made with its parents.
    StandinResult_t r = image("img/a/b");
    ASSERT_TRUE(r.bGotResult) << "the agent gets a result: " << r.strStderr;
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    EXPECT_EQ(r.nExitStatus, 0);
    EXPECT_FALSE(m_home.Exists(std::string("admin/") + DB + ".db")) << "the lock is released";
    const std::string strImg = m_home.Join("img/a/b");

    // Every file of the database, the temporary data file included, byte
    // for byte under its own name; the encoding line without a line end.
    EXPECT_TRUE(readfile(strImg + "/" + base_name(m_db.strCtrlFile)) == readfile(m_db.strCtrlFile));
    EXPECT_EQ(readfile(strImg + "/backup.enc"), "DATABASE_ENC=UTF8");
    for (const DbMakerDataFile &f : m_db.vDataFiles)
        EXPECT_TRUE(readfile(strImg + "/" + base_name(f.strPath)) == readfile(f.strPath)) << f.strPath;
    for (const DbMakerLogGroup &g : m_db.vLogGroups)
        EXPECT_TRUE(readfile(strImg + "/" + base_name(g.strPath)) == readfile(g.strPath)) << g.strPath;

    // The archive file: from the restart LSN's block to the archive LSN.
    const std::string a = readfile(strImg + "/backup_ha.arch");
    ASSERT_GE(a.size(), 1024u);
    const uint64_t B = m_db.dbDesc.lsnRestartLSN & ~511ull, E = le64s(a, 56);
    EXPECT_EQ(le64s(a, 48), B);
    EXPECT_GE(E, m_lsnEnd) << "the archive LSN the engine recorded";
    EXPECT_EQ(le64s(a, 32), ((E - B) >> 9) + 1);
    ASSERT_EQ(a.size(), (((E - B) >> 9) + 1) * 512);
    for (uint64_t k = 1; k <= (E - B) >> 9; ++k) {
        const uint64_t l = B + (k - 1) * 512;
        // The check word (first 8 bytes) is the page I/O's; the log is equal.
        const std::string strLog = archived_block(l);
        ASSERT_EQ(strLog.size(), 504u) << "no archive file holds LSN " << l;
        ASSERT_TRUE(a.compare(k * 512 + 8, 504, strLog) == 0) << "block " << k;
    }

    // The database is lost; the image comes back into new folders.
    std::map<std::string, std::string> mapOriginal;
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        mapOriginal[base_name(f.strPath)] = readfile(f.strPath);
        unlink(f.strPath.c_str());
    }
    for (const DbMakerLogGroup &g : m_db.vLogGroups) {
        mapOriginal[base_name(g.strPath)] = readfile(g.strPath);
        unlink(g.strPath.c_str());
    }
    unlink(m_db.strCtrlFile.c_str());
    const std::string strData = m_home.Join("new/data"), strLogs = m_home.Join("new/logs"),
                      strArch = m_home.Join("new/arch");
    ASSERT_EQ(mkdir(m_home.Join("new").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(strArch.c_str(), 0700), 0);
    m_home.Write("new/arch/old.arch", "old");
    r = run({"-O", "restore", "-d", DB, "-t", "site_image", "-f", strImg, "-s", strData, "-l", strLogs, "-a",
             strArch});
    ASSERT_TRUE(r.bGotResult);
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    // Every data file comes into the new folder, the temporary one too:
    // nothing is written at the old paths.
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        EXPECT_TRUE(readfile(strData + "/" + base_name(f.strPath)) == mapOriginal[base_name(f.strPath)])
            << f.strPath;
        EXPECT_EQ(access(f.strPath.c_str(), F_OK), -1) << f.strPath;
    }
    for (const DbMakerLogGroup &g : m_db.vLogGroups)
        EXPECT_TRUE(readfile(strLogs + "/" + base_name(g.strPath)) == mapOriginal[base_name(g.strPath)]);
    EXPECT_TRUE(readfile(strArch + "/backup_ha.arch") == a);
    EXPECT_FALSE(m_home.Exists("new/arch/old.arch")) << "the old archive folder was moved aside";
    bool bMoved = false;
    for (const std::string &f : folder_files(m_home.Join("new")))
        bMoved = bMoved || base_name(f).rfind("arch.", 0) == 0;
    EXPECT_TRUE(bMoved);
    EXPECT_NE(m_home.Read("admin/system.conf").find(std::string("[") + DB + "]"), std::string::npos);
    EXPECT_FALSE(m_home.Exists(std::string("admin/") + DB + ".db"));

    // The restored control file names the new places.
    ASSERT_TRUE(OSInitialize());
    ASSERT_TRUE(CRFStartup());
    ASSERT_TRUE(CRFMountReadOnly(m_db.strCtrlFile.c_str()));
    std::vector<std::string> vPaths;
    Handle_t h = CRFFindDataFileBegin();
    ASSERT_NE(h, nullptr);
    DataFileDesc_t df;
    while (CRFFindDataFileNext(h, &df))
        if (df.byType != 1)
            vPaths.push_back(df.szPath);
    CRFFindDataFileClose(h);
    DatabaseDesc_t dbDesc;
    ASSERT_TRUE(CRFGetDatabaseDesc(&dbDesc));
    CRFDismount();
    CRFShutdown();
    OSDestroy();
    EXPECT_EQ(std::string(dbDesc.szArchivePath).rfind(strArch, 0), 0u) << dbDesc.szArchivePath;
    ASSERT_FALSE(vPaths.empty());
    for (const std::string &p : vPaths)
        EXPECT_EQ(p.rfind(strData + "/", 0), 0u) << p;
}

TEST_F(SiteImageE2E, ImageWithoutLogToCarryAndRefusals)
{
    // Nothing archived beyond the restart LSN: no archive file, and the log
    // says why; the image still succeeds.
    StandinResult_t r = image("img");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    EXPECT_FALSE(m_home.Exists("img/backup_ha.arch"));
    EXPECT_TRUE(m_home.Exists("img/" + base_name(m_db.strCtrlFile)));
    EXPECT_NE(agent_log().find("RestartLSN"), std::string::npos);

    // No destination at all.
    r = run({"-O", "backup", "-d", DB, "-t", "site_image"});
    EXPECT_EQ(r.dwCode, ERR_PAR_INVALID_PATH_PARSE);
    EXPECT_FALSE(m_home.Exists(std::string("admin/") + DB + ".db"));

    // A copy that fails fails the run: a folder stands where a data file's
    // copy should go.
    const std::string strName = base_name(m_db.vDataFiles.back().strPath);
    ASSERT_EQ(mkdir(m_home.Join("img2").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(m_home.Join("img2/" + strName).c_str(), 0700), 0);
    r = image("img2");
    EXPECT_EQ(r.dwCode, ERR_OS_FILE_FAILURE) << StandinGbToUtf8(r.strText);
    EXPECT_NE(r.strText.find(strName), std::string::npos);
}

TEST(SiteImageNames, TwoFilesWithOneNameAreRefusedBeforeAnyCopy)
{
    TempHome home("siteclash");
    DbMakerSpec s;
    s.strHome = home.Path();
    s.strName = DB;
    s.vDataFiles = DbMakerDefaultDataFiles();
    ASSERT_EQ(mkdir(home.Join("other").c_str(), 0700), 0);
    s.vDataFiles[3].strPath = home.Join("other/same.dbf");
    s.vDataFiles[0].strPath = home.Join("data/same.dbf");
    ASSERT_EQ(mkdir(home.Join("data").c_str(), 0700), 0);
    DbMakerResult db;
    std::string strErr;
    ASSERT_TRUE(DbMakeDatabase(s, &db, &strErr)) << strErr;
    StandinOptions_t o;
    o.strDatabase = DB;
    StandinResult_t r =
        StandinRun(home, {"-O", "backup", "-d", DB, "-t", "site_image", "-f", home.Join("img")}, o);
    EXPECT_EQ(r.dwCode, ERR_OS_FILE_FAILURE) << StandinGbToUtf8(r.strText);
    EXPECT_NE(r.strText.find("same.dbf"), std::string::npos);
    EXPECT_FALSE(home.Exists("img")) << "nothing is copied";
}
