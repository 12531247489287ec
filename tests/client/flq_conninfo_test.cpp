// Connection options, the service file and the password file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "client/flq_int.h"
#include "tests/support/temp_home.h"

namespace {

// Feeds the parser and the password file reader with small inputs and checks the values, or the
// exact error text, that come out. Parsed runs conninfo_parse in its constructor and holds the
// option list and the error buffer until the end of its scope, so one object stands for one parse;
// it must not be copied, or the list would be freed twice. A refused string shows as null opts
// with the message in err. The file tests write their input with WriteFile into a temporary folder
// and reach it through the working directory or HOME, which are process-wide, so these tests must
// not run in parallel threads.
struct Parsed {
    FLQconninfoOption *opts = nullptr;
    FLQExpBufferData err;
    explicit Parsed(const char *info)
    {
        // The buffer must be ready before the parse, which writes its message into it.
        initFLQExpBuffer(&err);
        opts = conninfo_parse(info, &err);
    }
    // Runs after a refused parse too, when opts is null.
    ~Parsed()
    {
        FLQconninfoFree(opts);
        termFLQExpBuffer(&err);
    }
    // Turns a null value into "<null>", so an option without a value can be compared as text and
    // stays distinct from an empty one.
    std::string Get(const char *key) const
    {
        const char *v = conninfo_getval(opts, key);
        return v != nullptr ? v : "<null>";
    }
};

void WriteFile(const std::string &path, const std::string &text, mode_t mode)
{
    // The unnamed stream is closed at the end of this statement, so the text is on file before the
    // mode is set. The explicit chmod gives the exact mode, whatever the umask.
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

} // namespace

TEST(FlqConninfo, ValuesQuotesAndCase)
{
    // The rows with an empty string expect the built-in defaults, so the environment must not
    // supply other values.
    unsetenv("ZQUSER");
    unsetenv("ZQDATABASE");
    unsetenv("ZQPASSWORD");
    unsetenv("ZQSERVICE");
    // User and database names are folded to upper case unless they stand in double quotes, which
    // are then removed; passwords keep their case. Single quotes group a value, and a backslash
    // inside them takes the next character literally: after C++ escaping, 'a b\'c\\d' gives a
    // b'c\d. Of a repeated option the last one wins, so port=7 port=8 gives 8.
    struct {
        const char *info;
        const char *key;
        const char *value;
    } cases[] = {
        {"user=sysdba", "user", "SYSDBA"},
        {"user='\"MixedCase\"'", "user", "MixedCase"},
        {"password='a b\\'c\\\\d'", "password", "a b'c\\d"},
        {"password = spaced   port=7", "password", "spaced"},
        {"port=7 port=8", "port", "8"},
        {"dbname=abc", "dbname", "ABC"},
        {"", "user", "SYSDBA"},
        {"", "dbname", "FZRDB"},
        {"", "port", "2003"},
        {"", "hostaddr", "<null>"},
        // A quoted value cannot reach into another field.
        {"password='x\\' user=evil' user=good", "user", "GOOD"},
        {"password='x\\' user=evil' user=good", "password", "x' user=evil"},
    };
    for (const auto &c : cases) {
        Parsed p(c.info);
        ASSERT_NE(p.opts, nullptr) << c.info << ": " << p.err.data;
        EXPECT_EQ(p.Get(c.key), c.value) << c.info;
    }
}

TEST(FlqConninfo, MalformedStringsAreRefused)
{
    // Keywords, unlike the values of user and dbname, are not folded, so "User" is an unknown
    // option. A word at the end of the string and a word followed by another word both count as a
    // missing "=".
    struct {
        const char *info;
        const char *message;
    } cases[] = {
        {"user", "missing \"=\" after \"user\" in connection info string\n"},
        {"user sysdba", "missing \"=\" after \"user\" in connection info string\n"},
        {"password='open", "unterminated quoted string in connection info string\n"},
        {"colour=blue", "invalid connection option \"colour\"\n"},
        {"User=x", "invalid connection option \"User\"\n"},
    };
    for (const auto &c : cases) {
        Parsed p(c.info);
        EXPECT_EQ(p.opts, nullptr) << c.info;
        EXPECT_STREQ(p.err.data, c.message) << c.info;
    }
    // A bad string still yields a connection object, in bad state and carrying the parser's
    // message, and it has to be released with FLQfinish like any other.
    ZQconn *conn = FLQconnectdb("colour=blue");
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(FLQstatus(conn), ZQCONN_BAD);
    EXPECT_STREQ(FLQerrorMessage(conn), "invalid connection option \"colour\"\n");
    FLQfinish(conn);
}

TEST(FlqConninfo, ServiceFileGroupSetsValues)
{
    TempHome home("client", false);
    // The service file is looked up by its bare name, so the test moves into its own folder and
    // keeps the old one to go back to.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(home.Path().c_str()), 0);
    // Only the lines between [x] and the next group count: dbname=no belongs to [other] and port=1
    // to [z]. The header of [x] is indented to show that leading blanks are skipped.
    WriteFile("zq_service.conf", "# comment\n[other]\ndbname=no\n  [x]\ndbname=y\nport=9\n[z]\nport=1\n",
              0644);
    {
        Parsed p("service=x");
        ASSERT_NE(p.opts, nullptr) << p.err.data;
        // A name from the service file keeps its lower case, unlike dbname=abc in a connection
        // string, which becomes ABC.
        EXPECT_EQ(p.Get("dbname"), "y");
        EXPECT_EQ(p.Get("port"), "9");
    }
    WriteFile("zq_service.conf", "[x]\nport=9\n", 0644);
    {
        Parsed p("service=x");
        // A group that sets no dbname leaves the service name itself as the database name.
        EXPECT_EQ(p.Get("dbname"), "x");
    }
    // Lines are counted from 1 with the group header included, so the bad line is number 2.
    WriteFile("zq_service.conf", "[x]\nnonsense\n", 0644);
    {
        Parsed p("service=x");
        EXPECT_EQ(p.opts, nullptr);
        EXPECT_STREQ(p.err.data, "ERROR: syntax error in service file 'zq_service.conf', line 2\n");
    }
    // "port=" and 300 digits make a line of 305 characters, which is refused rather than cut.
    WriteFile("zq_service.conf", "[x]\nport=" + std::string(300, '1') + "\n", 0644);
    {
        Parsed p("service=x");
        EXPECT_STREQ(p.err.data, "ERROR: line 2 too long in service file 'zq_service.conf'\n");
    }
    unlink("zq_service.conf");
    {
        Parsed p("service=x");
        EXPECT_STREQ(p.err.data, "ERROR: Service file 'zq_service.conf' not found\n");
    }
    // Goes back before home is destroyed at the end of the test, so later tests do not run inside
    // its folder.
    ASSERT_EQ(chdir(cwd), 0);
}

// A match returns the text after the field's closing ":", ready for the next field; otherwise the
// result is null. The whole field must equal the token, so neither "hos" nor "hostx" matches
// "host", and a field without a closing ":" never matches. An escaped "\:" belongs to the field,
// as in "ho\:st" for "ho:st".
TEST(FlqPassFile, FieldMatching)
{
    struct {
        const char *field;
        const char *token;
        const char *rest; // null: no match
    } cases[] = {
        {"*:rest", "anything", "rest"}, {"*x:rest", "*x", "rest"}, // "*" not followed by ":" is literal
        {"*x:rest", "ab", nullptr},     {"host:rest", "host", "rest"},   {"ho\\:st:rest", "ho:st", "rest"},
        {"host:rest", "hos", nullptr},  {"host:rest", "hostx", nullptr}, {"host", "host", nullptr},
    };
    for (const auto &c : cases) {
        const char *got = pwdfMatchesString(c.field, c.token);
        if (c.rest == nullptr) {
            EXPECT_EQ(got, nullptr) << c.field;
        } else {
            ASSERT_NE(got, nullptr) << c.field;
            EXPECT_STREQ(got, c.rest) << c.field;
        }
    }
}

TEST(FlqPassFile, OnlyAPrivateRegularFileIsRead)
{
    TempHome home("client", false);
    setenv("HOME", home.Path().c_str(), 1);
    std::string path = home.Path() + "/.zqpass";
    // The first line names another host and the empty line is passed over, so the third one
    // matches. The password is everything after the fourth ":", which is why "pa:ss:word" keeps
    // its own colons.
    WriteFile(path, "other:1:DB:SYSDBA:no\n\n*:*:DB:SYSDBA:pa:ss:word\n", 0600);
    char *pw = PasswordFromFile(nullptr, nullptr, "DB", "SYSDBA");
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(pw, "pa:ss:word");
    free(pw);
    EXPECT_EQ(PasswordFromFile("h", "1", "OTHERDB", "SYSDBA"), nullptr);
    // An empty database name finds no password, even with wildcards for host and port.
    EXPECT_EQ(PasswordFromFile("h", "1", "", "SYSDBA"), nullptr);

    // Group-readable: ignored with the warning.
    chmod(path.c_str(), 0640);
    // The capture has to start before the call, as the warning goes straight to stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(PasswordFromFile(nullptr, nullptr, "DB", "SYSDBA"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("has world or group read access"),
              std::string::npos);

