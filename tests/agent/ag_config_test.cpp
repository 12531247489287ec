// Attribute lists and the agent configuration file in a temporary home.
#include "agent/ag_config.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/ag_dir.h"
#include "agent/ag_file.h"
#include "agent/ag_home.h"
#include "tests/agent/ag_test_home.h"

namespace {

// Parent folders are made first because an ofstream creates the file but not the folders above it.
// The stream closes when the function returns, so the text is on disk before the caller loads it.
// The function returns void because ASSERT_TRUE needs that; a failed assertion leaves only this
// helper, not the calling test.
void WriteAll(const std::string &path, const std::string &text)
{
    ASSERT_TRUE(os_create_parent_dirs(path.c_str(), FALSE));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Splits at '\n' and drops it. A final line end adds no empty last element, while an empty line in
// the middle is kept: "a\n\nb\n" gives "a", "" and "b". The line count in the defaults test relies
// on both.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) {
        out.push_back(cur);
    }
    return out;
}

class AgConfig : public AgConfigHome {
protected:
    AgConfig() : AgConfigHome("ag_cfg") {}
};

// With no file in the home, the load must write one and return the same defaults. The test checks
// the layout first, then single lines, then the fields in memory.
TEST_F(AgConfig, MissingFileIsWrittenWithTheDefaultsInOrder)
{
    AgentConfig *cfg = cfgGetCfgAttr(FALSE);
    ASSERT_NE(cfg, nullptr);
    struct stat st;
    ASSERT_EQ(stat(m_conf.c_str(), &st), 0);
    // The file has password settings, so group and others get no access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string text = ReadAll(m_conf);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // Empty lines stand between the entries, and none follows the last one.
    EXPECT_NE(text.substr(text.size() - 2), "\n\n");
    std::vector<std::string> lines = Lines(text);
    // Each of the 57 settings takes a comment line, a setting line and an empty separator, which
    // the last one lacks: 57 * 3 - 1 = 170 lines, indexes 0 to 169. A new default changes this
    // count and may shift the fixed indexes below.
    ASSERT_EQ(lines.size(), 57u * 3 - 1);
    for (size_t i = 0; i < lines.size(); i += 3) {
        EXPECT_EQ(lines[i].substr(0, 2), "#=") << i;
        EXPECT_NE(lines[i + 1].find('='), std::string::npos) << i;
        EXPECT_NE(lines[i + 1][0], '#') << i;
        if (i + 2 < lines.size()) {
            EXPECT_EQ(lines[i + 2], "") << i;
        }
    }
    EXPECT_EQ(lines[0], "#=agent监听端口号，默认7712，暂不支持修改");
    EXPECT_EQ(lines[1], "AG_LISTEN_PORT=7712");
    EXPECT_EQ(lines[7], "DATABASE_NAME=FZRDB");
    EXPECT_EQ(lines[46], "HA_QUERY_TIMEOUT=60");
    EXPECT_EQ(lines[45], "#=双机热备切换服务器查询超时时间，单位秒，默认20秒");
    EXPECT_EQ(lines[169], "JOB_DBCOPY_PORT=4445");
    // The line ends on both sides tie the match to a whole line with an empty value.
    // DATABASE_PASSWORD is left out of the file altogether, yet its field below is an empty string
    // and not null.
    EXPECT_NE(text.find("\nJOB_PASSWORD=\n"), std::string::npos);
    EXPECT_NE(text.find("\nDBCOPY_PASSWORD=\n"), std::string::npos);
    EXPECT_EQ(text.find("DATABASE_PASSWORD"), std::string::npos);

    EXPECT_STREQ(cfg->DATABASE_NAME, "FZRDB");
    EXPECT_STREQ(cfg->DB_LISTEN_PORT, "2003");
    EXPECT_STREQ(cfg->TRAN_TYPE, "file");
    EXPECT_STREQ(cfg->BR_CHECKSUM, "TRUE");
    EXPECT_STREQ(cfg->HA_QUERY_TIMEOUT, "60");
    EXPECT_STREQ(cfg->JOB_PASSWORD, "");
    EXPECT_STREQ(cfg->DATABASE_PASSWORD, "");

    // A second load reads the file it wrote.
    cfg = cfgGetCfgAttr(TRUE);
    ASSERT_NE(cfg, nullptr);
    EXPECT_STREQ(cfg->JOB_DBCOPY_PORT, "4445");
}

