/*
 * Holds one open file under an exclusive lock from construction until release(), which the
 * destructor calls too. append() writes through that same opening, so it must come before
 * release().
 */
#include "held_lock.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include "host/host.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace th {

#ifndef _WIN32

HeldLock::HeldLock(const std::string &path)
    : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) // not the programs' to hold
{
    EXPECT_GE(fd_, 0) << path;
    // Without LOCK_NB this waits until any other holder lets go.
    EXPECT_EQ(flock(fd_, LOCK_EX), 0);
}

bool HeldLock::append(const std::string &bytes)
{
    return lseek(fd_, 0, SEEK_END) >= 0 &&
           write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void HeldLock::release()
{
    if (fd_ >= 0)
        close(fd_);
    // Makes a second release(), such as the destructor's, do nothing.
    fd_ = -1;
}

#else

HeldLock::HeldLock(const std::string &path)
{
    host::Host &h = host::system_host();
    EXPECT_TRUE(h.open(path, host::Open::Update, &f_).ok()) << path;
    // EXPECT_TRUE does not leave the constructor, so a failed open arrives here with a null `f_`.
    if (f_) {
        EXPECT_TRUE(h.lock(f_).ok()) << path;
    }
}

bool HeldLock::append(const std::string &bytes)
{
    host::Host &h = host::system_host();
    host::Info info;
    return f_ && h.info(f_, &info).ok() && h.seek(f_, info.size).ok() &&
           h.write(f_, bytes.data(), bytes.size()).ok();
}

void HeldLock::release()
{
    if (f_)
        (void)host::system_host().close(
            f_); // the test's own lock: nothing checked rides on its close
    f_ = nullptr;
}

#endif

} // namespace th
