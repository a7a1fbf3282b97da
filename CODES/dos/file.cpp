#include "dos/file.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace dos {

namespace {

constexpr unsigned char CTRL_Z = 0x1A;

// In the order of dos::Mode.
constexpr ModeTraits MODE_TRAITS[] = {
    {host::Open::Read, true, false},            // ReadText
    {host::Open::Read, false, false},           // ReadBin
    {host::Open::Append, true, true},           // AppendText
    {host::Open::Append, false, true},          // AppendBin
    {host::Open::AppendExclusive, false, true}, // AppendBinExclusive
    {host::Open::Truncate, false, true},        // WriteBin
    {host::Open::Update, false, true},          // UpdateBin
};
static_assert(sizeof MODE_TRAITS / sizeof MODE_TRAITS[0] ==
                  static_cast<size_t>(Mode::UpdateBin) + 1,
              "one row per mode");

} // namespace

const ModeTraits &traits_of(Mode mode)
{
    return MODE_TRAITS[static_cast<size_t>(mode)];
}

File::File(host::Host &h, host::File *f, Mode mode, std::string host_path)
    : host_(h), file_(f), text_(traits_of(mode).text), writing_(traits_of(mode).writing),
      path_(std::move(host_path))
{
}

File::~File()
{
    if (file_)
        (void)close(); // an early return: whoever needed the outcome called close()
}

char *File::buffer(size_t need)
{
    if (cap_ >= need)
        return buf_.get();
    size_t cap = cap_ ? cap_ : FIRST_BUFFER;
    while (cap < need)
        cap *= 2;
    cap = std::min(cap, BUFFER);
    // Not make_unique, which would zero the bytes that reads fill anyway.
    std::unique_ptr<char[]> grown(new char[cap]);
    if (len_)
        std::memcpy(grown.get(), buf_.get(), len_);
    buf_ = std::move(grown);
    cap_ = cap;
    return buf_.get();
}

Status File::fail(const Status &s)
{
    if (err_.ok())
        err_ = s;
    return s;
}

Status File::flush_buffer()
{
    if (!writing_ || len_ == 0)
        return err_;
    Status s = host_.write(file_, buf_.get(), len_);
    len_ = 0;
    if (!s.ok())
        return fail(s);
    return err_;
}

// Refills the read buffer; false at the end of the file or on an error.
bool File::refill()
{
    if (at_end_)
        return false;
    // A buffer that a read filled grows for the next one.
    size_t want = len_ == cap_ ? std::min(2 * cap_, BUFFER) : cap_;
    char *into = buffer(std::max(want, FIRST_BUFFER));
    size_t got = 0;
    Status s = host_.read(file_, into, cap_, &got);
    pos_ = 0;
    len_ = got;
    if (!s.ok()) {
        (void)fail(s); // kept for error(): a line read has only its bool
        at_end_ = true;
        len_ = 0;
        return false;
    }
    if (got == 0) {
        at_end_ = true;
        return false;
    }
    return true;
}

// The next character of a file read in text mode, or -1 at its end.
int File::text_getc()
{
    for (;;) {
        if (pos_ >= len_ && !refill())
            return -1;
        unsigned char c = static_cast<unsigned char>(buf_[pos_++]);
        if (c == '\r')
            continue;
        if (c == CTRL_Z) {
            at_end_ = true;
            pos_ = len_;
            return -1;
        }
        return c;
    }
}

Status File::buffered_write(const char *p, size_t n)
{
    if (n == 0)
        return Status{};
    if (len_ + n > BUFFER) {
        Status s = flush_buffer();
        if (!s.ok())
            return s;
    }
    if (n >= BUFFER) {
        Status s = host_.write(file_, p, n);
        return s.ok() ? s : fail(s);
    }
    std::memcpy(buffer(len_ + n) + len_, p, n);
    len_ += n;
    return Status{};
}

Status File::read(void *buf, size_t n, size_t *got)
{
    char *out = static_cast<char *>(buf);
    *got = 0;
    if (writing_) {
        // The buffer belongs to output here; reads go straight to the host.
        Status s = flush_buffer();
        if (!s.ok())
            return s;
        s = host_.read(file_, out, n, got);
        return s.ok() ? s : fail(s);
    }
    if (text_) {
        while (*got < n) {
            int c = text_getc();
            if (c < 0)
                break;
            out[(*got)++] = static_cast<char>(c);
        }
        return *got == 0 ? err_ : Status{};
    }
    while (*got < n) {
        if (pos_ >= len_) {
            // Large reads go around the buffer.
            if (n - *got >= BUFFER && !at_end_) {
                size_t more = 0;
                Status s = host_.read(file_, out + *got, n - *got, &more);
                *got += more;
                if (!s.ok()) {
                    at_end_ = true;
                    return fail(s);
                }
                if (*got < n)
                    at_end_ = true;
                break;
            }
            if (!refill())
                break;
        }
        size_t take = std::min(n - *got, len_ - pos_);
        std::memcpy(out + *got, buf_.get() + pos_, take);
        pos_ += take;
        *got += take;
    }
    // A read that met an error says so, whatever it got before it.
    return err_;
}

// The next character of the file in its mode, or -1 at its end.
int File::getc()
{
    if (text_)
        return text_getc();
    char ch;
    size_t got = 0;
    return read(&ch, 1, &got).ok() && got == 1 ? static_cast<unsigned char>(ch) : -1;
}

