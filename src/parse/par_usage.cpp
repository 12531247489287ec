// Usage text and version banner; the texts are part of what the agent and
// operators see, so they stand here exactly as shipped (spelling included).
#include "src/parse/par_usage.h"

#include <cstdio>
#include <cstdlib>

#include "agent/ag_home.h"
#include "agent/ag_string.h"

// Only prints and returns; ending the process is up to the caller, as par_usage_exit does.
void kuvat_usage()
{
    fputs("usage: \n", stdout);
    // Ends without a newline on purpose: the first entry of the table below, the bracketed
    // optional arguments, continues this same output line.
    fputs("kuvat -O OpertionType -d DatabaseName -u Username -p Password -P FenloPort -t BRType -k "
          "DataTransType "
          "-f BKFileName ",
          stdout);
    // Adjacent literals are joined by the compiler, so the comma alone ends an entry. Forgetting
    // one merges two entries without an error. A leading "\n" puts a blank line before a section
    // title, and "\n\t" inside an entry starts an indented continuation line.
    static const char *const s_aLines[] = {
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
        "while the -t "
        "argument is time_point/time_point_last",
        " -s\tRestore the database's data file to the path\n\tuse only while the -t argument is "
        "backup_point/backup_point_last",
        " -l\tRestore the database's log file to the path\n\tuse only while the -t argument is "
        "backup_point/backup_point_last",
        " -a\tRestore the database's arch log file to the path\n\tuse only while the -t argument is "
        "backup_point/backup_point_last",
        " -B\tDB_CFG_BUF_DATA_BUFFER_PAGES argument's value(pages)\n\tdefault value is 8192, the data buffer "
        "real size "
        "is 64MB\n\tthe os's virtual memory should be more than this value",
        " -F\tthe xml file path of restore parameter",
    };
    // Adds the one newline each entry needs, so entries carry none at their end. fputs also prints
    // a percent sign as it stands, which a printf format would not.
    for (const char *szLine : s_aLines) {
        fputs(szLine, stdout);
        fputc('\n', stdout);
    }
    fputc('\n', stdout);
    fputs(" -v\tshow version\n", stdout);
    fputs(" -?\tshow help\n", stdout);
    // Makes the text visible at once even if the caller goes on running.
    fflush(stdout);
}

void ShowKuvatVersion()
{
    // The build number field is OSitoa(0, 10), a new text.
    char *szBuildNo = OSitoa(0, 10);
    // The nine %s fields must match the arguments in number and order. The version macros are
    // string literals, so turning one into a number would break its field. With the present values
    // both version fields read 1.2.0. The fallback "0" keeps a null pointer from reaching %s,
    // where the result would be undefined.
    printf("kuvat Version: %s.%s.%s (64bit)(build %s %s %s), backup format version:%s.%s.%s for Loongson "
           "Linux\n",
           KUVAT_VERSION_MAJOR, KUVAT_VERSION_MINOR, KUVAT_VERSION_REVISION, GetAgentBuildVersion(), "001",
           szBuildNo != nullptr ? szBuildNo : "0", KUVAT_FORMAT_MAJOR, KUVAT_FORMAT_MINOR,
           KUVAT_FORMAT_REVISION);
    // free accepts null, so a failed OSitoa needs no separate test.
    free(szBuildNo);
    fflush(stdout);
}
