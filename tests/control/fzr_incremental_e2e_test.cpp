// Incremental and differential backups end to end, through the agent
// stand-in, on a database the engine made and kv_load filled: a full backup
// B0; a workload of commits, rollbacks, truncates, loads, a table dropped
// and made again; an incremental B1 and a differential D1; more changes
// after them. B0 then B1 (or D1) restored must give kv_dump equal to the
// model at B1, and every page B1 left out must be B0's image of it. A page
// the log changed is carried even when its slots say it is settled and
// older than the base. The streams are read with a reader written from the
// stream layout alone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "src/access/table/kuvat_page_skip.h"
#include "tests/access/table/kv_tools_env.h"
#include "tests/control/fzr_e2e_fixture.h"
#include "tests/support/agent_standin.h"
#include "tests/support/byte_patch.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

using fzrtest::readfile;

namespace {

const char *const IDB = "IDB";
constexpr size_t PG = 8192;

// The data pages one backup carries: (file id, page number) -> image. From
// the layout: a type 3 block holds (length - 16384) / 8192 pages at 16384,
// and their byte offsets in the file as little-endian u64 at 8208.
using Pages = std::map<std::pair<uint16_t, uint64_t>, std::string>;

Pages carried_pages(const std::string &strStream)
{
    Pages m;
    for (const fzrtest::StreamBlock &b : fzrtest::read_stream(strStream)) {
        if (b.wType != 3)
            continue;
        const size_t n = (b.dwLength - 16384) / PG;
        for (size_t i = 0; i < n; ++i) {
            const uint64_t off = fzrtest::le64s(b.strBytes, 8208 + 8 * i);
            m[{b.wFileId, off / PG}] = b.strBytes.substr(16384 + i * PG, PG);
        }
    }
    return m;
}

// A number of the backup-information block (block 1: NAME=VALUE lines).
uint64_t info_value(const std::string &strStream, const std::string &strName)
{
    const std::vector<fzrtest::StreamBlock> v = fzrtest::read_stream(strStream);
    if (v.empty() || v[0].wType != 1)
        return 0;
    const size_t o = v[0].strBytes.find("\n" + strName + "=");
    return o == std::string::npos ? 0 : std::stoull(v[0].strBytes.substr(o + strName.size() + 2));
}

class IncrE2E : public ::testing::TestWithParam<uint64_t> {
protected:
    void SetUp() override
    {
        DbMakerSpec s = DbMakerLogSpec(m_home.Path(), IDB);
        s.bArchive = true;
        s.bEngine = true;
        s.dwDataMb = 8;
        s.lwOfflineScn = GetParam();
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(s, &m_db, &strErr)) << strErr;
        m_strDir = m_db.strCtrlFile.substr(0, m_db.strCtrlFile.rfind('/'));
        mkdir(m_home.Join("bk").c_str(), 0700);
    }

    void load(const std::string &strScript)
    {
        const std::string strPath = m_home.Join("script.txt");
        kvtest::WriteAll(strPath, strScript);
        kvtest::ToolRun r = kvtest::RunTool(
            "kv_load", {"--home", m_home.Path(), "--name", IDB, "--script", strPath}, m_home.Join("load"));
        ASSERT_EQ(r.nStatus, 0) << r.strErr;
    }

    std::string dump()
    {
        kvtest::ToolRun r =
            kvtest::RunTool("kv_dump", {"--home", m_home.Path(), "--name", IDB}, m_home.Join("dump"));
        EXPECT_EQ(r.nStatus, 0) << r.strErr;
        return r.strOut;
    }

    StandinResult_t run(const std::vector<std::string> &v)
    {
        StandinOptions_t o;
        o.strDatabase = IDB;
        return StandinRun(m_home, v, o);
    }

    void backup(const char *szMode, const std::string &strFile)
    {
        StandinResult_t r = run({"-O", "backup", "-d", IDB, "-t", szMode, "-n", "FALSE", "-c", "FALSE", "-f",
                                 m_home.Join(strFile)});
        ASSERT_EQ(r.dwCode, 0u) << szMode << ": " << StandinGbToUtf8(r.strText)
                                << StandinGbToUtf8(r.strStdout);
    }

