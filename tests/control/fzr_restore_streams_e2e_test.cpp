// Restores of every kind of stream end to end, through the agent stand-in:
// a backup made in three staged runs (df, lsn, al) into one object restores
// like one "all" backup; incremental and differential backups restore over
// their base; a backup through a named pipe and a compressed one come back
// whole. Restored files are compared byte for byte with the database's. A
// cancel (cancel pipe or SIGINT) stops a restore and a backup; the backup
// removes only the file it created.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/ag_errcodes.h"
#include "src/os/os_file.h"
#include "src/os/os_init.h"
#include "src/os/os_vmem.h"
#include "tests/control/fzr_e2e_fixture.h"
#include "tests/support/agent_standin.h"

using namespace fzrtest;

namespace {

class StreamsE2E : public BackupE2E {
protected:
    StandinResult_t restore(const std::vector<std::string> &vArgs)
    {
        std::vector<std::string> v = {"-O", "restore", "-d", DB};
        v.insert(v.end(), vArgs.begin(), vArgs.end());
        StandinOptions_t o;
        o.strDatabase = DB;
        return StandinRun(m_home, v, o);
    }

    std::map<uint16_t, std::string> data_files()
    {
        std::map<uint16_t, std::string> m;
        for (const DbMakerDataFile &f : m_db.vDataFiles) {
            if (f.byType != 1)
                m[f.wFileId] = readfile(f.strPath);
        }
        return m;
    }

    void lose_files()
    {
        for (const DbMakerDataFile &f : m_db.vDataFiles)
            unlink(f.strPath.c_str());
        unlink(m_db.strCtrlFile.c_str());
    }

    // Expects every data file (the temporary one aside) to hold exactly m.
    void expect_data_files(const std::map<uint16_t, std::string> &m, const char *szWhat)
    {
        for (const DbMakerDataFile &f : m_db.vDataFiles) {
            if (f.byType != 1) {
                EXPECT_TRUE(readfile(f.strPath) == m.at(f.wFileId)) << szWhat << ": " << f.strPath;
            }
        }
    }

    // Rewrites page nPage of the user data file through the paged I/O (so
    // its check word is valid), with bytes derived from bySeed.
    void change_page(uint32_t nPage, uint8_t bySeed)
    {
        const DbMakerDataFile &f = m_db.vDataFiles.back();
        ASSERT_EQ(f.byType, 0);
        ASSERT_TRUE(OSInitialize());
        Caddr_t p = OSVirtualAlloc(8192);
        for (uint32_t i = 8; i < 8192; ++i)
            ((uint8_t *)p)[i] = (uint8_t)(i * 7 + bySeed);
        Handle_t h = OSOpenFile(f.strPath.c_str(), 8192, FALSE);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(OSWriteFile(h, p, nPage, 1, FALSE));
        OSCloseFile(h);
        OSVirtualFree(p);
        OSDestroy();
    }

    // Writes the blocks of a stream into a named pipe for one reader, with
    // a pause after each block; stops when the reader goes. finish() lets a
    // feeder still waiting for its reader go.
    struct PipeFeeder {
        std::string strFifo;
        std::atomic<bool> bDone{false};
        std::thread thr;

        PipeFeeder(const std::string &strPath, const std::string &strStream, int nPauseMs) : strFifo(strPath)
        {
            thr = std::thread([this, strStream, nPauseMs] {
                const int fd = open(strFifo.c_str(), O_WRONLY);
                for (const StreamBlock &b : read_stream(strStream)) {
                    if (fd < 0 || !write_all(fd, b.strBytes))
                        break; // the reader has gone
                    if (nPauseMs > 0)
                        usleep(nPauseMs * 1000);
                }
                if (fd >= 0)
                    close(fd);
                bDone = true;
            });
        }

        static bool write_all(int fd, const std::string &s)
        {
            for (size_t o = 0; o < s.size();) {
                const ssize_t n = write(fd, s.data() + o, s.size() - o);
                if (n <= 0)
                    return false;
                o += (size_t)n;
            }
            return true;
        }

        void finish()
        {
            while (!bDone) {
                const int fd = open(strFifo.c_str(), O_RDONLY | O_NONBLOCK);
                usleep(20000);
                if (fd >= 0)
                    close(fd);
            }
            thr.join();
        }
    };

    std::vector<uint16_t> type_runs(const std::string &strFile)
    {
        std::vector<uint16_t> v;
        for (const StreamBlock &b : read_stream(m_home.Read(strFile)))
            if (v.empty() || v.back() != b.wType)
                v.push_back(b.wType);
        return v;
    }
};

} // namespace

