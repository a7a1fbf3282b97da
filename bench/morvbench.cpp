// morvbench: times morvsnd and morvrcv against the host's own copy tools,
// measured side by side in the same run, and prints one table.
//
//   morvbench --snd PATH --rcv PATH [--small] [--work DIR] [--runs N] [--keep]
//
// Every figure is the median of N timed runs (after one untimed warm-up),
// program and baseline taking turns. Inputs are rebuilt between runs, outside
// the timed region: the sender deletes its spool and the receiver removes the
// packet file it was given. Inputs are hard links to master copies, so they
// stay in the page cache; sync() runs before every timed run, so no run pays
// for another's dirty data.
//
// The programs make their output durable (syncfs) in batches; the baselines
// do not. The "+syncfs" column repeats each baseline followed by one syncfs()
// of the output's file system, to show what durability costs on this disk;
// one extra run of each program under strace shows its time inside syncfs().
// For the many-small-files case, work-alike references (cat and rm of the
// spool; tar -xf making one file per packet) show what the same file-system
// work costs the host's own tools.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "builders.h"
#include "files.h"

namespace {

constexpr int64_t KIB = 1024;
constexpr int64_t MIB = 1024 * KIB;
constexpr int64_t GIB = 1024 * MIB;
constexpr int64_t SMALL_FILE = 1 * KIB;
constexpr int64_t PACKET_OVERHEAD = 24 + 49;

struct Sizes {
    int64_t big;          // the one large file
    int files;            // the many-small-files case
    int files2;           // ... and its double, for growth
    int alias_headers;    // headers routed through the alias list
    int alias_lines;      // lines in the alias list
    int64_t mem_small;    // peak memory: small file
    int64_t mem_big;      // peak memory: large file
};

const Sizes FULL = {1 * GIB, 10000, 20000, 1000, 1000, 1 * MIB, 1 * GIB};
const Sizes SMALL = {8 * MIB, 500, 1000, 100, 100, 1 * MIB, 8 * MIB};

struct Options {
    std::string snd, rcv, work;
    bool small = false;
    bool keep = false;
    int runs = 5;
};

Options g_opt;
Sizes g_size;
bool g_failed = false;

[[noreturn]] void die(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "morvbench: %s %s: %s\n", what, detail.c_str(), std::strerror(errno));
    std::exit(2);
}

// ---- Files -----------------------------------------------------------------------

std::string path_of(const std::string &dir, const std::string &name)
{
    return dir + "/" + name;
}

// Empties a directory, keeping it.
void clear_dir(const std::string &dir)
{
    th::remove_tree(dir);
    th::make_dir(dir);
}

// Names in a directory (not . and ..).
int count_entries(const std::string &dir)
{
    return static_cast<int>(th::list_dir(dir).size());
}

void write_all(int fd, const void *data, size_t n, const std::string &path)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            die("cannot write", path);
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// Appends `size` bytes of a repeatable, incompressible pattern to fd.
void write_pattern(int fd, int64_t size, uint64_t seed, const std::string &path)
{
    std::vector<uint64_t> block(MIB / 8); // above malloc's mmap threshold: freed for real
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    while (size > 0) {
        for (uint64_t &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        size_t n = static_cast<size_t>(std::min<int64_t>(size, MIB));
        write_all(fd, block.data(), n, path);
        size -= static_cast<int64_t>(n);
    }
}

void write_pattern_file(const std::string &path, int64_t size, uint64_t seed)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        die("cannot create", path);
    write_pattern(fd, size, seed, path);
    close(fd);
}

int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

void link_file(const std::string &from, const std::string &to)
{
    if (link(from.c_str(), to.c_str()) != 0)
        die("cannot link", to);
}

// Reads a file once so that it sits in the page cache.
void warm(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        die("cannot open", path);
    std::vector<char> buf(MIB);
    while (read(fd, buf.data(), buf.size()) > 0) {
    }
    close(fd);
}

void sync_fs_of(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        die("cannot open", dir);
    syncfs(fd);
    close(fd);
}

// ---- Records the programs read ---------------------------------------------------

// A 190-byte stored-message header naming `subject`, from system 1.
std::string fido_header(const std::string &subject, int16_t dest_net, int16_t dest_node)
{
    return th::fido_header(subject, dest_net, dest_node, 1);
}

// Packet header and file record of one packet carrying `size` bytes as `fn`.
std::string packet_head(const std::string &fn, int64_t size)
{
    th::NetHeader h;
    h.tosys = 2;
    h.fromsys = 1;
    h.daten = 0x60000000u;
    h.length = static_cast<uint32_t>(size + 49);
    return th::net_header_bytes(h) + th::morvpkt_bytes(fn, static_cast<int32_t>(size));
}

std::string numbered(char lead, int n, const char *ext)
{
    char name[16];
    std::snprintf(name, sizeof name, "%c%07d.%s", lead, n, ext);
    return name;
}

// ---- Running a program -------------------------------------------------------------

struct Run {
    double secs = 0;     // wall clock, fork to reaped
    double cpu = 0;      // user + system
    long rss_kib = 0;    // peak resident memory (ru_maxrss)
    int status = -1;     // exit status, -1 when killed
};

