// The command's front end, driven as the management agent drives it: the
// built kuvat, a home in a temporary folder, the result pipe read by the
// agent stand-in.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "agent/ag_errcodes.h"
#include "agent/ag_home.h"
#include "src/kuvat/kv_dispatch.h"
#include "tests/support/agent_standin.h"

namespace {

// The usage text exactly as operators and the agent see it.
std::string ExpectedUsage()
{
    // Callers compare this text with the run's whole output byte for byte, so tabs, blanks and
    // spelling count, and a change to the usage text has to be made here as well.
    std::string s;
    s += "usage: \n";
    // No line end follows "-f BKFileName ", so the first entry of the table below continues the
    // same output line.
    s += "kuvat -O OpertionType -d DatabaseName -u Username -p Password -P FenloPort -t BRType -k "
         "DataTransType "
         "-f BKFileName ";
    // A comma ends an entry; string pieces without a comma between them are joined into one.
    // Dropping a comma would merge two options and lose the line end the loop adds between them.
    const char *lines[] = {
        "[ -e kuvatLogPath | -b BufferSize | -D BackupDesc | -c Compress | -m ManualDelete | -T TimePoint | "
        "-s "
        "RSDataFilePath | -l RSLogFilePath | -B B_CFG_BUF_DATA_BUFFER_PAGES/1024 | -v | -h];",
        "\nThe arguments whether backup and restore:",
        " -O\tOperatin type "
        "argument:backup/restore/delete_backup/query_db_arch/query_bkinfo/query_db_verify_code",
        " -f\tThe full Pathname of backup file(pipe)",
        " -d\tFenlo Database's Name, notice uppercase and lowercase letter\n\tdefault value is FZRDB",
        " -u\tFenlo Database's Username\n\tdefault value is sysdba",
        " -p\tThe username's password",
        " -P\tFenlo service's listen port\n\tdefault value is 2003",
        " -k\tData transmission type:file/pipe\n\tdefault value is file",
        " -e\tkuvat's log path\n\tdefault value is fenloagent's log path",
        " -b\tData transmission buffer size(KB)\n\tdefault number is 4096, max number is 8192",
        "\nbackup arguments:",
        " -t\tBackup type:full/incr/diff",
        " -S\tBackup stage:all/df/lsn/al",
        " -D\tBackup describe\n\tdefault value is null",
        " -c\tIs Compress backup file? \n\tdefault value is false",
        " -m\tIs keep backup file forever? \n\tdefault value is false",
        " -A\tIs auto set the database to archive mode when you will do an \n\tonline backup but the "
        "database is "
        "running with noarchive mode? \n\tdefault value is false",
        " -n\tIs online backup without archive log? \n\tdefault value is false",
        "\nrestore arguments:",
        " -t\tRestore "
        "type:\n\tbackup_point/backup_point_last/full/full_last/\n\tfull_last_ignore_error/time_point/"
        "time_point_last",
        " -T\tRestore the database to one time point \n\tthe time format is yyyymmdd_hhmmss \n\tuse only "
        "while the "
        "-t argument is time_point/time_point_last",
        " -s\tRestore the database's data file to the path\n\tuse only while the -t argument is "
        "backup_point/backup_point_last",
        " -l\tRestore the database's log file to the path\n\tuse only while the -t argument is "
        "backup_point/backup_point_last",
        " -a\tRestore the database's arch log file to the path\n\tuse only while the -t argument is "
        "backup_point/backup_point_last",
        " -B\tDB_CFG_BUF_DATA_BUFFER_PAGES argument's value(pages)\n\tdefault value is 8192, the data buffer "
        "real "
        "size is 64MB\n\tthe os's virtual memory should be more than this value",
        " -F\tthe xml file path of restore parameter",
    };
    // One line end is added per entry. An entry that itself begins with a line end, such as the
    // backup arguments heading, therefore shows as a blank line followed by the heading.
    for (const char *l : lines) {
        s += l;
        s += "\n";
    }
    s += "\n -v\tshow version\n -?\tshow help\n";
    return s;
}

// The build tag as the product text defines it: "hba" and day + 10, month
// + 10 and (year mod 100) + 10 of the build date (this file is compiled
// with the program).
std::string ExpectedBuildTag()
{
    // __DATE__ has the form "Mmm dd yyyy" with English month names whatever the locale, so a fixed
    // table is enough to turn the month into a number.
    static const char *const aszMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char szMonth[4] = {0};
    int nDay = 0, nYear = 0;
    // %3s fills at most three characters and leaves the fourth byte of szMonth for the terminator.
    // %d skips leading blanks, which matters because __DATE__ pads a day below 10 with a blank.
    sscanf(__DATE__, "%3s %d %d", szMonth, &nDay, &nYear);
    int nMonth = 0;
    for (int i = 0; i < 12; i++)
        if (strcmp(szMonth, aszMonths[i]) == 0)
            nMonth = i + 1;
    // Adding 10 keeps the day (11 to 41) and the month (11 to 22) at two digits, and the year too
    // while it ends below 90. A build on 5 March 2024 gives 15, 13 and 34, so "hba151334".
    return "hba" + std::to_string(nDay + 10) + std::to_string(nMonth + 10) + std::to_string(nYear % 100 + 10);
}

// The tag comes from the day this file was compiled. If the program and this file are built on
// different days, the exact comparisons with the banner fail although nothing else is wrong.
std::string ExpectedBanner()
{
    return "kuvat Version: 1.2.0 (64bit)(build " + ExpectedBuildTag() +
           " 001 0), backup format version:1.2.0 for Loongson Linux\n";
}

// A time-stamped log or console line.
const char *kStamp = "\\d{4}-\\d{2}-\\d{2}, \\d{2}:\\d{2}:\\d{2}, ";

// The pattern has to begin at the start of the text or after a line end and has to be followed by
// a line end, so an unfinished last line is not found. A dot does not match a line end, which
// keeps ".*" within one line.
bool HasLine(const std::string &text, const std::string &reLine)
{
    return std::regex_search(text, std::regex("(^|\n)" + reLine + "\n"));
}

// Puts a backslash before each character that is special in a regular expression, so a path can be
// matched literally: "/tmp/a.b" becomes "/tmp/a\.b". In the replacement, $& stands for the matched
// character.
std::string Esc(const std::string &s)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(s, special, R"(\$&)");
}