// Each line of the input shows one parsing rule, and the expectations follow the same order.
// Settings the file does not give keep their defaults.
TEST_F(AgConfig, SettingsFromAnExistingFile)
{
    WriteAll(m_conf, "database_name=abc\n"
                     "JOB_DBNAME=abc\n"
                     "DBCOPY_DBNAME=\"MiXed\"\n"
                     "COMPRESS = TRUE\n"
                     "TRAN_TYPE=pipe\n"
                     "TRAN_TYPE=file\r\n"
                     "#AUTO_ARCHIVE=TRUE\n"
                     "no separator line\n"
                     "DATABASE_PASSWORD=secret=1\n"
                     "\r\nMANUAL_DELETE=TRUE\n"
                     "BR_CHECKSUM=FALSE");
    std::string before = ReadAll(m_conf);
    AgentConfig *cfg = cfgGetCfgAttr(TRUE);
    ASSERT_NE(cfg, nullptr);
    // The name was written in lower case, so names match without regard to case. The value stays
    // "abc", while the same value for JOB_DBNAME turns into upper case and the quoted
    // DBCOPY_DBNAME keeps its mixed case.
    EXPECT_STREQ(cfg->DATABASE_NAME, "abc");
    EXPECT_STREQ(cfg->JOB_DBNAME, "ABC");
    EXPECT_STREQ(cfg->DBCOPY_DBNAME, "MiXed");
    // The blanks around '=' are not trimmed, so "COMPRESS = TRUE" does not set COMPRESS and the
    // default remains.
    EXPECT_STREQ(cfg->COMPRESS, "FALSE");
    // Of two lines with the same name the later one counts, and the '\r' before the line end is
    // dropped from its value.
    EXPECT_STREQ(cfg->TRAN_TYPE, "file");
    EXPECT_STREQ(cfg->AUTO_ARCHIVE, "FALSE");
    // Only the first '=' separates name and value, so "secret=1" survives whole.
    EXPECT_STREQ(cfg->DATABASE_PASSWORD, "secret=1");
    EXPECT_STREQ(cfg->MANUAL_DELETE, "TRUE");
    EXPECT_STREQ(cfg->BR_CHECKSUM, "FALSE"); // a last line without line end counts
    EXPECT_STREQ(cfg->HA_GATEWAY, "192.168.0.1");
    EXPECT_EQ(ReadAll(m_conf), before); // not rewritten
}