double seconds(const struct timeval &tv)
{
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs argv in `cwd` with standard output to `out` (appended or emptied; the
// null device when empty) and standard error to the null device.
//
// A child's ru_maxrss counts the pages it inherited until it called exec
// (and with vfork/posix_spawn the parent's whole peak), so the driver, whose
// memory grows with the workloads, does not start the programs itself: it
// execs a fresh copy of itself as a launcher (see launch()), which holds
// almost nothing when it forks, times the run and reports back on a pipe.
Run spawn(const std::vector<std::string> &argv, const std::string &cwd, const std::string &out,
          bool append)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        die("cannot make a pipe for", argv[0]);
    std::string fd_text = std::to_string(fds[1]);
    std::string mode = out.empty() ? "n" : append ? "a" : "w";
    std::vector<std::string> full = {"morvbench", "--launch", fd_text, cwd, out.empty() ? "-" : out,
                                     mode};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char *> args;
    for (const std::string &a : full)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        die("cannot fork for", argv[0]);
    if (pid == 0) {
        fcntl(fds[1], F_SETFD, 0); // the launcher's end stays open across exec
        execv("/proc/self/exe", args.data());
        _exit(127);
    }
    close(fds[1]);
    char report[256] = {0};
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fds[0], report + got, sizeof report - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fds[0]);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR)
            die("cannot wait for", argv[0]);
    Run r;
    if (std::sscanf(report, "%lf %lf %ld %d", &r.secs, &r.cpu, &r.rss_kib, &r.status) != 4) {
        errno = 0;
        die("no report from the launcher of", argv[0]);
    }
    return r;
}

// The launcher: morvbench --launch FD CWD OUT MODE PROGRAM ARGS...
// Forks, runs PROGRAM in CWD with standard output to OUT (MODE a: append,
// w: empty first, n: the null device), waits, and writes "seconds cpu
// maxrss-KiB status" to FD. Uses no heap, so that its child starts small.
int launch(char **argv)
{
    int report = std::atoi(argv[2]);
    const char *cwd = argv[3], *out = argv[4];
    char mode = argv[5][0];
    char **program = argv + 6;
    double t0 = now();
    pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        close(report);
        if (chdir(cwd) != 0)
            _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int o = mode == 'n' ? open("/dev/null", O_WRONLY)
                            : open(out, O_WRONLY | O_CREAT | (mode == 'a' ? O_APPEND : O_TRUNC),
                                   0644);
        int e = open("/dev/null", O_WRONLY);
        if (in < 0 || o < 0 || e < 0)
            _exit(126);
        dup2(in, 0);
        dup2(o, 1);
        dup2(e, 2);
        execvp(program[0], program);
        _exit(127);
    }
    int st = 0;
    struct rusage ru;
    while (wait4(pid, &st, 0, &ru) < 0)
        if (errno != EINTR)
            return 2;
    double secs = now() - t0;
    char line[256];
    int n = std::snprintf(line, sizeof line, "%.9f %.9f %ld %d\n", secs,
                          seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_maxrss,
                          WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    if (write(report, line, static_cast<size_t>(n)) != n)
        return 2;
    return 0;
}

// ---- The test systems ------------------------------------------------------------------

// Directories of one benchmark run, all under the work directory:
//   master/  inputs built once; every run gets hard links to them
//   snd/     the sending BBS: morvsnd.cfg, spool/, net1/ (connected),
//            net2/ (not connected), files/ (large files outside the spool)
//   rcv/     the receiving BBS: morvsnd.cfg, data/networks.dat, in/
//   base/    the baselines' output
struct Dirs {
    std::string work, master, snd, spool, net1, rcv, inbound, base;
};
Dirs g_dir;

