// What every backend shares: the words for the layer's errors, UTC's
// calendar, and the buffered copy and the file-by-file sync a backend may do
// better.
#include "host/host.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace host {

namespace {

// One block for copies that are not done inside the kernel. A mebibyte
// takes about a fifth off a large copy through 256 KiB blocks (a quarter
// of the calls); much larger blocks were slower, as the block leaves the
// cache between the read, a watcher and the write.
constexpr size_t COPY_BLOCK = 1024 * 1024;

} // namespace

CalendarTime utc_time(int64_t t)
{
    // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
    int64_t days = t / 86400, secs = t % 86400;
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    CalendarTime out;
    out.year = static_cast<int>(yoe + era * 400 + (m <= 2));
    out.month = static_cast<int>(m);
    out.mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    out.wday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    out.hour = static_cast<int>(secs / 3600);
    out.min = static_cast<int>(secs / 60 % 60);
    out.sec = static_cast<int>(secs % 60);
    return out;
}

const char *error_text(Error e)
{
    switch (e) {
    case Error::None:
        return "no error";
    case Error::NotFound:
        return "no such file or directory";
    case Error::Access:
        return "access denied";
    case Error::NoSpace:
        return "disk full";
    case Error::TooBig:
        return "file too large";
    case Error::Io:
        return "input/output error";
    case Error::Exists:
        return "file exists";
    case Error::NotFile:
        return "not an ordinary file";
    case Error::Invalid:
        return "invalid request";
    case Error::Busy:
        return "locked by another program";
    case Error::Other:
        return "system error";
    }
    return "system error";
}

std::string Host::describe(const Status &s)
{
    return error_text(s.error);
}

Status Host::set_hidden(File *, bool)
{
    return Status{};
}

Status Host::sync_open(const std::vector<File *> &files)
{
    for (File *f : files) {
        Status s = sync(f);
        if (!s.ok())
            return s;
    }
    return Status{};
}

Status Host::create_unnamed(const std::string &, File **out)
{
    *out = nullptr;
    return Status::of(Error::Invalid);
}

Status Host::link_unnamed(File *, const std::string &)
{
    return Status::of(Error::Invalid);
}

Status Host::rename_open(File *, const std::string &from, const std::string &to)
{
    return rename(from, to);
}

Status Host::copy(File *from, File *to, int64_t n, int64_t *copied, bool *read_side,
                  const CopyWatch *watch)
{
    *copied = 0;
    *read_side = false;
    // Not zeroed: every byte is read into before it is used.
    std::unique_ptr<char[]> block(new char[static_cast<size_t>(std::min<int64_t>(n, COPY_BLOCK))]);
    while (*copied < n) {
        size_t want = static_cast<size_t>(std::min<int64_t>(n - *copied, COPY_BLOCK));
        size_t got = 0;
        Status s = read(from, block.get(), want, &got);
        if (!s.ok()) {
            *read_side = true;
            return s;
        }
        if (got > 0) {
            if (watch)
                (*watch)(block.get(), got);
            s = write(to, block.get(), got);
            if (!s.ok())
                return s;
            *copied += static_cast<int64_t>(got);
        }
        if (got < want) {
            *read_side = true; // the source ended first
            return Status{};
        }
    }
    return Status{};
}

Status Host::write_at(File *, int64_t, const void *, size_t)
{
    return Status::of(Error::Invalid);
}

Status Host::sync_all(const std::vector<std::string> &files, const std::vector<std::string> &dirs)
{
    for (const std::string &path : files) {
        File *f;
        Status s = open(path, Open::Read, &f);
        if (s.not_found())
            continue;
        if (s.ok()) {
            s = sync(f);
            Status c = close(f);
            if (s.ok())
                s = c;
        }
        if (!s.ok())
            return s;
    }
    for (const std::string &d : dirs) {
        Status s = sync_dir(d);
        if (!s.ok())
            return s;
    }
    return Status{};
}

} // namespace host
