// POSIX backend of the host layer (Linux first).
//
// MS-DOS names are case-insensitive; POSIX ones are not. Every path is
// therefore resolved component by component: the exact name when it exists
// (no directory scan in the common case), otherwise an existing entry that
// differs only in case, otherwise the name as given. Directories that had to
// be scanned are cached, and the cache is kept current by this process's own
// changes and checked against the directory's change time, so that creating
// many new files in one directory costs one scan, not one per file.
#include "platform.h"
#include "dosname.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

const char PLAT_SEP = '/';

bool plat_is_sep(char c)
{
    return c == '/' || c == '\\';
}

namespace {

// DOS writes a backslash between directories. Every path this backend is
// given is read with it as '/': the converted copy is made only when the
// path holds one, so the common path costs one scan.
class HostPath {
  public:
    explicit HostPath(const char *path) : text_(path)
    {
        if (!std::strchr(path, '\\'))
            return;
        copy_ = path;
        std::replace(copy_.begin(), copy_.end(), '\\', '/');
        text_ = copy_.c_str();
    }
    HostPath(const HostPath &) = delete;
    HostPath &operator=(const HostPath &) = delete;
    const char *c_str() const { return text_; }

  private:
    std::string copy_;
    const char *text_;
};

// One buffer size for every open file, and one for copies that cannot be
// done inside the kernel.
constexpr size_t FILE_BUFFER = 64 * 1024;
constexpr size_t COPY_BLOCK = 256 * 1024;
// A large copy starts the write-back of what it wrote every so many bytes,
// so that the sync that follows it waits for the last part only.
constexpr int64_t WRITEBACK_STEP = 8 << 20;
constexpr unsigned char CTRL_Z = 0x1A;

int from_errno(int e)
{
    switch (e) {
    case 0:
        return PLAT_OK;
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        return PLAT_ENOENT;
    case EACCES:
    case EPERM:
    case EROFS:
        return PLAT_EACCES;
    case ENOSPC:
    case EDQUOT:
        return PLAT_ENOSPC;
    case EFBIG:
        return PLAT_EFBIG;
    case EIO:
        return PLAT_EIO;
    case EEXIST:
        return PLAT_EEXIST;
    case EISDIR:
    case ENXIO: // a named pipe without a reader, opened without blocking
        return PLAT_EISDIR;
    case EINVAL:
        return PLAT_EINVAL;
    default:
        return PLAT_EOTHER;
    }
}

std::string fold_name(const char *s)
{
    std::string out(s);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// ---- Case-insensitive resolution ---------------------------------------------

struct DirCache {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime = {0, 0};
    struct timespec ctime = {0, 0};
    std::unordered_map<std::string, std::string> by_folded; // folded -> actual
};

std::unordered_map<std::string, DirCache> g_dirs;

bool same_time(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void remember_stamp(DirCache &c, const struct stat &st)
{
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    c.mtime = st.st_mtim;
    c.ctime = st.st_ctim;
}

// The cache of `dir` ("" for the current directory), scanned anew when the
// directory changed behind our back. nullptr when it cannot be read.
DirCache *dir_cache(const std::string &dir)
{
    const char *d = dir.empty() ? "." : dir.c_str();
    struct stat st;
    if (stat(d, &st) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    auto it = g_dirs.find(dir);
    if (it != g_dirs.end()) {
        DirCache &c = it->second;
        if (c.dev == st.st_dev && c.ino == st.st_ino && same_time(c.mtime, st.st_mtim) &&
            same_time(c.ctime, st.st_ctim))
            return &c;
    }
    DIR *dp = opendir(d);
    if (!dp)
        return nullptr;
    DirCache fresh;
    remember_stamp(fresh, st);
    while (struct dirent *de = readdir(dp)) {
        if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0)
            continue;
        fresh.by_folded.emplace(fold_name(de->d_name), de->d_name);
    }
    closedir(dp);
    DirCache &slot = g_dirs[dir];
    slot = std::move(fresh);
    return &slot;
}

void split_path(const std::string &path, std::string &dir, std::string &name)
{
    size_t cut = path.find_last_of('/');
    if (cut == std::string::npos) {
        dir.clear();
        name = path;
    } else {
        dir = path.substr(0, cut == 0 ? 1 : cut);
        name = path.substr(cut + 1);
    }
}

// Keeps a cached directory current after this process added or removed a
// name in it, so that the change does not force a rescan. Without `restamp`
// the caller notes a second change in the same directory right after.
void note_change(const std::string &path, bool added, bool restamp = true)
{
    std::string dir, name;
    split_path(path, dir, name);
    auto it = g_dirs.find(dir);
    if (it == g_dirs.end())
        return;
    DirCache &c = it->second;
    if (added)
        c.by_folded[fold_name(name.c_str())] = name;
    else
        c.by_folded.erase(fold_name(name.c_str()));
    if (!restamp)
        return;
    struct stat st;
    if (stat(dir.empty() ? "." : dir.c_str(), &st) == 0)
        remember_stamp(c, st);
    else
        g_dirs.erase(it);
}

std::string resolve_missing(const char *path);

// The host path of the file that `path` names under DOS rules. Components
// that exist under another case are replaced by the existing name; a
// component that exists under no case is kept as given.
std::string resolve(const char *path)
{
    struct stat st;
    if (lstat(path, &st) == 0)
        return path;
    return resolve_missing(path);
}

// resolve() for a path that lstat() has just failed to find as given.
std::string resolve_missing(const char *path)
{
    struct stat st;
    std::string in(path), out;
    // Most often only the last name is missing, in a directory that exists
    // as given: its cache alone settles it.
    std::string dir, name;
    split_path(in, dir, name);
    if (!name.empty() && name != "." && name != "..") {
        if (DirCache *c = dir_cache(dir)) {
            auto hit = c->by_folded.find(fold_name(name.c_str()));
            if (hit == c->by_folded.end())
                return in;
            return in.substr(0, in.size() - name.size()) + hit->second;
        }
    }
    size_t i = 0;
    if (!in.empty() && in[0] == '/') {
        out = "/";
        while (i < in.size() && in[i] == '/')
            ++i;
    }
    while (i < in.size()) {
        size_t j = in.find('/', i);
        if (j == std::string::npos)
            j = in.size();
        std::string comp = in.substr(i, j - i);
        std::string parent = out;
        if (parent.size() > 1 && parent.back() == '/')
            parent.pop_back();
        std::string candidate = out + comp;
        if (comp != "." && comp != ".." && lstat(candidate.c_str(), &st) != 0) {
            if (DirCache *c = dir_cache(parent)) {
                auto hit = c->by_folded.find(fold_name(comp.c_str()));
                if (hit != c->by_folded.end())
                    candidate = out + hit->second;
            }
        }
        out = candidate;
        i = j;
        if (i < in.size()) {
            out += '/';
            while (i < in.size() && in[i] == '/')
                ++i;
        }
    }
    return out;
}

std::string dir_of_prefix(const char *dir_prefix)
{
    std::string d(dir_prefix);
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    return d;
}

std::string bare_name(const std::string &path)
{
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// ---- Raw I/O -------------------------------------------------------------------

int write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return from_errno(errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return PLAT_OK;
}

// Reads until n bytes or the end of the file; returns the count or an error.
long read_full(int fd, char *p, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return from_errno(errno);
        }
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<long>(got);
}

} // namespace

// ---- Files -----------------------------------------------------------------------

struct PlatFile {
    int fd = -1;
    bool text = false;
    bool writing = false;
    bool append = false; // opened to append: the kernel's in-place copy refuses it
    bool at_end = false; // end of file or Ctrl-Z met (reading)
    int err = PLAT_OK;
    std::string path;
    // FILE_BUFFER bytes, taken on first use and never cleared: most files
    // are opened for one small read or write, and copies bypass the buffer.
    std::unique_ptr<char[]> buf;
    size_t pos = 0; // next byte to hand out (reading)
    size_t len = 0; // bytes held in buf
};

namespace {

char *buffer_of(PlatFile *f)
{
    if (!f->buf)
        f->buf.reset(new char[FILE_BUFFER]);
    return f->buf.get();
}

int set_error(PlatFile *f, int status)
{
    if (f->err == PLAT_OK)
        f->err = status;
    return status;
}

int flush_buffer(PlatFile *f)
{
    if (!f->writing || f->len == 0)
        return f->err;
    int s = write_all(f->fd, f->buf.get(), f->len);
    f->len = 0;
    if (s != PLAT_OK)
        return set_error(f, s);
    return f->err;
}

// Refills the read buffer; false at the end of the file or on an error.
bool refill(PlatFile *f)
{
    if (f->at_end)
        return false;
    for (;;) {
        ssize_t r = ::read(f->fd, buffer_of(f), FILE_BUFFER);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            set_error(f, from_errno(errno));
            f->at_end = true;
            return false;
        }
        f->pos = 0;
        f->len = static_cast<size_t>(r);
        if (r == 0) {
            f->at_end = true;
            return false;
        }
        return true;
    }
}

// The next character of a file read in text mode, or -1 at its end.
int text_getc(PlatFile *f)
{
    for (;;) {
        if (f->pos >= f->len && !refill(f))
            return -1;
        unsigned char c = static_cast<unsigned char>(f->buf[f->pos++]);
        if (c == '\r')
            continue;
        if (c == CTRL_Z) {
            f->at_end = true;
            f->pos = f->len;
            return -1;
        }
        return c;
    }
}

int buffered_write(PlatFile *f, const char *p, size_t n)
{
    if (f->len + n > FILE_BUFFER) {
        int s = flush_buffer(f);
        if (s != PLAT_OK)
            return s;
    }
    if (n >= FILE_BUFFER) {
        int s = write_all(f->fd, p, n);
        return s == PLAT_OK ? PLAT_OK : set_error(f, s);
    }
    std::memcpy(buffer_of(f) + f->len, p, n);
    f->len += n;
    return PLAT_OK;
}

// Counts `n` more bytes written to `to` by a copy, and starts their
// write-back once WRITEBACK_STEP bytes are waiting. Only a head start: the
// caller still syncs, so a host that cannot do it loses nothing.
void copied_more(PlatFile *to, int64_t &waiting, int64_t n)
{
    waiting += n;
    if (waiting < WRITEBACK_STEP)
        return;
    sync_file_range(to->fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    waiting = 0;
}

} // namespace

void plat_init(void)
{
    std::signal(SIGXFSZ, SIG_IGN);
}

const char *plat_strerror(int status)
{
    switch (status) {
    case PLAT_OK:
        return "no error";
    case PLAT_ENOENT:
        return "no such file or directory";
    case PLAT_EACCES:
        return "access denied";
    case PLAT_ENOSPC:
        return "disk full";
    case PLAT_EFBIG:
        return "file too large";
    case PLAT_EIO:
        return "input/output error";
    case PLAT_EEXIST:
        return "file exists";
    case PLAT_EISDIR:
        return "not an ordinary file";
    case PLAT_EINVAL:
        return "invalid request";
    case PLAT_EBUSY:
        return "locked by another program";
    default:
        return "system error";
    }
}

int plat_open(const char *given, PlatMode mode, PlatFile **out)
{
    HostPath host(given);
    const char *path = host.c_str();
    *out = nullptr;
    int flags = 0;
    switch (mode) {
    case PM_READ_TEXT:
    case PM_READ_BIN:
        flags = O_RDONLY;
        break;
    case PM_APPEND_TEXT:
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    case PM_APPEND_BIN:
        // Every write lands at the end as it is then, whoever else appends.
        // Readable, so that the packets already there can be walked.
        flags = O_RDWR | O_CREAT | O_APPEND;
        break;
    case PM_WRITE_BIN:
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    }
    // Only ordinary files are opened. Opening a named pipe or a device
    // blocks until the other side comes; with O_NONBLOCK it does not (a pipe
    // without a reader fails to open for writing), and fstat below refuses
    // whatever opened that is not an ordinary file.
    flags |= O_NONBLOCK;
    // The name as given is tried first, without creating anything: it is
    // what callers almost always pass, and then it needs no resolution. Only
    // a name missing as given is resolved (and created when still missing).
    std::string real = path;
    bool existed = true;
    int fd;
    do
        fd = ::open(path, (flags & ~O_CREAT) | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT) {
        real = resolve(path);
        existed = access(real.c_str(), F_OK) == 0;
        do
            fd = ::open(real.c_str(), flags | O_CLOEXEC, 0666);
        while (fd < 0 && errno == EINTR);
    }
    if (fd < 0)
        return from_errno(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return PLAT_EISDIR;
    }
    // O_NONBLOCK stays: it means nothing for the ordinary files that get
    // this far, and clearing it would cost a call per open.
    if (!existed)
        note_change(real, true);
    PlatFile *f = new PlatFile;
    f->fd = fd;
    f->text = mode == PM_READ_TEXT || mode == PM_APPEND_TEXT;
    f->writing = mode == PM_APPEND_TEXT || mode == PM_APPEND_BIN || mode == PM_WRITE_BIN;
    f->append = mode == PM_APPEND_TEXT || mode == PM_APPEND_BIN;
    f->path = real;
    *out = f;
    return PLAT_OK;
}

long plat_read(PlatFile *f, void *buf, size_t n)
{
    char *out = static_cast<char *>(buf);
    size_t got = 0;
    if (f->writing) {
        // The buffer belongs to output here; reads go straight to the host.
        int s = flush_buffer(f);
        if (s != PLAT_OK)
            return s;
        long r = read_full(f->fd, out, n);
        if (r < 0)
            return set_error(f, static_cast<int>(r));
        return r;
    }
    if (f->text) {
        while (got < n) {
            int c = text_getc(f);
            if (c < 0)
                break;
            out[got++] = static_cast<char>(c);
        }
    } else {
        while (got < n) {
            if (f->pos >= f->len) {
                // Large reads skip the buffer.
                if (n - got >= FILE_BUFFER && !f->at_end) {
                    long r = read_full(f->fd, out + got, n - got);
                    if (r < 0) {
                        set_error(f, static_cast<int>(r));
                        f->at_end = true;
                        break;
                    }
                    got += static_cast<size_t>(r);
                    if (got < n)
                        f->at_end = true;
                    break;
                }
                if (!refill(f))
                    break;
            }
            size_t take = std::min(n - got, f->len - f->pos);
            std::memcpy(out + got, f->buf.get() + f->pos, take);
            f->pos += take;
            got += take;
        }
    }
    if (got == 0 && f->err != PLAT_OK)
        return f->err;
    return static_cast<long>(got);
}

int plat_gets(PlatFile *f, char *buf, int size)
{
    int n = 0;
    while (n < size - 1) {
        int c = f->text ? text_getc(f) : -1;
        if (!f->text) {
            char ch;
            if (plat_read(f, &ch, 1) != 1)
                break;
            c = static_cast<unsigned char>(ch);
        }
        if (c < 0)
            break;
        buf[n++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buf[n] = '\0';
    return n > 0 ? 1 : 0;
}

int plat_write(PlatFile *f, const void *buf, size_t n)
{
    if (f->err != PLAT_OK)
        return f->err;
    const char *p = static_cast<const char *>(buf);
    if (!f->text)
        return buffered_write(f, p, n);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != '\n')
            continue;
        int s = buffered_write(f, p + start, i - start);
        if (s == PLAT_OK)
            s = buffered_write(f, "\r\n", 2);
        if (s != PLAT_OK)
            return s;
        start = i + 1;
    }
    return buffered_write(f, p + start, n - start);
}

int plat_printf(PlatFile *f, const char *fmt, ...)
{
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int need = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    if (need < 0)
        return set_error(f, PLAT_EINVAL);
    if (static_cast<size_t>(need) < sizeof small)
        return plat_write(f, small, static_cast<size_t>(need));
    std::vector<char> big(static_cast<size_t>(need) + 1);
    va_start(ap, fmt);
    std::vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    return plat_write(f, big.data(), static_cast<size_t>(need));
}

int plat_flush(PlatFile *f)
{
    return flush_buffer(f);
}

int plat_sync(PlatFile *f)
{
    int s = flush_buffer(f);
    if (s != PLAT_OK)
        return s;
    if (fsync(f->fd) != 0)
        return set_error(f, from_errno(errno));
    return PLAT_OK;
}

int plat_error(PlatFile *f)
{
    return f->err;
}

int plat_seek(PlatFile *f, int64_t offset)
{
    int s = flush_buffer(f);
    if (s != PLAT_OK)
        return s;
    if (lseek(f->fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        return from_errno(errno);
    f->pos = f->len = 0;
    f->at_end = false;
    return PLAT_OK;
}

int64_t plat_size(PlatFile *f)
{
    int s = flush_buffer(f);
    if (s != PLAT_OK)
        return s;
    struct stat st;
    if (fstat(f->fd, &st) != 0)
        return from_errno(errno);
    return st.st_size;
}

int plat_truncate(PlatFile *f, int64_t length)
{
    // Buffered bytes go out first, so that a cut beyond them keeps them; a
    // flush that fails (after a failed write they lie past the cut anyway)
    // must not stop the repair, and whatever it left in the buffer is dropped.
    flush_buffer(f);
    f->len = 0;
    int s;
    do
        s = ftruncate(f->fd, static_cast<off_t>(length));
    while (s != 0 && errno == EINTR);
    if (s != 0)
        return from_errno(errno);
    if (lseek(f->fd, static_cast<off_t>(length), SEEK_SET) < 0)
        return from_errno(errno);
    f->err = PLAT_OK;
    return PLAT_OK;
}

int plat_close(PlatFile *f)
{
    int s = flush_buffer(f);
    if (::close(f->fd) != 0 && s == PLAT_OK && errno != EINTR)
        s = from_errno(errno);
    if (s == PLAT_OK)
        s = f->err;
    delete f;
    return s;
}

PlatCopy plat_copy(PlatFile *from, PlatFile *to, int64_t count)
{
    PlatCopy r = {0, PLAT_OK, PLAT_OK};
    if ((r.write_error = flush_buffer(to)) != PLAT_OK)
        return r;
    // Bytes the reader already holds go first.
    if (from->pos < from->len && count > 0) {
        size_t take = std::min(static_cast<size_t>(count), from->len - from->pos);
        int s = write_all(to->fd, from->buf.get() + from->pos, take);
        if (s != PLAT_OK) {
            r.write_error = set_error(to, s);
            return r;
        }
        from->pos += take;
        r.copied += static_cast<int64_t>(take);
    }
    if (from->err != PLAT_OK) {
        r.read_error = from->err;
        return r;
    }
    bool kernel_copy = !from->at_end && !to->append;
    int64_t waiting = 0; // written, write-back not started
    while (kernel_copy && r.copied < count) {
        size_t chunk = static_cast<size_t>(std::min<int64_t>(count - r.copied, WRITEBACK_STEP));
        ssize_t n = copy_file_range(from->fd, nullptr, to->fd, nullptr, chunk, 0);
        if (n > 0) {
            r.copied += n;
            copied_more(to, waiting, n);
            continue;
        }
        if (n == 0) {
            from->at_end = true;
            return r;
        }
        if (errno == EINTR)
            continue;
        // Not possible here (another file system, an old kernel) or failed:
        // the plain loop below carries on and names the failing side.
        kernel_copy = false;
    }
    static std::vector<char> block(COPY_BLOCK);
    while (r.copied < count && !from->at_end) {
        size_t want = static_cast<size_t>(std::min<int64_t>(count - r.copied, COPY_BLOCK));
        long got = read_full(from->fd, block.data(), want);
        if (got < 0) {
            r.read_error = set_error(from, static_cast<int>(got));
            return r;
        }
        if (static_cast<size_t>(got) < want)
            from->at_end = true;
        int s = write_all(to->fd, block.data(), static_cast<size_t>(got));
        if (s != PLAT_OK) {
            r.write_error = set_error(to, s);
            return r;
        }
        r.copied += got;
        copied_more(to, waiting, got);
    }
    return r;
}

// ---- Names and directories -----------------------------------------------------------

namespace {

int64_t nanoseconds(const struct timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

void fill_stamp(PlatStamp *stamp, const struct stat &st)
{
    stamp->id.a = static_cast<uint64_t>(st.st_dev);
    stamp->id.b = static_cast<uint64_t>(st.st_ino);
    stamp->size = st.st_size;
    stamp->mtime_ns = nanoseconds(st.st_mtim);
    stamp->ctime_ns = nanoseconds(st.st_ctim);
}

void fill_entry(PlatEntry *e, const std::string &name, const struct stat &st)
{
    std::memset(e->name, 0, sizeof e->name);
    if (name.size() < sizeof e->name)
        std::memcpy(e->name, name.data(), name.size());
    e->size = st.st_size;
    e->read_only = (st.st_mode & S_IWUSR) == 0;
    fill_stamp(&e->stamp, st);
}

} // namespace

int plat_find_any(const char *given, PlatEntry *entry, char *long_name, int size)
{
    HostPath host(given);
    const char *path = host.c_str();
    // The name as given first; only a name missing as given is resolved.
    std::string real = path;
    struct stat st;
    if (lstat(path, &st) != 0) {
        real = resolve_missing(path);
        if (real == path || stat(real.c_str(), &st) != 0)
            return 0;
    } else if (S_ISLNK(st.st_mode) && stat(path, &st) != 0) {
        return 0;
    }
    if (!S_ISREG(st.st_mode))
        return 0;
    std::string name = bare_name(real);
    if (name.empty() || dos_hidden_name(name.c_str()))
        return 0;
    fill_entry(entry, dos_valid_name(name.c_str()) ? name : std::string(), st);
    if (long_name && size > 0)
        std::snprintf(long_name, static_cast<size_t>(size), "%s", name.c_str());
    return 1;
}

int plat_find(const char *path, PlatEntry *entry)
{
    return plat_find_any(path, entry, nullptr, 0) && entry->name[0] != '\0';
}

struct PlatList {
    std::vector<PlatEntry> entries;
    size_t next = 0;
};

int plat_list_open(const char *dir_prefix, const char *pattern, PlatList **out)
{
    *out = nullptr;
    HostPath host(dir_prefix);
    std::string dir = dir_of_prefix(host.c_str());
    std::string real = dir.empty() ? std::string(".") : resolve(dir.c_str());
    DIR *dp = opendir(real.c_str());
    if (!dp)
        return from_errno(errno);
    PlatList *list = new PlatList;
    int dfd = dirfd(dp);
    while (struct dirent *de = readdir(dp)) {
        const char *name = de->d_name;
        if (dos_hidden_name(name) || !dos_valid_name(name) || !dos_match(pattern, name))
            continue;
        struct stat st;
        if (fstatat(dfd, name, &st, 0) != 0 || !S_ISREG(st.st_mode))
            continue;
        PlatEntry e;
        fill_entry(&e, name, st);
        list->entries.push_back(e);
    }
    closedir(dp);
    *out = list;
    return PLAT_OK;
}

int plat_list_next(PlatList *list, PlatEntry *entry)
{
    if (list->next >= list->entries.size())
        return 0;
    *entry = list->entries[list->next++];
    return 1;
}

void plat_list_close(PlatList *list)
{
    delete list;
}

int plat_remove(const char *given)
{
    HostPath host(given);
    const char *path = host.c_str();
    // The name as given first; only a name missing as given is resolved.
    std::string real = path;
    struct stat st;
    if (lstat(path, &st) != 0) {
        real = resolve_missing(path);
        if (lstat(real.c_str(), &st) != 0)
            return from_errno(errno);
    }
    if (S_ISDIR(st.st_mode))
        return PLAT_EISDIR;
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0)
        return PLAT_EACCES; // read-only, as DOS keeps it
    if (unlink(real.c_str()) != 0)
        return from_errno(errno);
    note_change(real, false);
    return PLAT_OK;
}

int plat_rename(const char *given_from, const char *given_to)
{
    HostPath host_from(given_from), host_to(given_to);
    const char *from = host_from.c_str();
    std::string dst = resolve(host_to.c_str());
    // `from` as given first; resolved only when it is missing so.
    std::string src = from;
    int s = ::rename(from, dst.c_str());
    int e = errno;
    if (s != 0 && e == ENOENT) {
        src = resolve(from);
        if (src != from) {
            s = ::rename(src.c_str(), dst.c_str());
            e = errno;
        }
    }
    if (s != 0)
        return from_errno(e);
    // Both names in one directory: one new stamp serves both changes.
    std::string src_dir, dst_dir, name;
    split_path(src, src_dir, name);
    split_path(dst, dst_dir, name);
    note_change(src, false, src_dir != dst_dir);
    note_change(dst, true);
    return PLAT_OK;
}

int plat_create_temp(const char *dir_prefix, const char *stem, PlatFile **out,
                     char *name_out, int size)
{
    *out = nullptr;
    static unsigned serial = 0;
    static const long pid = static_cast<long>(getpid()); // the programs never fork
    HostPath host(dir_prefix);
    std::string dir = dir_of_prefix(host.c_str());
    // The directory as given first; resolved only when it is missing so.
    std::string real_dir = dir;
    bool resolved = dir.empty();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".%s%ld-%u", stem, pid, serial++);
        std::string path = real_dir.empty() ? std::string(name) : real_dir + "/" + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0 && errno == ENOENT && !resolved) {
            resolved = true;
            real_dir = resolve(dir.c_str());
            continue;
        }
        if (fd < 0)
            return from_errno(errno);
        note_change(path, true);
        PlatFile *f = new PlatFile;
        f->fd = fd;
        f->writing = true;
        f->path = path;
        std::snprintf(name_out, static_cast<size_t>(size), "%s", name);
        *out = f;
        return PLAT_OK;
    }
    return PLAT_EEXIST;
}

int plat_remove_hidden(const char *dir_prefix, const char *name_prefix)
{
    HostPath host(dir_prefix);
    std::string dir = dir_of_prefix(host.c_str());
    std::string real = dir.empty() ? std::string(".") : resolve(dir.c_str());
    DIR *dp = opendir(real.c_str());
    if (!dp)
        return 0;
    std::vector<std::string> doomed;
    size_t plen = std::strlen(name_prefix);
    while (struct dirent *de = readdir(dp))
        if (std::strncmp(de->d_name, name_prefix, plen) == 0)
            doomed.push_back(de->d_name);
    closedir(dp);
    int removed = 0;
    for (const std::string &name : doomed) {
        std::string path = real + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) {
            note_change(path, false);
            ++removed;
        }
    }
    return removed;
}

