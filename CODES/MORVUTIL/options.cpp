/*
 * Steps through the arguments with one index: flag() and valued() move it only on a match, so a
 * parser tries them first, then bad_option(), and take() last.
 */
#include "MORVUTIL/options.h"

#include <cstring>

void Options::skip_end_of_options()
{
    if (!options_end_ && at_ < args_.size() && args_[at_] == "--") {
        options_end_ = true;
        ++at_;
    }
}

bool Options::flag(const char *name)
{
    skip_end_of_options();
    if (options_end_ || !more() || args_[at_] != name)
        return false;
    ++at_;
    return true;
}

bool Options::valued(const char *name, std::string *value)
{
    skip_end_of_options();
    if (options_end_ || !more())
        return false;
    const std::string &a = args_[at_];
    size_t n = std::strlen(name);
    if (a == name) {
        // The next argument is the value whatever it looks like, even one with a leading dash.
        ++at_;
        *value = more() ? args_[at_++] : std::string();
        return true;
    }
    if (a.compare(0, n, name) == 0 && a.size() > n && a[n] == '=') {
        *value = a.substr(n + 1);
        ++at_;
        return true;
    }
    return false;
}

bool Options::bad_option(std::string *what)
{
    skip_end_of_options();
    if (options_end_ || !more())
        return false;
    const std::string &a = args_[at_];
    // A lone "-" is an argument, not an option.
    if (a.size() < 2 || a[0] != '-')
        return false;
    *what = "no option " + a;
    return true;
}

bool parse_number(const std::string &text, long low, long high, long *out)
{
    // Nine digits at most, so `v` cannot overflow even a 32-bit long: the largest is 999999999.
    // Leading zeros pass, and "007" gives 7.
    if (text.empty() || text.size() > 9)
        return false;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high)
        return false;
    *out = v;
    return true;
}
