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

// The next open: open64, which takes every file whatever its size (the
// same function as open where offsets are 64 bits).
open_fn real()
{
    static open_fn fn;
    if (!fn)
        fn = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open64"));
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
        int fd = real()(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
    }
    const char *e = getenv("MORV_NO_TMPFILE_ERRNO");
    errno = e ? atoi(e) : EOPNOTSUPP;
    return -1;
}

} // namespace

extern "C" {
int open(const char *path, int flags, ...)
{
    if (unnamed(flags))
        return refused();
    // A mode comes with O_CREAT only (and O_TMPFILE, refused above).
    mode_t mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }
    return real()(path, flags, mode);
}

int open64(const char *path, int flags, ...) __attribute__((alias("open")));
}