    void restore(const char *szType, const std::string &strFile)
    {
        StandinResult_t r = run({"-O", "restore", "-d", IDB, "-t", szType, "-f", m_home.Join(strFile)});
        ASSERT_EQ(r.dwCode, 0u) << szType << " " << strFile << ": " << StandinGbToUtf8(r.strText)
                                << StandinGbToUtf8(r.strStdout);
    }

    // The lines the backups wrote about the pages the log changed.
    std::string incr_log_lines()
    {
        const std::string strLog = readfile(m_home.Join(std::string("log/") + IDB + "/agent_log.txt"));
        std::string s;
        for (size_t o = strLog.find("incremental:"); o != std::string::npos;
             o = strLog.find("incremental:", o + 1))
            s += strLog.substr(o, strLog.find('\n', o) - o) + "\n";
        return s;
    }

    void lose_files()
    {
        for (const DbMakerDataFile &f : m_db.vDataFiles)
            unlink(f.strPath.c_str());
        unlink(m_db.strCtrlFile.c_str());
    }

    // The table list kv_load keeps beside the control file, as it was at a
    // backup, so that kv_dump finds the tables of that time.
    std::string table_list() { return readfile(m_strDir + "/kv_tables"); }
    void put_table_list(const std::string &s) { kvtest::WriteAll(m_strDir + "/kv_tables", s); }

    const DbMakerDataFile &user_file()
    {
        for (const DbMakerDataFile &f : m_db.vDataFiles)
            if (f.wTableSpaceId == 3)
                return f;
        return m_db.vDataFiles.back();
    }

    TempHome m_home{"incre2e"};
    DbMakerResult m_db;
    std::string m_strDir;
};

// A workload over tables a, b and c (from their state in *pModel) with
// truncates and loads between its transactions and a checkpoint now and
// then; the model follows its commits.
std::string workload(uint64_t lwSeed, int nTxns, Int64_t firstId, kvtest::Tables *pModel)
{
    kvtest::Workload w = kvtest::MakeWorkload(lwSeed, *pModel, nTxns, true, "", firstId);
    *pModel = w.final;
    return w.strScript;
}

} // namespace

