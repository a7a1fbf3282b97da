// A preloaded library that sits between a program under test and the C
// library's file calls. It numbers the file operations of one run (1, 2, ...)
// and, as the environment asks, fails one of them, kills the process at one
// of them, or writes a line per operation to a trace file.
//
//   MORV_FI_FAIL=N       operation N fails with MORV_FI_ERRNO
//   MORV_FI_ERRNO=E      ENOSPC, EIO, EFBIG (or a number); EIO when unset
//   MORV_FI_SHORT=1      a write at N writes half its bytes and returns that
//                        count; the next write to the same file then fails,
//                        as a disk that fills up does
//   MORV_FI_THEN=kind    after operation N has failed, every later operation
//                        of that kind ("ftruncate", "write", ...) fails too:
//                        a second fault in the same run
//   MORV_FI_KILL=N       SIGKILL at operation N, before it is done
//   MORV_FI_TEAR=1       a write at the kill point writes half its bytes first
//   MORV_FI_AT=N         before operation N is done, run the shell command
//   MORV_FI_DO=command   MORV_FI_DO (/bin/sh -c, in the program's current
//                        directory, without this library, its output
//                        discarded) and wait for it: the game writing a
//                        file at a known point of a run, as often as a test
//                        asks and never by timing
//   MORV_FI_TRACE=path   one line per operation, appended:
//                        "N<TAB>kind<TAB>target<TAB>target2<TAB>bytes<TAB>result"
//                        (result is the return value, or -errno); the fault
//                        itself is marked with kind "fail", "short" or "kill"
//                        (and the command of MORV_FI_DO with "do") in a line
//                        of its own just before the operation's line.
//
// Counted: open/openat (and their 64-bit and fortified forms), read, write,
// copy_file_range, ftruncate, fsync, fdatasync, syncfs, flock, close on descriptors
// that a counted open returned, and every rename and unlink. Console and
// pipe descriptors the program did not open itself are left alone.
//
// Written without the C++ library and without sanitizers: it runs inside the
// program under test, ahead of everything else.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

enum { MAX_FDS = 1024, PATH_FIELD = 512 };

enum Kind {
    K_OPEN, K_READ, K_WRITE, K_COPY, K_TRUNCATE, K_FSYNC, K_SYNCFS, K_RENAME, K_UNLINK, K_CLOSE,
    K_FLOCK
};

const char *const KIND_NAMES[] = {"open",     "read",  "write",  "copy_file_range", "ftruncate",
                                  "fsync",    "syncfs", "rename", "unlink",          "close",
                                  "flock"};

bool is_write_kind(Kind k)
{
    return k == K_WRITE || k == K_COPY;
}

struct State {
    bool ready = false;
    long counter = 0;
    long fail_at = 0;
    int fail_errno = EIO;
    bool fail_short = false;
    bool failed = false; // operation N has failed
    int then_kind = -1;  // the kind that fails after it, -1 for none
    int short_fd = -1; // the file whose next write fails after a short one
    long kill_at = 0;
    bool tear = false;
    long do_at = 0;
    const char *do_command = nullptr;
    int trace_fd = -1;
    bool tracked[MAX_FDS] = {};
    char paths[MAX_FDS][PATH_FIELD] = {};
};

State g;

// The next definition of a C library function after this library.
template <typename F> F next_fn(const char *name)
{
    void *p = dlsym(RTLD_NEXT, name);
    F f;
    static_assert(sizeof f == sizeof p, "function and object pointers differ in size");
    std::memcpy(&f, &p, sizeof f);
    return f;
}

using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using read_fn = ssize_t (*)(int, void *, size_t);
using write_fn = ssize_t (*)(int, const void *, size_t);
using copy_fn = ssize_t (*)(int, loff_t *, int, loff_t *, size_t, unsigned int);
using truncate_fn = int (*)(int, off_t);
using fd_fn = int (*)(int);
using rename_fn = int (*)(const char *, const char *);
using unlink_fn = int (*)(const char *);
using flock_fn = int (*)(int, int);

struct Real {
    open_fn open_ = nullptr, open64_ = nullptr;
    openat_fn openat_ = nullptr, openat64_ = nullptr;
    read_fn read_ = nullptr;
    write_fn write_ = nullptr;
    copy_fn copy_ = nullptr;
    truncate_fn ftruncate_ = nullptr, ftruncate64_ = nullptr;
    fd_fn fsync_ = nullptr, fdatasync_ = nullptr, syncfs_ = nullptr, close_ = nullptr;
    rename_fn rename_ = nullptr;
    unlink_fn unlink_ = nullptr;
    flock_fn flock_ = nullptr;
};