void build_systems()
{
    Dirs &d = g_dir;
    d.master = path_of(d.work, "master");
    d.snd = path_of(d.work, "snd");
    d.spool = path_of(d.snd, "spool");
    d.net1 = path_of(d.snd, "net1");
    d.rcv = path_of(d.work, "rcv");
    d.inbound = path_of(d.rcv, "in");
    d.base = path_of(d.work, "base");
    for (const std::string &p : {d.master, d.snd, d.spool, d.net1, path_of(d.snd, "net2"),
                                 path_of(d.snd, "files"), d.rcv, d.inbound,
                                 path_of(d.rcv, "data"), d.base})
        th::make_dir(p);
    th::write_file(path_of(d.snd, "morvsnd.cfg"), "in/\r\nspool/\r\nnet1/\r\nnet2/\r\n");
    th::write_file(path_of(d.net1, "callout.net"), "");
    th::write_file(path_of(d.rcv, "morvsnd.cfg"), "in/\r\n");
    std::string rec(100, '\0');
    std::memcpy(&rec[1], "BENCHNET", 8);
    th::write_file(path_of(path_of(d.rcv, "data"), "networks.dat"), rec);

    // Large files: BIG.DAT (the timed one) and ONE.DAT (peak memory, small).
    std::string files = path_of(d.snd, "files");
    write_pattern_file(path_of(files, "BIG.DAT"), g_size.big, 1);
    write_pattern_file(path_of(files, "ONE.DAT"), g_size.mem_small, 2);
    if (g_size.mem_big != g_size.big)
        write_pattern_file(path_of(files, "HUGE.DAT"), g_size.mem_big, 3);
    auto packet_file = [&](const std::string &name, const std::string &fn, int64_t size,
                           uint64_t seed) {
        std::string path = path_of(d.master, name);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            die("cannot create", path);
        std::string head = packet_head(fn, size);
        write_all(fd, head.data(), head.size(), path);
        write_pattern(fd, size, seed, path);
        close(fd);
    };
    packet_file("pbig.net", "BIG.DAT", g_size.big, 1);
    packet_file("pone.net", "ONE.DAT", g_size.mem_small, 2);
    if (g_size.mem_big != g_size.big)
        packet_file("phuge.net", "HUGE.DAT", g_size.mem_big, 3);

    // Small files F*.DAT with their headers M*.MSG (network 1), and the
    // packet files that carry the first `files` and `files2` of them.
    std::string small = path_of(d.master, "small");
    th::make_dir(small);
    std::string payload(SMALL_FILE, '\0');
    for (int64_t i = 0; i < SMALL_FILE; ++i)
        payload[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    std::string packets;
    int max_files = std::max({g_size.files, g_size.files2, 2 * g_size.alias_headers});
    for (int i = 1; i <= max_files; ++i) {
        std::string f = numbered('F', i, "DAT");
        std::string body = payload;
        std::snprintf(&body[0], 16, "%07d", i); // every file different
        body[7] = '-';
        th::write_file(path_of(small, f), body);
        th::write_file(path_of(small, numbered('M', i, "MSG")), fido_header("spool/" + f, 1, 2));
        // Headers of the alias case: network 2 is not connected.
        th::write_file(path_of(small, numbered('A', i, "MSG")), fido_header("spool/" + f, 2, 500));
        if (i <= g_size.files2) {
            packets += packet_head(f, SMALL_FILE);
            packets += body;
        }
        if (i == g_size.files)
            th::write_file(path_of(d.master, "psmall1.net"), packets);
        if (i == g_size.files2)
            th::write_file(path_of(d.master, "psmall2.net"), packets);
    }
    std::string().swap(packets);
    std::string().swap(payload);

    // Alias lists: the one line that mentions 2/500 comes last.
    for (int lines : {g_size.alias_lines, 2 * g_size.alias_lines}) {
        std::string list;
        for (int i = 1; i < lines; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "4/%d,3/%d,1/%d\r\n", i, i, i);
            list += line;
        }
        list += "2/500,3/9,1/7\r\n";
        th::write_file(path_of(d.master, "alias" + std::to_string(lines) + ".net"), list);
    }
    malloc_trim(0);
    sync();
    for (const std::string &p : {path_of(files, "BIG.DAT"), path_of(d.master, "pbig.net")})
        warm(p);
}

// The spool gets headers `lead`0000001.MSG .. `lead`N.MSG and their files.
void fill_spool(char lead, int n)
{
    clear_dir(g_dir.spool);
    std::string small = path_of(g_dir.master, "small");
    for (int i = 1; i <= n; ++i) {
        std::string f = numbered('F', i, "DAT"), m = numbered(lead, i, "MSG");
        link_file(path_of(small, f), path_of(g_dir.spool, f));
        link_file(path_of(small, m), path_of(g_dir.spool, m));
    }
}

// A spool with one header naming files/`name`.
void spool_one(const std::string &name)
{
    clear_dir(g_dir.spool);
    th::write_file(path_of(g_dir.spool, "M0000001.MSG"), fido_header("files/" + name, 1, 2));
}

void reset_sender()
{
    unlink(path_of(g_dir.net1, "p59.net").c_str());
    unlink(path_of(g_dir.snd, "morvsnd.log").c_str());
}

void reset_receiver(const std::string &packet_master)
{
    clear_dir(g_dir.inbound);
    unlink(path_of(g_dir.rcv, "morvrcv.log").c_str());
    unlink(path_of(g_dir.rcv, "p59.001").c_str());
    link_file(path_of(g_dir.master, packet_master), path_of(g_dir.rcv, "p59.001"));
}

Run run_sender()
{
    return spawn({g_opt.snd}, g_dir.snd, "", false);
}

Run run_receiver()
{
    return spawn({g_opt.rcv, "p59.001", ".0"}, g_dir.rcv, "", false);
}

// What a finished run must have left; a run that did not do its job is no
// figure. Returns an empty string when all is well.
std::string check_sender(const Run &r, int64_t packet_bytes, bool spool_empty)
{
    if (r.status != 0)
        return "morvsnd exited with status " + std::to_string(r.status);
    int64_t got = file_size(path_of(g_dir.net1, "p59.net"));
    if (got != packet_bytes)
        return "net1/p59.net holds " + std::to_string(got) + " bytes, not " +
               std::to_string(packet_bytes);
    if (spool_empty && count_entries(g_dir.spool) != 0)
        return "the spool was not emptied";
    return "";
}

