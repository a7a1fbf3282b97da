// Which names a carried file may take in the inbound directory. A file from
// another system never replaces one of this system's own files (wherever
// the inbound directory is), a file the sysop made read-only, a directory,
// or anything but an ordinary file.
#ifndef MORV_GUARD_H
#define MORV_GUARD_H

#include <string>
#include <vector>

#include "platform.h"

enum class Refusal {
    None,        // the name may be taken
    NamesNoFile, // empty, beginning with a dot, holding a control character
    OwnFile,     // one of this system's own files
    Directory,
    ReadOnly,
    NotOrdinary  // a symbolic link, a named pipe, a device
};

// Why a refused name is refused, for the log line.
const char *refusal_text(Refusal r);

struct Guard {
    struct Place {
        bool known = false;
        PlatIdentity id{};
    };
    Place inbound;                      // the inbound directory
    Place main_dir;                     // the BBS's main directory
    Place packet_dir;                   // the packet file's directory
    std::string packet_name;            // the packet file's bare name
    std::vector<PlatIdentity> own_files; // those of the system's files that exist
};

// Notes where the system's own files are: morvsnd.cfg, alias.net and both
// run logs in the main directory, the packet file `packet_path`, and the
// set-aside files beside it.
void guard_begin(Guard &g, const char *inbound_prefix, const char *packet_path);

// Whether the carried file with bare name `bare` (already known to name a
// file) may become `path` in the inbound directory. PLAT_OK with *refusal,
// or the host's status when it cannot tell (a transient failure).
int guard_check(const Guard &g, const char *bare, const char *path, Refusal *refusal);

#endif