TEST_F(StreamsE2E, StagedBackupRestoresLikeOneAllBackup)
{
    serve_online();
    // Not for a standby: the stage "al" carries the archive logs then.
    for (const char *szStage : {"df", "lsn", "al"}) {
        StandinResult_t r = backup({"-t", "full", "-n", "FALSE", "-S", szStage}, "bk/staged.fzrbk");
        ASSERT_EQ(r.dwCode, 0u) << szStage << ": " << StandinGbToUtf8(r.strText);
    }
    StandinResult_t r = backup({"-t", "full", "-n", "FALSE"}, "bk/all.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    // The same sections in the same order; the same pages and logs.
    EXPECT_EQ(type_runs("bk/staged.fzrbk"), (std::vector<uint16_t>{1, 2, 3, 4, 5, 7}));
    EXPECT_EQ(type_runs("bk/staged.fzrbk"), type_runs("bk/all.fzrbk"));
    const std::vector<StreamBlock> vStaged = read_stream(m_home.Read("bk/staged.fzrbk")),
                                   vAll = read_stream(m_home.Read("bk/all.fzrbk"));
    ASSERT_EQ(vStaged.size(), vAll.size());
    for (size_t i = 1; i < vAll.size(); ++i)
        EXPECT_TRUE(vStaged[i].strBytes == vAll[i].strBytes) << "block " << i << " type " << vAll[i].wType;
    stop_server();

    const std::map<uint16_t, std::string> mapOriginal = data_files();
    lose_files();
    r = restore({"-t", "backup_point", "-f", m_home.Join("bk/staged.fzrbk")});
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    expect_data_files(mapOriginal, "staged");
}

TEST_F(StreamsE2E, IncrementalAndDifferentialRestoreOverTheirBase)
{
    // Stopped database: B0 full, then changes, then B1 incremental and D1
    // differential.
    StandinResult_t r = backup({"-t", "full", "-n", "FALSE"}, "bk/b0.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    const std::map<uint16_t, std::string> mapB0 = data_files();
    change_page(9, 1);
    r = backup({"-t", "incr", "-n", "FALSE"}, "bk/b1.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    const std::map<uint16_t, std::string> mapB1 = data_files();
    change_page(10, 2);
    r = backup({"-t", "diff", "-n", "FALSE"}, "bk/d1.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    const std::map<uint16_t, std::string> mapD1 = data_files();
    ASSERT_FALSE(mapB1 == mapB0);
    ASSERT_FALSE(mapD1 == mapB1);

    // Each restore over the base restored first: the files as they were
    // when the later backup ran.
    struct Case {
        const char *szFile;
        const char *szType;
        const std::map<uint16_t, std::string> *pWant;
    };
    for (const Case &c : {Case{"bk/b1.fzrbk", "full", &mapB1}, Case{"bk/b1.fzrbk", "backup_point", &mapB1},
                          Case{"bk/d1.fzrbk", "full_ignore_error", &mapD1}}) {
        lose_files();
        r = restore({"-t", "backup_point", "-f", m_home.Join("bk/b0.fzrbk")});
        ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
        expect_data_files(mapB0, "base");
        r = restore({"-t", c.szType, "-f", m_home.Join(c.szFile)});
        ASSERT_EQ(r.dwCode, 0u) << c.szType << ": " << StandinGbToUtf8(r.strText)
                                << StandinGbToUtf8(r.strStdout);
        expect_data_files(*c.pWant, c.szType);
    }
}

TEST_F(StreamsE2E, PipeAndCompressedBackupsComeBackWhole)
{
    signal(SIGPIPE, SIG_IGN);
    const std::map<uint16_t, std::string> mapOriginal = data_files();
    // Compressed into a file.
    StandinResult_t r = backup({"-t", "full", "-c", "TRUE"}, "bk/z.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    const std::string strZ = m_home.Read("bk/z.fzrbk");
    ASSERT_EQ(read_stream(strZ).size(), 0u) << "all after block 1 is one zlib stream";

    // Through a named pipe: a reader keeps what kuvat writes.
    const std::string strFifo = m_home.Join("bk/p.fifo");
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    const std::string strPiped = read_fifo_while(strFifo, [&] {
        r = backup({"-t", "full", "-k", "pipe"}, "bk/p.fifo");
    });
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    const std::vector<StreamBlock> vPiped = read_stream(strPiped);
    ASSERT_GE(vPiped.size(), 4u);
    EXPECT_EQ(vPiped.back().wType, 7);

    // The compressed file restores.
    lose_files();
    r = restore({"-t", "backup_point", "-f", m_home.Join("bk/z.fzrbk")});
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    expect_data_files(mapOriginal, "compressed");

    // The piped stream restores through a pipe, read once.
    lose_files();
    PipeFeeder feeder(strFifo, strPiped, 0);
    r = restore({"-t", "backup_point", "-k", "pipe", "-f", strFifo});
    feeder.finish();
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
    expect_data_files(mapOriginal, "piped");
}

TEST_F(StreamsE2E, CancelStopsARestoreBetweenBlocks)
{
    signal(SIGPIPE, SIG_IGN);
    StandinResult_t r = backup({"-t", "full", "-n", "FALSE"}, "bk/full.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    const std::string strStream = m_home.Read("bk/full.fzrbk");
    const std::string strFifo = m_home.Join("bk/c.fifo");
    ASSERT_EQ(mkfifo(strFifo.c_str(), 0600), 0);
    for (StandinCancelBy_t eBy : {STANDIN_CANCEL_BY_FIFO, STANDIN_CANCEL_BY_SIGINT}) {
        // The stream trickles in: the cancel comes while blocks still do.
        PipeFeeder feeder(strFifo, strStream, 400);
        // The cancel goes 900 ms after kuvat has logged its command line,
        // so its handlers are in place however slowly it started: a
        // SIGINT sent earlier would end it by the signal.
        StandinOptions_t o;
        o.strDatabase = DB;
        std::optional<std::chrono::steady_clock::time_point> optStarted;
        o.fnCancelWhen = [&optStarted](const std::string &strOut) {
            if (!optStarted) {
                if (strOut.find("-t backup_point\n") == std::string::npos)
                    return false;
                optStarted = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - *optStarted >= std::chrono::milliseconds(900);
        };
        o.eCancelBy = eBy;
        r = StandinRun(m_home, {"-O", "restore", "-d", DB, "-t", "backup_point", "-k", "pipe", "-f", strFifo},
                       o);
        feeder.finish();
        EXPECT_TRUE(r.bCancelSent);
        EXPECT_EQ(r.dwCode, ERR_FZR_KUVAT_CANCEL) << eBy << ": " << StandinGbToUtf8(r.strText);
        EXPECT_EQ(r.nExitStatus, 9);
        EXPECT_FALSE(m_home.Exists(std::string("admin/") + DB + ".db")) << "the lock is released";
    }
}

TEST_F(StreamsE2E, CancelStopsABackupAndRemovesOnlyWhatItCreated)
{
    StandinResult_t r = backup({"-t", "full", "-n", "FALSE"}, "bk/b0.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    r = backup({"-t", "full", "-n", "FALSE", "-S", "df"}, "bk/staged.fzrbk");
    ASSERT_EQ(r.dwCode, 0u) << StandinGbToUtf8(r.strText);
    const std::string strB0 = m_home.Read("bk/b0.fzrbk"), strStaged = m_home.Read("bk/staged.fzrbk"),
                      strRecords = m_home.Read("agent/lastlsn.dat");
    ASSERT_FALSE(strRecords.empty());
    struct Case {
        StandinCancelBy_t eBy;
        const char *szStage;
        const char *szFile;
        bool bCreatedByTheRun;
    };
    for (const Case &c : {Case{STANDIN_CANCEL_BY_FIFO, "all", "bk/new.fzrbk", true},
                          Case{STANDIN_CANCEL_BY_SIGINT, "all", "bk/new.fzrbk", true},
                          Case{STANDIN_CANCEL_BY_FIFO, "lsn", "bk/staged.fzrbk", false},
                          Case{STANDIN_CANCEL_BY_SIGINT, "lsn", "bk/staged.fzrbk", false}}) {
        SCOPED_TRACE(std::string(c.szStage) + (c.eBy == STANDIN_CANCEL_BY_SIGINT ? " SIGINT" : " pipe"));
        // The cancel comes as the run starts: before its first block is
        // sent, while the stopped database is recovered.
        StandinOptions_t o;
        o.strDatabase = DB;
        o.strCancelOnOutput = "-t full\n";
        o.eCancelBy = c.eBy;
        r = StandinRun(m_home,
                       {"-O", "backup", "-d", DB, "-t", "full", "-n", "FALSE", "-c", "FALSE", "-S", c.szStage,
                        "-f", m_home.Join(c.szFile)},
                       o);
        EXPECT_TRUE(r.bCancelSent);
        EXPECT_EQ(r.dwCode, ERR_FZR_KUVAT_CANCEL)
            << StandinGbToUtf8(r.strText) << StandinGbToUtf8(r.strStdout);
        EXPECT_EQ(r.nExitStatus, 9);
        // The file this run created is gone; what earlier runs made stays
        // (a later stage may have added to it before the cancel came).
        if (c.bCreatedByTheRun) {
            EXPECT_FALSE(m_home.Exists(c.szFile));
        } else {
            const std::string strNow = m_home.Read(c.szFile);
            size_t nAt = 0;
            while (nAt < strNow.size() && nAt < strStaged.size() && strNow[nAt] == strStaged[nAt])
                ++nAt;
            EXPECT_EQ(nAt, strStaged.size()) << "sizes " << strNow.size() << " and " << strStaged.size();
        }
        EXPECT_TRUE(m_home.Read("bk/b0.fzrbk") == strB0);
        EXPECT_TRUE(m_home.Read("agent/lastlsn.dat") == strRecords) << "a cancelled backup records nothing";
        EXPECT_FALSE(m_home.Exists(std::string("admin/") + DB + ".db")) << "the lock is released";
    }
}