std::string check_receiver(const Run &r, int files, const std::string &one_name, int64_t one_size)
{
    if (r.status != 0)
        return "morvrcv exited with status " + std::to_string(r.status);
    if (count_entries(g_dir.inbound) != files)
        return "the inbound directory holds " + std::to_string(count_entries(g_dir.inbound)) +
               " files, not " + std::to_string(files);
    if (!one_name.empty() && file_size(path_of(g_dir.inbound, one_name)) != one_size)
        return "in/" + one_name + " has the wrong size";
    if (th::exists(path_of(g_dir.rcv, "p59.001")))
        return "the packet file was not removed";
    return "";
}

// ---- Measuring -------------------------------------------------------------------------

struct Samples {
    std::vector<double> secs, cpu;
    long rss_max = 0;
    std::string failure;
    void add(const Run &r)
    {
        secs.push_back(r.secs);
        cpu.push_back(r.cpu);
        rss_max = std::max(rss_max, r.rss_kib);
    }
};

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One timed step: `prepare` rebuilds its inputs (untimed), `run` is timed,
// `check` says what went wrong ("" when nothing).
struct Step {
    std::function<void()> prepare;
    std::function<Run()> run;
    std::function<std::string(const Run &)> check;
};

// Runs the steps in turn, once untimed and then g_opt.runs times.
std::vector<Samples> measure(const std::vector<Step> &steps)
{
    std::vector<Samples> out(steps.size());
    for (int round = 0; round <= g_opt.runs; ++round) {
        for (size_t i = 0; i < steps.size(); ++i) {
            steps[i].prepare();
            sync();
            Run r = steps[i].run();
            std::string bad = steps[i].check ? steps[i].check(r) : "";
            if (!bad.empty() && out[i].failure.empty())
                out[i].failure = bad;
            if (round > 0)
                out[i].add(r);
        }
    }
    return out;
}

// Baseline steps: the host's tool, then (in the second step) the same
// followed by one syncfs() of the output's file system.
Run with_syncfs(const std::function<Run()> &run)
{
    double t0 = now();
    Run r = run();
    sync_fs_of(g_dir.base);
    r.secs = now() - t0;
    return r;
}

std::string base_out()
{
    return path_of(g_dir.base, "out");
}

void reset_base()
{
    unlink(base_out().c_str());
}

std::string check_base(const Run &r, int64_t bytes)
{
    if (r.status != 0)
        return "baseline exited with status " + std::to_string(r.status);
    if (file_size(base_out()) != bytes)
        return "baseline wrote " + std::to_string(file_size(base_out())) + " bytes, not " +
               std::to_string(bytes);
    return "";
}

// ---- Printing ---------------------------------------------------------------------------

std::string fmt_time(double s)
{
    char b[32];
    if (s >= 1)
        std::snprintf(b, sizeof b, "%.3f s", s);
    else
        std::snprintf(b, sizeof b, "%.1f ms", s * 1e3);
    return b;
}

std::string fmt_ratio(double r)
{
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", r);
    return b;
}

std::string human_size(int64_t n)
{
    char b[32];
    if (n >= GIB && n % GIB == 0)
        std::snprintf(b, sizeof b, "%" PRId64 " GiB", n / GIB);
    else if (n >= MIB && n % MIB == 0)
        std::snprintf(b, sizeof b, "%" PRId64 " MiB", n / MIB);
    else
        std::snprintf(b, sizeof b, "%" PRId64 " KiB", n / KIB);
    return b;
}

std::string verdict(bool met)
{
    return met ? "met" : "NOT MET";
}

// figure | program | cpu | baseline | ratio | goal | +syncfs | ratio
void print_row(const std::string &figure, const Samples &prog, const Samples &base,
               const Samples &base_sync, double goal)
{
    double p = median(prog.secs), b = median(base.secs), bs = median(base_sync.secs);
    double ratio = b > 0 ? p / b : 0;
    std::string g = "<= " + fmt_ratio(goal) + " " + verdict(ratio <= goal);
    std::printf("%-34s %10s %10s %10s %6s  %-15s %10s %6s\n", figure.c_str(),
                fmt_time(p).c_str(), fmt_time(median(prog.cpu)).c_str(), fmt_time(b).c_str(),
                fmt_ratio(ratio).c_str(), g.c_str(), fmt_time(bs).c_str(),
                fmt_ratio(bs > 0 ? p / bs : 0).c_str());
}

void report_failures(const std::string &what, const std::vector<Samples> &samples)
{
    for (const Samples &s : samples)
        if (!s.failure.empty()) {
            std::printf("  FAILED (%s): %s\n", what.c_str(), s.failure.c_str());
            g_failed = true;
        }
}

std::string first_line_of(const char *path, const char *key)
{
    FILE *f = std::fopen(path, "r");
    if (!f)
        return "unknown";
    char line[512];
    std::string out = "unknown";
    size_t klen = std::strlen(key);
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, key, klen) == 0) {
            const char *colon = std::strchr(line, ':');
            out = colon ? colon + 1 : line;
            break;
        }
    std::fclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    while (!out.empty() && out.front() == ' ')
        out.erase(out.begin());
    return out;
}