TEST_P(IncrE2E, RestoredIncrementalAndDifferentialEqualTheModelAndLeftOutPagesEqualTheBase)
{
    kvtest::Tables model{{"a", {}}, {"b", {}}, {"c", {}}};
    std::string strScript = "create a\ncreate b\ncreate c\nload a 1 300 @400:1\nload b 1 200 @2000:2\n";
    for (Int64_t id = 1; id <= 300; ++id)
        model["a"][id] = kvtest::Gen(400, 1 + id);
    for (Int64_t id = 1; id <= 200; ++id)
        model["b"][id] = kvtest::Gen(2000, 2 + id);
    strScript += workload(11, 25, 1000, &model);
    load(strScript);
    backup("full", "bk/b0");
    ASSERT_TRUE(dump() == kvtest::DumpOf(model)) << "the source before B0";

    // After B0: updates and deletes of rows on pages B0 holds, rollbacks
    // (one through the slot a committed change used on the same page), the
    // table c dropped and made again, loads and truncates.
    auto row = [&](const char *szTable, size_t n) {
        auto it = model[szTable].begin();
        std::advance(it, (long)std::min(n, model[szTable].size() - 1));
        return it->first;
    };
    const Int64_t a1 = row("a", 4), a2 = row("a", 5), a3 = row("a", 6), b1 = row("b", 2);
    strScript = "begin\nupdate a " + std::to_string(a1) + " @420:5\ncommit\nbegin\nupdate a " +
                std::to_string(a2) + " @430:6\ndelete a " + std::to_string(a3) +
                "\nrollback\nbegin\nupdate b " + std::to_string(b1) +
                " @10:3\ncommit\ndrop c\ncreate c\ncheckpoint\n";
    model["a"][a1] = kvtest::Gen(420, 5);
    model["b"][b1] = kvtest::Gen(10, 3);
    model["c"].clear();
    strScript += workload(12, 25, 5000, &model);
    strScript += "begin\ninsert a 9000 x\nrollback\nswitch\n";
    load(strScript);
    backup("incr", "bk/b1");
    backup("diff", "bk/d1");
    const kvtest::Tables modelB1 = model;
    const std::string strTablesB1 = table_list();
    const std::string strLines = incr_log_lines();
    EXPECT_NE(strLines.find("changed pages copied"), std::string::npos) << strLines;

    // After B1: changes to pages B1 left out, which only a restore that
    // replays the logs after B1 may show.
    const Int64_t a4 = row("a", 100), a5 = row("a", 200), b2 = row("b", 150);
    load("begin\nupdate a " + std::to_string(a4) + " @50:100\nupdate a " + std::to_string(a5) +
         " @60:200\ndelete b " + std::to_string(b2) + "\ncommit\n");
    model["a"][a4] = kvtest::Gen(50, 100);
    model["a"][a5] = kvtest::Gen(60, 200);
    model["b"].erase(b2);
    // Each case starts from the files as they are now (logs, archive, the
    // table list), with the data files and the control file lost.
    const std::string strKeep = m_home.Join("keep");
    ASSERT_EQ(system(("cp -a '" + m_strDir + "' '" + strKeep + "'").c_str()), 0);
    auto lose = [&] {
        ASSERT_EQ(system(("rm -rf '" + m_strDir + "' && cp -a '" + strKeep + "' '" + m_strDir + "'").c_str()),
                  0);
        lose_files();
    };

    // B0 then B1 with "backup_point": every page B1 left out is B0's image.
    const Pages pagesB0 = carried_pages(m_home.Read("bk/b0")), pagesB1 = carried_pages(m_home.Read("bk/b1"));
    ASSERT_FALSE(pagesB0.empty());
    lose();
    restore("backup_point", "bk/b0");
    restore("backup_point", "bk/b1");
    size_t nLeftOut = 0;
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        if (f.byType == 1)
            continue;
        const std::string strFile = readfile(f.strPath);
        for (uint64_t p = 0; p < strFile.size() / PG; ++p) {
            if (pagesB1.count({f.wFileId, p}) != 0)
                continue;
            auto it = pagesB0.find({f.wFileId, p});
            ASSERT_NE(it, pagesB0.end()) << "file " << f.wFileId << " page " << p << " is in neither backup";
            EXPECT_TRUE(strFile.compare(p * PG, PG, it->second) == 0)
                << "file " << f.wFileId << " page " << p << " left out differs from B0";
            ++nLeftOut;
        }
    }
    EXPECT_GT(nLeftOut, 0u) << "the incremental backup left no page out";

    // B0 then B1 (or D1) with each type that reads the database back: the
    // logs after it replayed on top ("full_last"), or its point alone with
    // new logs ("backup_point_last").
    struct Case {
        const char *szFile;
        const char *szType;
        const kvtest::Tables *pWant;
        const std::string *pTables;
    };
    const std::string strTablesNow = table_list();
    for (const Case &c : {Case{"bk/b1", "full_last", &model, &strTablesNow},
                          Case{"bk/d1", "full_last", &model, &strTablesNow},
                          Case{"bk/b1", "backup_point_last", &modelB1, &strTablesB1}}) {
        if (GetParam() != 0 && std::string(c.szFile) != "bk/b1")
            continue; // the differential once, to keep the run short
        SCOPED_TRACE(std::string(c.szFile) + " " + c.szType);
        lose();
        restore("backup_point", "bk/b0");
        restore(c.szType, c.szFile);
        put_table_list(*c.pTables);
        EXPECT_TRUE(dump() == kvtest::DumpOf(*c.pWant)) << "kv_dump of the restored database";
    }
}

