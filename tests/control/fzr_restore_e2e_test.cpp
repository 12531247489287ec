// The restore operation end to end: an online full backup made by kuvat
// (through the agent stand-in and the test server) is restored by kuvat
// into new folders after the database's files were lost; the restored
// files are compared with the originals and the restored control file is
// read through the control-file module; the temporary data file moves with
// the others (with -s and with a parameter file) and the one at the old path
// is left alone. A database kv_load filled comes
// back from full backups written to a file, compressed and through a pipe,
// into new folders, with its data files byte for byte and kv_dump equal to
// the source's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "agent/ag_errcodes.h"
#include "src/fenlo/fl_dbfiles.h"
#include "src/os/os_init.h"
#include "src/storage/ctrlfile/crf.h"
#include "tests/access/table/kv_tools_env.h"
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

    // The data files' paths and the archive folder the restored control
    // file records, read through the control-file module.
    std::map<uint16_t, std::string> restored_paths(std::string *pstrArch)
    {
        std::map<uint16_t, std::string> m;
        EXPECT_TRUE(OSInitialize());
        EXPECT_TRUE(CRFStartup());
        EXPECT_TRUE(CRFMountReadOnly(m_db.strCtrlFile.c_str()));
        Handle_t h = CRFFindDataFileBegin();
        EXPECT_NE(h, nullptr);
        DataFileDesc_t df;
        while (h != nullptr && CRFFindDataFileNext(h, &df))
            m[df.wFileId] = df.szPath;
        if (h != nullptr)
            CRFFindDataFileClose(h);
        DatabaseDesc_t db;
        EXPECT_TRUE(CRFGetDatabaseDesc(&db));
        *pstrArch = db.szArchivePath;
        CRFDismount();
        CRFShutdown();
        OSDestroy();
        return m;
    }

    // The database's files are lost but for its temporary file, which
    // stands for the files of a database still at the old paths: a restore
    // into new folders must neither remove it nor name it.
    void lose_all_but_the_temporary_file()
    {
        for (const DbMakerDataFile &f : m_db.vDataFiles)
            if (f.byType != 1)
                unlink(f.strPath.c_str());
        unlink(m_db.strCtrlFile.c_str());
    }

    // Every data file, the temporary one included, is recorded in strData;
    // the restored ones equal the originals; the temporary file at the old
    // path is untouched.
    void expect_all_in(const std::map<uint16_t, std::string> &mapPaths, const std::string &strData)
    {
        for (const DbMakerDataFile &f : m_db.vDataFiles) {
            ASSERT_EQ(mapPaths.count(f.wFileId), 1u);
            const std::string &strPath = mapPaths.at(f.wFileId);
            EXPECT_EQ(strPath.rfind(strData + "/", 0), 0u) << strPath;
            if (f.byType == 1) {
                // Not in the backup: the engine makes it anew at the new
                // path when it opens the database.
                EXPECT_TRUE(readfile(f.strPath) == m_mapOriginal[f.wFileId]) << "old temporary file changed";
                continue;
            }
            EXPECT_TRUE(readfile(strPath) == m_mapOriginal[f.wFileId]) << f.strPath;
        }
    }

    std::map<uint16_t, std::string> m_mapOriginal;
};

} // namespace

TEST_F(RestoreE2E, BackupPointRestoreLaysTheFilesDownInNewFolders)
{
    backed_up();
    lose_all_but_the_temporary_file();
    const std::string strData = m_home.Join("restored/data"), strLogs = m_home.Join("restored/logs"),
                      strArch = m_home.Join("restored/arch");
    StandinResult_t r = restore({"-t", "backup_point", "-s", strData, "-l", strLogs, "-a", strArch});
    ASSERT_TRUE(r.bGotResult) << r.strStderr;
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << "\n" << StandinGbToUtf8(r.strStderr);

    // The control file is back where the path configuration names it, with
    // every path moved to the new folders.
    std::string strArchRestored;
    const std::map<uint16_t, std::string> mapPaths = restored_paths(&strArchRestored);
    EXPECT_EQ(strArchRestored.rfind(strArch, 0), 0u) << strArchRestored;
    expect_all_in(mapPaths, strData);
    // The database is recorded in the path configuration, and a full
    // restore forgets the base of later incremental backups.
    EXPECT_NE(m_home.Read("admin/system.conf").find(DB), std::string::npos);
    StandinResult_t q = backup({"-t", "incr"});
    EXPECT_EQ(q.dwCode, ERR_BR_BASE_BACKUP_NOEXIST);
}