// Three states of the file are told apart: empty, readable but without settings, and unreadable.
// Only the first is overwritten.
TEST_F(AgConfig, OnlyAMissingOrEmptyFileIsReplaced)
{
    // Empty: replaced by the defaults.
    WriteAll(m_conf, "");
    ASSERT_NE(cfgGetCfgAttr(TRUE), nullptr);
    EXPECT_NE(ReadAll(m_conf).find("AG_LISTEN_PORT=7712"), std::string::npos);

    // Comments only: kept as the operator wrote it, defaults used.
    WriteAll(m_conf, "# my notes\n#=x\nnot a setting\n");
    AgentConfig *cfg = cfgGetCfgAttr(TRUE);
    ASSERT_NE(cfg, nullptr);
    EXPECT_STREQ(cfg->DATABASE_NAME, "FZRDB");
    EXPECT_EQ(ReadAll(m_conf), "# my notes\n#=x\nnot a setting\n");

    // Exists but cannot be read: the load fails and nothing is written.
    free_agcfg();
    // A folder now takes the file's name, so the path exists but gives no text. Treating this like
    // a missing file would hide the failure from the caller.
    MyOSDeleteFile(m_conf.c_str());
    ASSERT_TRUE(MyOSCreateDirectory(m_conf.c_str()));
    EXPECT_EQ(cfgGetCfgAttr(TRUE), nullptr);
    struct stat st;
    ASSERT_EQ(stat(m_conf.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// The home is 251 characters long, and "/agent/agent.conf" adds 17. The resulting 268 would fit
// the 300-byte buffer, so the refusal comes from a limit on the path itself and not from the size
// passed in.
TEST_F(AgConfig, OverlongHomeIsRefused)
{
    std::string home = "/" + std::string(250, 'h');
    SetFenloHome(home.c_str());
    EXPECT_EQ(cfgGetCfgAttr(TRUE), nullptr);
    char path[300];
    EXPECT_FALSE(cfg_get_cfg_path(home.c_str(), path, sizeof(path)));
    // A slash at the end of the home is not doubled: "/h/" and "/h" give the same path.
    EXPECT_TRUE(cfg_get_cfg_path("/h/", path, sizeof(path)));
    EXPECT_STREQ(path, "/h/agent/agent.conf");
    EXPECT_TRUE(cfg_get_cfg_path("/h", path, sizeof(path)));
    EXPECT_STREQ(path, "/h/agent/agent.conf");
}

// Works on the list functions alone, without a file. New nodes enter at the head and a lookup
// takes the first match, which is why the later A=2 hides A=1.
TEST(AgAttrList, ParsingKeepsLatestFirstAndStripsOnlyListedQuotes)
{
    char text[] = "A=1\nCA_CRL_FILE='/a b'\nTRAN_TYPE='file'\nA=2\r\n#c=3\nB\n=empty\nC=tail";
    AttrNode *list = nullptr;
    ASSERT_TRUE(cfgImpFromDump(&list, text, (Int32_t)strlen(text), '=', '\n'));
    EXPECT_STREQ(cfgGetAttrVal(list, "a"), "2");
    // Quotes are removed for CA_CRL_FILE but kept for TRAN_TYPE, since stripping depends on the
    // name.
    EXPECT_STREQ(cfgGetAttrVal(list, "CA_CRL_FILE"), "/a b");
    EXPECT_STREQ(cfgGetAttrVal(list, "TRAN_TYPE"), "'file'");
    // A line that starts with the separator is stored under the empty name.
    EXPECT_STREQ(cfgGetAttrVal(list, ""), "empty");
    // "C=tail" has no line end and is dropped here, unlike the last line of a file, which counts.
    EXPECT_EQ(cfgGetAttrVal(list, "C"), nullptr);
    EXPECT_EQ(cfgGetAttrVal(list, "#c"), nullptr);
    EXPECT_EQ(cfgGetAttrVal(list, "B"), nullptr);

    // Exact-case deletion; removal keeps the links sound.
    EXPECT_TRUE(cfgDelAttr(&list, "a", nullptr));
    // Lookup ignores case but deletion does not: deleting "a" reports success and removes nothing.
    EXPECT_STREQ(cfgGetAttrVal(list, "A"), "2");
    // With a value given, only the node holding that value goes, here the older A=1. The null
    // value in the next call matches whatever the value is and so removes A=2.
    EXPECT_TRUE(cfgDelAttr(&list, "A", "1"));
    EXPECT_TRUE(cfgDelAttr(&list, "A", nullptr));
    EXPECT_EQ(cfgGetAttrVal(list, "A"), nullptr);
    // Nodes were taken out of the list, so every remaining neighbour pair must still point at each
    // other.
    for (AttrNode *p = list; p != nullptr; p = p->pNext) {
        if (p->pNext != nullptr) {
            EXPECT_EQ(p->pNext->pPrev, p);
        }
    }
    EXPECT_EQ(list->pPrev, nullptr);
    cfgFreeList(list);
}

// The last argument decides what happens when the name exists already: FALSE updates the node,
// TRUE adds another one.
TEST(AgAttrList, InsertUpdateAndForce)
{
    AttrNode *list = nullptr;
    ASSERT_TRUE(cfgInsAttr(&list, "K", "1", FALSE));
    ASSERT_TRUE(cfgInsAttr(&list, "k", "2", FALSE));
    // "k" matched "K" without regard to case, so the value changed in place and no second node
    // appeared.
    EXPECT_EQ(list->pNext, nullptr);
    EXPECT_STREQ(cfgGetAttrVal(list, "K"), "2");
    ASSERT_TRUE(cfgInsAttr(&list, "K", "3", TRUE));
    EXPECT_NE(list->pNext, nullptr);
    EXPECT_STREQ(cfgGetAttrVal(list, "K"), "3");
    // Setting a value never adds a node; an unknown name is a failure.
    EXPECT_FALSE(cfgSetAttrVal(list, "missing", "x"));
    EXPECT_FALSE(cfgInsAttr(&list, nullptr, "x", TRUE));
    cfgFreeList(list);
}

TEST_F(AgConfig, WritingPutsAnEmptyLineBeforeCommentsAndRefusesLongLines)
{
    AttrNode *list = nullptr;
    // Built backwards: nodes enter at the head.
    cfgInsAttr(&list, "B", "2", TRUE);
    // A node named "#" is a comment, written with the same separator as a setting: "#=d".
    cfgInsAttr(&list, "#", "d", TRUE);
    cfgInsAttr(&list, "A", "1", TRUE);
    cfgInsAttr(&list, "#", "c", TRUE);
    // Neither x nor y exists yet; the export has to make both folders.
    std::string path = m_home + "/x/y/out.conf";
    ASSERT_TRUE(cfgExpToFile(list, path.c_str(), '=', '\n'));
    // The empty line goes before a comment except at the top of the file. The dump to memory below
    // has no such lines.
    EXPECT_EQ(ReadAll(path), "#=c\nA=1\n\n#=d\nB=2\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    char buf[64];
    ASSERT_TRUE(cfgExpToDump(list, buf, sizeof(buf), '=', '\n'));
    EXPECT_STREQ(buf, "#=c\nA=1\n#=d\nB=2\n");
    // The text has 16 characters, so a size of 16 leaves no room for the terminating zero. The
    // last line is then left out whole, and the buffer keeps the first 12 characters, properly
    // terminated.
    EXPECT_FALSE(cfgExpToDump(list, buf, (Int32_t)strlen("#=c\nA=1\n#=d\nB=2\n"), '=', '\n'));
    EXPECT_STREQ(buf, "#=c\nA=1\n#=d\n");

    // A line over 1022 characters fails the write and leaves the file as it was.
    std::string big(1020, 'v'); // "L=" + 1020 + "\n" is 1023 characters
    cfgInsAttr(&list, "L", big.c_str(), TRUE);
    EXPECT_FALSE(cfgExpToFile(list, path.c_str(), '=', '\n'));
    EXPECT_EQ(ReadAll(path), "#=c\nA=1\n\n#=d\nB=2\n");
    char big_buf[4096];
    // The buffer has ample room for the whole list, so this failure comes from the line limit as
    // well.
    EXPECT_FALSE(cfgExpToDump(list, big_buf, sizeof(big_buf), '=', '\n'));
    cfgFreeList(list);

    // No temporary file is left behind in the folder.
    OSFindData d;
    // The first call already fills d, so the loop body must look at it before asking for the next
    // entry.
    Int64_t h = OSFindFirstFile((m_home + "/x/y").c_str(), &d);
    ASSERT_NE(h, -1);
    int files = 0;
    do {
        if (d.dwIsFile) {
            files++;
        }
    } while (OSFindNextFile((m_home + "/x/y").c_str(), h, &d));
    OSFindClose(h);
    EXPECT_EQ(files, 1);
}

TEST_F(AgConfig, ReadingCreatesNothing)
{
    // The invalid start value shows that the call itself sets the list to null. A missing file
    // counts as an empty list, not as a failure.
    AttrNode *list = reinterpret_cast<AttrNode *>(1);
    ASSERT_TRUE(cfgImpFromFile(&list, (m_home + "/newagent/agent.conf").c_str(), '=', '\n'));
    EXPECT_EQ(list, nullptr);
    EXPECT_FALSE(MyOSCheckFileExsit((m_home + "/newagent").c_str()));
}

// Whatever stands in the file's place, the load ends at once; a file that
// exists but cannot be read fails it with the path and the reason, and is
// never replaced by the defaults.
TEST_F(AgConfig, AFileThatCannotBeReadFailsTheLoadWithPathAndReason)
{
    // Opening a pipe without a writer blocks and /dev/zero never ends, so both must be turned away
    // by their type before any reading. The last case is one byte above the limit.
    const struct {
        const char *szWhat;
        std::function<void(const std::string &)> fnMake;
        const char *szReason;
    } aCases[] = {
        {"pipe", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"endless device", [](const std::string &p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); },
         "not a regular file"},
        {"folder", [](const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, "Is a directory"},
        {"link loop", [](const std::string &p) { ASSERT_EQ(symlink(p.c_str(), p.c_str()), 0); },
         "Too many levels of symbolic links"},
        {"over 1 MiB", [](const std::string &p) { WriteAll(p, std::string(AG_ATTR_FILE_MAX + 1, '\n')); },
         "file too large"},
    };
    for (const auto &c : aCases) {
        // Removes what the previous case left in place of the file, then makes the folder anew.
        MyOSRemoveDirectory((m_home + "/agent").c_str(), TRUE, TRUE);
        ASSERT_TRUE(os_create_parent_dirs(m_conf.c_str(), FALSE));
        c.fnMake(m_conf);
        free_agcfg();
        EXPECT_EQ(cfgGetCfgAttr(TRUE), nullptr) << c.szWhat;
        EXPECT_EQ(std::string(cfgLastFailure()), m_conf + ": " + c.szReason) << c.szWhat;
        struct stat st;
        // lstat looks at the link itself; stat would follow it and fail on the loop.
        EXPECT_EQ(lstat(m_conf.c_str(), &st), 0) << c.szWhat;
        EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_size < 1000) << c.szWhat; // no default file written
    }
}

TEST_F(AgConfig, AMissingHomeFailsTheLoadAndIsNotMade)
{
    const std::string strGone = m_home + "/gone";
    SetFenloHome(strGone.c_str());
    EXPECT_EQ(cfgGetCfgAttr(TRUE), nullptr);
    // The message names the missing home, not the configuration file below it.
    EXPECT_EQ(std::string(cfgLastFailure()), strGone + ": No such file or directory");
    EXPECT_FALSE(MyOSCheckFileExsit(strGone.c_str()));
}

} // namespace

namespace {

// A list file is replaced whole through a new file renamed over it: a second
// link to the old file keeps the old bytes, and a write that fails half way
// (a file-size limit below the new text) leaves the old file as it was.
TEST_F(AgConfig, AFileIsReplacedWholeThroughARename)
{
    const std::string strPath = m_home + "/agent/list.conf";
    WriteAll(strPath, "A=old\n");
    // Both names now lead to the same file. Writing in place would change the text under both,
    // while a rename only moves the name strPath to a new file.
    ASSERT_EQ(link(strPath.c_str(), (m_home + "/old.conf").c_str()), 0);
    AttrNode *list = nullptr;
    ASSERT_TRUE(cfgInsAttr(&list, "A", "new", TRUE));
    ASSERT_TRUE(cfgExpToFile(list, strPath.c_str(), '=', '\n'));
    EXPECT_EQ(ReadAll(strPath), "A=new\n");
    EXPECT_EQ(ReadAll(m_home + "/old.conf"), "A=old\n");

    ASSERT_TRUE(cfgInsAttr(&list, "B", std::string(4096, 'b').c_str(), TRUE));
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Only the soft limit is lowered, so the process may raise it again afterwards.
    small.rlim_cur = 100;
    // By default SIGXFSZ ends the process. While it is ignored, a write beyond the limit returns
    // an error instead.
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Bool_t ok = cfgExpToFile(list, strPath.c_str(), '=', '\n');
    // The limit and the handler are put back before the result is checked, because the limit
    // applies to every file this process writes.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(ok);
    EXPECT_EQ(ReadAll(strPath), "A=new\n");
    cfgFreeList(list);
}

} // namespace