TEST_P(IncrE2E, PageTheLogChangedTravelsWhenItsSlotsSayItIsOld)
{
    // A commit elsewhere after the load: the load's pages are then settled
    // below the change number B0 records.
    load("create a\ncreate z\nload a 1 400 @300:1\nbegin\ninsert z 1 x\ncommit\n");
    backup("full", "bk/b0");
    const std::string strB0 = readfile(user_file().strPath);
    load("begin\nupdate a 3 @310:3\ncommit\n");
    const std::string strNow = readfile(user_file().strPath);

    // A heap page the commit changed is forged: its slots settled, at
    // change number 0, below any base; the skip test alone would leave it
    // out. An unchanged heap page that the skip test calls older than B0,
    // when there is one, shows the test at work: it stays out.
    const uint64_t scnB0 = info_value(m_home.Read("bk/b0"), "BackupSCN");
    int64_t nChanged = -1, nUnchanged = -1;
    for (size_t p = 0; p < strNow.size() / PG; ++p) {
        if ((uint8_t)strNow[p * PG + 44] != 19)
            continue;
        const bool bSame = p * PG + PG <= strB0.size() && strB0.compare(p * PG, PG, strNow, p * PG, PG) == 0;
        if (!bSame && nChanged < 0)
            nChanged = (int64_t)p;
        std::string strPage = strNow.substr(p * PG, PG);
        Scn_t c;
        if (bSame && nUnchanged < 0 &&
            KUVAT_IS_PAGE_SKIP_BACKUP(reinterpret_cast<Caddr_t>(strPage.data()), &c) &&
            (c.wScnWrap != (uint16_t)(scnB0 >> 32) ? c.wScnWrap < (uint16_t)(scnB0 >> 32)
                                                   : c.dwScnBase < (uint32_t)scnB0))
            nUnchanged = (int64_t)p;
    }
    ASSERT_GE(nChanged, 0) << "no heap page changed";
    const uint8_t byItsNum = (uint8_t)strNow[nChanged * PG + 64];
    const std::string &strUser = user_file().strPath;
    for (int k = 52; k < 54; ++k)
        ASSERT_TRUE(PatchSetByte(strUser, nChanged * PG + k, 0));
    for (uint8_t i = 0; i < byItsNum; ++i) {
        const uint64_t s = nChanged * PG + 72 + 24 * (uint64_t)i;
        for (int k : {8, 9, 10, 11, 14, 15})
            ASSERT_TRUE(PatchSetByte(strUser, s + k, 0));
    }
    ASSERT_TRUE(PatchRestampPage(user_file().strPath, PG, (uint64_t)nChanged));
    std::string strForged = readfile(strUser).substr(nChanged * PG, PG);
    Scn_t c;
    ASSERT_TRUE(KUVAT_IS_PAGE_SKIP_BACKUP(reinterpret_cast<Caddr_t>(strForged.data()), &c));
    ASSERT_EQ(c.QuadPart, 0u) << "the forged page reads as settled at change number 0";

    backup("incr", "bk/b1");
    const Pages pages = carried_pages(m_home.Read("bk/b1"));
    EXPECT_EQ(pages.count({user_file().wFileId, (uint64_t)nChanged}), 1u) << "page " << nChanged;
    if (nUnchanged >= 0) {
        EXPECT_EQ(pages.count({user_file().wFileId, (uint64_t)nUnchanged}), 0u) << "page " << nUnchanged;
    }
    EXPECT_NE(incr_log_lines().find("changed pages copied"), std::string::npos) << incr_log_lines();
}