int plat_sync_dir(const char *dir_prefix)
{
    HostPath host(dir_prefix);
    std::string dir = dir_of_prefix(host.c_str());
    std::string real = dir.empty() ? std::string(".") : resolve(dir.c_str());
    int fd = ::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return from_errno(errno);
    // One call makes every file written on that file system durable, with
    // its directory entries: a batch of files costs one sync, not one each.
    int s = syncfs(fd) == 0 ? PLAT_OK : from_errno(errno);
    ::close(fd);
    return s;
}

int plat_identity(const char *given, PlatIdentity *id)
{
    HostPath host(given);
    std::string real = resolve(host.c_str());
    struct stat st;
    if (stat(real.c_str(), &st) != 0)
        return 0;
    id->a = static_cast<uint64_t>(st.st_dev);
    id->b = static_cast<uint64_t>(st.st_ino);
    return 1;
}

bool plat_same_identity(const PlatIdentity &x, const PlatIdentity &y)
{
    return x.a == y.a && x.b == y.b;
}

// ---- Versions of files, drives and directory trees ----------------------------------

int plat_stamp(const char *given, PlatStamp *out)
{
    HostPath host(given);
    const char *path = host.c_str();
    // The name as given first; only a name missing as given is resolved.
    struct stat st;
    if (stat(path, &st) != 0) {
        std::string real = resolve_missing(path);
        if (real == path || stat(real.c_str(), &st) != 0)
            return 0;
    }
    if (!S_ISREG(st.st_mode))
        return 0;
    fill_stamp(out, st);
    return 1;
}

