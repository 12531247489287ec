// Shared fixture of the backup and restore end-to-end tests: a database the
// engine made (its creation replays from its own log), whose redo log the
// engine itself wrote on and archived, a wire-protocol test server standing
// in for the running server, and a reader of uncompressed backup files written from the stream layout
// alone (big-endian header: length, type, file id).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/os/os_init.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "tests/support/agent_standin.h"
#include "tests/support/db_maker.h"
#include "tests/support/zq_server.h"

namespace fzrtest {

using zqtest::ZqAuth;
using zqtest::ZqServer;

inline const char *const DB = "BKDB";

struct StreamBlock {
    uint32_t dwLength;
    uint16_t wType;
    uint16_t wFileId;
    std::string strBytes;
};

inline uint32_t be32(const std::string &s, size_t o)
{
    return (uint32_t)(uint8_t)s[o] << 24 | (uint32_t)(uint8_t)s[o + 1] << 16 |
           (uint32_t)(uint8_t)s[o + 2] << 8 | (uint8_t)s[o + 3];
}

inline uint16_t be16(const std::string &s, size_t o)
{
    return (uint16_t)((uint8_t)s[o] << 8 | (uint8_t)s[o + 1]);
}

// Splits an uncompressed backup file into its blocks; empty when a block
// runs past the end of the file.
inline std::vector<StreamBlock> read_stream(const std::string &strFile)
{
    std::vector<StreamBlock> v;
    for (size_t o = 0; o + 8 <= strFile.size();) {
        StreamBlock b{be32(strFile, o), be16(strFile, o + 4), be16(strFile, o + 6), {}};
        if (b.dwLength < 512 || o + b.dwLength > strFile.size())
            return {};
        b.strBytes = strFile.substr(o, b.dwLength);
        v.push_back(b);
        o += b.dwLength;
    }
    return v;
}

// What a writer sends through the named pipe strFifo while fnWrite runs
// (kuvat backing up into it), read on a thread of its own; a reader still
// waiting when fnWrite returns without a writer is let go.
inline std::string read_fifo_while(const std::string &strFifo, const std::function<void()> &fnWrite)
{
    std::string strRead;
    std::thread reader([&] {
        const int fd = open(strFifo.c_str(), O_RDONLY);
        char buf[65536];
        for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
            strRead.append(buf, (size_t)n);
        if (fd >= 0)
            close(fd);
    });
    fnWrite();
    const int fdRelease = open(strFifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fdRelease >= 0)
        close(fdRelease);
    reader.join();
    return strRead;
}

inline uint64_t le64s(const std::string &s, size_t o)
{
    uint64_t v = 0;
    for (int j = 7; j >= 0; --j)
        v = v << 8 | (uint8_t)s[o + j];
    return v;
}

// The whole file in one read (empty when it cannot be opened).
inline std::string readfile(const std::string &strPath)
{
    std::ifstream f(strPath, std::ios::binary | std::ios::ate);
    if (!f)
        return {};
    std::string s((size_t)f.tellg(), '\0');
    f.seekg(0);
    f.read(s.data(), (std::streamsize)s.size());
    s.resize((size_t)f.gcount());
    return s;
}

class BackupE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        DbMakerUseSmallArchives();
        DbMakerSpec s = DbMakerLogSpec(m_home.Path(), DB);
        s.bArchive = true;
        s.bEngine = true;
        s.dwDataMb = m_dwDataMb;
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(s, &m_db, &strErr)) << strErr;
    }

    // Writes records through the engine's log and archives them; the LSN
    // range the archive files hold.
    void write_and_archive(int nRecords)
    {
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(CRFStartup() && CRFMount(m_db.strCtrlFile.c_str()));
        ASSERT_TRUE(LOGStartup() && LOGMount() && LOGOpen(TRUE) && LOGReset(0, FALSE));
        std::mt19937 rng(7);
        std::vector<uint8_t> rec(700);
        for (int i = 0; i < nRecords; ++i) {
            for (uint8_t &b : rec)
                b = (uint8_t)rng();
            LOGWrite(rec.data(), (Size32_t)rec.size());
        }
        m_lsnEnd = LOGFlush(0);
        ASSERT_GT(m_lsnEnd, 512u);
        ASSERT_TRUE(LOGArchive(m_lsnEnd, FALSE));
        LOGClose();
        LOGDismount();
        LOGShutdown();
        CRFDismount();
        CRFShutdown();
        OSDestroy();
    }

    // The server's lock file: the database counts as running while this
    // process lives.
    void mark_running()
    {
        std::ofstream f(m_home.Join(std::string("admin/") + DB + ".db"));
        f << getpid();
    }

    // A running server over the engine-archived range: it answers the
    // online backup's statements with LSNs inside the archive files.
    void serve_online(int nRecords = 600)
    {
        write_and_archive(nRecords);
        mark_running();
        m_server.SetAuth(ZqAuth::Md5, "pw");
        m_server.SetValue("select online_backup_begin()", "512");
        m_server.SetValue("select online_backup_current_scn()", "9");
        m_server.SetValue("select online_backup_end()", std::to_string(m_lsnEnd));
        m_server.SetValue("select online_backup_current_lsn()", std::to_string(m_lsnEnd));
    }

    // The database descriptor of the control file, read through a
    // read-only mount.
    DatabaseDesc_t read_desc()
    {
        DatabaseDesc_t db{};
        EXPECT_TRUE(OSInitialize());
        EXPECT_TRUE(CRFStartup());
        EXPECT_TRUE(CRFMountReadOnly(m_db.strCtrlFile.c_str()));
        EXPECT_TRUE(CRFGetDatabaseDesc(&db));
        CRFDismount();
        CRFShutdown();
        OSDestroy();
        return db;
    }

    // The server stopped: its lock file gone.
    void stop_server() { unlink(m_home.Join(std::string("admin/") + DB + ".db").c_str()); }

    StandinResult_t backup(const std::vector<std::string> &vExtra,
                           const std::string &strFile = "bk/full.fzrbk")
    {
        std::vector<std::string> v = {"-O", "backup",
                                      "-d", DB,
                                      "-f", m_home.Join(strFile),
                                      "-P", std::to_string(m_server.Port()),
                                      "-u", "sysdba",
                                      "-p", "pw",
                                      "-c", "FALSE"};
        v.insert(v.end(), vExtra.begin(), vExtra.end());
        StandinOptions_t o;
        o.strDatabase = DB;
        return StandinRun(m_home, v, o);
    }

    // Data files of at least this many MiB (0: the maker's default, with
    // no room for kv_load's tables); set by a fixture's constructor.
    uint32_t m_dwDataMb = 0;
    TempHome m_home{"bke2e"};
    DbMakerResult m_db;
    ZqServer m_server;
    Lsn_t m_lsnEnd = 0;
};

} // namespace fzrtest
