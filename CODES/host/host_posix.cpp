// The host on POSIX systems (Linux first): the Host interface over the
// system calls, one translation of errno into the layer's errors, and the
// in-kernel copy and whole-file-system sync where Linux has them (behind
// __linux__, with the portable ways elsewhere).
#include "host/host.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace host {

namespace {

Status from_errno(int e)
{
    Error err;
    switch (e) {
    case 0:
        return Status{};
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        err = Error::NotFound;
        break;
    case EACCES:
    case EPERM:
    case EROFS:
        err = Error::Access;
        break;
    case ENOSPC:
    case EDQUOT:
        err = Error::NoSpace;
        break;
    case EFBIG:
        err = Error::TooBig;
        break;
    case EIO:
        err = Error::Io;
        break;
    case EEXIST:
    case ENOTEMPTY:
        err = Error::Exists;
        break;
    case EISDIR:
    case ENXIO: // a named pipe without a reader, opened without blocking
        err = Error::NotFile;
        break;
    case EINVAL:
        err = Error::Invalid;
        break;
    case EWOULDBLOCK:
        err = Error::Busy;
        break;
    default:
        err = Error::Other;
        break;
    }
    return Status{err, e};
}

Status last_error()
{
    return from_errno(errno);
}

// Sizes of the in-kernel copy's steps: a large copy starts the write-back
// of what it wrote every so many bytes, so that the sync after it waits
// for the last part only.
constexpr int64_t WRITEBACK_STEP = 8 << 20;

class PosixFile : public File {
  public:
    PosixFile(int descriptor, bool appends) : fd(descriptor), append(appends) {}
    int fd;
    bool append;          // the kernel's in-place copy refuses append-mode targets
    bool unnamed = false; // made by create_unnamed() and not linked yet
    // Appended by copies since the write-back was last started: many small
    // copies start it once a step, not once each.
    int64_t unstarted = 0;
};

class PosixDir : public Dir {
  public:
    explicit PosixDir(DIR *d) : dir(d) {}
    DIR *dir;
};

// Linux's in-kernel copy, write-back start and whole-file-system sync.
// Elsewhere the copy goes through a buffer, the write-back is left to the
// kernel, and a batch is made durable file by file: the same promises.
#if defined(__linux__)
constexpr bool HAS_SYNCFS = true;

ssize_t kernel_copy(int from, int to, size_t n)
{
    return copy_file_range(from, nullptr, to, nullptr, n, 0);
}

void start_writeback(int fd)
{
    // A hint only: the sync that follows the copy is what promises.
    (void)sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

int sync_file_system(int fd)
{
    return syncfs(fd);
}

// An unnamed file in `dir`; -1 with errno EOPNOTSUPP where the file system
// makes none (a kernel older than the flag takes it for a directory's open
// and says EISDIR).
int open_unnamed(const char *dir)
{
    int fd;
    do
        fd = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EISDIR)
        errno = EOPNOTSUPP;
    return fd;
}

// Links an unnamed file under `to`: through its /proc name, which any
// process may follow (the empty path of its descriptor needs a privilege).
int link_descriptor(int fd, const char *to)
{
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    return linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, to, AT_SYMLINK_FOLLOW);
}

bool can_link_descriptors()
{
    static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
    return proc;
}
#else
constexpr bool HAS_SYNCFS = false;

ssize_t kernel_copy(int, int, size_t)
{
    errno = ENOSYS; // the buffered copy takes over
    return -1;
}

void start_writeback(int) {}

int open_unnamed(const char *)
{
    errno = EOPNOTSUPP;
    return -1;
}

int link_descriptor(int, const char *)
{
    errno = EOPNOTSUPP; // never called: no unnamed file is made here
    return -1;
}

bool can_link_descriptors()
{
    return false;
}

int sync_file_system(int)
{
    errno = ENOSYS; // never called: HAS_SYNCFS keeps batches file by file
    return -1;
}
#endif