TEST(KuvatFrontEnd, UsageTextEndsTheRunWithStatusZero)
{
    // One home serves all the runs of this test, so the check for the log folder at the end covers
    // every one of them.
    TempHome home;
    const std::vector<std::vector<std::string>> cases = {{}, {"?"}, {"?x"}, {"-?"}};
    for (size_t i = 0; i < cases.size(); ++i) {
        StandinResult_t r = StandinRun(home, cases[i]);
        EXPECT_TRUE(r.bExited);
        EXPECT_EQ(r.nExitStatus, 0) << i;
        EXPECT_EQ(r.strStdout, ExpectedUsage()) << i;
        EXPECT_FALSE(r.bGotResult) << i;
    }
    // An unknown option or a missing value after -O: the -O line, then usage.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-O", "backup", "-x"}, std::vector<std::string>{"-O", "backup", "-d"}}) {
        StandinResult_t r = StandinRun(home, args);
        EXPECT_EQ(r.nExitStatus, 0);
        // The echo of -O comes before the usage text because options are echoed as they are read;
        // the bad option is met only after "-O backup" has been printed.
        EXPECT_EQ(r.strStdout, "-O backup\n" + ExpectedUsage());
        EXPECT_FALSE(r.bGotResult);
    }
    // The usage ends the run before any log is opened.
    EXPECT_FALSE(home.Exists("log/FZRDB"));
}

