// The backup operation end to end: kuvat started by the agent stand-in
// backs up a database the engine's test maker laid down, whose redo log the
// engine itself wrote and archived. The running server is the wire-protocol
// test server; the backup file is read back with a block reader written
// here from the stream layout alone (big-endian header: length, type, file
// id).
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "agent/ag_errcodes.h"
#include "src/os/os_init.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "tests/support/agent_standin.h"
#include "tests/support/db_maker.h"
#include "tests/support/zq_server.h"
#include "tests/control/fzr_e2e_fixture.h"

using namespace fzrtest;

TEST_F(BackupE2E, OnlineFullBackupCarriesEveryFileAndTheArchiveLogsOfItsRange)
{
    write_and_archive(3000);
    mark_running();
    m_server.SetAuth(ZqAuth::Md5, "pw");
    m_server.SetValue("select online_backup_begin()", "512");
    m_server.SetValue("select online_backup_current_scn()", "77");
    m_server.SetValue("select online_backup_end()", std::to_string(m_lsnEnd));
    StandinResult_t r = backup({"-t", "full"});
    ASSERT_TRUE(r.bGotResult) << r.strStderr;
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << "\n" << StandinGbToUtf8(r.strStderr);
    EXPECT_EQ(m_server.Statements(),
              (std::vector<std::string>{"select online_backup_begin()", "select online_backup_current_scn()",
                                        "select online_backup_end()"}));

    std::vector<StreamBlock> v = read_stream(m_home.Read("bk/full.fzrbk"));
    ASSERT_GE(v.size(), 6u);
    // Information, control file, data pages..., LSN range, archive logs..., end.
    EXPECT_EQ(v.front().wType, 1);
    EXPECT_EQ(v[1].wType, 2);
    EXPECT_EQ(v.back().wType, 7);
    EXPECT_EQ(v.back().dwLength, 512u);
    std::map<uint16_t, std::string> mapData, mapArch;
    size_t i = 2;
    for (; i < v.size() && v[i].wType == 3; ++i) {
        const StreamBlock &b = v[i];
        const size_t n = (b.dwLength - 16384) / 8192;
        for (size_t k = 0; k < n; ++k) {
            const uint64_t lwOff = le64s(b.strBytes, 8208 + 8 * k);
            std::string &s = mapData[b.wFileId];
            EXPECT_EQ(lwOff, s.size()) << "a full backup carries every page in order";
            s += b.strBytes.substr(16384 + 8192 * k, 8192);
        }
    }
    ASSERT_LT(i, v.size());
    ASSERT_EQ(v[i].wType, 4);
    EXPECT_EQ(v[i].strBytes.substr(512, v[i].strBytes.find('\0', 512) - 512),
              "endlsn=" + std::to_string(m_lsnEnd) + "\nbeginlsn=512\n");
    for (++i; i < v.size() && v[i].wType == 5; ++i)
        mapArch[v[i].wFileId] += v[i].strBytes.substr(512);
    EXPECT_EQ(i, v.size() - 1);
    // Every data file of the control file but the temporary one, byte for
    // byte.
    size_t nKept = 0;
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        if (f.byType == 1) {
            EXPECT_EQ(mapData.count(f.wFileId), 0u) << "a temporary file is never backed up";
            continue;
        }
        ++nKept;
        EXPECT_TRUE(mapData[f.wFileId] == m_home.Read(f.strPath.substr(m_home.Path().size() + 1)))
            << f.strPath;
    }
    EXPECT_EQ(mapData.size(), nKept);
    // The archive files: for a backup made for a standby (the default) each
    // travels as its head block and the blocks of its LSN range.
    ASSERT_FALSE(mapArch.empty());
    std::vector<std::string> vArchives;
    for (DIR *d = opendir(m_db.strArchivePath.c_str()); d != nullptr;) {
        struct dirent *e = readdir(d);
        if (e == nullptr) {
            closedir(d);
            break;
        }
        if (e->d_name[0] != '.')
            vArchives.push_back(readfile(m_db.strArchivePath + "/" + e->d_name));
    }
    for (auto &kv : mapArch) {
        bool bFound = false;
        for (const std::string &a : vArchives) {
            const uint64_t lwBegin = le64s(a, 48), lwEnd = le64s(a, 56);
            if (a.compare(0, kv.second.size(), kv.second) == 0 &&
                kv.second.size() == ((lwEnd - lwBegin) / 512 + 1) * 512)
                bFound = true;
        }
        EXPECT_TRUE(bFound) << "archive block " << kv.first << " equals no archive file";
    }
    // The backup is recorded as the base of later incremental backups, and
    // query_bkinfo reads its information block back.
    StandinOptions_t o;
    o.strDatabase = DB;
    StandinResult_t q =
        StandinRun(m_home, {"-O", "query_bkinfo", "-d", DB, "-f", m_home.Join("bk/full.fzrbk")}, o);
    EXPECT_EQ(q.dwCode, 0u);
    EXPECT_NE(q.strStdout.find("OnlineBackup=TRUE"), std::string::npos) << q.strStdout;
    EXPECT_NE(q.strStdout.find("BeginLSN=512"), std::string::npos);
    EXPECT_NE(q.strStdout.find("BackupSCN=77"), std::string::npos);
}

