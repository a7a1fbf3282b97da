// The spool directory is swept at the end of every run, so it must be a
// directory of the game's queue alone. One that is, or holds, a directory
// whose files belong to the BBS, the receiver or the network software would
// have those files deleted: such a configuration is refused. And the run
// must be able to delete there what it sent, or it would send it again at
// every run: that is tried before anything is sent.
#include "MORVSND/morvsnd.h"

#include <string>

#include "dos/file.h"

namespace {

const char MAIN_DIR[] = "";       // the current directory: the BBS's main one
const char DATA_DIR[] = "data/";  // the network software's data

// True when the spool directory is `dir` or holds it (or the host cannot
// tell); `why` then says so.
bool spool_holds(Sender &s, const std::string &dir, const std::string &what, std::string *why)
{
    bool within = false;
    host::Status st = s.fs.dir_within(dir, s.MORVPATH, &within);
    if (!st.ok()) {
        *why = "whether the spool directory " + s.MORVPATH + " holds " + what +
               " cannot be told: " + s.text(st);
        return true;
    }
    if (within)
        *why = "the spool directory " + s.MORVPATH + " is or holds " + what;
    return within;
}

} // namespace

bool spool_is_own(Sender &s, const std::string &inbound, std::string *why)
{
    // Compared by identity, whatever the text says: "./", "spool/..", a link.
    if (spool_holds(s, MAIN_DIR, "the main directory", why) ||
        spool_holds(s, DATA_DIR, "the data directory data/", why))
        return false;
    if (!inbound.empty() &&
        spool_holds(s, inbound, "the inbound directory " + inbound + " (line 1)", why))
        return false;
    for (int n = 0; n < NET_COUNT; ++n) {
        if (s.NETPATH[n].empty())
            continue;
        std::string what = "the directory " + s.NETPATH[n] + " of network " + std::to_string(n + 1) +
                           " (line " + std::to_string(n + 3) + ")";
        if (spool_holds(s, s.NETPATH[n], what, why))
            return false;
    }
    return true;
}

host::Status spool_deletes(Sender &s, std::string *step)
{
    dos::File *probe;
    *step = "creating";
    host::Status st = s.fs.create_hidden(s.MORVPATH, SPOOL_PROBE_FILE, &probe);
    if (st.error == host::Error::Exists) {
        // A stopped run's: it goes first.
        *step = "deleting";
        st = s.fs.remove(dos::Fs::join(s.MORVPATH, SPOOL_PROBE_FILE));
        if (!st.ok())
            return st;
        *step = "creating";
        st = s.fs.create_hidden(s.MORVPATH, SPOOL_PROBE_FILE, &probe);
    }
    if (!st.ok())
        return st;
    std::string path = probe->path();
    st = dos::File::close(probe);
    host::Status removed = s.fs.remove(path);
    if (!st.ok())
        return st;
    *step = "deleting";
    return removed;
}
