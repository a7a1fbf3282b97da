#include "MORVRCV/temparea.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

const std::string PREFIX = std::string(".") + RCV_TEMP_STEM;
const char MARK_SUFFIX[] = ".lck";
// How often a mark is made again when another run's clean-up removed it
// between its making and its locking.
constexpr int MARK_ATTEMPTS = 10;

std::string mark_name(long pid)
{
    return PREFIX + std::to_string(pid) + MARK_SUFFIX;
}

// The run a name of ours belongs to: `.morvrcv-PID-N` (a temporary file) or
// `.morvrcv-PID.lck` (its mark). 0 for any other name.
long owner_of(const std::string &name, bool *is_mark)
{
    const char *p = name.c_str() + PREFIX.size();
    char *end = nullptr;
    long pid = std::strtol(p, &end, 10);
    if (end == p || pid <= 0)
        return 0;
    *is_mark = std::strcmp(end, MARK_SUFFIX) == 0;
    if (*is_mark)
        return pid;
    if (*end != '-' || end[1] < '0' || end[1] > '9')
        return 0;
    for (const char *q = end + 1; *q; ++q)
        if (*q < '0' || *q > '9')
            return 0;
    return pid;
}

} // namespace

// Whether the run `pid` is over: nobody holds its mark. When it is, the
// mark is removed here, while its lock is held. An error when the host
// could not tell (its files are then left).
host::Status TempArea::run_is_over(long pid, bool *over)
{
    *over = false;
    std::string path = dos::Fs::concat(dir_, mark_name(pid));
    std::unique_ptr<dos::File> f; // a mark is empty: its close loses nothing
    host::Status st = fs_.open_own(path, dos::Mode::ReadBin, &f);
    if (st.not_found()) {
        *over = true;
        return host::Status{};
    }
    if (!st.ok())
        return st;
    st = f->lock();
    if (st.ok()) {
        *over = true;
        st = fs_.remove(path);
    } else if (st.error == host::Error::Busy) {
        st = host::Status{}; // held: the run goes on
    }
    return st;
}

host::Status TempArea::mark()
{
    if (mark_)
        return host::Status{};
    std::string path = dos::Fs::concat(dir_, mark_name(fs_.host().process_id()));
    // Another run's clean-up may take a mark for a stopped run's between its
    // making and its locking, and remove it: then it is made again.
    for (int attempt = 0; attempt < MARK_ATTEMPTS; ++attempt) {
        dos::Locked locked;
        host::Status st = fs_.open_locked(path, dos::Mode::AppendBin, dos::Whose::Own, &locked);
        if (!st.ok())
            return st;
        if (locked.hold == dos::Hold::Unguarded)
            return locked.lock_error; // a mark nobody can hold protects nothing
        if (locked.hold == dos::Hold::Held) {
            mark_ = std::move(locked.file);
            mark_path_ = path;
            return host::Status{};
        }
    }
    return host::Status::of(host::Error::Busy);
}

host::Status TempArea::create(std::unique_ptr<dos::File> *out, std::string *name)
{
    out->reset();
    host::Status st = mark();
    if (!st.ok())
        return st;
    return fs_.create_temp(dir_, RCV_TEMP_STEM, out, name);
}

std::string TempArea::next_temp_name()
{
    return PREFIX + std::to_string(fs_.host().process_id()) + "-" + std::to_string(next_serial_++);
}

TempArea::Cleaned TempArea::clean()
{
    Cleaned c;
    auto note = [&c](const host::Status &st) {
        if (!st.ok() && c.error.ok())
            c.error = st;
    };
    std::vector<std::string> names;
    host::Status st = fs_.names_with_prefix(dir_, PREFIX, &names);
    if (!st.ok()) {
        if (!st.not_found()) // no directory: nothing left in it
            note(st);
        return c;
    }
    std::map<long, std::vector<std::string>> temps;
    for (const std::string &name : names) {
        bool is_mark = false;
        long pid = owner_of(name, &is_mark);
        if (pid != 0 && !is_mark)
            temps[pid].push_back(name);
        else if (pid != 0)
            temps[pid]; // a mark without temporary files: a stopped run's, maybe
    }
    const long me = fs_.host().process_id();
    for (const auto &run : temps) {
        // A file of this run's own number is a stopped earlier run's: this
        // one has made none yet.
        bool over = true;
        if (run.first != me || !mark_)
            note(run_is_over(run.first, &over));
        if (run.first != me && !over)
            continue;
        for (const std::string &name : run.second) {
            std::string path = dos::Fs::concat(dir_, name);
            dos::Found found; // a link not followed
            st = fs_.stat(path, dos::Accept::Anything, dos::Links::Stop, &found);
            if (st.not_found())
                continue;
            bool is_file = st.ok() && found.info.kind == host::Kind::File;
            if (is_file)
                st = fs_.remove(path);
            if (is_file && st.ok())
                ++c.removed;
            note(st);
        }
    }
    return c;
}

host::Status TempArea::end()
{
    if (!mark_)
        return host::Status{};
    host::Status st = fs_.remove(mark_path_);
    mark_.reset(); // a mark is empty: its close loses nothing
    mark_path_.clear();
    return st;
}