TEST(KuvatFrontEnd, VersionBannerAfterConfigurationIsLoaded)
{
    TempHome home;
    StandinResult_t r = StandinRun(home, {"-v"});
    EXPECT_EQ(r.nExitStatus, 0);
    EXPECT_EQ(r.strStdout, ExpectedBanner());
    // This checks the shape of the tag without the arithmetic of ExpectedBuildTag: three two-digit
    // numbers make the six digits.
    EXPECT_TRUE(std::regex_search(r.strStdout, std::regex(R"(\(build hba\d{6} 001 0\))")));

    // A fresh home is needed here: the first run has already written agent.conf in the other one,
    // so its presence there would prove nothing about this run.
    TempHome home2;
    r = StandinRun(home2, {"-O", "backup", "-v"});
    EXPECT_EQ(r.nExitStatus, 0);
    EXPECT_EQ(r.strStdout, "-O backup\n" + ExpectedBanner());
    EXPECT_FALSE(r.bGotResult);
    EXPECT_TRUE(home2.Exists("agent/agent.conf"));
}

TEST(KuvatFrontEnd, MissingAgentConfIsWrittenThenItsSettingsCount)
{
    TempHome home;
    StandinResult_t r = StandinRun(home, {"-v"});
    ASSERT_EQ(r.nExitStatus, 0);
    ASSERT_TRUE(home.Exists("agent/agent.conf"));
    // The mode is compared exactly, so read permission for group or others fails the test, as
    // would a missing owner permission.
    EXPECT_EQ(home.Mode("agent/agent.conf"), 0600);
    std::string conf = home.Read("agent/agent.conf");
    // Counts the lines by kind: "#=" starts a description, other lines that are not blank are
    // settings, and blank separators count as neither.
    int settings = 0, comments = 0;
    for (size_t pos = 0; pos < conf.size();) {
        size_t nl = conf.find('\n', pos);
        // On a last line without a line end nl is npos, and substr cuts the oversized length at
        // the end of the text, so that line is still counted. The step to conf.size() below then
        // ends the loop.
        std::string line = conf.substr(pos, nl - pos);
        if (line.rfind("#=", 0) == 0)
            ++comments;
        else if (!line.empty())
            ++settings;
        pos = nl == std::string::npos ? conf.size() : nl + 1;
    }
    // The two counts match because a setting is written with its own description line. Adding a
    // setting to the default file means raising both numbers.
    EXPECT_EQ(settings, 57);
    EXPECT_EQ(comments, 57);
    EXPECT_EQ(conf.rfind("#=agent监听端口号，默认7712，暂不支持修改\nAG_LISTEN_PORT=7712\n", 0), 0u);
    EXPECT_NE(conf.find("\n\n#=默认数据库名，默认值FZRDB\nDATABASE_NAME=FZRDB\n"), std::string::npos);

    // Settings are read from the file: the database name as written (no
    // upper case), the chunk size that fails the -b check.
    home.Write("agent/agent.conf", "DATABASE_NAME=abc\nTRAN_BUFF_SIZE=0\n");
    StandinOptions_t o;
    o.strDatabase = "abc";
    r = StandinRun(home, {"-O", "backup", "-t", "full"}, o);
    // The exit status is the low byte of the error code, and 0x11 is that byte for
    // ERR_PT_INVALID_PARA_TYPE. The 0 in the message below is TRAN_BUFF_SIZE: no -b was given, so
    // the configured value goes through the same range check.
    EXPECT_EQ(r.nExitStatus, 0x11);
    EXPECT_NE(r.strStdout.find("Code: ERR_PT_INVALID_PARA_TYPE, Info: 参数类型无效, 0, "
                               "无效的数据缓冲区大小，应为 -b < 1 - 8192 >,单位为KB"),
              std::string::npos);
    // The existing file is not rewritten.
    EXPECT_EQ(home.Read("agent/agent.conf"), "DATABASE_NAME=abc\nTRAN_BUFF_SIZE=0\n");

    // TRAN_BUFF_SIZE=0 is still in the file, yet this run reaches its result: the buffer size that
    // stops a backup does not stop delete_backup.
    r = StandinRun(home, {"-O", "delete_backup", "-i", "0"}, o);
    EXPECT_TRUE(r.bGotResult); // the result pipe "agent/abc"
    EXPECT_TRUE(home.Exists("log/abc/agent_log.txt"));
}

