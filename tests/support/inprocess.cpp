#include "inprocess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "compat.h"
#include "mem_host.h"

#include "MORVRCV/morvrcv.h"
#include "MORVSND/morvsnd.h"
#include "host/host.h"

namespace ip {

namespace {

bool g_real_syncs = true;

// A scratch file for what a run prints, gone when closed. The C runtime's
// tmpfile() on Windows makes it in the root of the current drive, which
// an ordinary user may not write: this one goes in the temporary directory.
FILE *scratch_file()
{
#ifdef _WIN32
    static long made = 0;
    std::filesystem::path p =
        std::filesystem::temp_directory_path() /
        ("morv-console-" + std::to_string(th::process_number()) + "-" + std::to_string(++made));
    return _wfopen(p.wstring().c_str(), L"w+bD");
#else
    return std::tmpfile();
#endif
}

// The one scratch file of the process, emptied for each run: thousands of
// runs would otherwise make and remove as many files.
FILE *empty_scratch_file()
{
    static FILE *scratch = scratch_file();
    if (!scratch)
        return nullptr;
    std::fflush(scratch);
#ifdef _WIN32
    const bool emptied = _chsize(_fileno(scratch), 0) == 0;
#else
    const bool emptied = ftruncate(fileno(scratch), 0) == 0;
#endif
    std::rewind(scratch);
    return emptied ? scratch : nullptr;
}

// Standard output sent to a file for the length of a run, then restored.
// On Windows the capture keeps the text or binary mode the program set its
// standard output to, so that it holds the bytes a console would get.
class Console {
  public:
    Console()
    {
        std::fflush(stdout);
#ifdef _WIN32
        mode_ = _setmode(1, _O_BINARY);
        _setmode(1, mode_);
#endif
        saved_ = dup(1);
        capture_ = empty_scratch_file();
        if (saved_ < 0 || !capture_ || dup2(fileno(capture_), 1) < 0)
            throw std::runtime_error("cannot capture standard output");
#ifdef _WIN32
        _setmode(1, mode_);
#endif
    }
    ~Console()
    {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
        }
    }
    std::string text()
    {
        std::fflush(stdout);
        std::string out;
        std::rewind(capture_);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, capture_)) > 0)
            out.append(buf, n);
        return th::console_text(out);
    }

  private:
    int saved_ = -1;
    FILE *capture_ = nullptr;
#ifdef _WIN32
    int mode_ = _O_TEXT;
#endif
};

// The run's current directory, and back.
class InDir {
  public:
    explicit InDir(const std::string &dir)
    {
        std::error_code ec;
        old_ = std::filesystem::current_path(ec);
        if (!ec)
            std::filesystem::current_path(dir, ec);
        if (ec)
            throw std::runtime_error("cannot change to " + dir + ": " + ec.message());
    }
    ~InDir()
    {
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        if (ec)
            std::fprintf(stderr, "cannot change back to %s: %s\n", old_.string().c_str(),
                         ec.message().c_str());
    }

  private:
    std::filesystem::path old_;
};

void prepare_once()
{
    static bool prepared = false;
    if (!prepared) {
        host::prepare_process();
        // The banners' times, as the harness gives the real programs.
        th::set_env("TZ", "UTC");
        th::reset_time_zone();
#ifdef __GLIBC__
        // Thousands of runs, each making and freeing files of megabytes in
        // memory: glibc would hand the freed heap back to the kernel at each
        // free and fault it in again at the next run, most of the runs' time.
        mallopt(M_TRIM_THRESHOLD, 512 << 20);
        mallopt(M_MMAP_THRESHOLD, 64 << 20);
#endif
        prepared = true;
    }
}

template <typename Body> Run run_on(fh::FaultHost &h, Body body)
{
    Run run;
    h.on_stop([] {}); // the host stays stopped: nothing after the stop is done
    {
        Console console;
        run.r.status = body(h);
        run.r.out = console.text();
    }
    run.stopped = h.stopped();
    run.trace = h.trace();
    run.cut_problems = h.power_cut_problems();
    return run;
}

template <typename Body>
Run run_on_fault_host(const std::string &cwd, const fh::Plan &plan, Body body)
{
    prepare_once();
    InDir in(cwd);
    fh::FaultHost h(host::system_host(), plan);
    h.real_syncs(g_real_syncs);
    return run_on(h, body);
}

