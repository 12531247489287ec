// Backup and restore of a database the engine made and filled, through the
// built kuvat as the agent starts it (bin/agent_standin), side by side with
// plain copies of the same files (bench_abba.h, balanced rounds):
//   (a) full offline backup, uncompressed, against `cat` of the control file
//       and the data files into one file; goal 0.9x or better;
//   (b) the same backup compressed, against zlib deflate level 1 of the same
//       bytes on one thread into one file; goal 0.9x or better;
//   (c) a "backup_point" restore of (a)'s object over lost files, against
//       `cp` of the saved files back into place; goal 0.9x or better;
//   (d) incremental backups after 1% of the table's pages changed, against
//       the full backup of the same state: the time and size ratios.
// Every side ends with its output synced (kuvat's object is synced after the
// run, as `sync FILE` does for the copies), so no side pays for another's
// page-cache writeback. Every side starts cold: the files it reads (the
// database's files, the saved copies, the backup object) are synced and
// dropped from the page cache (posix_fadvise DONTNEED) before its clock
// starts, so both read from the device (kuvat reads the data files with
// direct I/O anyway). The copies take the files the backup carries (the
// control file and every data file but the temporary one). Ratio = plain
// copy's time / kuvat's time.
//
//   bench_backup_bench [DIR] [MiB] [rounds]
// The database (about MiB in its data files, 256 by default; 1024 and 4096
// are the large settings) is made in a product home under DIR (default: the
// working folder) by bin/kv_mkdb and filled by bin/kv_load of this build;
// the home is removed at the end. KV_BENCH_PARTS (letters of "abcd", all by
// default) chooses the figures; (c) without (a) makes (a)'s object once.
// KV_BENCH_KUVAT_A=PATH (another build's kuvat) makes (c) pairs of restores
// of the one object by that program and this build's, `cp` + sync before
// each pair, all rounds measured.
// Build the tools with the benchmark:
//   cmake --build build/bench --target bench_backup_bench kuvat fenlo agent_standin kv_mkdb kv_load kv_dump
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_abba.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kBin = std::string(KV_BINARY_DIR) + "/bin/";
const char *const kDb = "BENCH";