TEST(KuvatFrontEnd, EachOptionIsEchoedAndThePasswordNeverShows)
{
    // The name is given as "mydb" but echoed, and used for the pipe and the log folder, as "MYDB".
    // The command line in the log keeps the argument as typed.
    TempHome home;
    StandinOptions_t o;
    o.strDatabase = "MYDB";
    StandinResult_t r = StandinRun(home,
                                   {"-O", "delete_backup", "-d", "mydb", "-u", "bob", "-p", "s3cret", "-P",
                                    "2004", "-i", "7", "-h", "x", "-D", "nightly run", "-b", "16"},
                                   o);
    const std::string echo =
        "-O delete_backup\n-d MYDB\n-u bob\n-p ******\n-P 2004\n-i 7\n-h x\n-D nightly run\n"
        "-b 16\n";
    // Only the beginning is compared, since further console output may follow the echoed options.
    EXPECT_EQ(r.strStdout.substr(0, echo.size()), echo);
    std::string log = home.Read("log/MYDB/agent_log.txt");
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.strStdout.find("s3cret"), std::string::npos);
    // The command line in the log: every argument and a blank, the password
    // argument and its value left out.
    EXPECT_NE(log.find(" -O delete_backup -d mydb -u bob -P 2004 -i 7 -h x -D nightly run -b 16 \n"),
              std::string::npos);

    // Attached to -p, and with a quoted name that keeps its case.
    o.strDatabase = "MixedDb";
    // With the password attached to -p there is no separate value to leave out, so this form needs
    // its own check. The inner quotes are part of the argument; they keep the name from being
    // upper-cased and are removed from it.
    r = StandinRun(home, {"-O", "delete_backup", "-d", "\"MixedDb\"", "-ps3cret", "-i", "0"}, o);
    EXPECT_NE(r.strStdout.find("-d MixedDb\n-p ******\n"), std::string::npos);
    log = home.Read("log/MixedDb/agent_log.txt");
    // Without this check an empty log would pass the search for the password below and prove
    // nothing.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(r.strStdout.find("s3cret"), std::string::npos);
    EXPECT_TRUE(r.bGotResult);
}

// One refused command line and its expected answer. The info text goes into a regular expression,
// which is why the parentheses of "(null)" are escaped in the table; an empty info accepts any
// message.
struct OptionError {
    std::vector<std::string> args;
    uint32_t dwCode;
    std::string info; // the message part of the "Code: ..., Info: ..." line
};

