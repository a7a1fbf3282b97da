// A spool directory that is, or holds, a directory whose files belong to the
// BBS, the receiver or the network software would have those files deleted
// by the sweep: such a configuration is refused. And a run that cannot
// delete there what it sent would send it again at every run: that is tried
// before anything is sent.
#include "common/spool_check.h"

#include <memory>
#include <string>

#include "dos/file.h"

namespace {

const char MAIN_DIR[] = "";      // the current directory: the BBS's main one
const char DATA_DIR[] = "data/"; // the network software's data

// True when the spool directory is `dir` or holds it (or the host cannot
// tell); `why` then says so.
bool spool_holds(dos::Fs &fs, const std::string &spool_dir, const std::string &dir,
                 const std::string &what, std::string *why)
{
    bool within = false;
    host::Status st = fs.dir_within(dir, spool_dir, &within);
    if (!st.ok()) {
        *why = "whether the spool directory " + spool_dir + " holds " + what +
               " cannot be told: " + fs.describe(st);
        return true;
    }
    if (within)
        *why = "the spool directory " + spool_dir + " is or holds " + what;
    return within;
}

} // namespace

bool spool_is_own(dos::Fs &fs, const std::string &spool_dir,
                  const std::string (&net_dirs)[NET_COUNT], const std::string &inbound,
                  std::string *why)
{
    // Compared by identity, whatever the text says: "./", "spool/..", a link.
    if (spool_holds(fs, spool_dir, MAIN_DIR, "the main directory", why) ||
        spool_holds(fs, spool_dir, DATA_DIR, "the data directory data/", why))
        return false;
    if (!inbound.empty() &&
        spool_holds(fs, spool_dir, inbound, "the inbound directory " + inbound + " (line 1)", why))
        return false;
    for (int n = 0; n < NET_COUNT; ++n) {
        if (net_dirs[n].empty())
            continue;
        std::string what = "the directory " + net_dirs[n] + " of network " + std::to_string(n + 1) +
                           " (line " + std::to_string(n + 3) + ")";
        if (spool_holds(fs, spool_dir, net_dirs[n], what, why))
            return false;
    }
    return true;
}

host::Status spool_deletes(dos::Fs &fs, const std::string &spool_dir, std::string *step)
{
    std::unique_ptr<dos::File> probe;
    *step = "creating";
    host::Status st = fs.create_hidden(spool_dir, SPOOL_PROBE_FILE, &probe);
    if (st.error == host::Error::Exists) {
        // A stopped run's: it goes first.
        *step = "deleting";
        st = fs.remove(dos::Fs::concat(spool_dir, SPOOL_PROBE_FILE));
        if (!st.ok())
            return st;
        *step = "creating";
        st = fs.create_hidden(spool_dir, SPOOL_PROBE_FILE, &probe);
    }
    if (!st.ok())
        return st;
    std::string path = probe->path();
    st = probe->close();
    host::Status removed = fs.remove(path);
    if (!st.ok())
        return st;
    *step = "deleting";
    return removed;
}
