#include "inprocess.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

#include "MORVRCV/morvrcv.h"
#include "MORVSND/morvsnd.h"
#include "host/host.h"

namespace ip {

namespace {

bool g_real_syncs = true;

// Standard output sent to a file for the length of a run, then restored.
class Console {
  public:
    Console()
    {
        std::fflush(stdout);
        saved_ = dup(1);
        capture_ = std::tmpfile();
        if (saved_ < 0 || !capture_ || dup2(fileno(capture_), 1) < 0)
            throw std::runtime_error("cannot capture standard output");
    }
    ~Console()
    {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
        }
        if (capture_)
            std::fclose(capture_);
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
        return out;
    }

  private:
    int saved_ = -1;
    FILE *capture_ = nullptr;
};

// The run's current directory, and back.
class InDir {
  public:
    explicit InDir(const std::string &dir)
    {
        char buf[4096];
        if (!getcwd(buf, sizeof buf) || chdir(dir.c_str()) != 0)
            throw std::runtime_error("cannot change to " + dir);
        old_ = buf;
    }
    ~InDir()
    {
        if (chdir(old_.c_str()) != 0)
            std::perror("chdir back");
    }

  private:
    std::string old_;
};

template <typename Body> Run run_on_fault_host(const std::string &cwd, const fh::Plan &plan, Body body)
{
    static bool prepared = false;
    if (!prepared) {
        host::prepare_process();
        // The banners' times, as the harness gives the real programs.
        setenv("TZ", "UTC", 1);
        tzset();
        prepared = true;
    }
    Run run;
    InDir in(cwd);
    fh::FaultHost h(host::system_host(), plan);
    h.on_stop([] {}); // the host stays stopped: nothing after the stop is done
    h.real_syncs(g_real_syncs);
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

} // namespace

void syncs_reach_disk(bool on)
{
    g_real_syncs = on;
}

Run sender(const std::string &cwd, const fh::Plan &plan, const std::vector<std::string> &args)
{
    return run_on_fault_host(cwd, plan, [&](host::Host &h) {
        std::vector<const char *> argv = {"morvsnd"};
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        return exit_status(morvsnd_main(h, static_cast<int>(argv.size()), argv.data()));
    });
}

Run receiver(const std::string &cwd, const std::vector<std::string> &args, const fh::Plan &plan)
{
    return run_on_fault_host(cwd, plan, [&](host::Host &h) {
        std::vector<std::string> copies = {"morvrcv"};
        copies.insert(copies.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : copies)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        return exit_status(morvrcv_run(h, static_cast<int>(copies.size()), argv.data()));
    });
}

std::function<void()> shell(const std::string &cwd, const std::string &command)
{
    return [cwd, command] {
        std::string line = "cd '" + cwd + "' && " + command;
        if (std::system(line.c_str()) != 0)
            std::fprintf(stderr, "the command beside the run failed: %s\n", command.c_str());
    };
}

long find_op(const std::vector<fh::Record> &trace, fh::OpKind kind, const std::string &tail,
             bool last)
{
    long found = 0;
    for (const fh::Record &r : trace)
        if (r.kind == kind && r.path.size() >= tail.size() &&
            r.path.compare(r.path.size() - tail.size(), tail.size(), tail) == 0) {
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