TEST(KuvatFrontEnd, OptionErrorsGiveTheirCodesAndExitStatus)
{
    // Several values sit just past a limit. For -b, 4294967296 is 2 to the power 32 and would turn
    // into 0 in 32 bits, and 2097152 KB is 2147483648 bytes, one more than a signed 32-bit number
    // holds. For -T, 2023 has no 29 February.
    const std::vector<OptionError> cases = {
        {{"-d", "db1"},
         ERR_PAR_INVALID_OPERATION,
         "操作类型无效, 未指定操作类型参数，正确的操作类型是 -O <backup | retore | delete_backup | "
         "query_db_arch | "
         "query_bkinfo>"},
        {{"-O", "vacuum"},
         ERR_PAR_INVALID_OPERATION,
         "操作类型无效, vacuum，正确的操作类型是 -O <backup | retore | delete_backup | query_db_arch | "
         "query_bkinfo>"},
        {{"-O", "backup", "-d", "a/b"}, ERR_FZR_INVALID_DATABASE_NAME, ""},
        {{"-O", "backup", "-d", ""}, ERR_FZR_INVALID_DATABASE_NAME, ""},
        {{"-O", "backup", "-d", "."}, ERR_FZR_INVALID_DATABASE_NAME, ""},
        {{"-O", "backup", "-d", "\"..\""}, ERR_FZR_INVALID_DATABASE_NAME, ""},
        {{"-O", "backup", "-t", "full", "-b", "0"},
         ERR_PT_INVALID_PARA_TYPE,
         "参数类型无效, 0, 无效的数据缓冲区大小，应为 -b < 1 - 8192 >,单位为KB"},
        {{"-O", "backup", "-t", "full", "-b", "abc"},
         ERR_PT_INVALID_PARA_TYPE,
         "参数类型无效, abc, 无效的数据缓冲区大小，应为 -b < 1 - 8192 >,单位为KB"},
        {{"-O", "backup", "-t", "full", "-b", "4294967296"},
         ERR_PT_INVALID_PARA_TYPE,
         "参数类型无效, 4294967296, 无效的数据缓冲区大小，应为 -b < 1 - 8192 >,单位为KB"},
        {{"-O", "backup", "-t", "full", "-b", "2097152"},
         ERR_PT_INVALID_PARA_TYPE,
         "参数类型无效, 2097152, 无效的数据缓冲区大小，应为 -b < 1 - 8192 >,单位为KB"},
        {{"-O", "restore", "-t", "full", "-b", "-1"},
         ERR_PT_INVALID_PARA_TYPE,
         "参数类型无效, -1, 无效的数据缓冲区大小，应为 -b < 1 - 8192 >,单位为KB"},
        {{"-O", "backup", "-t", "full", "-c", "yes"}, ERR_PT_INVALID_BOOL, "布尔值无效"},
        {{"-O", "backup", "-t", "full", "-n", "no"}, ERR_PT_INVALID_BOOL, "布尔值无效"},
        {{"-O", "backup", "-t", "full", "-f", "rel/x.bak"},
         ERR_PAR_INVALID_PATH_PARSE,
         "无效的路径参数, rel/x.bak"},
        {{"-O", "backup", "-t", "full", "-f", "/data/x/"},
         ERR_PAR_INVALID_PATH_PARSE,
         "无效的路径参数, /data/x/"},
        {{"-O", "backup", "-e", "log.txt"}, ERR_PAR_INVALID_PATH_PARSE, "无效的路径参数, log.txt"},
        {{"-O", "backup", "-t", "weekly"},
         ERR_PT_INVALID_PARA_TYPE,
         "参数类型无效, weekly, 备份类型错误,应为：-t < full | incr | diff | site_image >"},
        {{"-O", "backup"},
         ERR_PT_INVALID_PARA_TYPE,
         "参数类型无效, \\(null\\), 备份类型错误,应为：-t < full | incr | diff | site_image >"},
        {{"-O", "backup", "-t", "full", "-k", "tape"},
         ERR_PT_INVALID_PARA_TYPE,
         "参数类型无效, tape, 备份存储服务类型错误,应为 -k < file | pipe | nbu >"},
        {{"-O", "backup", "-t", "full", "-S", "half"},
         ERR_PT_INVALID_PARA_TYPE,
         "参数类型无效, half, 备份阶段错误,应为：-S < all | df | lsn | al >"},
        {{"-O", "restore", "-t", "sometime"},
         ERR_PT_INVALID_PARA_TYPE,
         "参数类型无效, sometime, 恢复类型错误,应为：-t < backup_point | bakcup_point_last | full | "
         "full_last | "
         "full_last_ignore_error | time_point | time_point_last | site_image >"},
        {{"-O", "restore", "-t", "full", "-k", "tape"},
         ERR_PT_INVALID_PARA_TYPE,
         "参数类型无效, tape, 备份存储服务类型错误,应为 -k < file | pipe | nbu >"},
        {{"-O", "restore", "-t", "time_point", "-T", "20230229_000000"}, ERR_PT_INVALID_TIME, "时间值无效"},
        {{"-O", "restore", "-t", "backup_point", "-s", "data"},
         ERR_PAR_INVALID_PATH_PARSE,
         "无效的路径参数, data"},
        {{"-O", "restore", "-t", "backup_point_last", "-l", "/logs/"},
         ERR_PAR_INVALID_PATH_PARSE,
         "无效的路径参数, /logs/"},
    };
    // The home is shared by all the cases, so the check after the loop shows that none of them
    // opened the default log.
    TempHome home;
    for (const OptionError &c : cases) {
        std::string what;
        for (const std::string &a : c.args)
            what += "[" + a + "]";
        StandinResult_t r = StandinRun(home, c.args);
        EXPECT_TRUE(r.bExited) << what;
        EXPECT_EQ(r.nExitStatus, (int)(c.dwCode & 0xFF)) << what;
        // The log and the result pipe are not open yet: console only.
        EXPECT_FALSE(r.bGotResult) << what;
        // The name is looked up from the code rather than repeated in the table. It is checked for
        // null before use because building a string from a null pointer is undefined.
        const char *name = AGGetErrcodeStr(c.dwCode);
        ASSERT_NE(name, nullptr);
        std::string re = std::string(kStamp) + "Code: " + name + ", Info: ";
        re += c.info.empty() ? std::string(".*") : c.info;
        re += ", File: .*, Line: \\d+";
        EXPECT_TRUE(HasLine(r.strStdout, re)) << what << "\n" << StandinGbToUtf8(r.strStdout);
    }
    EXPECT_FALSE(home.Exists("log/FZRDB/agent_log.txt"));
}

