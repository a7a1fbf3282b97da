// A library preloaded into the real programs that counts the syncs they ask
// of the kernel (fsync, fdatasync, syncfs) and, at exit, appends
// "fsync N fdatasync N syncfs N" to the file $MORV_SYNC_COUNT. What the
// fault host cannot see: how the host's backend keeps its promises.
//
// Written without the C++ library and without sanitizers: it runs inside the
// program under test, ahead of everything else.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

using sync_fn = int (*)(int);

long counts[3];

sync_fn next(const char *name)
{
    return reinterpret_cast<sync_fn>(dlsym(RTLD_NEXT, name));
}

int counted(int which, const char *name, int fd)
{
    static sync_fn real[3];
    if (!real[which])
        real[which] = next(name);
    __atomic_add_fetch(&counts[which], 1, __ATOMIC_RELAXED);
    return real[which](fd);
}

__attribute__((destructor)) void report()
{
    const char *path = getenv("MORV_SYNC_COUNT");
    if (!path)
        return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    char line[128];
    int n = snprintf(line, sizeof line, "fsync %ld fdatasync %ld syncfs %ld\n", counts[0],
                     counts[1], counts[2]);
    if (n > 0 && write(fd, line, static_cast<size_t>(n)) < 0) {
        // nothing to be done: the test sees no line
    }
    close(fd);
}

} // namespace

extern "C" {
int fsync(int fd)
{
    return counted(0, "fsync", fd);
}
int fdatasync(int fd)
{
    return counted(1, "fdatasync", fd);
}
int syncfs(int fd)
{
    return counted(2, "syncfs", fd);
}
}