TEST_F(BackupE2E, RefusalsOfTheOnlinePath)
{
    write_and_archive(10);
    mark_running();
    m_server.SetAuth(ZqAuth::Md5, "pw");
    // No begin LSN from the server.
    m_server.SetValue("select online_backup_begin()", "0");
    StandinResult_t r = backup({"-t", "full"});
    EXPECT_EQ(r.dwCode, ERR_FZR_INVALID_BEGIN_LSN);
    // An incremental backup without a base.
    r = backup({"-t", "incr"});
    EXPECT_EQ(r.dwCode, ERR_BR_BASE_BACKUP_NOEXIST);
    // A site image needs a stopped database.
    r = backup({"-t", "site_image"});
    EXPECT_EQ(r.dwCode, ERR_FZR_DATABASE_RUNNING);
}

TEST_F(BackupE2E, OfflineFullBackupRecoversTheDatabaseAndCarriesItsOnlineLogs)
{
    // No server holds the lock: the database is stopped. The backup opens
    // it with recovery first, then copies its files; made for a standby
    // (the default), it carries the online logs too.
    StandinResult_t r = backup({"-t", "full"});
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << "\n" << StandinGbToUtf8(r.strStdout);
    EXPECT_NE(r.strStdout.find("instance recovery... 3: finish redo"), std::string::npos) << r.strStdout;
    EXPECT_TRUE(m_server.Statements().empty());
    EXPECT_FALSE(m_home.Exists(std::string("admin/") + DB + ".db")) << "the lock is released";
    std::vector<StreamBlock> v = read_stream(m_home.Read("bk/full.fzrbk"));
    ASSERT_GE(v.size(), 5u);
    std::vector<uint16_t> vTypes;
    std::map<uint16_t, std::string> mapData, mapLogs;
    for (const StreamBlock &b : v) {
        if (vTypes.empty() || vTypes.back() != b.wType)
            vTypes.push_back(b.wType);
        if (b.wType == 3)
            mapData[b.wFileId] += b.strBytes.substr(16384);
        if (b.wType == 8)
            mapLogs[b.wFileId] += b.strBytes.substr(512);
    }
    EXPECT_EQ(vTypes, (std::vector<uint16_t>{1, 2, 3, 8, 7}));
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        if (f.byType != 1) {
            EXPECT_TRUE(mapData[f.wFileId] == readfile(f.strPath)) << f.strPath;
        }
    }
    ASSERT_EQ(mapLogs.size(), m_db.vLogGroups.size());
    for (const DbMakerLogGroup &g : m_db.vLogGroups)
        EXPECT_TRUE(mapLogs[g.wGroupId] == readfile(g.strPath)) << g.strPath;
    // Without -n the online logs stay out. The first backup's recovery
    // closed the database: the second finds nothing to replay after the
    // restart LSN, so it recovers nothing, writes nothing into the
    // database's files and carries them as they are.
    std::map<std::string, std::string> mapBefore;
    for (const DbMakerDataFile &f : m_db.vDataFiles)
        mapBefore[f.strPath] = readfile(f.strPath);
    r = backup({"-t", "full", "-n", "FALSE"}, "bk/noha.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    EXPECT_EQ(r.strStdout.find("instance recovery..."), std::string::npos) << r.strStdout;
    EXPECT_NE(m_home.Read(std::string("log/") + DB + "/agent_log.txt").find("instance recovery not needed"),
              std::string::npos);
    vTypes.clear();
    std::map<uint16_t, std::string> mapData2;
    for (const StreamBlock &b : read_stream(m_home.Read("bk/noha.fzrbk"))) {
        if (vTypes.empty() || vTypes.back() != b.wType)
            vTypes.push_back(b.wType);
        if (b.wType == 3)
            mapData2[b.wFileId] += b.strBytes.substr(16384);
    }
    EXPECT_EQ(vTypes, (std::vector<uint16_t>{1, 2, 3, 7}));
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        EXPECT_TRUE(readfile(f.strPath) == mapBefore[f.strPath]) << f.strPath;
        if (f.byType != 1) {
            EXPECT_TRUE(mapData2[f.wFileId] == mapBefore[f.strPath]) << f.strPath;
        }
    }
}
