// The management agent's stand-in; see agent_standin.h.  Plain C++ and POSIX
// only (no test framework), so tools/kv_agent builds on the same code.
#include "tests/support/agent_standin.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <poll.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs a program as the management agent would: it sets up the environment, captures both outputs
// and the result pipe, can cancel or kill the program, and decodes the result. StandinRun does the
// main work, creating the result FIFO before the fork and then serving pipes, exit, cancel and
// timeout from one polling loop. That loop relies on non-blocking descriptors and uses -1 for one
// that is closed. The path helpers fix where both sides find the FIFOs and the log.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Reads what is there; FALSE at end of file or on an error other than EAGAIN.
bool drain_fd(int fd, std::string &out)
{
    char buf[65536];
    // Needs a non-blocking descriptor; on a blocking one the loop would sleep in read once the
    // data ran out. Bytes read before an end or error stay in out.
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r > 0) {
            out.append(buf, (size_t)r);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        return false;
    }
}

void set_nonblock(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    // F_SETFL replaces the status flags as a whole, so the present ones are read and kept.
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Tries once to hand the cancel value to a listening reader.
bool try_send_cancel(const std::string &strPath, int32_t nValue)
{
    // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it, instead of
    // waiting. A false return therefore often means only that the reader is not there yet.
    int fd = open(strPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // An ordinary file at this path would accept the bytes and look like a delivered cancel.
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        return false;
    }
    ssize_t w;
    do {
        // The value goes out in host byte order, unlike the result code, which StandinRun reads
        // high byte first. Four bytes are few enough for a pipe to take whole or not at all.
        w = write(fd, &nValue, sizeof nValue);
    } while (w < 0 && errno == EINTR);
    close(fd);
    return w == (ssize_t)sizeof nValue;
}

std::vector<std::string> build_env(const TempHome &home, const StandinOptions_t &opts)
{
    // Later steps override earlier ones: the inherited environment, then VJ_FENLO_HOME, then
    // mapEnv. An entry in mapEnv can thus set VJ_FENLO_HOME even when bUnsetFenloHome removed it.
    std::map<std::string, std::string> env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        const char *eq = strchr(*e, '=');
        if (eq == nullptr)
            continue;
        // Splits at the first equals sign, so A=b=c keeps the value b=c.
        env[std::string(*e, (size_t)(eq - *e))] = eq + 1;
    }
    if (opts.bUnsetFenloHome)
        env.erase("VJ_FENLO_HOME");
    else
        env["VJ_FENLO_HOME"] = opts.optFenloHome ? *opts.optFenloHome : home.Path();
    // An entry without a value removes the variable; one with an empty string keeps it, set to
    // nothing.
    for (const auto &[name, val] : opts.mapEnv) {
        if (val)
            env[name] = *val;
        else
            env.erase(name);
    }
    std::vector<std::string> out;
    for (const auto &[name, val] : env)
        out.push_back(name + "=" + val);
    return out;
}

} // namespace

std::string StandinResultFifoPath(const std::string &strHome, const std::string &strDatabase)
{
    return strHome + "/agent/" + strDatabase;
}

std::string StandinCancelFifoPath(const std::string &strHome, const std::string &strDatabase)
{
    // For home /h and database D the cancel pipe is /h/agent/D_BR, beside the result pipe
    // /h/agent/D.
    return strHome + "/agent/" + strDatabase + "_BR";
}

std::string StandinLogPath(const std::string &strHome, const std::string &strDatabase)
{
    if (strDatabase.empty())
        return strHome + "/log/agent_log.txt";
    return strHome + "/log/" + strDatabase + "/agent_log.txt";
}