int plat_stamp_open(PlatFile *f, PlatStamp *out)
{
    struct stat st;
    if (fstat(f->fd, &st) != 0)
        return from_errno(errno);
    fill_stamp(out, st);
    return PLAT_OK;
}

bool plat_same_stamp(const PlatStamp &x, const PlatStamp &y)
{
    return plat_same_identity(x.id, y.id) && x.size == y.size && x.mtime_ns == y.mtime_ns &&
           x.ctime_ns == y.ctime_ns;
}

bool plat_has_drives(void)
{
    return false;
}

int plat_dir_within(const char *inner, const char *outer)
{
    // A tree deeper than this is not one a BBS keeps its directories in.
    const int MAX_DEPTH = 256;
    HostPath host_inner(inner), host_outer(outer);
    std::string in = dir_of_prefix(host_inner.c_str());
    std::string out = dir_of_prefix(host_outer.c_str());
    std::string up = in.empty() ? std::string(".") : resolve(in.c_str());
    std::string top = out.empty() ? std::string(".") : resolve(out.c_str());
    struct stat target, st;
    if (stat(top.c_str(), &target) != 0 || !S_ISDIR(target.st_mode) || stat(up.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode))
        return 0;
    // Up from `inner` through its parents, as the file system links them
    // (whatever links the names took), until the root: its parent is itself.
    for (int depth = 0; depth < MAX_DEPTH; ++depth) {
        if (st.st_dev == target.st_dev && st.st_ino == target.st_ino)
            return 1;
        up += "/..";
        struct stat parent;
        if (stat(up.c_str(), &parent) != 0 ||
            (parent.st_dev == st.st_dev && parent.st_ino == st.st_ino))
            return 0;
        st = parent;
    }
    return 0;
}