TEST_P(IncrE2E, LogsOfTheRangeNotAllThereCopyEveryPage)
{
    if (GetParam() != 0)
        GTEST_SKIP() << "the change numbers play no part in reading the log";
    load("create a\nload a 1 200 @300:1\n");
    backup("full", "bk/b0");
    // Enough log after B0 (one row rewritten with values that do not
    // compress, commit after commit, archived and checkpointed) that the
    // online logs no longer hold B0's LSN; then the archive files of the
    // range are lost.
    std::mt19937 rng(5);
    std::string strScript;
    for (int i = 0; i < 700; ++i) {
        std::string strVal(4000, ' ');
        for (char &ch : strVal)
            ch = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[rng() % 62];
        strScript += "begin\nupdate a " + std::to_string(1 + i % 100) + " " + strVal + "\ncommit\n";
        if (i % 100 == 99)
            strScript += "switch\ncheckpoint\n";
    }
    load(strScript);
    ASSERT_EQ(system(("rm -f '" + m_db.strArchivePath + "'/*").c_str()), 0);
    backup("incr", "bk/b1");
    EXPECT_NE(incr_log_lines().find("every page is copied"), std::string::npos) << incr_log_lines();
    // Every page of every data file travels.
    const Pages pages = carried_pages(m_home.Read("bk/b1"));
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        if (f.byType == 1)
            continue;
        const size_t n = readfile(f.strPath).size() / PG;
        for (uint64_t p = 0; p < n; ++p)
            EXPECT_EQ(pages.count({f.wFileId, p}), 1u) << "file " << f.wFileId << " page " << p;
    }
}

// Is the page one the skip test can show older than the base (settled, its
// number below the base's, by wrap then base)?
bool provably_older(const std::string &strPage, uint64_t scnBase)
{
    std::string s = strPage;
    Scn_t c;
    if (!KUVAT_IS_PAGE_SKIP_BACKUP(reinterpret_cast<Caddr_t>(s.data()), &c))
        return false;
    const uint16_t wWrap = (uint16_t)(scnBase >> 32);
    return c.wScnWrap != wWrap ? c.wScnWrap < wWrap : c.dwScnBase < (uint32_t)scnBase;
}

// A number of the run's "incremental pages:" line: the one before szWhat.
uint64_t pages_count(const std::string &strLine, const std::string &strWhat)
{
    const size_t at = strLine.find(" " + strWhat);
    if (at == std::string::npos)
        return ~0ull;
    size_t from = at;
    while (from > 0 && isdigit((unsigned char)strLine[from - 1]))
        --from;
    return from < at ? std::stoull(strLine.substr(from, at - from)) : ~0ull;
}

