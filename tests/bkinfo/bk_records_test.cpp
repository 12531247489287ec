// Backup records: the transitions of one database's base through full,
// incremental and differential backups and deletions, with a second
// database kept apart in the same file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent/ag_attrlist.h"
#include "agent/ag_error.h"
#include "src/bkinfo/bk_records.h"
#include "tests/support/temp_home.h"
#include "tests/support/raises.h"

namespace {

// Runs the record functions against a temporary home and compares what the getters return with the
// expected base. The helper base_of gathers LSN, SCN and id into one Base, so a single comparison
// covers a whole record, and kNone stands for no record. The tests share no state, as each makes
// its own TempHome, but the steps inside a test build on the file the previous call left. The
// error tests check the raised code and, for a failed fallback, the message and the untouched
// file; the last test writes from several processes at once.
struct Base {
    Uint64_t lsn;
    Uint64_t scn;
    std::string id; // "" for none
    bool operator==(const Base &o) const { return lsn == o.lsn && scn == o.scn && id == o.id; }
};

// Lets the test framework print both sides of a failed comparison as text. It stands in the same
// namespace as Base so that argument-dependent lookup finds it.
std::ostream &operator<<(std::ostream &os, const Base &b)
{
    return os << "{lsn " << b.lsn << ", scn " << b.scn << ", id '" << b.id << "'}";
}

// Asks for the three parts in three separate calls, so the result is one consistent record only
// while no other process is writing. The id comes back as allocated memory that the caller frees,
// and a null id becomes an empty text.
Base base_of(const std::string &home, const char *db, Int32_t mode)
{
    Base b{};
    b.lsn = fzr_get_base_lsn(home.c_str(), db, mode);
    b.scn = fzr_get_base_scn(home.c_str(), db, mode);
    char *sz = fzr_get_base_bkid(home.c_str(), db, mode);
    if (sz) {
        b.id = sz;
        free(sz);
    }
    return b;
}

// Equals what base_of returns when both numbers are 0 and the id is null.
const Base kNone{0, 0, ""};

} // namespace