TEST(KuvatFrontEnd, AcceptedOptionValuesReachTheOperation)
{
    TempHome home;
    // These are the accepted neighbours of the refused values: 2097151 KB is 2147482624 bytes and
    // still fits 31 bits, and 2024 has a 29 February. Operation, type and boolean values are taken
    // in any of the cases shown, and -a may end in a slash while -s and -l may not.
    const std::vector<std::vector<std::string>> cases = {
        {"-O", "BACKUP", "-t", "full", "-b", "9000"},
        {"-O", "backup", "-t", "INCR", "-b", "2097151", "-c", "true", "-m", "FALSE", "-A", "True", "-S",
         "al"},
        {"-O", "restore", "-t", "backup_point", "-s", "/d", "-l", "/l", "-a", "/arch/"},
        {"-O", "restore", "-t", "time_point", "-T", "20240229_235959"},
    };
    for (const std::vector<std::string> &args : cases) {
        StandinResult_t r = StandinRun(home, args);
        // A result on the pipe is the proof that the options passed, because option errors end the
        // run before the pipe is opened. Whether the operation itself succeeds does not matter
        // here.
        ASSERT_TRUE(r.bGotResult) << args[1] << " " << args[3] << "\n" << StandinGbToUtf8(r.strStdout);
        // Operation 1 is backup and 2 is restore. "BACKUP" in capitals is not equal to "restore"
        // and so falls to 1, which is right.
        const KvOperation_t *op = KVGetOperation(args[1] == "restore" ? 2 : 1);
        ASSERT_NE(op, nullptr);
        // Only an operation without a run function has a fixed answer; the code of a wired one
        // depends on what it finds in the home.
        if (op->fnRun == nullptr) {
            EXPECT_EQ(r.dwCode, op->dwUnavailableCode);
        }
    }
    // A restore type from "full" on ignores -s, -l and -a with a warning.
    StandinResult_t r = StandinRun(home, {"-O", "restore", "-t", "full", "-s", "/d"});
    // The warning does not end the run: the operation still goes on to send its result.
    EXPECT_TRUE(r.bGotResult);
    EXPECT_TRUE(HasLine(r.strStdout, std::string(kStamp) +
                                         "Code: WRN_PT_INVALID_PARA_TYPE, Info: 参数类型无意义, full, "
                                         "-s\\|-l\\|-a仅在-t为backup_point \\| bakcup_point_last类型下有效"));
}

