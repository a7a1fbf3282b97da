/*
 * Runs a program in a forked child whose standard output is a pipe, then collects that output and
 * how the child ended. start() hands the pid and the pipe's read end over in a Child; finish()
 * drains the pipe, reaps the child through wait_for() and sets both fields to -1, so it is called
 * once for each start(). Setup that fails between fork and exec shows up as exit status 127, not
 * as an exception.
 */
#include "process_run.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <csignal>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace th {

Child start(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
            const std::vector<std::string> &env, int64_t fsize_limit)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        // A run that hangs ends by SIGALRM (the alarm outlives exec), so
        // that a test sees a signal instead of waiting for ever.
        alarm(120);
        // Set in the child, so the caller's own limit stays as it was; 0 is a real limit, and a
        // negative value leaves the inherited one.
        if (fsize_limit >= 0) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(fsize_limit);
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
                _exit(127);
        }
        bool tz_given = false;
        // Matches at the start only: "TZ=CET" counts, "MYTZ=1" does not.
        for (const std::string &e : env)
            tz_given = tz_given || e.rfind("TZ=", 0) == 0;
        if (!tz_given)
            setenv("TZ", "UTC", 1);
        for (const std::string &e : env) {
            size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(exe.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held this end open, the read loop in finish() would never see end of file.
    close(pipefd[1]);
    Child c;
    c.pid = pid;
    c.out_fd = pipefd[0];
    return c;
}

RunResult finish(Child &c)
{
    RunResult r;
    char buf[4096];
    ssize_t n;
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads it.
    while ((n = read(c.out_fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.out.append(buf, static_cast<size_t>(n));
    close(c.out_fd);
    c.out_fd = -1;
    wait_for(c.pid, r);
    c.pid = -1;
    return r;
}

RunResult run(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
              const std::vector<std::string> &env, int64_t fsize_limit)
{
    Child c = start(exe, args, cwd, env, fsize_limit);
    return finish(c);
}

struct tm run_tm(time_t t)
{
    struct tm tm {};
    gmtime_r(&t, &tm);
    return tm;
}

bool runs_in_utc()
{
    return true;
}

bool under_wine()
{
    return false;
}

std::string console_text(const std::string &bytes)
{
    return bytes;
}

std::string native_path(const std::string &path)
{
    return path;
}

void kill(Child &c)
{
    ::kill(c.pid, SIGKILL);
}

void wait_for(int pid, RunResult &r)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) {
        r.signal = WTERMSIG(st);
        r.killed = r.signal == SIGKILL;
    }
}

} // namespace th
