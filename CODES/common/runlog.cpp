#include "common/runlog.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "common/calendar.h"

namespace {

enum { BANNER_FIELD = 80 };

} // namespace

host::Status RunLog::open(dos::Fs &fs)
{
    fs_ = &fs;
    return fs.open_own(name_, dos::Mode::AppendText, &file_);
}

void RunLog::banner(const char *format)
{
    std::string line = format_banner(fs_->host(), format, fs_->host().now());
    // A failure stays with the file, and its close says it.
    (void)file_->write(line.data(), line.size());
}

void RunLog::printf(const char *fmt, ...)
{
    if (!file_)
        return;
    va_list ap;
    va_start(ap, fmt);
    (void)file_->vprintf(fmt, ap); // a failure stays with the file, and its close says it
    va_end(ap);
}

host::Status RunLog::flush()
{
    return file_->flush();
}

host::Status RunLog::lock()
{
    return file_->lock();
}

bool RunLog::close()
{
    if (!file_)
        return true;
    host::Status s = file_->close();
    file_.reset();
    if (s.ok())
        return true;
    std::printf("Unable to write %s: %s !\n", name_, fs_->describe(s).c_str());
    return false;
}

std::string format_banner(host::Host &h, const char *format, int64_t t)
{
    host::CalendarTime lt;
    h.local_time(t, &lt);
    std::string out;
    for (const char *p = format; *p; ++p) {
        char piece[40];
        if (p[0] == '%' && p[1] == 'X') {
            std::snprintf(piece, sizeof piece, "%02d:%02d:%02d", lt.hour, lt.min, lt.sec);
            out += piece;
            ++p;
        } else if (p[0] == '%' && p[1] == 'x') {
            std::snprintf(piece, sizeof piece, "%s %s %d, %d", weekday_abbrev(lt.wday),
                          month_abbrev(lt.month), lt.mday, lt.year);
            out += piece;
            ++p;
        } else {
            out += *p;
        }
    }
    if (out.size() > BANNER_FIELD - 1)
        out.resize(BANNER_FIELD - 1);
    return out;
}
