// Three ways to deliver many small files durably into one directory, to
// choose how the receiver should do it:
//   a  a hidden temporary name in the directory, the batch synced, renamed
//      (two directory entries per file: what the receiver does today);
//   b  a temporary name in a hidden directory of its own on the same file
//      system, renamed into the directory (one insertion there per file);
//   c  an unnamed file (O_TMPFILE), kept open until the batch is synced,
//      then linked under its name (one entry per file, no leftovers).
// Build: g++ -O2 -o one_entry one_entry.cpp
// Run:   ./one_entry a|b|c DIR FILES [BATCH [nosync]]   (DIR must not exist)
//
// Measured 2026-12-26 on this machine's ext4 (shared, so wall time is noisy;
// the system time is the steadier figure), 10,000 files of 1 KiB, batches
// of 1,024, five runs each, medians:
//   with the syncs    a 937 ms wall, 723 ms system   b 894 / 642   c 742 / 511
//   without the syncs a 775 ms wall, 759 ms system   b 707 / 689   c 532 / 520
// So c takes about 30% less system time than a, b about 8%.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static char buf[1024];
static void die(const char *w)
{
    perror(w);
    std::exit(1);
}

static bool nosync;
static void batch_sync(int dfd)
{
    if (!nosync && syncfs(dfd) != 0)
        die("syncfs");
}

// (a) and (b): each file under a temporary name in `temps`, the batch
// synced, renamed into `in`, `in` synced.
static void renamed(const std::string &in, const std::string &temps, int n, int batch)
{
    int dfd = open(in.c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<std::pair<std::string, std::string>> w;
    for (int i = 0; i < n; ++i) {
        std::string t = temps + "/.tmp-" + std::to_string(i),
                    f = in + "/F" + std::to_string(i) + ".DAT";
        int fd = open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0)
            die("open");
        if (write(fd, buf, sizeof buf) != (ssize_t)sizeof buf)
            die("write");
        close(fd);
        w.push_back({t, f});
        if ((int)w.size() == batch || i == n - 1) {
            batch_sync(dfd);
            for (auto &p : w)
                if (rename(p.first.c_str(), p.second.c_str()) != 0)
                    die("rename");
            fsync(dfd);
            w.clear();
        }
    }
    close(dfd);
}

// (a) hidden temporary names in the inbound directory itself
static void way_a(const std::string &in, int n, int batch)
{
    renamed(in, in, n, batch);
}

// (b) temporary names in a hidden directory of its own
static void way_b(const std::string &in, int n, int batch)
{
    std::string hd = in + "/.tmpdir";
    mkdir(hd.c_str(), 0700);
    renamed(in, hd, n, batch);
}

// (c) O_TMPFILE, kept open until the batch is synced, then linkat
static void way_c(const std::string &in, int n, int batch)
{
    int dfd = open(in.c_str(), O_RDONLY | O_DIRECTORY);
    std::vector<std::pair<int, std::string>> w;
    for (int i = 0; i < n; ++i) {
        std::string f = in + "/F" + std::to_string(i) + ".DAT";
        int fd = open(in.c_str(), O_WRONLY | O_TMPFILE, 0644);
        if (fd < 0)
            die("open c");
        if (write(fd, buf, sizeof buf) != (ssize_t)sizeof buf)
            die("write");
        w.push_back({fd, f});
        if ((int)w.size() == batch || i == n - 1) {
            batch_sync(dfd);
            for (auto &p : w) {
                std::string proc = "/proc/self/fd/" + std::to_string(p.first);
                if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, p.second.c_str(), AT_SYMLINK_FOLLOW) !=
                    0)
                    die("linkat");
                close(p.first);
            }
            fsync(dfd);
            w.clear();
        }
    }
    close(dfd);
}

int main(int argc, char **argv)
{
    if (argc < 4)
        return 2;
    char way = argv[1][0];
    std::string dir = argv[2];
    int n = std::atoi(argv[3]);
    int batch = argc > 4 ? std::atoi(argv[4]) : 1024;
    nosync = argc > 5;
    mkdir(dir.c_str(), 0755);
    memset(buf, 'x', sizeof buf);
    auto t0 = std::chrono::steady_clock::now();
    if (way == 'a')
        way_a(dir, n, batch);
    else if (way == 'b')
        way_b(dir, n, batch);
    else
        way_c(dir, n, batch);
    auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    std::printf("%c %d files: wall %.1f ms  sys %.1f ms  user %.1f ms\n", way, n, ms,
                ru.ru_stime.tv_sec * 1e3 + ru.ru_stime.tv_usec / 1e3,
                ru.ru_utime.tv_sec * 1e3 + ru.ru_utime.tv_usec / 1e3);
}