// The file system that holds `dir`: the mount table's type and device for
// the longest mount point above it, and the statfs magic (what stat -f
// reports).
std::string file_system_of(const std::string &dir)
{
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real))
        return "unknown";
    std::string best_type = "unknown", best_dev, best_mnt;
    if (FILE *m = std::fopen("/proc/self/mounts", "r")) {
        char dev[512], mnt[512], type[128];
        while (std::fscanf(m, "%511s %511s %127s %*[^\n]", dev, mnt, type) == 3) {
            std::string mp = mnt;
            size_t len = mp.size();
            bool above = std::strncmp(real, mnt, len) == 0 &&
                         (mp == "/" || real[len] == '\0' || real[len] == '/');
            if (above && len >= best_mnt.size()) {
                best_mnt = mp;
                best_type = type;
                best_dev = dev;
            }
        }
        std::fclose(m);
    }
    struct statfs sf;
    std::string magic = "unknown";
    if (statfs(real, &sf) == 0) {
        switch (static_cast<unsigned long>(sf.f_type)) {
        case 0xEF53:
            magic = "ext2/ext3";
            break;
        case 0x01021994:
            magic = "tmpfs";
            break;
        case 0x58465342:
            magic = "xfs";
            break;
        case 0x9123683E:
            magic = "btrfs";
            break;
        case 0x794C7630:
            magic = "overlayfs";
            break;
        default: {
            char b[32];
            std::snprintf(b, sizeof b, "0x%lx", static_cast<unsigned long>(sf.f_type));
            magic = b;
        }
        }
    }
    return best_type + " (stat -f: " + magic + "; " + best_dev + " on " + best_mnt + ")";
}

void print_header()
{
    cpu_set_t set;
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set)
                                                           : static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    struct utsname u;
    uname(&u);
    long mem_mib = sysconf(_SC_PHYS_PAGES) / 1024 * sysconf(_SC_PAGE_SIZE) / 1024;
    std::printf("morv benchmark, %s size: median of %d timed runs each (after 1 warm-up), "
                "program and baseline taking turns\n",
                g_opt.small ? "SMALL (--small)" : "full", g_opt.runs);
    if (g_opt.small)
        std::printf("          (--small shrinks every size so that CI can run it; its figures keep\n"
                    "          the benchmark working and are not the goals' figures)\n");
    std::printf("machine : %d CPUs (nproc), %s, %ld MiB RAM, %s %s\n", cpus,
                first_line_of("/proc/cpuinfo", "model name").c_str(), mem_mib, u.sysname,
                u.release);
    std::printf("disk    : %s\n", g_dir.work.c_str());
    std::printf("          %s\n", file_system_of(g_dir.work).c_str());
    std::printf("programs: %s, %s\n", g_opt.snd.c_str(), g_opt.rcv.c_str());
    std::printf("ratio   = program / baseline (medians). Both programs make their output durable\n"
                "          in batches of 512 files (an fsync of each file, or one syncfs() per file\n"
                "          system for a batch of 16 or more); the baseline column does not sync,\n"
                "          the '+syncfs' column is the same baseline followed by one syncfs() of\n"
                "          the output's file system, and its ratio is program / that.\n\n");
}

// ---- The figures --------------------------------------------------------------------------

void bench_large()
{
    int64_t big = g_size.big;
    std::string file = path_of(path_of(g_dir.snd, "files"), "BIG.DAT");
    std::string packet = path_of(g_dir.master, "pbig.net");
    auto cat = [file]() { return spawn({"cat", file}, g_dir.base, base_out(), true); };
    auto tail = [packet]() {
        return spawn({"tail", "-c", "+74", packet}, g_dir.base, base_out(), false);
    };
    std::vector<Step> steps = {
        {[] { spool_one("BIG.DAT"); reset_sender(); }, run_sender,
         [big](const Run &r) { return check_sender(r, big + PACKET_OVERHEAD, true); }},
        {reset_base, cat, [big](const Run &r) { return check_base(r, big); }},
        {reset_base, [cat] { return with_syncfs(cat); },
         [big](const Run &r) { return check_base(r, big); }},
        {[] { reset_receiver("pbig.net"); }, run_receiver,
         [big](const Run &r) { return check_receiver(r, 1, "BIG.DAT", big); }},
        {reset_base, tail, [big](const Run &r) { return check_base(r, big); }},
        {reset_base, [tail] { return with_syncfs(tail); },
         [big](const Run &r) { return check_base(r, big); }},
    };
    std::vector<Samples> s = measure(steps);
    std::string size = human_size(big);
    print_row("morvsnd, one " + size + " file", s[0], s[1], s[2], 1.0);
    std::printf("%-34s   baseline: cat FILE >> OUT (page cache warm)\n", "");
    print_row("morvrcv, one " + size + " payload", s[3], s[4], s[5], 1.0);
    std::printf("%-34s   baseline: tail -c +74 PACKET > OUT\n", "");
    report_failures("large file", s);
}