Real real;

void resolve_real()
{
    if (real.write_)
        return;
    real.open_ = next_fn<open_fn>("open");
    real.open64_ = next_fn<open_fn>("open64");
    real.openat_ = next_fn<openat_fn>("openat");
    real.openat64_ = next_fn<openat_fn>("openat64");
    real.read_ = next_fn<read_fn>("read");
    real.copy_ = next_fn<copy_fn>("copy_file_range");
    real.ftruncate_ = next_fn<truncate_fn>("ftruncate");
    real.ftruncate64_ = next_fn<truncate_fn>("ftruncate64");
    real.fsync_ = next_fn<fd_fn>("fsync");
    real.fdatasync_ = next_fn<fd_fn>("fdatasync");
    real.syncfs_ = next_fn<fd_fn>("syncfs");
    real.close_ = next_fn<fd_fn>("close");
    real.rename_ = next_fn<rename_fn>("rename");
    real.unlink_ = next_fn<unlink_fn>("unlink");
    real.flock_ = next_fn<flock_fn>("flock");
    real.write_ = next_fn<write_fn>("write");
}

long env_long(const char *name)
{
    const char *v = std::getenv(name);
    return v ? std::strtol(v, nullptr, 10) : 0;
}

int errno_named(const char *v)
{
    if (!v || !*v)
        return EIO;
    if (std::strcmp(v, "ENOSPC") == 0)
        return ENOSPC;
    if (std::strcmp(v, "EIO") == 0)
        return EIO;
    if (std::strcmp(v, "EFBIG") == 0)
        return EFBIG;
    if (std::strcmp(v, "EACCES") == 0)
        return EACCES;
    long n = std::strtol(v, nullptr, 10);
    return n > 0 ? static_cast<int>(n) : EIO;
}