// Tries every 5 ms until a reader takes the value or nWaitMs has passed. The first try comes
// before the time check, so a wait of 0 still makes one attempt.
bool StandinSendCancel(const std::string &strCancelFifo, int32_t nValue, int nWaitMs)
{
    Clock::time_point t0 = Clock::now();
    for (;;) {
        if (try_send_cancel(strCancelFifo, nValue))
            return true;
        if (elapsed_ms(t0) >= nWaitMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string StandinCodeHex(uint32_t dwCode)
{
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08X", dwCode);
    return buf;
}

std::string StandinGbToUtf8(const std::string &strGb)
{
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    // Without a converter the text is returned as it came.
    if (cd == (iconv_t)-1)
        return strGb;
    std::string out;
    std::vector<char> in(strGb.begin(), strGb.end());
    char *pin = in.data();
    size_t left = in.size();
    char buf[4096];
    while (left > 0) {
        char *pout = buf;
        size_t room = sizeof buf;
        size_t rc = iconv(cd, &pin, &left, &pout, &room);
        out.append(buf, (size_t)(pout - buf));
        // E2BIG only means that buf is full; its bytes are already saved and the next round
        // continues with the rest. Other errors mean an invalid or cut-off sequence, with pin at
        // its first byte.
        if (rc == (size_t)-1 && errno != E2BIG) {
            // Keep a byte that does not convert and go on after it.
            out.push_back(*pin);
            ++pin;
            --left;
            // Puts the converter back in its initial state before it resumes after the skipped
            // byte. The bytes 41 FF 42 come out unchanged, with FF copied as it is.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

StandinResult_t StandinRun(const TempHome &home, const std::vector<std::string> &vArgs,
                           const StandinOptions_t &opts)
{
    StandinResult_t res;
    const std::string program =
        opts.strProgram.empty() ? std::string(KV_BINARY_DIR "/bin/kuvat") : opts.strProgram;
    const std::string workdir = opts.strWorkDir.empty() ? home.Path() : opts.strWorkDir;
    const std::string resultPath = StandinResultFifoPath(home.Path(), opts.strDatabase);
    const std::string cancelPath = StandinCancelFifoPath(home.Path(), opts.strDatabase);

    int resfd = -1;
    if (opts.bCreateResultFifo) {
        // Removes a pipe left by an earlier run, which would make mkfifo fail.
        unlink(resultPath.c_str());
        if (mkfifo(resultPath.c_str(), 0600) != 0)
            throw std::runtime_error("StandinRun: mkfifo " + resultPath + ": " + strerror(errno));
        // A reader that does not wait for the writer: kuvat may end without
        // ever opening the pipe (usage text, option errors).
        resfd = open(resultPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (resfd < 0)
            throw std::runtime_error("StandinRun: open " + resultPath + ": " + strerror(errno));
    }

    // Everything the child needs is prepared before the fork.
    std::vector<std::string> envs = build_env(home, opts);
    // These arrays point into program, vArgs and envs, which must stay unchanged until the exec.
    // Building them here keeps allocation out of the child, where a lock held by another thread at
    // the fork would never be released.
    std::vector<char *> argvp;
    argvp.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : vArgs)
        argvp.push_back(const_cast<char *>(a.c_str()));
    argvp.push_back(nullptr);
    std::vector<char *> envp;
    for (std::string &e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int outp[2], errp[2];
    if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0)
        throw std::runtime_error("StandinRun: pipe failed");
    int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("StandinRun: fork failed");
    if (pid == 0) {
        // The program starts with the signals a cancel sends deliverable,
        // whatever this process has: a test run started in the background
        // by a shell ignores SIGINT and SIGQUIT, and an ignored signal stays
        // ignored across exec (a shell cannot even trap it), as a signal
        // blocked in the forking thread stays blocked.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGINT, SIG_DFL);
        signal(SIGQUIT, SIG_DFL);
        if (devnull >= 0)
            dup2(devnull, 0);
        // The copies made by dup2 lack the close-on-exec flag, so 1 and 2 survive the exec while
        // the original pipe ends close.
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        // The parent sees 126 for a bad working directory and 127 for a failed exec. _exit avoids
        // flushing output buffers inherited from the parent a second time.
        if (chdir(workdir.c_str()) != 0)
            _exit(126);
        execve(program.c_str(), argvp.data(), envp.data());
        _exit(127);
    }
    // While the parent held these write ends, its own reads would never reach end of file.
    close(outp[1]);
    close(errp[1]);
    if (devnull >= 0)
        close(devnull);
    int outfd = outp[0], errfd = errp[0];
    set_nonblock(outfd);
    set_nonblock(errfd);

    Clock::time_point t0 = Clock::now();
    bool running = true;
    int status = 0;
    long exitedAt = -1;
    // Ends when every pipe is closed, not when the program exits, so output written just before
    // the exit is still collected.
    while (outfd >= 0 || errfd >= 0 || resfd >= 0) {
        struct pollfd pfd[3];
        int n = 0;
        int idxOut = -1, idxErr = -1, idxRes = -1;
        if (outfd >= 0) {
            idxOut = n;
            pfd[n++] = {outfd, POLLIN, 0};
        }
        if (errfd >= 0) {
            idxErr = n;
            pfd[n++] = {errfd, POLLIN, 0};
        }
        if (resfd >= 0) {
            idxRes = n;
            pfd[n++] = {resfd, POLLIN, 0};
        }
        // The 5 ms limit lets exit, cancel and timeout be checked even when the program prints
        // nothing.
        int pr = poll(pfd, (nfds_t)n, 5);
        if (pr > 0) {
            // Tests for any event because a closed writer may be reported as a hang-up without
            // readable data; drain_fd then finds the end of file.
            if (idxOut >= 0 && pfd[idxOut].revents != 0 && !drain_fd(outfd, res.strStdout)) {
                close(outfd);
                outfd = -1;
            }
            if (idxErr >= 0 && pfd[idxErr].revents != 0 && !drain_fd(errfd, res.strStderr)) {
                close(errfd);
                errfd = -1;
            }
            // The result pipe reports end of file once kuvat closed it.
            if (idxRes >= 0 && pfd[idxRes].revents != 0 && !drain_fd(resfd, res.strRaw)) {
                close(resfd);
                resfd = -1;
            }
        }

        if (running) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                running = false;
                exitedAt = elapsed_ms(t0);
            }
        }
        if (running) {
            long ms = elapsed_ms(t0);
            if (!res.bCancelTriggered) {
                bool fire = false;
                // Searches everything received so far, so a marker split between two reads is
                // still found.
                if (!opts.strCancelOnOutput.empty() &&
                    res.strStdout.find(opts.strCancelOnOutput) != std::string::npos)
                    fire = true;
                if (opts.nCancelAfterMs >= 0 && ms >= opts.nCancelAfterMs)
                    fire = true;
                if (opts.fnCancelWhen && opts.fnCancelWhen(res.strStdout))
                    fire = true;
                res.bCancelTriggered = fire;
            }
            // Being triggered and being sent are separate: if the cancel pipe has no reader yet,
            // the send is tried again on each round.
            if (res.bCancelTriggered && !res.bCancelSent) {
                if (opts.eCancelBy == STANDIN_CANCEL_BY_SIGINT)
                    res.bCancelSent = kill(pid, SIGINT) == 0;
                else
                    res.bCancelSent = try_send_cancel(cancelPath, opts.nCancelValue);
            }
            if (ms > opts.nTimeoutMs) {
                kill(pid, SIGKILL);
                res.bTimedOut = true;
                // SIGKILL cannot be caught, so this wait ends; it also reaps the child and fills
                // in status.
                waitpid(pid, &status, 0);
                running = false;
                exitedAt = ms;
            }
        } else {
            // kuvat is gone: what remains in the pipes is read, and the
            // result pipe, which will get no further writer, is done.
            if (resfd >= 0) {
                drain_fd(resfd, res.strRaw);
                close(resfd);
                resfd = -1;
            }
            // A descendant may still hold the output pipes; do not wait on it
            // for long.
            if (elapsed_ms(t0) - exitedAt > 2000) {
                // Takes what is there and closes the pipe although a writer may remain; otherwise
                // the outer loop would go on.
                if (outfd >= 0) {
                    drain_fd(outfd, res.strStdout);
                    close(outfd);
                    outfd = -1;
                }
                if (errfd >= 0) {
                    drain_fd(errfd, res.strStderr);
                    close(errfd);
                    errfd = -1;
                }
            }
        }
    }
    // The loop can also end because a live program closed its outputs; status is valid only after
    // this wait.
    if (running) {
        waitpid(pid, &status, 0);
        running = false;
    }

    if (WIFEXITED(status)) {
        res.bExited = true;
        res.nExitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        res.nSignal = WTERMSIG(status);
    }
    // The first four bytes are the code, high byte first: 00 00 01 2C gives 300. The rest is the
    // text, empty when exactly four bytes came; with fewer, only strRaw is filled. Reading through
    // unsigned char keeps bytes from 0x80 up from being sign-extended.
    if (res.strRaw.size() >= 4) {
        const unsigned char *b = (const unsigned char *)res.strRaw.data();
        res.bGotResult = true;
        res.dwCode = ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | (uint32_t)b[3];
        res.strText = res.strRaw.substr(4);
    }
    if (opts.bCreateResultFifo)
        unlink(resultPath.c_str());
    return res;
}