template <typename Body>
Run run_in_memory(mh::MemHost &mem, const std::string &cwd, const fh::Plan &plan, Body body)
{
    prepare_once();
    mem.set_current_dir(cwd);
    fh::FaultHost h(mem, plan);
    h.paths_from(cwd);
    return run_on(h, body);
}

int run_sender(host::Host &h, const std::vector<std::string> &args)
{
    std::vector<const char *> argv = {"morvsnd"};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    return exit_status(morvsnd_main(h, static_cast<int>(argv.size()), argv.data()));
}

int run_receiver(host::Host &h, const std::vector<std::string> &args)
{
    std::vector<std::string> copies = {"morvrcv"};
    copies.insert(copies.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : copies)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return exit_status(morvrcv_run(h, static_cast<int>(copies.size()), argv.data()));
}

} // namespace

void syncs_reach_disk(bool on)
{
    g_real_syncs = on;
}

Run sender(const std::string &cwd, const fh::Plan &plan, const std::vector<std::string> &args)
{
    return run_on_fault_host(cwd, plan, [&](host::Host &h) { return run_sender(h, args); });
}

Run receiver(const std::string &cwd, const std::vector<std::string> &args, const fh::Plan &plan)
{
    return run_on_fault_host(cwd, plan, [&](host::Host &h) { return run_receiver(h, args); });
}

Run sender(mh::MemHost &mem, const std::string &cwd, const fh::Plan &plan,
           const std::vector<std::string> &args)
{
    return run_in_memory(mem, cwd, plan, [&](host::Host &h) { return run_sender(h, args); });
}

Run receiver(mh::MemHost &mem, const std::string &cwd, const std::vector<std::string> &args,
             const fh::Plan &plan)
{
    return run_in_memory(mem, cwd, plan, [&](host::Host &h) { return run_receiver(h, args); });
}

namespace {

void failed(const std::string &what, const std::string &why)
{
    std::fprintf(stderr, "beside the run, %s failed: %s\n", what.c_str(), why.c_str());
}

} // namespace

std::string Files::read(const std::string &rel) const
{
    bool ok = false;
    std::string bytes = th::read_file(cwd + "/" + rel, &ok);
    if (!ok)
        failed("reading " + rel, "cannot open it");
    return bytes;
}

void Files::write(const std::string &rel, const std::string &bytes) const
{
    std::FILE *f = std::fopen((cwd + "/" + rel).c_str(), "wb");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        failed("writing " + rel, std::strerror(errno));
    if (f && std::fclose(f) != 0)
        failed("closing " + rel, std::strerror(errno));
}

void Files::append(const std::string &rel, const std::string &bytes) const
{
    std::FILE *f = std::fopen((cwd + "/" + rel).c_str(), "ab");
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        failed("appending to " + rel, std::strerror(errno));
    if (f && std::fclose(f) != 0)
        failed("closing " + rel, std::strerror(errno));
}

void Files::overwrite(const std::string &rel, int64_t offset, const std::string &bytes) const
{
    std::FILE *f = std::fopen((cwd + "/" + rel).c_str(), "r+b");
    if (!f || std::fseek(f, static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        failed("writing into " + rel, std::strerror(errno));
    if (f && std::fclose(f) != 0)
        failed("closing " + rel, std::strerror(errno));
}

void Files::copy(const std::string &from, const std::string &to) const
{
    write(to, read(from));
}

void Files::move(const std::string &from, const std::string &to) const
{
    std::error_code ec;
    std::filesystem::rename(cwd + "/" + from, cwd + "/" + to, ec);
    if (ec)
        failed("renaming " + from + " to " + to, ec.message());
}

std::function<void()> beside(const std::string &cwd, std::function<void(const Files &)> act)
{
    return [cwd, act] { act(Files{cwd}); };
}

long find_op(const std::vector<fh::Record> &trace, fh::OpKind kind, const std::string &tail,
             bool last)
{
    long found = 0;
    const std::string end = th::host_seps(tail); // the trace's paths are the host's
    for (const fh::Record &r : trace)
        if (r.kind == kind && r.path.size() >= end.size() &&
            r.path.compare(r.path.size() - end.size(), end.size(), end) == 0) {
            found = r.n;
            if (!last)
                break;
        }
    return found;
}

bool is_write(const fh::Record &r)
{
    return r.kind == fh::OpKind::Write || r.kind == fh::OpKind::Copy;
}

} // namespace ip