    // A symbolic link to a private file is not followed.
    chmod(path.c_str(), 0600);
    rename(path.c_str(), (path + ".real").c_str());
    ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
    EXPECT_EQ(PasswordFromFile(nullptr, nullptr, "DB", "SYSDBA"), nullptr);
    unlink(path.c_str());

    // A folder of that name is no password file.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(PasswordFromFile(nullptr, nullptr, "DB", "SYSDBA"), nullptr);
    rmdir(path.c_str());
}

TEST(FlqPassFile, LongLinesAreReadWhole)
{
    TempHome home("client", false);
    setenv("HOME", home.Path().c_str(), 1);
    // The 14 characters before the password and its 1000 make a line of 1014, far beyond the
    // length refused in the service file. Here the password must come back uncut.
    std::string longPw(1000, 'p');
    WriteFile(home.Path() + "/.zqpass", "*:*:DB:SYSDBA:" + longPw + "\n", 0600);
    char *pw = PasswordFromFile("h", "p", "DB", "SYSDBA");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(std::string(pw), longPw);
    free(pw);
}

TEST(FlqConninfo, AccessorsOfNull)
{
    EXPECT_EQ(FLQstatus(nullptr), 1);
    EXPECT_STREQ(FLQerrorMessage(nullptr), "connection pointer is NULL\n");
    EXPECT_EQ(FLQsocket(nullptr), -1);
    EXPECT_EQ(FLQbackendPID(nullptr), 0);
    EXPECT_EQ(FLQclientEncoding(nullptr), -1);
    EXPECT_EQ(FLQdb(nullptr), nullptr);
    EXPECT_EQ(FLQsetNoticeProcessor(nullptr, nullptr, nullptr), nullptr);
    ZQconn *conn = makeEmptyZQconn();
    // Passing null only asks for the current processor and installs nothing, which is why the
    // second call still returns the default one.
    FLQnoticeProcessor old = FLQsetNoticeProcessor(conn, nullptr, nullptr);
    EXPECT_EQ(old, defaultNoticeProcessor);
    EXPECT_EQ(FLQsetNoticeProcessor(conn, nullptr, nullptr), defaultNoticeProcessor);
    freeZQconn(conn);
}