TEST(BackupRecords, TransitionsOfOneDatabaseKeepTheOtherApart)
{
    TempHome home("rec");
    const std::string h = home.Path();
    const char *db = "DB1";

    // No records at all: nothing for any mode, and the file does not appear.
    EXPECT_EQ(base_of(h, db, BK_MODE_INCR), kNone);
    EXPECT_FALSE(home.Exists("agent/lastlsn.dat"));

    // Another database's records ride along untouched.
    fzr_set_base_lsn_id_scn(h.c_str(), "OTHER", BK_MODE_FULL, 5, "other-full", 6);

    // One row is one change plus the bases expected after it. The rows depend on their order: "D1"
    // can be deleted back to "F1" only because earlier rows recorded both. For 'd' rows only szId
    // is used; the mode and both numbers are fillers.
    struct Step {
        const char *szWhat;
        char cOp; // 'b' record a backup, 'd' delete an id
        Int32_t nMode;
        Uint64_t lsn, scn;
        const char *szId;
        Base incr, diff; // the bases afterwards
    } steps[] = {
        {"first full", 'b', BK_MODE_FULL, 100, 10, "F1", {100, 10, "F1"}, {100, 10, "F1"}},
        {"incremental after full", 'b', BK_MODE_INCR, 200, 20, "I1", {200, 20, "I1"}, {100, 10, "F1"}},
        {"second incremental", 'b', BK_MODE_INCR, 300, 30, "I2", {300, 30, "I2"}, {100, 10, "F1"}},
        {"differential after incrementals",
         'b',
         BK_MODE_DIFF,
         400,
         40,
         "D1",
         {400, 40, "D1"},
         {100, 10, "F1"}},
        {"deleting an older one changes nothing", 'd', 0, 0, 0, "I1", {400, 40, "D1"}, {100, 10, "F1"}},
        {"deleting another id changes nothing", 'd', 0, 0, 0, "unknown", {400, 40, "D1"}, {100, 10, "F1"}},
        {"deleting the newest goes back to the full", 'd', 0, 0, 0, "D1", {100, 10, "F1"}, {100, 10, "F1"}},
        {"incremental again", 'b', BK_MODE_INCR, 500, 50, "I3", {500, 50, "I3"}, {100, 10, "F1"}},
        // The change numbers stay: only the LSN and id keys are forgotten.
        {"deleting the full forgets the base", 'd', 0, 0, 0, "F1", {0, 50, ""}, {0, 10, ""}},
        {"a new full", 'b', BK_MODE_FULL, 600, 60, "F2", {600, 60, "F2"}, {600, 60, "F2"}},
        {"incremental on it", 'b', BK_MODE_INCR, 700, 70, "I4", {700, 70, "I4"}, {600, 60, "F2"}},
        {"\"0\" forgets the base", 'd', 0, 0, 0, "0", {0, 70, ""}, {0, 60, ""}},
    };
    // After each step the incremental and differential bases are read back. They differ once
    // something follows the full backup: after "I1" the incremental base is 200/20 while the
    // differential base stays at 100/10 from "F1".
    for (const Step &s : steps) {
        if (s.cOp == 'b')
            fzr_set_base_lsn_id_scn(h.c_str(), db, s.nMode, s.lsn, s.szId, s.scn);
        else
            fzr_update_base_lsn_id(h.c_str(), db, s.szId);
        EXPECT_EQ(base_of(h, db, BK_MODE_INCR), s.incr) << s.szWhat;
        EXPECT_EQ(base_of(h, db, BK_MODE_DIFF), s.diff) << s.szWhat;
        // Full and site image backups build on nothing, so they get no base even while records
        // exist in the file.
        EXPECT_EQ(base_of(h, db, BK_MODE_FULL), kNone) << s.szWhat;
        EXPECT_EQ(base_of(h, db, BK_MODE_SITE_IMAGE), kNone) << s.szWhat;
        // The parentheses around Base are needed: the preprocessor does not treat braces as
        // grouping, so the commas inside would split the macro's arguments.
        EXPECT_EQ(base_of(h, "OTHER", BK_MODE_INCR), (Base{5, 6, "other-full"})) << s.szWhat;
    }
    EXPECT_EQ(home.Mode("agent/lastlsn.dat") & 0777, 0600);
    // Names match exactly: one differing only in case has no records.
    EXPECT_EQ(base_of(h, "other", BK_MODE_DIFF), kNone);
}

// A full backup is the newest backup and the newest full one at the same time, so LSN, SCN and id
// are each written under both prefixes: 3 x 2 = 6 keys. The file is read back with the general
// attribute list parser, not with the record getters, to check the stored key names themselves.
TEST(BackupRecords, FirstFullBackupWritesTheSixKeys)
{
    TempHome home("rec");
    fzr_set_base_lsn_id_scn(home.Path().c_str(), "DB1", BK_MODE_FULL, 42, "abc", 7);
    AttrNode *pList = nullptr;
    // Stops the test if the import fails, since the count and the lookups below need the list. The
    // list is released by cfgFreeList at the end.
    ASSERT_TRUE(cfgImpFromFile(&pList, home.Join("agent/lastlsn.dat").c_str(), '=', '\n'));
    int n = 0;
    for (AttrNode *p = pList; p; p = p->pNext)
        n++;
    EXPECT_EQ(n, 6);
    EXPECT_STREQ(cfgGetAttrVal(pList, "DB1_lastbackuplsn"), "42");
    EXPECT_STREQ(cfgGetAttrVal(pList, "DB1_lastfullbackupscn"), "7");
    EXPECT_STREQ(cfgGetAttrVal(pList, "DB1_lastfullbackupid"), "abc");
    cfgFreeList(pList);
}

