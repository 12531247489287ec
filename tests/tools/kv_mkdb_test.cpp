// kv_mkdb: databases of several shapes made by the built tool open again
// through the storage manager with their change numbers where the tool put
// them, close clean, and answer kuvat's queries through the agent stand-in.
// The files are also checked with a small reader written from the page
// layouts alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "agent/ag_error.h"
#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/storage/ctrlfile/crf.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_internal.h"
#include "src/storage/sm.h"
#include "src/storage/txn/txn.h"
#include "src/storage/undoseg/useg.h"
#include "src/storage/undoseg/useg_hdr_page.h"
#include "tests/support/agent_standin.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

namespace {

constexpr size_t PAGE = 8192;
constexpr size_t MIB = 1024 * 1024;

struct ToolRun {
    int nStatus;
    std::string strOut;
};

ToolRun mkdb(const TempHome &home, const std::string &strArgs)
{
    const std::string strCmd =
        std::string(KV_BINARY_DIR) + "/bin/kv_mkdb --home " + home.Path() + " " + strArgs + " 2>&1";
    ToolRun r{-1, ""};
    FILE *p = popen(strCmd.c_str(), "r");
    if (p == nullptr)
        return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        r.strOut.append(buf, n);
    const int st = pclose(p);
    r.nStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// The number after "<key>: " on the tool's output.
uint64_t printed(const std::string &strOut, const std::string &strKey)
{
    const size_t at = strOut.find(strKey + ": ");
    return at == std::string::npos ? ~0ull : strtoull(strOut.c_str() + at + strKey.size() + 2, nullptr, 10);
}

std::string page_of(const std::string &strPath, size_t nPage)
{
    std::ifstream f(strPath, std::ios::binary);
    std::string s(PAGE, '\0');
    f.seekg((std::streamoff)(nPage * PAGE));
    f.read(&s[0], PAGE);
    return f ? s : std::string();
}

uint64_t file_size(const std::string &strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 ? (uint64_t)st.st_size : 0;
}

// Page header: type at byte 44; undo control page: the offline change
// number at byte 56.
constexpr size_t OFF_PAGE_TYPE = 44;
constexpr size_t OFF_UNDO_HIGH_SCN = 56;

uint64_t offline_scn_on_disk(const std::string &strUndoFile)
{
    const std::string p = page_of(strUndoFile, 2);
    if (p.size() != PAGE || (uint8_t)p[OFF_PAGE_TYPE] != 7)
        return ~0ull;
    return kv_get_le64((const uint8_t *)p.data() + OFF_UNDO_HIGH_SCN);
}

struct Shape {
    const char *szArgs;
    uint32_t nFiles;
    uint32_t nGroups;
    uint64_t lwDataMb; // at least, each file but the undo file
    uint64_t lwLogBytes;
    uint64_t lwScn; // 0: the tool's own
};

class KvMkdb : public ::testing::Test {
protected:
    void SetUp() override
    {
        elog_registry_reset();
        ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        // A small engine for the opens below.
        DB_CFG_BUF_DATA_BUFFER_PAGES = 1024;
        LOG_m_dwMinBufferPages = 4096;
        DB_CFG_LOG_WRITE_BUFFER_PAGES = 4096;
        DB_CFG_LOG_READ_BUFFER_PAGES = 4096;
    }
    // Opens the database with recovery, as an offline backup does; its
    // change number, its data files by id with their types, its log groups
    // and the names of its undo segments.
    struct Seen {
        uint64_t lwScn = 0;
        std::vector<std::pair<uint16_t, uint8_t>> vFiles;
        size_t nGroups = 0;
        std::set<std::string> setUndo;
        uint8_t byActiveAfter = 0xFF;
    };
    static Seen open_and_close(const std::string &strCtrl)
    {
        Seen s;
        EXPECT_TRUE(OSInitialize());
        EXPECT_TRUE(SMStartupInstance());
        EXPECT_TRUE(SMMountDatabase(strCtrl.c_str())) << ELOGGetLastErrorMsg();
        if (SMOpenDatabase(TRUE, FALSE)) {
            s.lwScn = TMGetSysScn().QuadPart;
            Handle_t h = SMFindDataFileBegin();
            DataFileDesc_t df;
            while (h != nullptr && SMFindDataFileNext(h, &df))
                s.vFiles.push_back({df.wFileId, df.byType});
            if (h != nullptr)
                SMFindDataFileClose(h);
            h = SMFindLogGroupBegin();
            LogFileDesc_t lg;
            while (h != nullptr && SMFindLogGroupNext(h, &lg))
                ++s.nGroups;
            if (h != nullptr)
                SMFindLogGroupClose(h);
            h = USBeginScanUndoSeg();
            while (h != nullptr && USFetchNext(h)) {
                USegDesc_t d;
                USGetUsegDesc(h, &d);
                s.setUndo.insert(d.segName);
            }
            if (h != nullptr)
                USEndScanUndoSeg(h);
            SMCloseDatabase(0, FALSE);
        } else {
            ADD_FAILURE() << "open: " << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
        }
        DatabaseDesc_t db;
        if (SMGetDatabaseDesc(&db))
            s.byActiveAfter = db.byIsActive;
        SMDismountDatabase();
        SMShutdownInstance();
        OSDestroy();
        return s;
    }
    TempHome m_home{"mkdb"};
};

} // namespace

TEST_F(KvMkdb, ShapesOpenWithTheirChangeNumbersAndCloseClean)
{
    const Shape aShapes[] = {
        {"--name S2 --datafiles 2", 2, 2, 1, 2 * MIB, 0},
        {"--name S4 --offline-scn 0x100000005", 4, 2, 1, 2 * MIB, 0x100000005ull},
        {"--name S6 --datafiles 6 --data-mb 2 --log-groups 3 --log-mb 3 --offline-scn 77", 6, 3, 2, 3 * MIB,
         77},
    };
    for (const Shape &sh : aShapes) {
        SCOPED_TRACE(sh.szArgs);
        const ToolRun r = mkdb(m_home, sh.szArgs);
        ASSERT_EQ(r.nStatus, 0) << r.strOut;
        const std::string strName = std::string(sh.szArgs).substr(7, 2);
        const std::string strDir = m_home.Join("data/" + strName + "/");
        const uint64_t lwScn = printed(r.strOut, "offline scn");
        if (sh.lwScn != 0) {
            EXPECT_EQ(lwScn, sh.lwScn);
        }

        // The files as a reader of the layouts sees them: a header page
        // (type 1) and an allocation map (type 2) in each data file, the
        // undo control page with the offline change number in file 1.
        for (uint32_t i = 0; i < sh.nFiles; ++i) {
            const std::string strFile = strDir + "df" + std::to_string(i) + ".dbf";
            const uint64_t lwMin = (i == 1 ? DBMAKER_ENGINE_UNDO_MIN_MB : sh.lwDataMb) * MIB;
            EXPECT_GE(file_size(strFile), lwMin) << strFile;
            EXPECT_EQ(page_of(strFile, 0)[OFF_PAGE_TYPE], 1) << strFile;
            EXPECT_EQ(page_of(strFile, 1)[OFF_PAGE_TYPE], 2) << strFile;
        }
        EXPECT_EQ(offline_scn_on_disk(strDir + "df1.dbf"), lwScn);
        for (uint32_t g = 0; g < sh.nGroups; ++g)
            EXPECT_GE(file_size(strDir + "log" + std::to_string(g) + ".log"), sh.lwLogBytes);

        // Twice through the storage manager: the change number is the one
        // the tool stored, and a clean close keeps it.
        for (int nRound = 0; nRound < 2; ++nRound) {
            const Seen s = open_and_close(strDir + strName + ".ctrl");
            EXPECT_EQ(s.lwScn, lwScn) << "round " << nRound;
            ASSERT_EQ(s.vFiles.size(), sh.nFiles);
            for (uint32_t i = 0; i < sh.nFiles; ++i) {
                EXPECT_EQ(s.vFiles[i].first, i);
                EXPECT_EQ(s.vFiles[i].second, i == 1   ? UNDO_DATAFILE
                                              : i == 2 ? TEMP_DATAFILE
                                                       : COMMON_DATAFILE);
            }
            EXPECT_EQ(s.nGroups, sh.nGroups);
            EXPECT_EQ(s.setUndo,
                      (std::set<std::string>{"SYSTEM_MANAGED_0", "SYSTEM_MANAGED_1", "SYSTEM_MANAGED_2",
                                             "SYSTEM_MANAGED_3", "SYSTEM_MANAGED_4"}));
            EXPECT_EQ(s.byActiveAfter, 0);
            EXPECT_GE(offline_scn_on_disk(strDir + "df1.dbf"), lwScn);
        }
    }
}

TEST_F(KvMkdb, QueriesAnswerOnItsDatabasesThroughTheAgentStandin)
{
    const ToolRun a = mkdb(m_home, "--name ARCHDB --archive");
    ASSERT_EQ(a.nStatus, 0) << a.strOut;
    const ToolRun p = mkdb(m_home, "--name PLAINDB");
    ASSERT_EQ(p.nStatus, 0) << p.strOut;
    struct Case {
        const char *szOp;
        const char *szDb;
        uint32_t dwCode;
        std::string strText;
    } aCases[] = {
        {"query_db_arch", "ARCHDB", ERR_BR_DB_ARCH, "数据库为归档模式"},
        {"query_db_arch", "PLAINDB", ERR_BR_DB_NOARCH, "数据库为非归档模式"},
        {"query_db_verify_code", "ARCHDB", ERR_FZR_GET_VERIFY_CODE_SUCCESS,
         std::to_string((long long)printed(a.strOut, "verify code"))},
        {"query_db_verify_code", "PLAINDB", ERR_FZR_GET_VERIFY_CODE_SUCCESS,
         std::to_string((long long)printed(p.strOut, "verify code"))},
    };
    EXPECT_NE(aCases[2].strText, aCases[3].strText);
    for (const Case &c : aCases) {
        StandinOptions_t o;
        o.strDatabase = c.szDb;
        const StandinResult_t r = StandinRun(m_home, {"-O", c.szOp, "-d", c.szDb}, o);
        ASSERT_TRUE(r.bGotResult) << r.strStdout;
        EXPECT_EQ(r.dwCode, c.dwCode) << c.szOp << " " << c.szDb;
        EXPECT_EQ(r.strText, c.strText) << c.szOp << " " << c.szDb;
    }
}

TEST_F(KvMkdb, BadRequestsAreRefusedAndLeaveNoDatabase)
{
    for (const char *szArgs :
         {"--datafiles 1", "--log-groups 1", "--data-mb 0", "--log-mb x", "--restart-lsn 512"}) {
        const ToolRun r = mkdb(m_home, szArgs);
        EXPECT_EQ(r.nStatus, 1) << szArgs << ": " << r.strOut;
    }
    EXPECT_EQ(file_size(m_home.Join("data/FZRDB/FZRDB.ctrl")), 0u);

    // A plan without an undo tablespace is refused before anything is made.
    DbMakerSpec s;
    s.strHome = m_home.Path();
    s.strName = "NOUNDO";
    s.bEngine = true;
    s.vDataFiles = DbMakerEngineDataFiles(3, 1);
    s.vDataFiles[1].byType = COMMON_DATAFILE;
    DbMakerResult res;
    std::string strErr;
    EXPECT_FALSE(DbMakeDatabase(s, &res, &strErr));
    EXPECT_NE(strErr.find("undo"), std::string::npos) << strErr;
    EXPECT_EQ(file_size(m_home.Join("data/NOUNDO/NOUNDO.ctrl")), 0u);

    // The same name twice: the second make fails on the existing control
    // file and the first database still opens.
    ASSERT_EQ(mkdb(m_home, "--name TWICE").nStatus, 0);
    const ToolRun r = mkdb(m_home, "--name TWICE");
    EXPECT_EQ(r.nStatus, 1) << r.strOut;
    const Seen seen = open_and_close(m_home.Join("data/TWICE/TWICE.ctrl"));
    EXPECT_EQ(seen.vFiles.size(), DBMAKER_ENGINE_DATA_FILES);
}