// The many-small-files steps for n files: sender, receiver, cat, cat +
// syncfs, and the work-alike references (the same files carried by the
// host's tools doing the same file-system work, without logs or syncs: cat
// and rm of the spool; tar -xf making one file per packet).
std::vector<Step> small_steps(int n, bool *have_tar)
{
    int64_t packets = n * (SMALL_FILE + PACKET_OVERHEAD);
    std::string pkt = n == g_size.files ? "psmall1.net" : "psmall2.net";
    std::string small = path_of(g_dir.master, "small");
    std::vector<std::string> cat_argv = {"cat"};
    std::vector<std::string> names;
    for (int i = 1; i <= n; ++i) {
        names.push_back(numbered('F', i, "DAT"));
        cat_argv.push_back(path_of(small, names.back()));
    }
    std::string tar = path_of(g_dir.master, "small" + std::to_string(n) + ".tar");
    std::vector<std::string> tar_argv = {"tar", "-cf", tar, "-C", small};
    tar_argv.insert(tar_argv.end(), names.begin(), names.end());
    *have_tar = spawn(tar_argv, g_dir.base, "", false).status == 0;

    auto cat = [cat_argv]() { return spawn(cat_argv, g_dir.base, base_out(), false); };
    int64_t bytes = n * SMALL_FILE;
    std::vector<Step> steps = {
        {[n] { fill_spool('M', n); reset_sender(); }, run_sender,
         [packets](const Run &r) { return check_sender(r, packets, true); }},
        {[pkt] { reset_receiver(pkt); }, run_receiver,
         [n](const Run &r) { return check_receiver(r, n, "F0000001.DAT", SMALL_FILE); }},
        {reset_base, cat, [bytes](const Run &r) { return check_base(r, bytes); }},
        {reset_base, [cat] { return with_syncfs(cat); },
         [bytes](const Run &r) { return check_base(r, bytes); }},
        {[n] { fill_spool('M', n); reset_base(); },
         [] {
             return spawn({"sh", "-c", "cat spool/F*.DAT > \"$0\" && rm -f spool/*", base_out()},
                          g_dir.snd, "", false);
         },
         [bytes](const Run &r) {
             std::string bad = check_base(r, bytes);
             return bad.empty() && count_entries(g_dir.spool) != 0 ? "rm left files" : bad;
         }},
        {[] { clear_dir(g_dir.inbound); },
         [tar] { return spawn({"tar", "-xf", tar, "-C", g_dir.inbound}, g_dir.base, "", false); },
         [n](const Run &r) {
             return r.status != 0 ? "tar exited with " + std::to_string(r.status)
                    : count_entries(g_dir.inbound) != n ? "tar made too few files"
                                                         : "";
         }},
    };
    if (!*have_tar)
        steps.pop_back();
    return steps;
}

// Prints the figures of small_steps(n), whose samples start at s.
void print_small(int n, const Samples *s, bool have_tar)
{
    char label[64];
    std::snprintf(label, sizeof label, "%d x %s file", n, human_size(SMALL_FILE).c_str());
    print_row(std::string("morvsnd, ") + label + "s", s[0], s[2], s[3], 3.0);
    print_row(std::string("morvrcv, ") + label + " packets", s[1], s[2], s[3], 3.0);
    double snd = median(s[0].secs), rcv = median(s[1].secs), rm = median(s[4].secs);
    std::printf("%-34s   baseline: cat F1 ... F%d > OUT, one cat process, files in the page cache\n",
                "", n);
    std::printf("%-34s   work-alike: morvsnd / (cat + rm of the spool, %s) = %s", "",
                fmt_time(rm).c_str(), fmt_ratio(snd / rm).c_str());
    if (have_tar) {
        double tx = median(s[5].secs);
        std::printf(", morvrcv / (tar -xf, %s) = %s", fmt_time(tx).c_str(),
                    fmt_ratio(rcv / tx).c_str());
    }
    std::printf("\n");
}

// Both sizes are measured in the same rounds, so that the growth figure
// does not depend on how busy the machine was at one time or another.
void bench_growth()
{
    int n1 = g_size.files, n2 = g_size.files2;
    bool tar1 = false, tar2 = false;
    std::vector<Step> steps = small_steps(n1, &tar1);
    size_t second = steps.size();
    std::vector<Step> more = small_steps(n2, &tar2);
    steps.insert(steps.end(), more.begin(), more.end());
    std::vector<Step>().swap(more);
    std::vector<Samples> s = measure(steps);
    print_small(n1, &s[0], tar1);
    print_small(n2, &s[second], tar2);
    char label[80];
    std::snprintf(label, sizeof label, "growth %dk / %dk files", n2 / 1000, n1 / 1000);
    if (n1 < 1000)
        std::snprintf(label, sizeof label, "growth %d / %d files", n2, n1);
    double gs = median(s[second].secs) / median(s[0].secs);
    double gr = median(s[second + 1].secs) / median(s[1].secs);
    double gc = median(s[second + 2].secs) / median(s[2].secs);
    std::printf("%-34s morvsnd %s (%s), morvrcv %s (%s); goal <= 2.10; baseline cat %s\n", label,
                fmt_ratio(gs).c_str(), verdict(gs <= 2.1).c_str(), fmt_ratio(gr).c_str(),
                verdict(gr <= 2.1).c_str(), fmt_ratio(gc).c_str());
    report_failures("small files", s);
}

