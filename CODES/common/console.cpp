/*
 * Flushes standard output and also catches failures of earlier prints.
 */
#include "common/console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool finish_console(const char *program)
{
    // Cleared so an earlier failure shows no stale reason.
    errno = 0;
    bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written)
        std::fprintf(stderr, "%s: unable to write to the console: %s\n", program,
                     errno ? std::strerror(errno) : "write error");
    return written;
}
