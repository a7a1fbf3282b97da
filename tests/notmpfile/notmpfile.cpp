// A library preloaded into the real programs that makes the file system
// answer every open for an unnamed file (O_TMPFILE) as one that makes none
// does: with the error number $MORV_NO_TMPFILE_ERRNO (EOPNOTSUPP unless it
// says otherwise; an old kernel says EISDIR), creating the file
// $MORV_NO_TMPFILE_MARK, when set, to show that it did. Every other open
// goes on.
//
// Written without the C++ library and without sanitizers: it runs inside the
// program under test, ahead of everything else.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using open_fn = int (*)(const char *, int, ...);

open_fn real(const char *name)
{
    static open_fn real_open, real_open64;
    open_fn &fn = name[4] == '6' ? real_open64 : real_open;
    if (!fn)
        fn = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, name));
    return fn;
}

bool unnamed(int flags)
{
    return (flags & O_TMPFILE) == O_TMPFILE;
}

int refused()
{
    const char *mark = getenv("MORV_NO_TMPFILE_MARK");
    if (mark) {
        int fd = real("open")(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
    const char *e = getenv("MORV_NO_TMPFILE_ERRNO");
    errno = e ? atoi(e) : EOPNOTSUPP;
    return -1;
}

int opened(const char *name, const char *path, int flags, va_list ap)
{
    if (unnamed(flags))
        return refused();
    // A mode comes with O_CREAT only (and O_TMPFILE, refused above).
    mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    return real(name)(path, flags, mode);
}

} // namespace

extern "C" {
int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = opened("open", path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int fd = opened("open64", path, flags, ap);
    va_end(ap);
    return fd;
}
}