TEST(BackupRecords, DeletingTheNewestWithoutAFullRecordFailsAndKeepsTheFile)
{
    TempHome home("rec");
    // The newest id is I9 and there are no lastfullbackup keys, so deleting I9 has nothing to fall
    // back to. The change must then fail as a whole instead of storing half a base.
    home.Write("agent/lastlsn.dat", "DB1_lastbackuplsn=9\nDB1_lastbackupid=I9\n");
    const std::string before = home.Read("agent/lastlsn.dat");
    EXPECT_EQ(KvRaisedCode([&] { fzr_update_base_lsn_id(home.Path().c_str(), "DB1", "I9"); }),
              ERR_FZR_BKINFO_FAILURE);
    // The missing value is an empty text, never a missing argument.
    EXPECT_NE(std::string(AGGetLastErrorInfo()).find("更新数据库的最新完全备份lsn失败, "), std::string::npos);
    EXPECT_EQ(std::string(AGGetLastErrorInfo()).find("(null)"), std::string::npos);
    EXPECT_EQ(home.Read("agent/lastlsn.dat"), before);
}

TEST(BackupRecords, MissingArgumentsAndUnreadableFile)
{
    TempHome home("rec");
    const std::string h = home.Path();
    EXPECT_RAISES(ERR_INT_INVALID_PARA, fzr_update_base_lsn_id(h.c_str(), "DB1", nullptr));
    EXPECT_RAISES(ERR_INT_INVALID_PARA, fzr_update_base_lsn_id(nullptr, "DB1", "0"));
    // Here the id is the missing argument; the mode and the numbers are given.
    EXPECT_EQ(KvRaisedCode([&] { fzr_set_base_lsn_id_scn(h.c_str(), "DB1", 1, 1, nullptr, 1); }),
              ERR_INT_INVALID_PARA);
    EXPECT_RAISES(ERR_INT_INVALID_PARA, fzr_get_base_lsn(h.c_str(), nullptr, 2));
    // Root reads a file whatever its permission bits say, so mode 0000 would cause no failure
    // there and this part is left out.
    if (geteuid() != 0) {
        home.Write("agent/lastlsn.dat", "DB1_lastbackuplsn=9\n", 0000);
        // The same unreadable file gives different codes: the LSN getter raises its own base
        // backup error, while the id getter below raises the general records error.
        EXPECT_EQ(KvRaisedCode([&] { fzr_get_base_lsn(h.c_str(), "DB1", BK_MODE_INCR); }),
                  ERR_BR_GET_BASE_BACKUP_FAILURE);
        EXPECT_RAISES(ERR_FZR_BKINFO_FAILURE, fzr_get_base_bkid(h.c_str(), "DB1", BK_MODE_INCR));
        // A full backup never reads the file.
        EXPECT_EQ(fzr_get_base_lsn(h.c_str(), "DB1", BK_MODE_FULL), 0u);
    }
}

TEST(BackupRecords, ConcurrentRecordsOfDifferentDatabasesAreAllKept)
{
    TempHome home("rec");
    const std::string h = home.Path();
    // Each process rewrites the same file 20 times under its own database name. If two
    // read-change-write sequences overlapped, one would put back old text over the other's record.
    constexpr int kProcs = 8, kRounds = 20;
    pid_t pids[kProcs];
    for (int i = 0; i < kProcs; i++) {
        pids[i] = fork();
        ASSERT_GE(pids[i], 0);
        // The child works only through the file. It leaves with _exit, so it neither runs the
        // destructor of home, which the parent still uses, nor goes on with the rest of the test
        // run.
        if (pids[i] == 0) {
            std::string db = "DB" + std::to_string(i);
            for (int r = 1; r <= kRounds; r++)
                fzr_set_base_lsn_id_scn(h.c_str(), db.c_str(), BK_MODE_FULL, r,
                                        ("id" + std::to_string(r)).c_str(), r);
            _exit(0);
        }
    }
    // Every child must have ended before the file is checked, or a later round could still be on
    // its way. A child killed by a signal fails here as well as one with a non-zero exit code.
    for (pid_t p : pids) {
        int st = 0;
        waitpid(p, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    // Only the last round counts, as each full backup replaces the one before: every database must
    // end at LSN 20, SCN 20 and "id20".
    for (int i = 0; i < kProcs; i++) {
        std::string db = "DB" + std::to_string(i);
        EXPECT_EQ(base_of(h, db.c_str(), BK_MODE_INCR),
                  (Base{kRounds, kRounds, "id" + std::to_string(kRounds)}))
            << db;
    }
}