// ---- Kinds and new names ---------------------------------------------------------------

int plat_kind(const char *given, PlatKind *kind, bool *read_only)
{
    HostPath host(given);
    const char *path = host.c_str();
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno != ENOENT)
            return from_errno(errno);
        std::string real = resolve_missing(path);
        if (real == path || lstat(real.c_str(), &st) != 0)
            return real == path ? PLAT_ENOENT : from_errno(errno);
    }
    *read_only = false;
    if (S_ISREG(st.st_mode)) {
        *kind = PK_FILE;
        *read_only = (st.st_mode & S_IWUSR) == 0;
    } else if (S_ISDIR(st.st_mode)) {
        *kind = PK_DIRECTORY;
    } else if (S_ISLNK(st.st_mode)) {
        *kind = PK_LINK;
    } else {
        *kind = PK_OTHER;
    }
    return PLAT_OK;
}

int plat_create_new(const char *given, PlatFile **out)
{
    HostPath host(given);
    *out = nullptr;
    std::string real = resolve(host.c_str());
    int fd;
    do
        fd = ::open(real.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return from_errno(errno);
    note_change(real, true);
    PlatFile *f = new PlatFile;
    f->fd = fd;
    f->writing = true;
    f->path = real;
    *out = f;
    return PLAT_OK;
}

// ---- Locks and processes ----------------------------------------------------------------

int plat_try_lock(PlatFile *f)
{
    int s;
    do
        s = flock(f->fd, LOCK_EX | LOCK_NB);
    while (s != 0 && errno == EINTR);
    if (s == 0)
        return PLAT_OK;
    return errno == EWOULDBLOCK ? PLAT_EBUSY : from_errno(errno);
}

int plat_unlock(PlatFile *f)
{
    int st = flush_buffer(f);
    if (flock(f->fd, LOCK_UN) != 0 && st == PLAT_OK)
        st = from_errno(errno);
    return st;
}

int plat_file_identity(PlatFile *f, PlatIdentity *id, bool *linked)
{
    struct stat st;
    if (fstat(f->fd, &st) != 0)
        return from_errno(errno);
    id->a = static_cast<uint64_t>(st.st_dev);
    id->b = static_cast<uint64_t>(st.st_ino);
    *linked = st.st_nlink > 0;
    return PLAT_OK;
}

int plat_names_with_prefix(const char *given, const char *prefix,
                           std::vector<std::string> &out)
{
    HostPath host(given);
    std::string dir = dir_of_prefix(host.c_str());
    std::string real = dir.empty() ? std::string(".") : resolve(dir.c_str());
    DIR *dp = opendir(real.c_str());
    if (!dp)
        return from_errno(errno);
    size_t plen = std::strlen(prefix);
    while (struct dirent *de = readdir(dp))
        if (std::strncmp(de->d_name, prefix, plen) == 0)
            out.push_back(de->d_name);
    closedir(dp);
    return PLAT_OK;
}

long plat_process_id(void)
{
    return static_cast<long>(getpid());
}

void plat_sleep_ms(int ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// ---- Clock -----------------------------------------------------------------------

int64_t plat_now(void)
{
    return static_cast<int64_t>(std::time(nullptr));
}

void plat_local_time(int64_t t, PlatTime *out)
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