// The flags of each Open mode, in its order.
constexpr int OPEN_FLAGS[] = {
    O_RDONLY,                     // Read
    O_RDWR | O_CREAT | O_APPEND,  // Append
    O_WRONLY | O_CREAT | O_TRUNC, // Truncate
    O_RDWR | O_CREAT | O_EXCL,    // CreateNew
    O_RDWR | O_CREAT,             // Update
    O_RDWR | O_CREAT | O_APPEND,  // AppendExclusive: the lock keeps programs apart here
};
static_assert(sizeof OPEN_FLAGS / sizeof OPEN_FLAGS[0] ==
                  static_cast<size_t>(Open::AppendExclusive) + 1,
              "one row per mode");

int fd_of(File *f)
{
    return static_cast<PosixFile *>(f)->fd;
}

void fill_info(const struct stat &st, Info *out)
{
    if (S_ISREG(st.st_mode))
        out->kind = Kind::File;
    else if (S_ISDIR(st.st_mode))
        out->kind = Kind::Directory;
    else if (S_ISLNK(st.st_mode))
        out->kind = Kind::Link;
    else
        out->kind = Kind::Other;
    out->size = st.st_size;
    out->read_only = S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
    out->executable = S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    out->hidden = false; // POSIX marks hidden files by their names alone
    out->id.a = static_cast<uint64_t>(st.st_dev);
    out->id.b = static_cast<uint64_t>(st.st_ino);
    out->links = static_cast<uint64_t>(st.st_nlink);
    out->mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out->ctime_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

const char *dir_or_dot(const std::string &path)
{
    return path.empty() ? "." : path.c_str();
}

// Writes all `n` bytes: at the position, or at `offset` when it is not
// negative (the position then stays).
Status write_all(int fd, const char *p, size_t n, int64_t offset = -1)
{
    while (n > 0) {
        ssize_t w = offset < 0 ? ::write(fd, p, n) : pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            return last_error();
        p += w;
        n -= static_cast<size_t>(w);
        if (offset >= 0)
            offset += w;
    }
    return Status{};
}

class PosixHost : public Host {
  public:
    Status open(const std::string &path, Open mode, File **out) override
    {
        return open_file(path, mode, 0, out);
    }

    Status open_own(const std::string &path, Open mode, File **out) override
    {
        // O_NOFOLLOW refuses a link at the last name before anything is
        // made or emptied, a dangling one too.
        return open_file(path, mode, O_NOFOLLOW, out);
    }

    Status read(File *f, void *buf, size_t n, size_t *got) override
    {
        char *p = static_cast<char *>(buf);
        *got = 0;
        while (*got < n) {
            ssize_t r = ::read(fd_of(f), p + *got, n - *got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return last_error();
            size_t asked = n - *got;
            *got += static_cast<size_t>(r);
            // Only ordinary files are opened, and they read short only at
            // their end: no second call to be told so.
            if (static_cast<size_t>(r) < asked)
                break;
        }
        return Status{};
    }

    Status write(File *f, const void *buf, size_t n) override
    {
        return write_all(fd_of(f), static_cast<const char *>(buf), n);
    }

    Status seek(File *f, int64_t offset) override
    {
        if (lseek(fd_of(f), static_cast<off_t>(offset), SEEK_SET) < 0)
            return last_error();
        return Status{};
    }

    Status info(File *f, Info *out) override
    {
        struct stat st;
        if (fstat(fd_of(f), &st) != 0)
            return last_error();
        fill_info(st, out);
        return Status{};
    }

    Status truncate(File *f, int64_t length) override
    {
        int s;
        do
            s = ftruncate(fd_of(f), static_cast<off_t>(length));
        while (s != 0 && errno == EINTR);
        if (s != 0)
            return last_error();
        return seek(f, length);
    }

    Status sync(File *f) override
    {
        if (fsync(fd_of(f)) != 0)
            return last_error();
        return Status{};
    }

    Status lock(File *f) override
    {
        int s;
        do
            s = flock(fd_of(f), LOCK_EX | LOCK_NB);
        while (s != 0 && errno == EINTR);
        return s == 0 ? Status{} : last_error();
    }

    Status unlock(File *f) override
    {
        return flock(fd_of(f), LOCK_UN) == 0 ? Status{} : last_error();
    }

    Status close(File *f) override
    {
        const std::unique_ptr<File> owned(f); // the handle goes either way
        if (::close(fd_of(f)) != 0 && errno != EINTR)
            return last_error();
        return Status{};
    }

    Status copy(File *from, File *to, int64_t n, int64_t *copied, bool *read_side,
                const CopyWatch *watch) override
    {
        *copied = 0;
        *read_side = false;
        PosixFile *src = static_cast<PosixFile *>(from), *dst = static_cast<PosixFile *>(to);
        if (dst->append || watch) {
            // No copy_file_range to a file opened to append, nor for bytes
            // that are watched: the buffered copy, with the write-back
            // started every step as it goes (over this file's copies), so
            // that the sync after it finds most of the data on its way.
            while (*copied < n) {
                int64_t more = 0;
                Status s = Host::copy(from, to, std::min<int64_t>(n - *copied, WRITEBACK_STEP),
                                      &more, read_side, watch);
                *copied += more;
                dst->unstarted += more;
                if (dst->unstarted >= WRITEBACK_STEP) {
                    start_writeback(dst->fd);
                    dst->unstarted = 0;
                }
                if (!s.ok() || *read_side)
                    return s;
            }
            return Status{};
        }
        int64_t waiting = 0; // written, its write-back not yet started
        while (*copied < n) {
            size_t chunk = static_cast<size_t>(std::min<int64_t>(n - *copied, WRITEBACK_STEP));
            ssize_t c = kernel_copy(src->fd, dst->fd, chunk);
            if (c > 0) {
                *copied += c;
                waiting += c;
                if (waiting >= WRITEBACK_STEP) {
                    start_writeback(dst->fd);
                    waiting = 0;
                }
                continue;
            }
            if (c == 0) {
                *read_side = true; // the source ended first
                return Status{};
            }
            if (errno == EINTR)
                continue;
            // Not possible here (another file system, an old kernel), or a
            // failure: the buffered copy carries on and names the side.
            int64_t more = 0;
            Status s = Host::copy(from, to, n - *copied, &more, read_side);
            *copied += more;
            return s;
        }
        return Status{};
    }

    Status write_at(File *f, int64_t offset, const void *buf, size_t n) override
    {
        // pwrite() on a descriptor opened to append writes at the end on
        // Linux: the flag is cleared for the write and set again after it.
        // The file's lock keeps every other writer out meanwhile.
        if (offset < 0)
            return Status::of(Error::Invalid);
        int fd = fd_of(f);
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || ((flags & O_APPEND) && fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0))
            return last_error();
        Status st = write_all(fd, static_cast<const char *>(buf), n, offset);
        if ((flags & O_APPEND) && fcntl(fd, F_SETFL, flags) != 0 && st.ok())
            st = last_error();
        return st;
    }

    Status create_unnamed(const std::string &dir, File **out) override
    {
        *out = nullptr;
        if (!can_link_descriptors())
            return Status::of(Error::Invalid);
        int fd = open_unnamed(dir_or_dot(dir));
        if (fd < 0 && errno == EOPNOTSUPP)
            return Status::of(Error::Invalid, errno);
        if (fd < 0)
            return last_error();
        auto f = std::make_unique<PosixFile>(fd, false);
        f->unnamed = true;
        *out = f.release(); // close() takes it back
        return Status{};
    }

    Status link_unnamed(File *f, const std::string &to) override
    {
        auto *pf = static_cast<PosixFile *>(f);
        if (!pf->unnamed)
            return Status::of(Error::Invalid);
        if (link_descriptor(pf->fd, to.c_str()) != 0)
            return last_error();
        pf->unnamed = false;
        return Status{};
    }

    Status info(const std::string &path, bool follow, Info *out) override
    {
        struct stat st;
        int r = follow ? stat(dir_or_dot(path), &st) : lstat(dir_or_dot(path), &st);
        if (r != 0)
            return last_error();
        fill_info(st, out);
        return Status{};
    }

    Status open_dir(const std::string &path, Dir **out) override
    {
        *out = nullptr;
        DIR *d = opendir(dir_or_dot(path));
        if (!d)
            return last_error();
        *out = std::make_unique<PosixDir>(d).release(); // close_dir() takes it back
        return Status{};
    }

    Status next_name(Dir *d, std::string *name, bool *end) override
    {
        DIR *dir = static_cast<PosixDir *>(d)->dir;
        for (;;) {
            errno = 0;
            struct dirent *de = readdir(dir);
            if (!de) {
                *end = true;
                return errno == 0 ? Status{} : last_error();
            }
            if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0)
                continue;
            *end = false;
            name->assign(de->d_name);
            return Status{};
        }
    }

    void close_dir(Dir *d) override
    {
        const std::unique_ptr<Dir> owned(d);
        closedir(static_cast<PosixDir *>(d)->dir);
    }

    Status remove(const std::string &path) override
    {
        return ::unlink(path.c_str()) == 0 ? Status{} : last_error();
    }

    Status rename(const std::string &from, const std::string &to) override
    {
        return ::rename(from.c_str(), to.c_str()) == 0 ? Status{} : last_error();
    }

    Status sync_dir(const std::string &path) override
    {
        int fd = ::open(dir_or_dot(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return last_error();
        Status s = fsync(fd) == 0 ? Status{} : last_error();
        ::close(fd);
        return s;
    }

    Status sync_all(const std::vector<std::string> &files,
                    const std::vector<std::string> &dirs) override
    {
        // Many files at once: Linux's syncfs makes every file and name of
        // their file system durable in one call, cheaper than an fsync of
        // each. It promises more than asked, never less; it costs what the
        // other programs there have pending too, so it is kept for batches.
        if (!HAS_SYNCFS || files.size() < SYNCFS_FROM)
            return Host::sync_all(files, dirs);
        // One syncfs per file system that holds any of them, through a
        // directory there (a file's own name may go meanwhile).
        std::map<dev_t, std::string> by_device;
        std::set<std::string> where(dirs.begin(), dirs.end());
        for (const std::string &f : files) {
            size_t cut = f.find_last_of('/');
            where.insert(cut == std::string::npos ? std::string()
                                                  : f.substr(0, cut == 0 ? 1 : cut));
        }
        for (const std::string &d : where) {
            struct stat st;
            if (::stat(dir_or_dot(d), &st) != 0)
                return last_error();
            by_device.emplace(st.st_dev, d);
        }
        for (const auto &d : by_device) {
            int fd = ::open(dir_or_dot(d.second), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0)
                return last_error();
            Status s = sync_file_system(fd) == 0 ? Status{} : last_error();
            ::close(fd);
            if (!s.ok())
                return s;
        }
        return Status{};
    }

    Status sync_open(const std::vector<File *> &files) override
    {
        // As sync_all(): one syncfs per file system, through one of its files.
        if (!HAS_SYNCFS || files.size() < SYNCFS_FROM)
            return Host::sync_open(files);
        std::map<dev_t, int> by_device;
        for (File *f : files) {
            struct stat st;
            if (fstat(fd_of(f), &st) != 0)
                return last_error();
            by_device.emplace(st.st_dev, fd_of(f));
        }
        for (const auto &d : by_device)
            if (sync_file_system(d.second) != 0)
                return last_error();
        return Status{};
    }

    char separator() const override { return '/'; }
    bool has_drives() const override { return false; }
    long process_id() override { return static_cast<long>(getpid()); }

    void sleep_ms(int ms) override
    {
        struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
        while (nanosleep(&t, &t) != 0 && errno == EINTR) {
        }
    }

    int64_t now() override { return static_cast<int64_t>(std::time(nullptr)); }

    void local_time(int64_t t, CalendarTime *out) override
    {
        time_t tt = static_cast<time_t>(t);
        struct tm tm;
        tzset();
        localtime_r(&tt, &tm);
        out->year = tm.tm_year + 1900;
        out->month = tm.tm_mon + 1;
        out->mday = tm.tm_mday;
        out->wday = tm.tm_wday;
        out->hour = tm.tm_hour;
        out->min = tm.tm_min;
        out->sec = tm.tm_sec;
    }

    std::string describe(const Status &s) override
    {
        // The layer's words are what the sysop reads; the host's own message
        // only for what the layer calls "other".
        if (s.error == Error::Other && s.code != 0)
            return std::string(error_text(s.error)) + " (" + std::strerror(s.code) + ")";
        return error_text(s.error);
    }

  private:
    // open() and open_own(): `extra` is added to the flags.
    Status open_file(const std::string &path, Open mode, int extra, File **out)
    {
        *out = nullptr;
        int flags = OPEN_FLAGS[static_cast<size_t>(mode)];
        // Opening a named pipe or a device blocks until the other side
        // comes; with O_NONBLOCK it does not (a pipe without a reader fails
        // to open for writing), and fstat then refuses whatever opened that
        // is not an ordinary file. O_NONBLOCK means nothing for ordinary
        // files, so it stays.
        // An own file to be rewritten is emptied only once it is known to
        // have no other name (see below).
        const bool own_rewrite =
            (extra & O_NOFOLLOW) && (mode == Open::Truncate || mode == Open::Update);
        if (own_rewrite)
            flags &= ~O_TRUNC;
        int fd = open_fd(path, flags | extra | O_CLOEXEC | O_NONBLOCK, mode == Open::Read);
        if (fd < 0 && errno == ELOOP && (extra & O_NOFOLLOW))
            return Status::of(Error::NotFile, ELOOP); // a link at the last name
        if (fd < 0)
            return last_error();
        // O_CREAT | O_EXCL made an ordinary file, or failed (even on a link).
        struct stat st;
        if (mode != Open::CreateNew && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
            ::close(fd);
            return Status::of(Error::NotFile);
        }
        // A hard link shares its bytes with another name (the
        // configuration, a queued file): those are not ours to rewrite.
        if (own_rewrite && st.st_nlink > 1) {
            ::close(fd);
            return Status::of(Error::NotFile);
        }
        if (own_rewrite && mode == Open::Truncate && ftruncate(fd, 0) != 0) {
            Status s = last_error();
            ::close(fd);
            return s;
        }
        // close() takes it back.
        *out =
            std::make_unique<PosixFile>(fd, mode == Open::Append || mode == Open::AppendExclusive)
                .release();
        return Status{};
    }

    // ::open() through EINTR. A file opened only to be read (`reading`) is
    // read without moving its access time where the host allows it: a
    // stamp the programs never use, whose update costs an inode write per
    // file read. Only the file's owner may ask that; once refused, it is
    // not asked again in the run.
    int open_fd(const std::string &path, int flags, bool reading)
    {
        int fd;
#ifdef O_NOATIME
        if (reading && !noatime_refused_) {
            do
                fd = ::open(path.c_str(), flags | O_NOATIME, 0666);
            while (fd < 0 && errno == EINTR);
            if (fd >= 0 || errno != EPERM)
                return fd;
            noatime_refused_ = true;
        }
#else
        (void)reading;
#endif
        do
            fd = ::open(path.c_str(), flags, 0666);
        while (fd < 0 && errno == EINTR);
        return fd;
    }

    // From how many files a batch is made durable with one syncfs.
    static constexpr size_t SYNCFS_FROM = 16;
    bool noatime_refused_ = false;
};

} // namespace

Host &system_host()
{
    static PosixHost h;
    return h;
}

void prepare_process()
{
    // A write past the file-size limit, or to a console nobody reads any
    // more, is an error the programs report, not a signal that ends them
    // half-way.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace host
