// Connection options: the option table, parsing of option strings (pairs of
// keyword, "=" and value; single-quoted values with backslash escapes), the
// service file "zq_service.conf", environment variables and defaults.
//
// Precedence: the service file's group, the option string, the environment,
// the compiled defaults.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "client/flq_int.h"

namespace {

// Each entry is a template: its value starts as null, and null later means "not set yet", which
// lets the environment and defaults fill it. The entry with a null keyword ends the loops over an
// option array, so it must stay last.
const FLQconninfoOption m_aOptions[] = {
    {"authtype", "ZQAUTHTYPE", "", nullptr, "Database-Authtype", "D", 20},
    {"service", "ZQSERVICE", nullptr, nullptr, "Database-Service", "", 20},
    {"user", "ZQUSER", "SYSDBA", nullptr, "Database-User", "", 20},
    {"password", "ZQPASSWORD", nullptr, nullptr, "Database-Password", "*", 20},
    {"connect_timeout", "ZQCONNECT_TIMEOUT", nullptr, nullptr, "Connect-timeout", "", 10},
    {"dbname", "ZQDATABASE", "FZRDB", nullptr, "Database-Name", "", 20},
    {"host", "ZQHOST", "localhost", nullptr, "Database-Host", "", 40},
    {"hostaddr", "ZQHOSTADDR", nullptr, nullptr, "Database-Host-IPv4-Address", "", 15},
    {"port", "ZQPORT", FLQ_DEF_PORT, nullptr, "Database-Port", "", 6},
    {"tty", "ZQTTY", "", nullptr, "Backend-Debug-TTY", "D", 40},
    {"options", "ZQOPTIONS", "", nullptr, "Backend-Debug-Options", "D", 40},
    {"isosauth", "ISOSAUTH", "0", nullptr, "Require-OSAuth", "", 1},
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
// The terminator is counted too: 12 options give 13.
constexpr size_t m_nOptions = sizeof(m_aOptions) / sizeof(m_aOptions[0]);

#define FLQ_SERVICE_FILE "zq_service.conf"
// The read buffer is this plus 2, or 256 bytes. The longest line accepted is 253 characters,
// counted with its line feed.
#define FLQ_SERVICE_LINE_MAX 254

// The match is exact and case-sensitive, so "User" does not find "user". The result points into
// the given array, which lets callers change the entry in place.
FLQconninfoOption *find_option(FLQconninfoOption *options, const char *keyword)
{
    for (FLQconninfoOption *o = options; o->keyword != nullptr; o++) {
        if (strcmp(o->keyword, keyword) == 0) {
            return o;
        }
    }
    return nullptr;
}

// Replaces an option's value; false when memory runs out.
bool set_option_value(FLQconninfoOption *option, const char *value)
{
    // Copying comes before the old value is released. A failed allocation thus leaves the option
    // as it was, and `value` may even point to the old value.
    char *copy = strdup(value);
    if (copy == nullptr) {
        return false;
    }
    if (strcmp(option->keyword, "password") == 0) {
        flq_free_secret(option->val);
    } else {
        free(option->val);
    }
    option->val = copy;
    return true;
}

} // namespace

// `in` and `out` may be the same buffer, as in conninfo_parse; otherwise `out` needs strlen(in) +
// 1 bytes. Only the ASCII letters a to z change.
void lowerToUpperConvert(const char *in, char *out)
{
    size_t len = strlen(in);
    if (len > 0 && in[0] == '"') {
        // For "Ab" in double quotes len is 4, so n is 2 and Ab is kept in its case. A lone quote
        // gives n = 0 and an empty name. The ranges overlap when converting in place, hence
        // memmove.
        size_t n = len >= 2 ? len - 2 : 0;
        memmove(out, in + 1, n);
        out[n] = '\0';
        return;
    }
    // Running up to and including len copies the terminator as well.
    for (size_t i = 0; i <= len; i++) {
        char c = in[i];
        out[i] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
}

// Only the values are owned by the array. Keywords, variable names and defaults point to the
// literals of the option table and must not be freed.
void FLQconninfoFree(FLQconninfoOption *connOptions)
{
    if (connOptions == nullptr) {
        return;
    }
    for (FLQconninfoOption *o = connOptions; o->keyword != nullptr; o++) {
        if (strcmp(o->keyword, "password") == 0) {
            flq_free_secret(o->val);
        } else {
            free(o->val);
        }
    }
    free(connOptions);
}

// Null means either an unknown keyword or an option without a value. The string still belongs to
// the option array and ends with the next change of that option.
const char *conninfo_getval(FLQconninfoOption *connOptions, const char *keyword)
{
    FLQconninfoOption *o = find_option(connOptions, keyword);
    return o != nullptr ? o->val : nullptr;
}

// Returns 0 on success or when no service is set, 1 for a missing file or lack of memory, 2 for a
// line that is too long and 3 for a syntax error. A group that is not in the file is no error: the
// result is 0 and the database name stays the service name.
Int32_t parseServiceInfo(FLQconninfoOption *options, FLQExpBuffer errorMessage)
{
    const char *service = conninfo_getval(options, "service");
    if (service == nullptr) {
        return 0;
    }
    // The service name replaces any database name from the option string, without upper-casing:
    // "service=sales dbname=x" gives "sales". This comes before the file is read, so that a dbname
    // line in the group can still override it.
    FLQconninfoOption *dbname = find_option(options, "dbname");
    if (dbname != nullptr && !set_option_value(dbname, service)) {
        printfFLQExpBuffer(errorMessage, "out of memory\n");
        return 1;
    }
    // The name has no directory, so the file is looked for in the current working directory.
    FILE *f = fopen(FLQ_SERVICE_FILE, "r");
    if (f == nullptr) {
        printfFLQExpBuffer(errorMessage, "ERROR: Service file '%s' not found\n", FLQ_SERVICE_FILE);
        return 1;
    }
    char line[FLQ_SERVICE_LINE_MAX + 2];
    bool inGroup = false;
    bool groupFound = false;
    Int32_t linenr = 0;
    Int32_t result = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        linenr++;
        size_t len = strlen(line);
        // fgets can store 255 characters, so an overlong line is caught at its first piece, before
        // the rest could be taken for a line of its own.
        if (len >= FLQ_SERVICE_LINE_MAX) {
            printfFLQExpBuffer(errorMessage, "ERROR: line %d too long in service file '%s'\n", linenr,
                               FLQ_SERVICE_FILE);
            result = 2;
            break;
        }
        if (len > 0 && line[len - 1] == '\n') {
            line[--len] = '\0';
        }
        char *p = line;
        while (*p != '\0' && isspace((unsigned char)*p)) {
            p++;
        }
        if (*p == '\0' || *p == '#') {
            continue;
        }
        if (*p == '[') {
            // The next group header ends the search. It must be tested before `service` is read
            // again, because a service line inside the group would have released the string it
            // points to.
            if (groupFound) {
                break;
            }
            size_t n = strlen(service);
            // The bracket test rules out longer names: service "db" matches "[db]" but not
            // "[db2]", where "2" stands in place of "]".
            inGroup = strncmp(p + 1, service, n) == 0 && p[1 + n] == ']';
            groupFound = inGroup;
            continue;
        }
        if (!inGroup) {
            continue;
        }
        char *eq = strchr(p, '=');
        FLQconninfoOption *opt = nullptr;
        // The keyword is all text before the first "=", with no trimming, so "host =x" looks up
        // "host " and fails. An empty keyword fails too.
        if (eq != nullptr && eq != p) {
            *eq = '\0';
            opt = find_option(options, p);
        }
        if (opt == nullptr) {
            printfFLQExpBuffer(errorMessage, "ERROR: syntax error in service file '%s', line %d\n",
                               FLQ_SERVICE_FILE, linenr);
            result = 3;
            break;
        }
        // The value is the rest of the line as it stands: "options=a=b" stores "a=b", and quotes
        // or backslashes have no special meaning here.
        if (!set_option_value(opt, eq + 1)) {
            printfFLQExpBuffer(errorMessage, "out of memory\n");
            result = 1;
            break;
        }
    }
    // The line may hold a password; the error paths leave the loop with break so that they pass
    // here as well.
    explicit_bzero(line, sizeof(line));
    fclose(f);
    return result;
}

// Returns an array that the caller frees with FLQconninfoFree, or null with the reason in
// errorMessage. Three passes fill it: the option string, then the service file, then the
// environment and defaults for what is still null.
FLQconninfoOption *conninfo_parse(const char *conninfo, FLQExpBuffer errorMessage)
{
    FLQconninfoOption *options = (FLQconninfoOption *)malloc(sizeof(m_aOptions));
    char *buf = strdup(conninfo != nullptr ? conninfo : "");
    if (options == nullptr || buf == nullptr) {
        free(options);
        free(buf);
        printfFLQExpBuffer(errorMessage, "out of memory\n");
        return nullptr;
    }
    memcpy(options, m_aOptions, sizeof(m_aOptions));
    static_assert(m_nOptions == 13, "12 options and the terminator");
    // Taken before parsing, which writes terminators into the buffer. A later strlen would stop at
    // the first of them and leave the rest unwiped.
    size_t bufLen = strlen(buf);
    bool failed = false;

    char *cp = buf;
    while (*cp != '\0' && !failed) {
        if (isspace((unsigned char)*cp)) {
            cp++;
            continue;
        }
        char *pname = cp;
        while (*cp != '\0' && *cp != '=' && !isspace((unsigned char)*cp)) {
            cp++;
        }
        // White space may stand between keyword and "=". The keyword is cut off here, then the
        // scan moves on to the next visible character, which has to be "=".
        if (*cp != '\0' && *cp != '=') {
            *cp++ = '\0';
            while (*cp != '\0' && isspace((unsigned char)*cp)) {
                cp++;
            }
        }
        if (*cp != '=') {
            *cp = '\0';
            printfFLQExpBuffer(errorMessage, "missing \"=\" after \"%s\" in connection info string\n", pname);
            failed = true;
            break;
        }
        *cp++ = '\0';
        while (*cp != '\0' && isspace((unsigned char)*cp)) {
            cp++;
        }
        char *pval = cp;
        // cp reads and cp2 writes in the same buffer. Dropping backslashes only shortens the text,
        // so cp2 never overtakes cp.
        char *cp2 = pval;
        if (*cp != '\'') {
            while (*cp != '\0') {
                // cp must step over the white space before the value is terminated. Without
                // escapes cp2 stands on that very character, and the terminator written there
                // would otherwise end the outer loop and lose the remaining options.
                if (isspace((unsigned char)*cp)) {
                    cp++;
                    break;
                }
                if (*cp == '\\') {
                    cp++;
                    if (*cp != '\0') {
                        *cp2++ = *cp++;
                    }
                } else {
                    *cp2++ = *cp++;
                }
            }
            *cp2 = '\0';
        } else {
            cp++;
            // Both pointers start after the opening quote. An empty pair of quotes yields an empty
            // string, which counts as a value and so keeps the environment and defaults out.
            pval = cp2 = cp;
            bool closed = false;
            while (*cp != '\0') {
                if (*cp == '\'') {
                    cp++;
                    closed = true;
                    break;
                }
                if (*cp == '\\') {
                    cp++;
                    if (*cp != '\0') {
                        *cp2++ = *cp++;
                    }
                } else {
                    *cp2++ = *cp++;
                }
            }
            if (!closed) {
                printfFLQExpBuffer(errorMessage, "unterminated quoted string in connection info string\n");
                failed = true;
                break;
            }
            *cp2 = '\0';
        }
        FLQconninfoOption *option = find_option(options, pname);
        if (option == nullptr) {
            printfFLQExpBuffer(errorMessage, "invalid connection option \"%s\"\n", pname);
            failed = true;
            break;
        }
        // This applies to the option string alone; names from the service file or the environment
        // are stored as written.
        if (strcmp(pname, "dbname") == 0 || strcmp(pname, "user") == 0) {
            // Names are upper-cased unless double-quoted (then taken as they are).
            lowerToUpperConvert(pval, pval);
        }
        // A repeated keyword is allowed and the last one wins: "port=1 port=2" leaves "2".
        if (!set_option_value(option, pval)) {
            printfFLQExpBuffer(errorMessage, "out of memory\n");
            failed = true;
        }
    }
    // The string may hold a password: wipe the copy before it goes.
    explicit_bzero(buf, bufLen);
    free(buf);
    if (failed) {
        FLQconninfoFree(options);
        return nullptr;
    }

    // It has to run after the option string, whose values it overrides, and before the loop below,
    // which fills just the options that are still null.
    if (parseServiceInfo(options, errorMessage) != 0) {
        FLQconninfoFree(options);
        return nullptr;
    }

    for (FLQconninfoOption *o = options; o->keyword != nullptr; o++) {
        if (o->val != nullptr) {
            continue;
        }
        const char *value = nullptr;
        const char *env = o->envvar != nullptr ? getenv(o->envvar) : nullptr;
        char *authname = nullptr;
        // A variable that exists but is empty still counts, so it hides the default.
        if (env != nullptr) {
            value = env;
        } else if (strcmp(o->keyword, "password") == 0) {
            value = flq_default_password();
        } else if (o->compiled != nullptr) {
            value = o->compiled;
        } else if (strcmp(o->keyword, "user") == 0) {
            authname = fe_getauthname(nullptr);
            value = authname;
        } else if (strcmp(o->keyword, "dbname") == 0) {
            value = "";
        }
        // A null value leaves the option unset. set_option_value makes its own copy, so authname
        // is freed here on success and failure alike.
        bool ok = value == nullptr || set_option_value(o, value);
        free(authname);
        if (!ok) {
            printfFLQExpBuffer(errorMessage, "out of memory\n");
            FLQconninfoFree(options);
            return nullptr;
        }
    }
    return options;
}

// The result is what an empty option string gives, and the caller frees it with FLQconninfoFree.
// The error text is discarded, so null is the sole sign of failure.
FLQconninfoOption *FLQconndefaults(void)
{
    FLQExpBufferData errorBuf;
    initFLQExpBuffer(&errorBuf);
    if (errorBuf.data == nullptr) {
        return nullptr;
    }
    FLQconninfoOption *options = conninfo_parse("", &errorBuf);
    termFLQExpBuffer(&errorBuf);
    return options;
}
