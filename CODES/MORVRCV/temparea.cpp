#include "temparea.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

const char PREFIX[] = "." RCV_TEMP_STEM;
const char MARK_SUFFIX[] = ".lck";

std::string mark_name(long pid)
{
    return PREFIX + std::to_string(pid) + MARK_SUFFIX;
}

// The run a name of ours belongs to: `.morvrcv-PID-N` (a temporary file) or
// `.morvrcv-PID.lck` (its mark). 0 for any other name.
long owner_of(const std::string &name, bool *is_mark)
{
    const char *p = name.c_str() + std::strlen(PREFIX);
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

// Whether the run `pid` is over: nobody holds its mark. When it is, the
// mark is removed here, while its lock is held.
bool run_is_over(const TempArea &a, long pid)
{
    std::string path = a.dir + mark_name(pid);
    PlatFile *f;
    int st = plat_open(path.c_str(), PM_READ_BIN, &f);
    if (st == PLAT_ENOENT)
        return true;
    if (st != PLAT_OK)
        return false; // cannot tell: leave it
    bool over = plat_try_lock(f) == PLAT_OK;
    if (over)
        plat_remove(path.c_str());
    plat_close(f);
    return over;
}

} // namespace

void temparea_begin(TempArea &a, const char *dir_prefix)
{
    a.dir = dir_prefix;
    a.mark_path.clear();
    a.mark = nullptr;
}

int temparea_mark(TempArea &a)
{
    if (a.mark)
        return PLAT_OK;
    std::string path = a.dir + mark_name(plat_process_id());
    // Another run's clean-up may take a mark for a stopped run's between its
    // making and its locking, and remove it: then it is made again.
    for (int attempt = 0; attempt < 10; ++attempt) {
        PlatFile *f;
        int st = plat_open(path.c_str(), PM_APPEND_BIN, &f);
        if (st != PLAT_OK)
            return st;
        st = plat_try_lock(f);
        PlatIdentity held, named;
        bool linked = false;
        if (st == PLAT_OK)
            st = plat_file_identity(f, &held, &linked);
        if (st == PLAT_OK && linked && plat_identity(path.c_str(), &named) &&
            plat_same_identity(held, named)) {
            a.mark = f;
            a.mark_path = path;
            return PLAT_OK;
        }
        plat_close(f);
        if (st != PLAT_OK && st != PLAT_EBUSY)
            return st;
    }
    return PLAT_EBUSY;
}

int temparea_create(TempArea &a, PlatFile **out, char *name_out, int size)
{
    int st = temparea_mark(a);
    if (st != PLAT_OK) {
        *out = nullptr;
        return st;
    }
    return plat_create_temp(a.dir.c_str(), RCV_TEMP_STEM, out, name_out, size);
}

int temparea_clean(const TempArea &a)
{
    std::vector<std::string> names;
    if (plat_names_with_prefix(a.dir.c_str(), PREFIX, names) != PLAT_OK)
        return 0;
    std::map<long, std::vector<std::string>> temps;
    for (const std::string &name : names) {
        bool is_mark = false;
        long pid = owner_of(name, &is_mark);
        if (pid != 0 && !is_mark)
            temps[pid].push_back(name);
        else if (pid != 0)
            temps[pid]; // a mark without temporary files: a stopped run's, maybe
    }
    const long me = plat_process_id();
    int removed = 0;
    for (const auto &run : temps) {
        // A file of this run's own number is a stopped earlier run's: this
        // one has made none yet.
        if (run.first != me && !run_is_over(a, run.first))
            continue;
        if (run.first == me && !a.mark)
            run_is_over(a, me);
        for (const std::string &name : run.second) {
            std::string path = a.dir + name;
            PlatKind kind;
            bool read_only;
            if (plat_kind(path.c_str(), &kind, &read_only) == PLAT_OK && kind == PK_FILE &&
                plat_remove(path.c_str()) == PLAT_OK)
                ++removed;
        }
    }
    return removed;
}

void temparea_end(TempArea &a)
{
    if (!a.mark)
        return;
    plat_remove(a.mark_path.c_str());
    plat_close(a.mark);
    a.mark = nullptr;
    a.mark_path.clear();
}
