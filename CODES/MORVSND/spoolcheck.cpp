// The spool directory is swept at the end of every run, so it must be a
// directory of the game's queue alone. One that is, or holds, a directory
// whose files belong to the BBS, the receiver or the network software would
// have those files deleted: such a configuration is refused.
#include "morvsnd.h"

#include <cstdio>

namespace {

const char MAIN_DIR[] = "";       // the current directory: the BBS's main one
const char DATA_DIR[] = "data/";  // the network software's data

// 1 when the spool directory is `dir` or holds it; `why` then says so.
int spool_holds(const Sender &s, const char *dir, const char *what, char why[CFG_WHY])
{
    if (!plat_dir_within(dir, s.MORVPATH))
        return 0;
    std::snprintf(why, CFG_WHY, "the spool directory %s is or holds %s", s.MORVPATH, what);
    return 1;
}

} // namespace

int spool_is_own(const Sender &s, const char *inbound, char why[CFG_WHY])
{
    // Compared by identity, whatever the text says: "./", "spool/..", a link.
    if (spool_holds(s, MAIN_DIR, "the main directory", why) ||
        spool_holds(s, DATA_DIR, "the data directory data/", why))
        return 0;
    char what[CFG_WHY / 2];
    std::snprintf(what, sizeof what, "the inbound directory %s (line 1)", inbound);
    if (inbound[0] != '\0' && spool_holds(s, inbound, what, why))
        return 0;
    for (int n = 0; n < NET_COUNT; ++n) {
        if (s.NETPATH[n][0] == '\0')
            continue;
        std::snprintf(what, sizeof what, "the directory %s of network %d (line %d)",
                      s.NETPATH[n], n + 1, n + 3);
        if (spool_holds(s, s.NETPATH[n], what, why))
            return 0;
    }
    return 1;
}
