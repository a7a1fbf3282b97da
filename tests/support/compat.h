// The few calls of the C library that POSIX and Windows spell differently,
// for the tests: the environment, a pause, the process's number.
#ifndef MORV_SUPPORT_COMPAT_H
#define MORV_SUPPORT_COMPAT_H

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace th {

// Sets (or, with unset_env, removes) a variable of this process's
// environment.
inline void set_env(const std::string &name, const std::string &value)
{
#ifdef _WIN32
    _putenv_s(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void unset_env(const std::string &name)
{
#ifdef _WIN32
    _putenv_s(name.c_str(), ""); // an empty value removes it
#else
    unsetenv(name.c_str());
#endif
}

// Has the C library read TZ again.
inline void reset_time_zone()
{
#ifdef _WIN32
    _tzset();
#else
    tzset();
#endif
}

inline void sleep_us(long long us)
{
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

inline long process_number()
{
#ifdef _WIN32
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

} // namespace th

#endif
