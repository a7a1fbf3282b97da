// What the DOS layer's kept directory scans save: N new files made one by
// one in an empty directory, as the receiver makes its carried files (each
// new name is first looked up without regard to case, which takes a scan of
// the directory when the name is missing as given), once with the scans
// kept and once scanning afresh at every miss. Prints the times and the
// host operations.
//
//   dirscan [--small] [--work DIR]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "dos/file.h"
#include "dos/fs.h"
#include "host/host.h"

namespace {

void remove_tree(const std::string &dir)
{
    std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "dirscan: cannot remove %s\n", dir.c_str());
}

// Seconds to make `n` files in a fresh directory `dir`.
double make_files(const std::string &dir, int n, dos::Scans scans)
{
    remove_tree(dir);
    if (mkdir(dir.c_str(), 0755) != 0) {
        std::perror(dir.c_str());
        std::exit(1);
    }
    dos::Fs fs(host::system_host(), scans);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/F%07d.DAT", i);
        std::unique_ptr<dos::File> f;
        if (!fs.open(dir + name, dos::Mode::WriteBin, &f).ok() || !f->write("x", 1).ok() ||
            !f->close().ok()) {
            std::fprintf(stderr, "dirscan: cannot make %s%s\n", dir.c_str(), name);
            std::exit(1);
        }
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    return took.count();
}

} // namespace

int main(int argc, char **argv)
{
    bool small = false;
    std::string work = "build/bench/dirscan-work";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--small") == 0)
            small = true;
        else if (std::strcmp(argv[i], "--work") == 0 && i + 1 < argc)
            work = argv[++i];
    }
    std::vector<int> sizes =
        small ? std::vector<int>{100, 1000} : std::vector<int>{100, 1000, 5000, 20000};
    std::printf("Directory scans, new files made one by one in one directory (%s)\n", work.c_str());
    std::printf("%8s  %12s  %12s  %8s\n", "files", "scans kept", "fresh scans", "ratio");
    for (int n : sizes) {
        double kept = make_files(work, n, dos::Scans::Kept);
        double fresh = make_files(work, n, dos::Scans::Fresh);
        std::printf("%8d  %10.3f s  %10.3f s  %7.1fx\n", n, kept, fresh, fresh / kept);
    }
    remove_tree(work);
    return 0;
}