void bench_alias()
{
    int h = g_size.alias_headers, l = g_size.alias_lines;
    auto alias_case = [](int headers, int lines) {
        return Step{[headers, lines] {
                        fill_spool('A', headers);
                        reset_sender();
                        std::string list = "alias" + std::to_string(lines) + ".net";
                        unlink(path_of(g_dir.snd, "alias.net").c_str());
                        link_file(path_of(g_dir.master, list), path_of(g_dir.snd, "alias.net"));
                    },
                    run_sender,
                    [headers](const Run &r) {
                        return check_sender(r, headers * (SMALL_FILE + PACKET_OVERHEAD), true);
                    }};
    };
    std::vector<Step> steps = {
        alias_case(h, l),
        {[h] { fill_spool('M', h); reset_sender(); }, run_sender,
         [h](const Run &r) { return check_sender(r, h * (SMALL_FILE + PACKET_OVERHEAD), true); }},
        alias_case(2 * h, l),
        alias_case(h, 2 * l),
    };
    std::vector<Samples> s = measure(steps);
    double a = median(s[0].secs), direct = median(s[1].secs);
    double per = (a - direct) / (static_cast<double>(h) * l) * 1e9;
    char label[80];
    std::snprintf(label, sizeof label, "morvsnd, %d hdrs via %d-line alias", h, l);
    std::printf("%-34s %10s %10s %10s %6s  (baseline: the same %d headers, network connected)\n",
                label, fmt_time(a).c_str(), fmt_time(median(s[0].cpu)).c_str(),
                fmt_time(direct).c_str(), fmt_ratio(a / direct).c_str(), h);
    std::printf("%-34s %.1f ns per header x alias line (above the connected run)\n", "", per);
    double gh = median(s[2].secs) / a, gl = median(s[3].secs) / a;
    std::snprintf(label, sizeof label, "alias growth (x2 hdrs, x2 lines)");
    std::printf("%-34s %d hdrs: %s (%s), %d lines: %s (%s); goal <= 2.10 each (linear)\n", label,
                2 * h, fmt_ratio(gh).c_str(), verdict(gh <= 2.1).c_str(), 2 * l,
                fmt_ratio(gl).c_str(), verdict(gl <= 2.1).c_str());
    report_failures("alias", s);
}

// Seconds the program spends inside syncfs() in one run, summed from
// strace -T (which traces that one call only, so the rest runs at full
// speed); -1 when strace is not there.
double syncfs_seconds(const std::function<void()> &prepare, const std::vector<std::string> &argv,
                      const std::string &cwd, int *calls)
{
    prepare();
    sync();
    std::string trace = path_of(g_dir.base, "syncfs.trace");
    std::vector<std::string> full = {"strace", "-f", "--seccomp-bpf", "-e", "trace=syncfs",
                                     "-T", "-o", trace};
    full.insert(full.end(), argv.begin(), argv.end());
    Run r = spawn(full, cwd, "", false);
    *calls = 0;
    FILE *f = std::fopen(trace.c_str(), "r");
    if (r.status != 0 || !f) {
        if (f)
            std::fclose(f);
        return -1;
    }
    double total = 0;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        const char *lt = std::strrchr(line, '<');
        if (!std::strstr(line, "syncfs(") || !lt)
            continue;
        total += std::atof(lt + 1);
        ++*calls;
    }
    std::fclose(f);
    unlink(trace.c_str());
    return total;
}

// What durability costs the programs here: their time inside syncfs().
void bench_sync_share()
{
    int n = g_size.files, n2 = g_size.files2;
    struct Case {
        std::string label;
        std::function<void()> prepare;
        std::vector<std::string> argv;
        std::string cwd;
    };
    std::string big = human_size(g_size.big);
    const Case cases[] = {
        {"morvsnd " + big, [] { spool_one("BIG.DAT"); reset_sender(); }, {g_opt.snd}, g_dir.snd},
        {"morvrcv " + big, [] { reset_receiver("pbig.net"); }, {g_opt.rcv, "p59.001", ".0"},
         g_dir.rcv},
        {"morvsnd " + std::to_string(n) + " files", [n] { fill_spool('M', n); reset_sender(); },
         {g_opt.snd}, g_dir.snd},
        {"morvrcv " + std::to_string(n) + " files", [] { reset_receiver("psmall1.net"); },
         {g_opt.rcv, "p59.001", ".0"}, g_dir.rcv},
        {"morvsnd " + std::to_string(n2) + " files", [n2] { fill_spool('M', n2); reset_sender(); },
         {g_opt.snd}, g_dir.snd},
        {"morvrcv " + std::to_string(n2) + " files", [] { reset_receiver("psmall2.net"); },
         {g_opt.rcv, "p59.001", ".0"}, g_dir.rcv},
    };
    std::printf("time inside syncfs()                one extra run each (strace -e trace=syncfs -T):\n");
    for (const Case &c : cases) {
        int calls = 0;
        double t = syncfs_seconds(c.prepare, c.argv, c.cwd, &calls);
        if (t < 0) {
            std::printf("%-34s   strace is not available\n", "");
            return;
        }
        std::printf("%-34s   %-22s %10s in %d call(s)\n", "", c.label.c_str(), fmt_time(t).c_str(),
                    calls);
    }
}