TEST_P(IncrE2E, AfterFewChangesOnlyChangedPagesAndPagesTheSlotsCannotShowOldTravel)
{
    // With change numbers of a wrap above 0 no reader settles the loads'
    // slots: a fresh page's clean number has wrap 0, and a fast clean-out
    // needs the commit's wrap there, so those pages travel every time.
    if (GetParam() != 0)
        GTEST_SKIP() << "the loads' pages stay unsettled when the wrap is above 0";
    // Tables filled by direct-path loads (with an index, with large
    // objects, plain) and by rows; a read of every row settles the loads'
    // slots (a reader's fast clean-out), and a later commit puts the base's
    // change number above them.
    kvtest::Tables model{{"a", {}}, {"b", {}}, {"c", {}}};
    std::string strScript = "create a index\ncreate b lob\ncreate c\nload a 1 600 @900:1\n"
                            "load b 1 150 @3000:2\nload c 1 600 @900:3\nbegin\n";
    for (Int64_t id = 1; id <= 600; ++id) {
        model["a"][id] = kvtest::Gen(900, 1 + id);
        model["c"][id] = kvtest::Gen(900, 3 + id);
    }
    for (Int64_t id = 1; id <= 150; ++id)
        model["b"][id] = kvtest::Gen(3000, 2 + id);
    for (Int64_t id = 601; id <= 700; ++id) {
        strScript += "insert a " + std::to_string(id) + " @900:" + std::to_string(id) + "\n";
        model["a"][id] = kvtest::Gen(900, id);
    }
    for (Int64_t id = 151; id <= 170; ++id) {
        strScript += "insert b " + std::to_string(id) + " @20000:" + std::to_string(id) + "\n";
        model["b"][id] = kvtest::Gen(20000, id);
    }
    load(strScript + "commit\n");
    ASSERT_TRUE(dump() == kvtest::DumpOf(model)) << "the source after the loads";
    load("begin\ninsert c 5000 x\ncommit\n");
    model["c"][5000] = "x";
    backup("full", "bk/b0");

    // About 1% of the rows change: through the index, in the large
    // objects, one row deleted.
    strScript = "begin\n";
    for (Int64_t id = 5; id <= 700; id += 100) {
        strScript += "update a " + std::to_string(id) + " @900:" + std::to_string(id + 11) + "\n";
        model["a"][id] = kvtest::Gen(900, id + 11);
    }
    strScript += "update b 7 @3000:99\nupdate b 157 @20000:98\ndelete c 300\ncommit\n";
    model["b"][7] = kvtest::Gen(3000, 99);
    model["b"][157] = kvtest::Gen(20000, 98);
    model["c"].erase(300);
    load(strScript);
    backup("incr", "bk/b1");

    // Each page B1 carries changed since B0, or its slots cannot show it
    // older than B0 (not a heap or leaf index page, a slot not settled, a
    // number at or above B0's). A page the slots show older and that did
    // not change travels only when the log since B0 named it: none here,
    // as B0 was taken from a database closed cleanly.
    const std::string strB0 = m_home.Read("bk/b0"), strB1 = m_home.Read("bk/b1");
    const uint64_t scnB0 = info_value(strB0, "BackupSCN");
    ASSERT_EQ(info_value(strB1, "BaseBackupSCN"), scnB0);
    const Pages pagesB0 = carried_pages(strB0), pagesB1 = carried_pages(strB1);
    size_t nChanged = 0, nNotProvable = 0, nUnchangedOld = 0, nHeap = 0, nHeapLeftOut = 0, nRead = 0;
    for (const DbMakerDataFile &f : m_db.vDataFiles) {
        if (f.byType == 1)
            continue; // the temporary file is not backed up
        const std::string strFile = readfile(f.strPath);
        for (uint64_t p = 0; p < strFile.size() / PG; ++p, ++nRead) {
            auto itB1 = pagesB1.find({f.wFileId, p});
            auto itB0 = pagesB0.find({f.wFileId, p});
            ASSERT_NE(itB0, pagesB0.end()) << "file " << f.wFileId << " page " << p << " not in B0";
            const bool bHeap = (uint8_t)itB0->second[44] == 19;
            nHeap += bHeap ? 1 : 0;
            if (itB1 == pagesB1.end()) {
                nHeapLeftOut += bHeap ? 1 : 0;
                continue;
            }
            if (itB1->second != itB0->second)
                ++nChanged;
            else if (!provably_older(itB1->second, scnB0))
                ++nNotProvable;
            else
                ++nUnchangedOld;
        }
    }
    EXPECT_EQ(nUnchangedOld, 0u) << "pages carried although unchanged and older than B0 by their slots";
    // Most heap pages (the loads', settled) stay out: the changes touch a
    // few percent of them.
    EXPECT_GE(nHeapLeftOut * 10, nHeap * 8)
        << nHeapLeftOut << " of " << nHeap << " heap pages left out; " << nChanged << " pages changed, "
        << nNotProvable << " the slots cannot show older";
    EXPECT_GT(nChanged, 0u);

    // The run's log counts the same pages.
    const std::string strLog = readfile(m_home.Join(std::string("log/") + IDB + "/agent_log.txt"));
    const size_t at = strLog.rfind("incremental pages:");
    ASSERT_NE(at, std::string::npos) << "no line of the pages' reasons";
    const std::string strLine = strLog.substr(at, strLog.find('\n', at) - at);
    EXPECT_EQ(pages_count(strLine, "read"), nRead) << strLine;
    EXPECT_EQ(pages_count(strLine, "copied"), pagesB1.size()) << strLine;
    EXPECT_EQ(pages_count(strLine, "left out"), nRead - pagesB1.size()) << strLine;

    // B0 then B1 restored give the source.
    const std::string strTables = table_list();
    lose_files();
    restore("backup_point", "bk/b0");
    restore("backup_point_last", "bk/b1");
    put_table_list(strTables);
    EXPECT_TRUE(dump() == kvtest::DumpOf(model)) << "kv_dump of the restored database";
}

// Change numbers from 0 up, and with their wrap word above 0.
INSTANTIATE_TEST_SUITE_P(Scn, IncrE2E, ::testing::Values(0ull, (3ull << 32) + 100));