// Runs a program (no shell) with its output into strLog; its exit status,
// -1 when it did not end normally.
int run(const std::vector<std::string> &vArgs, const std::string &strLog)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(strLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
        }
        std::vector<char *> argv;
        for (const std::string &s : vArgs)
            argv.push_back(const_cast<char *>(s.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid)
        return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void fail(const std::string &strWhat)
{
    fprintf(stderr, "backup_bench: %s\n", strWhat.c_str());
    exit(1);
}

int sh(const std::string &strCommand)
{
    int st = system(strCommand.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string q(const std::string &s)
{
    std::string r = "'";
    r += s;
    r += "'";
    return r;
}

// Appends a blank and the quoted path.
void add_quoted(std::string *ps, const std::string &s)
{
    *ps += " '";
    *ps += s;
    *ps += "'";
}

void fsync_file(const std::string &strPath)
{
    int fd = open(strPath.c_str(), O_RDONLY);
    if (fd < 0 || fsync(fd) != 0)
        fail("cannot sync " + strPath);
    close(fd);
}

// Drops the file's pages from the page cache (synced first, so that every
// page is clean and goes): the next read comes from the device.
void evict_file(const std::string &strPath)
{
    int fd = open(strPath.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    (void)fdatasync(fd);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

void evict_files(const std::vector<std::string> &v)
{
    for (const std::string &f : v)
        evict_file(f);
}

off_t file_size(const std::string &strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Bench {
    std::string strHome, strDir, strCtrl, strLog;
    std::vector<std::string> vFiles; // control file first, then the data files
    int nRows = 0;

    // kuvat through the agent stand-in; its seconds, the object synced.
    // strProgram: another build's kuvat instead of this one's.
    double kuvat(const std::vector<std::string> &vArgs, const std::string &strObject,
                 const std::string &strProgram = "")
    {
        std::vector<std::string> v = {kBin + "agent_standin", "--home", strHome, "--quiet"};
        if (!strProgram.empty()) {
            v.push_back("--kuvat");
            v.push_back(strProgram);
        }
        v.push_back("--");
        v.insert(v.end(), vArgs.begin(), vArgs.end());
        const auto t0 = Clock::now();
        if (run(v, strLog) != 0)
            fail("kuvat failed (" + vArgs[1] + "), see " + strLog);
        if (!strObject.empty())
            fsync_file(strObject);
        return BenchSecondsSince(t0);
    }

    void load(const std::string &strScript)
    {
        const std::string strFile = strHome + "/script.txt";
        std::ofstream(strFile) << strScript;
        if (run({kBin + "kv_load", "--home", strHome, "--name", kDb, "--script", strFile}, strLog) != 0)
            fail("kv_load failed, see " + strLog);
    }

    std::string files_text() const
    {
        std::string s;
        for (const std::string &f : vFiles)
            add_quoted(&s, f);
        return s;
    }
};

// zlib deflate level 1 of the files' bytes on this thread into strOut, in
// 4 MiB pieces, synced; its seconds and the output size.
double deflate_files(const std::vector<std::string> &vFiles, const std::string &strOut, off_t *plwSize)
{
    const auto t0 = Clock::now();
    const size_t kChunk = 4u << 20;
    std::vector<unsigned char> in(kChunk), out(kChunk);
    z_stream z{};
    if (deflateInit(&z, 1) != Z_OK)
        fail("deflateInit");
    int fdOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fdOut < 0)
        fail("cannot create " + strOut);
    auto drain = [&](int nFlush) {
        do {
            z.next_out = out.data();
            z.avail_out = (uInt)out.size();
            if (deflate(&z, nFlush) == Z_STREAM_ERROR)
                fail("deflate");
            size_t n = out.size() - z.avail_out;
            if (n > 0 && write(fdOut, out.data(), n) != (ssize_t)n)
                fail("write " + strOut);
        } while (z.avail_out == 0);
    };
    for (const std::string &f : vFiles) {
        int fd = open(f.c_str(), O_RDONLY);
        if (fd < 0)
            fail("cannot open " + f);
        for (ssize_t n; (n = read(fd, in.data(), in.size())) > 0;) {
            z.next_in = in.data();
            z.avail_in = (uInt)n;
            drain(Z_NO_FLUSH);
        }
        close(fd);
    }
    drain(Z_FINISH);
    deflateEnd(&z);
    if (fsync(fdOut) != 0)
        fail("fsync " + strOut);
    close(fdOut);
    *plwSize = file_size(strOut);
    return BenchSecondsSince(t0);
}

// The script that fills the table: loads of 4000 rows (about 2000 pages,
// so no transaction changes too many pages) of 3000-byte values.
std::string fill_script(int nRows)
{
    std::ostringstream s;
    s << "create t\n";
    for (int i = 1; i <= nRows; i += 4000)
        s << "load t " << i << " " << std::min(nRows, i + 3999) << " @3000:" << i << "\n";
    return s.str();
}

// Updates of every 100th row, in transactions of 500 updates: two rows share
// a page, so about 1% of the table's pages change.
std::string change_script(int nRows, int nRound)
{
    std::ostringstream s;
    int n = 0;
    for (int id = 1 + nRound % 100; id <= nRows; id += 100) {
        if (n % 500 == 0)
            s << (n == 0 ? "" : "commit\n") << "begin\n";
        s << "update t " << id << " @3000:" << (id + 7 * (nRound + 1)) << "\n";
        n++;
    }
    if (n > 0)
        s << "commit\n";
    return s.str();
}

// The last line of the agent log that holds szText, from szText on; empty
// without one.
std::string last_line_with(const std::string &strLog, const char *szText)
{
    std::ifstream f(strLog);
    std::string s, strLast;
    while (std::getline(f, s)) {
        const size_t at = s.find(szText);
        if (at != std::string::npos)
            strLast = s.substr(at);
    }
    return strLast;
}

// The log-scan seconds of the last "incremental:" line in the agent log
// (the safety rule's scan of the base backup's log range); -1 without one.
double last_scan_seconds(const std::string &strLog, std::string *pstrLine)
{
    std::ifstream f(strLog);
    std::string s, strLast;
    while (std::getline(f, s))
        if (s.find("incremental: ") != std::string::npos)
            strLast = s;
    const size_t atText = strLast.find("incremental: ");
    *pstrLine = atText == std::string::npos ? strLast : strLast.substr(atText);
    const size_t at = strLast.rfind(" s");
    if (at == std::string::npos)
        return -1;
    size_t from = at;
    while (from > 0 && (isdigit((unsigned char)strLast[from - 1]) || strLast[from - 1] == '.'))
        from--;
    return from < at ? atof(strLast.substr(from, at - from).c_str()) : -1;
}

// Pairs of restores of one object by another build's kuvat (A, at
// strOther) and this one's (B), `cp` + sync before each pair and the order
// turned from pair to pair (A B, B A, ...); every run's seconds, then the
// medians and ranges and how often B was the faster.
void restore_pairs(int nRounds, const std::string &strOther, const std::function<double()> &fnCopy,
                   const std::function<double(const std::string &)> &fnRestore)
{
    std::vector<double> vCp, vA, vB;
    int nBFaster = 0;
    for (int i = 0; i < nRounds; i++) {
        const double dCp = fnCopy();
        double a, b;
        if (i % 2 == 0) {
            a = fnRestore(strOther);
            b = fnRestore("");
        } else {
            b = fnRestore("");
            a = fnRestore(strOther);
        }
        printf("  pair %d: cp + sync %.3f s, A %.3f s, B %.3f s\n", i, dCp, a, b);
        fflush(stdout);
        vCp.push_back(dCp);
        vA.push_back(a);
        vB.push_back(b);
        nBFaster += b < a ? 1 : 0;
    }
    auto line = [](const char *szWhat, const std::vector<double> &v) {
        printf("%-40s median %7.3f s  range %7.3f-%7.3f s\n", szWhat, BenchMedian(v),
               *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
    };
    line("backup_point restore, cp + sync", vCp);
    line("backup_point restore, A (other kuvat)", vA);
    line("backup_point restore, B (this kuvat)", vB);
    printf("    cp / A median %.3fx, cp / B median %.3fx; B faster in %d of %d pairs\n",
           BenchMedian(vCp) / BenchMedian(vA), BenchMedian(vCp) / BenchMedian(vB), nBFaster, nRounds);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string strBase = argc > 1 ? argv[1] : ".";
    const long lwMib = argc > 2 ? atol(argv[2]) : 256;
    const int nRounds = argc > 3 ? atoi(argv[3]) : 6;
    if (lwMib < 64)
        fail("the database needs at least 64 MiB");

    char szTemplate[4096];
    snprintf(szTemplate, sizeof szTemplate, "%s/backup_bench.XXXXXX", strBase.c_str());
    if (mkdtemp(szTemplate) == nullptr)
        fail("cannot make a folder under " + strBase);
    Bench b;
    b.strHome = szTemplate;
    b.strLog = b.strHome + "/bench.log";
    if (sh("mkdir -p " + q(b.strHome + "/admin") + " " + q(b.strHome + "/agent") + " " +
           q(b.strHome + "/bk") + " " + q(b.strHome + "/saved") + " && cp " +
           q(std::string(KV_BINARY_DIR) + "/admin/errormessage.txt") + " " + q(b.strHome + "/admin/")) != 0)
        fail("cannot lay out the home");

    // Six data files of a sixth each: 0 system, 1 undo, 2 temporary, 3 to 5
    // the user tablespace, which the table fills to about 85%.
    const long lwFileMb = lwMib / 6;
    const auto t0 = Clock::now();
    if (run({kBin + "kv_mkdb", "--home", b.strHome, "--name", kDb, "--datafiles", "6", "--data-mb",
             std::to_string(lwFileMb), "--log-mb", "64"},
            b.strLog) != 0)
        fail("kv_mkdb failed, see " + b.strLog);
    b.strDir = b.strHome + "/data/" + kDb;
    b.strCtrl = b.strDir + "/" + kDb + ".ctrl";
    b.vFiles.push_back(b.strCtrl);
    // The plain copies take the files the backup carries: the temporary
    // file (df2) is laid out anew whenever the database opens, so neither
    // the backup nor the copies take it.
    for (int i = 0; i < 6; i++)
        if (i != 2)
            b.vFiles.push_back(b.strDir + "/df" + std::to_string(i) + ".dbf");
    b.nRows = (int)(lwFileMb * 3 * 128 * 2 * 85 / 100);
    b.load(fill_script(b.nRows));
    off_t lwDb = 0;
    for (const std::string &f : b.vFiles)
        lwDb += file_size(f);
    printf("database: %.1f MiB in %zu files (%d rows of 3000 bytes), made and filled in %.1f s\n",
           lwDb / 1048576.0, b.vFiles.size(), b.nRows, BenchSecondsSince(t0));
    printf("home: %s (%d rounds, the first a warm-up)\n\n", b.strHome.c_str(), nRounds);
    fflush(stdout);

    const std::string strFull = b.strHome + "/bk/full.bak", strCat = b.strHome + "/bk/cat.out";
    const std::string strZ = b.strHome + "/bk/z.bak", strZlib = b.strHome + "/bk/zlib.out";
    auto rm = [](const std::string &s) { unlink(s.c_str()); };

    const char *szParts = getenv("KV_BENCH_PARTS");
    auto part = [&](char c) { return szParts == nullptr || strchr(szParts, c) != nullptr; };

    // (a) full, uncompressed
    if (!part('a')) {
        if (part('c'))
            b.kuvat({"-O", "backup", "-d", kDb, "-t", "full", "-n", "FALSE", "-c", "FALSE", "-f", strFull},
                    strFull);
    } else {
        BenchPair a = BenchAbba(
            nRounds,
            [&] {
                rm(strCat);
                evict_files(b.vFiles);
                const auto t = Clock::now();
                if (sh("cat" + b.files_text() + " > " + q(strCat)) != 0)
                    fail("cat");
                fsync_file(strCat);
                return BenchSecondsSince(t);
            },
            [&] {
                rm(strFull);
                evict_files(b.vFiles);
                return b.kuvat(
                    {"-O", "backup", "-d", kDb, "-t", "full", "-n", "FALSE", "-c", "FALSE", "-f", strFull},
                    strFull);
            });
        BenchPrint("full backup vs cat + sync", a, 0.9, "cat", "kuvat");
        printf("    sizes: object %.1f MiB, cat %.1f MiB\n", file_size(strFull) / 1048576.0,
               file_size(strCat) / 1048576.0);
    }

    // (b) full, compressed
    off_t lwZlib = 0;
    if (part('b')) {
        BenchPair c = BenchAbba(
            nRounds,
            [&] {
                rm(strZlib);
                evict_files(b.vFiles);
                return deflate_files(b.vFiles, strZlib, &lwZlib);
            },
            [&] {
                rm(strZ);
                evict_files(b.vFiles);
                return b.kuvat(
                    {"-O", "backup", "-d", kDb, "-t", "full", "-n", "FALSE", "-c", "TRUE", "-f", strZ}, strZ);
            });
        BenchPrint("compressed backup vs zlib level 1", c, 0.9, "zlib", "kuvat");
        printf("    sizes: object %.1f MiB, zlib %.1f MiB\n", file_size(strZ) / 1048576.0,
               lwZlib / 1048576.0);
    }
    rm(strZ);
    rm(strZlib);
    rm(strCat);

    // (c) backup_point restore of (a)'s object, against cp of the same
    // files (saved as the backup left them) back into place.
    if (part('c')) {
        if (sh("cp" + b.files_text() + " " + q(b.strHome + "/saved/")) != 0)
            fail("cannot save the files");
        auto lose = [&] {
            for (const std::string &f : b.vFiles)
                rm(f);
        };
        auto copy = [&] {
            lose();
            std::string strSaved, strPut;
            for (const std::string &f : b.vFiles) {
                add_quoted(&strSaved, b.strHome + "/saved/" + f.substr(f.rfind('/') + 1));
                add_quoted(&strPut, f);
                evict_file(b.strHome + "/saved/" + f.substr(f.rfind('/') + 1));
            }
            const auto t = Clock::now();
            if (sh("cp" + strSaved + " " + q(b.strDir + "/") + " && sync" + strPut) != 0)
                fail("cp");
            return BenchSecondsSince(t);
        };
        auto restore = [&](const std::string &strProgram) {
            lose();
            evict_file(strFull);
            return b.kuvat({"-O", "restore", "-d", kDb, "-t", "backup_point", "-f", strFull}, "", strProgram);
        };
        const char *szOther = getenv("KV_BENCH_KUVAT_A");
        if (szOther == nullptr) {
            BenchPair r = BenchAbba(nRounds, copy, [&] { return restore(""); });
            BenchPrint("backup_point restore vs cp + sync", r, 0.9, "cp", "kuvat");
        } else {
            restore_pairs(nRounds, szOther, copy, restore);
        }
        sh("rm -rf " + q(b.strHome + "/saved"));
    }

    // (d) incremental after 1% of the pages changed: each round changes the
    // table, backs it up incrementally over the last full backup, then
    // fully (the next round's base).
    if (!part('d')) {
        if (getenv("KV_KEEP_TEMP") == nullptr)
            sh("rm -rf " + q(b.strHome));
        return 0;
    }
    std::vector<double> vIncr, vFullT, vTimeRatio, vSizeRatio, vScan;
    std::string strScanLine, strPagesLine;
    const std::string strIncr = b.strHome + "/bk/incr.bak";
    rm(strFull);
    b.kuvat({"-O", "backup", "-d", kDb, "-t", "full", "-n", "FALSE", "-f", strFull}, strFull);
    for (int i = 0; i < std::max(3, nRounds / 2); i++) {
        b.load(change_script(b.nRows, i));
        rm(strIncr);
        double dIncr =
            b.kuvat({"-O", "backup", "-d", kDb, "-t", "incr", "-n", "FALSE", "-f", strIncr}, strIncr);
        const double dScan = last_scan_seconds(b.strHome + "/log/" + kDb + "/agent_log.txt", &strScanLine);
        strPagesLine = last_line_with(b.strHome + "/log/" + kDb + "/agent_log.txt", "incremental pages: ");
        if (dScan >= 0)
            vScan.push_back(dScan);
        rm(strFull);
        double dFull =
            b.kuvat({"-O", "backup", "-d", kDb, "-t", "full", "-n", "FALSE", "-f", strFull}, strFull);
        vIncr.push_back(dIncr);
        vFullT.push_back(dFull);
        vTimeRatio.push_back(dIncr / dFull);
        vSizeRatio.push_back((double)file_size(strIncr) / (double)file_size(strFull));
    }
    printf(
        "%-40s incr %9.4fs  full %9.4fs  time ratio incr/full median %6.3f  size ratio %6.4f  (%zu rounds)\n",
        "incremental after 1% pages changed", BenchMedian(vIncr), BenchMedian(vFullT),
        BenchMedian(vTimeRatio), BenchMedian(vSizeRatio), vIncr.size());
    if (!vScan.empty())
        printf("    log scan of the safety rule: median %.3f s; last run's line: %s\n", BenchMedian(vScan),
               strScanLine.c_str());
    else
        printf("    log scan of the safety rule: no line in the agent log\n");
    // Why the last incremental copied its pages.
    printf("    last run's %s\n", strPagesLine.empty() ? "incremental pages: no line" : strPagesLine.c_str());
    fflush(stdout);

    if (getenv("KV_KEEP_TEMP") == nullptr)
        sh("rm -rf " + q(b.strHome));
    return 0;
}
