/*
 * Writes a run's log through one dos::File and expands the time marks of its banner. A successful
 * open comes before banner, flush and lock, which need the file; printf and close also accept a
 * log that has none. Failed writes are not reported line by line but come out at close.
 */
#include "common/runlog.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "common/calendar.h"
#include "common/numbers.h"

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
    // Dropped even when the close failed, so a second close returns true and later printf calls
    // write nothing.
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
        // A % before another character or at the end is copied as it stands.
        if (p[0] == '%' && p[1] == 'X') {
            out += zero_padded(lt.hour, 2) + ":" + zero_padded(lt.min, 2) + ":" +
                   zero_padded(lt.sec, 2);
            ++p;
        } else if (p[0] == '%' && p[1] == 'x') {
            out += std::string(weekday_abbrev(lt.wday)) + " " + month_abbrev(lt.month) + " " +
                   std::to_string(lt.mday) + ", " + std::to_string(lt.year);
            ++p;
        } else {
            out += *p;
        }
    }
    // One place of the 80 is held back: a 90-character banner keeps its first 79.
    if (out.size() > BANNER_FIELD - 1)
        out.resize(BANNER_FIELD - 1);
    return out;
}