TEST(KuvatFrontEnd, TheSixOperationsDispatch)
{
    const char *names[] = {"backup",        "restore",      "delete_backup",
                           "query_db_arch", "query_bkinfo", "query_db_verify_code"};
    TempHome home;
    // Operation numbers start at 1 and the names array at 0, hence n - 1. The order of the names
    // is the numbering itself, so it must not be rearranged.
    for (int n = 1; n <= 6; ++n) {
        const KvOperation_t *op = KVGetOperation(n);
        ASSERT_NE(op, nullptr);
        EXPECT_STREQ(op->szName, names[n - 1]);
        // Backup and restore, numbers 1 and 2, are the two operations that take a cancel listener.
        EXPECT_EQ(op->bCancelListener, n <= 2 ? TRUE : FALSE);
        if (op->fnRun != nullptr)
            continue; // wired: its own tests drive it
        std::vector<std::string> args = {"-O", names[n - 1], "-d", "db1"};
        // Backup and restore refuse a missing -t while checking options, before any result is
        // sent, so they need one to get as far as the dispatch.
        if (n <= 2) {
            args.push_back("-t");
            args.push_back("full");
        }
        StandinOptions_t o;
        o.strDatabase = "DB1";
        StandinResult_t r = StandinRun(home, args, o);
        ASSERT_TRUE(r.bGotResult) << names[n - 1];
        EXPECT_EQ(r.dwCode, op->dwUnavailableCode) << names[n - 1];
        // The top byte of a code holds its level, and 4 is the error level.
        EXPECT_EQ(r.dwCode >> 24, 4u) << "an ERROR-level answer, never a success";
        EXPECT_EQ(r.strText, std::string(names[n - 1]) + "操作在本版本中不可用");
        // The raw message is a four-byte code followed directly by the text, with no terminator or
        // padding counted.
        EXPECT_EQ(r.strRaw.size(), 4 + r.strText.size());
        EXPECT_EQ(r.nExitStatus, (int)(r.dwCode & 0xFF));
        // No listener was started for an operation that is not there.
        EXPECT_FALSE(home.Exists("agent/DB1_BR"));
    }
    // Numbers just outside both ends of the table give null rather than a neighbouring entry.
    EXPECT_EQ(KVGetOperation(7), nullptr);
    EXPECT_EQ(KVGetOperation(0), nullptr);
}

TEST(KuvatFrontEnd, LogOpensWithBannerAndCarriesTheRun)
{
    TempHome home;
    StandinOptions_t o;
    o.strDatabase = "DB1";
    StandinResult_t r = StandinRun(home, {"-O", "delete_backup", "-d", "db1", "-i", "0"}, o);
    ASSERT_TRUE(r.bGotResult);
    std::string log = home.Read("log/DB1/agent_log.txt");
    const std::string banner = "\n\n" + std::string(64, '*') + "\n\n";
    ASSERT_EQ(log.substr(0, banner.size()), banner);
    // With the banner cut off, the ^ in the next pattern ties the first log entry to the place
    // right after it.
    std::string rest = log.substr(banner.size());
    EXPECT_TRUE(
        std::regex_search(rest, std::regex(std::string("^") + kStamp + "Agent elog init succeed!\n")));
    EXPECT_NE(rest.find(KV_BINARY_DIR "/bin/kuvat -O delete_backup -d db1 -i 0 \n"), std::string::npos);
    // A second run appends another banner.
    StandinRun(home, {"-O", "delete_backup", "-d", "db1", "-i", "0"}, o);
    // The old log has to be an exact prefix of the new one, which shows that the file was appended
    // to and not rewritten. The banner search starts at the old length, so the first banner cannot
    // satisfy it.
    std::string log2 = home.Read("log/DB1/agent_log.txt");
    EXPECT_EQ(log2.substr(0, log.size()), log);
    EXPECT_NE(log2.find(banner, log.size()), std::string::npos);

    // An operation's ERROR reaches the log file too (the log is open by
    // then), with the code the agent gets.  A query on a home without a
    // database fails, wired or not.
    r = StandinRun(home, {"-O", "query_db_arch", "-d", "db1"}, o);
    ASSERT_TRUE(r.bGotResult);
    ASSERT_EQ(r.dwCode >> 24, 4u);
    const char *szName = AGGetErrcodeStr(r.dwCode);
    ASSERT_NE(szName, nullptr);
    EXPECT_TRUE(HasLine(home.Read("log/DB1/agent_log.txt"),
                        std::string(kStamp) + "Code: " + szName + ", Info: .*, File: .+, Line: \\d+"));

    // -e names the log.
    std::string elog = home.Join("elsewhere/sub/kuvat.log");
    // This test does not create the folders "elsewhere/sub", so finding the entry there also shows
    // that the run makes the missing folders of a log path.
    r = StandinRun(home, {"-O", "delete_backup", "-d", "db1", "-i", "0", "-e", elog}, o);
    EXPECT_TRUE(r.bGotResult);
    EXPECT_NE(TempReadFile(elog).find("Agent elog init succeed!"), std::string::npos);
}