void bench_memory()
{
    int64_t small = g_size.mem_small, big = g_size.mem_big;
    std::string big_name = big == g_size.big ? "BIG.DAT" : "HUGE.DAT";
    std::string big_pkt = big == g_size.big ? "pbig.net" : "phuge.net";
    std::vector<Step> steps = {
        {[] { spool_one("ONE.DAT"); reset_sender(); }, run_sender,
         [small](const Run &r) { return check_sender(r, small + PACKET_OVERHEAD, true); }},
        {[big_name] { spool_one(big_name); reset_sender(); }, run_sender,
         [big](const Run &r) { return check_sender(r, big + PACKET_OVERHEAD, true); }},
        {[] { reset_receiver("pone.net"); }, run_receiver,
         [small](const Run &r) { return check_receiver(r, 1, "ONE.DAT", small); }},
        {[big_pkt] { reset_receiver(big_pkt); }, run_receiver,
         [big, big_name](const Run &r) { return check_receiver(r, 1, big_name, big); }},
        {[] {}, [] { return spawn({"true"}, g_dir.base, "", false); }, nullptr},
    };
    std::vector<Samples> s = measure(steps);
    const long limit = 4096;
    auto line = [&](const char *prog, const Samples &a, const Samples &b) {
        long diff = b.rss_max - a.rss_max;
        std::printf("peak memory, %-21s %6ld KiB (%s) %6ld KiB (%s)  %s; grows %ld KiB (%s)\n",
                    prog, a.rss_max, human_size(small).c_str(), b.rss_max,
                    human_size(big).c_str(),
                    verdict(a.rss_max < limit && b.rss_max < limit).c_str(), diff,
                    verdict(diff <= 1024).c_str());
    };
    line("morvsnd", s[0], s[1]);
    line("morvrcv", s[2], s[3]);
    std::printf("%-34s ru_maxrss from wait4(), the largest of the runs; goal < 4096 KiB and\n"
                "%-34s growth <= 1024 KiB; for scale, /bin/true measures %ld KiB here\n",
                "", "", s[4].rss_max);
    report_failures("memory", s);
}

void usage()
{
    std::fprintf(stderr,
                 "usage: morvbench --snd MORVSND --rcv MORVRCV [--small] [--work DIR] "
                 "[--runs N] [--keep]\n");
    std::exit(2);
}

std::string absolute(const std::string &p)
{
    char real[PATH_MAX];
    if (!realpath(p.c_str(), real))
        die("cannot find", p);
    return real;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 6 && std::strcmp(argv[1], "--launch") == 0)
        return launch(argv);
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                usage();
            return argv[++i];
        };
        if (a == "--snd")
            g_opt.snd = value();
        else if (a == "--rcv")
            g_opt.rcv = value();
        else if (a == "--work")
            g_opt.work = value();
        else if (a == "--runs")
            g_opt.runs = std::atoi(value().c_str());
        else if (a == "--small")
            g_opt.small = true;
        else if (a == "--keep")
            g_opt.keep = true;
        else
            usage();
    }
    if (g_opt.snd.empty() || g_opt.rcv.empty() || g_opt.runs < 1)
        usage();
    g_opt.snd = absolute(g_opt.snd);
    g_opt.rcv = absolute(g_opt.rcv);
    g_size = g_opt.small ? SMALL : FULL;
    if (g_opt.work.empty())
        g_opt.work = "morvbench-work";
    // The work directory is emptied first and removed at the end: only one
    // that is new, empty or marked as a work directory of this benchmark.
    const std::string marker = path_of(g_opt.work, ".morvbench-work");
    if (count_entries(g_opt.work) > 0 && !th::exists(marker)) {
        std::fprintf(stderr, "morvbench: %s is not empty and not a morvbench work directory\n",
                     g_opt.work.c_str());
        return 2;
    }
    th::remove_tree(g_opt.work);
    th::make_dir(g_opt.work);
    th::write_file(marker, "");
    g_dir.work = absolute(g_opt.work);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    print_header();
    double t0 = now();
    build_systems();
    std::printf("(workloads built in %.1f s)\n\n", now() - t0);
    std::printf("%-34s %10s %10s %10s %6s  %-15s %10s %6s\n", "figure", "program", "prog cpu",
                "baseline", "ratio", "goal", "+syncfs", "ratio");
    bench_large();
    bench_growth();
    bench_sync_share();
    bench_alias();
    bench_memory();
    std::printf("\n(total %.1f s)\n", now() - t0);
    if (!g_opt.keep)
        th::remove_tree(g_dir.work);
    if (g_failed) {
        std::printf("Some runs FAILED: their figures are not valid.\n");
        return 1;
    }
    return 0;
}