void set_up()
{
    if (g.ready)
        return;
    resolve_real();
    g.ready = true;
    g.fail_at = env_long("MORV_FI_FAIL");
    g.fail_errno = errno_named(std::getenv("MORV_FI_ERRNO"));
    g.fail_short = env_long("MORV_FI_SHORT") != 0;
    if (const char *then = std::getenv("MORV_FI_THEN"))
        for (int k = 0; k < static_cast<int>(sizeof KIND_NAMES / sizeof KIND_NAMES[0]); ++k)
            if (std::strcmp(then, KIND_NAMES[k]) == 0)
                g.then_kind = k;
    g.kill_at = env_long("MORV_FI_KILL");
    g.tear = env_long("MORV_FI_TEAR") != 0;
    g.do_at = env_long("MORV_FI_AT");
    g.do_command = std::getenv("MORV_FI_DO");
    if (const char *t = std::getenv("MORV_FI_TRACE"))
        g.trace_fd = real.open_(t, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

__attribute__((constructor)) void faultinj_init()
{
    set_up();
}

bool tracked(int fd)
{
    return fd >= 0 && fd < MAX_FDS && g.tracked[fd] && fd != g.trace_fd;
}

const char *fd_path(int fd)
{
    return fd >= 0 && fd < MAX_FDS ? g.paths[fd] : "?";
}

// Appends `s` to the text of `out` (n characters so far), cut at `size` - 1.
void append(char *out, size_t size, size_t &n, const char *s)
{
    while (*s && n + 1 < size)
        out[n++] = *s++;
    out[n] = '\0';
}

// An absolute form of `path` for the trace: the directory part is resolved,
// the last component is kept as it is (it may not exist yet, or any more).
void absolute(const char *path, char *out, size_t size)
{
    char dir[PATH_MAX];
    const char *slash = std::strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    size_t dir_len = slash ? static_cast<size_t>(slash - path) : 0;
    char given[PATH_MAX];
    if (!slash)
        std::snprintf(given, sizeof given, ".");
    else if (dir_len == 0)
        std::snprintf(given, sizeof given, "/");
    else
        std::snprintf(given, sizeof given, "%.*s", static_cast<int>(dir_len), path);
    if (!realpath(given, dir)) {
        std::snprintf(out, size, "%s", path);
        return;
    }
    size_t n = 0;
    append(out, size, n, dir);
    if (*base != '\0' && std::strcmp(base, ".") != 0) {
        if (std::strcmp(dir, "/") != 0)
            append(out, size, n, "/");
        append(out, size, n, base);
    }
}

void trace(long n, const char *kind, const char *a, const char *b, long long bytes,
           long long result)
{
    if (g.trace_fd < 0)
        return;
    char line[2 * PATH_FIELD + 128];
    int len = std::snprintf(line, sizeof line, "%ld\t%s\t%s\t%s\t%lld\t%lld\n", n, kind, a ? a : "",
                            b ? b : "", bytes, result);
    if (len <= 0)
        return;
    size_t size = static_cast<size_t>(len);
    real.write_(g.trace_fd, line, size < sizeof line ? size : sizeof line - 1);
}

bool starts_with(const char *s, const char *prefix)
{
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Runs MORV_FI_DO through the shell and waits for it. The child gets the
// environment without this library and its settings, so that the shell's
// own file operations are neither counted nor faulted.
void run_command(long n)
{
    enum { MAX_ENV = 512 };
    static char *env[MAX_ENV];
    size_t count = 0;
    for (char **e = environ; *e && count + 1 < MAX_ENV; ++e)
        if (!starts_with(*e, "LD_PRELOAD=") && !starts_with(*e, "MORV_FI_"))
            env[count++] = *e;
    env[count] = nullptr;
    trace(n, "do", g.do_command, nullptr, 0, 0);
    pid_t pid = fork();
    if (pid == 0) {
        int null = real.open_("/dev/null", O_RDWR, 0);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
        }
        char sh[] = "/bin/sh", dash_c[] = "-c";
        char *argv[] = {sh, dash_c, const_cast<char *>(g.do_command), nullptr};
        execve(sh, argv, env);
        _exit(127);
    }
    int status;
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// What to do with the operation about to be made.
enum Action { GO, FAIL, SHORT, KILL, TEAR };

Action decide(Kind k, int fd, size_t count, long *n)
{
    *n = ++g.counter;
    if (*n == g.do_at && g.do_command) {
        int saved = errno;
        run_command(*n);
        errno = saved;
    }
    if (is_write_kind(k) && fd >= 0 && fd == g.short_fd) {
        g.short_fd = -1;
        return FAIL; // the write after a short one meets the full disk
    }
    if (*n == g.kill_at)
        return g.tear && is_write_kind(k) && count >= 2 ? TEAR : KILL;
    if (*n == g.fail_at) {
        g.failed = true;
        return g.fail_short && is_write_kind(k) && count >= 2 ? SHORT : FAIL;
    }
    if (g.failed && static_cast<int>(k) == g.then_kind)
        return FAIL;
    return GO;
}

void mark(long n, const char *what, Kind k, const char *a)
{
    char kind[64];
    std::snprintf(kind, sizeof kind, "%s:%s", what, KIND_NAMES[k]);
    trace(n, kind, a, nullptr, 0, 0);
}

[[noreturn]] void die(long n, Kind k, const char *a)
{
    mark(n, "kill", k, a);
    kill(getpid(), SIGKILL);
    for (;;)
        pause();
}

long long result_of(long long r)
{
    return r < 0 ? -static_cast<long long>(errno) : r;
}

int after_open(int fd, const char *abs, long n)
{
    int saved = errno;
    if (fd >= 0 && fd < MAX_FDS) {
        g.tracked[fd] = true;
        std::snprintf(g.paths[fd], PATH_FIELD, "%s", abs);
    }
    trace(n, "open", abs, nullptr, 0, result_of(fd < 0 ? -1 : fd));
    errno = saved;
    return fd;
}

// Operation n is an open that is to fail or kill; returns -1 after a failure.
int fault_open(Action a, long n, const char *abs)
{
    if (a == KILL || a == TEAR)
        die(n, K_OPEN, abs);
    mark(n, "fail", K_OPEN, abs);
    trace(n, "open", abs, nullptr, 0, -g.fail_errno);
    errno = g.fail_errno;
    return -1;
}

mode_t mode_arg(int flags, va_list ap)
{
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
        return static_cast<mode_t>(va_arg(ap, int));
    return 0;
}

int do_open(open_fn fn, const char *path, int flags, mode_t mode)
{
    set_up();
    char abs[PATH_FIELD];
    absolute(path, abs, sizeof abs);
    long n;
    Action a = decide(K_OPEN, -1, 0, &n);
    if (a != GO)
        return fault_open(a, n, abs);
    int fd = fn(path, flags, mode);
    return after_open(fd, abs, n);
}

int do_openat(openat_fn fn, int dirfd, const char *path, int flags, mode_t mode)
{
    set_up();
    if (dirfd != AT_FDCWD && path[0] != '/') {
        // Relative to a directory the program holds: not one this system opens.
        return fn(dirfd, path, flags, mode);
    }
    char abs[PATH_FIELD];
    absolute(path, abs, sizeof abs);
    long n;
    Action a = decide(K_OPEN, -1, 0, &n);
    if (a != GO)
        return fault_open(a, n, abs);
    int fd = fn(dirfd, path, flags, mode);
    return after_open(fd, abs, n);
}

ssize_t do_read(int fd, void *buf, size_t count)
{
    set_up();
    if (!tracked(fd))
        return real.read_(fd, buf, count);
    long n;
    Action a = decide(K_READ, fd, count, &n);
    if (a == KILL || a == TEAR)
        die(n, K_READ, fd_path(fd));
    if (a == FAIL || a == SHORT) {
        mark(n, "fail", K_READ, fd_path(fd));
        trace(n, "read", fd_path(fd), nullptr, static_cast<long long>(count), -g.fail_errno);
        errno = g.fail_errno;
        return -1;
    }
    ssize_t r = real.read_(fd, buf, count);
    int saved = errno;
    trace(n, "read", fd_path(fd), nullptr, static_cast<long long>(count), result_of(r));
    errno = saved;
    return r;
}

int fd_op(Kind k, fd_fn fn, int fd)
{
    set_up();
    if (!tracked(fd))
        return fn(fd);
    long n;
    Action a = decide(k, fd, 0, &n);
    char path[PATH_FIELD];
    std::snprintf(path, sizeof path, "%s", fd_path(fd));
    if (a == KILL || a == TEAR)
        die(n, k, path);
    int r;
    if (a == FAIL || a == SHORT) {
        mark(n, "fail", k, path);
        if (k == K_CLOSE) {
            // A close that reports an error has still let the descriptor go.
            fn(fd);
            g.tracked[fd] = false;
        }
        errno = g.fail_errno;
        r = -1;
    } else {
        r = fn(fd);
        if (k == K_CLOSE && r == 0)
            g.tracked[fd] = false;
    }
    int saved = errno;
    trace(n, KIND_NAMES[k], path, nullptr, 0, result_of(r));
    errno = saved;
    return r;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    set_up();
    return do_open(real.open_, path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    set_up();
    return do_open(real.open64_ ? real.open64_ : real.open_, path, flags, mode);
}

int __open_2(const char *path, int flags)
{
    set_up();
    return do_open(real.open_, path, flags, 0);
}

int __open64_2(const char *path, int flags)
{
    set_up();
    return do_open(real.open64_ ? real.open64_ : real.open_, path, flags, 0);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    set_up();
    return do_openat(real.openat_, dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    set_up();
    return do_openat(real.openat64_ ? real.openat64_ : real.openat_, dirfd, path, flags, mode);
}

ssize_t read(int fd, void *buf, size_t count)
{
    return do_read(fd, buf, count);
}

ssize_t __read_chk(int fd, void *buf, size_t count, size_t buflen)
{
    (void)buflen;
    return do_read(fd, buf, count);
}

ssize_t write(int fd, const void *buf, size_t count)
{
    set_up();
    if (!tracked(fd))
        return real.write_(fd, buf, count);
    long n;
    Action a = decide(K_WRITE, fd, count, &n);
    if (a == TEAR) {
        real.write_(fd, buf, count / 2);
        die(n, K_WRITE, fd_path(fd));
    }
    if (a == KILL)
        die(n, K_WRITE, fd_path(fd));
    if (a == FAIL) {
        mark(n, "fail", K_WRITE, fd_path(fd));
        trace(n, "write", fd_path(fd), nullptr, static_cast<long long>(count), -g.fail_errno);
        errno = g.fail_errno;
        return -1;
    }
    size_t want = count;
    if (a == SHORT) {
        mark(n, "short", K_WRITE, fd_path(fd));
        want = count / 2;
        g.short_fd = fd;
    }
    ssize_t r = real.write_(fd, buf, want);
    int saved = errno;
    trace(n, "write", fd_path(fd), nullptr, static_cast<long long>(count), result_of(r));
    errno = saved;
    return r;
}

ssize_t copy_file_range(int fd_in, loff_t *off_in, int fd_out, loff_t *off_out, size_t len,
                        unsigned int flags)
{
    set_up();
    if (!tracked(fd_in) && !tracked(fd_out))
        return real.copy_(fd_in, off_in, fd_out, off_out, len, flags);
    char from[PATH_FIELD];
    std::snprintf(from, sizeof from, "%s", fd_path(fd_in));
    long n;
    Action a = decide(K_COPY, fd_out, len, &n);
    if (a == TEAR) {
        real.copy_(fd_in, off_in, fd_out, off_out, len / 2, flags);
        die(n, K_COPY, fd_path(fd_out));
    }
    if (a == KILL)
        die(n, K_COPY, fd_path(fd_out));
    if (a == FAIL) {
        mark(n, "fail", K_COPY, fd_path(fd_out));
        trace(n, "copy_file_range", fd_path(fd_out), from, static_cast<long long>(len),
              -g.fail_errno);
        errno = g.fail_errno;
        return -1;
    }
    size_t want = len;
    if (a == SHORT) {
        mark(n, "short", K_COPY, fd_path(fd_out));
        want = len / 2;
        g.short_fd = fd_out;
    }
    ssize_t r = real.copy_(fd_in, off_in, fd_out, off_out, want, flags);
    int saved = errno;
    // The target comes first, as for a write: the trace names where bytes went.
    trace(n, "copy_file_range", fd_path(fd_out), from, static_cast<long long>(len), result_of(r));
    errno = saved;
    return r;
}

static int truncate_op(truncate_fn fn, int fd, off_t length)
{
    set_up();
    if (!tracked(fd))
        return fn(fd, length);
    long n;
    Action a = decide(K_TRUNCATE, fd, 0, &n);
    if (a == KILL || a == TEAR)
        die(n, K_TRUNCATE, fd_path(fd));
    int r;
    if (a == FAIL || a == SHORT) {
        mark(n, "fail", K_TRUNCATE, fd_path(fd));
        errno = g.fail_errno;
        r = -1;
    } else {
        r = fn(fd, length);
    }
    int saved = errno;
    trace(n, "ftruncate", fd_path(fd), nullptr, static_cast<long long>(length), result_of(r));
    errno = saved;
    return r;
}

int ftruncate(int fd, off_t length)
{
    set_up();
    return truncate_op(real.ftruncate_, fd, length);
}

int ftruncate64(int fd, off_t length)
{
    set_up();
    return truncate_op(real.ftruncate64_ ? real.ftruncate64_ : real.ftruncate_, fd, length);
}

int fsync(int fd)
{
    set_up();
    return fd_op(K_FSYNC, real.fsync_, fd);
}

int fdatasync(int fd)
{
    set_up();
    return fd_op(K_FSYNC, real.fdatasync_, fd);
}

int syncfs(int fd)
{
    set_up();
    return fd_op(K_SYNCFS, real.syncfs_, fd);
}

int close(int fd)
{
    set_up();
    return fd_op(K_CLOSE, real.close_, fd);
}

int rename(const char *from, const char *to)
{
    set_up();
    char a_abs[PATH_FIELD], b_abs[PATH_FIELD];
    absolute(from, a_abs, sizeof a_abs);
    absolute(to, b_abs, sizeof b_abs);
    long n;
    Action a = decide(K_RENAME, -1, 0, &n);
    if (a == KILL || a == TEAR)
        die(n, K_RENAME, a_abs);
    int r;
    if (a == FAIL || a == SHORT) {
        mark(n, "fail", K_RENAME, a_abs);
        errno = g.fail_errno;
        r = -1;
    } else {
        r = real.rename_(from, to);
    }
    int saved = errno;
    trace(n, "rename", a_abs, b_abs, 0, result_of(r));
    errno = saved;
    return r;
}

int unlink(const char *path)
{
    set_up();
    char abs[PATH_FIELD];
    absolute(path, abs, sizeof abs);
    long n;
    Action a = decide(K_UNLINK, -1, 0, &n);
    if (a == KILL || a == TEAR)
        die(n, K_UNLINK, abs);
    int r;
    if (a == FAIL || a == SHORT) {
        mark(n, "fail", K_UNLINK, abs);
        errno = g.fail_errno;
        r = -1;
    } else {
        r = real.unlink_(path);
    }
    int saved = errno;
    trace(n, "unlink", abs, nullptr, 0, result_of(r));
    errno = saved;
    return r;
}

// Named as the C library names it, beside its `struct flock`.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int flock(int fd, int operation)
{
    set_up();
    if (!tracked(fd))
        return real.flock_(fd, operation);
    long n;
    Action a = decide(K_FLOCK, fd, 0, &n);
    char path[PATH_FIELD];
    std::snprintf(path, sizeof path, "%s", fd_path(fd));
    if (a == KILL || a == TEAR)
        die(n, K_FLOCK, path);
    int r;
    if (a == FAIL || a == SHORT) {
        mark(n, "fail", K_FLOCK, path);
        errno = g.fail_errno;
        r = -1;
    } else {
        r = real.flock_(fd, operation);
    }
    int saved = errno;
    trace(n, "flock", path, nullptr, operation, result_of(r));
    errno = saved;
    return r;
}
#pragma GCC diagnostic pop

} // extern "C"