TEST(KuvatFrontEnd, ResultMessageWithoutPipeAndWithWrongKindOfFile)
{
    TempHome home;
    StandinOptions_t o;
    o.strDatabase = "DB1";
    o.bCreateResultFifo = false;
    StandinResult_t r = StandinRun(home, {"-O", "query_db_arch", "-d", "db1"}, o);
    EXPECT_FALSE(r.bGotResult);
    // The operation still runs: the exit status carries the code that the
    // same run with a pipe hands over.
    StandinOptions_t withPipe = o;
    // The same command runs again with a pipe, to learn the full code whose low byte the first run
    // should have returned as its exit status.
    withPipe.bCreateResultFifo = true;
    StandinResult_t rp = StandinRun(home, {"-O", "query_db_arch", "-d", "db1"}, withPipe);
    ASSERT_TRUE(rp.bGotResult);
    // A code of zero would make the comparison of exit statuses below say little, so the operation
    // is required to fail.
    EXPECT_NE(rp.dwCode, 0u);
    EXPECT_TRUE(r.bExited);
    EXPECT_EQ(r.nExitStatus, (int)(rp.dwCode & 0xFF));
    EXPECT_NE(home.Read("log/DB1/agent_log.txt").find("\n打开管道失败，kuvat可能不是由agent调用的！\n"),
              std::string::npos);

    // A plain file where the pipe should be is never written to.
    home.Write("agent/DB2", "keep me");
    o.strDatabase = "DB2";
    r = StandinRun(home, {"-O", "query_db_arch", "-d", "db2"}, o);
    EXPECT_EQ(home.Read("agent/DB2"), "keep me");
    EXPECT_NE(home.Read("log/DB2/agent_log.txt").find("打开管道失败"), std::string::npos);
}

// The name is sized so that the path always comes to 257 characters: a home of 20 gives a name of
// 230, and with the 7 of "/agent/" that is 20 + 7 + 230, three past the limit.
TEST(KuvatFrontEnd, OverlongPathsAreRefusedNotCut)
{
    TempHome home;
    // The result pipe "<home>/agent/<name>" would pass 254 characters.
    std::string name(250 - home.Path().size(), 'N');
    StandinOptions_t o;
    o.strDatabase = name;
    StandinResult_t r = StandinRun(home, {"-O", "delete_backup", "-d", name, "-i", "0"}, o);
    EXPECT_EQ(r.nExitStatus, (int)(ERR_PAR_INVALID_PATH_PARSE & 0xFF));
    EXPECT_FALSE(r.bGotResult);
    // The whole path has to appear in the message. The home part is escaped because it may hold
    // characters such as a dot, and N+ stands for the long name.
    EXPECT_TRUE(HasLine(r.strStdout, std::string(kStamp) +
                                         "Code: ERR_PAR_INVALID_PATH_PARSE, Info: 无效的路径参数, " +
                                         Esc(home.Path()) + "/agent/N+, File: .*"));
    // -e of 260 characters or more.
    std::string longlog = "/" + std::string(300, 'l');
    r = StandinRun(home, {"-O", "delete_backup", "-e", longlog});
    EXPECT_EQ(r.nExitStatus, (int)(ERR_PAR_INVALID_PATH_PARSE & 0xFF));
}

TEST(KuvatFrontEnd, EmptyFenloHomeCountsAsUnset)
{
    TempHome home;
    // The run starts with this folder as its working folder, so it has to exist beforehand.
    ASSERT_EQ(mkdir(home.Join("bin").c_str(), 0700), 0);
    StandinOptions_t o;
    o.optFenloHome = "";
    o.strWorkDir = home.Join("bin");
    StandinResult_t r = StandinRun(home, {"-O", "delete_backup", "-i", "0"}, o);
    // The home is the working folder without its "bin".
    EXPECT_TRUE(home.Exists("agent/agent.conf"));
    EXPECT_TRUE(r.bGotResult);
    EXPECT_TRUE(home.Exists("log/FZRDB/agent_log.txt"));
}

} // namespace