bool File::read_line(std::string *line, size_t max_chars)
{
    line->clear();
    while (line->size() < max_chars) {
        int c = getc();
        if (c < 0)
            break;
        line->push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    return !line->empty();
}

Status File::write(const void *buf, size_t n)
{
    if (!err_.ok())
        return err_;
    const char *p = static_cast<const char *>(buf);
    if (!text_)
        return buffered_write(p, n);
    size_t start = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != '\n')
            continue;
        Status s = buffered_write(p + start, i - start);
        if (s.ok())
            s = buffered_write("\r\n", 2);
        if (!s.ok())
            return s;
        start = i + 1;
    }
    return buffered_write(p + start, n - start);
}

Status File::printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    Status s = vprintf(fmt, ap);
    va_end(ap);
    return s;
}

Status File::vprintf(const char *fmt, va_list ap)
{
    // Most lines fit at the first try; a longer one is made again at its size.
    constexpr size_t FIRST_TRY = 512;
    std::string text(FIRST_TRY, '\0');
    va_list again;
    va_copy(again, ap);
    int need = std::vsnprintf(&text[0], text.size(), fmt, ap);
    if (need >= 0 && static_cast<size_t>(need) >= text.size()) {
        text.resize(static_cast<size_t>(need) + 1);
        need = std::vsnprintf(&text[0], text.size(), fmt, again);
    }
    va_end(again);
    if (need < 0)
        return fail(Status::of(host::Error::Invalid));
    return write(text.data(), static_cast<size_t>(need));
}

Status File::flush()
{
    Status s = flush_buffer();
    if (s.ok() && writing_) {
        // A file kept open after its bytes went (a delivered file waiting
        // for its batch's sync) holds no buffer meanwhile.
        buf_.reset();
        cap_ = 0;
    }
    return s;
}

Status File::sync()
{
    Status s = flush_buffer();
    if (!s.ok())
        return s;
    s = host_.sync(file_);
    return s.ok() ? s : fail(s);
}

Status File::seek(int64_t offset)
{
    Status s = flush_buffer();
    if (!s.ok())
        return s;
    s = host_.seek(file_, offset);
    if (!s.ok())
        return s;
    pos_ = len_ = 0;
    at_end_ = false;
    return Status{};
}

Status File::size(int64_t *out)
{
    host::Info info;
    Status s = flushed_info(&info);
    if (s.ok())
        *out = info.size;
    return s;
}

// What the host says of the file once what is buffered has gone to it.
Status File::flushed_info(host::Info *info)
{
    Status s = flush_buffer();
    return s.ok() ? host_.info(file_, info) : s;
}

Status File::truncate(int64_t length)
{
    // Buffered bytes go out first, so that a cut beyond them keeps them; a
    // flush that fails (after a failed write they lie past the cut anyway)
    // must not stop the repair, and whatever it left in the buffer is dropped.
    (void)flush_buffer(); // as said above: the repair goes on
    len_ = 0;
    Status s = host_.truncate(file_, length);
    if (!s.ok())
        return s;
    err_ = Status{};
    return Status{};
}

Status File::lock()
{
    return host_.lock(file_);
}

Status File::unlock()
{
    Status s = flush_buffer();
    Status u = host_.unlock(file_);
    return s.ok() ? u : s;
}

Status File::reveal()
{
    Status s = host_.set_hidden(file_, false);
    return s.ok() ? s : fail(s);
}

Status File::identity(host::Identity *id, bool *linked)
{
    host::Info info;
    Status s = host_.info(file_, &info);
    if (s.ok()) {
        *id = info.id;
        *linked = info.links > 0;
    }
    return s;
}

Status File::stamp(Stamp *out)
{
    host::Info info;
    Status s = flushed_info(&info);
    if (s.ok())
        *out = stamp_of(info);
    return s;
}

File::Copy File::copy_to(File *to, int64_t n)
{
    return copy_watched(to, n, nullptr);
}

File::Copy File::copy_to(File *to, int64_t n, const host::CopyWatch &watch)
{
    return copy_watched(to, n, &watch);
}

Status File::write_at(int64_t offset, const void *buf, size_t n)
{
    Status s = flush_buffer();
    if (!s.ok())
        return s;
    s = host_.write_at(file_, offset, buf, n);
    return s.ok() ? s : fail(s);
}

File::Copy File::copy_watched(File *to, int64_t n, const host::CopyWatch *watch)
{
    Copy r;
    if (!(r.write_error = to->flush_buffer()).ok())
        return r;
    // Bytes this file already holds go first.
    if (pos_ < len_ && n > 0) {
        size_t take = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(len_ - pos_)));
        if (watch)
            (*watch)(buf_.get() + pos_, take);
        Status s = host_.write(to->file_, buf_.get() + pos_, take);
        if (!s.ok()) {
            r.write_error = to->fail(s);
            return r;
        }
        pos_ += take;
        r.copied += static_cast<int64_t>(take);
    }
    if (!err_.ok()) {
        r.read_error = err_;
        return r;
    }
    if (r.copied == n)
        return r;
    if (at_end_) {
        r.ended = true;
        return r;
    }
    int64_t more = 0;
    bool read_side = false;
    Status s = host_.copy(file_, to->file_, n - r.copied, &more, &read_side, watch);
    r.copied += more;
    if (!s.ok()) {
        if (read_side)
            r.read_error = fail(s);
        else
            r.write_error = to->fail(s);
    } else if (r.copied < n) {
        r.ended = true;
        at_end_ = true;
    }
    return r;
}

Status File::close()
{
    if (!file_)
        return Status{};
    Status s = flush_buffer();
    Status c = host_.close(file_);
    file_ = nullptr;
    if (s.ok())
        s = c;
    if (s.ok())
        s = err_;
    return s;
}

} // namespace dos