namespace {

// The same, over a database with room for kv_load's tables.
class FilledRestoreE2E : public RestoreE2E {
protected:
    FilledRestoreE2E() { m_dwDataMb = 8; }
};

} // namespace

TEST_F(FilledRestoreE2E, FilledDatabaseComesBackFromEachKindOfFullBackupWithItsDump)
{
    // A table with an index and one of large objects without, filled by a
    // load and by transactions (one rolled back).
    const std::string strScript = m_home.Join("script.txt");
    kvtest::WriteAll(strScript, "create a index\ncreate b lob\nload a 1 200 @200:1\n"
                                "begin\ninsert b 1 @5000:2\ninsert b 2 @70000:3\ncommit\n"
                                "begin\nupdate a 5 @900:4\ndelete a 6\ninsert b 3 @30:5\ncommit\n"
                                "begin\ndelete b 1\ninsert a 300 @100:6\nrollback\n");
    kvtest::ToolRun t = kvtest::RunTool(
        "kv_load", {"--home", m_home.Path(), "--name", DB, "--script", strScript}, m_home.Join("load"));
    ASSERT_EQ(t.nStatus, 0) << t.strErr;
    auto dump = [&] {
        kvtest::ToolRun d =
            kvtest::RunTool("kv_dump", {"--home", m_home.Path(), "--name", DB}, m_home.Join("dump"));
        EXPECT_EQ(d.nStatus, 0) << d.strErr;
        return d.strOut;
    };
    const std::string strDump = dump();
    ASSERT_NE(strDump.find("table b rows 3"), std::string::npos) << strDump;

    // Three full backups of the stopped database (made for a standby, so
    // they carry the online logs): into a file, compressed, and through a
    // named pipe whose reader keeps the stream in a file.
    signal(SIGPIPE, SIG_IGN);
    StandinResult_t r = backup({"-t", "full"}, "bk/plain.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    r = backup({"-t", "full", "-c", "TRUE"}, "bk/z.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    const std::string strFifo = m_home.Join("bk/p.fifo");
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    const std::string strPiped = read_fifo_while(strFifo, [&] {
        r = backup({"-t", "full", "-k", "pipe"}, "bk/p.fifo");
    });
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    m_home.Write("bk/piped.fzrbk", strPiped);
    ASSERT_FALSE(read_stream(strPiped).empty());

    std::map<std::string, std::string> mapOriginal; // last path component -> bytes
    for (const DbMakerDataFile &f : m_db.vDataFiles)
        if (f.byType != 1)
            mapOriginal[f.strPath.substr(f.strPath.rfind('/') + 1)] = readfile(f.strPath);
    int nCase = 0;
    for (const char *szFile : {"bk/plain.fzrbk", "bk/z.fzrbk", "bk/piped.fzrbk"}) {
        SCOPED_TRACE(szFile);
        // The database is lost (a temporary file, which no backup carries,
        // aside); it comes back into folders of its own, with the online
        // logs the backup carried ("backup_point" lays down the data files
        // alone, for a later restore to continue from; the files it lays
        // down are compared in the tests above and below).
        for (const DbMakerDataFile &f : m_db.vDataFiles)
            if (f.byType != 1)
                unlink(f.strPath.c_str());
        for (const DbMakerLogGroup &g : m_db.vLogGroups)
            unlink(g.strPath.c_str());
        unlink(m_db.strCtrlFile.c_str());
        const std::string strNew = m_home.Join("new" + std::to_string(nCase++));
        r = restore({"-t", "backup_point_last", "-s", strNew + "/data", "-l", strNew + "/logs", "-a",
                     strNew + "/arch"},
                    szFile);
        ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
        for (const auto &[strName, strBytes] : mapOriginal)
            EXPECT_TRUE(readfile(strNew + "/data/" + strName) == strBytes) << strName;
        EXPECT_TRUE(dump() == strDump) << "kv_dump of the restored database";
    }
}

// A parameter file (-F) that names every file, the temporary one included,
// puts each into its own folder.
TEST_F(RestoreE2E, ParameterFileMovesEveryFileItNames)
{
    backed_up();
    lose_all_but_the_temporary_file();
    const std::string strData = m_home.Join("moved/data"), strLogs = m_home.Join("moved/logs");
    std::string strXml;
    for (const DbMakerDataFile &f : m_db.vDataFiles)
        strXml += "<FilePath type='data_file' oldpath='" + f.strPath + "' newpath='" + strData + "'/>";
    for (const DbMakerLogGroup &g : m_db.vLogGroups)
        strXml += "<FilePath type='log_file' oldpath='" + g.strPath + "' newpath='" + strLogs + "'/>";
    const size_t nEntries = m_db.vDataFiles.size() + m_db.vLogGroups.size();
    m_home.Write("move.xml", "<r><Operation>restore</Operation><FileList count='" + std::to_string(nEntries) +
                                 "'>" + strXml + "</FileList></r>");
    StandinResult_t r = restore({"-t", "backup_point", "-F", m_home.Join("move.xml")});
    ASSERT_TRUE(r.bGotResult) << r.strStderr;
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << "\n" << StandinGbToUtf8(r.strStderr);
    std::string strArch;
    expect_all_in(restored_paths(&strArch), strData);
}

TEST_F(RestoreE2E, RefusedOrIncompleteRestores)
{
    backed_up();
    const std::string strFull = m_home.Read("bk/full.fzrbk");
    std::vector<StreamBlock> v = read_stream(strFull);
    // A stream cut after its data pages ends without the restore's end; a
    // stream with one byte of a data page changed after it was written.
    size_t nCut = 0;
    for (const StreamBlock &b : v) {
        if (b.wType == 4)
            break;
        nCut += b.dwLength;
    }
    m_home.Write("bk/cut.fzrbk", strFull.substr(0, nCut));
    size_t nPage = 0;
    for (const StreamBlock &b : v) {
        if (b.wType == 3)
            break;
        nPage += b.dwLength;
    }
    ASSERT_LT(nPage, strFull.size());
    std::string strDamaged = strFull;
    strDamaged[nPage + 16384 + 100] ^= 1;
    m_home.Write("bk/damaged.fzrbk", strDamaged);

    // While the database runs, neither stream touches it: refused before a
    // byte is read.
    mark_running();
    for (const char *szFile : {"bk/full.fzrbk", "bk/cut.fzrbk", "bk/damaged.fzrbk"}) {
        StandinResult_t r = restore({"-t", "backup_point"}, szFile);
        EXPECT_EQ(r.dwCode, ERR_FZR_DATABASE_RUNNING) << szFile << ": " << StandinGbToUtf8(r.strText);
    }
    for (const DbMakerDataFile &f : m_db.vDataFiles)
        if (f.byType != 1) {
            EXPECT_TRUE(readfile(f.strPath) == m_mapOriginal[f.wFileId]) << f.strPath;
        }
    stop_server();

    // The cut stream fails with its own code, even when the run raised only
    // a warning before (-s means nothing to a "full" restore): a level
    // below ERROR is never the result of an incomplete stream.
    StandinResult_t r = restore({"-t", "full", "-s", m_home.Join("unused")}, "bk/cut.fzrbk");
    EXPECT_NE(r.strStdout.find("WRN_PT_INVALID_PARA_TYPE"), std::string::npos)
        << StandinGbToUtf8(r.strStdout);
    EXPECT_EQ(r.dwCode, ERR_BR_WRONG_END_CONDITION) << StandinGbToUtf8(r.strText);
    EXPECT_NE(r.nExitStatus, 0);
    r = restore({"-t", "backup_point"}, "bk/cut.fzrbk");
    EXPECT_EQ(r.dwCode, ERR_BR_WRONG_END_CONDITION) << StandinGbToUtf8(r.strText);
    // The damaged page is refused, naming its file.
    r = restore({"-t", "backup_point", "-s", m_home.Join("dmg/data"), "-l", m_home.Join("dmg/logs"), "-a",
                 m_home.Join("dmg/arch")},
                "bk/damaged.fzrbk");
    EXPECT_EQ(r.dwCode, ERR_FZR_INVALID_METADATA) << StandinGbToUtf8(r.strText);
    EXPECT_NE(r.strText.find("dmg/data/"), std::string::npos) << StandinGbToUtf8(r.strText);

    // "full" needs the existing control file.
    unlink(m_db.strCtrlFile.c_str());
    r = restore({"-t", "full"});
    EXPECT_EQ(r.dwCode, ERR_FZR_CRF_FAILURE);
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
    m_home.Write("bk/badname.fzrbk", strBad);
    r = restore({"-t", "backup_point"}, "bk/badname.fzrbk");
    EXPECT_EQ(r.dwCode, ERR_FZR_BKINFO_FAILURE) << StandinGbToUtf8(r.strText);
    EXPECT_FALSE(m_home.Exists("admin/..ctrl"));
}
